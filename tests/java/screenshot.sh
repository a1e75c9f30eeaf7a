#!/bin/sh
# screenshot.sh OUTDIR JAVA CLASSES LIBZEL
# The whole road once: the test session server draws its "desktop" script
# (fills, copies, raster operations, glyph text, an arrow cursor) on the
# render circuit; the Java front end (zelfront.FrontEnd, headless, under
# -Xcheck:jni) connects through libzel.so's natives, mirrors the display into
# a picture and saves OUTDIR/desktop.png with the last cursor beside it; the
# screenshot and the cursor are then compared with what the server drew
# (OUTDIR/expected.raw). Half-way through the script the server renews the
# session's keys (a signed keyInf and keyRsp, a new master key) and goes on
# under the key id it used before, its keystream from 0 again. Run it in a
# private network namespace (tests/tools/netns.sh): the session port is
# fixed.
out=$1 java=$2 classes=$3 lib=$4
here=$(cd "$(dirname "$0")" && pwd)
if ! /usr/bin/python3 -c 'import numpy, PIL' 2>/dev/null; then
  echo "screenshot.sh: python3-numpy and python3-pil are needed to compare the screenshot" >&2
  exit 1
fi
mkdir -p "$out" || exit 1
out=$(cd "$out" && pwd)
rm -f "$out"/desktop.png "$out"/desktop-cursor.* "$out"/expected.raw* "$out"/zel.log
"$here/with_peer.sh" --render-script desktop --expect-out "$out/expected.raw" --hold 2 \
  --renew same --renew-after 8 -- \
  "$here/run_jvm.sh" "$java" "$classes" "$lib" - zelfront.FrontEnd --lib "$lib" \
  --server 127.0.0.1 --size 800x600 --out "$out/desktop.png" --log "$out/zel.log" \
  --set Logging=4095 --set LogWarning=true --set LogCritical=true --timeout 90 || exit 1
/usr/bin/python3 "$here/compare_shot.py" "$out/expected.raw" "$out/desktop.png" "$out/desktop-cursor.json"
