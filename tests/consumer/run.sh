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

libdir=$(ls -d "$work"/prefix/lib*/pkgconfig | head -n 1)
export PKG_CONFIG_PATH="$libdir"
c++ -std=c++17 -o "$work/consumer-pc" "$here/main.cpp" $(pkg-config --cflags --libs kelimage)
(cd "$work" && ./consumer-pc pkgconfig.pgm)
echo "consumer: installed package works through CMake and pkg-config"
