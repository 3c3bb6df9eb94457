#!/usr/bin/env bash
# A new connection per request: GET /health with `Connection: close` (wrk reconnects for every
# request), for one or more halvex binaries, alternated round by round on the same machine.
#
#   bench/http/close_per_request.sh BEFORE_BIN AFTER_BIN
#   ROUNDS=3 THREADS=4 CONNECTIONS=32 DURATION=10s STRACE=1 bench/http/close_per_request.sh A B
#
# Prints per run: req/s, the server's CPU time per request (user + system, from /proc; far less
# disturbed by a busy machine than req/s), its context switches per request (every thread's, from
# /proc: a thread woken by a futex counts one; and the quiet trim thread's alone) and, with STRACE=1, a further run under
# `strace -c -f -e trace=futex` with its futex calls per request (strace slows the server a
# hundredfold, so its idle workers' waits dominate that figure).
set -euo pipefail

ROUNDS=${ROUNDS:-3}
THREADS=${THREADS:-4}
CONNECTIONS=${CONNECTIONS:-32}
DURATION=${DURATION:-10s}
KEY=bench-key-0123456789
if (($# == 0)); then set -- build/release/src/app/halvex; fi
command -v wrk >/dev/null || { echo "needs wrk (apt-get install wrk)" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/halvex-close-bench.XXXXXX")
SERVER=""
cleanup() {
  if [[ -n $SERVER ]]; then kill "$SERVER" 2>/dev/null || true; wait "$SERVER" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  node -e "const s=require('net').createServer();s.listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})"
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {n += $2} END {print n}'; }
# The newest thread's switches: the quiet trim's thread, started by the warm-up's closings.
newest_switches() {
  local t
  t=$(ls /proc/"$1"/task | sort -n | tail -1)
  awk '/ctxt_switches/ {n += $2} END {print n}' /proc/"$1"/task/"$t"/status
}

run_one() {  # binary label
  local bin=$1 label=$2 port before after out total rps cpu_us
  port=$(free_port)
  rm -rf "$WORK/data"
  "$bin" --api-addr "127.0.0.1:$port" --ingest-addr "127.0.0.1:$(free_port)" \
    --data-dir "$WORK/data" --api-key "$KEY" --no-studio >"$WORK/server.log" 2>&1 &
  SERVER=$!
  for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$port/health" && break; sleep 0.05; done
  # A first burst past 64 closings, so that both runs start with the trim asked for once.
  wrk -t1 -c4 -d1s -H 'Connection: close' "http://127.0.0.1:$port/health" >/dev/null
  local sw_before sw_after trim_before trim_after
  before=$(cpu_ticks "$SERVER")
  sw_before=$(switches "$SERVER")
  trim_before=$(newest_switches "$SERVER")
  out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -H 'Connection: close' "http://127.0.0.1:$port/health")
  after=$(cpu_ticks "$SERVER")
  sw_after=$(switches "$SERVER")
  trim_after=$(newest_switches "$SERVER")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  local p99
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  cpu_us=$(awk -v t=$((after - before)) -v n="$total" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.1f", n ? t / hz * 1e6 / n : 0 }')
  local cs
  cs=$(awk -v s=$((sw_after - sw_before)) -v n="$total" 'BEGIN { printf "%.2f", n ? s / n : 0 }')
  local trim
  trim=$(awk -v s=$((trim_after - trim_before)) -v n="$total" 'BEGIN { printf "%.3f", n ? s / n : 0 }')
  local futex=""
  if [[ ${STRACE:-0} == 1 ]]; then
    strace -c -f -e trace=futex -o "$WORK/strace.txt" -p "$SERVER" 2>/dev/null &
    local tracer=$!
    sleep 1
    out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d5s -H 'Connection: close' "http://127.0.0.1:$port/health")
    kill -INT "$tracer"; wait "$tracer" 2>/dev/null || true
    total=$(awk '/requests in/ {print $1}' <<<"$out")
    local calls
    calls=$(awk '$NF == "futex" {print $4}' "$WORK/strace.txt")
    futex=$(awk -v c="${calls:-0}" -v n="$total" 'BEGIN { printf "  futex/req %.2f (%d requests traced)", n ? c / n : 0, n }')
  fi
  printf '%-8s %10s req/s  p99 %-8s %6s us CPU/req  %5s switches/req (trim thread %s)%s\n' \
    "$label" "$rps" "$p99" "$cpu_us" "$cs" "$trim" "$futex"
  kill "$SERVER"; wait "$SERVER" 2>/dev/null || true
  SERVER=""
}

echo "wrk -t$THREADS -c$CONNECTIONS -d$DURATION -H 'Connection: close' GET /health; $(nproc) cores"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$ROUNDS"); do
  i=0
  for bin in "$@"; do
    i=$((i + 1))
    run_one "$bin" "bin$i"
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
