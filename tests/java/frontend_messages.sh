#!/usr/bin/env bash
# frontend_messages.sh JAVA CLASSES LIBZEL
# The front end given bad arguments, bad profile values and servers that
# cannot be reached or give no session, as a user gives them: each case must
# end with the exit status expected, print the lines expected (what was
# tried and why it failed, or a warning naming the value), never a Java stack
# trace, and no picture unless the case draws. Run it in a private network
# namespace with loopback only (tests/tools/netns.sh), as root: nothing
# listens on port 7009 there but the servers the cases start (on 127.0.0.1,
# and on 127.0.0.2 or 127.0.0.3 for a second server of a group), no name
# resolves but localhost, 192.0.2.0/24 has no route ("Network is
# unreachable") and 198.51.100.0/24 is made unreachable here ("No route to
# host").
set -u
java=$1 classes=$(realpath "$2") lib=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
http=""
trap '[ -n "$http" ] && kill "$http" 2>/dev/null; rm -rf "$work"' EXIT
failures=0
if ! ip route add unreachable 198.51.100.0/24 2>"$work/ip.err"; then
  echo "FAIL setup: cannot add a route in the test's network namespace (needs root and iproute2):"
  cat "$work/ip.err"
  exit 1
fi

# run NAME STATUS STDERR_PATTERN STDOUT_PATTERN ARGS...: one case; the
# patterns are extended regular expressions ("" for none). PEER, when set,
# runs it beside the test session server started with those arguments, and
# PEER2 beside a second one as well (its own --listen, e.g. 127.0.0.2).
# HOME is the case's home/, with its .KIRU folder unless NO_KIRU is set;
# HOME_DIR names another. PICTURE=yes: the case must write its picture.
# CLIENT_LEAVES=yes: the client ends the session while the server holds it,
# which the server counts as its failure ("client closed the channel").
# LOG_PATTERN: a line the library's log must have (LOG_FILE, default the
# case's zel.log).
run() {
  local name=$1 want=$2 err_pat=$3 out_pat=$4
  shift 4
  local dir=$work/$name
  local home=${HOME_DIR:-$dir/home}
  mkdir -p "$dir"
  [ -z "${HOME_DIR:-}" ] && mkdir -p "$home"
  [ -z "${HOME_DIR:-}" ] && [ -z "${NO_KIRU:-}" ] && mkdir -p "$home/.KIRU"
  [ -n "${PROFILE_TEXT:-}" ] && printf '%b' "$PROFILE_TEXT" >"$home/.KIRU/p"
  local cmd=("$java" -Djava.awt.headless=true -cp "$classes" zelfront.FrontEnd --out "$dir/shot.png" --timeout 30 "$@")
  local bad="" got
  if [ -n "${PEER:-}" ]; then
    # with_peer.sh's status is the servers'; the front end's is kept apart.
    # shellcheck disable=SC2086
    (cd "$dir" && HOME=$home "$here/with_peer.sh" $PEER ${PEER2:+--and $PEER2} -- \
      sh -c '"$@" >out 2>err; echo $? >status' sh "${cmd[@]}" >peer 2>&1) ||
      { [ -n "${CLIENT_LEAVES:-}" ] && grep -q '"message": "client closed the channel"' "$dir/peer"; } ||
      bad="; the test server failed"
    got=$(cat "$dir/status" 2>/dev/null)
  else
    (cd "$dir" && HOME=$home "${cmd[@]}" >"$dir/out" 2>"$dir/err")
    got=$?
  fi
  [ "$got" = "$want" ] || bad="$bad; exit status $got, not $want"
  if [ -n "$err_pat" ] && ! grep -E -q -- "$err_pat" "$dir/err"; then bad="$bad; stderr lacks /$err_pat/"; fi
  if [ -n "$out_pat" ] && ! grep -E -q -- "$out_pat" "$dir/out"; then bad="$bad; stdout lacks /$out_pat/"; fi
  # A bad argument gives one line and nothing else.
  if [ "$want" = 2 ] && { [ "$(grep -c '^front end: ' "$dir/err")" != 1 ] || [ -s "$dir/out" ]; }; then
    bad="$bad; not one line \"front end: ...\" alone"
  fi
  # Java's own words may be quoted in a reason; a trace starts its lines so.
  if grep -E -q '^(Exception in thread|Caused by: |\s+at [a-zA-Z_$.]+\()|^[a-z]+(\.[a-z_0-9]+)+\.[A-Za-z_$0-9]+(Exception|Error)\b' \
    "$dir/out" "$dir/err"; then
    bad="$bad; a Java stack trace"
  fi
  if [ "${PICTURE:-}" = yes ]; then
    [ -s "$dir/shot.png" ] && grep -q "^screenshot: $dir/shot.png\$" "$dir/out" || bad="$bad; no picture was written"
  elif [ -n "$(find "$dir" -name '*.png' -o -name '*-cursor.json')" ]; then
    bad="$bad; a picture was written"
  fi
  # That line is for a session that connected.
  if grep -q '^no screenshot: the session never drew' "$dir/out" && ! grep -q '^connected: ' "$dir/out"; then
    bad="$bad; \"never drew\" without a session"
  fi
  if [ -n "${LOG_PATTERN:-}" ] && ! grep -E -q -- "$LOG_PATTERN" "${LOG_FILE:-$dir/zel.log}" 2>/dev/null; then
    bad="$bad; the library's log lacks /$LOG_PATTERN/"
  fi
  if [ -n "$bad" ]; then
    echo "FAIL $name: ${bad#; }"
    echo "--- stdout"; head -c 20000 "$dir/out"; echo "--- stderr"; cat "$dir/err"
    [ -f "$dir/peer" ] && [ -s "$dir/peer" ] && { echo "--- test server"; cat "$dir/peer"; }
    [ -f "${LOG_FILE:-$dir/zel.log}" ] && { echo "--- zel.log"; grep -a 'server\|DHCP\|parameters\|redirect' "${LOG_FILE:-$dir/zel.log}"; }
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
run timeout_zero 2 '^front end: --timeout takes a whole number from 1 to [0-9]+, not "0"$' '' "${L[@]}" \
  "${local_server[@]}" --timeout 0
run volume_range 2 '^front end: --volume takes a whole number from 0 to 31' '' "${L[@]}" "${local_server[@]}" --volume 32
run set_without_equals 2 '^front end: --set takes KEY=VALUE' '' "${L[@]}" "${local_server[@]}" --set LogInfo
run option_without_value 2 '^front end: --size needs a value' '' "${L[@]}" "${local_server[@]}" --size
run no_server 2 '^usage:' '' "${L[@]}"
run unknown_key 1 '^front end: LogInfos is not a profile key' '' "${L[@]}" "${local_server[@]}" --set LogInfos=true
run wrong_lib 1 '^front end: cannot load the library /nonexistent/libzel.so' '' --lib /nonexistent/libzel.so \
  "${local_server[@]}"

# More bad arguments, given with a library that is not there: a check made
# only once the library loads would end with status 1 and its line instead.
# Nothing may be written where an option meant another place.
nolib=(--lib /nonexistent/libzel.so "${local_server[@]}")
touch "$work/a_file"
run unknown_option 2 '^front end: unknown option --ouput \(did you mean --out\?\)' '' "${nolib[@]}" --ouput x.png
run stray_word 2 '^front end: "stray" is not an option' '' "${nolib[@]}" stray word
run devices_value 2 '^front end: --devices takes a whole number from 0 to 1, not "yes"' '' "${nolib[@]}" --devices yes
run out_folder_missing 2 '^front end: --out .*/nowhere/x\.png: the folder .*/nowhere does not exist' '' \
  "${nolib[@]}" --out "$work/nowhere/x.png"
run out_is_folder 2 '^front end: --out .*/out_is_folder: a folder, not a file' '' "${nolib[@]}" --out "$work/out_is_folder"
run out_under_file 2 '^front end: --out .*/a_file/x\.png: .*/a_file is not a folder' '' "${nolib[@]}" \
  --out "$work/a_file/x.png"
run log_folder_missing 2 '^front end: --log /nonexistent/zel\.log: the folder /nonexistent does not exist' '' \
  "${nolib[@]}" --log /nonexistent/zel.log
run lib_missing 2 '^front end: --lib is required' '' "${local_server[@]}"
# A log named without a folder goes into HOME/.KIRU, whose last level the
# library makes; a HOME that is not there (or not a folder) it cannot use.
for home in no_home a_file; do
  HOME_DIR=$work/$home run "log_home_$home" 2 \
    "^front end: --log zel\.log: the folder .*/$home/\.KIRU does not exist and the library cannot make it \(.*/$home (does not exist|is not a folder)\)$" \
    '' "${nolib[@]}" --log zel.log
done
# The usage, asked for: on standard output, status 0, whatever else is given.
for help in --help -h; do
  run "usage$help" 0 '' '^usage: zelfront\.FrontEnd --lib ' "$help"
  [ -s "$work/usage$help/err" ] && { echo "FAIL usage$help: it wrote to standard error"; failures=$((failures + 1)); }
done
run usage_after_a_mistake 0 '' '^usage: zelfront\.FrontEnd --lib ' "${nolib[@]}" --ouput x --timeout 0 -h
[ -s "$work/usage_after_a_mistake/err" ] &&
  { echo "FAIL usage_after_a_mistake: it wrote to standard error"; failures=$((failures + 1)); }

# Failures: what was tried and why, no screenshot. Nothing listens on 7009.
# The first with its log named without a folder, on a home without .KIRU:
# the library makes the folder and the front end reads the log there.
NO_KIRU=1 LOG_FILE=$work/log_makes_kiru/home/.KIRU/zel.log LOG_PATTERN='TCP connection failed: Connection refused' \
  run log_makes_kiru 1 '' "^reason: 127\.0\.0\.1 refused the connection on TCP port 7009.*\[the library's log: TCP" \
  "${L[@]}" "${local_server[@]}" --log zel.log --set Logging=4095 --set LogInfo=true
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

# Connections that fail, each named from the library's log, and without a
# log from the front end's own connection (what Java says of it).
# NAME|HOST|WHAT THE REASON SAYS|JAVA'S EXCEPTION|THE SYSTEM'S WORDS
connect_failures='refused|127.0.0.1|refused the connection on TCP port 7009: no session server listens there|ConnectException|Connection refused
no_route|198.51.100.1|cannot be reached on TCP port 7009: no route to host|NoRouteToHostException|No route to host
network_unreachable|192.0.2.1|cannot be reached on TCP port 7009: the network is unreachable|SocketException|Network is unreachable'
retry_6='; left alone, the library would search again about 6 s after each failed connection, until disconnect\(\)$'
while IFS='|' read -r name host what exception words <&3; do
  h=${host//./\\.}
  run "${name}_log" 1 '' "^reason: $h $what.* \[the library's log: TCP connection failed: $words\]$retry_6" \
    "${L[@]}" --server "$host" $(info "$work/${name}_log")
  run "${name}_own_look" 1 '' \
    "^reason: $h $what.* \[the front end's own connection to $h port 7009: $exception \"$words\"\]$retry_6" \
    "${L[@]}" --server "$host"
done 3<<<"$connect_failures"

# Servers that take the connection and grant no session. The library logs
# each channel that ends so with its pause before the next channel (the 1st
# in a row at once, then 1, 2, 4 and 6 s, the error state's 6 s first after
# an error); the front end takes the pause from that line, and without the
# log from its own copy of the pauses: each case runs both ways ("_log",
# "_own") and must give the same pauses. A redirect to another server is
# followed at once. 127.0.0.2 is a second server of the group, 127.0.0.3 one
# that is down (its SYNs go unanswered: the library gives up after about 10 s).
schedule='opening a channel at once after the first channel in a row that ends without a grant, then 1, 2, 4 and then 6 s after each further one, until disconnect\(\)$'
to_2='--scenario redirect --redirect-to 127.0.0.2'
to_1='--listen 127.0.0.2 --scenario redirect --redirect-to 127.0.0.1'
# In waiting_at_time_out the second server holds its channel half a second
# before it redirects, so the 1 s time-out falls in the middle of the 1 s
# pause that follows (from about 0.5 s to 1.5 s), half a second from either end.
# NAME|STATUS|PEER|PEER2|MORE ARGS|STDOUT, BOTH WAYS|STDOUT, ONLY WITH THE LOG|THE LIBRARY'S LOG
pause_cases="closed_before_grant|1|--scenario close-early|||^reason: 127\.0\.0\.1 closed the session channel before granting a session; left alone, the library would open the next channel at once and go on, $schedule||server 127\.0\.0\.1 \(addr=127\.0\.0\.1, port=7009\): session channel ended before a session was granted \(closed by the server\); next connection at once$
redirect_followed|0|$to_2|--listen 127.0.0.2 --render-script basic --hold 1||^redirect: 127\.0\.0\.1 sent the client to .* without granting a session; the library opens the next channel at once$|^redirect: 127\.0\.0\.1 sent the client to 127\.0\.0\.2 |server 127\.0\.0\.1 \(addr=127\.0\.0\.1, port=7009\): session channel ended before a session was granted \(redirected to 127\.0\.0\.2\); next connection at once$
redirect_then_closed|1|$to_2|--listen 127.0.0.2 --scenario close-early||^reason: .* closed the session channel before granting a session; left alone, the library would open the next channel in 1 s and go on, $schedule|^reason: 127\.0\.0\.2 closed|server 127\.0\.0\.2 \(addr=127\.0\.0\.2, port=7009\): .*\(closed by the server\); next connection in 1 s$
redirect_loop|1|$to_2 --connections 2|$to_1||^reason: 3 redirects in a row without a session granted, the first from 127\.0\.0\.1.*; left alone, the library would open the next channel in 2 s and go on, $schedule|the first from 127\.0\.0\.1 \(to 127\.0\.0\.2, then 127\.0\.0\.1, then 127\.0\.0\.2\);|server 127\.0\.0\.1 .*\(redirected to 127\.0\.0\.2\); next connection in 2 s$
redirect_not_answered|1|--scenario redirect --redirect-to 127.0.0.3|--listen 127.0.0.3 --scenario no-answer --hold 12||^reason: 127\.0\.0\.1 sent the client to .* without granting a session, and .* did not answer on TCP port 7009 within about 10 s; left alone, the library would search again in 6 s \(after its error state's wait\) and go on, $schedule|^reason: 127\.0\.0\.1 sent the client to 127\.0\.0\.3 without granting a session, and 127\.0\.0\.3 did not answer|server 127\.0\.0\.3 \(addr=127\.0\.0\.3, port=7009\): no answer on TCP within 10 seconds$
unusable_redirect|1|--scenario redirect --redirect-ipa zz|||^reason: 127\.0\.0\.1 sent a redirect with an address the client cannot use .*without granting a session; left alone, the library would find no server to connect to, search again in 6 s \(after its error state's wait\) and go on, $schedule|use \(authipa=\"zz\"\) without granting|server 127\.0\.0\.1 .*\(redirected to an address the client cannot use \(authipa=\"zz\"\)\); next connection in 6 s \(the redirect left no server
waiting_at_time_out|1|$to_2|$to_1 --redirect-delay 0.5|--timeout 1|^reason: the library was waiting 1 s before its next channel when the time-out of 1 s \(--timeout\) ran out: the last channel, to .*, ended without a grant \(redirected.*\), the 2nd in a row to end so; left alone, it would go on, $schedule|to 127\.0\.0\.2, ended without a grant \(redirected to 127\.0\.0\.1\)|server 127\.0\.0\.2 .*\(redirected to 127\.0\.0\.1\); next connection in 1 s$"
# The pauses a reason or redirect line names.
pauses() { grep -E '^(reason|redirect): ' "$1" | grep -oE '(next channel|search again) (at once|in [0-9]+ s)|waiting [0-9]+ s'; }
while IFS='|' read -r name status peer peer2 more both log_only log_line <&3; do
  picture=""
  [ "$status" = 0 ] && picture=yes
  # shellcheck disable=SC2086
  PEER=$peer PEER2=$peer2 PICTURE=$picture LOG_PATTERN=$log_line run "${name}_log" "$status" '' "$both" "${L[@]}" \
    "${local_server[@]}" $more $(info "$work/${name}_log")
  grep -E -q -- "$log_only" "$work/${name}_log/out" ||
    { echo "FAIL ${name}_log: stdout lacks /$log_only/"; failures=$((failures + 1)); }
  # shellcheck disable=SC2086
  PEER=$peer PEER2=$peer2 PICTURE=$picture run "${name}_own" "$status" '' "$both" "${L[@]}" "${local_server[@]}" $more
  if [ -z "$(pauses "$work/${name}_log/out")" ] ||
     [ "$(pauses "$work/${name}_log/out")" != "$(pauses "$work/${name}_own/out")" ]; then
    echo "FAIL $name: the pauses differ with the log ($(pauses "$work/${name}_log/out" | tr '\n' ' '))" \
      "and without ($(pauses "$work/${name}_own/out" | tr '\n' ' '))"
    failures=$((failures + 1))
  fi
done 3<<<"$pause_cases"
# An unusable address with bytes a terminal must not get: the library's log
# quotes it with each as '?', and so does the front end.
PEER="--scenario redirect --redirect-ipa $(printf 'zz\001\177\303\251zz')" run unusable_redirect_bytes 1 '' \
  '^reason: 127\.0\.0\.1 sent a redirect with an address the client cannot use \(authipa="zz\?\?\?\?zz"\) without' \
  "${L[@]}" "${local_server[@]}" $(info "$work/unusable_redirect_bytes")
if LC_ALL=C grep -q '[^[:print:][:space:]]' "$work/unusable_redirect_bytes/out"; then
  echo "FAIL unusable_redirect_bytes: a byte that is not printable reached standard output"
  failures=$((failures + 1))
fi
grep -q '^connected: .*, server 127\.0\.0\.2,' "$work/redirect_followed_log/out" ||
  { echo "FAIL redirect_followed_log: the session is not with 127.0.0.2"; failures=$((failures + 1)); }
# With the log, the redirect's target is known: back to the server the
# channel was open to, by address whatever its name.
for server in 127.0.0.1 localhost; do
  PEER="--scenario redirect-self" run "redirect_to_itself_$server" 1 '' \
    "^reason: ${server//./\\.} redirected the client to itself \(127\.0\.0\.1\) without granting a session; left alone, the library would open the next channel at once and go on, $schedule" \
    "${L[@]}" --server "$server" $(info "$work/redirect_to_itself_$server")
done
# Without it, the third redirect in a row ends it (the server serves three).
PEER="--scenario redirect-self --connections 3" run redirects_in_a_row 1 '' \
  "^reason: 3 redirects in a row without a session granted, the first from 127\.0\.0\.1; left alone, the library would open the next channel in 2 s and go on, $schedule" \
  "${L[@]}" "${local_server[@]}"
# A server that takes the channel and says nothing until the time-out.
PEER="--scenario silent --hold 6" run silent_until_time_out 1 '' \
  '^reason: 127\.0\.0\.1 took the connection on TCP port 7009 but granted no session within 3 s$' \
  "${L[@]}" "${local_server[@]}" --timeout 3
# Something else on port 7009: a web server, in an empty folder. The error
# state's wait comes before the next channel, with the log or without.
mkdir -p "$work/www"
(cd "$work/www" && exec /usr/bin/python3 -m http.server 7009 --bind 127.0.0.1 >/dev/null 2>&1) &
http=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/7009) 2>/dev/null && break; sleep 0.1; done
not_a_server="^reason: 127\.0\.0\.1 is not a session server: it answered the client's sessionReq on TCP port 7009 with a line outside the session protocol.*; left alone, the library would open the next channel in 6 s \(after its error state's wait\) and go on, $schedule"
LOG_PATTERN='server 127\.0\.0\.1 .*\(error UNKNOWNREQUEST\); next connection in 6 s$' \
  run not_a_session_server_log 1 '' "$not_a_server" "${L[@]}" "${local_server[@]}" \
  $(info "$work/not_a_session_server_log")
run not_a_session_server_own 1 '' "$not_a_server" "${L[@]}" "${local_server[@]}"
kill "$http"
wait "$http" 2>/dev/null
http=""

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
# The library holds 30 s after a bad signature, before its error state's wait.
bad_signature="^reason: 127\.0\.0\.1: the server's signature did not verify; left alone, the library would open the next channel in 36 s \(after a 30 s hold and its error state's wait\) and go on, $schedule"
PEER="--scenario bad-sig" run bad_signature 1 '' "$bad_signature" "${L[@]}" "${local_server[@]}"
PEER="--scenario bad-sig" LOG_PATTERN='server 127\.0\.0\.1 .*\(error SERVERAUTHFAILED\); next connection in 36 s$' \
  run bad_signature_log 1 '' "$bad_signature" "${L[@]}" "${local_server[@]}" $(info "$work/bad_signature_log")
# One that connected and drew but was still running at the time-out: the
# picture is written, and the status says the session did not end well.
PEER="--render-script basic --hold 30" PICTURE=yes CLIENT_LEAVES=yes run drew_then_timed_out 1 '' \
  '^reason: the session had not ended when the time-out of 10 s \(--timeout\) ran out$' "${L[@]}" \
  "${local_server[@]}" --timeout 10
grep -q '^connected: ' "$work/connected_never_drew/out" ||
  { echo "FAIL connected_never_drew: the session did not connect"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] || { echo "$failures cases failed"; exit 1; }
