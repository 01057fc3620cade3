# text_editor on a 20 MiB text file: `view` against `cat`, `str_replace` against `sed -i`.
# The edit history lives at its fixed path, so it is set aside here and put back at the end.
history=/tmp/quoril_editor_history.pkl
saved=$BENCH_TMP/history.saved
[[ -e $history ]] && mv "$history" "$saved"
trap 'rm -f "$history"; [[ -e $saved ]] && mv "$saved" "$history"' EXIT

file=$BENCH_TMP/big.txt
yes 'The quick brown fox jumps over the lazy dog; 0123456789 and some more text.' | head -c 10485760 >"$file"
echo 'MARKER_A in the middle' >>"$file"
yes 'Pack my box with five dozen liquor jugs, then tab	in and carry on writing.' | head -c 10485760 >>"$file"

request() { printf '{"jsonrpc": "2.0", "method": "text_editor", "params": %s, "id": 1}' "$1"; }
view_request=$(request "{\"command\": \"view\", \"path\": \"$file\"}")
a_to_b=$(request "{\"command\": \"str_replace\", \"path\": \"$file\", \"old_str\": \"MARKER_A\", \"new_str\": \"MARKER_B\"}")
b_to_a=$(request "{\"command\": \"str_replace\", \"path\": \"$file\", \"old_str\": \"MARKER_B\", \"new_str\": \"MARKER_A\"}")

# The first str_replace expands the file's tabs; do it once so every timed edit sees the same file.
"$BIN" exec "$a_to_b" >/dev/null && "$BIN" exec "$b_to_a" >/dev/null

ref=$(mean_ms 20 cat "$file")
ms=$(mean_ms 20 "$BIN" exec "$view_request")
r=$(ratio "$ms" "$ref")
row "text_editor view, 20 MiB file (ms)" "$ms" "cat: $ref" "$r" "<= 3" "$(verdict "$r" 3)"

# Each timed step is a pair of edits that leaves the file as it was.
sed_pair() { sed -i 's/MARKER_A/MARKER_B/' "$file" && sed -i 's/MARKER_B/MARKER_A/' "$file"; }
editor_pair() { "$BIN" exec "$a_to_b" && "$BIN" exec "$b_to_a"; }
fresh_editor_pair() { rm -f "$history"; editor_pair; }

ref=$(mean_ms 5 sed_pair)
rm -f "$history"
ms=$(mean_ms 5 fresh_editor_pair)
r=$(ratio "$ms" "$ref")
row "text_editor str_replace x2, 20 MiB file, history empty at start (ms)" "$ms" "sed -i x2: $ref" "$r" "<= 3" "$(verdict "$r" 3)"

# With the history full (10 earlier states of this file, about 200 MiB), every edit reads,
# rewrites and syncs the whole store.
for _ in 1 2 3 4 5; do editor_pair >/dev/null; done
ms=$(mean_ms 3 editor_pair)
r=$(ratio "$ms" "$ref")
row "text_editor str_replace x2, 20 MiB file, history full (ms)" "$ms" "sed -i x2: $ref" "$r" "<= 3" "$(verdict "$r" 3)"
