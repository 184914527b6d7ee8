#!/bin/sh
# Builds and runs every test: a normal build, then one under
# AddressSanitizer and UndefinedBehaviorSanitizer (ctest runs the Python
# module's pytest suite in both); then checks the
# installed package, builds and checks the Debian packages and the pip
# module (the quick part of scripts/check-packages.sh), and fuzzes every
# reader for a few seconds.
set -e
cd "$(dirname "$0")"
./scripts/install-deps.sh
jobs=$(nproc)
for variant in build:OFF build-sanitize:ON; do
    dir=${variant%%:*}
    cmake -S . -B "$dir" -DHF_TESTS=ON -DHF_WERROR=ON -DHF_SANITIZE="${variant##*:}" -DHF_PYTHON=ON
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure -j "$jobs")
done
scripts/check-install.sh build
scripts/check-packages.sh
scripts/fuzz-smoke.sh
echo "All tests passed."
