#!/usr/bin/env bash
# Makes the stream commands' pictures in docs/ with ffmpeg's test sources
# as the capture: one frame of ffmpeg's testsrc at 640 x 480 in YUYV as
# kelimage convert gives it (by the formula and by BT.601) and as ffmpeg's own
# conversion gives it, and the
# noise map of a moving, grainy testsrc2 stream.
#
#   tools/make-stream-gallery.sh [BUILD_DIR]   (default build/default, already built)
#
# Needs ffmpeg.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/default}" && pwd)
command -v ffmpeg >/dev/null || { echo "make-stream-gallery: ffmpeg not found (apt-get install ffmpeg)" >&2; exit 1; }
kelimage=$build/cli/kelimage

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
ff() { ffmpeg -nostdin -loglevel error -y "$@"; }

# A capture piped straight in: ffmpeg writes raw YUYV, kelimage reads it.
ff -f lavfi -i testsrc=size=640x480:rate=25 -frames:v 1 -pix_fmt yuyv422 -f rawvideo - |
    "$kelimage" convert -s 640x480 --layout yuyv --format png --png-level 9 -o . -
# The same frame by the standard matrix ffmpeg uses for it (BT.601, limited
# range), correctly rounded.
ff -f lavfi -i testsrc=size=640x480:rate=25 -frames:v 1 -pix_fmt yuyv422 -f rawvideo - |
    "$kelimage" convert -s 640x480 --layout yuyv --matrix bt601 --format png --png-level 9 --name bt601_%d.png -o . -
# ffmpeg's own conversion of the same frame, for comparison.
ff -f lavfi -i testsrc=size=640x480:rate=25 -frames:v 1 -pix_fmt yuyv422 -f rawvideo capture.yuv
ff -f rawvideo -pix_fmt yuyv422 -s 640x480 -i capture.yuv -frames:v 1 ffmpeg.png

# Thirty frames of a moving pattern with temporal grain; the map shows the
# grain as dark grey and whatever moves brighter.
ff -f lavfi -i "testsrc2=size=640x480:rate=25,noise=alls=10:allf=t" -frames:v 30 -pix_fmt uyvy422 -f rawvideo noisy.yuv
"$kelimage" noise -s 640x480 --frames 30 --map noise-map.png noisy.yuv | tee noise.txt

mkdir -p "$top/docs"
cp rgb_0001.png "$top/docs/capture-convert.png"
cp bt601_1.png "$top/docs/capture-bt601.png"
cp ffmpeg.png "$top/docs/capture-ffmpeg.png"
cp noise-map.png "$top/docs/noise-map.png"
echo "make-stream-gallery: wrote docs/capture-convert.png, docs/capture-bt601.png, docs/capture-ffmpeg.png, docs/noise-map.png"
