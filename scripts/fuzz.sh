#!/bin/sh
# Fuzzes the reader cores and the programs' whole runs with libFuzzer
# (ASan and UBSan on).
#
#   scripts/fuzz.sh [-t SECONDS | -n RUNS] [-j JOBS] [-k] [TARGET...]
#
# Targets: pgm pgm_silent matlab gif gif_decode pot tga tga_quiet r16 png
# gif_encode shift_flow weld_flow ramp_flow sample_path (default: all),
# one after the other; -t is the time per target (default 60), -n the
# executions per job instead, -j the parallel jobs per target (default 1).
# Each run uses -rss_limit_mb=2048 and a 5-second limit per input; going
# over either counts as a failure like a crash or a leak.
#
# The build is in $FUZZ_BUILD (default build-fuzz, configured with
# clang++ when missing). New inputs collect in $FUZZ_BUILD/work/<target>/.
# An input that fails is copied to fuzz/crashers/<format>/ as
# <target>-<kind>-<hash>, where ctest replays it from then on; -k keeps
# it in the build directory only. Exits 1 when any input failed.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
seconds=60
runs=""
jobs=1
save=1
while getopts t:n:j:k opt; do
    case $opt in
    t) seconds=$OPTARG ;;
    n) runs=$OPTARG ;;
    j) jobs=$OPTARG ;;
    k) save=0 ;;
    *) sed -n '2,18p' "$0" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
targets=${*:-pgm pgm_silent matlab gif gif_decode pot tga tga_quiet r16 png gif_encode shift_flow weld_flow ramp_flow sample_path}

format_of() {
    case $1 in
    pgm | pgm_silent) echo pgm ;;
    tga | tga_quiet) echo tga ;;
    matlab | gif | gif_decode | pot | r16 | png | gif_encode | shift_flow | weld_flow | ramp_flow | sample_path) echo "$1" ;;
    *) echo "unknown fuzz target: $1" >&2; exit 2 ;;
    esac
}

exes=""
for t in $targets; do
    format_of "$t" >/dev/null
    exes="$exes fuzz_$t"
done
# Configured every time: a build made before a target was added has no
# rule for it until CMake runs again.
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DHF_FUZZ=ON -DHF_TESTS=OFF >/dev/null
else
    cmake "$build" >/dev/null
fi
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc)" --target $exes >/dev/null

failed=0
printf '%-11s %12s %9s %8s %8s\n' target executions exec/s failures corpus
for t in $targets; do
    format=$(format_of "$t")
    work=$build/work/$t
    mkdir -p "$work/corpus" "$work/artifacts"
    rm -f "$work"/fuzz-*.log "$work"/artifacts/*
    if [ -n "$runs" ]; then limit=-runs=$runs; else limit=-max_total_time=$seconds; fi
    start=$(date +%s)
    status=0
    (
        cd "$work"
        if [ "$jobs" -gt 1 ]; then
            exec "$build/fuzz/fuzz_$t" -jobs="$jobs" -workers="$jobs" "$limit" \
                -rss_limit_mb=2048 -timeout=5 -max_len=4096 -close_fd_mask=3 -print_final_stats=1 \
                -dict="$root/fuzz/dict/$format.dict" -artifact_prefix="$work/artifacts/" \
                "$work/corpus" "$root/fuzz/corpus/$format" >/dev/null 2>&1
        else
            exec "$build/fuzz/fuzz_$t" "$limit" \
                -rss_limit_mb=2048 -timeout=5 -max_len=4096 -close_fd_mask=3 -print_final_stats=1 \
                -dict="$root/fuzz/dict/$format.dict" -artifact_prefix="$work/artifacts/" \
                "$work/corpus" "$root/fuzz/corpus/$format" >fuzz-0.log 2>&1
        fi
    ) || status=$?
    elapsed=$(($(date +%s) - start))
    [ "$elapsed" -gt 0 ] || elapsed=1
    executions=$(cat "$work"/fuzz-*.log 2>/dev/null |
        awk '/stat::number_of_executed_units/ { n += $2 } END { print n + 0 }')
    found=0
    for artifact in "$work"/artifacts/*; do
        [ -f "$artifact" ] || continue
        found=$((found + 1))
        kind=$(basename "$artifact" | cut -d- -f1)
        hash=$(sha1sum "$artifact" | cut -c1-12)
        if [ "$save" -eq 1 ]; then
            mkdir -p "$root/fuzz/crashers/$format"
            cp "$artifact" "$root/fuzz/crashers/$format/$t-$kind-$hash"
            echo "saved fuzz/crashers/$format/$t-$kind-$hash" >&2
        else
            echo "failing input: $artifact" >&2
        fi
    done
    if [ "$found" -gt 0 ] || [ "$status" -ne 0 ]; then
        failed=1
        grep -h -A 30 -E '^==[0-9]+==ERROR|runtime error|deadly signal|out-of-memory|timeout' \
            "$work"/fuzz-*.log 2>/dev/null | head -60 >&2 || true
        [ "$found" -gt 0 ] || found="exit $status"
    fi
    printf '%-11s %12s %9s %8s %8s\n' "$t" "$executions" $((executions / elapsed)) "$found" \
        "$(ls "$work/corpus" | wc -l)"
done
exit $failed
