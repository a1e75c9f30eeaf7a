#!/bin/sh
# frontend_devices.sh JAVA CLASSES LIBZEL
# The front end as a user runs it with the device options, beside pcscd,
# PulseAudio and the test session server (run it inside with-pcscd.sh,
# with-pulse.sh and with_peer.sh): it must list the null sinks and their
# monitors, take the playback device chosen, and show the volume and mute it
# set once connected. (The reader list fills in as the smart-card monitor
# finds the readers: java_device_peer waits for it.)
java=$1 classes=$2 lib=$3
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$here/run_jvm.sh" "$java" "$classes" "$lib" - zelfront.FrontEnd --lib "$lib" \
  --server 127.0.0.1 --size 160x120 --out "$out/shot.png" --set Audio=true --devices 1 \
  --playback "Test sink B,zel_sink_b" --volume 20 --mute 1 --timeout 60 >"$out/log" 2>&1
status=$?
cat "$out/log"
[ $status -eq 0 ] || exit 1
for line in \
  "playback devices: [Test sink A, left,zel_sink_a, Test sink B,zel_sink_b]" \
  "record devices: [Monitor of Test sink A, left,zel_sink_a.monitor, Monitor of Test sink B,zel_sink_b.monitor]" \
  "playback device Test sink B,zel_sink_b: chosen" \
  "volume 20 of 31, muted"; do
  if ! grep -qxF "$line" "$out/log"; then
    echo "frontend_devices.sh: missing \"$line\"" >&2
    exit 1
  fi
done
