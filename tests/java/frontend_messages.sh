#!/usr/bin/env bash
# frontend_messages.sh JAVA CLASSES LIBZEL
# The front end given bad arguments, bad profile values and servers that
# cannot be reached, as a user gives them: each case must end with the exit
# status expected, print the lines expected (what was tried and why it
# failed, or a warning naming the value), never a Java stack trace, and
# never a screenshot. Run it in a private network namespace with loopback
# only (tests/tools/netns.sh): nothing listens on port 7009 there but the
# test session server of the last case, and no name resolves but localhost.
set -u
java=$1 classes=$(realpath "$2") lib=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# run NAME STATUS STDERR_PATTERN STDOUT_PATTERN ARGS...: one case; the
# patterns are extended regular expressions ("" for none).
run() {
  local name=$1 want=$2 err_pat=$3 out_pat=$4
  shift 4
  local dir=$work/$name
  mkdir -p "$dir/home/.KIRU"
  [ -n "${PROFILE_TEXT:-}" ] && printf '%b' "$PROFILE_TEXT" >"$dir/home/.KIRU/p"
  local wrap=()
  [ -n "${PEER:-}" ] && wrap=("$here/with_peer.sh" $PEER --)
  (cd "$dir" && HOME=$dir/home "${wrap[@]}" "$java" -Djava.awt.headless=true -cp "$classes" zelfront.FrontEnd \
    --out "$dir/shot.png" --timeout 30 "$@" >"$dir/out" 2>"$dir/err")
  local got=$?
  local bad=""
  [ "$got" = "$want" ] || bad="exit status $got, not $want"
  if [ -n "$err_pat" ] && ! grep -E -q -- "$err_pat" "$dir/err"; then bad="$bad; stderr lacks /$err_pat/"; fi
  if [ -n "$out_pat" ] && ! grep -E -q -- "$out_pat" "$dir/out"; then bad="$bad; stdout lacks /$out_pat/"; fi
  if grep -E -q 'Exception|^\s+at ' "$dir/out" "$dir/err"; then bad="$bad; a Java stack trace"; fi
  if ls "$dir"/shot*.png >/dev/null 2>&1; then bad="$bad; a screenshot was written"; fi
  if [ -n "${LOG_PATTERN:-}" ] && ! grep -E -q -- "$LOG_PATTERN" "$dir/zel.log" 2>/dev/null; then
    bad="$bad; the library's log lacks /$LOG_PATTERN/"
  fi
  if [ -n "$bad" ]; then
    echo "FAIL $name: ${bad#; }"
    echo "--- stdout"; cat "$dir/out"; echo "--- stderr"; cat "$dir/err"
    [ -f "$dir/zel.log" ] && { echo "--- zel.log"; grep -a 'server\|DHCP\|parameters' "$dir/zel.log"; }
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

L=(--lib "$lib")
local_server=(--server 127.0.0.1)
# The library's log at the info level, in the case's folder.
info() { echo --log "$1/zel.log" --set Logging=4095 --set LogInfo=true; }

# Bad arguments: one line, exit status 2, before the library is loaded.
run timeout_text 2 '^front end: --timeout takes a whole number' '' "${L[@]}" "${local_server[@]}" --timeout abc
run volume_range 2 '^front end: --volume takes a whole number from 0 to 31' '' "${L[@]}" "${local_server[@]}" --volume 32
run set_without_equals 2 '^front end: --set takes KEY=VALUE' '' "${L[@]}" "${local_server[@]}" --set LogInfo
run option_without_value 2 '^front end: --size needs a value' '' "${L[@]}" "${local_server[@]}" --size
run no_server 2 '^usage:' '' "${L[@]}"
run unknown_key 1 '^front end: LogInfos is not a profile key' '' "${L[@]}" "${local_server[@]}" --set LogInfos=true
run wrong_lib 1 '^front end: cannot load the library /nonexistent/libzel.so' '' --lib /nonexistent/libzel.so \
  "${local_server[@]}"

# Failures: what was tried and why, no screenshot. Nothing listens on 7009.
LOG_PATTERN='server 127\.0\.0\.1 \(addr=127\.0\.0\.1, port=7009\): TCP connection failed: Connection refused' \
  run closed_port 1 '' '^reason: 127\.0\.0\.1 refused the connection on TCP port 7009' "${L[@]}" \
  "${local_server[@]}" $(info "$work/closed_port")
LOG_PATTERN='server no-such-host\.invalid: name not resolved' \
  run name_not_resolved 1 '' '^reason: the server name no-such-host\.invalid did not resolve' "${L[@]}" \
  --server no-such-host.invalid $(info "$work/name_not_resolved")
LOG_PATTERN='DHCPv4 helper .*/search_finds_nothing/dhcp-app not run' \
  run search_finds_nothing 1 '' '^reason: the server search found no server: no \./dhcp-app in .*search_finds_nothing' \
  "${L[@]}" --server "" $(info "$work/search_finds_nothing")
grep -q 'parameters file server hovarn-config-servers: name not resolved' "$work/search_finds_nothing/zel.log" ||
  { echo "FAIL search_finds_nothing: the log does not name the parameters file's server"; failures=$((failures + 1)); }
grep -q 'server hovarn-servers: name not resolved' "$work/search_finds_nothing/zel.log" ||
  { echo "FAIL search_finds_nothing: the log does not name hovarn-servers"; failures=$((failures + 1)); }

# Values a key does not take: a warning naming the value and what the
# library stores; the front end goes on (and fails at the closed port).
run bool_one 1 '^warning: LogWarning=1: LogWarning takes true or false only; the library stores "false"' '' \
  "${L[@]}" "${local_server[@]}" --set LogWarning=1
run bool_upper 1 '^warning: Audio=TRUE: Audio takes true or false only; the library stores "false"' '' \
  "${L[@]}" "${local_server[@]}" --set Audio=TRUE
run size_text 1 '^warning: SessionSize=abc: SessionSize takes WIDTHxHEIGHT .*not a size' 'frame buffer 0x0' \
  "${L[@]}" "${local_server[@]}" --size abc
run size_large 1 '^warning: SessionSize=99999x99999: .*a side outside 64 to 5120' 'frame buffer 5120x5120' \
  "${L[@]}" "${local_server[@]}" --size 99999x99999
run size_bound 1 '^warning: SessionSize=63x600: .*a side outside 64 to 5120' 'frame buffer 63x600' \
  "${L[@]}" "${local_server[@]}" --size 63x600
run mtu_range 1 '^warning: MTU=1501: MTU takes a whole number from 500 to 1500; the library stores "1500"' '' \
  "${L[@]}" "${local_server[@]}" --set MTU=1501
run profile_missing 1 '^warning: profile /nonexistent/profle not found' '' "${L[@]}" "${local_server[@]}" \
  --profile /nonexistent/profle
PROFILE_TEXT='Server=127.0.0.1\nAudio=false\n' \
  run profile_no_section 1 '^warning: profile .*/p did not load \(its first line must be \[WEFT\]\)' '' \
  "${L[@]}" "${local_server[@]}" --profile p
PROFILE_TEXT='[WEFT]\nServer=127.0.0.1;\nAudio=maybe\n' \
  run profile_bad_value 1 '^warning: profile .*/p line 3: Audio=maybe: Audio takes true or false only' '' \
  "${L[@]}" "${local_server[@]}" --profile p

# Good values give no warning.
run good_values 1 '' '^reason: ' "${L[@]}" "${local_server[@]}" --size 5120x64 --set LogInfo=false --set MTU=500 \
  --set HostKey=-1 --set Server=127.0.0.1\;other\; --set BW=75
if grep -q warning "$work/good_values/err"; then
  echo "FAIL good_values: a warning for values the keys take"; cat "$work/good_values/err"
  failures=$((failures + 1))
fi

# A session that connects and ends without drawing leaves no screenshot
# (the test server draws nothing without a script).
PEER="--hold 1" run connected_never_drew 1 '' '^no screenshot: the session never drew' "${L[@]}" \
  "${local_server[@]}"
PEER="--scenario bad-sig" run bad_signature 1 '' "^reason: 127\.0\.0\.1: the server's signature did not verify" \
  "${L[@]}" "${local_server[@]}"
grep -q '^connected: ' "$work/connected_never_drew/out" ||
  { echo "FAIL connected_never_drew: the session did not connect"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] || { echo "$failures cases failed"; exit 1; }
