# Tool server: a remote call through `exec` while the server runs, against a static
# do-nothing program, and the resident memory of the idle server.
n=400
request='{"jsonrpc": "2.0", "method": "remote_version", "id": 1}'
answer=$("$BIN" exec "$request")  # starts the server under this run's TMPDIR
pid=$(sed -E 's/.*\(([0-9]+)\)", "id".*/\1/' <<<"$answer")
trap 'kill "$pid" 2>/dev/null' EXIT

ref=$(mean_ms $n "$STATIC_TRUE")
ms=$(mean_ms $n "$BIN" exec "$request")
r=$(ratio "$ms" "$ref")
row "exec remote_version, server running (ms per call)" "$ms" "$ref" "$r" "<= 3" "$(verdict "$r" 3)"

rss=$(rss_kib "$pid")
row "idle tool server RSS (KiB)" "$rss" "" "" "<= 8192" "$(verdict "$rss" 8192)"
