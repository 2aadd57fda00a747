#!/usr/bin/env bash
# kelimage convert -j 1 of frames of 10 bits against the 8-bit layout of the
# same sampling, the same pixels (ffmpeg's testsrc2 at 1920x1080, 30 frames,
# --matrix bt709), to a PPM stream on /dev/null: 4:2:0 (yuv420p against
# yuv420p10le and p010le, 16-bit and --depth 8 pictures) and 4:2:2
# (yuv422p and uyvy422 against yuv422p10le, p210le and v210).
#
#   bench/deep_layouts.sh [-r ROUNDS] [-c CPU] [-b BUILD_DIR] [-d DIR]
#
# Each round runs every command once in turn (A B C ... A B C ...), ROUNDS
# times (default 7) after a warm-up round, pinned to CPU (default 12); prints
# each command's median wall time and its ratio to its sampling's 8-bit
# reference (the ratio of the medians).
set -euo pipefail
rounds=7 cpu=12 build=build/default dir=/dev/shm/lumbrook-deep
while getopts r:c:b:d: opt; do
  case $opt in
    r) rounds=$OPTARG ;;
    c) cpu=$OPTARG ;;
    b) build=$OPTARG ;;
    d) dir=$OPTARG ;;
    *) exit 2 ;;
  esac
done
tool=$(realpath "$build/cli/kelimage")
mkdir -p "$dir"
cd "$dir"
size=1920x1080
make() {  # pixel format, output options, file
  [ -f "$3" ] || ffmpeg -v error -f lavfi -i "testsrc2=size=$size:rate=25" -frames:v 30 -pix_fmt "$1" $2 -f rawvideo -y "$3"
}
make yuv420p "" f420.yuv
make yuv420p10le "" f420p10.yuv
make p010le "" fp010.yuv
make yuv422p "" f422.yuv
make uyvy422 "" fuyvy.yuv
make yuv422p10le "" f422p10.yuv
make p210le "" fp210.yuv
make yuv422p10le "-c:v v210" fv210.yuv

names=(yuv420p yuv420p10le yuv420p10le-d8 p010le yuv422p uyvy422 yuv422p10le p210le v210)
files=(f420.yuv f420p10.yuv f420p10.yuv fp010.yuv f422.yuv fuyvy.yuv f422p10.yuv fp210.yuv fv210.yuv)
layouts=(yuv420p yuv420p10le yuv420p10le p010le yuv422p uyvy422 yuv422p10le p210le v210)
extra=("" "" "--depth 8" "" "" "" "" "" "")
reference=(0 0 0 0 4 4 4 4 4)
declare -A times
for ((round = 0; round <= rounds; ++round)); do
  for i in "${!names[@]}"; do
    start=$(date +%s.%N)
    taskset -c "$cpu" "$tool" convert -q -j 1 -s $size --layout "${layouts[$i]}" --matrix bt709 ${extra[$i]} -o - \
      "${files[$i]}" > /dev/null
    end=$(date +%s.%N)
    [ "$round" -gt 0 ] && times[$i]+="$(echo "$end - $start" | bc -l) "
  done
done
median() { tr ' ' '\n' | grep . | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
echo "CPU: $(lscpu | grep 'Model name' | sed 's/.*: *//'), pinned to $cpu; $rounds rounds; 1920x1080, 30 frames, -j 1 -o - > /dev/null"
for i in "${!names[@]}"; do
  m=$(echo "${times[$i]}" | median)
  r=$(echo "${times[${reference[$i]}]}" | median)
  printf '%-16s %8.3f s  %5.2f x %s\n' "${names[$i]}" "$m" "$(echo "$m / $r" | bc -l)" "${names[${reference[$i]}]}"
done
