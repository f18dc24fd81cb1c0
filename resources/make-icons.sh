#!/usr/bin/env bash
# make-icons.sh: draws Vantrel's icon and writes the files the build installs:
#   resources/icon.ico      16, 24, 32, 48, 64, 128 and 256 px in one file (window and Windows)
#   resources/icon_64.png   64 x 64 RGBA (tray)
#   resources/hicolor/NxN/apps/vantrel.png   16 to 512 px (the freedesktop hicolor theme)
#   resources/installer-side.bmp   164 x 314, the Windows installer's first and last pages
# The picture: a rounded teal tile with a dark "V" whose right arm ends in an arrowhead, a file
# on its way out. Each size is drawn on a large canvas and scaled down, so edges stay smooth;
# 16 and 24 px use a plainer mark (thicker strokes, no arrowhead) that stays legible.
# The generated files are committed, so building needs no ImageMagick; rerun this after changing
# the picture (tools/setup.sh installs ImageMagick).
set -euo pipefail
cd "$(dirname "$0")"

TEAL_LIGHT='#5eead4'
TEAL='#2dd4bf'
TEAL_DARK='#14b8a6'
INK='#1e1e2e'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Drawings are on a 1024 x 1024 canvas.
# tile OUT: the rounded square with a light-to-dark teal gradient, transparent outside.
tile() {
  local margin=$1 radius=$2 out=$3
  convert -size 1024x1024 xc: -sparse-color Barycentric "0,0 ${TEAL_LIGHT} 1023,1023 ${TEAL_DARK}" \
    "$work/gradient.png"
  convert -size 1024x1024 xc:none -fill white \
    -draw "roundrectangle ${margin},${margin} $((1023 - margin)),$((1023 - margin)) ${radius},${radius}" \
    "$work/mask.png"
  convert "$work/gradient.png" "$work/mask.png" -alpha off -compose CopyOpacity -composite "$out"
}

# full OUT: the detailed mark for 32 px and up.
full() {
  tile 40 220 "$work/tile.png"
  convert "$work/tile.png" \
    -fill none -stroke "$INK" -strokewidth 120 \
    -draw "stroke-linecap round stroke-linejoin round polyline 300,272 522,752 656,462" \
    -fill "$INK" -strokewidth 36 \
    -draw "stroke-linejoin round polygon 753,253 770,515 543,410" \
    "$1"
}

# plain OUT: the small-size mark, drawn bolder and larger.
plain() {
  tile 16 200 "$work/tile-small.png"
  convert "$work/tile-small.png" \
    -fill none -stroke "$INK" -strokewidth 170 \
    -draw "stroke-linecap round stroke-linejoin round polyline 270,300 512,770 754,300" \
    "$1"
}

full "$work/full.png"
plain "$work/plain.png"

# Scaled copies; PNG32 keeps the alpha channel, and no time stamps keep reruns byte-identical.
png_opts=(-define png:exclude-chunks=date,time -strip)
sizes=()
for size in 16 22 24 32 48 64 128 256 512; do
  src=$work/full.png
  [ "$size" -gt 24 ] || src=$work/plain.png
  convert "$src" -filter Lanczos -resize "${size}x${size}" "${png_opts[@]}" "PNG32:$work/icon-$size.png"
  mkdir -p "hicolor/${size}x${size}/apps"
  cp "$work/icon-$size.png" "hicolor/${size}x${size}/apps/vantrel.png"
  case $size in 22 | 512) ;; *) sizes+=("$work/icon-$size.png") ;; esac
done
cp "$work/icon-64.png" icon_64.png
convert "${sizes[@]}" icon.ico
# The installer's side picture: the 128 px icon on the window's dark background (a BMP, as NSIS
# wants, without alpha).
convert -size 164x314 "xc:${INK}" "$work/icon-128.png" -gravity north -geometry +0+72 -composite \
  -alpha off -type TrueColor "BMP3:installer-side.bmp"
echo "make-icons: wrote icon.ico, icon_64.png, hicolor/ and installer-side.bmp in $(pwd)"
