# Background jobs: 256 MiB collected through `exec` polls against `cat` of the same bytes
# into a pipe, and the tool server's peak memory while a job that nobody polls writes 1 GiB
# to each stream. This case runs its own tool server and ends it at the end.
export TMPDIR=$BENCH_TMP/jobs
mkdir -p "$TMPDIR"
answer=$("$BIN" exec '{"jsonrpc": "2.0", "method": "remote_version", "id": 1}')
server=$(sed -E 's/.*\(([0-9]+)\)", "id".*/\1/' <<<"$answer")
job=
cleanup() {
  [[ -n $job ]] && kill -9 -- "-$job" 2>/dev/null
  kill -9 "$server" 2>/dev/null
}
trap cleanup EXIT

call() { "$BIN" exec "{\"jsonrpc\": \"2.0\", \"method\": \"$1\", \"params\": $2, \"id\": 1}"; }
start_job() { call exec_remote_start "{\"command\": \"$1\"}" | sed -E 's/.*"pid": ([0-9]+).*/\1/'; }

# 'z' occurs in no key of the answers, so counting it counts the delivered bytes exactly.
size=$((256 * 1024 * 1024))
data=$BENCH_TMP/jobs-data
head -c "$size" /dev/zero | tr '\0' z >"$data"

t0=$(date +%s%N)
cat "$data" | cat >/dev/null
t1=$(date +%s%N)
cat_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')

answer_file=$BENCH_TMP/jobs-answer
t0=$(date +%s%N)
job=$(start_job "cat $data")
ack=0 polls=0 delivered=0 state=running call_s=0
while [[ $state == running && $polls -lt 100000 ]]; do
  # Only the call itself is timed; counting the bytes below is this script's own work.
  c0=$EPOCHREALTIME
  call exec_remote_poll "{\"pid\": $job, \"ack_seq\": $ack}" >"$answer_file"
  c1=$EPOCHREALTIME
  call_s=$(awk -v t="$call_s" -v a="$c0" -v b="$c1" 'BEGIN { printf "%.6f", t + b - a }')
  polls=$((polls + 1))
  head=$(head -c 120 "$answer_file")
  [[ $head =~ \"state\":\ \"([a-z]+)\" ]] && state=${BASH_REMATCH[1]} || state=failed
  [[ $head =~ \"seq\":\ ([0-9]+) ]] && ack=${BASH_REMATCH[1]}
  delivered=$((delivered + $(tr -cd z <"$answer_file" | wc -c)))
done
t1=$(date +%s%N)
job=
poll_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')

# Process start-up of one call, measured as a poll of an unknown job with the server warm.
startup_ms=$(mean_ms 50 "$BIN" exec '{"jsonrpc": "2.0", "method": "exec_remote_poll", "params": {"pid": 1, "ack_seq": 0}, "id": 1}')
mbps() { awk -v s="$1" -v n="$size" 'BEGIN { printf "%.1f", (s > 0 ? n / 1048576 / s : 0) }'; }
poll_rate=$(mbps "$poll_s")
cat_rate=$(mbps "$cat_s")
outside=$(awk -v t="$call_s" -v n="$polls" -v s="$startup_ms" \
  'BEGIN { o = t - n * s / 1000; if (o < 0) o = 0; printf "%.0f", (t > 0 ? 100 * o / t : 0) }')
check=$([[ $state == completed && $delivered == "$size" ]] && echo ok || echo "LOST: $delivered of $size bytes, state $state")
row "exec_remote 256 MiB by polls (MB/s; $polls polls)" "$poll_rate" "cat to a pipe: $cat_rate" \
  "$(ratio "$cat_rate" "$poll_rate")" "reported" "$check"
row "exec_remote polls: share of time outside process start-up ($startup_ms ms per start)" "$outside%" "" "" \
  "start-up dominates" "$(awk -v p="$outside" 'BEGIN { print (p < 50 ? "ok" : "OVER") }')"
rm -f "$data" "$answer_file"

# A job writing 1 GiB to each stream that is never polled: the caps hold the child back.
base=$(rss_kib "$server")
job=$(start_job "head -c 1073741824 /dev/zero & head -c 1073741824 /dev/zero >&2; wait")
previous=0
for _ in $(seq 120); do  # until the resident size stops growing, 60 s at most
  sleep 0.5
  now=$(rss_kib "$server")
  ((now == previous)) && break
  previous=$now
done
peak=$(hwm_kib "$server")
bar=$((2 * 102400 + 16384))
row "tool server peak RSS, unpolled job writing 2 x 1 GiB (KiB; idle $base)" "$peak" "2 caps of 100 MiB" "" \
  "<= $bar" "$(verdict "$peak" "$bar")"
