#!/usr/bin/env bash
# Makes a SoftHSM2 token of its own for one test: DIR/softhsm2.conf naming a token directory
# inside DIR, and one initialised token in it. Prints the configuration's path; the test points
# SOFTHSM2_CONF at it, so no test sees another's tokens or the machine's.
# The PINs are throwaway test PINs: softhsm2-util only takes them on its command line.
#   softhsm_token.sh DIR LABEL SO_PIN USER_PIN
set -euo pipefail
if [ $# -ne 4 ]; then
  echo "usage: $0 DIR LABEL SO_PIN USER_PIN" >&2
  exit 2
fi
dir=$1 label=$2 so_pin=$3 pin=$4
if ! command -v softhsm2-util >/dev/null; then
  echo "$0: softhsm2-util is missing; scripts/setup installs softhsm2" >&2
  exit 1
fi
mkdir -p "$dir/tokens"
chmod 700 "$dir" "$dir/tokens"
cat >"$dir/softhsm2.conf" <<EOF
directories.tokendir = $dir/tokens
objectstore.backend = file
log.level = ERROR
slots.removable = false
EOF
SOFTHSM2_CONF="$dir/softhsm2.conf" softhsm2-util --init-token --free --label "$label" \
  --so-pin "$so_pin" --pin "$pin" >/dev/null
echo "$dir/softhsm2.conf"
