#!/usr/bin/env bash
# Runs "$@" beside a private PC/SC daemon: in a private mount and network
# namespace (loopback only), pcscd runs in the foreground with its socket
# directory (/run/pcscd) bound to a temporary directory, and with a reader
# configuration of its own: Debian's virtual reader driver (vsmartcard-vpcd),
# which offers the readers "Virtual PCD 00 00" and "Virtual PCD 00 01"; a
# virtual card inserts itself by connecting to TCP port 35963 or 35964 of
# loopback (tests/tools/vicc.sh starts Debian's vicc; tests/peer/t0card.py
# is a scripted card of ours). The command sees ZEL_PCSC_DIR (the temporary
# directory) and PCSCLITE_CSOCK_NAME; the daemon is stopped when the command
# ends, and the command's status is kept. A test that needs the daemon to go
# away and come back (a restart of the service) runs "$ZEL_PCSCD_CTL stop"
# and "$ZEL_PCSCD_CTL start"; each returns once the daemon has ended or its
# socket is there again.
set -uo pipefail
if [ -z "${ZEL_PCSC_NS:-}" ]; then
  for tool in pcscd unshare mount; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "with-pcscd.sh: $tool is not installed (Debian packages pcscd, util-linux, mount)" >&2
      exit 1
    fi
  done
  if [ ! -e /usr/lib/pcsc/drivers/serial/libifdvpcd.so ]; then
    echo "with-pcscd.sh: the virtual reader driver is missing (Debian package vsmartcard-vpcd)" >&2
    exit 1
  fi
  mkdir -p /run/pcscd 2>/dev/null || true
  export ZEL_PCSC_NS=1
  exec unshare -m -n "$0" "$@"
fi

ip link set lo up 2>/dev/null || ifconfig lo up 2>/dev/null
dir=$(mktemp -d)
mkdir -p "$dir/run" "$dir/conf"
# A private view of the daemon's socket directory: nothing outside this
# namespace sees it, and no other daemon is reached.
mount --make-rprivate / 2>/dev/null
if ! mount --bind "$dir/run" /run/pcscd; then
  echo "with-pcscd.sh: cannot bind a private /run/pcscd" >&2
  exit 1
fi
cat >"$dir/conf/vpcd" <<CONF
FRIENDLYNAME "Virtual PCD"
DEVICENAME   /dev/null:0x8C7B
LIBPATH      /usr/lib/pcsc/drivers/serial/libifdvpcd.so
CHANNELID    0x8C7B
CONF
export PCSCLITE_CSOCK_NAME=/run/pcscd/pcscd.comm
export ZEL_PCSC_DIR="$dir"
# The daemon's control: "start" and "stop", the pid kept in $dir/pcscd.pid.
cat >"$dir/pcscd-ctl" <<'CTL'
#!/usr/bin/env bash
dir=$(dirname "$0")
pidfile="$dir/pcscd.pid"
# A daemon that ended but is not reaped yet (its parent is whoever reaps
# orphans here) counts as gone.
alive() { [ -r "/proc/$1/stat" ] && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null; }
running() { [ -s "$pidfile" ] && alive "$(cat "$pidfile")"; }
case "${1:-}" in
  start)
    running && exit 0
    rm -f /run/pcscd/pcscd.comm
    setsid pcscd -f -e -c "$dir/conf" >>"$dir/pcscd.log" 2>&1 </dev/null &
    echo $! >"$pidfile"
    # The daemon may take long to start on a loaded machine: wait for as long
    # as it lives; the test's own time-out bounds the whole run.
    while running; do
      [ -S /run/pcscd/pcscd.comm ] && exit 0
      sleep 0.1
    done
    echo "pcscd-ctl: pcscd did not start" >&2
    cat "$dir/pcscd.log" >&2
    exit 1
    ;;
  stop)
    running || exit 0
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null
    for _ in $(seq 1 50); do
      alive "$pid" || break
      sleep 0.1
    done
    alive "$pid" && kill -9 "$pid" 2>/dev/null
    for _ in $(seq 1 50); do
      alive "$pid" || break
      sleep 0.1
    done
    rm -f "$pidfile"
    exit 0
    ;;
  *)
    echo "usage: pcscd-ctl start|stop" >&2
    exit 2
    ;;
esac
CTL
chmod +x "$dir/pcscd-ctl"
export ZEL_PCSCD_CTL="$dir/pcscd-ctl"
cleanup() {
  "$dir/pcscd-ctl" stop
  umount /run/pcscd 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
if ! "$dir/pcscd-ctl" start; then
  echo "with-pcscd.sh: pcscd did not start" >&2
  exit 1
fi
"$@"
status=$?
exit $status
