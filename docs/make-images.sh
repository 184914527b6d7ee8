#!/bin/sh
# Remakes the pictures in docs/images/ with the built programs:
#   docs/make-images.sh [build-dir]   (default: build)
# The terrain is a sum of waves and hills computed here with awk and
# handed to the tools as a 16-bit ASCII PGM.
set -eu
cd "$(dirname "$0")/.."
bin=$(cd "${1:-build}" && pwd)
out=$(pwd)/docs/images
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$out"
cd "$work"

awk -v n=96 'BEGIN {
    print "P2"; print "# rolling hills"; print n, n; print 65535
    # waves: amplitude, x and y frequency, phase; hills: x, y, radius, height
    split("0.10 1.3 0.4 0.2  0.08 -0.7 1.7 1.1  0.05 2.9 2.1 2.3  0.03 4.3 -3.7 0.7", w, " ")
    split("0.28 0.30 0.16 0.60  0.70 0.62 0.20 0.50  0.45 0.88 0.10 -0.30  0.85 0.15 0.09 0.35  0.15 0.80 0.12 0.30  0.55 0.40 0.07 0.25", h, " ")
    lo = 1e9; hi = -1e9
    for (y = 0; y < n; y++) for (x = 0; x < n; x++) {
        u = x / n; v = y / n; z = 0
        for (i = 1; i <= 16; i += 4) z += w[i] * sin(6.2832 * (w[i+1] * u + w[i+2] * v) + w[i+3])
        for (i = 1; i <= 24; i += 4) {
            d2 = ((u - h[i]) ^ 2 + (v - h[i+1]) ^ 2) / (h[i+2] ^ 2)
            z += h[i+3] * exp(-d2)
        }
        a[x, y] = z; if (z < lo) lo = z; if (z > hi) hi = z
    }
    for (y = 0; y < n; y++) {
        line = ""
        for (x = 0; x < n; x++) line = line int((a[x, y] - lo) / (hi - lo) * 65535) " "
        print line
    }
}' >terrain.pgm

# Quiet unless a step fails.
run() { "$@" >log 2>&1 || { cat log >&2; exit 1; }; }
run "$bin/valeramp" "$out/slope.gif" 96 0.75
run "$bin/valeshift" terrain.pgm terrain.tga
run "$bin/valeshift" terrain.tga "$out/terrain.gif"
run "$bin/valeshift" terrain.tga "$out/terrain-band.gif" 0.4 0.8
run "$bin/valeramp" small.pot 48 1
cp small.pot "$out/slope-pot.gif"  # a POT file is a GIF twice as wide
run "$bin/valeweld" y small.pot terrain.tga "$out/join.gif"
ls -l "$out"/*.gif
