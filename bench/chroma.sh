#!/usr/bin/env bash
# The tool's --chroma linear against --chroma nearest, end to end: 1080p
# yuv420p (ffmpeg's testsrc2) to PPM pictures at -j1, alternating runs (A B
# A B ...), pinned to one CPU; the medians and their ratio.
#   bench/chroma.sh [BUILD_DIR] [RUNS] [CPU]
set -euo pipefail
build=${1:-build/default}
runs=${2:-7}
cpu=${3:-10}
tool=$build/cli/kelimage
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 30 -pix_fmt yuv420p -f rawvideo \
  "$work/cap_1920x1080_yuv420p.yuv"
mkdir "$work/out"
run() {  # seconds of one run of `convert` with the given options
  local start end
  start=$(date +%s.%N)
  taskset -c "$cpu" "$tool" convert -q -j 1 --matrix bt709 "$@" -o "$work/out" "$work/cap_1920x1080_yuv420p.yuv"
  end=$(date +%s.%N)
  rm -f "$work"/out/*
  echo "$end - $start" | bc -l
}
run >/dev/null  # warm the page cache
nearest=() linear=()
for ((i = 0; i < runs; i++)); do
  nearest+=("$(run)")
  linear+=("$(run --chroma linear --chroma-siting left)")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
n=$(median "${nearest[@]}")
l=$(median "${linear[@]}")
printf 'nearest %.3f s  linear %.3f s  (30 frames)  linear / nearest %.2f\n' "$n" "$l" "$(echo "$l / $n" | bc -l)"
