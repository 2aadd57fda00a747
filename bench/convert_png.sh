#!/usr/bin/env bash
# Peak memory and wall time of `kelimage convert --format png` for two
# builds of the tool, in alternating runs.
#
#   bench/convert_png.sh [-r ROUNDS] [-o DIR] [-s WxH] [-j JOBS] [-n FRAMES] [-f STREAM] BEFORE AFTER
#
# BEFORE and AFTER are kelimage binaries (an earlier build and this one,
# say). Makes a stream of FRAMES (default 30) random uyvy422 frames of WxH
# (default 3840x2160) in DIR (default /dev/shm/kelimage-png; use a tmpfs)
# or takes them from STREAM (uyvy422 frames of WxH, such as ffmpeg's
# `-f lavfi -i testsrc2=s=1920x1080,noise=alls=20:allf=t -pix_fmt uyvy422
# -f rawvideo`), then, ROUNDS times (default 5), runs `convert -q -s WxH -j JOBS (default
# 15) --format png` with BEFORE and then AFTER (AFTER first in odd rounds),
# each into an emptied directory, under /usr/bin/time -f "%e %M". A warm-up
# run of each comes first and is not counted. Prints each build's median
# wall time (s) and peak resident memory (MB), and AFTER / BEFORE as ratios
# of the medians. Random frames make PNGs about as large as their pixels:
# the encoder's worst case. The pictures of the last runs are compared, so
# the figures are of builds that write the same bytes, or (with different
# encoders) the same pixels as pngtopnm reads them; the sizes of both
# builds' pictures are printed.
set -euo pipefail

rounds=5
out=/dev/shm/kelimage-png
size=3840x2160
jobs=15
frames=30
given=
while getopts "r:o:s:j:n:f:h" opt; do
    case $opt in
        r) rounds=$OPTARG ;;
        o) out=$OPTARG ;;
        s) size=$OPTARG ;;
        j) jobs=$OPTARG ;;
        n) frames=$OPTARG ;;
        f) given=$OPTARG ;;
        *) sed -n '2,23p' "${BASH_SOURCE[0]}"; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[ $# -eq 2 ] || { sed -n '2,23p' "${BASH_SOURCE[0]}"; exit 2; }
before=$1 after=$2
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (Debian: time)"; exit 2; }

w=${size%x*} h=${size#*x}
mkdir -p "$out"
stream=$out/stream.yuv
if [ -n "$given" ]; then
    head -c $((w * h * 2 * frames)) "$given" > "$stream"
else
    head -c $((w * h * 2 * frames)) /dev/urandom > "$stream"
fi
trap 'rm -rf "$out"' EXIT

# One run of `tool` into $out/NAME; appends "seconds kilobytes" to NAME.runs.
run() {
    local tool=$1 name=$2
    rm -rf "${out:?}/$name" && mkdir -p "$out/$name"
    /usr/bin/time -f "%e %M" -o "$out/$name.time" "$tool" convert -q -s "$size" -j "$jobs" --format png \
        "$stream" -o "$out/$name"
    cat "$out/$name.time" >> "$out/$name.runs"
}

run "$before" before && run "$after" after
: > "$out/before.runs"
: > "$out/after.runs"
for ((i = 0; i < rounds; i++)); do
    if ((i % 2)); then run "$after" after; run "$before" before; else run "$before" before; run "$after" after; fi
done
# The same bytes, or (builds with different encoders) the same pixels by
# netpbm's pngtopnm.
same=bytes
if ! diff -r "$out/before" "$out/after" >/dev/null; then
    command -v pngtopnm >/dev/null || { echo "the builds' pictures differ (no pngtopnm to compare pixels)"; exit 1; }
    for f in "$out"/before/*.png; do
        cmp -s <(pngtopnm "$f") <(pngtopnm "$out/after/${f##*/}") || { echo "the builds' pixels differ: ${f##*/}"; exit 1; }
    done
    same=pixels
fi

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for name in before after; do
    eval "${name}_s=$(awk '{ print $1 }' "$out/$name.runs" | median)"
    eval "${name}_kb=$(awk '{ print $2 }' "$out/$name.runs" | median)"
done
echo "$size, $frames frames, -j $jobs, $rounds alternating rounds (medians); the same $same"
echo "bytes of the pictures: before $(cat "$out"/before/*.png | wc -c), after $(cat "$out"/after/*.png | wc -c)"
printf "before: %.2f s, %.1f MB\n" "$before_s" "$(echo "$before_kb / 1000" | bc -l)"
printf "after:  %.2f s, %.1f MB\n" "$after_s" "$(echo "$after_kb / 1000" | bc -l)"
printf "after / before: time %.2f, memory %.3f\n" "$(echo "$after_s / $before_s" | bc -l)" \
    "$(echo "$after_kb / $before_kb" | bc -l)"
