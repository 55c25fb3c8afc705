#!/usr/bin/env bash
# In-place conversion against the format's own limit and against cryptsetup's reencrypt, on the
# same 1 GiB image of random data (in the page cache), in rotated rounds, each run synced at its
# end; medians and ratios of this run only.
#   1. tarvo at the default chunk against the limit of the format on this machine: per chunk, four
#      fdatasync latencies (journal, soft progress, the chunk's image sync, hard progress) plus the
#      chunk's read, cipher and write. Two forms: the syncs as a probe measures them between runs,
#      and the syncs of the run itself (a preloaded shim times every fdatasync/fsync each timed
#      run makes), which the storage's moods during the run weigh on as they weigh on the run.
#   2. tarvo --chunk-size 4M (LARGE_CHUNK=N: another size, up to the chunk bound) against
#      cryptsetup reencrypt (LUKS2, detached header, pbkdf2 with 1000 iterations so key derivation
#      is left out, default hotzone) with checksum and with journal resilience: encrypt, recrypt,
#      decrypt. Peak RSS of each. One extra run of each under
#      strace counts the fdatasync/fsync calls, so the durability can be compared.
#   3. Guest IO keeps its share: fio randrw 4 KiB at queue depth 32 on the served disk, its IOPS
#      while a recrypt runs against idle, and the recrypt's rate under that load against unloaded,
#      at both chunk sizes.
# A decrypt is a detach; --chunk-size gives it the larger chunk too.
# Each fresh copy is synced before it is timed, so that no run pays for flushing the copy.
#   convert_bench.sh TARVO_BINARY [ROUNDS] [SIZE]   (defaults: 3 rounds, 1G; QUICK=1: 1 round, 256M)
# The sync-timing shim: TARVO_BENCH_SYNC_TIMER, else libtarvo_bench_sync_timer.so beside the tool's
# libraries (built with the bench); without it only the probe's limit is shown.
set -euo pipefail
tarvo=$1
rounds=${2:-3}
size=${3:-1G}
if [ "${QUICK:-0}" = 1 ]; then rounds=1; size=256M; fi
large=${LARGE_CHUNK:-4M}
largeBytes=$(numfmt --from=iec "$large")
# Not under /tmp: on some hosts that is a tmpfs, where fdatasync costs nothing.
work=$(mktemp -d /var/tmp/tarvo-convert-bench.XXXXXX)
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
for p in cryptsetup strace fio nbdinfo python3 openssl; do
  command -v "$p" >/dev/null || { echo "convert_bench: $p is not installed (scripts/setup installs it)"; exit 1; }
done
[ -x /usr/bin/time ] || { echo "convert_bench: /usr/bin/time is not installed"; exit 1; }
timer=${TARVO_BENCH_SYNC_TIMER:-$(dirname "$(readlink -f "$tarvo")")/../lib/libtarvo_bench_sync_timer.so}
[ -f "$timer" ] || timer=""

pristine="$work/pristine.img"
img="$work/disk.img"
head -c "$size" /dev/urandom >"$pristine"
bytes=$(stat -c %s "$pristine")
echo "key material for the bench only" | head -c 32 >"$work/key"
cs=(cryptsetup reencrypt --force-offline-reencrypt -q --key-file "$work/key" --header "$work/hdr")
csnew=(--pbkdf pbkdf2 --pbkdf-force-iterations 1000)

fresh() {  # a copy of the pristine image, without any filter or header
  rm -f "$work"/disk.img* "$work/hdr"
  cp "$pristine" "$img"
  sync "$img"
  cat "$img" >/dev/null
}

