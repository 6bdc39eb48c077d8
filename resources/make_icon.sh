#!/usr/bin/env bash
# Redraws selvarin.ico (16-64 px) from vector shapes: a blue rounded square with
# a white tooth. Run by hand when the design changes; the .ico is committed.
# Sizes stop at 64: GdkPixbuf misreads the larger entries ImageMagick writes.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
convert -size 256x256 xc:none \
  -fill '#5b8cff' -draw 'roundrectangle 8,8 247,247 48,48' \
  -fill white -draw "path 'M 78,70 C 98,56 116,66 128,74 C 140,66 158,56 178,70 C 200,86 196,122 186,146 C 178,166 176,196 166,206 C 154,218 146,186 140,168 C 136,156 120,156 116,168 C 110,186 102,218 90,206 C 80,196 78,166 70,146 C 60,122 56,86 78,70 Z'" \
  "$tmp/icon-256.png"
for s in 16 24 32 48 64; do convert "$tmp/icon-256.png" -resize ${s}x${s} "$tmp/icon-$s.png"; done
convert "$tmp"/icon-16.png "$tmp"/icon-24.png "$tmp"/icon-32.png "$tmp"/icon-48.png "$tmp"/icon-64.png \
  selvarin.ico
convert "$tmp/icon-256.png" -resize 128x128 selvarin.png
