#!/usr/bin/env bash
# `kelimage convert` at 320 x 240 against a libyuv loop (bench/libyuv_loop.cpp:
# pread a frame, libyuv's UYVYToARGB + ARGBToRAW, open, writev, close a
# picture), at -j 1 and -j 8 (the loop's N threads each take every N-th frame).
#
#   bench/convert_loop.sh [-f FRAMES] [-r ROUNDS] [-j "1 8"] [-o DIR] [-b BUILD_DIR] [-p PREVIOUS_KELIMAGE]
#
# Builds Release binaries in BUILD_DIR (default build/e2e), makes a FRAMES-frame
# stream (default 1000) of make_stream's pattern, and times, ROUNDS times
# (default 11), each job count's commands one after the other in each round
# (A B A B ...), each writing new pictures into its own directory under DIR
# (default /dev/shm/lumbrook-loop), emptied before every run (not timed); a
# warm-up round first. -p adds an earlier kelimage binary to the same rounds.
# Run it pinned (taskset) to as many CPUs as the largest job count.
# Prints each command's median wall time and the ratios of medians to the loop.
set -euo pipefail

frames=1000
rounds=11
jobs="1 8"
out=/dev/shm/lumbrook-loop
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$src/build/e2e
previous=
while getopts "f:r:j:o:b:p:h" opt; do
    case $opt in
        f) frames=$OPTARG ;;
        r) rounds=$OPTARG ;;
        j) jobs=$OPTARG ;;
        o) out=$OPTARG ;;
        b) build=$OPTARG ;;
        p) previous=$OPTARG ;;
        *) sed -n '2,16p' "${BASH_SOURCE[0]}"; exit 2 ;;
    esac
done

fs=$(stat -f -c %T "$(dirname "$out")" 2>/dev/null || echo unknown)
echo "building Release binaries in $build"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLUMBROOK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target kelimage_cli libyuv_loop make_stream >/dev/null
kelimage=$build/cli/kelimage
loop=$build/bench/libyuv_loop

mkdir -p "$out"
"$build/tools/make_stream" "$out/stream.yuv" "$frames"

tools=()
for j in $jobs; do
    tools+=("loop:$j" "convert:$j")
    [ -z "$previous" ] || tools+=("previous:$j")
done
run() {  # run TOOL:JOBS, into its emptied directory; prints the wall ms
    local what=${1%%:*} j=${1##*:} dir=$out/${1/:/-}
    rm -rf "$dir"
    mkdir -p "$dir"
    local start=$EPOCHREALTIME
    case $what in
        loop) (cd "$dir" && exec "$loop" -j "$j" ../stream.yuv) ;;
        convert) "$kelimage" convert -q -s 320x240 -j "$j" -o "$dir" "$out/stream.yuv" ;;
        previous) "$previous" convert -q -s 320x240 -j "$j" -o "$dir" "$out/stream.yuv" ;;
    esac
    local end=$EPOCHREALTIME
    local n
    n=$(find "$dir" -name 'rgb_*.ppm' | wc -l)
    [ "$n" -eq "$frames" ] || { echo "$1 wrote $n pictures, expected $frames" >&2; exit 1; }
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) * 1000 }'
}

for t in "${tools[@]}"; do run "$t" >/dev/null; done  # warm-up
declare -A times
for ((r = 0; r < rounds; r++)); do
    for t in "${tools[@]}"; do times[$t]+="$(run "$t") "; done
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "date: $(date -u +%Y-%m-%d)  cpus: $(nproc)  cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "frames: $frames of 320x240  rounds: $rounds (alternating)  output: $out ($fs), new pictures each run"
printf "%-12s %10s %10s %10s %14s\n" command "median ms" "min ms" "max ms" "/ loop (same j)"
for t in "${tools[@]}"; do
    m=$(echo "${times[$t]}" | median)
    l=$(echo "${times[loop:${t##*:}]}" | median)
    lo=$(echo "${times[$t]}" | tr ' ' '\n' | grep . | sort -g | head -1)
    hi=$(echo "${times[$t]}" | tr ' ' '\n' | grep . | sort -g | tail -1)
    printf "%-12s %10.1f %10.1f %10.1f %14.3f\n" "$t" "$m" "$lo" "$hi" "$(awk -v a="$m" -v b="$l" 'BEGIN { print a / b }')"
done
