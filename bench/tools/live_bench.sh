#!/usr/bin/env bash
# A conversion on a served disk and the guest that keeps using it, both as ratios against runs of
# this same script: the guest's fio throughput while a recrypt runs through the control socket,
# against the same workload with no conversion; and the recrypt's rate under that load, against a
# recrypt of the same disk with no guest. fio's nbd engine, queue depth 32, 4 KiB random and
# 64 KiB sequential.
#   live_bench.sh TARVO_BINARY [SECONDS] [SIZE]      (defaults: 3 seconds of fio, a 1G disk)
#     QUICK=1    a 512M disk unless SIZE is given (as under ctest)
set -euo pipefail
tarvo=$1
seconds=${2:-3}
size=${3:-1G}
if [ "${QUICK:-0}" = 1 ] && [ -z "${3:-}" ]; then size=512M; fi
work=$(mktemp -d /tmp/tarvo-live-bench.XXXXXX)
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
for p in nbdkit fio nbdinfo; do
  command -v "$p" >/dev/null || { echo "live_bench: $p is not installed (scripts/setup installs it)"; exit 1; }
done
img="$work/disk.img"
sock="$work/nbd.sock"
uri="nbd+unix:///?socket=$sock"

run_fio() {  # RW BS -> "IOPS MiB/s"
  fio --name=bench --ioengine=nbd --uri="$uri" --rw="$1" --bs="$2" --iodepth=32 --numjobs=1 \
      --time_based --runtime="$seconds" --output-format=json --output="$work/fio.json" >/dev/null
  /usr/bin/python3 -c '
import json, sys
job = json.load(open(sys.argv[1]))["jobs"][0]
side = job["read"] if job["read"]["io_bytes"] > 0 else job["write"]
print("%.0f %.1f" % (side["iops"], side["bw_bytes"] / 1048576.0))' "$work/fio.json"
}

recrypt_rate() {  # the MiB/s of "covered" a finished recrypt printed, from its output file
  sed -n 's/^recrypt complete: .* covered in \([0-9.]*\) s (\([0-9.]*\) MiB\/s).*/\1 \2/p' "$1"
}

"$tarvo" -q create "$img" "$size" >/dev/null
"$tarvo" -q attach "$img" zendrelquorvel --new >/dev/null
"$tarvo" -q serve "$img" --socket "$sock" >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 1 500); do
  if [ -S "$sock" ] && nbdinfo --can connect "$uri" 2>/dev/null; then break; fi
  sleep 0.02
done
# Data everywhere, so that the conversion rewrites the whole disk rather than skipping holes.
fio --name=fill --ioengine=nbd --uri="$uri" --rw=write --bs=1m --iodepth=8 --size="$size" \
    --output="$work/fill.txt" >/dev/null

"$tarvo" convert "$img" recrypt >"$work/alone.txt" 2>"$work/alone.err"
read -r alone_s alone_rate <<<"$(recrypt_rate "$work/alone.txt")"

printf '%-16s %11s %11s %6s %15s %15s %6s\n' workload "idle IOPS" "conv IOPS" ratio "recrypt alone" "recrypt loaded" ratio
for w in "randwrite 4k" "write 64k" "randread 4k" "read 64k"; do
  read -r idle_iops _ <<<"$(run_fio $w)"
  "$tarvo" convert "$img" recrypt >"$work/loaded.txt" 2>"$work/loaded.err" &
  client=$!
  sleep 0.2
  read -r conv_iops _ <<<"$(run_fio $w)"
  wait "$client"
  read -r loaded_s loaded_rate <<<"$(recrypt_rate "$work/loaded.txt")"
  ratio_io=$(awk -v a="$conv_iops" -v b="$idle_iops" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  ratio_conv=$(awk -v a="$loaded_rate" -v b="$alone_rate" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  note=""
  # A recrypt that ended before fio did leaves part of fio's run without a conversion.
  awk -v c="$loaded_s" -v s="$seconds" 'BEGIN { exit !(c < s) }' && note="  (recrypt ended first: take a larger SIZE)"
  printf '%-16s %11s %11s %6s %10s MiB/s %10s MiB/s %6s%s\n' "$w QD32" "$idle_iops" "$conv_iops" "$ratio_io" \
    "$alone_rate" "$loaded_rate" "$ratio_conv" "$note"
done
echo "guest ratio: fio IOPS while a recrypt runs / the same fio with no conversion"
echo "recrypt ratio: recrypt MiB/s under that fio / recrypt MiB/s with no guest (${alone_s} s for $size alone)"
