#!/usr/bin/env bash
# nbdcopy of a sparse image into and out of an encrypted disk served by `tarvo serve`, as a ratio
# against nbdkit's own file plugin serving a plain image, both timed in this run with the same
# client. The source is SIZE of which a sixteenth is data and the rest holes: how fast the holes
# go (zero requests on the way in, extents that say "zero" on the way out) is most of the figure.
#   nbdcopy_bench.sh TARVO_BINARY [SIZE_MIB]      (ROUNDS=N: rounds, best kept; default 3)
set -euo pipefail
tarvo=$1
size_mib=${2:-1024}
rounds=${ROUNDS:-3}
work=$(mktemp -d /tmp/tarvo-nbdcopy-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
for p in nbdkit nbdcopy; do
  command -v "$p" >/dev/null || { echo "nbdcopy_bench: $p is not installed (scripts/setup installs it)"; exit 1; }
done

now() { date +%s.%N; }
# Serves one nbdcopy with SERVER-COMMAND... in captive mode (it runs $copy with $uri set, then
# stops) and sets `elapsed` to the seconds it took, start and stop included alike for both servers.
timed() {
  local t0 t1
  t0=$(now)
  "$@" >"$work/server.log" 2>&1 || { echo "nbdcopy_bench: $copy failed"; cat "$work/server.log"; exit 1; }
  t1=$(now)
  elapsed=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a + 0 <= b + 0 ? a : b) }'; }

# Sixteen stretches of data, one every sixteenth of the image, the rest holes.
src="$work/src.raw"
truncate -s "${size_mib}M" "$src"
stretch=$((size_mib / 256))
for i in $(seq 0 15); do
  dd if=/dev/urandom of="$src" bs=1M count="$stretch" seek=$((i * size_mib / 16)) conv=notrunc status=none
done

in='nbdcopy "$src" "$uri"'
out='nbdcopy "$uri" "$dst"'
export src dst="$work/out.raw"
best_in_tarvo=999999 best_out_tarvo=999999 best_in_file=999999 best_out_file=999999
for round in $(seq 1 "$rounds"); do
  img="$work/disk.img"
  rm -f "$img" "$img".*
  "$tarvo" -q create "$img" "${size_mib}M" >/dev/null
  "$tarvo" -q attach "$img" zendrelquorvel --new >/dev/null
  truncate -s 0 "$dst"; truncate -s "${size_mib}M" "$dst"
  copy=$in; timed "$tarvo" -q serve "$img" --run "$in"; best_in_tarvo=$(min "$best_in_tarvo" "$elapsed")
  copy=$out; timed "$tarvo" -q serve "$img" --run "$out"; best_out_tarvo=$(min "$best_out_tarvo" "$elapsed")
  cmp "$src" "$dst" || { echo "nbdcopy_bench: the copy out of the encrypted disk differs"; exit 1; }

  plain="$work/plain.raw"
  rm -f "$plain"; truncate -s "${size_mib}M" "$plain"
  truncate -s 0 "$dst"; truncate -s "${size_mib}M" "$dst"
  copy=$in; timed nbdkit -U - file "file=$plain" --run "$in"; best_in_file=$(min "$best_in_file" "$elapsed")
  copy=$out; timed nbdkit -U - file "file=$plain" --run "$out"; best_out_file=$(min "$best_out_file" "$elapsed")
done

printf '%-10s %14s %14s %8s\n' "${size_mib} MiB" "tarvo (enc) s" "file plugin s" ratio
printf '%-10s %14s %14s %8s\n' "copy in" "$best_in_tarvo" "$best_in_file" \
  "$(awk -v a="$best_in_tarvo" -v b="$best_in_file" 'BEGIN { printf "%.2f", a / b }')"
printf '%-10s %14s %14s %8s\n' "copy out" "$best_out_tarvo" "$best_out_file" \
  "$(awk -v a="$best_out_tarvo" -v b="$best_out_file" 'BEGIN { printf "%.2f", a / b }')"
echo "ratio: seconds through the encrypted disk / seconds through nbdkit's file plugin (lower is better)"
