#!/usr/bin/env bash
# Builds the sidecar open fuzzer with clang (libFuzzer, AddressSanitizer, UBSan) and runs it for a
# bounded time from the committed seed corpus.
#   run_fuzzer.sh BUILD_DIR [SECONDS] [JOBS]
# BUILD_DIR is a configured normal (unsanitized) build; the framework and the filter's other
# libraries are taken from it, and the sidecar store itself is compiled here with coverage.
# Everything the run makes goes to BUILD_DIR/sidecar_fuzz: the binary, the grown corpus, crash
# artifacts and the log. Exits non-zero if the fuzzer found anything.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(cd "${1:?usage: run_fuzzer.sh BUILD_DIR [SECONDS] [JOBS]}" && pwd)
seconds=${2:-60}
jobs=${3:-1}
out="$build/sidecar_fuzz"
mkdir -p "$out/corpus" "$out/artifacts"

# Every layer of the filter but the sidecar store (and its format), which is compiled below.
ninja -C "$build" tarvo quorvel_frame quorvel_io quorvel_bipe quorvel_ioqueue quorvel_crypto \
  quorvel_base >/dev/null
libs=()
for l in encryption/libquorvel_frame.a encryption/io/libquorvel_io.a encryption/bipe/libquorvel_bipe.a \
         encryption/io/libquorvel_ioqueue.a encryption/crypto/libquorvel_crypto.a \
         encryption/libquorvel_base.a; do
  libs+=("$build/$l")
done

flags=(-std=c++20 -g -O1 -I"$root" -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
clang++ "${flags[@]}" -o "$out/sidecar_open_fuzzer" \
  "$root/encryption/sidecar/format.cpp" "$root/encryption/sidecar/open_checks.cpp" \
  "$root/encryption/sidecar/state.cpp" "$root/encryption/sidecar/bipe_sidecar.cpp" \
  "$root/tests/encryption/sidecar/fuzz_open.cpp" \
  -Wl,--start-group "${libs[@]}" -Wl,--end-group \
  -L"$build/lib" -ltarvo -Wl,-rpath,"$build/lib" -ldl -lpthread

cp -n "$root/tests/encryption/sidecar/corpus/"* "$out/corpus/" 2>/dev/null || true
parallel=()
if [ "$jobs" -gt 1 ]; then
  parallel=(-jobs="$jobs" -workers="$jobs")
fi
start=$(date +%s)
set +e
# Run from the output folder: with -jobs the workers write fuzz-N.log into the working directory.
(cd "$out" && ./sidecar_open_fuzzer -max_total_time="$seconds" -max_len=65536 -timeout=20 \
  -rss_limit_mb=4096 "${parallel[@]}" -print_final_stats=1 -artifact_prefix="$out/artifacts/" \
  "$out/corpus" >"$out/fuzz.log" 2>&1)
rc=$?
set -e
end=$(date +%s)
tail -n 8 "$out/fuzz.log"
echo "sidecar fuzz: ran $((end - start)) s, exit $rc, corpus $(ls "$out/corpus" | wc -l) files," \
     "artifacts $(ls "$out/artifacts" | wc -l)"
exit $rc
