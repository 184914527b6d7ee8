#!/bin/sh
# Builds the toolkit and runs it on a small example; the files land in out/.
set -e
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build-demo -DHF_TESTS=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" >/dev/null
mkdir -p out
cd out
bin=../build-demo
echo "== A 6 x 6 slope, falling to 0 halfway down (dumped, written as ASCII PGM)"
$bin/valeramp slope.pgm 6 0.5
echo
echo "== A 256 x 256 slope as a GIF and a 16-bit Targa"
$bin/valeramp slope.gif 256 0.75
$bin/valeramp slope.tga 256 0.75
if [ -x $bin/valeshift ]; then
    echo
    echo "== The GIF inverted into binary PGM, and the band 0.2 .. 0.6 stretched into Matlab"
    $bin/valeshift slope.gif inverted.pg8 -negate
    $bin/valeshift slope.tga band.mat 0.2 0.6
fi
if [ -x $bin/valeweld ]; then
    echo
    echo "== The slope and its inverse side by side, as a GIF"
    $bin/valeweld x slope.gif inverted.pg8 joined.gif
fi
echo
echo "What out/ now holds:"
show() { [ -f "$1" ] && printf '  %-13s %s\n' "$1" "$2"; return 0; }
show slope.pgm    "the 6 x 6 slope as ASCII PGM: samples 255, 113, 28, then 0 (cat it)"
show slope.gif    "a 256 x 256 slope, white at the top fading to black 3/4 down (open it in any viewer)"
show slope.tga    "the same slope with 16-bit heights (red = high byte, green = low byte)"
show inverted.pg8 "the GIF inverted: black at the top, white from 3/4 down (binary PGM)"
show band.mat     "heights 0.2 .. 0.6 of the Targa slope stretched to 0 .. 1, as a Matlab matrix"
show joined.gif   "the slope and its inverse side by side, 512 x 256"
