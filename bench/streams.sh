#!/usr/bin/env bash
# Benchmarks of kelimage convert: against lumbrook, across job counts,
# against ffmpeg (PPM, PNG and JPEG), and its peak memory as streams grow.
#
#   bench/streams.sh [-r ROUNDS] [-o DIR] [-b BUILD_DIR] [-s SECTIONS] [-f]
#
# Builds Release binaries of lumbrook, kelimage and make_stream in BUILD_DIR
# (default build/bench-streams) and works in DIR (default
# /dev/shm/lumbrook-streams; use a tmpfs). Each section runs its commands
# one after the other in every round (A B C A B C ...), ROUNDS times
# (default 7) after one warm-up round, each command writing into its own
# directory over the previous round's pictures (with -f: into an emptied
# directory, the pictures removed before the clock starts), and prints each command's
# median wall time and its ratio to the section's reference, as the ratio
# of the medians. SECTIONS (default "lumbrook jobs hd ffmpeg png jpeg memory")
# picks the sections:
#   lumbrook  320x240, 1000 frames: lumbrook vs convert -j 1 (the same work)
#   jobs      320x240, 1000 frames: convert -j 1, 2, 4, 8, every core
#   hd        1920x1080, 100 frames: convert -j 1, 4, 8, every core
#   floor     1920x1080, 100 frames: convert -j N against io_floor_sys -j N
#             (N threads take frames, pread each, open + writev + close a
#             black picture: the N-thread syscall floor), N = 4, 8, 15; run
#             with -f for new pictures each run
#   bigmemory peak resident memory of convert at 3840x2160, 30 frames, -j 8
#             and -j 15, from a file to pictures
#   ffmpeg    320x240, 1000 frames to PPM: ffmpeg (its default threads) vs convert
#   png       640x480 camera-like (ffmpeg testsrc2 with noise), 300 frames to
#             PNG: ffmpeg's PNG encoder vs convert --format png; time and
#             total size, and ffmpeg encoding convert's own pictures (the same
#             pixels, so the sizes compare the encoders alone)
#   layouts   1280x720, 60 frames of ffmpeg's testsrc2 in every layout: convert
#             -j 1 -o - of each against uyvy422 (the same pixels); uyvy422
#             and yuv420p with --matrix bt709 against exact
#   jpeg      640x480 camera-like, 300 frames, and 1280x720 testsrc2, 60 frames,
#             to JPEG: ffmpeg's -c:v mjpeg to image2 vs convert --format jpeg
#             (quality 90, and 75); time and total size
#   memory    peak resident memory of convert -j 1, 4 and every core, 100 vs
#             10000 frames, to files and to a pipe; of noise over 100 and
#             10000 frames, from a file and from a pipe
set -euo pipefail

rounds=7
out=/dev/shm/lumbrook-streams
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$src/build/bench-streams
sections="lumbrook jobs hd ffmpeg png jpeg memory"
fresh=0
while getopts "r:o:b:s:fh" opt; do
    case $opt in
        r) rounds=$OPTARG ;;
        o) out=$OPTARG ;;
        b) build=$(realpath -m "$OPTARG") ;;
        s) sections=$OPTARG ;;
        f) fresh=1 ;;
        *) sed -n '2,39p' "${BASH_SOURCE[0]}"; exit 2 ;;
    esac
done

fs=$(stat -f -c %T "$(dirname "$out")" 2>/dev/null || echo unknown)
[ "$fs" = tmpfs ] || echo "note: $(dirname "$out") is on $fs, not tmpfs; the figures include its write costs"

echo "building Release binaries in $build"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLUMBROOK_BUILD_TESTS=OFF -DLUMBROOK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j4 --target lumbrook kelimage_cli make_stream >/dev/null
# The N-thread floor, built as it is (the bench directory needs Google
# Benchmark, which the rest of this script does not).
c++ -O2 -std=c++17 -pthread -o "$build/io_floor_sys" "$src/bench/io_floor_sys.cpp"
lumbrook=$build/app/lumbrook
kelimage=$build/cli/kelimage
cores=$(nproc)
have_ffmpeg=0
command -v ffmpeg >/dev/null 2>&1 && have_ffmpeg=1

mkdir -p "$out"
stream=$out/stream.yuv
[ -f "$stream" ] && [ "$(stat -c %s "$stream")" -eq $((153600 * 1000)) ] || "$build/tools/make_stream" "$stream" 1000

