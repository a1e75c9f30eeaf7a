#!/usr/bin/env bash
# Run by hand (not a test): plays the same tone through the library and
# through pacat (fed in real time, with the library's stream settings), by
# turns, into one private PulseAudio daemon while busy loops keep a few CPUs
# loaded, and reports the time the tone was missing from each recording and
# the latency of each from hand-over to the sink's monitor
# (bench/audio_gaps.cpp).
#   tests/tools/sound-gaps.sh [-b BUILD] [-c CPUS] [-n LOOPS] [-r RUNS] [-s SECONDS] [-- BENCHMARK FLAGS]
# The daemon, the program and its loops all run on CPUS (default 0,1: a
# small CI machine); LOOPS busy loops (default 10), RUNS runs of each
# (default 5) of SECONDS of tone (default 3). Flags after -- go to the
# program (e.g. --benchmark_filter=Latency). Build the program first:
#   cmake --build BUILD --target bench_audio_gaps
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$top/build cpus=0,1 loops=10 runs=5 seconds=3
while getopts b:c:n:r:s: o; do
  case $o in
    b) build=$OPTARG ;;
    c) cpus=$OPTARG ;;
    n) loops=$OPTARG ;;
    r) runs=$OPTARG ;;
    s) seconds=$OPTARG ;;
    *) sed -n '2,13p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
prog=$build/bench/bench_audio_gaps
[ -x "$prog" ] || { echo "sound-gaps.sh: build $prog first (cmake --build $build --target bench_audio_gaps)" >&2; exit 1; }
exec taskset -c "$cpus" "$top/tests/tools/with-pulse.sh" "$prog" --loops="$loops" --runs="$runs" --seconds="$seconds" "$@"
