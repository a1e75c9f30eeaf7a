#!/usr/bin/env bash
# frontend_devices.sh JAVA CLASSES LIBZEL DM_PEER
# The front end as a user runs it with the device options, beside pcscd,
# PulseAudio and the test session server (run it inside with-pcscd.sh,
# with-pulse.sh and with_peer.sh), with the device-manager peer DM_PEER
# (tests/peer/dm_peer.py) as the server's device manager and clipboard
# service. The front end must list the null sinks and their monitors, take
# the playback device chosen, show the volume and mute it set once
# connected, send its clipboard text to the service and print the text the
# service sends. (The reader list fills in as the smart-card monitor finds
# the readers: java_device_peer waits for it.)
set -u
java=$1 classes=$2 lib=$3 dmpeer=$4
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d)
fe=""
cleanup() {
  [ -n "$fe" ] && kill "$fe" 2>/dev/null
  [ -n "${DM_PID:-}" ] && kill "$DM_PID" 2>/dev/null
  rm -rf "$out"
}
trap cleanup EXIT
hex() { printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n'; }
fail() {
  echo "frontend_devices.sh: $*" >&2
  [ -f "$out/log" ] && cat "$out/log"
  exit 1
}

coproc DM { exec /usr/bin/python3 "$dmpeer"; }
# One command, one answer line (each command is bounded by its own time-out).
dm() {
  echo "$1" >&"${DM[1]}"
  IFS= read -r -t 60 answer <&"${DM[0]}" || fail "dm_peer.py gave no answer to: $1"
  case $answer in ok*) ;; *) fail "dm_peer.py: $1 -> $answer" ;; esac
}
IFS= read -r -t 30 answer <&"${DM[0]}" && [ "$answer" = ready ] || fail "dm_peer.py did not start"
dm "start"

text="copied in the front end"
"$here/run_jvm.sh" "$java" "$classes" "$lib" - zelfront.FrontEnd --lib "$lib" \
  --server 127.0.0.1 --size 160x120 --out "$out/shot.png" --set Audio=true --devices 1 \
  --playback "Test sink B,zel_sink_b" --volume 20 --mute 1 --clipboard "$text" --timeout 60 >"$out/log" 2>&1 &
fe=$!

# The client connects to the device manager and offers its clipboard; the
# service takes the channel, receives the front end's text and sends one.
dm "connected timeout=30"
dm "send hex=$(hex "beat t=100
")"
dm "lines word=device timeout=15 match=$(hex bus=clipboard)"
dm "svc_listen"
port=${answer#*port=}
dm "send hex=$(hex "allocate bus=clipboard addr=1 owner=127.0.0.1:$port lease=none rddver=2
")"
dm "svc_accept port=$port timeout=15"
id=${answer#*id=}
id=${id%% *}
dm "pkt_recv id=$id timeout=15"
case $answer in
  *" cmd=16388 "*"payload=$(hex "$text")"*) ;;
  *) fail "the service did not get the front end's text: $answer" ;;
esac
dm "pkt_send id=$id cmd=0x4003 addr=1 payload=$(hex "from the server")"

wait "$fe"
status=$?
fe=""
cat "$out/log"
[ $status -eq 0 ] || exit 1
for line in \
  "playback devices: [Test sink A, left,zel_sink_a, Test sink B,zel_sink_b]" \
  "record devices: [Monitor of Test sink A, left,zel_sink_a.monitor, Monitor of Test sink B,zel_sink_b.monitor]" \
  "playback device Test sink B,zel_sink_b: chosen" \
  "clipboard channel: made" \
  "volume 20 of 31, muted" \
  "clipboard out: ${#text} bytes" \
  "clipboard in: from the server"; do
  grep -qxF "$line" "$out/log" || fail "missing \"$line\""
done
