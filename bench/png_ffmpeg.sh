#!/usr/bin/env bash
# The toolkit's PNG encoder against FFmpeg's png (libavcodec, -pred paeth,
# -compression_level 1, one thread), encode only, on 1080p frames of
# FFmpeg's test sources: testsrc2 (synthetic, large flat areas), testsrc2
# with temporal noise (noise=alls=20:allf=t, a noisy camera's frame) and
# mandelbrot (fine detail).
#
#   bench/png_ffmpeg.sh [-b BUILD_DIR] [-c CPU] [-r ROUNDS] [-n FRAMES] [-l LEVEL] [-o DIR]
#
# Makes one frame of each source (the frame at 2 s) as a binary PPM in DIR
# (default /dev/shm/kelimage-png-ffmpeg), then runs BUILD_DIR/bench/png_ffmpeg
# (default build/default) on each, pinned to CPU (default 11) with taskset,
# each encoder in processes of its own: ROUNDS (default 9) alternating
# runs of each (A B B A A B ...), a run's figure its median of 3 rounds of
# FRAMES (default 10) pictures, ours at pngLevel LEVEL (default 1). Prints
# each encoder's median time a picture, the ratio of the medians (ours /
# FFmpeg's) and the two sizes.
set -euo pipefail

build=build/default cpu=11 rounds=9 frames=10 level=1 out=/dev/shm/kelimage-png-ffmpeg
while getopts "b:c:r:n:l:o:h" opt; do
    case $opt in
        b) build=$OPTARG ;;
        c) cpu=$OPTARG ;;
        r) rounds=$OPTARG ;;
        n) frames=$OPTARG ;;
        l) level=$OPTARG ;;
        o) out=$OPTARG ;;
        *) sed -n '2,17p' "${BASH_SOURCE[0]}"; exit 2 ;;
    esac
done
bench=$build/bench/png_ffmpeg
[ -x "$bench" ] || { echo "$bench is not built (it needs libavcodec-dev)"; exit 2; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is not installed"; exit 2; }

mkdir -p "$out"
trap 'rm -rf "$out"' EXIT
declare -A sources=(
    [testsrc2]="testsrc2=s=1920x1080"
    [noisy]="testsrc2=s=1920x1080,noise=alls=20:allf=t"
    [mandelbrot]="mandelbrot=s=1920x1080"
)
lscpu | grep 'Model name' || true
for name in testsrc2 noisy mandelbrot; do
    ffmpeg -v error -y -f lavfi -i "${sources[$name]}" -ss 2 -frames:v 1 -pix_fmt rgb24 "$out/$name.ppm"
    echo "== $name (${sources[$name]})"
    : > "$out/kelimage.runs"
    : > "$out/ffmpeg.runs"
    for ((i = 0; i < rounds; i++)); do
        if ((i % 2)); then order="ffmpeg kelimage"; else order="kelimage ffmpeg"; fi
        for who in $order; do
            taskset -c "$cpu" "$bench" "$out/$name.ppm" 3 "$frames" "$level" "$who" >> "$out/$who.runs"
        done
    done
    median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
    ours=$(awk '{ print $2 }' "$out/kelimage.runs" | median)
    theirs=$(awk '{ print $2 }' "$out/ffmpeg.runs" | median)
    ourBytes=$(awk 'NR == 1 { print $3 }' "$out/kelimage.runs")
    theirBytes=$(awk 'NR == 1 { print $3 }' "$out/ffmpeg.runs")
    printf "kelimage: %.2f ms, %d bytes\nffmpeg:   %.2f ms, %d bytes\n" "$ours" "$ourBytes" "$theirs" "$theirBytes"
    printf "kelimage / ffmpeg: time %.3f, size %.4f\n" "$(echo "$ours / $theirs" | bc -l)" \
        "$(echo "$ourBytes / $theirBytes" | bc -l)"
done
