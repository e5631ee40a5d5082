#!/bin/sh
# Draws the two report icons: a cheerful yellow face for a compile that worked
# and a sad blue one for every failure, 256x256 on a transparent background.
# Needs ImageMagick. The PNGs are committed, so the build does not need this.
set -eu
cd "$(dirname "$0")"

# Dates and tool comments left out, so drawing again gives the same bytes.
common="-strip -define png:exclude-chunks=date,time"

# The mouths are crescents (a dark oval partly covered by one in the face's
# colour): this ImageMagick closes an open stroked path, so arcs come out as
# slices.
convert -size 256x256 xc:none \
    -fill '#FFD43B' -stroke '#C98A00' -strokewidth 8 -draw 'circle 128,128 128,12' \
    -stroke none \
    -fill '#3A2A12' -draw 'ellipse 128,150 62,48 0,360' \
    -fill '#FFD43B' -draw 'ellipse 128,128 68,44 0,360' \
    -fill '#3A2A12' -draw 'ellipse 90,96 14,22 0,360' -draw 'ellipse 166,96 14,22 0,360' \
    -fill '#FF9F6B' -draw 'ellipse 60,148 16,10 0,360' -draw 'ellipse 196,148 16,10 0,360' \
    $common PNG32:Smiley.png

convert -size 256x256 xc:none \
    -fill '#4A90E2' -stroke '#1F4E8C' -strokewidth 8 -draw 'circle 128,128 128,12' \
    -stroke none \
    -fill '#12263F' -draw 'ellipse 128,192 46,30 0,360' \
    -fill '#4A90E2' -draw 'ellipse 128,208 54,28 0,360' \
    -fill '#12263F' -draw 'ellipse 90,108 13,18 0,360' -draw 'ellipse 166,108 13,18 0,360' \
    -stroke '#12263F' -strokewidth 8 -draw 'line 64,84 106,68' -draw 'line 192,84 150,68' \
    -stroke none -fill '#BFE3FF' -draw 'path "M 166,132 C 160,150 154,160 166,166 C 178,160 172,150 166,132 Z"' \
    $common "PNG32:Smiley Sad Blue.png"
