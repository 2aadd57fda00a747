#!/usr/bin/env bash
# Installs the project from a configured build directory into a temporary
# prefix, then builds and runs the consumer project against it, once through
# the CMake package and once through pkg-config.
#   tests/consumer/run.sh <build dir>
set -euo pipefail
build=${1:?usage: run.sh <build dir>}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -x "$work/prefix/bin/lumbrook"
test -f "$work/prefix/include/kelimage/KelImage.h"
test -f "$work/prefix/include/kelimage/KelImageCore.h"
test -f "$work/prefix/include/kelimage/Image.h"

cmake -S "$here" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build" >/dev/null
(cd "$work" && ./build/consumer cmake.pgm)

pcdir=$(ls -d "$work"/prefix/lib*/pkgconfig | head -n 1)
export PKG_CONFIG_PATH="$pcdir"
c++ -std=c++17 -o "$work/consumer-pc" "$here/main.cpp" $(pkg-config --cflags --libs kelimage)
# A shared libkelimage in a prefix of its own is found as users find it,
# through the loader's path.
export LD_LIBRARY_PATH="$(dirname "$pcdir")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
(cd "$work" && ./consumer-pc pkgconfig.pgm)
# With a shared build installed, both consumers load it.
if ls "$(dirname "$pcdir")"/libkelimage.so* >/dev/null 2>&1; then
  for program in build/consumer consumer-pc; do
    ldd "$work/$program" | grep -q 'libkelimage\.so' || { echo "consumer: $program is not linked to libkelimage.so"; exit 1; }
  done
fi
echo "consumer: installed package works through CMake and pkg-config"
