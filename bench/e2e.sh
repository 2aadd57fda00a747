#!/usr/bin/env bash
# End-to-end benchmark of the converter against its I/O floors and ffmpeg.
#
#   bench/e2e.sh [-f FRAMES] [-r ROUNDS] [-o DIR] [-b BUILD_DIR] [-p PREVIOUS_LUMBROOK]
#
# Builds Release binaries of lumbrook and of its two floors in BUILD_DIR
# (default build/e2e): io_floor (the same reads, frame lines and picture
# writes through the toolkit's saver, with no colour math) and io_floor_sys
# (the same in system calls only: one open, one writev and one close a
# picture, no stdio). Makes a FRAMES-frame stream (default 1000) with
# make_stream, and times, ROUNDS times (default 11), the floors, lumbrook
# and, when it is installed, ffmpeg with -threads 1, one after the other in
# each round (A B C A B C ...). Each tool works in its own directory under
# DIR (default /dev/shm/lumbrook-e2e; use a tmpfs), which already holds the
# files of the previous run: a warm-up run per tool comes first and is not
# counted. -p adds an earlier lumbrook binary to the same rounds.
# Prints each tool's median wall time and the ratios between them, both as
# the ratio of the medians and as the median of the per-round ratios.
set -euo pipefail

frames=1000
rounds=11
out=/dev/shm/lumbrook-e2e
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$src/build/e2e
previous=
while getopts "f:r:o:b:p:h" opt; do
    case $opt in
        f) frames=$OPTARG ;;
        r) rounds=$OPTARG ;;
        o) out=$OPTARG ;;
        b) build=$OPTARG ;;
        p) previous=$OPTARG ;;
        *) sed -n '2,21p' "${BASH_SOURCE[0]}"; exit 2 ;;
    esac
done

fs=$(stat -f -c %T "$(dirname "$out")" 2>/dev/null || echo unknown)
[ "$fs" = tmpfs ] || echo "note: $(dirname "$out") is on $fs, not tmpfs; the figures include its write costs"

echo "building Release binaries in $build"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLUMBROOK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target lumbrook io_floor io_floor_sys make_stream >/dev/null

lumbrook=$build/app/lumbrook
floor=$build/bench/io_floor
floor_sys=$build/bench/io_floor_sys
tools=(floor floor_sys lumbrook)
[ -z "$previous" ] || tools+=(previous)
have_ffmpeg=0
if command -v ffmpeg >/dev/null 2>&1; then
    have_ffmpeg=1
    tools+=(ffmpeg)
fi

mkdir -p "$out"
"$build/tools/make_stream" "$out/stream.yuv" "$frames"
for t in "${tools[@]}"; do
    mkdir -p "$out/$t"
    cp "$out/stream.yuv" "$out/$t/stream.yuv"
done

run() {  # run TOOL: one run in the tool's directory
    case $1 in
        floor) (cd "$out/floor" && exec "$floor") </dev/null >/dev/null ;;
        floor_sys) (cd "$out/floor_sys" && exec "$floor_sys") </dev/null >/dev/null ;;
        lumbrook) (cd "$out/lumbrook" && exec "$lumbrook") </dev/null >/dev/null ;;
        previous) (cd "$out/previous" && exec "$previous") </dev/null >/dev/null ;;
        ffmpeg) (cd "$out/ffmpeg" && exec ffmpeg -nostdin -loglevel error -y -threads 1 \
                     -f rawvideo -pix_fmt uyvy422 -s 320x240 -i stream.yuv \
                     -threads 1 -f image2 -c:v ppm rgb_%04d.ppm) </dev/null >/dev/null ;;
    esac
}

for t in "${tools[@]}"; do run "$t"; done  # warm-up: leaves the previous run's files
for t in "${tools[@]}"; do
    n=$(find "$out/$t" -name 'rgb_*.ppm' | wc -l)
    [ "$n" -eq "$frames" ] || { echo "$t wrote $n pictures, expected $frames"; exit 1; }
done

declare -A times
for ((r = 0; r < rounds; r++)); do
    for t in "${tools[@]}"; do
        start=$EPOCHREALTIME
        run "$t"
        end=$EPOCHREALTIME
        times[$t]+="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) * 1000 }') "
    done
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio_median() {  # ratio_median A B: median over rounds of A/B
    paste <(echo "${times[$1]}" | tr ' ' '\n' | grep .) <(echo "${times[$2]}" | tr ' ' '\n' | grep .) |
        awk '{ printf "%.4f ", $1 / $2 }' | median
}

echo "date: $(date -u +%Y-%m-%d)  cores: $(nproc)  cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "frames: $frames  rounds: $rounds (alternating)  output: $out ($fs)"
printf "%-9s %10s %10s %10s %12s\n" tool "median ms" "min ms" "max ms" "ms/frame"
declare -A med
for t in "${tools[@]}"; do
    m=$(echo "${times[$t]}" | median)
    med[$t]=$m
    lo=$(echo "${times[$t]}" | tr ' ' '\n' | grep . | sort -g | head -1)
    hi=$(echo "${times[$t]}" | tr ' ' '\n' | grep . | sort -g | tail -1)
    printf "%-9s %10.1f %10.1f %10.1f %12.4f\n" "$t" "$m" "$lo" "$hi" "$(awk -v m="$m" -v f="$frames" 'BEGIN { print m / f }')"
done
show_ratio() {  # show_ratio A B
    printf "%-20s %6.3f (median of per-round ratios %6.3f)\n" "$1 / $2:" \
        "$(awk -v a="${med[$1]}" -v b="${med[$2]}" 'BEGIN { print a / b }')" "$(ratio_median "$1" "$2")"
}
show_ratio lumbrook floor
show_ratio lumbrook floor_sys
show_ratio floor floor_sys
if [ -n "$previous" ]; then
    show_ratio previous floor_sys
    show_ratio lumbrook previous
fi
if [ "$have_ffmpeg" = 1 ]; then
    show_ratio ffmpeg floor
    show_ratio ffmpeg lumbrook
fi
