#!/usr/bin/env bash
# How long a new nalv limit, set with `tarvo props` on a served disk, takes to hold while fio keeps
# reading at queue depth 32 and 128: the time from the change until fio's IOPS (250 ms averages)
# stays within 15 % of the new limit, printed as a ratio to the filter's one-second burst window.
# The old limit's rate is measured in the same run as the baseline the change starts from.
#   retune_bench.sh TARVO_BINARY [FROM] [TO]      (defaults: 10 and 1000 IOPS)
set -euo pipefail
tarvo=$1
from=${2:-10}
to=${3:-1000}
work=$(mktemp -d /tmp/tarvo-retune-bench.XXXXXX)
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
for p in nbdkit fio nbdinfo; do
  command -v "$p" >/dev/null || { echo "retune_bench: $p is not installed (scripts/setup installs it)"; exit 1; }
done
img="$work/disk.img"
sock="$work/nbd.sock"
uri="nbd+unix:///?socket=$sock"
before=3   # seconds at the old limit
after=${AFTER:-16}  # seconds at the new one (the old admission needs over 12 at QD128)

"$tarvo" -q create "$img" 64M >/dev/null
"$tarvo" -q attach "$img" nalv "limit=$from" >/dev/null

printf '%-6s %12s %12s %12s %8s\n' depth "old IOPS" "new IOPS" "holds after" ratio
for qd in 32 128; do
  "$tarvo" -q props "$img" nalv "limit=$from" >/dev/null
  "$tarvo" -q serve "$img" --socket "$sock" >"$work/server.log" 2>&1 &
  server=$!
  for _ in $(seq 1 500); do
    if [ -S "$sock" ] && nbdinfo --can connect "$uri" 2>/dev/null; then break; fi
    sleep 0.02
  done
  rm -f "$work"/iops_iops.*.log
  start=$(date +%s.%N)
  fio --name=retune --ioengine=nbd --uri="$uri" --rw=randread --bs=4k --iodepth="$qd" --size=64M \
      --time_based --runtime=$((before + after)) --write_iops_log="$work/iops" --log_avg_msec=250 \
      --output="$work/fio.txt" >/dev/null &
  fio_pid=$!
  sleep "$before"
  changed=$(date +%s.%N)
  "$tarvo" -q props "$img" nalv "limit=$to" >/dev/null
  wait "$fio_pid"
  kill "$server"; wait "$server" 2>/dev/null || true; server=""
  [ -n "${RETUNE_DEBUG:-}" ] && cat "$work"/iops_iops.1.log | awk -F, '{printf "%s:%s ", $1, $2} END {print ""}'
  # fio's log: "msec, IOPS over the last 250 ms, direction, block size, offset"; msec from the
  # job's start, which is within a few milliseconds of `start`.
  /usr/bin/python3 - "$work"/iops_iops.1.log "$(awk -v a="$changed" -v b="$start" 'BEGIN { print (a - b) * 1000 }')" \
      "$from" "$to" "$qd" <<'PY'
import sys
path, change, old, new, qd = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
samples = []
for line in open(path):
    parts = [p.strip() for p in line.split(",")]
    if len(parts) >= 2:
        samples.append((float(parts[0]), float(parts[1])))
before = [v for t, v in samples if change - 2000 <= t < change]
old_rate = sum(before) / len(before) if before else 0
# The last sample covers only the tail of the run's final window.
after = [(t, v) for t, v in samples[:-1] if t >= change]
# The first sample from which every later one is within 15 % of the new limit.
holds = None
for i, (t, _) in enumerate(after):
    if all(abs(v - new) <= 0.15 * new for _, v in after[i:]):
        holds = t
        break
tail = [v for t, v in after if holds is not None and t >= holds]
new_rate = sum(tail) / len(tail) if tail else 0
if holds is None:
    print("%-6s %12.0f %12s %12s %8s" % ("QD" + qd, old_rate, "-", "never", "-"))
else:
    seconds = (holds - change) / 1000.0
    print("%-6s %12.0f %12.0f %10.2f s %8.2f" % ("QD" + qd, old_rate, new_rate, seconds, seconds / 1.0))
PY
done
echo "holds after: from the props call until fio's 250 ms IOPS stay within 15 % of limit=$to"
echo "ratio: that time / the filter's one-second burst window (target: at most 1)"
