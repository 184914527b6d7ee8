#!/usr/bin/env python3
"""Times heightfield.read + heightfield.write from Python against valeshift
doing the same conversion of an N x N grid, and valeshift's start-up (the
same conversion of a 1 x 1 grid).

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_io.py --valeshift build/valeshift
"""

import argparse
import os
import subprocess
import tempfile
import time

import numpy as np

import heightfield


def best_of(repeat, work):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--valeshift", default=os.environ.get("VALESHIFT", "build/valeshift"))
    parser.add_argument("--n", type=int, default=4096)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--pairs", default="tga:pot,mat:tga,pg8:gif,pgm:mat",
                        help="conversions as source:target letters, comma-separated")
    parser.add_argument("--dir", default=None, help="where the files go (default: the system's temporary directory)")
    args = parser.parse_args()

    grid = np.random.default_rng(1).random((args.n, args.n), dtype=np.float32)
    tiny = grid[:1, :1]
    print(f"N = {args.n}, best of {args.repeat}, seconds")
    print(f"{'conversion':<12} {'python':>8} {'valeshift':>10} {'start-up':>9} {'less start-up':>14}")
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        for pair in args.pairs.split(","):
            source, target = pair.split(":")
            src, dst = os.path.join(tmp, f"in.{source}"), os.path.join(tmp, f"out.{target}")
            small_src, small_dst = os.path.join(tmp, f"small.{source}"), os.path.join(tmp, f"small-out.{target}")
            heightfield.write(src, grid)
            heightfield.write(small_src, tiny)

            def program(i, o):
                subprocess.run([args.valeshift, i, o], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

            python = best_of(args.repeat, lambda: heightfield.write(dst, heightfield.read(src)))
            with open(dst, "rb") as f:
                from_python = f.read()
            shift = best_of(args.repeat, lambda: program(src, dst))
            with open(dst, "rb") as f:
                if f.read() != from_python:
                    raise SystemExit(f"{pair}: valeshift wrote other bytes than the module")
            start_up = best_of(args.repeat, lambda: program(small_src, small_dst))
            print(f"{source + ' -> ' + target:<12} {python:8.3f} {shift:10.3f} {start_up:9.3f} {shift - start_up:14.3f}")


if __name__ == "__main__":
    main()
