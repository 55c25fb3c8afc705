#!/usr/bin/env bash
# Conversion on a sealed and an unsealed disk in the same run: `tarvo convert encrypt` then
# `recrypt` of a filled 512 MiB image, each disk alternately, best of three; prints the sealed
# rate as a ratio of the unsealed one (goal: at least 0.95), and the time to open a sealed disk
# (a one-block read) against an unsealed one.
#   seal_bench.sh TARVO
#     QUICK=1    best of two on a 256 MiB image, for a look in a few minutes (as under ctest)
set -euo pipefail
tarvo=$1
rounds=3
mib=512
if [ "${QUICK:-0}" = 1 ]; then rounds=2; mib=256; fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
chmod 700 "$dir"
cd "$dir"
size=$((mib << 20))
head -c $size /dev/urandom >data.raw
"$tarvo" -q key create "file:$dir/kek"
now() { date +%s.%N; }
best() { printf '%s\n' "$@" | sort -g | head -1; }
declare -A times
for kind in clear sealed; do times[$kind]=""; done
for round in $(seq 1 $rounds); do
  for kind in clear sealed; do
    rm -f "$kind".img*
    "$tarvo" -q create "$kind.img" $size
    "$tarvo" -q write "$kind.img" 0 data.raw
    if [ $kind = sealed ]; then
      "$tarvo" -q attach "$kind.img" zendrelquorvel --key-provider "file:$dir/kek"
    else
      "$tarvo" -q attach "$kind.img" zendrelquorvel
    fi
    t0=$(now)
    "$tarvo" -q convert "$kind.img" encrypt
    "$tarvo" -q convert "$kind.img" recrypt
    t1=$(now)
    times[$kind]+="$(echo "$t1 - $t0" | bc -l) "
  done
done
clear=$(best ${times[clear]})
sealed=$(best ${times[sealed]})
echo "conversion (encrypt + recrypt of $mib MiB), best of $rounds: unsealed ${clear} s, sealed ${sealed} s"
echo "sealed/unsealed throughput ratio: $(echo "$clear / $sealed" | bc -l | cut -c1-5) (goal >= 0.95)"
open_time() {
  local img=$1 t0 t1 all=""
  for i in 1 2 3 4 5; do
    t0=$(now); "$tarvo" -q read "$img" 0 512 /dev/null; t1=$(now)
    all+="$(echo "$t1 - $t0" | bc -l) "
  done
  best $all
}
oc=$(open_time clear.img)
os=$(open_time sealed.img)
echo "open and read one block, best of 5: unsealed ${oc} s, sealed (file provider) ${os} s"
echo "sealed/unsealed open time ratio: $(echo "$os / $oc" | bc -l | cut -c1-5)"
