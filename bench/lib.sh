# Shared helpers for bench/cases/*.sh. Sourced by bench/run, which sets:
#   BIN         the release sandbox-tools executable
#   STATIC_TRUE a static program that exits at once (start-up reference)
#   BENCH_TMP   a scratch directory removed after the run

# mean_ms N cmd...: mean wall time of N runs of cmd in milliseconds (3 decimals).
mean_ms() {
  local n=$1; shift
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < n; i++)); do "$@" >/dev/null 2>&1 </dev/null; done
  end=$(date +%s%N)
  awk -v s="$start" -v e="$end" -v n="$n" 'BEGIN { printf "%.3f", (e - s) / n / 1e6 }'
}

# ratio A B: A / B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# row what measured reference ratio bar verdict: one line of the table.
row() { printf '| %s | %s | %s | %s | %s | %s |\n' "$@"; }

# verdict RATIO BAR: "ok" when RATIO <= BAR, else "OVER".
verdict() { awk -v r="$1" -v b="$2" 'BEGIN { print (r <= b ? "ok" : "OVER") }'; }

# rss_kib PID: resident set size of a running process in KiB.
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# hwm_kib PID: peak resident set size of a running process in KiB.
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
