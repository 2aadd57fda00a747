#!/usr/bin/env bash
# Remakes the picture fixtures of this folder with netpbm (11.1) and
# ImageMagick (6.9): small inputs of every kind the tool reads, and for each
# input NAME its NAME.expected.pgm or NAME.expected.ppm, the picture netpbm's own reader
# gives reduced to maximum value 255 by pamdepth. Run from anywhere; needs
# netpbm and imagemagick. The committed files were made by this script.
set -euo pipefail
cd "$(dirname "$0")"
rm -f ./*.pgm ./*.ppm ./*.pbm ./*.pam ./*.png
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
w=13 h=7

# Sources, all written by netpbm: 16-bit, 8-bit and odd-maximum noise.
noise() { pgmnoise -maxval "$1" -randomseed "$2" $w $h; }
noise 65535 1 >"$tmp/r16"; noise 65535 2 >"$tmp/g16"; noise 65535 3 >"$tmp/b16"
rgb3toppm "$tmp/r16" "$tmp/g16" "$tmp/b16" >"$tmp/c16.ppm"
noise 65535 4 >"$tmp/n16.pgm"
noise 255 5 >"$tmp/r8"; noise 255 6 >"$tmp/g8"; noise 255 7 >"$tmp/b8"
rgb3toppm "$tmp/r8" "$tmp/g8" "$tmp/b8" >"$tmp/c8.ppm"
noise 255 8 >"$tmp/n8.pgm"
noise 255 9 >"$tmp/alpha.pgm"

# netpbm
cp "$tmp/n16.pgm" netpbm-noise16.pgm
cp "$tmp/c16.ppm" netpbm-noise16.ppm
noise 1000 10 >netpbm-maxval1000.pgm
pamdepth 65535 "$tmp/c8.ppm" >netpbm-pamdepth65535.ppm
pamdepth 15 "$tmp/n8.pgm" >netpbm-pamdepth15.pgm
pnmtoplainpnm "$tmp/n16.pgm" >netpbm-plain16.pgm
pnmtoplainpnm "$tmp/c8.ppm" >netpbm-plain.ppm
pgmtopbm -threshold "$tmp/n8.pgm" >netpbm-bits.pbm
pnmtoplainpnm netpbm-bits.pbm >netpbm-plain.pbm
pamtopam <"$tmp/c8.ppm" >netpbm-rgb.pam
pamtopam <"$tmp/n16.pgm" >netpbm-grey16.pam
pamtopam <netpbm-bits.pbm >netpbm-blackandwhite.pam
pnmtopng -alpha "$tmp/alpha.pgm" "$tmp/c8.ppm" | pngtopam -alphapam >netpbm-rgb-alpha.pam
pnmtopng -alpha "$tmp/alpha.pgm" "$tmp/n16.pgm" | pngtopam -alphapam >netpbm-grey-alpha16.pam
pnmtopng "$tmp/n8.pgm" >netpbm-grey8.png
pnmtopng "$tmp/n16.pgm" >netpbm-grey16.png
pnmtopng "$tmp/c16.ppm" >netpbm-rgb16.png
pnmtopng -alpha "$tmp/alpha.pgm" "$tmp/c8.ppm" >netpbm-rgb-alpha.png
pnmtopng -interlace "$tmp/c8.ppm" >netpbm-interlaced.png
pnmquant 12 "$tmp/c8.ppm" 2>/dev/null | pnmtopng >netpbm-palette.png
pamdepth 4095 "$tmp/n16.pgm" | pnmtopng >netpbm-sbit12.png  # 16-bit with sBIT 12
# A palette whose entries are all grey, as pnmtopng writes a PGM of few
# levels (netpbm reads it as grey); a 1 x 1 interlaced palette picture,
# whose only pixel lies in the first pass.
pgmnoise -maxval 4 -randomseed 11 $w $h | pamdepth 255 | pnmtopng >netpbm-grey-palette.png
pamcut -width 1 -height 1 "$tmp/c8.ppm" | pnmtopng -interlace >netpbm-palette1-interlaced.png

# ImageMagick
convert "$tmp/c16.ppm" -depth 16 im-depth16.ppm
convert "$tmp/n16.pgm" -depth 16 im-depth16.pgm
convert "$tmp/n8.pgm" -define png:color-type=0 -define png:bit-depth=8 im-grey8.png
convert "$tmp/n8.pgm" -depth 4 -define png:color-type=0 -define png:bit-depth=4 im-grey4.png
convert "$tmp/n8.pgm" -depth 2 -define png:color-type=0 -define png:bit-depth=2 im-grey2.png
convert "$tmp/n8.pgm" -threshold 50% -define png:color-type=0 -define png:bit-depth=1 im-grey1.png
convert "$tmp/n16.pgm" -depth 16 -define png:color-type=0 im-grey16.png
convert "$tmp/n8.pgm" "$tmp/alpha.pgm" -alpha off -compose copy-opacity -composite \
  -define png:color-type=4 im-grey-alpha.png
convert "$tmp/c8.ppm" PNG24:im-rgb8.png
convert "$tmp/c16.ppm" PNG48:im-rgb16.png
convert "$tmp/c8.ppm" "$tmp/alpha.pgm" -alpha off -compose copy-opacity -composite PNG32:im-rgba8.png
convert "$tmp/c16.ppm" "$tmp/alpha.pgm" -alpha off -compose copy-opacity -composite PNG64:im-rgba16.png
convert "$tmp/c8.ppm" -colors 12 PNG8:im-palette.png
convert "$tmp/c8.ppm" -interlace PNG PNG24:im-interlaced.png

# sBIT chunks (significant bits) put by hand into PNGs written above, just
# before the first IDAT: netpbm's reader shifts the samples down to them,
# unless the colour channels disagree.
with_sbit() {  # with_sbit IN OUT BITS...
  python3 - "$@" <<'PY'
import struct, sys, zlib
src, dst, bits = sys.argv[1], sys.argv[2], bytes(int(b) for b in sys.argv[3:])
data = open(src, 'rb').read()
at = data.index(b'IDAT') - 4
chunk = struct.pack('>I', len(bits)) + b'sBIT' + bits + struct.pack('>I', zlib.crc32(b'sBIT' + bits))
open(dst, 'wb').write(data[:at] + chunk + data[at:])
PY
}
with_sbit netpbm-grey8.png sbit-grey8-5.png 5
with_sbit im-grey2.png sbit-grey2-1.png 1
with_sbit im-rgba8.png sbit-rgba8-5558.png 5 5 5 8
with_sbit im-rgb8.png sbit-rgb8-556.png 5 5 6
with_sbit im-grey-alpha.png sbit-grey-alpha-68.png 6 8

# Headers with comments in every place a netpbm header allows one, around
# the raster netpbm wrote.
raster() { tail -c $((w * h * $2)) "$1"; }
{ printf 'P5\n# after the magic\n%d # after the width\n# between the sizes\n%d\n# after the size line\n255\n' $w $h
  raster "$tmp/n8.pgm" 1; } >comments-everywhere.pgm
{ printf 'P6 # on the magic line\n%d\n%d # after the height\n255# against the maximum value\n' $w $h
  raster "$tmp/c8.ppm" 3; } >comments-everywhere.ppm
{ printf 'P5\n%d %d\n# made by x\n255\n' $w $h; raster "$tmp/n8.pgm" 1; } >comment-after-size.pgm

# What netpbm's reader gives for each, at maximum value 255.
for f in *.pgm *.ppm *.pbm *.pam *.png; do
  case "$f" in *.expected.*) continue ;; esac
  if [[ $f == *.png ]]; then pngtopam "$f" >"$tmp/read"; else cp "$f" "$tmp/read"; fi
  pamdepth 255 "$tmp/read" 2>/dev/null >"$tmp/deep"
  depth=$(pamfile "$tmp/deep" | grep -q -e 'PPM\|depth 3\|depth 4\|RGB' && echo 3 || echo 1)
  if [ "$depth" = 3 ]; then
    pamchannel -tupletype RGB 0 1 2 <"$tmp/deep" | pamtopnm >"$f.expected.ppm"
  else
    pamchannel -tupletype GRAYSCALE 0 <"$tmp/deep" | pamtopnm >"$f.expected.pgm"
  fi
done
ls | wc -l
