# Model proxy: 1000 concurrent requests whose bridge answers after a delay (all answered,
# peak memory, CPU while they wait), and streaming a synthesized 1 MiB completion against
# writing 1 MiB over a loopback socket.
fake_bridge=$PWD/tests/fake_bridge/fake-bridge.mjs
instance=bench-$$
bridge_dir=/var/tmp/sandbox-services/bridge_model_service/$instance
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$bridge_dir"
}
trap cleanup EXIT

free_port() {
  node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });'
}

# start_proxy PORT: starts the proxy for this instance, waits until it listens, sets proxy_pid.
start_proxy() {
  BRIDGE_MODEL_SERVICE_INSTANCE=$instance BRIDGE_MODEL_SERVICE_PORT=$1 "$BIN" model_proxy >"$BENCH_TMP/proxy-$1.out" 2>&1 &
  proxy_pid=$!
  pids+=("$proxy_pid")
  for _ in $(seq 300); do grep -q 'Server running' "$BENCH_TMP/proxy-$1.out" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

# cpu_ticks PID: user + system clock ticks the process has used.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# --- 1000 concurrent pending bridge calls -------------------------------------------------
n=1000
delay_ms=6000
node "$fake_bridge" --instance "$instance" --delay-ms "$delay_ms" >/dev/null &
slow_bridge_pid=$!
pids+=("$slow_bridge_pid")
port=$(free_port)
start_proxy "$port"

node - "$port" "$n" >"$BENCH_TMP/load.out" 2>&1 <<'NODE' &
const http = require('http');
const [port, n] = process.argv.slice(2).map(Number);
const agent = new http.Agent({keepAlive: false, maxSockets: Infinity});
let sent = 0, ok = 0, done = 0;
for (let i = 0; i < n; i++) {
  const body = JSON.stringify({model: 'bench', messages: [{role: 'user', content: `request ${i}`}]});
  const req = http.request({host: '127.0.0.1', port, path: '/v1/chat/completions', method: 'POST', agent,
    headers: {'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body)}}, (res) => {
    let text = '';
    res.setEncoding('utf8');
    res.on('data', (d) => (text += d));
    res.on('end', () => {
      try {
        if (res.statusCode === 200 && JSON.parse(text).choices[0].message.content === `You said: request ${i}`) ok++;
      } catch {}
      if (++done === n) console.log(`answered ${ok}`);
    });
  });
  req.on('error', () => { if (++done === n) console.log(`answered ${ok}`); });
  req.end(body, () => { if (++sent === n) console.log('all sent'); });
}
NODE
load_pid=$!
pids+=("$load_pid")
for _ in $(seq 300); do grep -q 'all sent' "$BENCH_TMP/load.out" && break; sleep 0.1; done
sleep 1  # every request has reached the proxy and is now polling the bridge
t0=$(cpu_ticks "$proxy_pid")
sleep 3
t1=$(cpu_ticks "$proxy_pid")
hz=$(getconf CLK_TCK)
cpu=$(awk -v a="$t0" -v b="$t1" -v hz="$hz" 'BEGIN { printf "%.1f", (b - a) / hz / 3 * 100 }')
wait "$load_pid"
answered=$(sed -n 's/^answered //p' "$BENCH_TMP/load.out")
peak=$(hwm_kib "$proxy_pid")
row "model proxy: $n concurrent pending bridge calls answered" "${answered:-0}" "" "" "= $n" \
  "$([[ ${answered:-0} == "$n" ]] && echo ok || echo OVER)"
row "model proxy: peak RSS with $n pending calls (KiB)" "$peak" "" "" "<= 65536" "$(verdict "$peak" 65536)"
row "model proxy: CPU while $n calls wait (% of a core)" "$cpu" "" "" "< 10" \
  "$(awk -v c="$cpu" 'BEGIN { print (c < 10 ? "ok" : "OVER") }')"
kill "$proxy_pid" "$slow_bridge_pid" 2>/dev/null
wait "$slow_bridge_pid" 2>/dev/null

# --- streaming a synthesized completion -----------------------------------------------------
# stream_ms MIB: median time from the stream's head to its end for a MIB MiB completion,
# against writing the same number of bytes over a loopback socket.
stream_ms() {
  local mib=$1 responses=$BENCH_TMP/responses-$1.json
  node -e '
    const mib = Number(process.argv[1]);
    const content = "0123456789abcdef".repeat(mib * 65536);
    const completion = {id: "c", object: "chat.completion", created: 1, model: "bench",
      choices: [{index: 0, message: {role: "assistant", content}, finish_reason: "stop"}]};
    require("fs").writeFileSync(process.argv[2], JSON.stringify({generate_completions: {result: completion}}));
  ' "$mib" "$responses"
  node "$fake_bridge" --instance "$instance" --responses "$responses" >/dev/null &
  local bridge_pid=$!
  pids+=("$bridge_pid")
  local port
  port=$(free_port)
  start_proxy "$port"
  node - "$port" "$mib" <<'NODE'
const http = require('http');
const net = require('net');
const [port, mib] = process.argv.slice(2).map(Number);
const runs = 5;
const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function timeBody(options, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(options, (res) => {
      const start = process.hrtime.bigint();
      let bytes = 0;
      res.on('data', (d) => (bytes += d.length));
      res.on('end', () => resolve({ms: Number(process.hrtime.bigint() - start) / 1e6, bytes}));
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function main() {
  const payload = Buffer.alloc(mib * 1048576, 'x');
  const reference = http.createServer((req, res) => {
    res.writeHead(200, {'Content-Length': payload.length});
    res.end(payload);
  });
  await new Promise((r) => reference.listen(0, '127.0.0.1', r));
  const refPort = reference.address().port;
  const body = JSON.stringify({model: 'bench', messages: [], stream: true});
  const proxyTimes = [], refTimes = [];
  for (let i = 0; i < runs; i++) {
    const result = await timeBody({host: '127.0.0.1', port, path: '/v1/chat/completions', method: 'POST',
      headers: {'Content-Type': 'application/json'}}, body);
    if (result.bytes < mib * 1048576) throw new Error(`short stream: ${result.bytes} bytes`);
    proxyTimes.push(result.ms);
    refTimes.push((await timeBody({host: '127.0.0.1', port: refPort, path: '/', method: 'GET'})).ms);
  }
  reference.close();
  console.log(median(proxyTimes).toFixed(1), median(refTimes).toFixed(1));
}
main().catch((e) => { console.error(e.message); process.exit(1); });
NODE
  kill "$proxy_pid" "$bridge_pid" 2>/dev/null
}

read -r ms1 ref1 < <(stream_ms 1)
row "model proxy: stream a 1 MiB completion (ms)" "$ms1" "$ref1" "$(ratio "$ms1" "$ref1")" "reported" ""
read -r ms4 ref4 < <(stream_ms 4)
row "model proxy: stream a 4 MiB completion (ms, linear if ~4x 1 MiB)" "$ms4" "$ms1" "$(ratio "$ms4" "$ms1")" "reported" ""