timed() {  # OUTFILE CMD... : runs CMD, then syncs the image; appends "seconds peakKiB syncs
           # syncSeconds" to OUTFILE (the last two: the calls of the command itself, -1 unknown)
  local out=$1; shift
  local t0 t1 pre=()
  rm -f "$work/synclog"
  [ -n "$timer" ] && pre=(env LD_PRELOAD="$timer" TARVO_BENCH_SYNC_LOG="$work/synclog")
  t0=$(date +%s.%N)
  /usr/bin/time -f "%M" -o "$work/rss" "${pre[@]}" "$@" >"$work/cmd.out" 2>"$work/cmd.err" ||
    { echo "convert_bench: failed: $*"; cat "$work/cmd.err"; exit 1; }
  sync "$img"
  t1=$(date +%s.%N)
  local syncs="-1 -1"
  if [ -s "$work/synclog" ]; then
    syncs=$(awk '{ n += $1; s += $2 } END { printf "%d %.9f", n, s }' "$work/synclog")
  fi
  echo "$(echo "$t1 - $t0" | bc -l) $(tail -n 1 "$work/rss") $syncs" >>"$out"
}

tool_run() {  # TOOL OP : one operation of one tool on the prepared image
  local tool=$1 op=$2 f="$work/r.$1.$2"
  case "$tool:$op" in
    tarvo*:encrypt)
      fresh; "$tarvo" -q attach "$img" zendrelquorvel >/dev/null
      if [ "$tool" = tarvoL ]; then timed "$f" "$tarvo" -q convert "$img" encrypt --chunk-size "$large"
      else timed "$f" "$tarvo" -q convert "$img" encrypt; fi ;;
    tarvo*:recrypt)
      if [ "$tool" = tarvoL ]; then timed "$f" "$tarvo" -q convert "$img" recrypt --chunk-size "$large"
      else timed "$f" "$tarvo" -q convert "$img" recrypt; fi ;;
    tarvo*:decrypt)
      if [ "$tool" = tarvoL ]; then timed "$f" "$tarvo" -q detach "$img" zendrelquorvel --chunk-size "$large"
      else timed "$f" "$tarvo" -q detach "$img" zendrelquorvel; fi ;;
    cs*:encrypt)
      fresh; truncate -s 16M "$work/hdr"
      timed "$f" "${cs[@]}" --encrypt --type luks2 --resilience "${tool#cs-}" "${csnew[@]}" "$img" ;;
    cs*:recrypt) timed "$f" "${cs[@]}" --resilience "${tool#cs-}" "${csnew[@]}" "$img" ;;
    cs*:decrypt) timed "$f" "${cs[@]}" --decrypt --resilience "${tool#cs-}" "$img" ;;
  esac
}

# The format's limit: the parts of one chunk, measured on this file system once per round, between
# the tools' runs, so that the storage's moods weigh on it as on them.
measure_parts() {
python3 - "$work" "$pristine" "$largeBytes" >>"$work/parts" <<'EOF'
import os, statistics, sys, time
work, image, large = sys.argv[1], sys.argv[2], int(sys.argv[3])
def median_of(fn, n):
    out = []
    for _ in range(n):
        t = time.perf_counter(); fn(); out.append(time.perf_counter() - t)
    return statistics.median(out)
fd = os.open(os.path.join(work, "sync.probe"), os.O_RDWR | os.O_CREAT, 0o600)
page = os.urandom(4096)
# What each of the four syncs flushes: a header block (soft and hard progress), or a whole chunk
# (the journal, and the chunk's image write).
def header_sync():
    os.pwrite(fd, page, 0); os.fdatasync(fd)
header = median_of(header_sync, 300)
src = os.open(image, os.O_RDONLY)
out = os.open(os.path.join(work, "write.probe"), os.O_RDWR | os.O_CREAT, 0o600)
for chunk in (0x40000, large):
    buf = os.urandom(chunk)
    rd = median_of(lambda: os.pread(src, chunk, 0), 50)
    wr = median_of(lambda: os.pwrite(out, buf, 0), 50)
    def chunk_sync():
        os.pwrite(out, buf, 0); os.fdatasync(out)
    # The write is counted apart: what is left is the sync's own latency.
    flush = max(median_of(chunk_sync, 100) - wr, 0.0)
    print(f"{chunk} {header:.9f} {flush:.9f} {rd:.9f} {wr:.9f}")
EOF
}

