#!/usr/bin/env bash
# Makes the seeds of real files, a few hundred bytes each, from ffmpeg's
# test pictures through the kelimage tool, netpbm, cjpeg and ffmpeg:
#
#   bash fuzz/make-seeds.sh KELIMAGE
#
# KELIMAGE is a built kelimage tool (build/default/cli/kelimage). Writes
# into the seed folders of corpus/ (PNM, PAM, JPEG, TIFF, the captures, the
# streams named by size and layout, the name patterns) and replaces only
# the files it makes; png/ and the hand-made seeds are left alone. Needs
# ffmpeg, netpbm and libjpeg-turbo-progs (cjpeg).
set -euo pipefail

if [ $# -ne 1 ] || [ ! -x "$1" ]; then
    echo "usage: make-seeds.sh KELIMAGE (a built kelimage tool)" >&2
    exit 2
fi
kelimage="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/corpus"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

ff() { ffmpeg -nostdin -loglevel error -y "$@"; }

# rawvideo frames of FMT and size WxH into FILE; ffmpeg writes no nv16, so
# that is yuv422p with its chroma planes interleaved.
raw() {  # raw FMT WxH FRAMES FILE
    if [ "$1" != nv16 ]; then
        ff -f lavfi -i "testsrc2=size=$2" -frames:v "$3" -pix_fmt "$1" -f rawvideo "$4"
        return
    fi
    ff -f lavfi -i "testsrc2=size=$2" -frames:v "$3" -pix_fmt yuv422p -f rawvideo "$4.planar"
    python3 - "$2" "$4.planar" "$4" <<'PY'
import sys
w, h = map(int, sys.argv[1].split("x"))
data = open(sys.argv[2], "rb").read()
luma, chroma = w * h, (w // 2) * h
out = bytearray()
for at in range(0, len(data), luma + 2 * chroma):
    out += data[at:at + luma]
    u = data[at + luma:at + luma + chroma]
    v = data[at + luma + chroma:at + luma + 2 * chroma]
    for i in range(chroma):
        out += bytes((u[i], v[i]))
open(sys.argv[3], "wb").write(out)
PY
}

# Pictures: ffmpeg's testsrc2, 16 x 12 and 13 x 7 (an odd width).
ff -f lavfi -i testsrc2=size=16x12 -frames:v 1 -pix_fmt rgb24 colour.ppm
ff -f lavfi -i testsrc2=size=13x7 -frames:v 1 -pix_fmt rgb24 odd.ppm
ppmtopgm colour.ppm >grey.pgm
ppmtopgm odd.ppm >odd.pgm

# PNM, every magic number: plain and raw, maximum values 1, 255, 65535.
out="$here/pnm_formats"
pamditherbw -dither8 odd.pgm | pamtopnm >"$out/netpbm-odd-width.pbm"
pamditherbw -dither8 grey.pgm | pamtopnm | pnmtoplainpnm >"$out/netpbm-dither-plain.pbm"
pnmtoplainpnm grey.pgm >"$out/netpbm-plain.pgm"
cp odd.pgm "$out/netpbm-odd.pgm"
pamdepth 65535 odd.pgm >"$out/netpbm-odd16.pgm"
pamdepth 1 grey.pgm >"$out/netpbm-maxval1.pgm"
pnmtoplainpnm odd.ppm >"$out/netpbm-odd-plain.ppm"
cp odd.ppm "$out/ffmpeg-odd.ppm"
pamdepth 65535 odd.ppm >"$out/netpbm-odd16.ppm"
pamdepth 31 odd.ppm >"$out/netpbm-maxval31.ppm"
"$kelimage" mirror colour.ppm "$out/kelimage-mirror.ppm"
"$kelimage" rotate grey.pgm "$out/kelimage-rotate.pgm" 90
cat odd.pgm odd.pgm >"$out/netpbm-two-pictures.pgm"

# PAM: netpbm's of odd widths, 8 and 16 bits.
out="$here/pam"
pamtopam <odd.pgm >"$out/netpbm-odd-grey.pam"
pamtopam <odd.ppm >"$out/netpbm-odd-rgb.pam"
pamdepth 65535 odd.ppm | pamtopam >"$out/netpbm-odd-rgb16.pam"

# JPEG: every sampling factor cjpeg offers, progressive, grey, arithmetic,
# restart markers, each DCT, optimised tables, RGB and ffmpeg's MJPEG.
out="$here/jpeg"
for s in 1x1 2x1 1x2 2x2 4x1 1x4 3x1 3x2 4x2; do
    cjpeg -quality 75 -sample "$s" colour.ppm >"$out/cjpeg-sample-$s.jpg"
done
cjpeg -grayscale -progressive grey.pgm >"$out/cjpeg-grey-progressive.jpg"
cjpeg -arithmetic -progressive colour.ppm >"$out/cjpeg-arithmetic-progressive.jpg"
cjpeg -restart 1B -sample 2x1 odd.ppm >"$out/cjpeg-restart-odd.jpg"
cjpeg -dct float -optimize -quality 20 odd.ppm >"$out/cjpeg-float-optimize.jpg"
cjpeg -dct fast -smooth 30 -quality 95 colour.ppm >"$out/cjpeg-fast-smooth.jpg"
cjpeg -rgb colour.ppm >"$out/cjpeg-rgb.jpg"
cjpeg -quality 100 -sample 1x1 -progressive odd.ppm >"$out/cjpeg-444-progressive.jpg"
ff -i colour.ppm -pix_fmt yuvj422p -q:v 5 "$out/ffmpeg-mjpeg-422.jpg"
ff -i odd.ppm -pix_fmt yuvj444p -q:v 3 "$out/ffmpeg-mjpeg-444.jpg"

# TIFF: netpbm's and the tool's in each compression, 16 bits, 1-bit fax
# coding, min-is-white; ImageMagick's tiles and separate planes where it is
# installed.
out="$here/tiff"
mkdir -p "$out"
pnmtotiff -lzw -predictor 2 odd.ppm >"$out/netpbm-lzw-odd.tif" 2>/dev/null
pnmtotiff -packbits -rowsperstrip 2 odd.pgm >"$out/netpbm-packbits-grey.tif" 2>/dev/null
pnmtotiff -miniswhite -flate odd.pgm >"$out/netpbm-miniswhite.tif" 2>/dev/null
pamdepth 65535 odd.ppm | pnmtotiff -truecolor -none >"$out/netpbm-rgb16.tif" 2>/dev/null
pgmtopbm -threshold odd.pgm | pnmtotiff -g4 >"$out/netpbm-g4.tif" 2>/dev/null
"$kelimage" mirror odd.ppm "$out/kelimage-deflate.tif" --compression deflate
if convert -version 2>/dev/null | grep -q ImageMagick; then
    convert odd.ppm -compress Zip -define tiff:tile-geometry=16x16 "$out/imagemagick-tiles.tif"
    convert odd.ppm -interlace Plane -alpha on -compress RLE "$out/imagemagick-planes-alpha.tif"
    convert odd.ppm -colors 6 -type Palette "$out/imagemagick-palette.tif"
fi

# Captures for fuzz_capture: a byte that picks raw frames' layout and size
# (see fuzz_capture.cpp), then the stream. YUV4MPEG2 from ffmpeg in every
# chroma form, with ffmpeg's own X fields, and ones edited to carry other
# tags, comments (X fields) and parameters on FRAME lines.
out="$here/capture"
y4m() {  # y4m PIX_FMT FILE: three 16 x 8 frames
    ff -f lavfi -i testsrc2=size=16x8:rate=25 -frames:v 3 -pix_fmt "$1" -f yuv4mpegpipe "$2"
}
seed() {  # seed FILE: the file after a zero byte
    { printf '\0'; cat "$1"; }
}
for fmt in yuv420p yuv422p yuv444p gray; do
    y4m "$fmt" "$fmt.y4m"
    seed "$fmt.y4m" >"$out/ffmpeg-$fmt.y4m"
done
sed '1s/ C420jpeg / C420mpeg2 /; 1s/ F25:1 Ip A1:1 / F30000:1001 Ib A10:11 XCOMMENT=made-by-hand /' yuv420p.y4m >tagged.y4m
seed tagged.y4m >"$out/tagged-420mpeg2.y4m"
sed '1s/ C420jpeg / C420paldv /; 1s/ Ip / Im /; s/^FRAME$/FRAME Ip XFRAME=1/' yuv420p.y4m >frames.y4m
seed frames.y4m >"$out/frame-params-420paldv.y4m"
sed '1s/ C444 / C444 X /; 1s/$/ Xtrailing/' yuv444p.y4m >x.y4m
seed x.y4m >"$out/x-fields-444.y4m"
# Raw frames: the first byte chosen for the largest frame of each layout.
layouts=(uyvy422 yuyv422 yvyu422 yuv420p nv12 nv21 yuv422p nv16 yuv444p gray)
for i in "${!layouts[@]}"; do
    best=-1 area=0
    for b in $(seq 0 255); do
        [ $((b % 10)) -eq "$i" ] || continue
        w=$((2 * (1 + (b >> 4) % 8))) h=$((1 + (b >> 1) % 8))
        if [ $((w * h)) -gt "$area" ]; then best=$b area=$((w * h)) bw=$w bh=$h; fi
    done
    fmt=${layouts[$i]}
    raw "$fmt" "${bw}x${bh}" 2 raw
    { printf "\\$(printf %03o "$best")"; cat raw; printf 'tail'; } >"$out/ffmpeg-raw-$fmt"
done

# Streams named by their size and layout, for fuzz_stream_names: the name,
# a line feed, the stream.
out="$here/stream_names"
mkdir -p "$out"
named() {  # named SEED NAME FMT WxH: two frames of FMT
    raw "$3" "$4" 2 raw
    { printf '%s\n' "$2"; cat raw; } >"$out/$1"
}
named nv12 cam_16x8_nv12.yuv nv12 16x8
named yuy2-alias dir/sub/16X6-yuy2-capture.raw yuyv422 16x6
named i420 clip.i420.8x4.yuv yuv420p 8x4
named gray 'gray 6x2 (copy).y' gray 6x2
named two-sizes 0x0_12x4_4x4_yuv444p.yuv yuv444p 12x4
named default-layout 10x2.yuv uyvy422 10x2
named two-layouts 8x2_nv12_nv21.yuv nv21 8x2
named leading-zeros frame_0008x0004_nv16.bin nv16 8x4
named long-digits 1234567890x2_4x2_yvyu422.yuv yvyu422 4x2
{ printf 'noname.yuv\n'; head -c 64 raw; } >"$out/no-size"
{ printf 'capture_640x480_nv12.y4m\n'; cat yuv422p.y4m; } >"$out/y4m-named"

# Name patterns for fuzz_name_pattern: a picture number (eight bytes,
# little-endian) and a pattern.
out="$here/name_pattern"
mkdir -p "$out"
pattern() {  # pattern SEED NUMBER PATTERN
    python3 -c 'import struct,sys; sys.stdout.buffer.write(struct.pack("<q", int(sys.argv[1])) + sys.argv[2].encode())' \
        "$2" "$3" >"$out/$1"
}
pattern default 1 'rgb_%4.4d.ppm'
pattern plain 0 '%d'
pattern left 42 'frame %-8d end.png'
pattern zero-negative -5 '%08d.jpg'
pattern plus 7 '%+d.pgm'
pattern space 123 '% 5i.ppm'
pattern no-digits 0 'x%.0d.ppm'
pattern percent 99 '%%_%u_%%.pnm'
pattern widest 9223372036854775807 '%64.64d'
pattern lowest -9223372036854775808 '%-+64d|'
pattern zero-precision 3 '%010.3d.jpeg'
