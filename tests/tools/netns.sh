#!/bin/sh
# Runs "$@" in a private network namespace with only loopback up, so tests
# can use the fixed session port (7009) without colliding with anything.
if ! command -v unshare >/dev/null; then
  echo "netns.sh: unshare missing (package util-linux)" >&2
  exit 1
fi
exec unshare -n sh -c 'ip link set lo up 2>/dev/null || ifconfig lo up 2>/dev/null; exec "$@"' netns "$@"
