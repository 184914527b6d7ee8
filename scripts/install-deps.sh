#!/bin/sh
# Installs what building and testing need on Debian: the compiler and
# CMake, libdeflate (PNG's zlib stream), gd and libpng (the tests'
# references), GoogleTest, the image tools the tests cross-check with, and
# pybind11 with Debian's python3, NumPy, pytest, Pillow, Dask's distributed
# and tqdm for the Python module; the Debian packaging tools and lintian,
# and the Python build tools pip uses offline (scripts/check-packages.sh).
# Extra packages may be named as arguments (check-packages.sh --fresh-root
# adds debootstrap).
set -e
packages="g++ cmake make pkg-config libdeflate-dev libpng-dev libgd-dev libgtest-dev netpbm giflib-tools python3-scipy mandoc clang libclang-rt-14-dev pybind11-dev python3-dev python3-numpy python3-pytest python3-pil python3-distributed python3-tqdm $*"
packages="$packages dpkg-dev debhelper dh-python lintian man-db python3-setuptools python3-pybind11 python3-wheel python3-build python3-venv"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "Installing:$missing"
if [ "$(id -u)" -eq 0 ]; then
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y $missing
else
    sudo apt-get update
    sudo DEBIAN_FRONTEND=noninteractive apt-get install -y $missing
fi
