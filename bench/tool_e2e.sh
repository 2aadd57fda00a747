#!/usr/bin/env bash
# End-to-end benchmark of the kelimage tool's picture commands against their
# floors, netpbm and ImageMagick.
#
#   bench/tool_e2e.sh [-r ROUNDS] [-o DIR] [-b BUILD_DIR] [-s SIZES] [-p PREVIOUS]
#
# Builds Release binaries of kelimage and kelimage_floor (each command's
# reads, result allocation and writes with no pixel work) in BUILD_DIR
# (default build/e2e), makes plasma pictures, colour and grey, of each size
# in SIZES (default "1920x1080 4000x3000") with ImageMagick, and times,
# ROUNDS times (default 11), every case with kelimage, its floor, the netpbm
# program and ImageMagick (single-threaded: -limit thread 1), one after the
# other in each round, and the floor with --mapped (the tool's reads and
# writes as they were before inputs went through the library's decoders: the
# input mapped, mirror and rotate written in bands). Cases: rotate 30 and 90 degrees (colour; pnmrotate
# -noantialias, convert -rotate), mirror (colour; pamflip -lr, convert
# -flop), crop of the centre quarter (grey; pamcut, convert -crop), the
# mean downscale to a quarter of each side (colour; pamscale -xyfit,
# convert -scale) and the median one (grey; the same). Outputs go to DIR
# (default /dev/shm/kelimage-e2e; use a tmpfs); a warm-up run per tool comes
# first and is not counted. Prints each tool's median wall time in ms and
# the ratios kelimage / floor, kelimage / mapped floor, kelimage / netpbm,
# kelimage / ImageMagick as
# ratios of the medians, with the median of the per-round ratios after it.
# With -p, PREVIOUS (another kelimage binary, an earlier build say) runs in
# the same rounds and kelimage / PREVIOUS is printed too.
set -euo pipefail

rounds=11
out=/dev/shm/kelimage-e2e
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$src/build/e2e
sizes="1920x1080 4000x3000"
previous=
while getopts "r:o:b:s:p:h" opt; do
    case $opt in
        r) rounds=$OPTARG ;;
        o) out=$OPTARG ;;
        b) build=$OPTARG ;;
        s) sizes=$OPTARG ;;
        p) previous=$OPTARG ;;
        *) sed -n '2,26p' "${BASH_SOURCE[0]}"; exit 2 ;;
    esac
done
for tool in convert pnmrotate pamflip pamcut pamscale; do
    command -v $tool >/dev/null || { echo "$tool is not installed"; exit 2; }
done

echo "building Release binaries in $build"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLUMBROOK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target kelimage_cli kelimage_floor >/dev/null
kel=$build/cli/kelimage
floor=$build/bench/kelimage_floor
im="convert -limit thread 1"

