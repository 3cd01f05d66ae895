#!/usr/bin/env bash
# One file (default 1 GiB) from `quillfen send` in one network namespace to `quillfen receive` in
# another, over an emulated wire (qf_link_emu: default 1 Gbit/s, 10 ms each way, 1500-byte MTU),
# with the rendezvous service beside the sender. A few runs; prints MB/s and the share of the
# link used, CPU seconds per GiB, peak RSS and minor page faults of each side, and the median.
# The share counts from the receiver's start, so it includes setting up the connection (a dozen
# round trips over the rendezvous and the link); the time to the first byte on disk and the rate
# from there to the end are printed too. Needs root.
#   bench/cli/transfer_link.sh [BUILD_DIR] [MiB] [RUNS] [RATE_MBIT] [DELAY_MS] [MTU]
# QF_SEND_WRAP and QF_RECV_WRAP put a command in front of the sender or the receiver
# (e.g. "perf record -g -o send.data"); QF_LINK_TRACE=FILE has the wire write its rate every 100 ms;
# QF_LINK_EMU names another wire binary (to compare builds over one wire); QF_LINK_NO_OFFLOAD=1
# has the wire read and write each frame alone.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/release}"
mib="${2:-1024}"
runs="${3:-3}"
rate="${4:-1000}"
delay="${5:-10}"
mtu="${6:-1500}"
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)"; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)"; exit 1; }
cmake --build "$build" --target quillfen quillfen-rendezvous qf_link_emu >/dev/null

