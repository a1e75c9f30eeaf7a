#!/bin/sh
# with_peer.sh [PEER_ARGS...] [--and PEER_ARGS...]... -- COMMAND...
# Starts the test session server (tests/peer/session_server.py) on loopback
# port 7009 with PEER_ARGS, waits until it listens, runs COMMAND, waits for
# the server to end, and fails when either failed. Each "--and" starts one
# more server with the PEER_ARGS after it (give it its own --listen, such as
# 127.0.0.2: a later --listen wins over the 127.0.0.1 given first), as for a
# group of servers that redirect the client among them. Run it in a private
# network namespace (tests/tools/netns.sh) so the port is free.
# ZEL_PEER_REPORT names the first server's report (JSON lines) for COMMAND;
# ZEL_PEER_DIR, when set, is another folder holding session_server.py.
top=$(cd "$(dirname "$0")/../.." && pwd)
if [ ! -x /usr/bin/python3 ] || ! /usr/bin/python3 -c 'import cryptography' 2>/dev/null; then
  echo "with_peer.sh: python3 with python3-cryptography needed" >&2
  exit 1
fi
dir=$(mktemp -d)
ZEL_PEER_REPORT=$dir/report.jsonl
export ZEL_PEER_REPORT
peers=""
n=0
# start ARGS...: server n, with its report, ready file and log in $dir.
start() {
  if [ $n -eq 0 ]; then report=$ZEL_PEER_REPORT; else report=$dir/report$n.jsonl; fi
  /usr/bin/python3 "${ZEL_PEER_DIR:-$top/tests/peer}/session_server.py" --listen 127.0.0.1 --report "$report" \
    --ready "$dir/ready$n" "$@" >"$dir/peer$n.log" 2>&1 &
  peers="$peers $!"
  n=$((n + 1))
}
# The servers' output and reports, the first server's first.
show() {
  i=0
  for p in $peers; do
    [ $n -gt 1 ] && echo "--- test session server $i"
    cat "$dir/peer$i.log"
    if [ $i -eq 0 ]; then cat "$ZEL_PEER_REPORT" 2>/dev/null; else cat "$dir/report$i.jsonl" 2>/dev/null; fi
    i=$((i + 1))
  done
}
peer_args=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  if [ "$1" = "--and" ]; then
    # shellcheck disable=SC2086
    start $peer_args
    peer_args=""
  else
    peer_args="$peer_args $1"
  fi
  shift
done
[ "$1" = "--" ] && shift
# shellcheck disable=SC2086
start $peer_args
i=0
for p in $peers; do
  j=0
  while [ ! -e "$dir/ready$i" ]; do
    if ! kill -0 "$p" 2>/dev/null || [ $j -ge 200 ]; then
      echo "with_peer.sh: the test session server did not start" >&2
      show >&2
      # shellcheck disable=SC2086
      kill $peers 2>/dev/null
      rm -rf "$dir"
      exit 1
    fi
    sleep 0.05
    j=$((j + 1))
  done
  i=$((i + 1))
done
"$@"
status=$?
# The servers end once their sessions are over; a stuck one is stopped.
peer_status=0
for p in $peers; do
  i=0
  while kill -0 "$p" 2>/dev/null && [ $i -lt 300 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  kill "$p" 2>/dev/null
  wait "$p" || peer_status=$?
done
if [ $status -ne 0 ] || [ $peer_status -ne 0 ]; then
  echo "--- test session server (exit $peer_status)"
  show
fi
rm -rf "$dir"
[ $status -eq 0 ] && [ $peer_status -eq 0 ]
