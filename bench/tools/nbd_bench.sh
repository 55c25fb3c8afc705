#!/usr/bin/env bash
# Throughput and IOPS of an encrypted disk served by `tarvo serve`, as a ratio against nbdkit's own
# file plugin serving the same image file, both measured in this run with the same client (fio's
# nbd engine, queue depth 32) and the same number of server threads.
#   nbd_bench.sh TARVO_BINARY [SECONDS]      (ROUNDS=N: rounds per workload, best kept; default 2)
set -euo pipefail
tarvo=$1
seconds=${2:-5}
threads=32
work=$(mktemp -d /tmp/tarvo-nbd-bench.XXXXXX)
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
for p in nbdkit fio nbdinfo; do
  command -v "$p" >/dev/null || { echo "nbd_bench: $p is not installed (scripts/setup installs it)"; exit 1; }
done
img="$work/disk.img"
sock="$work/nbd.sock"
uri="nbd+unix:///?socket=$sock"

start() {  # start SERVER-COMMAND... and wait for a full handshake
  rm -f "$sock"
  "$@" >"$work/server.log" 2>&1 &
  server=$!
  for _ in $(seq 1 500); do
    if [ -S "$sock" ] && nbdinfo --can connect "$uri" 2>/dev/null; then return 0; fi
    sleep 0.02
  done
  echo "nbd_bench: the server did not start"; cat "$work/server.log"; exit 1
}
stop() { kill "$server"; wait "$server" 2>/dev/null || true; server=""; }

run_fio() {  # RW BS -> "IOPS MiB/s"
  fio --name=bench --ioengine=nbd --uri="$uri" --rw="$1" --bs="$2" --iodepth=32 --numjobs=1 \
      --time_based --runtime="$seconds" --ramp_time=1 --output-format=json --output="$work/fio.json" >/dev/null
  /usr/bin/python3 -c '
import json, sys
job = json.load(open(sys.argv[1]))["jobs"][0]
side = job["read"] if job["read"]["io_bytes"] > 0 else job["write"]
print("%.0f %.1f" % (side["iops"], side["bw_bytes"] / 1048576.0))' "$work/fio.json"
}

"$tarvo" -q create "$img" 1G >/dev/null
"$tarvo" -q attach "$img" zendrelquorvel --new >/dev/null
# Fill the disk through the filter so that reads meet real ciphertext rather than holes.
start "$tarvo" -q serve "$img" --socket "$sock" --threads "$threads"
fio --name=fill --ioengine=nbd --uri="$uri" --rw=write --bs=1m --iodepth=8 --size=1G \
    --output="$work/fill.txt" >/dev/null
stop

workloads=("read 64k" "write 64k" "randread 4k" "randwrite 4k")
rounds=${ROUNDS:-2}
declare -A tarvo_r file_r
best() {  # keep the better of two "IOPS MiB/s" results
  awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " "); print (x[1] + 0 >= y[1] + 0 ? a : b) }'
}
# Each workload runs on both servers back to back, in every round, so a busy machine weighs on
# both alike; each side keeps its best round.
for round in $(seq 1 "$rounds"); do
  for w in "${workloads[@]}"; do
    start "$tarvo" -q serve "$img" --socket "$sock" --threads "$threads"
    tarvo_r[$w]=$(best "${tarvo_r[$w]:-0 0}" "$(run_fio $w)")
    stop
    start nbdkit --foreground -U "$sock" --threads "$threads" file "file=$img"
    file_r[$w]=$(best "${file_r[$w]:-0 0}" "$(run_fio $w)")
    stop
  done
done

printf '%-14s %14s %14s %14s %14s %7s\n' workload "tarvo IOPS" "file IOPS" "tarvo MiB/s" "file MiB/s" ratio
status=0
for w in "${workloads[@]}"; do
  read -r ti tb <<<"${tarvo_r[$w]}"
  read -r fi fb <<<"${file_r[$w]}"
  ratio=$(awk -v a="$ti" -v b="$fi" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  printf '%-14s %14s %14s %14s %14s %7s\n' "$w QD32" "$ti" "$fi" "$tb" "$fb" "$ratio"
  awk -v r="$ratio" 'BEGIN { exit !(r >= 0.70) }' || status=1
done
echo "target: every ratio at least 0.70 of nbdkit's file plugin on the same image"
[ $status -eq 0 ] && echo "result: met" || echo "result: below target"
