#!/usr/bin/env bash
# The whole program against the pipes it should come close to, interleaved in one run: each round
# moves the same file (default 1 GiB of random bytes, on tmpfs) by `quillfen send` -> `quillfen
# receive` through a local rendezvous service, by a TLS 1.3 pipe (socat with OpenSSL; TLS 1.3
# picks AES-256-GCM first) and by plain TCP (socat). Every process runs in network namespaces of
# this script's own and is pinned to the same cores. Prints each run (MB/s, CPU-s/GiB user+system
# per side, peak RSS per side, first byte on disk), the medians and the median ratios.
#   bench/cli/vs_tls.sh [BUILD_DIR] [MiB] [RUNS] [CORES]
# CORES is a taskset list (default 0-5). Modes, by environment:
#   QF_VS_LINK=1      across qf_link_emu between two namespaces instead of loopback in one
#                     (QF_VS_RATE Mbit/s, default 1000; QF_VS_DELAY ms each way, 10; QF_VS_MTU, 1500);
#                     the share of the link counts from the receiver's start.
#   QF_VS_FILES=N     also sends N files of MiB/N each by quillfen (kind "files"), and prints
#                     the ratio of that rate to the one-file rate.
#   QF_VS_ONLY=list   which of quillfen,tls,tcp to run (default all three).
#   QF_VS_BASE=DIR    also runs quillfen from another build (kind "base"), for before/after.
#   QF_SEND_WRAP, QF_RECV_WRAP put a command in front of quillfen's sender or receiver
#                     (e.g. "perf record -g -o /tmp/send.data"; its CPU then counts in the figures).
# The rate of every run counts from the receiver's start (quillfen) or the connection's (pipes)
# to the receiver's end, with the file complete on disk. Needs root (network namespaces).
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/release}"
mib="${2:-1024}"
runs="${3:-5}"
cores="${4:-0-5}"
link="${QF_VS_LINK:-0}"
rate="${QF_VS_RATE:-1000}" delay="${QF_VS_DELAY:-10}" mtu="${QF_VS_MTU:-1500}"
files="${QF_VS_FILES:-0}"
only="${QF_VS_ONLY:-quillfen,tls,tcp}"
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)"; exit 1; }
for t in /usr/bin/time socat taskset openssl; do
  command -v "$t" >/dev/null || { echo "needs $t (Debian packages time, socat, util-linux, openssl)"; exit 1; }
done
# A folder without build files is a copy of a build kept for comparing (src/cli, server, bench/net).
[ -f "$build/build.ninja" ] && cmake --build "$build" --target quillfen quillfen-rendezvous qf_link_emu >/dev/null

