#!/bin/sh
# Installs the peers the benchmark compares against (Debian/Ubuntu).
# Octave is left out: it is far larger than the rest together. pybind11
# and NumPy build the Python module for the batch line.
set -e
apt-get update
apt-get install -y netpbm gdal-bin libgd-dev cmake g++ pybind11-dev python3-dev python3-numpy