work=$(mktemp -d /tmp/quillfen-linkbench.XXXXXX)
nsA="qfla$$" nsB="qflb$$"
ipA=10.77.0.1 ipB=10.77.0.2
cleanup() {
  kill $(jobs -p) 2>/dev/null || true
  wait 2>/dev/null || true
  ip netns del "$nsA" 2>/dev/null || true
  ip netns del "$nsB" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$nsA"
ip netns add "$nsB"
ip -n "$nsA" link set lo up
ip -n "$nsB" link set lo up

"${QF_LINK_EMU:-$build/bench/net/qf_link_emu}" "$nsA" "$nsB" "$rate" "$delay" >"$work/link.out" 2>&1 &
linkpid=$!
for _ in $(seq 1 100); do grep -q ready "$work/link.out" && break; sleep 0.05; done
grep -q ready "$work/link.out" || { cat "$work/link.out"; exit 1; }
ip -n "$nsA" addr add "$ipA/32" peer "$ipB/32" dev qflink
ip -n "$nsB" addr add "$ipB/32" peer "$ipA/32" dev qflink
# A long device queue: the wire's own queue, not the device's, is where packets wait or drop.
ip -n "$nsA" link set qflink mtu "$mtu" txqueuelen 10000 up
ip -n "$nsB" link set qflink mtu "$mtu" txqueuelen 10000 up

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=$ipA" \
  -addext "subjectAltName=IP:$ipA" -keyout "$work/service.key" -out "$work/service.pem" 2>/dev/null
ip netns exec "$nsA" "$build/server/quillfen-rendezvous" --listen "$ipA:8443" \
  --tls-cert "$work/service.pem" --tls-key "$work/service.key" >"$work/service.log" 2>&1 &
sleep 0.5

export SSL_CERT_FILE="$work/service.pem" QUILLFEN_RENDEZVOUS="https://$ipA:8443"
export QUILLFEN_PORTMAP=0 QUILLFEN_PUNCH=0 QUILLFEN_STUN_SERVERS="$ipA:9" DBUS_SESSION_BUS_ADDRESS=disabled:
mkdir -p "$work/home-a" "$work/home-b"
head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/file.bin"

walls=() firsts=()
for run in $(seq 1 "$runs"); do
  rm -rf "$work/out" && mkdir -p "$work/out"
  HOME="$work/home-a" ip netns exec "$nsA" ${QF_SEND_WRAP:-} /usr/bin/time -f "%e %U %S %M %R" -o "$work/send.time" \
    "$build/src/cli/quillfen" send --downloads 1 "$work/file.bin" >"$work/send.out" 2>&1 &
  spid=$!
  link=""
  for _ in $(seq 1 300); do
    link=$(grep -o 'https://[^ ]*/s/[A-Za-z0-9_-]*#[A-Za-z0-9_-]*' "$work/send.out" | head -1 || true)
    [ -n "$link" ] && grep -q "Ready." "$work/send.out" && break
    sleep 0.1
  done
  [ -n "$link" ] || { cat "$work/send.out"; exit 1; }
  rm -f "$work/first"
  # The first byte on disk: the earliest moment a non-empty file shows in the output folder.
  ( while [ -z "$(find "$work/out" -type f -size +0c -print -quit)" ]; do sleep 0.005; done
    date +%s.%N >"$work/first" ) &
  watcher=$!
  start=$(date +%s.%N)
  HOME="$work/home-b" ip netns exec "$nsB" ${QF_RECV_WRAP:-} /usr/bin/time -f "%e %U %S %M %R" -o "$work/recv.time" \
    "$build/src/cli/quillfen" receive --yes --out "$work/out" "$link" >"$work/recv.out" 2>&1 ||
    { cat "$work/recv.out"; exit 1; }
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
  python3 - "$mib" "$wall" "$su" "$ss" "$srss" "$ru" "$rs" "$rrss" "$sflt" "$rflt" "$run" "$rate" "$first" <<'PY'
import sys
mib, wall, su, ss, srss, ru, rs, rrss, sflt, rflt, run, rate, first = sys.argv[1:]
mib = float(mib); wall = float(wall); gib = mib / 1024; first = float(first)
mbs = mib * 1048576 / wall / 1e6
after = mib * 1048576 / (wall - first) / 1e6
print(f"run {run}: {wall:.2f} s  {mbs:.1f} MB/s ({mbs * 8 / float(rate) * 100:.0f}% of the link)  "
      f"first byte after {first:.3f} s, then {after:.1f} MB/s ({after * 8 / float(rate) * 100:.0f}%)  "
      f"sender {(float(su)+float(ss))/gib:.2f} CPU-s/GiB ({float(ss)/gib:.2f} in the kernel), peak RSS {int(srss)/1024:.1f} MiB, {int(sflt)/1000:.0f}k faults  "
      f"receiver {(float(ru)+float(rs))/gib:.2f} CPU-s/GiB ({float(rs)/gib:.2f} in the kernel), peak RSS {int(rrss)/1024:.1f} MiB, {int(rflt)/1000:.0f}k faults")
PY
done
for ns in "$nsA" "$nsB"; do
  ip -n "$ns" -s link show qflink | awk -v ns="$ns" '/TX:/{getline; print ns " device: " $1 " bytes, " $2 " packets sent, " $4 " dropped"}'
  # Datagrams lost because a socket's receive buffer was full: the wire dropped nothing, yet a run stalls.
  ip netns exec "$ns" awk -v ns="$ns" '/^Udp:/{if (!h) {split($0, k); h=1} else {split($0, v); for (i in k) if (k[i] == "RcvbufErrors") print ns " UDP receive-buffer drops: " v[i]}}' /proc/net/snmp
done
# The wire's own CPU: on a small machine it competes with the two ends.
python3 - "$linkpid" <<'PY'
import os, sys
f = open(f"/proc/{sys.argv[1]}/stat").read().rsplit(")", 1)[1].split()
print(f"wire: {(int(f[11]) + int(f[12])) / os.sysconf('SC_CLK_TCK'):.1f} CPU-s in all runs")
PY
kill "$linkpid"
wait "$linkpid" || true
sed -e "s/^ready$/wire: a read and a write per frame/" -e "s/^ready (\(.*\))$/wire: \1/" "$work/link.out"
python3 - "$mib" "$rate" "${walls[*]}" "${firsts[*]}" <<'PY'
import statistics, sys
mib = float(sys.argv[1]); rate = float(sys.argv[2])
walls = [float(w) for w in sys.argv[3].split()]; firsts = [float(f) for f in sys.argv[4].split()]
m = statistics.median(walls)
mbs = mib * 1048576 / m / 1e6
after = statistics.median(mib * 1048576 / (w - f) / 1e6 for w, f in zip(walls, firsts))
print(f"median: {m:.2f} s, {mbs:.1f} MB/s, {mbs * 8 / rate * 100:.0f}% of {rate:.0f} Mbit/s over {len(walls)} runs; "
      f"first byte after {statistics.median(firsts):.3f} s, then {after:.1f} MB/s ({after * 8 / rate * 100:.0f}%)")
PY
