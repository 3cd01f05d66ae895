#!/bin/sh
# netns.sh ends what its command left running in the namespace, and the namespace, whether the
# command returns, fails or netns.sh itself is stopped by a signal.
set -u
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 77; }
fail=0
alive() {
  state=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
  [ -n "$state" ] && [ "$state" != Z ]
}
# Each case: how the command ends. The command leaves a sleeper behind in the namespace.
for how in return fail signal; do
  rm -f "$work/pid" "$work/ns"
  sh "$here/netns.sh" sh -c '
    sleep 300 & echo $! >"$1/pid"
    ip netns identify >"$1/ns"
    case "$2" in return) exit 0 ;; fail) exit 3 ;; signal) sleep 300 ;; esac' sh "$work" "$how" &
  runner=$!
  for _ in $(seq 1 100); do [ -s "$work/ns" ] && break; sleep 0.1; done
  [ "$how" = signal ] && kill -TERM "$runner"
  wait "$runner"
  pid=$(cat "$work/pid" 2>/dev/null)
  ns=$(cat "$work/ns" 2>/dev/null)
  if [ -z "$pid" ] || [ -z "$ns" ]; then
    echo "$how: the command did not run in a namespace"; fail=1; continue
  fi
  for _ in $(seq 1 20); do alive "$pid" || break; sleep 0.1; done
  if alive "$pid"; then
    echo "$how: process $pid left running in $ns"; kill -KILL "$pid"; fail=1
  fi
  if ip netns list | grep -qw "$ns"; then
    echo "$how: namespace $ns left"; ip netns del "$ns"; fail=1
  fi
done
[ "$fail" = 0 ] && echo "nothing left in any case"
exit "$fail"
