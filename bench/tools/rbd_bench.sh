#!/usr/bin/env bash
# Disks on Ceph RBD, side by side in one run on a single-node test cluster started for the bench
# (scripts/ceph-cluster: one monitor, one memstore OSD, so the OSD's work is memory copies and the
# figures show the client side):
#   1. NBD serving: `tarvo serve rbd:...` of a plain and of an encrypted image against qemu-nbd
#      serving the same kind of image through qemu's rbd driver (the baseline), all driven by fio's
#      nbd engine over a Unix socket: 4 KiB random and 64 KiB sequential, read and write, queue
#      depth 1 and 32. qemu-nbd runs with --cache=none, which turns librbd's write-back cache off as
#      our client does, so both acknowledge a write only once the OSD has it. Each round starts the
#      three servers afresh and runs every row on all three back to back, in an order that rotates
#      from row to row and round to round; each figure is the median of the rounds. A second table
#      splits each IO's time: the server's own part is fio's mean completion latency less librbd's
#      mean latency for the same IOs (its perf counters, read through the server's admin socket),
#      so a row's ratio can be told apart from the cluster's own swings on a loaded machine.
#   2. Conversion of a sparse RBD image (default 1 GiB with 256 MiB used, 1 MiB written in every
#      4 MiB, so every RADOS object holds data and a scan that only knows objects would see it all)
#      against a dense image of the used size only: time, and the bytes the OSD read and wrote for
#      clients (its perf counters, read through its admin socket, before and after). The goal is
#      that the sparse image costs what its used bytes cost: about 256 MiB read and written, not
#      1 GiB, in about the dense image's time.
# Goals printed with the tables (never asserted): plain >= 0.95x qemu-nbd, encrypted >= 0.90x plain.
#
#   rbd_bench.sh TARVO_BINARY [SECONDS]
#     ROUNDS=N     rounds (default 3)
#     QUICK=1      one round of 1 s runs
#     SIZE=N       NBD image size in MiB (default 512; the three images live in the OSD's memory)
#     CONV_SIZE=N  size of the sparse image to convert in MiB (default 1024), a quarter of it used
#     NBD_ONLY=1   the NBD tables alone, no conversion
set -euo pipefail
tarvo=$1
seconds=${2:-4}
rounds=${ROUNDS:-3}
size_mib=${SIZE:-512}
conv_mib=${CONV_SIZE:-1024}
ramp=1
if [ "${QUICK:-0}" = 1 ]; then
  seconds=1
  rounds=1
  ramp=0
fi
used_mib=$((conv_mib / 4))
here=$(cd "$(dirname "$0")" && pwd)
cluster_script="$here/../../scripts/ceph-cluster"
for p in nbdinfo fio qemu-nbd python3 ceph rbd bc; do
  command -v "$p" >/dev/null || { echo "rbd_bench: $p is not installed (scripts/setup installs it)"; exit 1; }
