#!/bin/sh
# Starts Debian's virtual smart card (vsmartcard-vpicc) as an ISO 7816 card
# that inserts itself into the virtual reader listening on loopback port $1.
# Debian's vicc needs its package directory on PYTHONPATH and the Crypto
# module, which Debian ships as Cryptodome (python3-pycryptodome).
port=${1:-35963}
if [ ! -x /usr/bin/vicc ]; then
  echo "vicc.sh: vicc is not installed (Debian package vsmartcard-vpicc)" >&2
  exit 1
fi
if [ ! -d /usr/lib/python3/dist-packages/Cryptodome ]; then
  echo "vicc.sh: Cryptodome is missing (Debian package python3-pycryptodome)" >&2
  exit 1
fi
links=$(mktemp -d)
ln -s /usr/lib/python3/dist-packages/Cryptodome "$links/Crypto"
export PYTHONPATH="/usr/lib/python3/site-packages:/usr/lib/python3/site-packages/virtualsmartcard:$links"
trap 'rm -rf "$links"' EXIT
trap 'exit 0' TERM INT
/usr/bin/python3 /usr/bin/vicc -t iso7816 -H 127.0.0.1 -P "$port" &
child=$!
trap 'kill $child 2>/dev/null; wait $child 2>/dev/null; exit 0' TERM INT
wait $child
