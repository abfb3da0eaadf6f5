#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Renders the PNG icons of the usual hicolor sizes from the SVG. The PNG files are
# kept in the tree, so building needs no renderer; run this only after changing the SVG.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
id=io.github.pakmeld.Pakmeld
for size in 16 22 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" "$id.svg" -o "${size}x${size}.png"
done
