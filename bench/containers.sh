#!/usr/bin/env bash
# kelimage convert on a 1080p H.264 file (ffmpeg's libx264, testsrc2, 60
# frames) to PPM pictures with its default threads, against ffmpeg turning
# the same file into the same pictures (-f image2 %04d.ppm) and against
# ffmpeg decoding it alone (-f null -).
#
#   bench/containers.sh [-r ROUNDS] [-o DIR] [-b BUILD_DIR] [-c CPUS] [-n FRAMES]
#
# Builds a Release kelimage in BUILD_DIR (default build/bench-containers),
# works in DIR (default /dev/shm/lumbrook-containers; use a tmpfs), runs
# every command pinned to CPUS (default 7-14, by taskset) in alternating
# rounds (A B C A B C ...), ROUNDS times (default 7) after one warm-up
# round, and prints each command's median wall time and its ratio to
# kelimage's, as the ratio of the medians.
set -euo pipefail

rounds=7
out=/dev/shm/lumbrook-containers
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$src/build/bench-containers
cpus=7-14
frames=60
while getopts "r:o:b:c:n:h" opt; do
    case $opt in
        r) rounds=$OPTARG ;;
        o) out=$OPTARG ;;
        b) build=$(realpath -m "$OPTARG") ;;
        c) cpus=$OPTARG ;;
        n) frames=$OPTARG ;;
        *) sed -n '2,15p' "${BASH_SOURCE[0]}"; exit 2 ;;
    esac
done
command -v ffmpeg >/dev/null 2>&1 || { echo "ffmpeg is not installed"; exit 77; }
ffmpeg -hide_banner -h encoder=libx264 2>/dev/null | grep '^Encoder ' >/dev/null || { echo "this ffmpeg has no libx264 encoder"; exit 77; }

echo "building a Release kelimage in $build"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLUMBROOK_BUILD_TESTS=OFF -DLUMBROOK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j4 --target kelimage_cli >/dev/null
kelimage=$build/cli/kelimage

mkdir -p "$out"
clip=$out/clip_$frames.mp4
[ -f "$clip" ] || ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v "$frames" \
    -c:v libx264 -pix_fmt yuv420p "$clip"

echo "date: $(date -u +%Y-%m-%d)  cpus: $cpus ($(taskset -c "$cpus" nproc) of $(nproc))  cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "clip: $clip (1920x1080 yuv420p H.264, $frames frames)  rounds: $rounds (alternating, after one warm-up round)"

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

names=(kelimage ffmpeg-ppm ffmpeg-null)
commands=("'$kelimage' convert -q -o . '$clip'"
          "ffmpeg -nostdin -loglevel error -y -i '$clip' -f image2 %04d.ppm"
          "ffmpeg -nostdin -loglevel error -i '$clip' -f null -")
declare -A times=()
for ((r = -1; r < rounds; r++)); do
    for i in "${!names[@]}"; do
        mkdir -p "$out/runs/${names[$i]}"
        start=$EPOCHREALTIME
        (cd "$out/runs/${names[$i]}" && eval "taskset -c $cpus ${commands[$i]}") </dev/null >/dev/null
        end=$EPOCHREALTIME
        [ "$r" -ge 0 ] && times[$i]+="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) * 1000 }') "
    done
done
# The same pictures: kelimage's by BT.601 limited range are not ffmpeg's
# bytes (its swscale rounds otherwise), but the count must agree.
[ "$(ls "$out/runs/kelimage" | wc -l)" -eq "$frames" ] || { echo "kelimage wrote $(ls "$out/runs/kelimage" | wc -l) pictures, not $frames"; exit 1; }
[ "$(ls "$out/runs/ffmpeg-ppm" | wc -l)" -eq "$frames" ] || { echo "ffmpeg wrote $(ls "$out/runs/ffmpeg-ppm" | wc -l) pictures, not $frames"; exit 1; }

printf "%-14s %10s %10s %10s %16s\n" command "median ms" "min ms" "max ms" "kelimage / this"
ref=$(echo "${times[0]}" | median)
for i in "${!names[@]}"; do
    m=$(echo "${times[$i]}" | median)
    lo=$(echo "${times[$i]}" | tr ' ' '\n' | grep . | sort -g | head -1)
    hi=$(echo "${times[$i]}" | tr ' ' '\n' | grep . | sort -g | tail -1)
    printf "%-14s %10.1f %10.1f %10.1f %16.3f\n" "${names[$i]}" "$m" "$lo" "$hi" "$(awk -v a="$ref" -v b="$m" 'BEGIN { print a / b }')"
done
echo "(kelimage / this: kelimage's median time over this command's; goals: at most 0.65 against ffmpeg-ppm, 1.25 against ffmpeg-null)"