done
if ! ls /usr/lib/*/qemu/block-rbd.so >/dev/null 2>&1; then
  echo "rbd_bench: qemu's rbd driver is not installed (package qemu-block-extra; scripts/setup installs it)"
  exit 1
fi

work=$(mktemp -d /tmp/tarvo-rbd-bench.XXXXXX)
cdir="$work/ceph"
declare -A pid_of
cleanup() {
  for s in "${!pid_of[@]}"; do
    p=${pid_of[$s]}
    if [ -n "$p" ]; then kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; fi
  done
  "$cluster_script" stop "$cdir" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

set -a
eval "$("$cluster_script" start "$cdir")"
set +a
pool=$TARVO_CEPH_POOL
id=$TARVO_CEPH_ID
loc() { echo "rbd:$pool/$1:id=$id"; }
rbdc() { timeout 120 rbd -c "$CEPH_CONF" --id "$id" "$@"; }

servers=(qemu plain enc)
declare -A label=([qemu]="qemu-nbd rbd" [plain]="tarvo plain" [enc]="tarvo enc")
nservers=${#servers[@]}
sock() { echo "$work/$1.sock"; }
uri() { echo "nbd+unix:///?socket=$(sock "$1")"; }

# ---- Images: the same kind for all three (tarvo create: layering, exclusive-lock, object-map,
# fast-diff) ----------------------------------------------------------------------------------------
for s in "${servers[@]}"; do "$tarvo" -q create "$(loc "bench-$s")" "${size_mib}M" >/dev/null; done
"$tarvo" -q attach "$(loc bench-enc)" zendrelquorvel --new >/dev/null

start() {  # SERVER [IMAGE]: start it and wait for a full handshake
  local s=$1 image=${2:-bench-$1} out="$work/$1.log"
  rm -f "$(sock "$s")"
  case $s in
    qemu) qemu-nbd -f raw --cache=none --aio=threads -t -e 16 -k "$(sock "$s")" \
            "rbd:$pool/$image:conf=$CEPH_CONF:id=$id" >"$out" 2>&1 & ;;
    *)    "$tarvo" -q serve "$(loc "$image")" --socket "$(sock "$s")" >"$out" 2>&1 & ;;
  esac
  pid_of[$s]=$!
  for _ in $(seq 1 1000); do
    if [ -S "$(sock "$s")" ] && nbdinfo --can connect "$(uri "$s")" 2>/dev/null; then return 0; fi
    kill -0 "${pid_of[$s]}" 2>/dev/null || break
    sleep 0.02
  done
  echo "rbd_bench: the $s server did not start"; cat "$out"; exit 1
}
stop() {
  kill "${pid_of[$1]}" 2>/dev/null || true
  wait "${pid_of[$1]}" 2>/dev/null || true
  pid_of[$1]=""
}

# Fill each image once through its server, so reads meet written objects (ciphertext on the
# encrypted one) rather than holes, which librbd answers without asking the OSD.
for s in "${servers[@]}"; do
  start "$s"
  fio --name=fill --ioengine=nbd --uri="$(uri "$s")" --rw=write --bs=1m --iodepth=8 \
      --size="${size_mib}M" --output="$work/fill.txt" >/dev/null
  stop "$s"
done

rows=()
for w in "randread 4k" "randwrite 4k" "read 64k" "write 64k"; do
  for qd in 1 32; do rows+=("$w $qd"); done
done

# librbd's latency counters of a server's process so far: "IOS SECONDS" over its open images.
librbd_latency() {
  local asok
  asok=$(ls "$cdir"/run/client."$id"."${pid_of[$1]}".*.asok 2>/dev/null | head -1)
  [ -n "$asok" ] || { echo "0 0"; return; }
  timeout 20 ceph --admin-daemon "$asok" perf dump 2>/dev/null | python3 -c '
import json, sys
n = t = 0
for name, c in json.load(sys.stdin).items():
    if name.startswith("librbd-"):
        for k in ("rd_latency", "wr_latency"):
            n += c[k]["avgcount"]
            t += c[k]["sum"]
print(n, t)' 2>/dev/null || echo "0 0"
}

run_fio() {  # SERVER RW BS QD -> "IOPS OWN": OWN the server's own microseconds per IO
  local s=$1 rw=$2 bs=$3 qd=$4 before after
  before=$(librbd_latency "$s")
  fio --name=bench --ioengine=nbd --uri="$(uri "$s")" --rw="$rw" --bs="$bs" --iodepth="$qd" \
      --size="${size_mib}M" --time_based --runtime="$seconds" --ramp_time="$ramp" \
      --output-format=json --output="$work/fio.json" >/dev/null
  after=$(librbd_latency "$s")
  python3 - "$work/fio.json" "$before" "$after" <<'EOF'
import json, sys
job = json.load(open(sys.argv[1]))["jobs"][0]
side = job["read"] if job["read"]["io_bytes"] > 0 else job["write"]
(n0, t0), (n1, t1) = (map(float, a.split()) for a in sys.argv[2:4])
# The ramp's IOs reach librbd's counters but not fio's figures: librbd's mean is over all of them.
own = side["clat_ns"]["mean"] / 1000 - (t1 - t0) / (n1 - n0) * 1e6 if n1 > n0 else float("nan")
print("%.0f %.0f" % (side["iops"], own))
EOF
}

declare -A res  # "round|row|server" -> IOPS
declare -A own  # "round|row|server" -> the server's own microseconds per IO
order=0
for round in $(seq 1 "$rounds"); do
  for s in "${servers[@]}"; do start "$s"; done
  for row in "${rows[@]}"; do
    read -r rw bs qd <<<"$row"
    for k in $(seq 0 $((nservers - 1))); do
      s=${servers[$(((order + k) % nservers))]}
      read -r "res[$round|$row|$s]" "own[$round|$row|$s]" <<<"$(run_fio "$s" "$rw" "$bs" "$qd")"
    done
    order=$((order + 1))
  done
  for s in "${servers[@]}"; do stop "$s"; done
done

median() {  # values -> their median
  printf '%s\n' "$@" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

printf '\nfio nbd engine on RBD images of %s MiB (memstore OSD), %s s per run, %s round(s), medians\n' \
  "$size_mib" "$seconds" "$rounds"
printf '%-13s %3s | %10s %10s %10s | %10s %9s\n' workload QD "qemu-nbd" "plain" "enc" "plain/qemu" "enc/plain"
met_plain=1
met_enc=1
for row in "${rows[@]}"; do
  read -r rw bs qd <<<"$row"
  declare -A iops
  for s in "${servers[@]}"; do
    vals=()
    for round in $(seq 1 "$rounds"); do vals+=("${res["$round|$row|$s"]}"); done
    iops[$s]=$(median "${vals[@]}")
  done
  r_pq=$(ratio "${iops[plain]}" "${iops[qemu]}")
  r_ep=$(ratio "${iops[enc]}" "${iops[plain]}")
  awk -v r="$r_pq" 'BEGIN { exit !(r >= 0.95) }' || met_plain=0
  awk -v r="$r_ep" 'BEGIN { exit !(r >= 0.90) }' || met_enc=0
  printf '%-13s %3s | %10.0f %10.0f %10.0f | %9sx %8sx\n' "$rw $bs" "$qd" \
    "${iops[qemu]}" "${iops[plain]}" "${iops[enc]}" "$r_pq" "$r_ep"
  unset iops
done
echo "goal: tarvo plain >= 0.95x qemu-nbd in every row: $([ $met_plain = 1 ] && echo met || echo 'NOT met')"
echo "goal: tarvo encrypted >= 0.90x tarvo plain in every row: $([ $met_enc = 1 ] && echo met || echo 'NOT met')"
printf "\nthe server's own part of each IO (fio's mean latency less librbd's), microseconds, medians\n"
printf '%-13s %3s | %10s %10s %10s\n' workload QD "qemu-nbd" "plain" "enc"
for row in "${rows[@]}"; do
  read -r rw bs qd <<<"$row"
  line=$(printf '%-13s %3s |' "$rw $bs" "$qd")
  for s in "${servers[@]}"; do
    vals=()
    for round in $(seq 1 "$rounds"); do vals+=("${own["$round|$row|$s"]}"); done
    line+=$(printf ' %10s' "$(median "${vals[@]}")")
  done
  echo "$line"
done
for s in "${servers[@]}"; do rbdc rm --no-progress "$pool/bench-$s" >/dev/null 2>&1 || true; done
[ "${NBD_ONLY:-0}" = 1 ] && exit 0

# ---- Conversion of a sparse image against a dense one of its used size --------------------------
osd_asok() {
  local pid
  pid=$(cat "$cdir/run/osd.0.pid")
  ls "$cdir"/run/osd.0."$pid".*.asok 2>/dev/null | head -1
}
osd_bytes() {  # -> "READ WRITTEN OPS": bytes the OSD sent to and took from clients so far, and
               # the client ops it served (reads, writes and the object listings of extent scans)
  timeout 20 ceph --admin-daemon "$(osd_asok)" perf dump 2>/dev/null | python3 -c '
import json, sys
o = json.load(sys.stdin)["osd"]
print(o["op_r_out_bytes"] + o["op_rw_out_bytes"], o["op_w_in_bytes"] + o["op_rw_in_bytes"], o["op"])'
}

prepare() {  # NAME SIZE-MiB LAYOUT: a new image, written through a plain server
  local name=$1 mib=$2 layout=$3
  rbdc rm --no-progress "$pool/$name" >/dev/null 2>&1 || true
  "$tarvo" -q create "$(loc "$name")" "${mib}M" >/dev/null
  start fill "$name"
  if [ "$layout" = sparse ]; then
    # 1 MiB written, 3 MiB skipped, over the whole image.
    fio --name=fill --ioengine=nbd --uri="$(uri fill)" --rw=write:3m --bs=1m --iodepth=8 \
        --size="${mib}M" --output="$work/fill.txt" >/dev/null
  else
    fio --name=fill --ioengine=nbd --uri="$(uri fill)" --rw=write --bs=1m --iodepth=8 \
        --size="${mib}M" --output="$work/fill.txt" >/dev/null
  fi
  stop fill
  "$tarvo" -q attach "$(loc "$name")" zendrelquorvel >/dev/null
}

convert_one() {  # NAME -> "SECONDS READ WRITTEN OPS" of its encrypt
  local name=$1 t0 t1 before after
  before=$(osd_bytes)
  t0=$(date +%s.%N)
  "$tarvo" -q convert "$(loc "$name")" encrypt >"$work/convert.out" 2>&1 ||
    { echo "rbd_bench: the encrypt of $name failed"; cat "$work/convert.out"; exit 1; }
  t1=$(date +%s.%N)
  after=$(osd_bytes)
  read -r r0 w0 o0 <<<"$before"
  read -r r1 w1 o1 <<<"$after"
  echo "$(echo "$t1 - $t0" | bc -l) $((r1 - r0)) $((w1 - w0)) $((o1 - o0))"
}

declare -A conv  # "round|kind" -> "SECONDS READ WRITTEN OPS"
for round in $(seq 1 "$rounds"); do
  prepare conv-sparse "$conv_mib" sparse
  prepare conv-dense "$used_mib" dense
  if [ "$round" = 1 ]; then
    reported=$(rbdc diff --format json "$pool/conv-sparse" |
      python3 -c 'import json, sys; print(sum(e["length"] for e in json.load(sys.stdin)) >> 20)')
  fi
  # Alternate which goes first.
  if [ $((round % 2)) = 1 ]; then kinds=(sparse dense); else kinds=(dense sparse); fi
  for k in "${kinds[@]}"; do conv["$round|$k"]=$(convert_one "conv-$k"); done
  rbdc rm --no-progress "$pool/conv-sparse" >/dev/null 2>&1 || true
  rbdc rm --no-progress "$pool/conv-dense" >/dev/null 2>&1 || true
done

field() {  # KIND N -> median of field N over the rounds
  local vals=() round
  for round in $(seq 1 "$rounds"); do vals+=("$(awk -v n="$2" '{ print $n }' <<<"${conv["$round|$1"]}")"); done
  median "${vals[@]}"
}
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
printf '\nencrypt in place, offline, %s round(s), medians; bytes as the OSD counts client ops\n' "$rounds"
printf 'sparse image: %s MiB with %s MiB written (librbd reports %s MiB used); dense image: %s MiB\n' \
  "$conv_mib" "$used_mib" "$reported" "$used_mib"
printf '%-8s | %8s | %12s %12s %10s\n' image seconds "MiB read" "MiB written" "OSD ops"
for k in sparse dense; do
  printf '%-8s | %8.2f | %12s %12s %10s\n' "$k" "$(field "$k" 1)" "$(mib "$(field "$k" 2)")" \
    "$(mib "$(field "$k" 3)")" "$(field "$k" 4)"
done
printf 'sparse/dense: time %sx, read %sx, written %sx, OSD ops %sx; sparse read/used %sx, written/used %sx\n' \
  "$(ratio "$(field sparse 1)" "$(field dense 1)")" "$(ratio "$(field sparse 2)" "$(field dense 2)")" \
  "$(ratio "$(field sparse 3)" "$(field dense 3)")" "$(ratio "$(field sparse 4)" "$(field dense 4)")" \
  "$(ratio "$(field sparse 2)" $((used_mib << 20)))" "$(ratio "$(field sparse 3)" $((used_mib << 20)))"
