#!/usr/bin/env python3
"""Side-by-side benchmark of valeramp, valeshift and valeweld.

For each N it makes an N x N P5 terrain and the other input formats from
it (untimed), then runs every operation's commands in alternation for
--runs rounds: ours, the floor (plain block read/write of the same byte
counts), the installed peers (netpbm, GDAL), and for GIF and POT gd's own
cost. It prints medians, the ratios ours/fastest-peer, ours/floor and
ours/gd, and peak RSS against the bytes of the grids held.
See bench/README.md.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def have_python_build():
    """pybind11 and NumPy for the module, which the batch line needs."""
    return os.path.exists("/usr/lib/cmake/pybind11/pybind11Config.cmake") and subprocess.run(
        ["/usr/bin/python3", "-c", "import numpy"], stderr=subprocess.DEVNULL).returncode == 0


def build(build_dir):
    python = ["-DHF_PYTHON=ON"] if have_python_build() else []
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DHF_BENCH=ON", "-DHF_TESTS=OFF"] + python,
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", str(os.cpu_count() or 2)],
                   check=True, stdout=subprocess.DEVNULL)


LAUNCH = None  # bench_launch, set in main()


def run_once(cmd, stdin=None, stdout=None, env=None):
    """Runs cmd through bench_launch; returns (wall seconds, peak RSS KiB of
    cmd itself, captured stdout text). The time is taken by the launcher
    around fork, exec and wait, so the driver's own cost is not in it."""
    p = subprocess.run([LAUNCH, stdin or "-", stdout or "-"] + cmd, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    fields = p.stderr.split()
    if p.returncode != 0 or len(fields) < 3 or fields[-1] != b"0":
        raise RuntimeError("failed (%s): %s" % (b" ".join(fields).decode(errors="replace"), " ".join(cmd)))
    return float(fields[-3]), int(fields[-2]), p.stdout.decode(errors="replace")


class Op:
    def __init__(self, name, ours, out, held, inputs, peers=(), gd=None, floor=True):
        self.name = name
        self.ours = ours          # argv
        self.out = out            # our output file
        self.held = held          # bytes of the grids that must be held
        self.inputs = inputs      # files the floor reads
        self.peers = list(peers)  # (label, argv, stdin, stdout)
        self.gd = gd              # argv of bench_gd_cost, prints its seconds
        self.floor = floor


def operations(n, w, bins, have):
    vr, vs, vw = (os.path.join(bins, p) for p in ("valeramp", "valeshift", "valeweld"))
    f = lambda name: os.path.join(w, name)
    p5, gif, tga, mat, pot = f("in.pgm"), f("in.gif"), f("in.tga"), f("in.mat"), f("in.pot")
    p2 = f("in.ascii.pgm")
    grid = 4 * n * n
    gdc = os.path.join(bins, "bench", "bench_gd_cost")
    ops = []

    def peer(label, argv, stdin=None, stdout=None):
        return (label, argv, stdin, stdout) if shutil.which(argv[0]) else None

    def add(op):
        op.peers = [p for p in op.peers if p]
        ops.append(op)

    add(Op("valeramp to P5", [vr, f("o.pg8"), str(n), "0.5"], f("o.pg8"), grid, [],
           [peer("pgmramp", ["pgmramp", "-tb", str(n), str(n)], None, f("p.pgm"))]))
    add(Op("P5 to P5", [vs, p5, f("o.pg8")], f("o.pg8"), grid, [p5],
           [peer("pamtopnm", ["pamtopnm"], p5, f("p.pgm")),
            peer("gdal_translate", ["gdal_translate", "-q", "-of", "PNM", p5, f("g.pgm")])]))
    add(Op("P5 to P2", [vs, p5, f("o.pgm")], f("o.pgm"), grid, [p5],
           [peer("pamtopnm -plain", ["pamtopnm", "-plain"], p5, f("p.pgm"))]))
    # GDAL's PNM driver reads binary files only, so it is no peer here.
    add(Op("P2 to P5", [vs, p2, f("o.pg8")], f("o.pg8"), grid, [p2],
           [peer("pamtopnm", ["pamtopnm"], p2, f("p.pgm"))]))
    # The writers encode straight from the grid: no image is held.
    add(Op("P5 to GIF", [vs, p5, f("o.gif")], f("o.gif"), grid, [p5],
           [peer("pamtogif", ["pamtogif"], p5, f("p.gif")),
            peer("gdal_translate", ["gdal_translate", "-q", "-of", "GIF", p5, f("g.gif")])],
           gd=[gdc, "gif-write", p5, f("d.gif")]))
    add(Op("GIF to P5", [vs, gif, f("o.pg8")], f("o.pg8"), grid + n * n, [gif],
           [peer("giftopnm", ["giftopnm"], gif, f("p.pgm")),
            peer("gdal_translate", ["gdal_translate", "-q", "-of", "PNM", gif, f("g.pgm")])],
           gd=[gdc, "read", gif, f("d.out")]))
    # The same grid interlaced (pamtogif -interlace): our decoder in
    # stream order, then its rows put in place.
    if os.path.exists(f("in.interlaced.gif")):
        add(Op("GIF interlaced to P5", [vs, f("in.interlaced.gif"), f("o.pg8")], f("o.pg8"), grid + n * n,
               [f("in.interlaced.gif")],
               [peer("giftopnm", ["giftopnm"], f("in.interlaced.gif"), f("p.pgm"))],
               gd=[gdc, "read", f("in.interlaced.gif"), f("d.out")]))
    add(Op("P5 to Targa", [vs, p5, f("o.tga")], f("o.tga"), grid, [p5],
           [peer("pamtotga -rgb", ["pamtotga", "-rgb", "-norle"], p5, f("p.tga"))]))
    add(Op("Targa to P5", [vs, tga, f("o.pg8")], f("o.pg8"), grid, [tga],
           [peer("tgatoppm", ["tgatoppm"], tga, f("p.ppm")),
            peer("gdal_translate", ["gdal_translate", "-q", "-of", "PNM", tga, f("g.ppm")])]))
    # 16-bit: PNG and R16, from a 16-bit P5 terrain; the PNG read back is
    # ours (its pieces on every core) and Pillow's (one stream).
    p16, png, pil_png, r16 = f("in.16.pgm"), f("in.png"), f("in.pillow.png"), f("in.r16")
    pillow = ["/usr/bin/python3", "-c", PILLOW_CONVERT] if have_pillow() else ["no-pillow"]
    magick = [imagemagick() or "no-imagemagick"]
    add(Op("P5 to PNG", [vs, p16, f("o.png")], f("o.png"), grid, [p16],
           [peer("pnmtopng", ["pnmtopng"], p16, f("p.png")),
            peer("Pillow", pillow + [p16, f("l.png")]),
            peer("ImageMagick", magick + [p16, f("c.png")]),
            peer("gdal_translate", ["gdal_translate", "-q", "-of", "PNG", p16, f("g.png")])]))
    add(Op("Targa to PNG", [vs, f("in.16.tga"), f("o.png")], f("o.png"), grid, [f("in.16.tga")]))
    for label, src in (("PNG", png), ("PNG by Pillow", pil_png)):
        if not os.path.exists(src):
            continue
        add(Op(label + " to P5", [vs, src, f("o.pg8")], f("o.pg8"), grid, [src],
               [peer("pngtopam", ["pngtopam"], src, f("p.pgm")),
                peer("Pillow", pillow + [src, f("l.pgm")]),
                peer("ImageMagick", magick + [src, f("c.pgm")]),
                peer("gdal_translate", ["gdal_translate", "-q", "-of", "PNM", src, f("g.pgm")])]))
        add(Op(label + " to Targa", [vs, src, f("o.tga")], f("o.tga"), grid, [src],
               [peer("pngtopam", ["pngtopam"], src, f("p.pgm")),
                peer("Pillow", pillow + [src, f("l.pgm")])]))
    add(Op("P5 to R16", [vs, p16, f("o.r16")], f("o.r16"), grid, [p16]))
    add(Op("R16 to P5", [vs, r16, f("o.pg8")], f("o.pg8"), grid, [r16]))
    add(Op("P5 to Matlab", [vs, p5, f("o.mat")], f("o.mat"), grid, [p5]))
    add(Op("Matlab to P5", [vs, mat, f("o.pg8")], f("o.pg8"), grid, [mat]))
    add(Op("P5 to Octave", [vs, p5, f("o.oct")], f("o.oct"), grid, [p5],
           [peer("gdal_translate AAIGrid", ["gdal_translate", "-q", "-of", "AAIGrid", "-ot", "Float32",
                                            p5, f("g.asc")])]))
    add(Op("P5 to POT", [vs, p5, f("o.pot")], f("o.pot"), grid, [p5],
           gd=[gdc, "pot-write", p5, f("d.pot")]))
    add(Op("POT to P5", [vs, pot, f("o.pg8")], f("o.pg8"), grid + 2 * n * n, [pot],
           gd=[gdc, "read", pot, f("d.out")]))
    add(Op("-negate", [vs, p5, f("o.pg8"), "-negate"], f("o.pg8"), grid, [p5],
           [peer("pnminvert", ["pnminvert"], p5, f("p.pgm"))]))
    add(Op("-rescale", [vs, p5, f("o.pg8"), "-rescale"], f("o.pg8"), grid, [p5],
           [peer("pnmnorm", ["pnmnorm", "-bpercent", "0", "-wpercent", "0"], p5, f("p.pgm")),
            peer("gdal_translate", ["gdal_translate", "-q", "-of", "PNM", "-scale", p5, f("g.pgm")])]))
    add(Op("band 0.2 0.8", [vs, p5, f("o.pg8"), "0.2", "0.8"], f("o.pg8"), grid, [p5],
           [peer("pnmnorm", ["pnmnorm", "-bvalue", "51", "-wvalue", "204"], p5, f("p.pgm")),
            peer("gdal_translate", ["gdal_translate", "-q", "-of", "PNM", "-scale", "51", "204", "0", "255",
                                    p5, f("g.pgm")])]))
    # Both inputs and the result are held: 2 + 2 grids.
    add(Op("valeweld x", [vw, "x", p5, p5, f("o.pg8")], f("o.pg8"), 4 * grid, [p5, p5],
           [peer("pamcat -leftright", ["pamcat", "-leftright", p5, p5], None, f("p.pgm"))]))
    add(Op("valeweld y", [vw, "y", p5, p5, f("o.pg8")], f("o.pg8"), 4 * grid, [p5, p5],
           [peer("pamcat -topbottom", ["pamcat", "-topbottom", p5, p5], None, f("p.pgm"))]))
    return ops


# Pillow as a peer: the image in argv[1] opened and saved as argv[2].
PILLOW_CONVERT = "import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2])"


def imagemagick():
    """The first `convert` on PATH that is ImageMagick's own program: some
    machines put a stand-in script of that name before it, which would
    add its own start-up to the peer's times."""
    for d in os.environ.get("PATH", "").split(os.pathsep):
        exe = os.path.join(d or ".", "convert")
        if os.path.isfile(exe) and os.access(exe, os.X_OK):
            with open(exe, "rb") as f:
                if f.read(2) == b"#!":
                    continue
            version = subprocess.run([exe, "-version"], capture_output=True, stdin=subprocess.DEVNULL).stdout
            if version.startswith(b"Version: ImageMagick"):
                return exe
    return None


def have_pillow():
    return subprocess.run(["/usr/bin/python3", "-c", "import PIL"], stderr=subprocess.DEVNULL).returncode == 0


def make_inputs(n, w, bins):
    p5 = os.path.join(w, "in.pgm")
    subprocess.run([os.path.join(bins, "bench", "bench_make_input"), str(n), p5], check=True)
    p16 = os.path.join(w, "in.16.pgm")
    subprocess.run([os.path.join(bins, "bench", "bench_make_input"), "-16", str(n), p16], check=True)
    for name in ("in.16.tga", "in.png", "in.r16"):
        subprocess.run([os.path.join(bins, "valeshift"), p16, os.path.join(w, name)], check=True,
                       stdout=subprocess.DEVNULL)
    if have_pillow():
        subprocess.run(["/usr/bin/python3", "-c", PILLOW_CONVERT, p16, os.path.join(w, "in.pillow.png")], check=True)
    for ext in ("gif", "tga", "mat", "pot", "ascii.pgm"):
        subprocess.run([os.path.join(bins, "valeshift"), p5, os.path.join(w, "in." + ext)],
                       check=True, stdout=subprocess.DEVNULL)
    if shutil.which("pamtogif"):
        with open(os.path.join(w, "in.interlaced.gif"), "wb") as out:
            subprocess.run(["pamtogif", "-interlace", p5], check=True, stdout=out, stderr=subprocess.DEVNULL)


def baselines(w, bins):
    """Peak RSS (KiB) of each program on a 1 x 1 grid: the image, the C and
    C++ runtimes and the output buffer, which any run holds whatever its
    size. RSS/held is taken over what lies above it."""
    one = os.path.join(w, "in.one.pgm")
    subprocess.run([os.path.join(bins, "bench", "bench_make_input"), "1", one], check=True)
    vr, vs, vw = (os.path.join(bins, p) for p in ("valeramp", "valeshift", "valeweld"))
    o = os.path.join(w, "b.pg8")
    runs = {vr: [vr, o, "1", "0.5"], vs: [vs, one, o], vw: [vw, "x", one, one, o]}
    base = {prog: max(run_once(argv)[1] for _ in range(5)) for prog, argv in runs.items()}
    os.unlink(one)
    return base


def clean_outputs(w):
    for name in os.listdir(w):
        if not name.startswith("in."):
            os.unlink(os.path.join(w, name))


def fmt_t(s):
    """Seconds shown in milliseconds."""
    return "%9.2f" % (s * 1000) if s is not None else "        -"


def fmt_r(r):
    return "%6.2f" % r if r is not None else "     -"


def bench_size(n, args, bins):
    w = os.path.join(args.work, str(n))
    os.makedirs(w, exist_ok=True)
    make_inputs(n, w, bins)
    base = baselines(w, bins)
    ops = [o for o in operations(n, w, bins, None) if not args.only or any(s in o.name for s in args.only)]
    for o in ops:
        o.peers = [p for p in o.peers if not any(s in p[0] for s in args.skip_peer or [])]
    env = dict(os.environ)
    # Small grids take about a millisecond a run: more rounds for the same
    # confidence.
    rounds = args.runs * (20 if n <= 257 else 4 if n <= 1025 else 1)
    print("\n## N = %d (%d runs, medians in ms; RSS in MiB: peak of the process itself, base = the "
          "same program on a 1 x 1 grid, held = grids that must be held)\n" % (n, rounds))
    print("| operation | ours | floor | gd | fastest peer | peer | ours/peer | ours/floor | ours/gd "
          "| RSS ours | base | held | (RSS-base)/held | RSS peer |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    floor = os.path.join(bins, "bench", "bench_floor")
    for op in ops:
        times = {"ours": [], "floor": [], "gd": []}
        rss = {"ours": 0}
        for label, *_ in op.peers:
            times[label] = []
            rss[label] = 0
        ours = op.ours
        if args.threads:
            ours = ["taskset", "-c", "0-%d" % (args.threads - 1)] + ours
        for _ in range(rounds):
            for label, argv, stdin, stdout in op.peers:
                clean_outputs(w)
                t, r, _ = run_once(argv, stdin=stdin, stdout=stdout)
                times[label].append(t)
                rss[label] = max(rss[label], r)
            if op.gd:
                clean_outputs(w)
                _, _, text = run_once(op.gd)
                times["gd"].append(float(text.strip()))
            # A peer that held a gigabyte leaves the next run's fresh pages
            # dearer on some virtual machines (the host takes freed memory
            # back): one untimed run of ours first, so that the floor and
            # ours are both timed after a run of the same size.
            clean_outputs(w)
            run_once(ours, env=env)
            out_bytes = os.path.getsize(op.out)
            clean_outputs(w)
            t, _, _ = run_once([floor, os.path.join(w, "f.out"), str(out_bytes)] + op.inputs)
            times["floor"].append(t)
            clean_outputs(w)
            t, r, _ = run_once(ours, env=env)
            times["ours"].append(t)
            rss["ours"] = max(rss["ours"], r)
        med = {k: statistics.median(v) for k, v in times.items() if v}
        peers = [(med[l], l) for l, *_ in op.peers]
        best = min(peers) if peers else None
        ours = med["ours"]
        mib = lambda kib: "%.1f" % (kib / 1024)
        b = base[op.ours[0]]
        print("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %.2f | %.2f | %s |" % (
            op.name, fmt_t(ours), fmt_t(med["floor"]), fmt_t(med.get("gd")),
            fmt_t(best[0] if best else None), best[1] if best else "-",
            fmt_r(ours / best[0] if best else None), fmt_r(ours / med["floor"]),
            fmt_r(ours / med["gd"] if "gd" in med else None),
            mib(rss["ours"]), mib(b), op.held / 2**20, (rss["ours"] - b) * 1024 / op.held,
            mib(rss[best[1]]) if best else "-"))
        sys.stdout.flush()
    png_sizes(w, bins, ops)
    clean_outputs(w)
    if not args.keep:
        shutil.rmtree(w)


def png_sizes(w, bins, ops):
    """The PNG that P5 to PNG writes against pnmtopng's of the same samples."""
    if not any(o.name == "P5 to PNG" for o in ops) or not shutil.which("pnmtopng"):
        return
    clean_outputs(w)
    p16, ours, theirs = (os.path.join(w, name) for name in ("in.16.pgm", "o.png", "p.png"))
    run_once([os.path.join(bins, "valeshift"), p16, ours])
    run_once(["pnmtopng"], stdin=p16, stdout=theirs)
    a, b = os.path.getsize(ours), os.path.getsize(theirs)
    print("\nPNG of the 16-bit terrain: ours %d bytes, pnmtopng's %d bytes, ours/pnmtopng %.3f" % (a, b, a / b))


# ---- Tiles: valetile cut and stitch, the floor, gdal_retile.py ----

TILE_SIDE = 1025


def tile_bytes(d):
    return sum(os.path.getsize(os.path.join(d, name)) for name in os.listdir(d))


def bench_tiles(n, args, bins):
    """The 16-bit N x N terrain cut into 1025-tiles (overlap 1, padded by
    its edge: R16 files must be square) to PNG and to R16, and each set
    stitched back with -crop N N; against the floor (the input read, the
    tiles' bytes written as one file; for a stitch, every tile read and
    the grid's bytes written) and gdal_retile.py -ps 1025 1025 -overlap 1
    for the cuts when it is on PATH."""
    vt = os.path.join(bins, "valetile")
    floor = os.path.join(bins, "bench", "bench_floor")
    w = os.path.join(args.work, "tiles-%d" % n)
    shutil.rmtree(w, ignore_errors=True)
    os.makedirs(w)
    f = lambda name: os.path.join(w, name)
    p16 = f("in.16.pgm")
    subprocess.run([os.path.join(bins, "bench", "bench_make_input"), "-16", str(n), p16], check=True)
    retile = shutil.which("gdal_retile.py")
    side = str(TILE_SIDE)
    lines = []  # (name, ours argv, output dir or file, floor inputs, peer argv or None)
    for ext, gdal_format in (("png", "PNG"), ("r16", "EHdr")):
        out = f("out")
        peer = None
        if retile:
            peer = [retile, "-q", "-ps", side, side, "-overlap", "1", "-of", gdal_format, "-ot", "UInt16",
                    "-targetDir", out, p16]
        lines.append(("cut P5 into %s-tiles to %s" % (side, ext.upper()),
                      [vt, "cut", p16, side, os.path.join(out, "t_{x}_{y}." + ext), "-pad", "edge"], out, [p16], peer))
        # The set to stitch, made once, untimed.
        tiles = f("set-" + ext)
        os.makedirs(tiles)
        subprocess.run([vt, "cut", p16, side, os.path.join(tiles, "t_{x}_{y}." + ext), "-pad", "edge"], check=True,
                       stdout=subprocess.DEVNULL)
        names = sorted(os.path.join(tiles, name) for name in os.listdir(tiles))
        lines.append(("stitch %s-tiles from %s" % (side, ext.upper()),
                      [vt, "stitch", os.path.join(tiles, "t_{x}_{y}." + ext), os.path.join(out, "back." + ext),
                       "-crop", str(n), str(n)], out, names, None))
    print("\n## Tiles, N = %d: the 16-bit terrain, %s x %s tiles, overlap 1 (%d runs, medians in ms)\n"
          % (n, side, side, args.runs))
    print("| operation | ours | floor | gdal_retile.py | ours/floor | ours/gdal_retile.py | RSS ours MiB |")
    print("|---|---|---|---|---|---|---|")
    out = f("out")
    for name, ours, _, inputs, peer in lines:
        times = {"ours": [], "floor": [], "peer": []}
        rss = 0
        for _ in range(args.runs):
            # As in the tables: the peer first, then ours once untimed, so
            # that the floor and ours are timed after the same run.
            for key, argv in (("peer", peer), ("settle", ours), ("floor", None), ("ours", ours)):
                if key == "peer" and not peer:
                    continue
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
                if key == "floor":
                    argv = [floor, f("floor.out"), str(written)] + inputs
                t, r, _ = run_once(argv)
                if key == "settle":
                    written = tile_bytes(out)
                    continue
                times[key].append(t)
                if key == "ours":
                    rss = max(rss, r)
                    written = tile_bytes(out)
                if key == "floor":
                    os.unlink(f("floor.out"))
        med = {k: statistics.median(v) for k, v in times.items() if v}
        peer_t = med.get("peer")
        print("| %s | %s | %s | %s | %s | %s | %.1f |" % (
            name, fmt_t(med["ours"]), fmt_t(med["floor"]), fmt_t(peer_t), fmt_r(med["ours"] / med["floor"]),
            fmt_r(med["ours"] / peer_t if peer_t else None), rss / 1024))
        sys.stdout.flush()
    if not args.keep:
        shutil.rmtree(w)


def median_loop(argv, runs):
    return statistics.median(run_once(argv)[0] for _ in range(runs))


def bench_startup(args, bins):
    """A 1 x 1 grid against an empty static C program, and a shell loop of 1000
    tiles of 257 x 257, P5 to Targa, against the peers' loop."""
    w = os.path.join(args.work, "startup")
    os.makedirs(w, exist_ok=True)
    empty = os.path.join(w, "empty")
    # Static, as our programs are: the reference pays no dynamic loading either.
    subprocess.run(["cc", "-O2", "-static", "-x", "c", "-", "-o", empty], input=b"int main(void) { return 0; }\n",
                   check=True)
    one, tile = os.path.join(w, "in1.pgm"), os.path.join(w, "in257.pgm")
    subprocess.run([os.path.join(bins, "bench", "bench_make_input"), "1", one], check=True)
    subprocess.run([os.path.join(bins, "bench", "bench_make_input"), "257", tile], check=True)
    vs = os.path.join(bins, "valeshift")
    runs = 200 * args.runs
    print("\n## Start-up and batch (ms: medians of %d runs; the batch: median of %d loops)\n" % (runs, args.runs))
    print("| line | ours | reference | ours/reference |")
    print("|---|---|---|---|")
    # The same file work as the 1 x 1 run and nothing else: open and read
    # the input, create and write the output.
    copy = os.path.join(w, "copy")
    subprocess.run(["cc", "-O2", "-x", "c", "-", "-o", copy], check=True, input=b"""
#include <fcntl.h>
#include <unistd.h>
int main(int argc, char** argv) {
    char buf[4096];
    int i = open(argv[1], O_RDONLY), o;
    ssize_t n = read(i, buf, sizeof buf);
    close(i);
    o = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    return argc != 3 || n < 0 || write(o, buf, n) != n || close(o) != 0;
}
""")
    out = os.path.join(w, "o.pg8")
    t = {"empty": [], "copy": [], "ours": []}
    # Alternated run by run, the output deleted before each, as in the tables.
    for _ in range(runs):
        for key, argv in (("empty", [empty]), ("copy", [copy, one, out]), ("ours", [vs, one, out])):
            if os.path.exists(out):
                os.unlink(out)
            t[key].append(run_once(argv)[0])
    t_empty, t_copy, t_one = (statistics.median(t[k]) for k in ("empty", "copy", "ours"))
    print("| start-up: valeshift 1 x 1 P5 to P5 vs empty static C program | %s | %s | %s |"
          % (fmt_t(t_one), fmt_t(t_empty), fmt_r(t_one / t_empty)))
    print("| start-up: the same vs a C program that copies the input to the output | %s | %s | %s |"
          % (fmt_t(t_one), fmt_t(t_copy), fmt_r(t_one / t_copy)))
    loops = [("ours", 'for i in $(seq 1000); do "$0" "$1" "$2"/o.tga >/dev/null || exit 1; done', vs)]
    if shutil.which("pamtotga"):
        loops.append(("pamtotga -rgb -norle",
                      'for i in $(seq 1000); do pamtotga -rgb -norle "$1" >"$2"/p.tga || exit 1; done', "-"))
    times = {label: [] for label, *_ in loops}
    for _ in range(args.runs):
        for label, body, prog in loops:
            times[label].append(run_once(["sh", "-c", body, prog, tile, w])[0])
    ours = statistics.median(times["ours"])
    peers = [(statistics.median(v), l) for l, v in times.items() if l != "ours"]
    best = min(peers) if peers else None
    print("| batch: 1000 tiles 257 x 257 P5 to Targa, shell loop (vs %s) | %s | %s | %s |"
          % (best[1] if best else "-", fmt_t(ours), fmt_t(best[0] if best else None),
             fmt_r(ours / best[0] if best else None)))
    sys.stdout.flush()
    shutil.rmtree(w)


# The batch through the module: one process, the jobs on a thread pool.
CONVERT_MANY = """
import sys, heightfield
n, src, dst, workers = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
jobs = [("%s/t%d.pgm" % (src, i), "%s/t%d.tga" % (dst, i)) for i in range(n)]
outcomes = heightfield.convert_many(jobs, workers=None if workers == "all" else int(workers))
sys.exit(0 if all(o.ok for o in outcomes) else 1)
"""


def bench_batch(args, bins):
    """10,000 tiles of 257 x 257 P5 to Targa, each to its own output:
    convert_many in one Python process against the shell loop of valeshift
    and against the peers' loop, in tiles per second."""
    n = args.batch_tiles
    module_dir = os.path.join(bins, "python")
    package = os.path.join(module_dir, "heightfield")
    if not os.path.isdir(package) or not any(
            name.startswith("_heightfield") and name.endswith(".so") for name in os.listdir(package)):
        print("\n(batch line left out: the Python module was not built; bench/setup.sh installs pybind11)")
        return
    w = os.path.join(args.work, "batch")
    src, dst = os.path.join(w, "in"), os.path.join(w, "out")
    os.makedirs(src, exist_ok=True)
    tile = os.path.join(w, "tile.pgm")
    subprocess.run([os.path.join(bins, "bench", "bench_make_input"), "257", tile], check=True)
    # One tile under n names (hard links): the inputs stay in the page cache
    # for every command alike; the outputs are n separate files.
    for i in range(n):
        os.link(tile, os.path.join(src, "t%d.pgm" % i))
    env = dict(os.environ, PYTHONPATH=module_dir)
    vs = os.path.join(bins, "valeshift")
    loop = 'i=0; while [ $i -lt %d ]; do %s || exit 1; i=$((i+1)); done'
    commands = [("convert_many, all CPUs" if k == "all" else "convert_many, workers=%s" % k,
                 ["/usr/bin/python3", "-c", CONVERT_MANY, str(n), src, dst, k])
                for k in args.batch_workers.split(",")]
    commands += [
        ("shell loop of valeshift", ["sh", "-c", loop % (n, '"$0" "$1/t$i.pgm" "$2/t$i.tga" >/dev/null'), vs,
                                     src, dst]),
    ]
    if shutil.which("pamtotga"):
        commands.append(("shell loop of pamtotga -rgb -norle",
                         ["sh", "-c", loop % (n, 'pamtotga -rgb -norle "$1/t$i.pgm" >"$2/t$i.tga"'), "-", src,
                          dst]))
    times = {label: [] for label, _ in commands}
    for _ in range(args.batch_runs):
        for label, argv in commands:
            shutil.rmtree(dst, ignore_errors=True)
            os.makedirs(dst)
            times[label].append(run_once(argv, env=env)[0])
            if len(os.listdir(dst)) != n:
                raise RuntimeError("%s wrote %d of %d tiles" % (label, len(os.listdir(dst)), n))
    print("\n## Batch: %d tiles 257 x 257 P5 to Targa (median of %d runs; whole commands, Python start "
          "included)\n" % (n, args.batch_runs))
    print("| command | seconds | tiles/s | vs shell loop of valeshift |")
    print("|---|---|---|---|")
    loop_time = statistics.median(times["shell loop of valeshift"])
    for label, _ in commands:
        t = statistics.median(times[label])
        print("| %s | %.2f | %.0f | %.2f x |" % (label, t, n / t, loop_time / t))
    sys.stdout.flush()
    shutil.rmtree(w)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("sizes", nargs="*", type=int, default=[64, 257, 1025, 4096, 8192],
                    help="N values (default 64 257 1025 4096 8192)")
    ap.add_argument("--no-startup", action="store_true", help="leave out the start-up and batch lines")
    ap.add_argument("--runs", type=int, default=5, help="rounds per operation (default 5)")
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"), help="build directory")
    ap.add_argument("--no-build", action="store_true", help="use the build directory as it is")
    ap.add_argument("--work", default="/tmp/hf-bench", help="scratch directory for inputs and outputs")
    ap.add_argument("--only", action="append", help="run operations whose name contains this text")
    ap.add_argument("--skip-peer", action="append", help="leave out peers whose label contains this text")
    ap.add_argument("--threads", type=int, help="run our programs on the first K CPUs only (taskset)")
    ap.add_argument("--keep", action="store_true", help="keep the scratch files")
    ap.add_argument("--batch-tiles", type=int, default=10000, help="tiles in the batch line (default 10000)")
    ap.add_argument("--batch-runs", type=int, default=3, help="rounds of the batch line (default 3)")
    ap.add_argument("--only-batch", action="store_true", help="run the batch line only")
    ap.add_argument("--only-tiles", action="store_true", help="run the tile lines only (for each N of 1025 or more)")
    ap.add_argument("--batch-workers", default="all,1",
                    help="convert_many's workers in the batch line, comma-separated (default all,1)")
    args = ap.parse_args()
    if not args.no_build:
        build(args.build)
    global LAUNCH
    LAUNCH = os.path.join(args.build, "bench", "bench_launch")
    print("# heightfield benchmark: %d cores, %s" % (os.cpu_count(), time.strftime("%Y-%m-%d %H:%M")))
    peers = ["pgmramp", "pamtopnm", "pamtogif", "giftopnm", "pamtotga", "tgatoppm", "pnmtopng", "pngtopam", "pnminvert",
             "pnmnorm", "pamcat", "gdal_translate"]
    print("peers found: " + ", ".join(p for p in peers if shutil.which(p)))
    print("peers missing: " + (", ".join(p for p in peers if not shutil.which(p)) or "none")
          + "; Octave is not run (too large to install for this)")
    if args.only_batch:
        bench_batch(args, args.build)
        return
    if args.only_tiles:
        for n in args.sizes:
            if n >= TILE_SIDE:
                bench_tiles(n, args, args.build)
        return
    if not args.no_startup and not args.only:
        bench_startup(args, args.build)
        bench_batch(args, args.build)
    for n in args.sizes:
        bench_size(n, args, args.build)
    if not args.only:
        for n in args.sizes:
            if n >= TILE_SIDE:
                bench_tiles(n, args, args.build)


if __name__ == "__main__":
    main()
