#!/usr/bin/env bash
# Builds the wrapped-key record fuzzer with clang (libFuzzer, AddressSanitizer, UBSan) and runs it
# for a bounded time from the committed seed corpus.
#   run_record_fuzzer.sh BUILD_DIR [SECONDS]
# Everything the run makes goes to BUILD_DIR/keys_record_fuzz. Exits non-zero if the fuzzer found
# anything.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(cd "${1:?usage: run_record_fuzzer.sh BUILD_DIR [SECONDS]}" && pwd)
seconds=${2:-60}
out="$build/keys_record_fuzz"
mkdir -p "$out/corpus" "$out/artifacts"
clang++ -std=c++20 -g -O1 -I"$root" -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -fno-omit-frame-pointer $(pkg-config --cflags p11-kit-1) \
  -o "$out/record_fuzzer" \
  "$root/framework/keys/record.cpp" "$root/framework/keys/secret.cpp" \
  "$root/tests/framework/keys/fuzz_record.cpp" -lcrypto
cp -n "$root/tests/framework/keys/corpus/"* "$out/corpus/" 2>/dev/null || true
"$out/record_fuzzer" -max_total_time="$seconds" -max_len=20000 \
  -artifact_prefix="$out/artifacts/" "$out/corpus" >"$out/log" 2>&1 || {
  tail -30 "$out/log"
  exit 1
}
tail -3 "$out/log"
