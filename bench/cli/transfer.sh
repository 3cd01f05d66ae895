#!/usr/bin/env bash
# One file (default 1 GiB of random bytes) from `quillfen send` to `quillfen receive` over
# loopback through a local rendezvous service, a few runs; prints wall time, MB/s, CPU seconds and
# peak RSS and minor page faults of each side (from /usr/bin/time), the time from the receiver's start to its first byte
# on disk, and the median.
#   bench/cli/transfer.sh [BUILD_DIR] [MiB] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/release}"
mib="${2:-1024}"
runs="${3:-3}"
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)"; exit 1; }
cmake --build "$build" --target quillfen quillfen-rendezvous >/dev/null

work=$(mktemp -d /tmp/quillfen-bench.XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$build/server/quillfen-rendezvous" --listen "127.0.0.1:$port" --dev-tls "$work/tls" >"$work/service.log" 2>&1 &
for _ in $(seq 1 100); do [ -f "$work/tls/ca.pem" ] && break; sleep 0.1; done
sleep 0.3
export SSL_CERT_FILE="$work/tls/ca.pem" QUILLFEN_ICE_LOOPBACK=1 QUILLFEN_RENDEZVOUS="https://127.0.0.1:$port"
export QUILLFEN_PORTMAP=0 QUILLFEN_PUNCH=0 QUILLFEN_STUN_SERVERS=127.0.0.1:9 QUILLFEN_PUBLIC_IP4=127.0.0.1
export HOME="$work/home" DBUS_SESSION_BUS_ADDRESS=disabled:
mkdir -p "$work/home"
head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/file.bin"

walls=()
firsts=()
for run in $(seq 1 "$runs"); do
  rm -rf "$work/out" && mkdir -p "$work/out"
  /usr/bin/time -f "%e %U %S %M %R" -o "$work/send.time" "$build/src/cli/quillfen" send --downloads 1 "$work/file.bin" >"$work/send.out" 2>&1 &
  spid=$!
  link=""
  for _ in $(seq 1 300); do
    link=$(grep -o 'https://[^ ]*/s/[A-Za-z0-9_-]*#[A-Za-z0-9_-]*' "$work/send.out" | head -1 || true)
    [ -n "$link" ] && grep -q "Ready." "$work/send.out" && break
    sleep 0.1
  done
  rm -f "$work/first"
  # The first byte on disk: the earliest moment a non-empty file shows in the output folder.
  ( while [ -z "$(find "$work/out" -type f -size +0c -print -quit)" ]; do sleep 0.005; done
    date +%s.%N >"$work/first" ) &
  watcher=$!
  start=$(date +%s.%N)
  /usr/bin/time -f "%e %U %S %M %R" -o "$work/recv.time" "$build/src/cli/quillfen" receive --yes --out "$work/out" "$link" >"$work/recv.out" 2>&1
  end=$(date +%s.%N)
  wait "$spid" || true
  wait "$watcher" 2>/dev/null || true
  first=$(python3 -c "print(f'{$(cat "$work/first")-$start:.3f}')")
  cmp -s "$work/file.bin" "$work/out/file.bin" || { echo "run $run: received file differs"; exit 1; }
  read -r _ su ss srss sflt <"$work/send.time"
  read -r _ ru rs rrss rflt <"$work/recv.time"
  wall=$(python3 -c "print(f'{$end-$start:.2f}')")
  walls+=("$wall")
  firsts+=("$first")
  python3 - "$mib" "$wall" "$su" "$ss" "$srss" "$ru" "$rs" "$rrss" "$sflt" "$rflt" "$run" "$first" <<'PY'
import sys
mib, wall, su, ss, srss, ru, rs, rrss, sflt, rflt, run, first = sys.argv[1:]
mib = float(mib); wall = float(wall); gib = mib / 1024
print(f"run {run}: {wall:.2f} s  {mib*1048576/wall/1e6:.1f} MB/s  "
      f"sender {(float(su)+float(ss))/gib:.2f} CPU-s/GiB, peak RSS {int(srss)/1024:.1f} MiB, {int(sflt)/1000:.0f}k faults  "
      f"receiver {(float(ru)+float(rs))/gib:.2f} CPU-s/GiB, peak RSS {int(rrss)/1024:.1f} MiB, {int(rflt)/1000:.0f}k faults  "
      f"first byte after {float(first):.3f} s")
PY
done
python3 - "$mib" "${#walls[@]}" "${walls[@]}" "${firsts[@]}" <<'PY'
import statistics, sys
mib = float(sys.argv[1]); n = int(sys.argv[2])
walls = [float(w) for w in sys.argv[3:3 + n]]; firsts = [float(f) for f in sys.argv[3 + n:]]
m = statistics.median(walls)
print(f"median: {m:.2f} s, {mib*1048576/m/1e6:.1f} MB/s, first byte after {statistics.median(firsts):.3f} s over {n} runs")
PY
