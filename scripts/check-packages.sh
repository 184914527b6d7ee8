#!/usr/bin/env bash
# Builds the Debian packages and the pip module from a copy of the tree and
# checks them as their users would get them.
#
#   scripts/check-packages.sh               the quick part (./check.sh runs it):
#       dpkg-buildpackage -b (with the tests) in a temporary copy of the tree,
#       lintian (no error and no warning), each package's file list and
#       dependencies, then the packages unpacked into a scratch root: the
#       README's tour with the packaged programs (the README's pictures byte
#       for byte), the manual pages, an outside program built with pkg-config
#       and with find_package, the module imported; then pip: the module
#       installed with pip into a scratch venv and a wheel built with
#       python3 -m build into another, the pytest suite run against each.
#   scripts/check-packages.sh --fresh-root  the quick part, then on new minimal
#       Debian roots (debootstrap, as root): the packages built from their
#       Build-Depends alone in one, and in another `apt-get install ./*.deb`
#       of the three, followed by the same checks on the installed system
#       (`man valeshift`, pkg-config, find_package, python3 -c 'import
#       heightfield'). Prints the path of the full log.
#   scripts/check-packages.sh --installed   the checks alone, against what is
#       installed under /usr (the fresh root runs this).
#
# Needs Debian's dpkg-dev, debhelper, dh-python, lintian, man-db, the
# Build-Depends of debian/control and, for pip, python3-venv,
# python3-setuptools, python3-pybind11, python3-wheel and python3-build
# (scripts/install-deps.sh installs them); --fresh-root also debootstrap.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 6 ] || jobs=6
packages="vale libheightfield-dev python3-heightfield"

fail() {
    echo "check-packages: $*" >&2
    exit 1
}
say() { echo "check-packages: $*"; }

# Runs a step quietly into a log; on failure shows the log's end.
quiet() {
    local log=$1
    shift
    "$@" >"$log" 2>&1 || {
        tail -n 60 "$log" >&2
        fail "failed: $* (log: $log)"
    }
}

version=$(sed -n 's/^project(heightfield VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no project(heightfield VERSION ...) line in CMakeLists.txt"

usage() {
    sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
}

mode=quick
case ${1:-} in
    "") ;;
    --fresh-root) mode=fresh ;;
    --installed) mode=installed ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
esac

# The working tree as git sees it (committed and new files, not the ignored
# build directories), or all of it outside a checkout.
copy_tree() {
    local dest=$1
    mkdir -p "$dest"
    if git -C "$tree" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git -C "$tree" ls-files -z --cached --others --exclude-standard |
            while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
            xargs -0 cp -P --parents -t "$dest"
    else
        tar -C "$tree" --exclude='./build*' --exclude=./out -cf - . | tar -C "$dest" -xf -
    fi
}

# An outside program using the installed library: the old calls and the
# heightfield:: ones, which print nothing themselves.
write_consumer() {
    local dir=$1
    mkdir -p "$dir"
    cat >"$dir/consumer.cpp" <<'EOF'
#include <heightfield.h>

#include <cstdio>
#include <string>
#include <vector>

int main() {
    height_grid grid = heightfield::make_grid(2, 2);
    grid.at(0, 0) = 0.0f;
    grid.at(1, 0) = 0.5f;
    grid.at(0, 1) = 1.0f;
    grid.at(1, 1) = 0.25f;
    try {
        const std::vector<std::uint8_t> pgm = heightfield::write_bytes(grid, FORMAT_PGM);
        const height_grid back = heightfield::read_bytes(heightfield::write_bytes(grid, FORMAT_TGA), FORMAT_TGA);
        std::printf("heightfield %s\n%s", heightfield_version(), std::string(pgm.begin(), pgm.end()).c_str());
        std::printf("tga %ux%u\n", static_cast<unsigned>(back.width), static_cast<unsigned>(back.height));
    } catch (const heightfield::error& e) {
        std::fputs(e.what(), stderr);
        return e.status;
    }
    return 0;
}
EOF
    cat >"$dir/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(consumer LANGUAGES CXX)
find_package(heightfield REQUIRED)
add_executable(consumer consumer.cpp)
target_link_libraries(consumer PRIVATE heightfield::heightfield)
EOF
    printf 'heightfield %s\nP2\n2 2\n255\n0 127 \n255 63 \ntga 2x2\n' "$version" >"$dir/expected"
}

