#!/usr/bin/env python3
"""Peak RSS of runs whose 36-byte input claims a grid of billions of cells.

Each input is a P5 header and 16 zero bytes; the rest of the grid reads as
zeros and is never touched, so a run's peak RSS is its working memory. Each
shape is converted by valeshift to every format that can hold it (Targa,
GIF and POT store sides of at most 65535), the output a symbolic link to
/dev/null. valeweld then joins tall and wide claims with a one-cell file:
its result is written whole, so there the result's bytes are shown beside
the peak. Runs go one at a time; the table is printed as they finish.

    bench/rss.py [--build DIR] [--no-build] [--work DIR] [--only TEXT]
"""
import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (the launcher and the build of run.py)

SHAPES = [(1 << 30, 4), (1 << 28, 4), (1 << 29, 1)]
FORMATS = ["pgm", "pg8", "oct", "mat"]


def claim(path, w, h):
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (w, h) + bytes(16))


def shape_text(w, h):
    def side(n):
        return "2^%d" % (n.bit_length() - 1) if n >= 1024 and n & (n - 1) == 0 else str(n)
    return "%s x %s" % (side(w), side(h))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(run.ROOT, "build-bench"))
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--work", default="/tmp/hf-rss")
    ap.add_argument("--only", action="append", default=[], help="runs whose label contains TEXT")
    args = ap.parse_args()
    if not args.no_build:
        run.build(args.build)
    run.LAUNCH = os.path.join(args.build, "bench", "bench_launch")
    vs, vw = (os.path.join(args.build, p) for p in ("valeshift", "valeweld"))
    os.makedirs(args.work, exist_ok=True)
    f = lambda name: os.path.join(args.work, name)
    for e in FORMATS:
        if os.path.lexists(f("out." + e)):
            os.remove(f("out." + e))
        os.symlink("/dev/null", f("out." + e))
    claim(f("one.pg8"), 1, 1)

    steps = []
    for w, h in SHAPES:
        name = "%dx%d.pg8" % (w, h)
        claim(f(name), w, h)
        for e in FORMATS:
            steps.append(("valeshift %s to .%s" % (shape_text(w, h), e), [vs, f(name), f("out." + e)], 0))
    # Joins: a wide claim over a one-cell file (the cell filled out along
    # the row), and a tall narrow claim beside one (its rows dumped).
    claim(f("wide.pg8"), 1 << 26, 1)
    claim(f("tall.pg8"), 1, 1 << 26)
    for e in ("pgm", "oct"):
        steps.append(("valeweld y 2^26 x 1 and 1 x 1 to .%s" % e, [vw, "y", f("wide.pg8"), f("one.pg8"),
                                                                     f("out." + e)], (1 << 26) * 2 * 4))
        steps.append(("valeweld x 1 x 2^26 and 1 x 1 to .%s" % e, [vw, "x", f("tall.pg8"), f("one.pg8"),
                                                                     f("out." + e)], (1 << 26) * 2 * 4))
    if args.only:
        steps = [s for s in steps if any(o in s[0] for o in args.only)]

    print("# %s; %d CPUs, %s" % (vs, os.cpu_count(), time.strftime("%Y-%m-%d %H:%M")))
    print("| run | peak RSS MiB | result MiB | seconds |")
    print("|---|---|---|---|")
    for label, argv, result in steps:
        seconds, kib, _ = run.run_once(argv, stdout="/dev/null")
        print("| %s | %.1f | %s | %.1f |" % (label, kib / 1024, "%.0f" % (result / 2**20) if result else "-", seconds),
              flush=True)


if __name__ == "__main__":
    main()
