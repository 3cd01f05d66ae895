#!/bin/sh
# Runs a command in a network namespace of its own: loopback, plus a veth pair whose one end
# carries 10.79.0.1 and the default route. Browsers gather candidates only on the interface
# of the default route; nothing can leave the namespace. Needs root.
set -u
ns="qfweb-$$"
cleanup() { ip netns del "$ns" 2>/dev/null; }
trap cleanup EXIT INT TERM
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
ip netns exec "$ns" "$@"
