#!/bin/sh
# Installs the peers the benchmark compares against (Debian/Ubuntu).
# Octave is left out: it is far larger than the rest together.
set -e
apt-get update
apt-get install -y netpbm gdal-bin libgd-dev cmake g++
