#!/usr/bin/env bash
# readme_c.sh TOP LIBDIR
# A front end in C written from the README alone: the program of its
# "Using it from C" section (the ```c block that starts "/* zelview.c") is
# built with the README's own command line (the "cc ..." line of the
# ```sh block after it) in a folder holding TOP's src and LIBDIR as build, as
# in a clone after scripts/demo; it must find libzel.so at run time from
# another folder, and run against the test session server: a frame buffer,
# the session connected, damage taken and the server's cursor. The README's
# table of Java natives must name every native libzel.so exports and the
# kivControl call each one makes. Run it in a private network namespace
# (tests/tools/netns.sh).
set -u
top=$(realpath "$1") libdir=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "readme_c.sh: $*" >&2
  exit 1
}

/usr/bin/python3 - "$top" "$work" <<'EOF' || fail "the README's C program or command line not found"
import re, sys
top, work = sys.argv[1], sys.argv[2]
text = open(top + "/README.md", encoding="utf-8").read()
blocks = re.findall(r"^```(\w*)\n(.*?)^```$", text, re.S | re.M)
code = [b for lang, b in blocks if lang == "c" and b.startswith("/* zelview.c")]
cmds = [line for lang, b in blocks if lang == "sh" for line in b.splitlines() if line.startswith("cc ")]
if len(code) != 1 or len(cmds) != 1:
    sys.exit(f"{len(code)} programs, {len(cmds)} command lines")
open(work + "/zelview.c", "w").write(code[0])
open(work + "/build.sh", "w").write(cmds[0] + "\n")
EOF

mkdir -p "$work/clone" "$work/elsewhere" "$work/home"
ln -s "$top/src" "$work/clone/src"
ln -s "$libdir" "$work/clone/build"
mv "$work/zelview.c" "$work/clone/"
(cd "$work/clone" && sh -e ../build.sh) || fail "the README's command line failed: $(cat "$work/build.sh")"
if ldd "$work/clone/zelview" | grep -q 'not found'; then
  ldd "$work/clone/zelview"
  fail "zelview does not find its libraries"
fi

# Run from another folder, with a fresh home.
(cd "$work/elsewhere" && HOME=$work/home "$top/tests/java/with_peer.sh" --render-script desktop --hold 1 -- \
  "$work/clone/zelview" 127.0.0.1) >"$work/out" 2>&1
status=$?
cat "$work/out"
[ "$status" -eq 0 ] || fail "zelview ended with status $status"
for want in '^frame buffer 800x600$' '^connected to 127\.0\.0\.1, security 0x35$' '^cursor 16x16, hot spot 0,0$' \
            '^[1-9][0-9]* damage events, [1-9][0-9]* cursors$'; do
  grep -E -q -- "$want" "$work/out" || fail "zelview's output lacks /$want/"
done

# The natives table: each exported native in a row, with the control call
# its body makes.
/usr/bin/python3 - "$top" <<'EOF' || fail "the README's table of natives is out of date"
import glob, re, sys
top = sys.argv[1]
text = open(top + "/README.md", encoding="utf-8").read()
rows = {}
for line in text.splitlines():
    m = re.match(r"^\| (`Client\w+\.\w+`.*?) \| (.*) \|$", line)
    if not m:
        continue
    java, c = m.groups()
    cls = re.match(r"`(Client\w+)\.", java).group(1)
    for name in re.findall(r"`(?:Client\w+\.)?(\w+)`", java):
        rows[(cls, name)] = c
bad = []
plumbing = {"kivControlGetDisplay", "kivControlGetMMDisplay", "kivControlGetAudio", "kivControlGetRDD",
            "kivControlGetDevice", "kivControlGetNet"}
for f in sorted(glob.glob(top + "/src/control/jni_*.cpp")):
    src = open(f).read()
    for m in re.finditer(r"Java_com_mervik_zel_control_(Client[A-Za-z]+)_(\w+)\s*\(", src):
        cls, name = m.groups()
        i = src.index("{", m.end())
        depth, j = 0, i
        while True:
            depth += {"{": 1, "}": -1}.get(src[j], 0)
            if depth == 0:
                break
            j += 1
        calls = set(re.findall(r"\b(kivControl\w+)\s*\(", src[i:j])) - plumbing
        if (cls, name) not in rows:
            bad.append(f"{cls}.{name}: no row")
            continue
        for call in calls:
            if call not in rows[(cls, name)]:
                bad.append(f"{cls}.{name}: the row does not name {call}")
for b in bad:
    print(b)
sys.exit(1 if bad else 0)
EOF
echo "readme_c.sh: the README's C program built, ran and drew; its natives table is whole"
