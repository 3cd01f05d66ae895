#!/usr/bin/env bash
# Threads and idle cost of the program's sessions, against a local rendezvous service on loopback:
#  1. `quillfen send` waiting for a receiver for IDLE seconds (default 60): CPU time (user+sys) and
#     wake-ups (voluntary + involuntary context switches, summed over all of its threads) in that time;
#  2. a transfer of MiB (default 1024) to `quillfen receive`: the most threads each process ran,
#     sampled every 50 ms from /proc/PID/task.
#   bench/peer/threads_idle.sh [BUILD_DIR] [MiB] [IDLE]
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/release}"
mib="${2:-1024}"
idle="${3:-60}"
[ -x "$build/src/cli/quillfen" ] && [ -x "$build/server/quillfen-rendezvous" ] ||
  { echo "build quillfen and quillfen-rendezvous in $build first"; exit 1; }

work=$(mktemp -d /tmp/quillfen-threads.XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$build/server/quillfen-rendezvous" --listen "127.0.0.1:$port" --dev-tls "$work/tls" >"$work/service.log" 2>&1 &
for _ in $(seq 1 100); do [ -f "$work/tls/ca.pem" ] && break; sleep 0.1; done
sleep 0.3
export SSL_CERT_FILE="$work/tls/ca.pem" QUILLFEN_ICE_LOOPBACK=1 QUILLFEN_RENDEZVOUS="https://127.0.0.1:$port"
export QUILLFEN_PORTMAP=0 QUILLFEN_PUNCH=0 QUILLFEN_STUN_SERVERS=127.0.0.1:9 QUILLFEN_PUBLIC_IP4=127.0.0.1
export HOME="$work/home" DBUS_SESSION_BUS_ADDRESS=disabled:
mkdir -p "$work/home" "$work/out"
head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/file.bin"

# CPU ticks (user+sys) and context switches of every thread of a process.
cost() {
  python3 - "$1" <<'PY'
import os, sys
pid = sys.argv[1]
ticks = 0
vol = invol = 0
stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
ticks = int(stat[11]) + int(stat[12])
for t in os.listdir(f"/proc/{pid}/task"):
    try:
        for line in open(f"/proc/{pid}/task/{t}/status"):
            if line.startswith("voluntary_ctxt_switches"): vol += int(line.split()[1])
            if line.startswith("nonvoluntary_ctxt_switches"): invol += int(line.split()[1])
    except FileNotFoundError:
        pass
print(ticks, vol, invol)
PY
}
# A process that has ended counts as 0 threads (under pipefail, ls failing would end the script).
threads() { { ls "/proc/$1/task" 2>/dev/null || true; } | wc -l; }

"$build/src/cli/quillfen" send --downloads 1 "$work/file.bin" >"$work/send.out" 2>&1 &
spid=$!
link=""
for _ in $(seq 1 300); do
  link=$(grep -o 'https://[^ ]*/s/[A-Za-z0-9_-]*#[A-Za-z0-9_-]*' "$work/send.out" | head -1 || true)
  [ -n "$link" ] && grep -q "Ready." "$work/send.out" && break
  sleep 0.1
done
[ -n "$link" ] || { echo "no link from quillfen send"; cat "$work/send.out"; exit 1; }
sleep 1
read -r t0 v0 i0 < <(cost "$spid")
idleThreads=$(threads "$spid")
sleep "$idle"
read -r t1 v1 i1 < <(cost "$spid")
hz=$(getconf CLK_TCK)
python3 - "$idle" "$t0" "$t1" "$v0" "$v1" "$i0" "$i1" "$hz" "$idleThreads" <<'PY'
import sys
idle, t0, t1, v0, v1, i0, i1, hz, th = map(float, sys.argv[1:])
print(f"waiting share, {idle:.0f} s: CPU {(t1-t0)/hz*1000:.0f} ms, wake-ups {int(v1-v0)} voluntary + "
      f"{int(i1-i0)} involuntary ({(v1-v0)/idle:.1f}/s), {int(th)} threads")
PY

"$build/src/cli/quillfen" receive --yes --out "$work/out" "$link" >"$work/recv.out" 2>&1 &
rpid=$!
smax=0
rmax=0
while kill -0 "$rpid" 2>/dev/null; do
  s=$(threads "$spid"); r=$(threads "$rpid")
  [ "$s" -gt "$smax" ] && smax=$s
  [ "$r" -gt "$rmax" ] && rmax=$r
  sleep 0.05
done
wait "$rpid" || { echo "receive failed"; cat "$work/recv.out"; exit 1; }
wait "$spid" || true
cmp -s "$work/file.bin" "$work/out/file.bin" || { echo "received file differs"; exit 1; }
echo "transfer of $mib MiB: most threads: host process $smax, receiving process $rmax"