tools=(tarvo256K tarvoL cs-checksum cs-journal)
ops=(encrypt recrypt decrypt)
for ((r = 0; r < rounds; r++)); do
  n=${#tools[@]}
  for ((i = 0; i < n; i++)); do
    t=${tools[$(((i + r) % n))]}
    for op in "${ops[@]}"; do tool_run "$t" "$op"; done
    measure_parts
  done
done

cipher_bps() {  # bytes/s of AES-256-XTS on CHUNK-byte buffers, one thread
  openssl speed -evp aes-256-xts -bytes "$1" -seconds 1 2>/dev/null |
    awk 'tolower($1) == "aes-256-xts" { v = $NF; sub("k", "", v); print v * 1000 }'
}
c256=$(cipher_bps 262144)
c4m=$(cipher_bps "$largeBytes")

# fdatasync/fsync calls of one run of each, encrypt through decrypt.
strace_run() {  # TOOL : encrypt, recrypt and decrypt again, each under strace; prints the calls
  local t=$1 calls=0 op
  for op in "${ops[@]}"; do
    if [ "$op" = encrypt ]; then
      case "$t" in
        tarvo*) fresh; "$tarvo" -q attach "$img" zendrelquorvel >/dev/null ;;
        cs*) fresh; truncate -s 16M "$work/hdr" ;;
      esac
    fi
    local cmd=()
    case "$t:$op" in
      tarvo256K:encrypt) cmd=("$tarvo" -q convert "$img" encrypt) ;;
      tarvoL:encrypt) cmd=("$tarvo" -q convert "$img" encrypt --chunk-size "$large") ;;
      tarvo256K:recrypt) cmd=("$tarvo" -q convert "$img" recrypt) ;;
      tarvoL:recrypt) cmd=("$tarvo" -q convert "$img" recrypt --chunk-size "$large") ;;
      tarvo256K:decrypt) cmd=("$tarvo" -q detach "$img" zendrelquorvel) ;;
      tarvoL:decrypt) cmd=("$tarvo" -q detach "$img" zendrelquorvel --chunk-size "$large") ;;
      cs*:encrypt) cmd=("${cs[@]}" --encrypt --type luks2 --resilience "${t#cs-}" "${csnew[@]}" "$img") ;;
      cs*:recrypt) cmd=("${cs[@]}" --resilience "${t#cs-}" "${csnew[@]}" "$img") ;;
      cs*:decrypt) cmd=("${cs[@]}" --decrypt --resilience "${t#cs-}" "$img") ;;
    esac
    strace -f -c -e trace=fdatasync,fsync,sync_file_range -o "$work/strace.$t.$op" "${cmd[@]}" \
      >/dev/null 2>&1
    calls=$((calls + $(awk '$NF ~ /^(fdatasync|fsync|sync_file_range)$/ { s += $4 } END { print s + 0 }' \
      "$work/strace.$t.$op")))
    echo -n "$op $(awk '$NF ~ /^(fdatasync|fsync|sync_file_range)$/ { s += $4 } END { print s + 0 }' "$work/strace.$t.$op")  "
  done
}

python3 - "$work" "$bytes" "$c256" "$c4m" "$rounds" "$large" "$largeBytes" <<'EOF'
import statistics, sys, os
work, total, c256, c4m, rounds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
large, large_bytes = sys.argv[6], int(sys.argv[7])
mib = 1 << 20
tools = ("tarvo256K", "tarvoL", "cs-checksum", "cs-journal")
ops = ("encrypt", "recrypt", "decrypt")
def runs(tool, op):  # [(seconds, peakKiB, syncs, syncSeconds)]
    rows = [l.split() for l in open(os.path.join(work, f"r.{tool}.{op}"))]
    rows = [r + ["-1", "-1"] if len(r) < 4 else r for r in rows]
    return [(float(r[0]), int(r[1]), int(r[2]), float(r[3])) for r in rows]
