#!/bin/sh
# Builds and runs every test: a normal build, then one under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -e
cd "$(dirname "$0")"
./scripts/install-deps.sh
jobs=$(nproc)
for variant in build:OFF build-sanitize:ON; do
    dir=${variant%%:*}
    cmake -S . -B "$dir" -DHF_WERROR=ON -DHF_SANITIZE="${variant##*:}"
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure -j "$jobs")
done
echo "All tests passed."
