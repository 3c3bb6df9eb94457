#!/usr/bin/env bash
# HTTP throughput of halvex against a bare Beast server, with wrk (keep-alive HTTP/1.1).
#
#   bench/http/run.sh                 build/release, wrk -t8 -c64 -d10s
#   BUILD_DIR=build/mine THREADS=8 CONNECTIONS=64 DURATION=10s bench/http/run.sh
#
# Runs, in one go: halvex GET /health; halvex GET /no-such-route (404 through every layer,
# dashboard off); halvex GET /collections/missing with a key (404 from a handler, after
# authentication); the bare server's GET /health. Prints req/s, p50 and p99 per run, the
# server's CPU time per request (user + system, from /proc), the middleware cost of /health
# against the bare server, and the load average.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/release}
THREADS=${THREADS:-8}
CONNECTIONS=${CONNECTIONS:-64}
DURATION=${DURATION:-10s}
KEY=bench-key-0123456789

if ! command -v wrk >/dev/null 2>&1; then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y -qq --no-install-recommends wrk ||
    { $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends wrk; }
fi

if [[ ! -f $BUILD_DIR/build.ninja ]]; then
  if [[ $BUILD_DIR == "$ROOT/build/release" ]]; then
    cmake --preset release -S "$ROOT" >/dev/null
  else
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
  fi
fi
if ! cmake --build "$BUILD_DIR" --target halvex http_bare_beast >"${TMPDIR:-/tmp}/halvex-http-bench-build.log" 2>&1; then
  tail -n 30 "${TMPDIR:-/tmp}/halvex-http-bench-build.log" >&2
  echo "build failed; full log in ${TMPDIR:-/tmp}/halvex-http-bench-build.log" >&2
  exit 1
fi
HALVEX=$BUILD_DIR/src/app/halvex
BARE=$BUILD_DIR/bench/http_bare_beast

free_port() {
  node -e "const s=require('net').createServer();s.listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})"
}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/halvex-http-bench.XXXXXX")
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

wait_up() {  # url
  for _ in $(seq 200); do
    if curl -s -o /dev/null "$1"; then return 0; fi
    sleep 0.05
  done
  echo "server at $1 did not start" >&2
  exit 1
}

HX_PORT=$(free_port)
BARE_PORT=$(free_port)
# The default log level (info) unless LOG_LEVEL says otherwise: the per-request events are
# DEBUG, so what is measured is the cost of skipping them.
LOG_ARGS=()
if [[ -n ${LOG_LEVEL:-} ]]; then LOG_ARGS=(--log-level "$LOG_LEVEL"); fi
"$HALVEX" --api-addr "127.0.0.1:$HX_PORT" --ingest-addr "127.0.0.1:$(free_port)" \
  --data-dir "$WORK/data" --api-key "$KEY" --no-studio "${LOG_ARGS[@]}" \
  >"$WORK/halvex.log" 2>&1 &
PIDS+=($!)
"$BARE" "$BARE_PORT" >"$WORK/bare.log" 2>&1 &
PIDS+=($!)
wait_up "http://127.0.0.1:$HX_PORT/health"
wait_up "http://127.0.0.1:$BARE_PORT/health"

HX_PID=${PIDS[0]}
BARE_PID=${PIDS[1]}

# User plus system CPU time of a process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# wrk's own figures: "Requests/sec:" and the 50 % and 99 % lines of --latency; besides them
# the server's CPU time per request, which a busy machine disturbs far less than req/s.
run_wrk() {  # name pid url [header]
  local name=$1 pid=$2 url=$3 out
  local args=(-t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency)
  if [[ $# -ge 4 ]]; then args+=(-H "$4"); fi
  local before after
  before=$(cpu_ticks "$pid")
  out=$(wrk "${args[@]}" "$url")
  after=$(cpu_ticks "$pid")
  echo "$out" >"$WORK/$name.wrk"
  local rps p50 p99 non2xx total cpu_us
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  cpu_us=$(awk -v t=$((after - before)) -v n="$total" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.1f", n ? t / hz * 1e6 / n : 0 }')
  printf '%-24s %11s req/s  p50 %-8s p99 %-8s %6s us CPU/req %s\n' "$name" "$rps" "$p50" \
    "$p99" "$cpu_us" "${non2xx:+(non-2xx: $non2xx)}"
  echo "$rps" >"$WORK/$name.rps"
  echo "$cpu_us" >"$WORK/$name.cpu"
}

echo "wrk -t$THREADS -c$CONNECTIONS -d$DURATION --latency; $(nproc) cores"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
run_wrk bare_health "$BARE_PID" "http://127.0.0.1:$BARE_PORT/health"
run_wrk halvex_health "$HX_PID" "http://127.0.0.1:$HX_PORT/health"
run_wrk halvex_404_unmatched "$HX_PID" "http://127.0.0.1:$HX_PORT/no-such-route"
run_wrk halvex_404_collection "$HX_PID" "http://127.0.0.1:$HX_PORT/collections/missing" \
  "x-typesense-api-key: $KEY"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v bare="$(cat "$WORK/bare_health.rps")" -v hx="$(cat "$WORK/halvex_health.rps")" \
  -v bare_cpu="$(cat "$WORK/bare_health.cpu")" -v hx_cpu="$(cat "$WORK/halvex_health.cpu")" \
  'BEGIN {
    printf "middleware cost on /health: %.1f %% fewer req/s than the bare server", (1 - hx / bare) * 100
    if (bare_cpu > 0) printf ", %.1f %% more CPU per request", (hx_cpu / bare_cpu - 1) * 100
    printf "\n"
  }'