echo "date: $(date -u +%Y-%m-%d)  cores: $cores  cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "rounds: $rounds (alternating, after one warm-up round)  output: $out ($fs)$([ "$fresh" = 1 ] && echo ", emptied before every run")"

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# section TITLE NAME=COMMAND ...: times the commands in alternating rounds,
# each in its own directory $out/runs/NAME (its working directory), and
# prints them with their ratio to the first.
section() {
    local title=$1
    shift
    local names=() commands=() entry name
    for entry in "$@"; do
        names+=("${entry%%=*}")
        commands+=("${entry#*=}")
    done
    declare -A times=()
    local r i start end
    for ((r = -1; r < rounds; r++)); do
        for i in "${!names[@]}"; do
            mkdir -p "$out/runs/${names[$i]}"
            [ "$fresh" = 1 ] && find "$out/runs/${names[$i]}" -maxdepth 1 -name 'rgb_*' -delete
            start=$EPOCHREALTIME
            (cd "$out/runs/${names[$i]}" && eval "${commands[$i]}") </dev/null >/dev/null
            end=$EPOCHREALTIME
            [ "$r" -ge 0 ] && times[$i]+="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) * 1000 }') "
        done
    done
    echo
    echo "== $title"
    printf "%-22s %10s %10s %10s %10s\n" command "median ms" "min ms" "max ms" "ratio"
    local ref m lo hi
    ref=$(echo "${times[0]}" | median)
    for i in "${!names[@]}"; do
        m=$(echo "${times[$i]}" | median)
        lo=$(echo "${times[$i]}" | tr ' ' '\n' | grep . | sort -g | head -1)
        hi=$(echo "${times[$i]}" | tr ' ' '\n' | grep . | sort -g | tail -1)
        printf "%-22s %10.1f %10.1f %10.1f %10.3f\n" "${names[$i]}" "$m" "$lo" "$hi" "$(awk -v a="$m" -v b="$ref" 'BEGIN { print a / b }')"
    done
    echo "(ratio: median time over the first command's median time)"
}

