# Front-end start-up: exec of `version` against a static do-nothing program.
n=400
request='{"jsonrpc": "2.0", "method": "version", "id": 1}'
ref=$(mean_ms $n "$STATIC_TRUE")
ms=$(mean_ms $n "$BIN" exec "$request")
r=$(ratio "$ms" "$ref")
row "exec version (ms per call)" "$ms" "$ref" "$r" "<= 2" "$(verdict "$r" 2)"

peak=$( { /usr/bin/time -f '%M' "$BIN" exec "$request" >/dev/null; } 2>&1 | tail -n 1 )
row "exec version peak RSS (KiB)" "$peak" "" "" "<= 8192" "$(verdict "$peak" 8192)"
