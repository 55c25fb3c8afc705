#!/usr/bin/env bash
# NBD serving, side by side in one run: `tarvo serve` of a plain disk and of an encrypted disk,
# nbdkit's own file plugin serving a raw image (the baseline), and qemu-nbd serving a QEMU LUKS
# image (aes-xts-plain64) for the encrypted comparison. Every server is driven by the same client
# (fio's nbd engine) over a Unix socket, on images that sit in the page cache.
#
# Matrix: 4 KiB random and 64 KiB sequential, read and write, queue depth 1 and 32, 1, 4 and 8
# jobs (each job its own connection). Each round starts the four servers afresh and runs every
# row on all four back to back, in an order that rotates from row to row and round to round, so
# a busy machine weighs on all alike; each figure is the median of the rounds. For every server
# it also reports CPU time and context switches per IO (from /proc, all of the server's threads)
# and its threads when idle: just started, and again after the load.
#
# Goals printed with the table: tarvo plain >= 0.95x nbdkit file in every row; tarvo encrypted
# >= 0.90x tarvo plain.
#
#   nbd_bench.sh TARVO_BINARY [SECONDS]
#     ROUNDS=N   rounds (default 3)
#     BASELINE=TARVO_BINARY   also serve both disks with this other build of tarvo (an earlier
#                revision, say), in the same rounds, and set each against it
#     BASELINE_LIBS=DIR       LD_LIBRARY_PATH for that build, when its libraries moved
#     QUICK=1    one round of 1 s runs, for a look in a few minutes
#     SIZE=N     image size in MiB (default 1024)
set -euo pipefail
tarvo=$1
seconds=${2:-4}
rounds=${ROUNDS:-3}
size_mib=${SIZE:-1024}
ramp=1
if [ "${QUICK:-0}" = 1 ]; then
  seconds=1
  rounds=1
  ramp=0
fi
work=$(mktemp -d /tmp/tarvo-nbd-bench.XXXXXX)
declare -A pid_of
cleanup() {
  for s in "${!pid_of[@]}"; do
    p=${pid_of[$s]}
    if [ -n "$p" ]; then kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
for p in nbdkit fio nbdinfo qemu-img qemu-nbd python3; do
  command -v "$p" >/dev/null || { echo "nbd_bench: $p is not installed (scripts/setup installs it)"; exit 1; }
done

servers=(file plain enc luks)
declare -A label=([file]="nbdkit file" [plain]="tarvo plain" [enc]="tarvo enc" [luks]="qemu LUKS"
                  [plain0]="baseline plain" [enc0]="baseline enc")
baseline=${BASELINE:-}
if [ -n "$baseline" ]; then servers+=(plain0 enc0); fi
nservers=${#servers[@]}
# Through env, so that a server started in the background is the process whose pid $! gives.
base_run() { env ${BASELINE_LIBS:+LD_LIBRARY_PATH=$BASELINE_LIBS} "$@"; }
sock() { echo "$work/$1.sock"; }
uri() { echo "nbd+unix:///?socket=$(sock "$1")"; }

# ---- Images ------------------------------------------------------------------------------------
"$tarvo" -q create "$work/plain.img" "${size_mib}M" >/dev/null
"$tarvo" -q create "$work/enc.img" "${size_mib}M" >/dev/null
"$tarvo" -q attach "$work/enc.img" zendrelquorvel --new >/dev/null
truncate -s "${size_mib}M" "$work/file.img"
if [ -n "$baseline" ]; then
  base_run "$baseline" -q create "$work/plain0.img" "${size_mib}M" >/dev/null
  base_run "$baseline" -q create "$work/enc0.img" "${size_mib}M" >/dev/null
  base_run "$baseline" -q attach "$work/enc0.img" zendrelquorvel --new >/dev/null
fi
# A random passphrase for the throwaway LUKS image, readable by this user only.
(umask 077; head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/luks.pass")
qemu-img create -q -f luks --object "secret,id=sec0,file=$work/luks.pass" \
  -o key-secret=sec0,cipher-alg=aes-256,cipher-mode=xts,ivgen-alg=plain64,iter-time=10 \
  "$work/luks.img" "${size_mib}M"

start() {  # start SERVER and wait for a full handshake
  local s=$1 out="$work/$1.log"
  rm -f "$(sock "$s")"
  case $s in
    file)  nbdkit --foreground -U "$(sock "$s")" file "file=$work/file.img" >"$out" 2>&1 & ;;
    plain) "$tarvo" -q serve "$work/plain.img" --socket "$(sock "$s")" >"$out" 2>&1 & ;;
    enc)   "$tarvo" -q serve "$work/enc.img" --socket "$(sock "$s")" >"$out" 2>&1 & ;;
    plain0) env ${BASELINE_LIBS:+LD_LIBRARY_PATH=$BASELINE_LIBS} "$baseline" -q serve "$work/plain0.img" \
              --socket "$(sock "$s")" >"$out" 2>&1 & ;;
    enc0)  env ${BASELINE_LIBS:+LD_LIBRARY_PATH=$BASELINE_LIBS} "$baseline" -q serve "$work/enc0.img" \
              --socket "$(sock "$s")" >"$out" 2>&1 & ;;
    luks)  qemu-nbd --object "secret,id=sec0,file=$work/luks.pass" \
             --image-opts "driver=luks,key-secret=sec0,file.filename=$work/luks.img" \
             --cache=writeback --aio=threads -t -e 16 -k "$(sock "$s")" >"$out" 2>&1 & ;;
  esac
  pid_of[$s]=$!
  for _ in $(seq 1 500); do
    if [ -S "$(sock "$s")" ] && nbdinfo --can connect "$(uri "$s")" 2>/dev/null; then return 0; fi
    sleep 0.02
  done
  echo "nbd_bench: the $s server did not start"; cat "$out"; exit 1
}
stop() { kill "${pid_of[$1]}" 2>/dev/null || true; wait "${pid_of[$1]}" 2>/dev/null || true; pid_of[$1]=""; }

