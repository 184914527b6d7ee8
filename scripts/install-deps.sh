#!/bin/sh
# Installs what building and testing need on Debian: the compiler and
# CMake, gd, GoogleTest, and the image tools the tests cross-check with.
set -e
packages="g++ cmake make pkg-config libgd-dev libgtest-dev netpbm giflib-tools python3-scipy mandoc clang libclang-rt-14-dev $*"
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
