#!/usr/bin/env bash
# The kelimage tool's picture commands against libvips' command-line tool.
#
#   bench/tool_vips.sh [-r ROUNDS] [-o DIR] [-b BUILD_DIR] [-s SIZES] [-c CPUS]
#
# Builds a Release kelimage in BUILD_DIR (default build/e2e), makes a colour
# and a grey picture of random bytes of each size in SIZES (default
# "4000x3000 8000x6000": 12 MP and 48 MP) in DIR (default
# /dev/shm/kelimage-vips; use a tmpfs), and times, ROUNDS times (default 7),
# kelimage and vips one after the other in each round, both on their
# default threads: rotate 30 degrees (vips rotate, nearest), rotate 90
# (kelimage's rotate, its canvas five pixels wider and higher, against vips
# rot), turn 90 (vips rot), mirror (vips flip), crop of the centre quarter
# (grey and colour; vips crop), the mean downscale to a quarter of each side
# (colour; vips shrink) and the median one (grey; vips has no block median,
# so it is held against vips shrink too). Then rotate 30, rotate 90 and
# turn 90 of the largest size on one thread each: kelimage -j 1 against
# VIPS_CONCURRENCY=1. With -c every run is pinned to CPUS (taskset -c). Each
# output is removed before the next run, so every run writes a new file. A
# warm-up run per case comes first and is not counted. Prints each tool's
# median wall time in ms and kelimage / vips as the ratio of the medians,
# with the median of the per-round ratios after it, then each tool's peak
# resident memory (MB, the median of three runs, /usr/bin/time's %M) and
# their ratio. vips is only needed here (Debian: libvips-tools).
set -euo pipefail

rounds=7
out=/dev/shm/kelimage-vips
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$src/build/e2e
sizes="4000x3000 8000x6000"
cpus=
while getopts "r:o:b:s:c:h" opt; do
    case $opt in
        r) rounds=$OPTARG ;;
        o) out=$OPTARG ;;
        b) build=$OPTARG ;;
        s) sizes=$OPTARG ;;
        c) cpus=$OPTARG ;;
        *) sed -n '2,25p' "${BASH_SOURCE[0]}"; exit 2 ;;
    esac
done
command -v vips >/dev/null || { echo "vips is not installed (Debian: libvips-tools)"; exit 2; }

echo "building a Release kelimage in $build"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLUMBROOK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target kelimage_cli >/dev/null
kel=$build/cli/kelimage

mkdir -p "$out"
cases=()
declare -A cmd
add() {  # add CASE KELIMAGE_COMMAND VIPS_COMMAND
    cases+=("$1")
    cmd[$1,kelimage]=$2
    cmd[$1,vips]=$3
}
last=
for size in $sizes; do
    w=${size%x*} h=${size#*x}
    colour=$out/in-$size.ppm grey=$out/in-$size.pgm
    if [ ! -s "$colour" ] || [ ! -s "$grey" ]; then
        echo "making $size pictures"
        { printf 'P6\n%d %d\n255\n' "$w" "$h"; head -c $((w * h * 3)) /dev/urandom; } > "$colour"
        { printf 'P5\n%d %d\n255\n' "$w" "$h"; head -c $((w * h)) /dev/urandom; } > "$grey"
    fi
    o=$out/out-$size
    add "rotate30/$size" "$kel rotate $colour $o-k.ppm 30" "vips rotate $colour $o-v.ppm 30 --interpolate nearest"
    add "rotate90/$size" "$kel rotate $colour $o-k.ppm 90" "vips rot $colour $o-v.ppm d90"
    add "turn90/$size" "$kel turn 90 $colour $o-k.ppm" "vips rot $colour $o-v.ppm d90"
    add "mirror/$size" "$kel mirror $colour $o-k.ppm" "vips flip $colour $o-v.ppm horizontal"
    x0=$((w / 4)) y0=$((h / 4)) cw=$((w / 2)) ch=$((h / 2))
    add "crop/$size" "$kel crop $grey $o-k.pgm $x0 $y0 $((x0 + cw - 1)) $((y0 + ch - 1))" \
        "vips crop $grey $o-v.pgm $x0 $y0 $cw $ch"
    add "crop-colour/$size" "$kel crop $colour $o-k.ppm $x0 $y0 $((x0 + cw - 1)) $((y0 + ch - 1))" \
        "vips crop $colour $o-v.ppm $x0 $y0 $cw $ch"
    add "mean/$size" "$kel resize $colour $o-k.ppm $((w / 4)) $((h / 4)) --mean" "vips shrink $colour $o-v.ppm 4 4"
    add "median/$size" "$kel resize $grey $o-k.pgm $((w / 4)) $((h / 4)) --median" "vips shrink $grey $o-v.pgm 4 4"
    last="$size $colour $o"
done
read -r size colour o <<< "$last"
add "rotate30-1t/$size" "$kel rotate $colour $o-k.ppm 30 -j 1" \
    "env VIPS_CONCURRENCY=1 vips rotate $colour $o-v.ppm 30 --interpolate nearest"
add "rotate90-1t/$size" "$kel rotate $colour $o-k.ppm 90 -j 1" "env VIPS_CONCURRENCY=1 vips rot $colour $o-v.ppm d90"
add "turn90-1t/$size" "$kel turn 90 $colour $o-k.ppm -j 1" "env VIPS_CONCURRENCY=1 vips rot $colour $o-v.ppm d90"
tools=(kelimage vips)

pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
run() { eval "${pin[*]} ${cmd[$1,$2]}" </dev/null >/dev/null; }
ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b - a) * 1000 }'; }