threads_of() { ls "/proc/$1/task" 2>/dev/null | wc -l; }
# CPU time and context switches of all of a server's threads come from perf's software counters
# when perf can attach (threads that start and end during the run included); else only CPU time,
# from /proc, is reported.
have_perf=0
if perf stat -e context-switches,task-clock -x, -o /dev/null true >/dev/null 2>&1; then have_perf=1; fi
cpu_ticks() { awk '{ sub(/.*\) /, ""); split($0, f, " "); print f[12] + f[13] }' "/proc/$1/stat"; }

# Fill each disk once, through its server, so that reads meet written data (ciphertext on the
# encrypted ones) rather than holes.
for s in "${servers[@]}"; do
  start "$s"
  fio --name=fill --ioengine=nbd --uri="$(uri "$s")" --rw=write --bs=1m --iodepth=8 \
      --size="${size_mib}M" --output="$work/fill.txt" >/dev/null
  stop "$s"
done

rows=()
for w in "randread 4k" "randwrite 4k" "read 64k" "write 64k"; do
  for qd in 1 32; do
    for jobs in 1 4 8; do
      rows+=("$w $qd $jobs")
    done
  done
done

run_fio() {  # SERVER RW BS QD JOBS -> "IOPS CPU-us/IO switches/IO"
  local s=$1 rw=$2 bs=$3 qd=$4 jobs=$5 pid=${pid_of[$1]}
  local perfpid="" t0 t1
  t0=$(cpu_ticks "$pid")
  if [ $have_perf = 1 ]; then
    perf stat -e context-switches,task-clock -x, -p "$pid" -o "$work/perf.txt" &
    perfpid=$!
    sleep 0.1
  fi
  fio --name=bench --ioengine=nbd --uri="$(uri "$s")" --rw="$rw" --bs="$bs" --iodepth="$qd" \
      --numjobs="$jobs" --group_reporting --size="${size_mib}M" --time_based --runtime="$seconds" \
      --ramp_time="$ramp" --output-format=json --output="$work/fio.json" >/dev/null
  if [ -n "$perfpid" ]; then kill -INT "$perfpid"; wait "$perfpid" 2>/dev/null || true; fi
  t1=$(cpu_ticks "$pid")
  python3 - "$work/fio.json" "$t0" "$t1" "$(getconf CLK_TCK)" "$seconds" "$ramp" "$have_perf" "$work/perf.txt" <<'EOF'
import json, sys
job = json.load(open(sys.argv[1]))["jobs"][0]
side = job["read"] if job["read"]["io_bytes"] > 0 else job["write"]
iops = side["iops"]
t0, t1, hz = int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
secs, ramp = float(sys.argv[5]), float(sys.argv[6])
# The counters cover the ramp too; fio's IOPS do not, so count IOs over the whole run.
ios = max(iops * (secs + ramp), 1.0)
cpu_us = (t1 - t0) / hz * 1e6
switches = float("nan")
if sys.argv[7] == "1":
    for line in open(sys.argv[8]):
        f = line.strip().split(",")
        try:
            value = float(f[0])
        except ValueError:
            continue  # "<not counted>": keep the fallback
        if len(f) > 2 and f[2] == "context-switches":
            switches = value
        elif len(f) > 2 and f[2] == "task-clock":
            cpu_us = value * 1e3
print("%.0f %.1f %.2f" % (iops, cpu_us / ios, switches / ios))
EOF
}

