#!/usr/bin/env bash
# Installs the project from a configured build directory into a temporary
# prefix, then builds and runs the consumer project against it, once through
# the CMake package and once through pkg-config: the C++ layer's round trip
# (main.cpp), and a C program (formats.c, built with cc) and a C++ program
# (formats.cpp) that read a PNG, a PAM, a plain PPM and a 16-bit PPM, whose
# pixels must be those of netpbm (pngtopam / pamtopnm, then pamdepth 255),
# and a C program (abi.c) that checks the library's version against the
# headers' and the structs an older and a newer program would pass.
#   tests/consumer/run.sh <build dir>
set -euo pipefail
build=${1:?usage: run.sh <build dir>}
here=$(cd "$(dirname "$0")" && pwd)
data="$here/../data/formats"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -x "$work/prefix/bin/lumbrook"
test -f "$work/prefix/share/man/man1/lumbrook.1" && test -f "$work/prefix/share/man/man1/kelimage.1"
for header in KelExport.h KelImage.h KelImageCore.h KelFormats.h KelWrite.h KelWorkers.h KelCapture.h Image.h compat/KelImage.h; do
  test -f "$work/prefix/include/kelimage/$header"
done

# The pictures, and what netpbm reads in them at maximum value 255; PNG
# where the installed library has it (a cross build has no libspng).
inputs=("$data/netpbm-rgb.pam" "$data/netpbm-plain.ppm" "$data/netpbm-noise16.ppm")
netpbm=0
if command -v pngtopam >/dev/null && command -v pamdepth >/dev/null; then netpbm=1; fi
expected() {  # expected IN: what netpbm reads, as binary PNM of maxval 255
  case "$1" in
    *.png) pngtopam "$1" | pamdepth 255 | pamtopnm ;;
    *) pamtopnm <"$1" | pamdepth 255 ;;
  esac
}
# check NAME PROGRAM...: runs the program on every input, compares with netpbm
# (or, without it, with the fixtures' expected pictures).
check() {
  local name=$1; shift
  local args=() i=0
  for in in "${inputs[@]}"; do args+=("$in" "$work/$name-$i.pnm"); i=$((i + 1)); done
  "$@" "${args[@]}"
  i=0
  for in in "${inputs[@]}"; do
    if [ "$netpbm" = 1 ]; then
      expected "$in" | cmp -s - "$work/$name-$i.pnm" || { echo "consumer: $name: $in differs from netpbm" >&2; exit 1; }
    else
      cmp -s "$(ls "$in".expected.* | head -n 1)" "$work/$name-$i.pnm" || { echo "consumer: $name: $in differs" >&2; exit 1; }
    fi
    i=$((i + 1))
  done
}

cmake -S "$here" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build" >/dev/null
(cd "$work" && ./build/consumer cmake.pgm)
"$work/build/consumer-abi"
if "$work/build/consumer-c" --png; then inputs+=("$data/im-rgb8.png" "$data/netpbm-grey16.png"); fi
check cmake-c "$work/build/consumer-c"
check cmake-cxx "$work/build/consumer-cxx"

# A capture converted from C (capture.c) gives the installed tool's
# pictures: a sized name, and a capture of no size refused with its reason.
head -c $((40 * 24 * 3 / 2 * 5)) /dev/urandom >"$work/cam_40x24_nv12.yuv"
head -c 4096 /dev/urandom >"$work/plain.yuv"
# check_capture PROGRAM: the program's pictures against the tool's.
check_capture() {
  rm -rf "$work/c-out" "$work/t-out" && mkdir "$work/c-out" "$work/t-out"
  "$1" "$work/cam_40x24_nv12.yuv" "$work/c-out" >/dev/null
  "$work/prefix/bin/kelimage" convert -q -o "$work/t-out" "$work/cam_40x24_nv12.yuv"
  diff -r "$work/c-out" "$work/t-out" >/dev/null || { echo "consumer: $1's pictures differ from the tool's" >&2; exit 1; }
  [ "$(ls "$work/c-out" | wc -l)" = 5 ] || { echo "consumer: $1 wrote $(ls "$work/c-out" | wc -l) pictures, not 5" >&2; exit 1; }
  if "$1" "$work/plain.yuv" "$work/c-out" 2>"$work/refused.err"; then echo "consumer: a capture of no size was read" >&2; exit 1; fi
  grep -q "no frame size is given" "$work/refused.err" || { echo "consumer: no reason for a capture of no size" >&2; exit 1; }
}
check_capture "$work/build/capture-c"

libdir=$(ls -d "$work"/prefix/lib*/pkgconfig | head -n 1)
export PKG_CONFIG_PATH="$libdir"
# A shared library resolves its own dependencies; a static one takes them
# from Requires.private (pkg-config --static).
static=--static
[ -n "$(ls "$work"/prefix/lib*/libkelimage.so 2>/dev/null)" ] && static=
# pkg-config gives no run path: a shared library is found through this.
export LD_LIBRARY_PATH="$(ls -d "$work"/prefix/lib* | head -n 1)${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
c++ -std=c++17 -o "$work/consumer-pc" "$here/main.cpp" $(pkg-config $static --cflags --libs kelimage)
(cd "$work" && ./consumer-pc pkgconfig.pgm)
cc -std=c11 -Wall -Wextra -Werror -o "$work/consumer-c-pc" "$here/formats.c" $(pkg-config $static --cflags --libs kelimage)
c++ -std=c++17 -o "$work/consumer-cxx-pc" "$here/formats.cpp" $(pkg-config $static --cflags --libs kelimage)
cc -std=c11 -Wall -Wextra -Werror -o "$work/consumer-abi-pc" "$here/abi.c" $(pkg-config $static --cflags --libs kelimage)
"$work/consumer-abi-pc"
check pc-c "$work/consumer-c-pc"
cc -std=c11 -Wall -Wextra -Werror -o "$work/capture-c-pc" "$here/capture.c" $(pkg-config $static --cflags --libs kelcapture)
check_capture "$work/capture-c-pc"
check pc-cxx "$work/consumer-cxx-pc"
# With a shared build installed, every consumer loads it.
if [ -z "$static" ]; then
  for program in build/consumer build/consumer-c build/consumer-cxx build/consumer-abi consumer-pc consumer-c-pc \
      consumer-cxx-pc consumer-abi-pc; do
    # grep reads all of ldd's output: with pipefail, grep -q quitting early
    # can fail the pipe with ldd's SIGPIPE.
    ldd "$work/$program" | grep 'libkelimage\.so' >/dev/null || { echo "consumer: $program is not linked to libkelimage.so"; exit 1; }
  done
  for program in build/capture-c capture-c-pc; do
    ldd "$work/$program" | grep 'libkelcapture\.so' >/dev/null || { echo "consumer: $program is not linked to libkelcapture.so"; exit 1; }
  done
fi
echo "consumer: installed package works through CMake and pkg-config, from C and C++ (${#inputs[@]} pictures as netpbm reads them; a capture converted from C as the tool converts it; structs of older and newer programs)"
