#!/bin/sh
# Runs a command in a network namespace of its own: loopback, plus a veth pair whose one end
# carries 10.79.0.1 and the default route. Browsers gather candidates only on the interface
# of the default route; nothing can leave the namespace. Needs root.
# However the command ends (its runner may exit without its own cleanup), whatever it left
# running in the namespace is ended before the namespace is removed.
set -u
ns="qfweb-$$"
child=""
cleanup() {
  trap - EXIT INT TERM HUP
  [ -n "$child" ] && kill -TERM "$child" 2>/dev/null
  for sig in TERM TERM KILL KILL; do
    pids=$(ip netns pids "$ns" 2>/dev/null)
    [ -n "$pids" ] || break
    # shellcheck disable=SC2086
    kill -"$sig" $pids 2>/dev/null
    sleep 0.5
  done
  ip netns del "$ns" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
ip netns add "$ns" &&
  ip -n "$ns" link set lo up &&
  ip -n "$ns" link add qfw0 type veth peer name qfw1 &&
  ip -n "$ns" addr add 10.79.0.1/24 dev qfw0 &&
  ip -n "$ns" link set qfw0 up &&
  ip -n "$ns" link set qfw1 up &&
  ip -n "$ns" route add default via 10.79.0.2 dev qfw0 || {
  echo "cannot make a network namespace (root and iproute2 needed)" >&2
  exit 2
}
# In the background (with this script's stdin), so that a signal to it is handled at once.
exec 3<&0
ip netns exec "$ns" "$@" <&3 3<&- &
child=$!
wait "$child"
rc=$?
child=""
exit "$rc"