samples = {}
for line in open(os.path.join(work, "parts")):
    chunk, *values = line.split()
    samples.setdefault(int(chunk), []).append([float(v) for v in values])
parts = {c: tuple(statistics.median(col) for col in zip(*rows)) for c, rows in samples.items()}
chunk_of = {"tarvo256K": 0x40000, "tarvoL": large_bytes}
def label(tool):
    return "tarvo" + large if tool == "tarvoL" else tool
cipher_of = {0x40000: c256, large_bytes: c4m}
print(f"convert_bench: {total / mib:.0f} MiB of random data, {rounds} rotated rounds, medians "
      f"(spread min-max); every run synced at its end")
for chunk in (0x40000, large_bytes):
    header, flush, rd, wr = parts[chunk]
    print(f"per {chunk >> 10} KiB chunk (probe): fdatasync of a header block {header * 1e3:.3f} ms, "
          f"of a written chunk {flush * 1e3:.3f} ms, read {rd * 1e3:.3f} ms, write {wr * 1e3:.3f} ms, "
          f"AES-XTS {chunk / cipher_of[chunk] * 1e3:.3f} ms")

def rate(secs):
    return total / secs / mib

def own_limit(tool, op, row):
    # The run's own syncs, plus each chunk's read, cipher and write: what the format cannot do
    # without, under the storage as the run found it. None without the shim's figures.
    secs, _, syncs, sync_secs = row
    if syncs < 0:
        return None
    chunk = chunk_of[tool]
    _, _, rd, wr = parts[chunk]
    ciphers = 2 if op == "recrypt" else 1
    chunks = -(-total // chunk)
    return sync_secs + chunks * (rd + wr) + ciphers * total / cipher_of[chunk]

print()
print("The format's limit. probe: four probe-measured syncs plus read, cipher and write per chunk;")
print("own syncs: the time the run itself spent in fdatasync/fsync plus each chunk's read, cipher")
print("and write. Ratio: tarvo's rate / the limit's (1.00: the run waits for nothing else).")
print(f"{'operation':<9} {'chunk':>5} {'tarvo':>10} {'probe limit':>11} {'ratio':>6} "
      f"{'own-sync limit':>14} {'ratio':>6} {'syncs':>6} {'in sync':>8}")
for op in ops:
    for tool in ("tarvo256K", "tarvoL"):
        rows = runs(tool, op)
        med = statistics.median(r[0] for r in rows)
        chunk = chunk_of[tool]
        header, flush, rd, wr = parts[chunk]
        ciphers = 2 if op == "recrypt" else 1
        per = 2 * header + 2 * flush + rd + wr + ciphers * chunk / cipher_of[chunk]
        probe = chunk / per / mib
        limits = [own_limit(tool, op, r) for r in rows]
        own = "-"
        if None not in limits:
            ratio = statistics.median(l / r[0] for l, r in zip(limits, rows))
            syncs = statistics.median(r[2] for r in rows)
            share = statistics.median(r[3] / r[0] for r in rows)
            own = (f"{rate(statistics.median(limits)):>8.0f} MiB/s {ratio:>6.2f} {syncs:>6.0f} "
                   f"{share * 100:>7.0f}%")
        print(f"{op:<9} {chunk >> 10:>4}K {rate(med):>4.0f} MiB/s {probe:>5.0f} MiB/s "
              f"{rate(med) / probe:>6.2f} {own}")

print()
print(f"{'operation':<9} {'tarvo ' + large:>10} {'cs checksum':>11} {'ratio':>6} {'cs journal':>11} "
      f"{'ratio':>6}   (tarvo 256K)")
rss = {}
for op in ops:
    r = {}
    spread = {}
    for tool in tools:
        rows = runs(tool, op)
        secs = [x[0] for x in rows]
        r[tool] = rate(statistics.median(secs))
        spread[tool] = (rate(max(secs)), rate(min(secs)))
        rss[tool] = max(rss.get(tool, 0), max(x[1] for x in rows))
    print(f"{op:<9} {r['tarvoL']:>4.0f} MiB/s {r['cs-checksum']:>7.0f} MiB/s "
          f"{r['tarvoL'] / r['cs-checksum']:>6.2f} {r['cs-journal']:>7.0f} MiB/s "
          f"{r['tarvoL'] / r['cs-journal']:>6.2f}   ({r['tarvo256K']:.0f} MiB/s)")
    print(f"{'  spread':<9} {spread['tarvoL'][0]:>4.0f}-{spread['tarvoL'][1]:<5.0f}"
          f"{spread['cs-checksum'][0]:>6.0f}-{spread['cs-checksum'][1]:<5.0f}"
          f"{spread['cs-journal'][0]:>13.0f}-{spread['cs-journal'][1]:<5.0f}")
print()
shares = []
for tool in tools:
    rows = [x for op in ops for x in runs(tool, op)]
    if all(x[2] >= 0 for x in rows):
        shares.append(f"{label(tool)} {statistics.median(x[3] / x[0] for x in rows) * 100:.0f} %")
if shares:
    print("time in fdatasync/fsync, median of every run: " + ", ".join(shares))
print("peak RSS: " + ", ".join(f"{label(t)} {rss[t] / 1024:.0f} MiB" for t in rss))
EOF
echo -n "fdatasync/fsync calls, one run each:"
for t in tarvo256K tarvoL cs-checksum cs-journal; do
  echo; echo -n "  ${t/tarvoL/tarvo$large}: "; strace_run "$t"
done
echo

# ---- Guest IO on the served disk while it is recrypted ---------------------------------------
seconds=${FIO_SECONDS:-3}
sock="$work/nbd.sock"
uri="nbd+unix:///?socket=$sock"
fresh
"$tarvo" -q attach "$img" zendrelquorvel >/dev/null
"$tarvo" -q convert "$img" encrypt >/dev/null 2>&1
"$tarvo" -q serve "$img" --socket "$sock" >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 1 500); do
  if [ -S "$sock" ] && nbdinfo --can connect "$uri" 2>/dev/null; then break; fi
  sleep 0.02