mkdir -p "$out"
cases=()
declare -A cmd
for size in $sizes; do
    w=${size%x*} h=${size#*x}
    colour=$out/in-$size.ppm grey=$out/in-$size.pgm
    if [ ! -s "$colour" ] || [ ! -s "$grey" ]; then
        echo "making $size pictures"
        convert -size "$size" -seed 5 plasma:fractal -depth 8 "$colour"
        convert "$colour" -colorspace Gray -depth 8 "$grey"
    fi
    o=$out/out-$size
    add() {  # add CASE KELIMAGE_ARGS FLOOR_ARGS NETPBM IMAGEMAGICK
        cases+=("$1")
        cmd[$1,kelimage]="$kel $2"
        cmd[$1,previous]="$previous ${2//-k./-p.}"
        cmd[$1,floor]="$floor $3"
        cmd[$1,mfloor]="$floor --mapped $3"
        cmd[$1,netpbm]="$4"
        cmd[$1,magick]="$5"
    }
    for deg in 30 90; do
        add "rotate$deg/$size" "rotate $colour $o-k.ppm $deg" "rotate $colour $o-f.ppm $deg" \
            "pnmrotate -noantialias $deg $colour > $o-n.ppm" "$im $colour -rotate -$deg $o-m.ppm"
    done
    add "mirror/$size" "mirror $colour $o-k.ppm" "mirror $colour $o-f.ppm" \
        "pamflip -lr $colour > $o-n.ppm" "$im $colour -flop $o-m.ppm"
    x0=$((w / 4)) y0=$((h / 4)) cw=$((w / 2)) ch=$((h / 2))
    add "crop/$size" "crop $grey $o-k.pgm $x0 $y0 $((x0 + cw - 1)) $((y0 + ch - 1))" \
        "crop $grey $o-f.pgm $x0 $y0 $((x0 + cw - 1)) $((y0 + ch - 1))" \
        "pamcut -left $x0 -top $y0 -width $cw -height $ch $grey > $o-n.pgm" \
        "$im $grey -crop ${cw}x${ch}+$x0+$y0 +repage $o-m.pgm"
    sw=$((w / 4)) sh=$((h / 4))
    add "mean/$size" "resize $colour $o-k.ppm $sw $sh --mean" "resize $colour $o-f.ppm $sw $sh" \
        "pamscale -xyfit $sw $sh $colour > $o-n.ppm" "$im $colour -scale ${sw}x${sh}! $o-m.ppm"
    add "median/$size" "resize $grey $o-k.pgm $sw $sh --median" "resize $grey $o-f.pgm $sw $sh" \
        "pamscale -xyfit $sw $sh $grey > $o-n.pgm" "$im $grey -scale ${sw}x${sh}! $o-m.pgm"
done
tools=(kelimage floor mfloor netpbm magick)
[ -n "$previous" ] && tools+=(previous)

run() { eval "${cmd[$1,$2]}" </dev/null >/dev/null; }
ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b - a) * 1000 }'; }

for c in "${cases[@]}"; do for t in "${tools[@]}"; do run "$c" "$t"; done; done  # warm-up
declare -A times
for ((r = 0; r < rounds; r++)); do
    for c in "${cases[@]}"; do
        for t in "${tools[@]}"; do
            start=$EPOCHREALTIME
            run "$c" "$t"
            end=$EPOCHREALTIME
            times[$c,$t]+="$(ms "$start" "$end") "
        done
    done
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio_median() {  # ratio_median CASE A B: median over rounds of A/B
    paste <(echo "${times[$1,$2]}" | tr ' ' '\n' | grep .) <(echo "${times[$1,$3]}" | tr ' ' '\n' | grep .) |
        awk '{ printf "%.4f ", $1 / $2 }' | median
}

echo "date: $(date -u +%Y-%m-%d)  cores: $(nproc)  cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "rounds: $rounds (alternating)  output: $out"
header="k/floor        k/mfloor       k/netpbm       k/magick"
[ -n "$previous" ] && header+="       k/previous"
printf "%-18s %9s %9s %9s %9s %9s  %s\n" case kelimage floor mfloor netpbm magick "$header"
for c in "${cases[@]}"; do
    declare -A med=()
    for t in "${tools[@]}"; do med[$t]=$(echo "${times[$c,$t]}" | median); done
    ratio() { printf "%5.3f (%5.3f)" "$(awk -v a="${med[kelimage]}" -v b="${med[$1]}" 'BEGIN { print a / b }')" \
        "$(ratio_median "$c" kelimage "$1")"; }
    line=$(printf "%-18s %9.2f %9.2f %9.2f %9.2f %9.2f  %s  %s  %s  %s" "$c" "${med[kelimage]}" "${med[floor]}" \
        "${med[mfloor]}" "${med[netpbm]}" "${med[magick]}" "$(ratio floor)" "$(ratio mfloor)" "$(ratio netpbm)" \
        "$(ratio magick)")
    [ -n "$previous" ] && line+="  $(ratio previous) [previous ${med[previous]} ms]"
    echo "$line"
done