# The package as found by a Python: its version, its stub and py.typed in
# it, the bytes of a small grid, and the directory it came from (argv[2]). With
# argv[3] that directory goes first on the path (a scratch root).
py_check='
import pathlib, sys
if len(sys.argv) > 3:
    sys.path.insert(0, sys.argv[2])
import numpy, heightfield
package = pathlib.Path(heightfield.__file__).parent
where = package.parent
assert str(where) == sys.argv[2], f"package from {where}, not {sys.argv[2]}"
assert heightfield.__version__ == sys.argv[1], heightfield.__version__
for name in ("__init__.pyi", "py.typed"):
    assert package.joinpath(name).is_file(), f"no {name} in the package"
assert pathlib.Path(heightfield._heightfield.__file__).parent == package, heightfield._heightfield.__file__
grid = numpy.array([[0, 0.5], [1, 0.25]], dtype=numpy.float32)
data = heightfield.dumps(grid, "pgm")
assert data == b"P2\n2 2\n255\n0 127 \n255 63 \n", data
print(heightfield.__file__)
'

# The checks on installed packages: under a scratch root made with dpkg -x
# ($1), or on the system itself ($1 empty).
check_installed() {
    local root=$1 work=$2 bin multiarch n cmd page name section text pcdir
    bin=$root/usr/bin
    multiarch=$(${CXX:-c++} -print-multiarch)
    mkdir -p "$work"

    # The programs are static.
    for p in valeramp valeshift valeweld valetile; do
        [ -x "$bin/$p" ] || fail "$bin/$p is missing or not executable"
        LC_ALL=C readelf -d "$bin/$p" 2>&1 | grep -q 'no dynamic section' ||
            fail "$bin/$p is not statically linked"
    done

    # The README's tour, command by command, on a terrain made as it says
    # (a Targa file from a PGM) ...
    awk '/^## /{tour = ($0 == "## A short tour")} tour && /^```/{fence = !fence; next}
         tour && fence && NF && $1 !~ /^#/' "$tree/README.md" >"$work/tour.cmds"
    n=$(grep -c . "$work/tour.cmds" || true)
    [ "$n" -ge 3 ] || fail "the README's tour has $n commands"
    mkdir -p "$work/tour"
    (cd "$work/tour" && PATH=$bin:$PATH && valeramp terrain.pgm 96 0.5 && valeshift terrain.pgm terrain.tga) \
        >"$work/tour.log" 2>&1 || { cat "$work/tour.log" >&2; fail "making the tour's terrain failed"; }
    while IFS= read -r cmd; do
        (cd "$work/tour" && PATH=$bin:$PATH sh -c "$cmd") >>"$work/tour.log" 2>&1 ||
            { cat "$work/tour.log" >&2; fail "README tour: '$cmd' failed"; }
    done <"$work/tour.cmds"
    for f in slope.gif terrain.gif terrain-band.gif join.gif; do
        [ "$(head -c 6 "$work/tour/$f")" = GIF87a ] || fail "README tour: $f is not a GIF"
    done
    # ... and the README's pictures remade with these programs, byte for byte.
    mkdir -p "$work/images/docs"
    cp "$tree/docs/make-images.sh" "$work/images/docs/"
    quiet "$work/images.log" sh "$work/images/docs/make-images.sh" "$bin"
    for f in "$tree"/docs/images/*.gif; do
        cmp "$f" "$work/images/docs/images/${f##*/}" || fail "the packaged programs do not remake docs/images/${f##*/}"
    done
    say "README tour: $n commands ran, docs/images remade byte for byte"

    # The manual pages, as man shows them.
    for page in valeramp.1 valeshift.1 valeweld.1 valetile.1 heightfield.5; do
        name=${page%.*}
        section=${page##*.}
        if [ -z "$root" ]; then
            text=$(MANPAGER=cat MANWIDTH=80 man "$section" "$name")
        else
            text=$(MANPAGER=cat MANWIDTH=80 man -l "$root/usr/share/man/man$section/$page.gz")
        fi
        case $text in
            "${name^^}($section)"*) ;;
            *) fail "man $section $name: the page does not start with ${name^^}($section)" ;;
        esac
        grep -q "vale $version" <<<"$text" || fail "man $section $name does not show version $version"
    done
    say "man pages: valeramp(1), valeshift(1), valeweld(1), valetile(1), heightfield(5) shown"

    # An outside program, with pkg-config and with find_package. In a
    # scratch root the .pc file's prefix is moved there.
    write_consumer "$work/consumer"
    pcdir=$root/usr/lib/$multiarch/pkgconfig
    if [ -n "$root" ]; then
        mkdir -p "$work/pc"
        sed "s|^prefix=/usr\$|prefix=$root/usr|" "$pcdir/heightfield.pc" >"$work/pc/heightfield.pc"
        pcdir=$work/pc
    fi
    [ "$(PKG_CONFIG_PATH=$pcdir pkg-config --modversion heightfield)" = "$version" ] ||
        fail "pkg-config heightfield does not give version $version"
    # shellcheck disable=SC2046,SC2086 # the flags are word lists, CXX may be one too
    quiet "$work/pc.log" ${CXX:-c++} -std=c++20 "$work/consumer/consumer.cpp" -o "$work/consumer-pc" \
        $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs heightfield)
    "$work/consumer-pc" >"$work/consumer-pc.out" || fail "the pkg-config program failed"
    cmp "$work/consumer-pc.out" "$work/consumer/expected" || fail "the pkg-config program printed $(cat "$work/consumer-pc.out")"
    quiet "$work/cmake.log" cmake -S "$work/consumer" -B "$work/consumer-cmake" ${root:+-DCMAKE_PREFIX_PATH=$root/usr}
    quiet "$work/cmake-build.log" cmake --build "$work/consumer-cmake"
    grep -q "$root/usr/lib/$multiarch/libheightfield.a" "$work/consumer-cmake/CMakeFiles/consumer.dir/link.txt" ||
        fail "find_package(heightfield) did not take the packaged library"
    "$work/consumer-cmake/consumer" >"$work/consumer-cmake.out" || fail "the find_package program failed"
    cmp "$work/consumer-cmake.out" "$work/consumer/expected" || fail "the find_package program printed $(cat "$work/consumer-cmake.out")"
    say "outside programs: built with pkg-config and find_package(heightfield), ran"

    # The module.
    if [ -z "$root" ]; then
        python3 -c 'import heightfield' || fail "python3 -c 'import heightfield' failed"
        python3 -I -c "$py_check" "$version" /usr/lib/python3/dist-packages >/dev/null
    else
        /usr/bin/python3 -I -c "$py_check" "$version" "$root/usr/lib/python3/dist-packages" first >/dev/null
    fi
    say "python3: import heightfield $version from $root/usr/lib/python3/dist-packages"
}

