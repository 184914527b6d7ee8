#!/bin/sh
# Installs the project into a temporary prefix, builds a small outside
# program against the installed package twice (CMake find_package and
# pkg-config), runs both, and lints the installed manual pages.
#
# Usage: scripts/check-install.sh [build-dir]   (default: build)
# The build directory is configured and built first if needed. Needs
# cmake, pkg-config, a C++20 compiler and mandoc.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build}
jobs=$(nproc 2>/dev/null || echo 2)

fail() {
    echo "check-install: $*" >&2
    exit 1
}

command -v mandoc >/dev/null 2>&1 || fail "mandoc is not installed (apt-get install mandoc)"

version=$(sed -n 's/^project(heightfield VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no project(heightfield VERSION ...) line in CMakeLists.txt"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
prefix=$work/prefix

cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "$jobs" --target heightfield valeramp valeshift valeweld valetile >/dev/null
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

# What a user expects to find.
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
libdir=${libdir:-lib}
for f in bin/valeramp bin/valeshift bin/valeweld bin/valetile \
         include/heightfield.h "$libdir/libheightfield.a" \
         "$libdir/cmake/heightfield/heightfieldConfig.cmake" \
         "$libdir/cmake/heightfield/heightfieldConfigVersion.cmake" \
         "$libdir/cmake/heightfield/heightfieldTargets.cmake" \
         "$libdir/pkgconfig/heightfield.pc" \
         share/man/man1/valeramp.1 share/man/man1/valeshift.1 share/man/man1/valeweld.1 share/man/man1/valetile.1 \
         share/man/man5/heightfield.5; do
    [ -f "$prefix/$f" ] || fail "missing after install: $f"
done
[ -x "$prefix/bin/valeramp" ] || fail "bin/valeramp is not executable"

# The installed header must stand on its own: only standard headers.
if grep -n '^#include "' "$prefix/include/heightfield.h"; then
    fail "include/heightfield.h includes a project header that is not installed"
fi
# ...and hold the calls for other programs alone, not the programs' own.
if grep -nE '\<(fatal_error|read_options|write_options|read_heightfield|parse_[a-z]+)\>' \
        "$prefix/include/heightfield.h"; then
    fail "include/heightfield.h declares the programs' own interface"
fi

# The installed programs run.
"$prefix/bin/valeramp" "$work/ramp.pgm" 4 0.5 >"$work/ramp.out"
printf 'P2\n4 4\n255\n255 255 255 255 \n63 63 63 63 \n0 0 0 0 \n0 0 0 0 \n' >"$work/ramp.expected"
cmp "$work/ramp.pgm" "$work/ramp.expected" || fail "installed valeramp wrote the wrong slope"

# The outside program: a 2x2 grid written as PGM, read back through the
# programs' stdio sink, and the library's version; then calls without a
# sink, which must print nothing: a Targa and a PGM written to memory and
# read back from there.
mkdir -p "$work/consumer"
cat >"$work/consumer/consumer.cpp" <<'EOF'
#include <heightfield.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string name = argv[1];
    try {
        height_grid grid = heightfield::make_grid(2, 2);
        grid.at(0, 0) = 0.0f;
        grid.at(1, 0) = 0.5f;
        grid.at(0, 1) = 1.0f;
        grid.at(1, 1) = 0.25f;
        heightfield::write_file(name, grid);
        const height_grid back = heightfield::read_file(name, FORMAT_PGM, &heightfield::stdio_sink());
        if (back.width != 2 || back.height != 2) return 1;
        std::printf("version %s\n", heightfield_version());

        const std::vector<std::uint8_t> tga = heightfield::write_bytes(grid, FORMAT_TGA);
        const height_grid from_tga = heightfield::read_bytes(tga, FORMAT_TGA);
        for (std::uint32_t y = 0; y < 2; ++y)
            for (std::uint32_t x = 0; x < 2; ++x)
                if (std::fabs(from_tga.at(x, y) - grid.at(x, y)) > 1.0f / 65535) return 1;
        const std::string pgm = "P2\n2 2\n255\n0 127 \n255 63 \n";
        const std::vector<std::uint8_t> written = heightfield::write_bytes(grid, FORMAT_PGM);
        if (std::string(written.begin(), written.end()) != pgm) return 1;
        const height_grid from_pgm = heightfield::read_bytes(written);  // by content
        if (from_pgm.width != 2 || from_pgm.height != 2 || from_pgm.at(0, 1) != 1.0f) return 1;
        std::printf("in memory: %zu Targa bytes, %zu PGM bytes, read back\n", tga.size(), written.size());
    } catch (const heightfield::error& e) {
        std::fputs(e.what(), stderr);
        return e.status;
    }
    return 0;
}
EOF
cat >"$work/consumer/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(consumer LANGUAGES CXX)
find_package(heightfield REQUIRED)
add_executable(consumer consumer.cpp)
target_link_libraries(consumer PRIVATE heightfield::heightfield)
EOF
printf 'P2\n2 2\n255\n0 127 \n255 63 \n' >"$work/grid.expected"

