#!/bin/bash
# Small keep-alive GET searches, two binaries alternated: wrk 4 threads, 64 connections, 6 s a round,
# three rounds; prints the rate and the server CPU per search. Usage: small_search_ab.sh <before> <after>
for round in 1 2 3; do
for bin in "$1" "$2"; do
  port=$((20000 + RANDOM % 5000)); dir=$(mktemp -d)
  $bin --data-dir $dir --api-key k --api-addr 127.0.0.1:$port --ingest-addr 127.0.0.1:$((port+5000)) >/dev/null 2>&1 &
  pid=$!
  for i in $(seq 1 100); do curl -sf http://127.0.0.1:$port/health >/dev/null && break; sleep 0.1; done
  curl -s -H 'x-typesense-api-key: k' -H 'content-type: application/json' -d '{"name":"b","fields":[{"name":"t","type":"string"}]}' http://127.0.0.1:$port/collections >/dev/null
  python3 -c "
import json
print('\n'.join(json.dumps({'id':str(i),'t':'river stone book %d'%i}) for i in range(2000)))" > $dir/docs.jsonl
  curl -s -H 'x-typesense-api-key: k' --data-binary @$dir/docs.jsonl http://127.0.0.1:$port/collections/b/documents/import >/dev/null
  c0=$(awk '{print $14+$15}' /proc/$pid/stat)
  out=$(wrk -t4 -c64 -d6s -H 'x-typesense-api-key: k' "http://127.0.0.1:$port/collections/b/documents/search?q=river&query_by=t&per_page=10" | grep -E 'Requests/sec')
  c1=$(awk '{print $14+$15}' /proc/$pid/stat)
  reqs=$(echo $out | awk '{print $2}')
  echo "$(basename $bin) $out cpu_us_per_req $(python3 -c "print(round(($c1-$c0)*10000/($reqs*6),1))") load $(cut -d' ' -f1 /proc/loadavg)"
  kill $pid; wait $pid 2>/dev/null; rm -rf $dir
done; done
