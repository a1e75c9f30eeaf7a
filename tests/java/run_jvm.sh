#!/bin/sh
# run_jvm.sh JAVA CLASSES LIBZEL FIXTURE MAINCLASS [ARGS...]
# Runs a Java test program with -Xcheck:jni, headless, with the classes and
# the two libraries, and fails when the program fails or when the virtual
# machine reports a JNI warning or error. HOME is a fresh directory.
java=$1 classes=$2 lib=$3 fixture=$4
shift 4
if [ ! -x "$java" ]; then
  echo "run_jvm.sh: $java missing (package openjdk-17-jdk-headless)" >&2
  exit 1
fi
out=$(mktemp)
# A private user directory: profiles and logs land there.
HOME=$(mktemp -d)
export HOME
trap 'rm -rf "$out" "$HOME"' EXIT
"$java" -Xcheck:jni -Djava.awt.headless=true -cp "$classes" \
  -Dzel.lib="$lib" -Dzel.fixture="$fixture" -Dzel.java="$java" -Dzel.classes="$classes" \
  "$@" >"$out" 2>&1
status=$?
cat "$out"
if grep -E -q 'WARNING in native method|FATAL ERROR in native method|JNI call made|JNI local refs' "$out"; then
  echo "run_jvm.sh: the virtual machine reported JNI misuse" >&2
  exit 1
fi
exit $status
