#!/bin/sh
# Runs "$@" in a private network namespace joined by a veth pair to a second
# one, both ends with a lowered MTU, so that datagrams between them really
# cross a link of that size:
#   this namespace   zelc 10.201.0.1/24  (the client: "$@")
#   the peer's one   zels 10.201.0.2/24  (ZEL_PEER_NETNS names it, for a
#                                         server the test starts there)
# ZEL_VETH_MTU sets the MTU (1200). Loopback is up in both.
for tool in unshare ip nsenter; do
  if ! command -v $tool >/dev/null; then
    echo "with-veth.sh: $tool missing (packages util-linux, iproute2)" >&2
    exit 1
  fi
done
if [ -z "$ZEL_VETH_INNER" ]; then
  ZEL_VETH_INNER=1 exec unshare -n "$0" "$@"
fi
mtu=${ZEL_VETH_MTU:-1200}
ip link set lo up
# The peer's namespace lives as long as this holder process.
unshare -n sleep 900 &
holder=$!
own=$(readlink /proc/self/ns/net)
i=0
while [ "$(readlink /proc/$holder/ns/net 2>/dev/null)" = "$own" ] || [ -z "$(readlink /proc/$holder/ns/net 2>/dev/null)" ]; do
  i=$((i + 1))
  if [ $i -gt 200 ]; then
    echo "with-veth.sh: the peer namespace did not come up" >&2
    kill $holder 2>/dev/null
    exit 1
  fi
  sleep 0.02
done
fail() {
  echo "with-veth.sh: $1" >&2
  kill $holder 2>/dev/null
  wait $holder 2>/dev/null
  exit 1
}
ip link add zelc mtu "$mtu" type veth peer name zels mtu "$mtu" || fail "cannot make a veth pair"
ip link set zels netns $holder || fail "cannot move the veth end"
ip addr add 10.201.0.1/24 dev zelc && ip link set zelc up || fail "cannot set up zelc"
nsenter -t $holder -n sh -c "ip link set lo up && ip addr add 10.201.0.2/24 dev zels && ip link set zels up" ||
  fail "cannot set up zels"
# Ready when the kernel reports the link up.
i=0
while ! ip link show zelc | grep -q 'state UP'; do
  i=$((i + 1))
  [ $i -gt 200 ] && fail "zelc did not come up"
  sleep 0.02
done
# Stopped from outside (a test time-out), the test and the holder go too.
trap 'kill $child $holder 2>/dev/null; exit 143' TERM INT HUP
ZEL_PEER_NETNS=/proc/$holder/ns/net ZEL_VETH_MTU=$mtu "$@" &
child=$!
wait $child
status=$?
kill $holder 2>/dev/null
wait $holder 2>/dev/null
exit $status