# The file list of a package, without directories.
deb_files() {
    dpkg-deb --fsys-tarfile "$1" | tar -t | grep -v '/$' | sed 's|^\./|/|' |
        sed 's|^\(/usr/share/doc/vale/CHANGELOG\.md\)\.gz$|\1|' | LC_ALL=C sort
}

check_contents() {
    local debs=$1 work=$2 arch=$3 multiarch=$4 ext=$5 p deb pyver need source
    mkdir -p "$work"
    cat >"$work/vale.expected" <<EOF
/usr/bin/valeramp
/usr/bin/valeshift
/usr/bin/valetile
/usr/bin/valeweld
/usr/share/doc/vale/CHANGELOG.md
/usr/share/doc/vale/README.md.gz
/usr/share/doc/vale/changelog.gz
/usr/share/doc/vale/copyright
/usr/share/lintian/overrides/vale
/usr/share/man/man1/valeramp.1.gz
/usr/share/man/man1/valeshift.1.gz
/usr/share/man/man1/valetile.1.gz
/usr/share/man/man1/valeweld.1.gz
EOF
    cat >"$work/libheightfield-dev.expected" <<EOF
/usr/include/heightfield.h
/usr/lib/$multiarch/cmake/heightfield/heightfieldConfig.cmake
/usr/lib/$multiarch/cmake/heightfield/heightfieldConfigVersion.cmake
/usr/lib/$multiarch/cmake/heightfield/heightfieldTargets-none.cmake
/usr/lib/$multiarch/cmake/heightfield/heightfieldTargets.cmake
/usr/lib/$multiarch/libheightfield.a
/usr/lib/$multiarch/pkgconfig/heightfield.pc
/usr/share/doc/libheightfield-dev/changelog.gz
/usr/share/doc/libheightfield-dev/copyright
/usr/share/man/man5/heightfield.5.gz
EOF
    cat >"$work/python3-heightfield.expected" <<EOF
/usr/lib/python3/dist-packages/heightfield/__init__.py
/usr/lib/python3/dist-packages/heightfield/__init__.pyi
/usr/lib/python3/dist-packages/heightfield/_heightfield$ext
/usr/lib/python3/dist-packages/heightfield/py.typed
/usr/share/doc/python3-heightfield/changelog.gz
/usr/share/doc/python3-heightfield/copyright
/usr/share/doc/python3-heightfield/examples/dask_batch.py
EOF
    for p in $packages; do
        deb=$debs/${p}_${version}_${arch}.deb
        [ -f "$deb" ] || fail "no $p package for version $version: $(cd "$debs" && echo *.deb)"
        [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$p: version $(dpkg-deb -f "$deb" Version), not $version"
        LC_ALL=C sort "$work/$p.expected" >"$work/$p.sorted"
        deb_files "$deb" >"$work/$p.files"
        diff -u "$work/$p.sorted" "$work/$p.files" >&2 || fail "$p: unexpected files (- missing, + extra)"
    done
    # What the files need: nothing for the static programs (but the sources
    # they carry), pkg-config for the library's users, NumPy for the module;
    # gd for none of them, as the codec is the library's own.
    deb=$debs/vale_${version}_${arch}.deb
    [ -z "$(dpkg-deb -f "$deb" Depends)" ] || fail "vale depends on $(dpkg-deb -f "$deb" Depends)"
    for source in glibc gcc- libdeflate; do
        dpkg-deb -f "$deb" Built-Using | grep -q "$source" || fail "vale: Built-Using does not name $source"
    done
    if dpkg-deb -f "$deb" Built-Using | grep -q gd; then fail "vale: Built-Using names gd"; fi
    for p in $packages; do
        if dpkg-deb -f "$debs/${p}_${version}_${arch}.deb" Depends | grep -q gd; then fail "$p depends on gd"; fi
    done
    deb=$debs/libheightfield-dev_${version}_${arch}.deb
    # The static library's users link libdeflate too (PNG's zlib stream).
    [ "$(dpkg-deb -f "$deb" Depends)" = "libdeflate-dev, pkgconf | pkg-config" ] ||
        fail "libheightfield-dev depends on $(dpkg-deb -f "$deb" Depends)"
    deb=$debs/python3-heightfield_${version}_${arch}.deb
    pyver=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    for need in 'python3-numpy' "python3 \\(>= ${pyver//./\\.}~\\)"; do
        dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//' | grep -qxE "$need" ||
            fail "python3-heightfield: no dependency $need in $(dpkg-deb -f "$deb" Depends)"
    done
    say "contents: $packages $version hold the expected files and dependencies"
}

# pytest against a module installed into a Python environment (not the
# build tree's): the programs from the scratch root, the CMake build the
# install test needs from the package build.
run_pytests() {
    local python=$1 src=$2 bindir=$3 cmake_build=$4 log=$5 where
    where=$(cd / && env -u PYTHONPATH "$python" -c 'import heightfield; print(heightfield.__file__)')
    case $where in
        "$(dirname "$(dirname "$python")")"/*) ;;
        *) fail "$python imports heightfield from $where, not from its environment" ;;
    esac
    (cd "$(dirname "$log")" && env -u PYTHONPATH PYTHONDONTWRITEBYTECODE=1 \
        VALERAMP="$bindir/valeramp" VALESHIFT="$bindir/valeshift" VALEWELD="$bindir/valeweld" \
        HF_SOURCE_DIR="$src" HF_BUILD_DIR="$cmake_build" HF_CMAKE="$(command -v cmake)" \
        "$python" -m pytest -q -p no:cacheprovider "$src/python/tests") >"$log" 2>&1 ||
        { tail -n 60 "$log" >&2; fail "pytest against $where failed (log: $log)"; }
    say "pytest against $where: $(tail -n 1 "$log")"
}

quick() {
    local work=$1 arch multiarch gnutype ext status wheel
    for tool in dpkg-buildpackage dh lintian man; do
        command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh)"
    done
    [ "$(dpkg-parsechangelog -l debian/changelog -S Version)" = "$version" ] ||
        fail "debian/changelog is at $(dpkg-parsechangelog -l debian/changelog -S Version), CMakeLists.txt at $version"
    arch=$(dpkg --print-architecture)
    multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
    gnutype=$(dpkg-architecture -qDEB_HOST_GNU_TYPE)
    ext=$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')

    # dpkg-buildpackage writes the packages beside the tree: a copy of it.
    copy_tree "$work/deb/vale"
    quiet "$work/dpkg-buildpackage.log" \
        sh -c "cd '$work/deb/vale' && DEB_BUILD_OPTIONS='parallel=$jobs' dpkg-buildpackage -b -us -uc"
    say "dpkg-buildpackage -b: $(cd "$work/deb" && echo *.deb)"

    # Every tag shown, overridden ones too (which alone make the status 2).
    status=0
    lintian -I --pedantic --show-overrides "$work/deb/vale_${version}_${arch}.changes" \
        >"$work/lintian.log" 2>&1 || status=$?
    grep -v 'running with root privileges' "$work/lintian.log" || true
    [ "$status" -le 2 ] || fail "lintian failed (exit $status)"
    ! grep -q '^[EW]: ' "$work/lintian.log" || fail "lintian reports errors or warnings"
    say "lintian: no error, no warning ($(grep -c '^O: ' "$work/lintian.log" || true) overridden, see debian/vale.lintian-overrides)"

    check_contents "$work/deb" "$work/contents" "$arch" "$multiarch" "$ext"
    for p in $packages; do
        dpkg -x "$work/deb/${p}_${version}_${arch}.deb" "$work/root"
    done
    check_installed "$work/root" "$work/installed"

    # pip, offline, with Debian's build tools, in a venv that sees Debian's NumPy.
    copy_tree "$work/pip-src"
    /usr/bin/python3 -m venv --system-site-packages "$work/venv-pip"
    quiet "$work/pip.log" sh -c "cd '$work/pip-src' && PIP_DISABLE_PIP_VERSION_CHECK=1 HF_BUILD_JOBS=$jobs \
        '$work/venv-pip/bin/python' -m pip install --no-build-isolation --no-index --no-cache-dir ."
    "$work/venv-pip/bin/python" -I -c "$py_check" "$version" \
        "$("$work/venv-pip/bin/python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')" >/dev/null ||
        fail "the module pip installed does not pass the import check"
    run_pytests "$work/venv-pip/bin/python" "$work/pip-src" "$work/root/usr/bin" "$work/deb/vale/obj-$gnutype" "$work/pytest-pip.log"

    # A wheel, built apart, installed into another venv.
    copy_tree "$work/wheel-src"
    quiet "$work/wheel.log" sh -c "cd '$work/wheel-src' && HF_BUILD_JOBS=$jobs /usr/bin/python3 -m build --no-isolation --wheel --outdir '$work/dist' ."
    set -- "$work"/dist/heightfield-"$version"-*.whl
    [ $# -eq 1 ] && [ -f "$1" ] || fail "python3 -m build made no single wheel for $version: $(ls "$work/dist")"
    wheel=$1
    /usr/bin/python3 - "$wheel" "$version" "$ext" <<'EOF' || fail "the wheel's metadata or files are wrong"
import sys, zipfile
wheel, version, ext = sys.argv[1:]
names = zipfile.ZipFile(wheel).namelist()
meta = zipfile.ZipFile(wheel).read(f"heightfield-{version}.dist-info/METADATA").decode().splitlines()
assert f"Version: {version}" in meta, meta[:5]
assert "Requires-Dist: numpy" in meta, [m for m in meta if m.startswith("Requires")]
package = {"heightfield/__init__.py", "heightfield/__init__.pyi", "heightfield/py.typed",
           "heightfield/_heightfield" + ext}
assert package == {n for n in names if not n.startswith(f"heightfield-{version}.dist-info/")}, names
assert "License: MIT" in meta and "Classifier: License :: OSI Approved :: MIT License" in meta, meta[:12]
info = f"heightfield-{version}.dist-info/"
assert [n for n in names if n.startswith(info) and n.endswith("/LICENSE")], names
EOF
    /usr/bin/python3 -m venv --system-site-packages "$work/venv-wheel"
    quiet "$work/wheel-install.log" env PIP_DISABLE_PIP_VERSION_CHECK=1 \
        "$work/venv-wheel/bin/python" -m pip install --no-index --no-cache-dir "$wheel"
    run_pytests "$work/venv-wheel/bin/python" "$work/wheel-src" "$work/root/usr/bin" "$work/deb/vale/obj-$gnutype" "$work/pytest-wheel.log"
    say "pip: installed offline, wheel ${wheel##*/} (names numpy, MIT, carries LICENSE) installed into a second venv"
}

