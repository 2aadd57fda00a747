#!/usr/bin/env bash
# Peak memory and wall time of `kelimage convert --format jpeg` for two
# builds of the tool, beside `--format png` of the same builds, in
# alternating runs.
#
#   bench/convert_jpeg.sh [-r ROUNDS] [-o DIR] [-s WxH] [-j JOBS] [-n FRAMES] [-q QUALITY] BEFORE AFTER
#
# BEFORE and AFTER are kelimage binaries (an earlier build and this one,
# say). Makes a stream of FRAMES (default 10) random uyvy422 frames of WxH
# (default 3840x2160) in DIR (default /dev/shm/kelimage-jpeg; use a tmpfs),
# then, ROUNDS times (default 3), runs `convert -q -s WxH -j JOBS (default
# 4) --format jpeg --quality QUALITY (default 90)` and `--format png` with
# BEFORE and then AFTER (AFTER first in odd rounds), each into an emptied
# directory, under /usr/bin/time -f "%e %M". A warm-up run of each comes
# first and is not counted. Prints, for each format, each build's median
# wall time (s) and peak resident memory (MB). Random frames are the
# encoders' worst case. The JPEG pictures of the two builds are compared,
# so the figures are of builds that write the same bytes.
set -euo pipefail

rounds=3
out=/dev/shm/kelimage-jpeg
size=3840x2160
jobs=4
frames=10
quality=90
while getopts "r:o:s:j:n:q:h" opt; do
    case $opt in
        r) rounds=$OPTARG ;;
        o) out=$OPTARG ;;
        s) size=$OPTARG ;;
        j) jobs=$OPTARG ;;
        n) frames=$OPTARG ;;
        q) quality=$OPTARG ;;
        *) sed -n '2,19p' "${BASH_SOURCE[0]}"; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[ $# -eq 2 ] || { sed -n '2,19p' "${BASH_SOURCE[0]}"; exit 2; }
before=$1 after=$2
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (Debian: time)"; exit 2; }

w=${size%x*} h=${size#*x}
mkdir -p "$out"
stream=$out/stream.yuv
head -c $((w * h * 2 * frames)) /dev/urandom > "$stream"
trap 'rm -rf "$out"' EXIT

# One run of `tool` in `format` into $out/NAME; appends "seconds kilobytes"
# to NAME.runs.
run() {
    local tool=$1 name=$2 format=$3
    local options=(--format "$format")
    [ "$format" = jpeg ] && options+=(--quality "$quality")
    rm -rf "${out:?}/$name" && mkdir -p "$out/$name"
    /usr/bin/time -f "%e %M" -o "$out/$name.time" "$tool" convert -q -s "$size" -j "$jobs" "${options[@]}" \
        "$stream" -o "$out/$name"
    cat "$out/$name.time" >> "$out/$name.runs"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "$size, $frames frames, -j $jobs, quality $quality, $rounds alternating rounds (medians)"
for format in jpeg png; do
    run "$before" "before-$format" "$format" && run "$after" "after-$format" "$format"
    : > "$out/before-$format.runs"
    : > "$out/after-$format.runs"
    for ((i = 0; i < rounds; i++)); do
        if ((i % 2)); then
            run "$after" "after-$format" "$format"; run "$before" "before-$format" "$format"
        else
            run "$before" "before-$format" "$format"; run "$after" "after-$format" "$format"
        fi
    done
    diff -r "$out/before-$format" "$out/after-$format" >/dev/null || { echo "the builds' $format pictures differ"; exit 1; }
    for name in before after; do
        s=$(awk '{ print $1 }' "$out/$name-$format.runs" | median)
        kb=$(awk '{ print $2 }' "$out/$name-$format.runs" | median)
        printf "%-4s %-6s %.2f s, %.1f MB\n" "$format" "$name:" "$s" "$(echo "$kb / 1000" | bc -l)"
    done
done
