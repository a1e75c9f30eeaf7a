#!/bin/sh
# with_peer.sh [PEER_ARGS...] -- COMMAND...
# Starts the test session server (tests/peer/session_server.py) on loopback
# port 7009 with PEER_ARGS, waits until it listens, runs COMMAND, waits for
# the server to end, and fails when either failed. Run it in a private
# network namespace (tests/tools/netns.sh) so the port is free.
# ZEL_PEER_REPORT names the server's report (JSON lines) for COMMAND;
# ZEL_PEER_DIR, when set, is another folder holding session_server.py.
top=$(cd "$(dirname "$0")/../.." && pwd)
if [ ! -x /usr/bin/python3 ] || ! /usr/bin/python3 -c 'import cryptography' 2>/dev/null; then
  echo "with_peer.sh: python3 with python3-cryptography needed" >&2
  exit 1
fi
peer_args=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  peer_args="$peer_args $1"
  shift
done
[ "$1" = "--" ] && shift
dir=$(mktemp -d)
ZEL_PEER_REPORT=$dir/report.jsonl
export ZEL_PEER_REPORT
# shellcheck disable=SC2086
/usr/bin/python3 "${ZEL_PEER_DIR:-$top/tests/peer}/session_server.py" --listen 127.0.0.1 --report "$ZEL_PEER_REPORT" \
  --ready "$dir/ready" $peer_args >"$dir/peer.log" 2>&1 &
peer=$!
i=0
while [ ! -e "$dir/ready" ]; do
  if ! kill -0 "$peer" 2>/dev/null || [ $i -ge 200 ]; then
    echo "with_peer.sh: the test session server did not start" >&2
    cat "$dir/peer.log" >&2
    kill "$peer" 2>/dev/null
    rm -rf "$dir"
    exit 1
  fi
  sleep 0.05
  i=$((i + 1))
done
"$@"
status=$?
# The server ends once its session is over; a stuck one is stopped.
i=0
while kill -0 "$peer" 2>/dev/null && [ $i -lt 300 ]; do
  sleep 0.1
  i=$((i + 1))
done
kill "$peer" 2>/dev/null
wait "$peer"
peer_status=$?
if [ $status -ne 0 ] || [ $peer_status -ne 0 ]; then
  echo "--- test session server (exit $peer_status)"
  cat "$dir/peer.log"
  cat "$ZEL_PEER_REPORT" 2>/dev/null
fi
rm -rf "$dir"
[ $status -eq 0 ] && [ $peer_status -eq 0 ]