done
run_fio() {  # SECONDS -> IOPS (reads + writes)
  fio --name=guest --ioengine=nbd --uri="$uri" --rw=randrw --bs=4k --iodepth=32 --numjobs=1 \
      --time_based --runtime="$1" --output-format=json --output="$work/fio.json" >/dev/null
  python3 -c '
import json, sys
job = json.load(open(sys.argv[1]))["jobs"][0]
print("%.0f" % (job["read"]["iops"] + job["write"]["iops"]))' "$work/fio.json"
}
recrypt_rate() {  # the MiB/s a finished recrypt printed
  sed -n 's/^recrypt complete: .* covered in [0-9.]* s (\([0-9.]*\) MiB\/s).*/\1/p' "$1"
}
idle=$(run_fio "$seconds")
printf '\n%-10s %10s %10s %6s %14s %14s %6s\n' chunk "idle IOPS" "conv IOPS" ratio "recrypt alone" "under load" ratio
for chunk in 256K "$large"; do
  "$tarvo" convert "$img" recrypt --chunk-size "$chunk" >"$work/alone.txt" 2>&1
  alone=$(recrypt_rate "$work/alone.txt")
  "$tarvo" convert "$img" recrypt --chunk-size "$chunk" >"$work/loaded.txt" 2>&1 &
  client=$!
  sleep 0.2
  busy=$(run_fio "$seconds")
  wait "$client"
  loaded=$(recrypt_rate "$work/loaded.txt")
  printf '%-10s %10s %10s %6.2f %9s MiB/s %9s MiB/s %6.2f\n' "$chunk" "$idle" "$busy" \
    "$(echo "$busy / $idle" | bc -l)" "$alone" "$loaded" "$(echo "$loaded / $alone" | bc -l)"
done