work=$(mktemp -d /dev/shm/quillfen-vs.XXXXXX)
nsA="qfvsa$$" nsB="qfvsb$$"
cleanup() {
  kill $(jobs -p) 2>/dev/null || true
  wait 2>/dev/null || true
  ip netns del "$nsA" 2>/dev/null || true
  ip netns del "$nsB" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$nsA"
ip -n "$nsA" link set lo up
if [ "$link" = 1 ]; then
  ip netns add "$nsB"
  ip -n "$nsB" link set lo up
  "$build/bench/net/qf_link_emu" "$nsA" "$nsB" "$rate" "$delay" >"$work/link.out" 2>&1 &
  for _ in $(seq 1 100); do grep -q ready "$work/link.out" && break; sleep 0.05; done
  grep -q ready "$work/link.out" || { cat "$work/link.out"; exit 1; }
  ipA=10.78.0.1 ipB=10.78.0.2
  ip -n "$nsA" addr add "$ipA/32" peer "$ipB/32" dev qflink
  ip -n "$nsB" addr add "$ipB/32" peer "$ipA/32" dev qflink
  ip -n "$nsA" link set qflink mtu "$mtu" txqueuelen 10000 up
  ip -n "$nsB" link set qflink mtu "$mtu" txqueuelen 10000 up
  nsR="$nsB"
else
  ipA=127.0.0.1 ipB=127.0.0.1
  nsR="$nsA"
fi
inA() { ip netns exec "$nsA" taskset -c "$cores" "$@"; }
inR() { ip netns exec "$nsR" taskset -c "$cores" "$@"; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=$ipA" \
  -addext "subjectAltName=IP:$ipA,IP:$ipB" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
inA "$build/server/quillfen-rendezvous" --listen "$ipA:8443" \
  --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" >"$work/service.log" 2>&1 &
sleep 0.5
export SSL_CERT_FILE="$work/cert.pem" QUILLFEN_RENDEZVOUS="https://$ipA:8443"
export QUILLFEN_PORTMAP=0 QUILLFEN_PUNCH=0 QUILLFEN_STUN_SERVERS="$ipA:9" DBUS_SESSION_BUS_ADDRESS=disabled:
[ "$link" = 1 ] || export QUILLFEN_ICE_LOOPBACK=1 QUILLFEN_PUBLIC_IP4=127.0.0.1
mkdir -p "$work/home-a" "$work/home-b"
head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/file.bin"
if [ "$files" -gt 0 ]; then
  mkdir -p "$work/many"
  each=$((mib * 1024 * 1024 / files))
  for i in $(seq -w 1 "$files"); do head -c "$each" /dev/urandom >"$work/many/f$i.bin"; done
fi

# The first byte on disk: the earliest moment a non-empty file shows in the output folder.
watch_first() {
  ( while [ -z "$(find "$work/out" -type f -size +0c -print -quit 2>/dev/null)" ]; do sleep 0.002; done
    date +%s.%N >"$work/first" ) &
  watcher=$!
}

# quillfen WHAT [BUILD]: sends WHAT (a file or the folder), writes "wall first su ss srss ru rs rrss".
run_quillfen() {
  local what="$1" build="${2:-$build}" args
  rm -rf "$work/out" && mkdir -p "$work/out"
  if [ -d "$what" ]; then args=("$what"/*); else args=("$what"); fi
  HOME="$work/home-a" inA /usr/bin/time -f "%e %U %S %M" -o "$work/send.time" ${QF_SEND_WRAP:-} \
    "$build/src/cli/quillfen" send --downloads 1 "${args[@]}" >"$work/send.out" 2>&1 &
  local spid=$! url=""
  for _ in $(seq 1 300); do
    url=$(grep -o 'https://[^ ]*/s/[A-Za-z0-9_-]*#[A-Za-z0-9_-]*' "$work/send.out" | head -1 || true)
    [ -n "$url" ] && grep -q "Ready." "$work/send.out" && break
    sleep 0.05
  done
  [ -n "$url" ] || { cat "$work/send.out"; exit 1; }
  rm -f "$work/first"
  watch_first
  local start end
  start=$(date +%s.%N)
  HOME="$work/home-b" inR /usr/bin/time -f "%e %U %S %M" -o "$work/recv.time" ${QF_RECV_WRAP:-} \
    "$build/src/cli/quillfen" receive --yes --out "$work/out" "$url" >"$work/recv.out" 2>&1 ||
    { cat "$work/recv.out"; exit 1; }
  end=$(date +%s.%N)
  wait "$spid" || true
  wait "$watcher" 2>/dev/null || true
  if [ -d "$what" ]; then
    # Several files arrive unpacked into a folder of the receiver's choosing.
    local got
    got=$(dirname "$(find "$work/out" -type f -name "$(basename "${args[0]}")" -print -quit)")
    diff -r -q "$what" "$got" >/dev/null || { echo "quillfen: received files differ"; exit 1; }
  else
    cmp -s "$what" "$work/out/$(basename "$what")" || { echo "quillfen: received file differs"; exit 1; }
  fi
  read -r _ su ss srss <"$work/send.time"
  read -r _ ru rs rrss <"$work/recv.time"
  echo "$(python3 -c "print(f'{$end-$start:.3f} {$(cat "$work/first")-$start:.3f}')") $su $ss $srss $ru $rs $rrss"
}

# pipe tls|tcp: the receiver listens, the sender connects, the file lands in the same tmpfs.
run_pipe() {
  local kind="$1" port=9443 lis con
  if [ "$kind" = tls ]; then
    lis="OPENSSL-LISTEN:$port,reuseaddr,cert=$work/cert.pem,key=$work/key.pem,verify=0,openssl-min-proto-version=TLS1.3"
    con="OPENSSL:$ipB:$port,verify=0,openssl-min-proto-version=TLS1.3"
  else
    lis="TCP-LISTEN:$port,reuseaddr"
    con="TCP:$ipB:$port"
  fi
  rm -rf "$work/out" && mkdir -p "$work/out"
  inR /usr/bin/time -f "%e %U %S %M" -o "$work/recv.time" socat -u "$lis" "CREATE:$work/out/file.bin" 2>"$work/recv.out" &
  local rpid=$!
  for _ in $(seq 1 200); do
    ip netns exec "$nsR" ss -Hltn "sport = :$port" | grep -q . && break
    sleep 0.01
  done
  rm -f "$work/first"
  watch_first
  local start end
  start=$(date +%s.%N)
  inA /usr/bin/time -f "%e %U %S %M" -o "$work/send.time" socat -u "OPEN:$work/file.bin" "$con" 2>"$work/send.out" ||
    { cat "$work/send.out"; exit 1; }
  wait "$rpid" || { cat "$work/recv.out"; exit 1; }
  end=$(date +%s.%N)
  wait "$watcher" 2>/dev/null || true
  cmp -s "$work/file.bin" "$work/out/file.bin" || { echo "$kind: received file differs"; exit 1; }
  read -r _ su ss srss <"$work/send.time"
  read -r _ ru rs rrss <"$work/recv.time"
  echo "$(python3 -c "print(f'{$end-$start:.3f} {$(cat "$work/first")-$start:.3f}')") $su $ss $srss $ru $rs $rrss"
}

echo "$(date -u +%FT%TZ) $(git rev-parse --short HEAD) cores $cores, $mib MiB, $runs runs, load $(cut -d' ' -f1-3 /proc/loadavg)" \
  "$([ "$link" = 1 ] && echo "link ${rate} Mbit/s ${delay} ms mtu $mtu" || echo loopback)"
: >"$work/results"
for run in $(seq 1 "$runs"); do
  kinds=()
  for k in quillfen tls tcp; do [[ ",$only," == *",$k,"* ]] && kinds+=("$k"); done
  [ "$files" -gt 0 ] && kinds+=(files)
  [ -n "${QF_VS_BASE:-}" ] && kinds+=(base)
  # Rotate the order each round so no kind always follows another.
  n=${#kinds[@]}
  for i in $(seq 0 $((n - 1))); do
    k=${kinds[$(((i + run) % n))]}
    case "$k" in
      quillfen) r=$(run_quillfen "$work/file.bin") ;;
      files) r=$(run_quillfen "$work/many") ;;
      base) r=$(run_quillfen "$work/file.bin" "$QF_VS_BASE") ;;
      *) r=$(run_pipe "$k") ;;
    esac
    echo "$run $k $r" >>"$work/results"
    python3 - "$mib" "$rate" "$link" $run $k $r <<'PY'
