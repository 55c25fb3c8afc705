#!/usr/bin/env bash
# Runs `tarvo convert` (encrypt, recrypt) and `tarvo detach` on a small image under strace and
# checks each run with commit_order.py: no sidecar commit while an image write is unsynced.
# strace's -s 0 keeps the written bytes (sidecars hold keys) out of the trace.
#   commit_order.sh TARVO [DIR]     (needs strace)
set -euo pipefail
tarvo=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d "${2:-${TMPDIR:-/tmp}}/commit-order-XXXXXX")
trap 'rm -rf "$dir"' EXIT
cd "$dir"
"$tarvo" create d.img 4M >/dev/null
head -c 4194304 /dev/urandom > src
"$tarvo" write d.img 0 src >/dev/null
"$tarvo" attach d.img zendrelquorvel >/dev/null
rc=0
for step in "convert d.img encrypt" "convert d.img recrypt" "detach d.img zendrelquorvel"; do
  # shellcheck disable=SC2086
  strace -f -tt -y -s 0 -e trace=pwrite64,pwritev,pwritev2,fdatasync,fsync,unlink,unlinkat \
    -o trace "$tarvo" $step >/dev/null 2>&1
  printf '%s: ' "$step"
  python3 "$here/commit_order.py" trace "$dir/d.img" || rc=1
done
cmp -s src d.img && echo "the image holds the original bytes after the detach" || rc=1
exit $rc
