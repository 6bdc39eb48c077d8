#!/usr/bin/env bash
# Draws the icon from vector shapes: a blue rounded square with a white tooth.
#
#   make_icon.sh                     redraws selvarin.ico (16-64 px) and selvarin.png
#                                    (128 px) here; run by hand when the design
#                                    changes, the two files are committed
#   make_icon.sh --hicolor DIR SIZE...
#                                    writes DIR/<SIZE>x<SIZE>/apps/selvarin.png, the
#                                    theme icons the build installs (256 at most)
#
# The .ico stops at 64: GdkPixbuf misreads the larger entries ImageMagick writes.
# The theme icons carry no dates, so that two builds make the same files.
set -euo pipefail
CONVERT=${CONVERT:-convert}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$CONVERT" -size 256x256 xc:none \
  -fill '#5b8cff' -draw 'roundrectangle 8,8 247,247 48,48' \
  -fill white -draw "path 'M 78,70 C 98,56 116,66 128,74 C 140,66 158,56 178,70 C 200,86 196,122 186,146 C 178,166 176,196 166,206 C 154,218 146,186 140,168 C 136,156 120,156 116,168 C 110,186 102,218 90,206 C 80,196 78,166 70,146 C 60,122 56,86 78,70 Z'" \
  "$tmp/icon-256.png"

if [[ ${1:-} == --hicolor ]]; then
  out=$2
  shift 2
  for s in "$@"; do
    mkdir -p "$out/${s}x${s}/apps"
    "$CONVERT" "$tmp/icon-256.png" -resize "${s}x${s}" -depth 8 -strip -define png:exclude-chunks=date,time \
      "PNG32:$out/${s}x${s}/apps/selvarin.png"
  done
  exit 0
fi

cd "$(dirname "$0")"
for s in 16 24 32 48 64; do "$CONVERT" "$tmp/icon-256.png" -resize ${s}x${s} "$tmp/icon-$s.png"; done
"$CONVERT" "$tmp"/icon-16.png "$tmp"/icon-24.png "$tmp"/icon-32.png "$tmp"/icon-48.png "$tmp"/icon-64.png \
  selvarin.ico
"$CONVERT" "$tmp/icon-256.png" -resize 128x128 selvarin.png