import sys
mib, rate, link, run, kind, wall, first, su, ss, srss, ru, rs, rrss = sys.argv[1:]
mib = float(mib); gib = mib / 1024; wall = float(wall)
mbs = mib * 1048576 / wall / 1e6
share = f" ({mbs * 8 / float(rate) * 100:.1f}% of the link)" if link == "1" else ""
print(f"run {run} {kind:8s} {wall:6.2f} s {mbs:7.1f} MB/s{share}  first byte {float(first):.3f} s  "
      f"send {(float(su) + float(ss)) / gib:.2f} CPU-s/GiB (sys {float(ss) / gib:.2f}) {int(srss) / 1024:.0f} MiB  "
      f"recv {(float(ru) + float(rs)) / gib:.2f} CPU-s/GiB (sys {float(rs) / gib:.2f}) {int(rrss) / 1024:.0f} MiB", flush=True)
PY
  done
done
python3 - "$mib" "$rate" "$link" "$work/results" <<'PY'
import statistics, sys
mib, rate, link, path = sys.argv[1:]
mib = float(mib); gib = mib / 1024
rows = {}
for line in open(path):
    run, kind, *v = line.split()
    rows.setdefault(kind, []).append((int(run), [float(x) for x in v]))
med = lambda xs: statistics.median(xs)
rate_of = lambda v: mib * 1048576 / v[0] / 1e6
print("medians:")
for kind, rs in rows.items():
    vs = [v for _, v in rs]
    mbs = med([rate_of(v) for v in vs])
    share = f" ({mbs * 8 / float(rate) * 100:.1f}% of the link)" if link == "1" else ""
    print(f"  {kind:8s} {mbs:7.1f} MB/s{share}  first byte {med([v[1] for v in vs]):.3f} s  "
          f"send {med([(v[2] + v[3]) / gib for v in vs]):.2f} CPU-s/GiB (sys {med([v[3] / gib for v in vs]):.2f}) {max(v[4] for v in vs) / 1024:.0f} MiB  "
          f"recv {med([(v[5] + v[6]) / gib for v in vs]):.2f} CPU-s/GiB (sys {med([v[6] / gib for v in vs]):.2f}) {max(v[7] for v in vs) / 1024:.0f} MiB")
def ratio(a, b):
    if a not in rows or b not in rows: return
    ra = {r: rate_of(v) for r, v in rows[a]}; rb = {r: rate_of(v) for r, v in rows[b]}
    common = sorted(set(ra) & set(rb))
    print(f"  {a} / {b}: {med([ra[r] / rb[r] for r in common]):.3f} (median of the per-round ratios)")
print("ratios:")
ratio("quillfen", "tls"); ratio("quillfen", "tcp"); ratio("files", "quillfen")
ratio("base", "tls"); ratio("quillfen", "base")
PY