check_consumer() {
    how=$1
    program=$2
    rm -f "$work/grid.pgm"
    "$program" "$work/grid.pgm" >"$work/consumer.out" 2>"$work/consumer.err" || {
        cat "$work/consumer.err" >&2
        fail "$how: the outside program failed"
    }
    # Only the read given the stdio sink prints; the other calls are quiet.
    printf '4 elements read.\nversion %s\nin memory: 30 Targa bytes, 26 PGM bytes, read back\n' "$version" \
        >"$work/consumer.expected"
    cmp "$work/consumer.out" "$work/consumer.expected" || {
        cat "$work/consumer.out" >&2
        fail "$how: unexpected output from the outside program"
    }
    [ ! -s "$work/consumer.err" ] || {
        cat "$work/consumer.err" >&2
        fail "$how: the outside program printed on standard error"
    }
    cmp "$work/grid.pgm" "$work/grid.expected" || fail "$how: the outside program wrote the wrong PGM"
    echo "check-install: $how: built, ran, printed version $version"
}

# 1. CMake: find_package(heightfield) from the prefix, with the version asked for.
cmake -S "$work/consumer" -B "$work/consumer-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    >"$work/consumer-cmake.log" 2>&1 ||
    { cat "$work/consumer-cmake.log" >&2; fail "cmake: configuring the outside program failed"; }
cmake --build "$work/consumer-cmake" >>"$work/consumer-cmake.log" 2>&1 ||
    { cat "$work/consumer-cmake.log" >&2; fail "cmake: building the outside program failed"; }
check_consumer "find_package" "$work/consumer-cmake/consumer"

# 2. pkg-config: the ordinary --cflags/--libs, and no gd: the codec is
# the library's own.
pc_path=$prefix/$libdir/pkgconfig
[ "$(PKG_CONFIG_PATH=$pc_path pkg-config --modversion heightfield)" = "$version" ] ||
    fail "pkg-config: heightfield.pc does not carry version $version"
[ -z "$(PKG_CONFIG_PATH=$pc_path pkg-config --print-requires heightfield)" ] ||
    fail "pkg-config: heightfield.pc requires $(PKG_CONFIG_PATH=$pc_path pkg-config --print-requires heightfield)"
cflags=$(PKG_CONFIG_PATH=$pc_path pkg-config --cflags heightfield)
libs=$(PKG_CONFIG_PATH=$pc_path pkg-config --libs heightfield)
# shellcheck disable=SC2086 # the flags are word lists
${CXX:-c++} -std=c++20 $cflags "$work/consumer/consumer.cpp" -o "$work/consumer-pc" $libs ||
    fail "pkg-config: building the outside program failed"
check_consumer "pkg-config" "$work/consumer-pc"

# 3. The manual pages: no warnings, and they carry the version.
for page in share/man/man1/valeramp.1 share/man/man1/valeshift.1 share/man/man1/valeweld.1 share/man/man1/valetile.1 \
            share/man/man5/heightfield.5; do
    mandoc -Tlint "$prefix/$page" >"$work/lint.out" 2>&1 || {
        cat "$work/lint.out" >&2
        fail "mandoc reports problems in $page"
    }
    [ ! -s "$work/lint.out" ] || { cat "$work/lint.out" >&2; fail "mandoc reports problems in $page"; }
    head -n 1 "$prefix/$page" | grep -q "\"vale $version\"" || fail "$page does not carry version $version"
    mandoc -Tutf8 "$prefix/$page" >/dev/null || fail "mandoc cannot render $page"
done
echo "check-install: manual pages lint clean and carry version $version"
echo "check-install: all checks passed"
