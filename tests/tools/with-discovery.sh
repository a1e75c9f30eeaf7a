#!/bin/sh
# Runs "$@" in private network and mount namespaces with loopback up, a
# resolver of our own (dnsmasq) answering the discovery names with
# 127.0.0.1, and dnsmasq's TFTP server serving $ZEL_TFTP_ROOT on port 69.
# /etc/resolv.conf is replaced inside the mount namespace only; /etc/hosts
# is untouched.
for tool in unshare dnsmasq; do
  if ! command -v $tool >/dev/null; then
    echo "with-discovery.sh: $tool missing (packages util-linux, dnsmasq-base)" >&2
    exit 1
  fi
done
if [ -z "$ZEL_DISCOVERY_INNER" ]; then
  ZEL_DISCOVERY_INNER=1 exec unshare -n -m "$0" "$@"
fi
set -e
ip link set lo up 2>/dev/null || ifconfig lo up
work=$(mktemp -d /tmp/zel-discovery.XXXXXX)
mkdir -p "$work/tftp"
echo "nameserver 127.0.0.1" >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
  --listen-address=127.0.0.1 --bind-interfaces --port=53 \
  --address=/hovarn-config-servers/127.0.0.1 --address=/hovarn-servers/127.0.0.1 \
  --host-record=tftp-by-name,127.0.0.1 \
  --enable-tftp --tftp-root="$work/tftp" --user=root --group=root \
  --pid-file="$work/dnsmasq.pid" --log-facility="$work/dnsmasq.log" &
dns=$!
# Ready when it answers.
i=0
while ! getent hosts hovarn-servers >/dev/null 2>&1; do
  i=$((i + 1))
  if [ $i -gt 100 ]; then
    echo "with-discovery.sh: dnsmasq did not start" >&2
    cat "$work/dnsmasq.log" >&2 || true
    kill $dns 2>/dev/null || true
    exit 1
  fi
  sleep 0.05
done
set +e
ZEL_TFTP_ROOT="$work/tftp" "$@"
status=$?
kill $dns 2>/dev/null
wait $dns 2>/dev/null
rm -rf "$work"
exit $status
