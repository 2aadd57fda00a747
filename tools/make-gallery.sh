#!/usr/bin/env bash
# Makes the README's gallery in docs/ from the project's own outputs:
# frame 10 of the sample stream as converted, the same frame rotated by 30
# degrees, and the rotated frame fitted into a 200-pixel square by the mean
# (key-colour pixels left out) and by the median.
#
#   tools/make-gallery.sh [BUILD_DIR]      (default build/default, already built)
#
# Needs netpbm's pnmtopng (Debian: netpbm) for the last step, PPM to PNG.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/default}" && pwd)
command -v pnmtopng >/dev/null || { echo "make-gallery: pnmtopng not found (apt-get install netpbm)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$build/tools/make_stream" stream.yuv 10
"$build/app/lumbrook" </dev/null >/dev/null
cp rgb_0010.ppm frame.ppm
"$build/cli/kelimage" rotate frame.ppm rotated.ppm 30
"$build/cli/kelimage" resize rotated.ppm mean.ppm 200 0 --mean
"$build/cli/kelimage" resize rotated.ppm median.ppm 200 0 --median

mkdir -p "$top/docs"
for name in frame rotated mean median; do
  pnmtopng -compression 9 "$name.ppm" >"$top/docs/$name.png" 2>/dev/null
done
echo "make-gallery: wrote docs/frame.png, docs/rotated.png, docs/mean.png, docs/median.png"