K="'$kelimage' convert -q"
for s in $sections; do
    case $s in
        lumbrook)
            mkdir -p "$out/runs/lumbrook"
            cp "$stream" "$out/runs/lumbrook/stream.yuv"
            section "320x240, 1000 frames to PPM: lumbrook vs convert -j 1" \
                "lumbrook='$lumbrook'" "convert-j1=$K -j 1 -s 320x240 '$stream'"
            ;;
        jobs)
            specs=("convert-j1=$K -j 1 -s 320x240 '$stream'" "convert-j2=$K -j 2 -s 320x240 '$stream'" "convert-j4=$K -j 4 -s 320x240 '$stream'"
                   "convert-j8=$K -j 8 -s 320x240 '$stream'" "convert-j$cores=$K -j $cores -s 320x240 '$stream'")
            section "320x240, 1000 frames to PPM: jobs" "${specs[@]}"
            ;;
        hd | floor)
            hd=$out/hd.yuv
            if [ ! -f "$hd" ]; then
                if [ "$have_ffmpeg" = 1 ]; then
                    ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 100 \
                        -pix_fmt uyvy422 -f rawvideo "$hd"
                else
                    head -c $((1920 * 1080 * 2 * 100)) /dev/urandom >"$hd"
                fi
            fi
            if [ "$s" = hd ]; then
                specs=("hd-j1=$K -s 1920x1080 -j 1 '$hd'" "hd-j4=$K -s 1920x1080 -j 4 '$hd'"
                       "hd-j8=$K -s 1920x1080 -j 8 '$hd'" "hd-j$cores=$K -s 1920x1080 -j $cores '$hd'")
                section "1920x1080, 100 frames to PPM: jobs" "${specs[@]}"
                continue
            fi
            for n in 4 8 15; do
                mkdir -p "$out/runs/floor-j$n" && ln -sf "$hd" "$out/runs/floor-j$n/stream.yuv"
                section "1920x1080, 100 frames to PPM: convert -j $n against the $n-thread syscall floor" \
                    "floor-j$n='$build/io_floor_sys' -j $n -s 1920x1080" "convert-j$n=$K -s 1920x1080 -j $n '$hd'"
            done
            ;;
        bigmemory)
            uhd=$out/uhd.yuv
            [ -f "$uhd" ] || head -c $((3840 * 2160 * 2 * 30)) /dev/urandom >"$uhd"
            echo
            echo "== peak resident memory (kB, /usr/bin/time %M), 3840x2160, 30 frames, from a file to pictures"
            for jobs in 8 15; do
                rm -rf "$out/mem" && mkdir -p "$out/mem"
                printf "%-34s %10s\n" "-j $jobs" "$(/usr/bin/time -f %M "$kelimage" convert -q -s 3840x2160 -j "$jobs" "$uhd" -o "$out/mem" 2>&1 >/dev/null | tail -1)"
            done
            rm -rf "$out/mem"
            ;;
        layouts)
            [ "$have_ffmpeg" = 1 ] || { echo "ffmpeg not installed: no layouts section"; continue; }
            specs=()
            for f in uyvy422 yuyv422 yvyu422 yuv420p nv12 nv21 yuv422p nv16 yuv444p gray; do
                [ -f "$out/cap_$f.yuv" ] || ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 \
                    -frames:v 60 -pix_fmt "$f" -f rawvideo "$out/cap_$f.yuv" || continue
                specs+=("$f=$K -j 1 -s 1280x720 --layout $f -o - '$out/cap_$f.yuv'")
            done
            section "1280x720, 60 frames, convert -j 1 -o -: each layout against uyvy422" "${specs[@]}"
            section "1280x720, 60 frames, convert -j 1 -o -: --matrix bt709 against exact" \
                "uyvy-exact=$K -j 1 -s 1280x720 -o - '$out/cap_uyvy422.yuv'" \
                "uyvy-bt709=$K -j 1 -s 1280x720 --matrix bt709 -o - '$out/cap_uyvy422.yuv'" \
                "i420-exact=$K -j 1 -s 1280x720 --layout yuv420p -o - '$out/cap_yuv420p.yuv'" \
                "i420-bt709=$K -j 1 -s 1280x720 --layout yuv420p --matrix bt709 -o - '$out/cap_yuv420p.yuv'"
            ;;
        ffmpeg)
            [ "$have_ffmpeg" = 1 ] || { echo "ffmpeg not installed: no ffmpeg section"; continue; }
            section "320x240, 1000 frames to PPM: ffmpeg (default threads) vs convert" \
                "ffmpeg=ffmpeg -nostdin -loglevel error -y -f rawvideo -pix_fmt uyvy422 -s 320x240 -i '$stream' -f image2 rgb_%04d.ppm" \
                "convert=$K -s 320x240 '$stream'" "convert-j1=$K -j 1 -s 320x240 '$stream'"
            ;;
        png)
            [ "$have_ffmpeg" = 1 ] || { echo "ffmpeg not installed: no PNG section"; continue; }
            cam=$out/camera.yuv
            [ -f "$cam" ] || ffmpeg -nostdin -loglevel error -y -f lavfi \
                -i "testsrc2=size=640x480:rate=25,noise=alls=6:allf=t" -frames:v 300 -pix_fmt uyvy422 -f rawvideo "$cam"
            mkdir -p "$out/runs/same-pixels" "$out/ppm"
            "$kelimage" convert -q -s 640x480 "$cam" -o "$out/ppm"
            section "640x480 camera-like, 300 frames to PNG: ffmpeg's encoder (default threads, -pred none, zlib level 6) vs convert (--png-level 1)" \
                "ffmpeg=ffmpeg -nostdin -loglevel error -y -f rawvideo -pix_fmt uyvy422 -s 640x480 -i '$cam' -f image2 rgb_%04d.png" \
                "convert=$K -s 640x480 --format png '$cam'" \
                "convert-level6=$K -s 640x480 --format png --png-level 6 '$cam'" \
                "ffmpeg-same-pixels=ffmpeg -nostdin -loglevel error -y -f image2 -i '$out/ppm/rgb_%04d.ppm' -f image2 rgb_%04d.png"
            echo "total size of the 300 pictures:"
            for d in ffmpeg convert convert-level6 ffmpeg-same-pixels; do
                printf "  %-22s %12d bytes\n" "$d" "$(cat "$out/runs/$d"/rgb_*.png | wc -c)"
            done
            echo "(ffmpeg converts with its own matrix and range, so its pictures differ from convert's;"
            echo " ffmpeg-same-pixels encodes convert's own pictures: the size an encoder gets from the same pixels)"
            ;;
        jpeg)
            [ "$have_ffmpeg" = 1 ] || { echo "ffmpeg not installed: no JPEG section"; continue; }
            cam=$out/camera.yuv
            [ -f "$cam" ] || ffmpeg -nostdin -loglevel error -y -f lavfi \
                -i "testsrc2=size=640x480:rate=25,noise=alls=6:allf=t" -frames:v 300 -pix_fmt uyvy422 -f rawvideo "$cam"
            hd=$out/cap_uyvy422.yuv
            [ -f "$hd" ] || ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 \
                -frames:v 60 -pix_fmt uyvy422 -f rawvideo "$hd"
            section "640x480 camera-like, 300 frames to JPEG: ffmpeg -c:v mjpeg (default threads, -q:v 2) vs convert (quality 90)" \
                "ffmpeg-mjpeg=ffmpeg -nostdin -loglevel error -y -f rawvideo -pix_fmt uyvy422 -s 640x480 -i '$cam' -c:v mjpeg -q:v 2 -f image2 rgb_%04d.jpg" \
                "convert-jpeg=$K -s 640x480 --format jpeg '$cam'" \
                "convert-jpeg-q75=$K -s 640x480 --format jpeg --quality 75 '$cam'"
            section "1280x720 testsrc2, 60 frames to JPEG: ffmpeg -c:v mjpeg (default threads, -q:v 2) vs convert (quality 90)" \
                "ffmpeg-mjpeg-hd=ffmpeg -nostdin -loglevel error -y -f rawvideo -pix_fmt uyvy422 -s 1280x720 -i '$hd' -c:v mjpeg -q:v 2 -f image2 rgb_%04d.jpg" \
                "convert-jpeg-hd=$K -s 1280x720 --format jpeg '$hd'"
            echo "total size of the pictures:"
            for d in ffmpeg-mjpeg convert-jpeg convert-jpeg-q75 ffmpeg-mjpeg-hd convert-jpeg-hd; do
                printf "  %-22s %12d bytes\n" "$d" "$(cat "$out/runs/$d"/rgb_*.jpg | wc -c)"
            done
            echo "(ffmpeg's mjpeg encodes 4:2:0 from its own conversion; convert encodes 4:4:4 at quality 90)"
            ;;
        memory)
            small=$out/small.yuv
            big=$out/big.yuv
            [ -f "$small" ] || "$build/tools/make_stream" "$small" 100
            [ -f "$big" ] || "$build/tools/make_stream" "$big" 10000
            echo
            echo "== peak resident memory (kB, /usr/bin/time %M), 320x240"
            printf "%-34s %10s %10s\n" command "100 frames" "10000"
            for jobs in 1 4 "$cores"; do
                for target in files pipe; do
                    row=()
                    for s2 in "$small" "$big"; do
                        rm -rf "$out/mem" && mkdir -p "$out/mem"
                        if [ "$target" = files ]; then
                            row+=("$(/usr/bin/time -f %M "$kelimage" convert -q -j "$jobs" "$s2" -o "$out/mem" 2>&1 >/dev/null | tail -1)")
                        else
                            row+=("$(cat "$s2" | /usr/bin/time -f %M "$kelimage" convert -q -j "$jobs" -o - - 2>&1 >/dev/null | tail -1)")
                        fi
                    done
                    printf "%-34s %10s %10s\n" "-j $jobs, $target" "${row[0]}" "${row[1]}"
                done
            done
            rm -rf "$out/mem"
            # noise keeps a few numbers a pixel, whatever the frame count (a
            # pipe's frames go through a temporary file in TMPDIR).
            for target in file pipe; do
                row=()
                for n in 100 10000; do
                    if [ "$target" = file ]; then
                        row+=("$(/usr/bin/time -f %M "$kelimage" noise --planes yuv --frames "$n" "$big" 2>&1 >/dev/null | tail -1)")
                    else
                        row+=("$( (cat "$big" 2>/dev/null || true) | TMPDIR=$out /usr/bin/time -f %M "$kelimage" noise --planes yuv --frames "$n" - 2>&1 >/dev/null | tail -1)")
                    fi
                done
                printf "%-34s %10s %10s\n" "noise --planes yuv, $target" "${row[0]}" "${row[1]}"
            done
            ;;
        *) echo "unknown section $s"; exit 2 ;;
    esac
done
# The pictures of every command (gigabytes of a tmpfs) are not kept.
rm -rf "$out/runs"
