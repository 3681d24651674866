#!/usr/bin/env bash
# Renders the PNG icons of the hicolor theme from velumo.svg; run it after
# changing the SVG and commit the results.
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" velumo.svg -o "velumo-$size.png"
done
