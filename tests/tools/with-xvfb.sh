#!/usr/bin/env bash
# Runs "$@" against a private Xvfb server: a display number of its own
# (chosen by the server, -displayfd), no TCP listener, a 24-bit screen.
# The server is stopped when the command ends; the command's status is kept.
set -uo pipefail
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "with-xvfb.sh: Xvfb is not installed (Debian package xvfb)" >&2
  exit 1
fi
dir=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/log" &
pid=$!
cleanup() {
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
# A signal (ctest's time-out) still stops the server.
trap 'exit 143' TERM INT
# The server may take long to start on a loaded machine: wait for as long as
# it lives; the test's own time-out bounds the whole run.
while [ ! -s "$dir/display" ]; do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "with-xvfb.sh: Xvfb did not start:" >&2
    cat "$dir/log" >&2
    exit 1
  fi
  sleep 0.05
done
export DISPLAY=":$(head -n1 "$dir/display")"
"$@"
exit $?