declare -A res   # "round|row|server" -> "IOPS CPU switches"
declare -A idle_start idle_after
order=0
for round in $(seq 1 "$rounds"); do
  for s in "${servers[@]}"; do
    start "$s"
    sleep 0.2
    idle_start[$s]=$(threads_of "${pid_of[$s]}")
  done
  for row in "${rows[@]}"; do
    read -r rw bs qd jobs <<<"$row"
    # Rotate which server goes first.
    for k in $(seq 0 $((nservers - 1))); do
      s=${servers[$(((order + k) % nservers))]}
      res["$round|$row|$s"]=$(run_fio "$s" "$rw" "$bs" "$qd" "$jobs")
    done
    order=$((order + 1))
  done
  sleep 0.5
  for s in "${servers[@]}"; do
    idle_after[$s]=$(threads_of "${pid_of[$s]}")
    stop "$s"
  done
done

median() {  # field N of the values given -> median
  local n=$1; shift
  printf '%s\n' "$@" | awk -v n="$n" '{ print $n }' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

printf '\nfio nbd engine, %s MiB images in page cache, %s s per run, %s round(s), medians\n' \
  "$size_mib" "$seconds" "$rounds"
printf '%-13s %3s %4s | %9s %9s %9s %9s | %10s %9s %9s | %s\n' workload QD jobs \
  "file" "plain" "enc" "LUKS" "plain/file" "enc/plain" "enc/LUKS" "CPU us/IO, switches/IO: file plain enc LUKS"
met_plain=1
met_enc=1
for row in "${rows[@]}"; do
  read -r rw bs qd jobs <<<"$row"
  declare -A iops cpu sw
  for s in "${servers[@]}"; do
    vals=()
    for round in $(seq 1 "$rounds"); do vals+=("${res["$round|$row|$s"]}"); done
    iops[$s]=$(median 1 "${vals[@]}")
    cpu[$s]=$(median 2 "${vals[@]}")
    sw[$s]=$(median 3 "${vals[@]}")
  done
  r_pf=$(awk -v a="${iops[plain]}" -v b="${iops[file]}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  r_ep=$(awk -v a="${iops[enc]}" -v b="${iops[plain]}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  r_el=$(awk -v a="${iops[enc]}" -v b="${iops[luks]}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  extra=""
  if [ -n "$baseline" ]; then
    extra=$(awk -v p="${iops[plain]}" -v p0="${iops[plain0]}" -v e="${iops[enc]}" -v e0="${iops[enc0]}" \
      -v c="${cpu[plain0]}" -v w="${sw[plain0]}" -v ce="${cpu[enc0]}" -v we="${sw[enc0]}" \
      'BEGIN { printf " | baseline %9.0f %9.0f  plain/base %5.2fx enc/base %5.2fx  base CPU, switches: %s/%s %s/%s", p0, e0, (p0 > 0 ? p / p0 : 0), (e0 > 0 ? e / e0 : 0), c, w, ce, we }')
  fi
  awk -v r="$r_pf" 'BEGIN { exit !(r >= 0.95) }' || met_plain=0
  awk -v r="$r_ep" 'BEGIN { exit !(r >= 0.90) }' || met_enc=0
  printf '%-13s %3s %4s | %9.0f %9.0f %9.0f %9.0f | %9sx %8sx %8sx | %s/%s %s/%s %s/%s %s/%s%s\n' \
    "$rw $bs" "$qd" "$jobs" "${iops[file]}" "${iops[plain]}" "${iops[enc]}" "${iops[luks]}" \
    "$r_pf" "$r_ep" "$r_el" "${cpu[file]}" "${sw[file]}" "${cpu[plain]}" "${sw[plain]}" \
    "${cpu[enc]}" "${sw[enc]}" "${cpu[luks]}" "${sw[luks]}" "$extra"
  unset iops cpu sw
done
printf '\nthreads of each server when idle (just started -> after the load):'
for s in "${servers[@]}"; do printf ' %s %s->%s;' "${label[$s]}" "${idle_start[$s]}" "${idle_after[$s]}"; done
printf '\n'
echo "goal: tarvo plain >= 0.95x nbdkit file in every row: $([ $met_plain = 1 ] && echo met || echo 'NOT met')"
echo "goal: tarvo encrypted >= 0.90x tarvo plain in every row: $([ $met_enc = 1 ] && echo met || echo 'NOT met')"
