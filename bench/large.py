#!/usr/bin/env python3
"""Grids past 4 GiB: time and peak RSS against the bytes of the grids held.

A W x H P5 terrain (default 40000 x 30000, a 4.8 GB grid) is converted to
Targa and to Matlab and both back to P5, and its two halves (W x H/2) are
joined again with valeweld y; each P5 that comes back must equal the input
byte for byte. The Python module then reads a P5 of more than 2^31 cells
(default 46341 x 46341, an 8.6 GB array) into one array and writes it
back, which must give the same bytes; and valeramp writes a GIF of that
size (more pixels than gd can hold) that valeshift reads back into the
P5 valeramp writes. Last, valetile cuts the P5 into 1009-tiles (padded
by its edge) under prlimit --as of one band of tiles' rows (1009 x W
bytes) and 64 MB, and two tiles are compared with the source's cells.
Scratch files (about 17 GB at the default sizes) go to --work and are
removed at the end unless --keep; --only TEXT runs the steps whose name
holds TEXT (--only cut: 2.5 GB).

    bench/large.py [--size W H] [--python-size W H] [--work DIR] [--build DIR] [--no-build] [--only TEXT]
"""
import argparse
import filecmp
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (the launcher and the build of run.py)


def halves(src, top, bottom, w, h):
    """Writes the upper h/2 rows and the rest of P5 `src` as two P5 files."""
    with open(src, "rb") as f:
        head = b"P5\n%d %d\n255\n" % (w, h)
        assert f.read(len(head)) == head
        upper = h // 2
        for name, rows in ((top, upper), (bottom, h - upper)):
            with open(name, "wb") as out:
                out.write(b"P5\n%d %d\n255\n" % (w, rows))
                left = w * rows
                while left:
                    block = f.read(min(left, 1 << 26))
                    out.write(block)
                    left -= len(block)


TILE_SIDE = 1009


def tiles_match(src, pattern, w, h, tiles):
    """Whether tiles (tx, ty) of an edge-padded cut of P5 `src` hold the
    source's cells, the last row and column repeated past the grid."""
    stride = TILE_SIDE - 1
    with open(src, "rb") as f:
        head = b"P5\n%d %d\n255\n" % (w, h)
        assert f.read(len(head)) == head
        for tx, ty in tiles:
            with open(pattern.format(x=tx, y=ty), "rb") as t:
                tile_head = b"P5\n%d %d\n255\n" % (TILE_SIDE, TILE_SIDE)
                if t.read(len(tile_head)) != tile_head:
                    return False
                for r in range(TILE_SIDE):
                    y = min(ty * stride + r, h - 1)
                    x0 = tx * stride
                    f.seek(len(head) + y * w + x0)
                    row = f.read(min(TILE_SIDE, w - x0))
                    row += row[-1:] * (TILE_SIDE - len(row))
                    if t.read(TILE_SIDE) != row:
                        return False
    return True