# ---- fresh roots ----------------------------------------------------------
mounted=""
mount_root() {
    local root=$1
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    # The machine's own archive lines, security updates included.
    rm -f "$root/etc/apt/sources.list"
    cp /etc/apt/sources.list.d/*.sources "$root/etc/apt/sources.list.d/" 2>/dev/null || true
    [ ! -f /etc/apt/sources.list ] || cp /etc/apt/sources.list "$root/etc/apt/sources.list"
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t sysfs sys "$root/sys"
    mounted="$mounted $root"
}

unmount_root() {
    local root=$1 m
    for m in sys proc dev; do
        if mountpoint -q "$root/$m"; then umount -R "$root/$m" 2>/dev/null || umount -l "$root/$m"; fi
    done
    ! grep -qF " $root/" /proc/mounts
}

remove_root() {
    local root=$1
    if unmount_root "$root"; then
        rm -rf --one-file-system "$root"
    else
        echo "check-packages: still mounted under $root, left in place" >&2
        return 1
    fi
}

# Appends a step and its output to a log; on failure shows the log's end.
logged() {
    local log=$1
    shift
    echo "### ${*:3}" >>"$log"
    "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; fail "failed in ${2#"$work"/}: ${*:3} (log: $log)"; }
}

in_root() {
    local root=$1
    shift
    chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@"
}

fresh() {
    local work=$1 log=$2 base codename mirror build user arch
    [ "$(id -u)" -eq 0 ] || fail "--fresh-root needs root (debootstrap, chroot, mount)"
    scripts/install-deps.sh debootstrap
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    arch=$(dpkg --print-architecture)
    base=${XDG_CACHE_HOME:-$HOME/.cache}/vale-debian-root/$codename
    if [ ! -f "$base/.done" ]; then
        mirror=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
        [ -n "$mirror" ] || mirror=$(awk '/^deb /{print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
        say "making a minimal $codename root (once, kept in $base)"
        rm -rf --one-file-system "$base"
        mkdir -p "$(dirname "$base")"
        debootstrap --variant=minbase "$codename" "$base" ${mirror:+"$mirror"} >"$work/debootstrap.log" 2>&1 ||
            { tail -n 20 "$work/debootstrap.log" >&2; fail "debootstrap failed"; }
        touch "$base/.done"
    fi

    # 1. The packages built on a new root from their Build-Depends alone.
    build=$work/root-build
    cp -a "$base/." "$build/" && rm -f "$build/.done"
    mount_root "$build"
    copy_tree "$build/build/vale"
    logged "$log" in_root "$build" apt-get update
    logged "$log" in_root "$build" sh -c 'cd /build/vale && apt-get install -y --no-install-recommends build-essential'
    logged "$log" in_root "$build" sh -c 'cd /build/vale && apt-get build-dep -y --no-install-recommends ./'
    logged "$log" in_root "$build" sh -c "cd /build/vale && DEB_BUILD_OPTIONS=parallel=$jobs dpkg-buildpackage -b -us -uc"
    mkdir -p "$work/fresh-debs"
    for p in $packages; do
        cp "$build/build/${p}_${version}_${arch}.deb" "$work/fresh-debs/" || fail "the fresh root built no $p"
    done
    say "fresh root: built $(cd "$work/fresh-debs" && echo *.deb) from Build-Depends"
    remove_root "$build"

    # 2. The three installed on another new root, then checked as installed.
    user=$work/root-user
    cp -a "$base/." "$user/" && rm -f "$user/.done"
    mount_root "$user"
    mkdir -p "$user/tmp/debs"
    cp "$work"/fresh-debs/*.deb "$user/tmp/debs/"
    copy_tree "$user/root/vale"
    logged "$log" in_root "$user" apt-get update
    logged "$log" in_root "$user" sh -c 'cd /tmp/debs && apt-get install -y ./*.deb'
    # The tools the checks use: man, a compiler, CMake.
    logged "$log" in_root "$user" apt-get install -y --no-install-recommends man-db g++ cmake make
    logged "$log" in_root "$user" bash /root/vale/scripts/check-packages.sh --installed
    sed -n 's/^check-packages: /check-packages: fresh root: /p' "$log" | tail -n 5
    say "fresh root: apt-get install ./*.deb installed $packages; every check passed"
    remove_root "$user"
}

case $mode in
    installed)
        scratch=$(mktemp -d)
        trap 'rm -rf "$scratch"' EXIT
        check_installed "" "$scratch"
        say "installed packages: all checks passed"
        ;;
    quick | fresh)
        # Not "work": the functions' own "work" would stand for it in the trap.
        scratch=$(mktemp -d /var/tmp/check-packages.XXXXXX)
        cleanup() {
            local r ok=1
            for r in $mounted; do [ ! -d "$r" ] || remove_root "$r" || ok=0; done
            [ "$ok" -eq 0 ] || rm -rf --one-file-system "$scratch"
        }
        trap cleanup EXIT
        trap 'exit 130' INT TERM
        quick "$scratch"
        say "quick part: all checks passed"
        if [ "$mode" = fresh ]; then
            log=$(mktemp /tmp/check-packages-fresh.XXXXXX.log)
            say "fresh roots: log in $log"
            fresh "$scratch" "$log"
            say "fresh roots: all checks passed (log: $log)"
        fi
        ;;
esac
