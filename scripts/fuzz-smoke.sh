#!/bin/sh
# A short fuzzing run of every target, readers and programs, for CI: a
# few seconds per target ($FUZZ_SMOKE_SECONDS, default 8), failing inputs
# kept in the build directory. Exits non-zero on any crash, leak, timeout or memory blow-up.
set -eu
exec "$(dirname "$0")/fuzz.sh" -k -t "${FUZZ_SMOKE_SECONDS:-8}"