PY_ROUND_TRIP = r"""
import sys, heightfield
a = heightfield.read(sys.argv[1])
print(a.shape, a.size, a.dtype)
heightfield.write(sys.argv[2], a)
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", nargs=2, type=int, default=[40000, 30000], metavar=("W", "H"))
    ap.add_argument("--python-size", nargs=2, type=int, default=[46341, 46341], metavar=("W", "H"))
    ap.add_argument("--work", default="/tmp/hf-large")
    ap.add_argument("--build", default=os.path.join(run.ROOT, "build-bench"))
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--only", action="append", help="run the steps whose name holds this text")
    args = ap.parse_args()
    wanted = lambda name: not args.only or any(o in name for o in args.only)
    w, h = args.size
    if not args.no_build:
        subprocess.run(["cmake", "-S", run.ROOT, "-B", args.build, "-DHF_BENCH=ON", "-DHF_TESTS=OFF",
                        "-DHF_PYTHON=ON"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", args.build, "-j", str(os.cpu_count() or 2)], check=True,
                       stdout=subprocess.DEVNULL)
    run.LAUNCH = os.path.join(args.build, "bench", "bench_launch")
    vr, vs, vw, vt = (os.path.join(args.build, p) for p in ("valeramp", "valeshift", "valeweld", "valetile"))
    os.makedirs(args.work, exist_ok=True)
    f = lambda name: os.path.join(args.work, name)
    grid = w * h * 4
    print("# %d x %d: grid %.2f GB; %d cores, %s" % (w, h, grid / 1e9, os.cpu_count(),
                                                     time.strftime("%Y-%m-%d %H:%M")))
    t0 = time.time()
    subprocess.run([os.path.join(args.build, "bench", "bench_make_input"), str(w), str(h), f("in.pgm")], check=True)
    pw, ph = args.python_size
    if wanted("valeweld"):
        halves(f("in.pgm"), f("top.pgm"), f("bottom.pgm"), w, h)
    if wanted("Python"):
        subprocess.run([os.path.join(args.build, "bench", "bench_make_input"), str(pw), str(ph), f("py-in.pgm")],
                       check=True)
    print("# inputs made in %.0f s" % (time.time() - t0))
    env = dict(os.environ, PYTHONPATH=os.path.join(args.build, "python"))
    steps = [
        ("P5 -> Targa", [vs, f("in.pgm"), f("big.tga")], grid, None),
        ("Targa -> P5", [vs, f("big.tga"), f("back-tga.pg8")], grid, "back-tga.pg8"),
        ("P5 -> Matlab", [vs, f("in.pgm"), f("big.mat")], grid, None),
        ("Matlab -> P5", [vs, f("big.mat"), f("back-mat.pg8")], grid, "back-mat.pg8"),
        ("valeweld y halves", [vw, "y", f("top.pgm"), f("bottom.pgm"), f("joined.pg8")], 2 * grid, "joined.pg8"),
        ("Python read + write", ["/usr/bin/python3", "-c", PY_ROUND_TRIP, f("py-in.pgm"), f("py.pg8")],
         pw * ph * 4, ("py.pg8", "py-in.pgm")),
        ("valeramp GIF", [vr, f("ramp.gif"), str(pw), "0.5"], pw * pw * 4, None),
        ("valeramp P5", [vr, f("ramp.pg8"), str(pw), "0.5"], pw * pw * 4, None),
        ("GIF -> P5", [vs, f("ramp.gif"), f("back-gif.pg8")], pw * pw * 4, ("back-gif.pg8", "ramp.pg8")),
    ]
    # The cut holds one band of tiles' rows: its address space is limited
    # to that and 64 MB, and RSS/held is taken over the band.
    band = TILE_SIDE * w
    os.makedirs(f("tiles"), exist_ok=True)
    tiles = os.path.join(f("tiles"), "t_{x}_{y}.pg8")
    steps.append(("valetile cut %d" % TILE_SIDE,
                  ["prlimit", "--as=%d" % (band + (64 << 20)), vt, "cut", f("in.pgm"), str(TILE_SIDE), tiles,
                   "-pad", "edge"], band, "tiles"))
    steps = [s for s in steps if wanted(s[0])]
    print("%-20s %9s %12s %12s %9s %s" % ("operation", "seconds", "peak RSS GB", "held GB", "RSS/held",
                                          "samples"))
    for name, argv, held, back in steps:
        seconds, kib, printed = run.run_once(argv, env=env)
        if back == "tiles":
            nx, ny = ((n - 1 + TILE_SIDE - 2) // (TILE_SIDE - 1) for n in (w, h))
            same = "equal" if tiles_match(f("in.pgm"), tiles, w, h, [(0, 0), (nx - 1, ny - 1)]) else "DIFFER"
            print("%-20s %9.2f %12.2f %12.2f %9.2f %s" % (name, seconds, kib * 1024 / 1e9, held / 1e9,
                                                           kib * 1024 / held, same), flush=True)
            shutil.rmtree(f("tiles"))
            continue
        if isinstance(back, str):
            back = (back, "in.pgm")
        same = "-" if back is None else ("equal" if filecmp.cmp(f(back[0]), f(back[1]), shallow=False) else "DIFFER")
        print("%-20s %9.2f %12.2f %12.2f %9.2f %s" % (name, seconds, kib * 1024 / 1e9, held / 1e9,
                                                       kib * 1024 / held, same), flush=True)
        if name.startswith("Python"):
            print("  the array: " + printed.strip().splitlines()[0])
        if back:
            os.remove(f(back[0]))
    if not args.keep:
        shutil.rmtree(args.work)


if __name__ == "__main__":
    main()
