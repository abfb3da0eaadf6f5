#!/usr/bin/env bash
# Draws the program's button pictures with ImageMagick. The PNG files are kept
# in the tree, so building needs no ImageMagick; run this only to change them.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

# Help: a question mark on a blue disc.
convert -size 48x48 xc:none \
  -fill '#2f6fc0' -stroke '#1b4580' -strokewidth 2 -draw 'circle 24,24 24,3' \
  -fill white -stroke none -font DejaVu-Sans-Bold -pointsize 32 -gravity center -annotate +0+1 '?' \
  help.png

# Italian flag: green, white and red upright bands.
convert -size 48x32 xc:white \
  -fill '#009246' -draw 'rectangle 0,0 15,31' \
  -fill '#ce2b37' -draw 'rectangle 32,0 47,31' \
  -fill none -stroke '#606060' -strokewidth 1 -draw 'rectangle 0,0 47,31' \
  flag_it.png

# English: the Union flag, drawn from its crosses.
convert -size 48x32 xc:'#012169' \
  -stroke white -strokewidth 7 -draw 'line 0,0 47,31' -draw 'line 47,0 0,31' \
  -stroke '#c8102e' -strokewidth 2 -draw 'line 0,-1 47,30' -draw 'line 47,1 0,32' \
  -stroke none -fill white -draw 'rectangle 19,0 28,31' -draw 'rectangle 0,11 47,20' \
  -fill '#c8102e' -draw 'rectangle 21,0 26,31' -draw 'rectangle 0,13 47,18' \
  -fill none -stroke '#606060' -strokewidth 1 -draw 'rectangle 0,0 47,31' \
  flag_en.png

# Folder: the work directory.
convert -size 48x48 xc:none \
  -fill '#d9a520' -stroke '#8a6510' -strokewidth 2 -draw 'path "M 3,12 L 18,12 L 22,17 L 45,17 L 45,42 L 3,42 Z"' \
  -fill '#f4c842' -draw 'path "M 3,22 L 45,22 L 45,42 L 3,42 Z"' \
  folder.png

# Packet: a parcel tied with string, the destination packet.
convert -size 48x48 xc:none \
  -fill '#c08a4a' -stroke '#6b4622' -strokewidth 2 -draw 'path "M 4,16 L 24,8 L 44,16 L 24,24 Z"' \
  -fill '#a8743a' -draw 'path "M 4,16 L 24,24 L 24,44 L 4,36 Z"' \
  -fill '#8e5f2c' -draw 'path "M 44,16 L 24,24 L 24,44 L 44,36 Z"' \
  -stroke '#f0e0b0' -strokewidth 3 -draw 'line 14,12 34,20' -draw 'line 34,20 34,40' \
  packet.png

# Merge: two arrows that meet and go on as one.
convert -size 48x48 xc:none \
  -fill none -stroke '#1f8a3a' -strokewidth 5 -draw 'line 4,8 22,24' -draw 'line 4,40 22,24' -draw 'line 22,24 34,24' \
  -stroke none -fill '#1f8a3a' -draw 'polygon 32,14 46,24 32,34' \
  merge.png

# Purge: a waste bin.
convert -size 48x48 xc:none \
  -fill '#9aa4ad' -stroke '#4a525a' -strokewidth 2 -draw 'path "M 11,14 L 37,14 L 34,44 L 14,44 Z"' \
  -draw 'rectangle 7,9 41,14' -draw 'rectangle 19,4 29,9' \
  -stroke '#4a525a' -strokewidth 2 -draw 'line 19,19 20,39' -draw 'line 24,19 24,39' -draw 'line 29,19 28,39' \
  purge.png

# Exit: an open door with an arrow going out.
convert -size 48x48 xc:none \
  -fill '#e8e2d0' -stroke '#5a4020' -strokewidth 2 -draw 'rectangle 6,4 30,44' \
  -fill '#9b6a34' -draw 'path "M 6,4 L 20,10 L 20,47 L 6,44 Z"' \
  -fill '#ffd040' -stroke none -draw 'circle 17,28 18,28' \
  -fill none -stroke '#c0302a' -strokewidth 5 -draw 'line 24,24 38,24' \
  -stroke none -fill '#c0302a' -draw 'polygon 36,15 47,24 36,33' \
  exit.png
