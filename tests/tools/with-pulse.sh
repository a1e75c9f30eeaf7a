#!/usr/bin/env bash
# Runs "$@" against a private PulseAudio daemon: its own XDG_RUNTIME_DIR,
# HOME and configuration, no autospawn, the native protocol on a unix socket
# in that directory, and two 48 kHz null sinks: "zel_sink_a" (described as
# "Test sink A, left") is the default sink, and the monitor of "zel_sink_b"
# is the default source, so sound played into sink B with pacat is what a
# recording client hears. Record what was played with parec from
# "zel_sink_a.monitor". The command sees
# PULSE_SERVER, XDG_RUNTIME_DIR and ZEL_PULSE_DIR; the daemon is stopped when
# the command ends, and the command's status is kept. The daemon logs at
# debug level to $ZEL_PULSE_DIR/log, where the sound tests find the
# underruns of the streams it played and when they happened: each line
# starts with the CLOCK_MONOTONIC seconds at which it was read from the
# daemon, then the daemon's own "(seconds since its first line|since the
# line before)"; the smallest difference of the two over all lines is where
# the daemon's clock starts on the monotonic one.
set -uo pipefail
for tool in pulseaudio pactl parec; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with-pulse.sh: $tool is not installed (Debian packages pulseaudio, pulseaudio-utils)" >&2
    exit 1
  fi
done
dir=$(mktemp -d)
chmod 700 "$dir"
mkdir -p "$dir/runtime" "$dir/home" "$dir/config" "$dir/state"
chmod 700 "$dir/runtime"
socket="$dir/runtime/native"
cat >"$dir/default.pa" <<EOF
load-module module-native-protocol-unix socket=$socket auth-anonymous=1
load-module module-null-sink sink_name=zel_sink_a rate=48000 sink_properties='device.description="Test sink A, left"'
load-module module-null-sink sink_name=zel_sink_b rate=48000 sink_properties='device.description="Test sink B"'
set-default-sink zel_sink_a
set-default-source zel_sink_b.monitor
EOF
cat >"$dir/client.conf" <<EOF
autospawn = no
EOF

export XDG_RUNTIME_DIR="$dir/runtime"
export HOME="$dir/home"
export XDG_CONFIG_HOME="$dir/config"
export XDG_STATE_HOME="$dir/state"
export PULSE_RUNTIME_PATH="$dir/runtime"
export PULSE_STATE_PATH="$dir/state"
export PULSE_CLIENTCONFIG="$dir/client.conf"
export PULSE_SERVER="unix:$socket"
export ZEL_PULSE_DIR="$dir"
unset PULSE_SINK PULSE_SOURCE

stamp() {
  /usr/bin/python3 -u -c '
import sys, time
for line in sys.stdin:
    sys.stdout.write("%.6f %s" % (time.monotonic(), line))
    sys.stdout.flush()'
}
pulseaudio -n --daemonize=no --exit-idle-time=-1 --system=false --disallow-exit=no \
  --use-pid-file=no --log-target=stderr --log-level=debug --log-time=1 -F "$dir/default.pa" \
  > >(stamp >"$dir/log") 2>&1 &
pid=$!
keepers=()
cleanup() {
  for k in "${keepers[@]}"; do kill "$k" 2>/dev/null; done
  for k in "${keepers[@]}"; do wait "$k" 2>/dev/null; done
  kill "$pid" 2>/dev/null
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# The daemon may take long to start on a loaded machine: wait for as long as
# it lives; the test's own time-out bounds the whole run.
until [ -S "$socket" ] && timeout 5 pactl info >/dev/null 2>&1; do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "with-pulse.sh: pulseaudio did not start:" >&2
    cat "$dir/log" >&2
    exit 1
  fi
  sleep 0.1
done
# A null sink renders ahead by the latency its clients ask for, and by 2 s
# when none asks. After such an idle stretch a new playback stream is heard,
# and a new recording of the monitor gets its first sound, only once those
# seconds have run out. A recording client that asks for 20 ms on each
# monitor keeps both sinks rendering in short blocks for the daemon's life
# (it takes nothing from what is played); then wait until the 2 s rendered
# at start are used up.
for sink in zel_sink_a zel_sink_b; do
  parec --device="$sink.monitor" --latency-msec=20 --raw >/dev/null 2>>"$dir/keepers.log" &
  keepers+=($!)
done
sink_latencies() {
  LC_ALL=C timeout 2 pactl list sinks 2>/dev/null | awk '$1 == "Latency:" { print $2 }'
}
settled=0
lat=""
end=$((SECONDS + 6))
while [ "$SECONDS" -lt "$end" ]; do
  lat=$(sink_latencies)
  if [ -n "$lat" ] && ! echo "$lat" | awk '$1 > 200000 { bad = 1 } END { exit !bad }'; then
    settled=1
    break
  fi
  sleep 0.1
done
if [ "$settled" != 1 ]; then
  echo "with-pulse.sh: the null sinks still render ahead after 6 s (latencies in us: $(echo $lat))" >&2
fi
"$@"
exit $?