for c in "${cases[@]}"; do for t in "${tools[@]}"; do run "$c" "$t"; done; done  # warm-up
declare -A times
for ((r = 0; r < rounds; r++)); do
    for c in "${cases[@]}"; do
        for t in "${tools[@]}"; do
            rm -f "$out"/out-*
            start=$EPOCHREALTIME
            run "$c" "$t"
            end=$EPOCHREALTIME
            times[$c,$t]+="$(ms "$start" "$end") "
        done
    done
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio_median() {  # ratio_median CASE: median over rounds of kelimage / vips
    paste <(echo "${times[$1,kelimage]}" | tr ' ' '\n' | grep .) <(echo "${times[$1,vips]}" | tr ' ' '\n' | grep .) |
        awk '{ printf "%.4f ", $1 / $2 }' | median
}

cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
echo "date: $(date -u +%Y-%m-%d)  CPU: $cpu  cores: $(${pin[*]} nproc) of $(nproc --all)${cpus:+ (taskset -c $cpus)}"
echo "vips: $(vips --version)  rounds: $rounds (alternating)  output: $out"
printf "%-22s %10s %10s  %s\n" case kelimage vips "k/vips (median of ratios)"
for c in "${cases[@]}"; do
    k=$(echo "${times[$c,kelimage]}" | median) v=$(echo "${times[$c,vips]}" | median)
    printf "%-22s %10.2f %10.2f  %5.3f (%5.3f)\n" "$c" "$k" "$v" "$(awk -v a="$k" -v b="$v" 'BEGIN { print a / b }')" \
        "$(ratio_median "$c")"
done

# Peak resident memory: the median of three runs of each, MB.
[ -x /usr/bin/time ] || { echo "no /usr/bin/time (Debian: time): no peak memory"; exit 0; }
peak() {  # peak CASE TOOL: KiB
    rm -f "$out"/out-*
    eval "${pin[*]} /usr/bin/time -f %M -o $out/peak ${cmd[$1,$2]}" </dev/null >/dev/null
    cat "$out/peak"
}
echo
printf "%-22s %10s %10s  %s\n" "peak memory (MB)" kelimage vips "k/vips"
for c in "${cases[@]}"; do
    k=$(for i in 1 2 3; do peak "$c" kelimage; done | median) v=$(for i in 1 2 3; do peak "$c" vips; done | median)
    printf "%-22s %10.1f %10.1f  %5.3f\n" "$c" "$(awk -v a="$k" 'BEGIN { print a / 1024 }')" \
        "$(awk -v a="$v" 'BEGIN { print a / 1024 }')" "$(awk -v a="$k" -v b="$v" 'BEGIN { print a / b }')"
done
rm -f "$out"/out-* "$out/peak"
