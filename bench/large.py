#!/usr/bin/env python3
"""Grids past 4 GiB: time and peak RSS against the bytes of the grids held.

A W x H P5 terrain (default 40000 x 30000, a 4.8 GB grid) is converted to
Targa and to Matlab and both back to P5, and its two halves (W x H/2) are
joined again with valeweld y; each P5 that comes back must equal the input
byte for byte. The Python module then reads a P5 of more than 2^31 cells
(default 46341 x 46341, an 8.6 GB array) into one array and writes it
back, which must give the same bytes; and valeramp writes a GIF of that
size (more pixels than gd can hold) that valeshift reads back into the
P5 valeramp writes. Scratch files (about 15 GB at the default sizes) go
to --work and are removed at the end unless --keep.

    bench/large.py [--size W H] [--python-size W H] [--work DIR] [--build DIR] [--no-build]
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
    args = ap.parse_args()
    w, h = args.size
    if not args.no_build:
        subprocess.run(["cmake", "-S", run.ROOT, "-B", args.build, "-DHF_BENCH=ON", "-DHF_TESTS=OFF",
                        "-DHF_PYTHON=ON"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", args.build, "-j", str(os.cpu_count() or 2)], check=True,
                       stdout=subprocess.DEVNULL)
    run.LAUNCH = os.path.join(args.build, "bench", "bench_launch")
    vr, vs, vw = (os.path.join(args.build, p) for p in ("valeramp", "valeshift", "valeweld"))
    os.makedirs(args.work, exist_ok=True)
    f = lambda name: os.path.join(args.work, name)
    grid = w * h * 4
    print("# %d x %d: grid %.2f GB; %d cores, %s" % (w, h, grid / 1e9, os.cpu_count(),
                                                     time.strftime("%Y-%m-%d %H:%M")))
    t0 = time.time()
    subprocess.run([os.path.join(args.build, "bench", "bench_make_input"), str(w), str(h), f("in.pgm")], check=True)
    halves(f("in.pgm"), f("top.pgm"), f("bottom.pgm"), w, h)
    pw, ph = args.python_size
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
    print("%-20s %9s %12s %12s %9s %s" % ("operation", "seconds", "peak RSS GB", "held GB", "RSS/held",
                                          "samples"))
    for name, argv, held, back in steps:
        seconds, kib, printed = run.run_once(argv, env=env)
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
