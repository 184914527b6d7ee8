#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the programs of two build trees on the same random cases and
reports every difference in exit status, standard output, standard error
and the files left behind.

    scripts/differential.py OLD_BIN_DIR NEW_BIN_DIR [--count N] [--seed S]
                            [--keep DIR] [--jobs J] [--only K,...]

Each BIN_DIR holds valeramp, valeshift and valeweld (a build directory
has them at its top). The inputs (random grids in every readable format,
hand-made P2, P5, Targa and Matlab files, the repository's sample and
corpus files) are made from the seed with NEW_BIN_DIR's programs; each
case then runs once per tree in its own fresh scratch directory, both
set up byte for byte alike. Prints "N cases, D differences" (D counts
cases) and the first 20 differing cases in detail; exits 1 when D > 0.
--keep DIR keeps each differing case's inputs and both trees' results.
Standard library only. See docs/differential.md.
"""
import argparse
import array
import concurrent.futures
import difflib
import math
import os
import random
import re
import resource
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAMS = ("valeramp", "valeshift", "valeweld")
WRITTEN = (".pgm", ".pg8", ".oct", ".mat", ".gif", ".pot", ".tga")
# Output names beyond the writers: no writer, unknown, none, wrong case.
ODD_OUTPUTS = (".png", ".xyz", "", ".GIF", ".gif.bak")
SHOWN = 20
# The same environment for every run, so nothing outside the case differs.
ENV = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "LANG": "C", "TZ": "UTC"}
# A damaged header must not make a run eat the machine: far above what
# any case needs, low enough that 2 x jobs runs fit together.
MEMORY_LIMIT = 2 << 30
FILE_LIMIT = 256 << 20
# Claims that damaged headers make stay below this, so outputs stay small.
CLAIM_CELLS = 1 << 20


# ---- Grids and the bytes of hand-made files ----------------------------------


def grid_size(rng):
    """Sides 0 and 1 on either side, small (dumped), medium, wide, tall."""
    r = rng.random()
    if r < 0.06:
        return rng.choice([(0, 0), (0, rng.randint(1, 40)), (rng.randint(1, 40), 0)])
    if r < 0.14:
        return rng.choice([(1, 1), (1, rng.randint(2, 300)), (rng.randint(2, 300), 1)])
    if r < 0.32:
        return rng.randint(2, 8), rng.randint(1, 40)
    if r < 0.82:
        return rng.randint(9, 300), rng.randint(2, 300)
    if r < 0.91:
        return rng.randint(300, 1000), rng.randint(2, 12)
    return rng.randint(2, 12), rng.randint(300, 1000)


def make_samples(rng, w, h, top):
    """w * h samples from 0 to top, row by row, in one of a few shapes."""
    n = w * h
    shape = rng.choice(["noise", "noise", "smooth", "smooth", "flat", "two", "ramp", "band", "ends"])
    if n == 0:
        return []
    if shape == "noise":
        if top == 255:
            return list(rng.randbytes(n))
        return [rng.getrandbits(16) % (top + 1) for _ in range(n)]
    if shape == "flat":
        return [rng.randint(0, top)] * n
    if shape == "two":
        a, b = rng.randint(0, top), rng.randint(0, top)
        return [a if rng.random() < 0.5 else b for _ in range(n)]
    if shape == "ends":
        return [0 if rng.random() < 0.5 else top for _ in range(n)]
    if shape == "band":
        lo = rng.randint(0, top)
        hi = min(top, lo + rng.randint(0, 3))
        return [rng.randint(lo, hi) for _ in range(n)]
    if shape == "ramp":
        if rng.random() < 0.5:
            row = [x * top // max(1, w - 1) for x in range(w)]
            return row * h
        return [y * top // max(1, h - 1) for y in range(h) for _ in range(w)]
    fx, fy, px, py = rng.uniform(0.5, 6), rng.uniform(0.5, 6), rng.random() * 6, rng.random() * 6
    col = [(math.sin(px + fx * x / max(1, w) * 6.28) + 1) / 2 for x in range(w)]
    row = [(math.sin(py + fy * y / max(1, h) * 6.28) + 1) / 2 for y in range(h)]
    out = []
    for ry in row:
        out.extend(int((cx + ry) / 2 * top) for cx in col)
    return out


def p5_bytes(w, h, maxval, samples, header=None, tail=b""):
    if header is None:
        header = b"P5\n%d %d\n%d\n" % (w, h, maxval)
    if maxval > 255:
        words = array.array("H", samples)
        if sys.byteorder == "little":
            words.byteswap()
        raster = words.tobytes()
    else:
        raster = bytes(s & 0xFF for s in samples)
    return header + raster + tail


def p5_header(rng, w, h, maxval):
    """P5 headers as other writers make them: comments, odd white space."""
    sep = lambda: rng.choice([b" ", b"\n", b"\t", b"  ", b"\r\n", b"\n\n"])
    comments = b""
    if rng.random() < 0.3:
        comments = b"".join(b"# made by hand %d\n" % k + rng.choice([b"", b"\n"]) for k in range(rng.randint(1, 3)))
    return b"P5" + sep() + comments + b"%d" % w + sep() + b"%d" % h + sep() + b"%d" % maxval + rng.choice(
        [b"\n", b" ", b"\t", b"\r"])


def p2_bytes(rng, w, h, maxval_text, samples, decorate):
    """P2 text; with `decorate`, tokens with fractions, signs, exponents."""
    seps = [b" ", b" ", b" ", b"\n", b"\t", b"  ", b"\r\n", b"\x0b", b"\x0c"]
    head = b"P2\n"
    if rng.random() < 0.4:
        for k in range(rng.randint(1, 3)):
            head += b"# comment %d" % k + rng.choice([b"\n", b"\r\n"]) + rng.choice([b"", b"\n", b"\n\n"])
    head += b"%d %d\n" % (w, h) + maxval_text + b"\n"
    parts = []
    for s in samples:
        t = b"%d" % s
        if decorate and rng.random() < 0.3:
            t = rng.choice([
                b"%d.%d" % (s, rng.randint(0, 99)),
                b"+%d" % s,
                b"-%d" % s,
                b"%de0" % s,
                b"%.2e" % s,
                b"%dE%d" % (max(1, s // 10), 1),
                b".%d" % rng.randint(0, 9),
            ])
        elif rng.random() < 0.05:
            t = b"00" + t
        parts.append(t)
        parts.append(rng.choice(seps))
    return head + b"".join(parts)


def tga_bytes(rng, w, h, samples, odd_header):
    head = bytearray(18)
    head[2] = 2
    head[12:14] = struct.pack("<H", w)
    head[14:16] = struct.pack("<H", h)
    head[16] = 24
    head[17] = 32
    if odd_header:
        # The reader tests no field but the sides.
        head[0] = rng.randint(0, 40)
        head[1] = rng.randint(0, 1)
        head[2] = rng.choice([1, 2, 3, 10])
        head[16] = rng.choice([8, 16, 24, 32])
        head[17] = rng.choice([0, 8, 32, 40])
    blue = rng.random() < 0.3
    pixels = bytearray()
    for s in samples:
        pixels += bytes((rng.getrandbits(8) if blue else 0, s & 0xFF, (s >> 8) & 0xFF))
    tail = b""
    if rng.random() < 0.2:
        tail = b"\0" * 8 + b"TRUEVISION-XFILE.\0"
    return bytes(head) + bytes(pixels) + tail


def matlab_bytes(rng, w, h):
    """Level 4: singles or doubles, values in and out of 0..1, odd codes."""
    double = rng.random() < 0.45
    code = 0 if double else 10
    if rng.random() < 0.1:
        code = rng.choice([1010, 1000, 20, 11, 12, 110, 2010, 3010, 1])
    imagf = 1 if rng.random() < 0.05 else 0
    name = rng.choice([b"topo\0", b"m\0", b"a_long_matrix_name\0", b"x"])
    values = []
    spread = rng.choice([(0.0, 1.0), (0.0, 1.0), (-0.5, 1.5), (0.2, 0.3), (-1e3, 1e3)])
    for _ in range(w * h):
        r = rng.random()
        if r < 0.01:
            values.append(rng.choice([float("nan"), float("inf"), -float("inf"), -0.0, 1e-40, 3e38, 1e300]))
        else:
            values.append(rng.uniform(*spread))
    fmt = "d" if double else "f"
    packed = []
    for v in values:
        try:
            packed.append(struct.pack("<" + fmt, v))
        except OverflowError:
            packed.append(struct.pack("<f", float("inf")))
    data = b"".join(packed)
    if imagf and rng.random() < 0.5:
        data += data
    return struct.pack("<5i", code, h, w, imagf, len(name)) + name + data


# A few files of nothing much, and headers at the edges of what is read.
SPECIALS = [
    (b"", ".pgm"), (b"P", ".pgm"), (b"P5", ".pg8"), (b"P2", ".pgm"), (b"P5\n", ".pg8"),
    (b"P2\n0 0\n255\n", ".pgm"), (b"P5\n0 0\n0\n", ".pg8"), (b"P5\n3 2\n0\n" + bytes(6), ".pg8"),
    (b"P5\n2 2\n70000\n" + bytes(8), ".pg8"), (b"P5\n2 2\n255.5\n" + bytes(4), ".pg8"),
    (b"P5\n2 2\n1e3\n" + bytes(8), ".pg8"), (b"P5\n2 2\nabc\n" + bytes(4), ".pg8"),
    (b"P2\n2 2\n0\n1 2 3 4\n", ".pgm"), (b"P2\n3 1\n255\n1 # 2 3\n", ".pgm"),
    (b"P2\n4294967296 1\n255\n1\n", ".pgm"), (b"P5\n4294967295 0\n255\n", ".pg8"),
    (b"P5\nx y\n255\n", ".pg8"), (b"P2\n-3 2\n255\n1 2 3 4 5 6\n", ".pgm"),
    (b"P2\n2 2\n65536\n65536 70000 1 2\n", ".pgm"), (b"P5\n1 1\n65535\n\xff", ".pg8"),
    (b"G", ".gif"), (b"GI", ".gif"), (b"GIF87a", ".gif"), (b"GIF89a\x02\0\x02\0\0\0\0,", ".gif"),
    (bytes(18), ".tga"), (bytes(17), ".tga"), (bytes(12) + b"\x02\0\x02\0\x18\x20" + bytes(11), ".tga"),
    (struct.pack("<5i", 10, 0, 0, 0, 5) + b"topo\0", ".mat"),
    (struct.pack("<5i", 10, -1, 2, 0, 5) + b"topo\0", ".mat"),
    (struct.pack("<5i", 10, 2, 2, 0, 5) + b"topo\0" + bytes(15), ".mat"),
    (struct.pack("<5i", 0, 1, 1, 0, -4) + bytes(8), ".mat"), (bytes(19), ".mat"),
    (b"# name: topo\n# type: matrix\n# rows: 1\n# columns: 1\n5.0e-01 \n", ".oct"),
    (b"\x89PNG\r\n\x1a\n" + bytes(30), ".png"),
]


# ---- The pool of inputs --------------------------------------------------------


class Pool:
    """The inputs, made once in `path`; `entries` says what each holds."""

    def __init__(self, path):
        self.path = path
        self.entries = []

    def add(self, name, kind, w=None, h=None, group=None, data=None):
        if data is not None:
            with open(os.path.join(self.path, name), "wb") as f:
                f.write(data)
        self.entries.append({"name": name, "kind": kind, "w": w, "h": h, "group": group})


def run_quiet(args):
    bin_dir, argv, cwd = args
    try:
        subprocess.run(argv, executable=os.path.join(bin_dir, argv[0]), cwd=cwd, env=ENV,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=120, preexec_fn=limit_resources)
    except subprocess.TimeoutExpired:
        pass


def build_pool(path, seed, new_bin, executor):
    rng = random.Random(f"{seed}:pool")
    pool = Pool(path)
    conversions = []
    # Base grids as P5, each converted by the new programs to every writer.
    sizes = [grid_size(rng) for _ in range(90)] + [(1500, 1500), (1500, 700), (900, 1500)]
    for k, (w, h) in enumerate(sizes):
        maxval = rng.choice([255, 255, 255, 65535, rng.randint(1, 65535), rng.randint(1, 255)])
        samples = make_samples(rng, w, h, maxval)
        name = f"g{k}.p5"
        pool.add(name, "p5", w, h, group=k, data=p5_bytes(w, h, maxval, samples))
        for ext in WRITTEN:
            if ext == ".oct" and k % 6:
                continue  # no reader: a few are enough
            out = f"g{k}{ext}"
            argv = ["valeshift", name, out]
            if ext in (".tga", ".pot", ".mat") and rng.random() < 0.3:
                argv.append(rng.choice(["-rescale", "-negate", "0.1", "0.2"]))
            conversions.append(argv)
            kind = {".pgm": "p2", ".pg8": "p5"}.get(ext, ext[1:])
            pool.entries.append({"name": out, "kind": kind, "w": w, "h": h, "group": k})
    # Slopes from valeramp.
    for k in range(12):
        n = rng.choice([0, 1, 2, 5, 8, 9, 33, 64, 128, 257])
        ext = rng.choice(WRITTEN)
        out = f"ramp{k}{ext}"
        conversions.append(["valeramp", out, str(n), "%g" % rng.uniform(-0.2, 1.3)])
        kind = {".pgm": "p2", ".pg8": "p5"}.get(ext, ext[1:])
        pool.entries.append({"name": out, "kind": kind, "w": n, "h": n, "group": None})
    # P5 headers of other writers, every maxval width, tails after the raster.
    for k in range(30):
        w, h = grid_size(rng)
        maxval = rng.choice([1, 2, 15, 255, 256, 1023, 4095, 65535, rng.randint(1, 65535)])
        samples = make_samples(rng, w, h, maxval)
        if rng.random() < 0.15:
            samples = [s ^ 1 for s in samples]  # samples above maxval too
        tail = rng.randbytes(rng.randint(1, 20)) if rng.random() < 0.2 else b""
        data = p5_bytes(w, h, maxval, samples, header=p5_header(rng, w, h, maxval), tail=tail)
        pool.add(f"hand{k}.p5", "p5", w, h, data=data)
    # P2 by hand: comments, any maxval, whole tokens or decorated ones.
    for k in range(40):
        w, h = grid_size(rng)
        if w * h > 40000:
            w, h = min(w, 200), min(h, 200)
        top = rng.choice([1, 100, 255, 1000, 65535])
        samples = make_samples(rng, w, h, top)
        decorate = rng.random() < 0.5
        maxval_text = rng.choice([b"%d" % top] * 4 + [b"%d.5" % top, b"0%d" % top, b"%de0" % top])
        data = p2_bytes(rng, w, h, maxval_text, samples, decorate)
        if rng.random() < 0.15:
            data = data[: len(data) * 3 // 4]  # fewer samples than cells
        pool.add(f"hand{k}.p2", "p2frac" if decorate else "p2", w, h, data=data)
    # Targa by hand, with header fields the reader ignores.
    for k in range(20):
        w, h = grid_size(rng)
        samples = make_samples(rng, w, h, 65535)
        pool.add(f"hand{k}.tga", "tga", w, h, data=tga_bytes(rng, w, h, samples, rng.random() < 0.5))
    # Matlab doubles and singles.
    for k in range(30):
        w, h = grid_size(rng)
        if w * h > 100000:
            w, h = min(w, 300), min(h, 300)
        pool.add(f"hand{k}.mat", "mat", w, h, data=matlab_bytes(rng, w, h))
    for k, (data, ext) in enumerate(SPECIALS):
        pool.add(f"special{k}{ext}", "special", data=data)
    # The repository's sample files and fuzz corpora, a few of each kind.
    for sub, kind in (("fuzz/corpus/gif", "gif"), ("fuzz/corpus/gif_decode", "gif"), ("fuzz/corpus/pot", "pot"),
                      ("fuzz/corpus/tga", "tga"), ("fuzz/corpus/matlab", "mat"), ("fuzz/corpus/pgm", "p5"),
                      ("testdata/pgm", "p5"), ("testdata/tga", "tga"), ("testdata/matlab", "mat")):
        src = os.path.join(ROOT, sub)
        if not os.path.isdir(src):
            continue
        names = sorted(n for n in os.listdir(src) if os.path.isfile(os.path.join(src, n))
                       and os.path.getsize(os.path.join(src, n)) < (1 << 20))
        for n in rng.sample(names, min(len(names), 25)):
            with open(os.path.join(src, n), "rb") as f:
                data = f.read()
            if kind == "p5" and data[:2] == b"P2":
                kind_here = "p2frac"
            else:
                kind_here = kind
            pool.add(f"corpus-{sub.replace('/', '-')}-{n}", kind_here, data=data)
    list(executor.map(run_quiet, [(new_bin, argv, path) for argv in conversions], chunksize=4))
    pool.entries = [e for e in pool.entries if os.path.isfile(os.path.join(path, e["name"]))]
    return pool


# ---- Damage ----------------------------------------------------------------------

PGM_HEAD = re.compile(rb"^(P[25])((?:\s*#[^\n]*\n)*\s*)(\d+)(\s+)(\d+)(\s+)(\S+)\s")


def gif_descriptor(data):
    """Where the first image descriptor starts, walking the blocks."""
    if len(data) < 13 or data[:2] != b"GI":
        return None
    pos = 13
    if data[10] & 0x80:
        pos += 3 * (2 << (data[10] & 7))
    while pos < len(data):
        if data[pos] == 0x2C:
            return pos if pos + 10 <= len(data) else None
        if data[pos] != 0x21:
            return None
        pos += 2
        while pos < len(data) and data[pos]:
            pos += data[pos] + 1
        pos += 1
    return None


def bigger_claim(rng, w, h):
    """Sides claiming more cells than the file holds, within CLAIM_CELLS."""
    for _ in range(20):
        nw = w + rng.choice([0, 1, rng.randint(1, 64), w])
        nh = h + rng.choice([1, rng.randint(1, 64), h])
        if rng.random() < 0.5:
            nw, nh = nh - h + w, nw - w + h
        if (nw, nh) != (w, h) and nw * nh <= CLAIM_CELLS and nw <= 65535 and nh <= 65535:
            return nw, nh
    # Sides of 16 bits at most, for the formats that store them so.
    return (w, h + 1) if h < 65535 else (w + 1, h) if w < 65535 else (w, h)


def safe_flips(data, kind):
    """Offsets whose change cannot turn a header into a huge claim."""
    if kind in ("mat", "tga"):
        return 0, len(data)  # checked against the file's size before allocating
    if data[:2] in (b"P5", b"P2"):
        m = PGM_HEAD.match(data)
        return (m.end(), len(data)) if m else (len(data), len(data))
    d = gif_descriptor(data)
    if d is not None:
        return d + 10, len(data)
    return len(data), len(data)


def damage(data, op, rng, kind):
    if op == "truncate":
        if not data:
            return data
        cut = rng.randrange(min(len(data), 40)) if rng.random() < 0.3 else rng.randrange(len(data))
        return data[:cut]
    if op == "junk":
        return data + rng.randbytes(rng.randint(1, 64))
    if op == "flip":
        out = bytearray(data)
        lo, hi = safe_flips(data, kind)
        offsets = ([0, 1] if len(data) >= 2 else []) + ([rng.randrange(lo, hi) for _ in range(6)] if hi > lo else [])
        if not offsets:
            return data
        for _ in range(rng.randint(1, 4)):
            # The signature only now and then: it sends the file to another reader.
            i = rng.choice(offsets[2:] or offsets) if rng.random() < 0.85 else rng.choice(offsets)
            out[i] ^= rng.randint(1, 255)
        return bytes(out)
    if op == "claim":
        return claim_more(data, rng, kind)
    raise ValueError(op)


def claim_more(data, rng, kind):
    """The header's sides raised past what the file holds."""
    if data[:2] in (b"P5", b"P2"):
        m = PGM_HEAD.match(data)
        if not m:
            return data[: len(data) // 2]
        w, h = int(m.group(3)), int(m.group(5))
        if rng.random() < 0.1:
            sides = rng.choice([(b"4294967296", m.group(5)), (b"99999999999", b"1"), (b"4294967295", b"0")])
        else:
            nw, nh = bigger_claim(rng, w, h)
            sides = (b"%d" % nw, b"%d" % nh)
        return data[: m.start(3)] + sides[0] + m.group(4) + sides[1] + data[m.end(5):]
    if kind == "tga" and len(data) >= 18:
        w, h = struct.unpack_from("<HH", data, 12)
        nw, nh = (65535, 65535) if rng.random() < 0.1 else bigger_claim(rng, w, h)
        return data[:12] + struct.pack("<HH", nw, nh) + data[16:]
    if kind == "mat" and len(data) >= 20:
        _, h, w = struct.unpack_from("<3i", data, 0)
        if rng.random() < 0.2:
            nh, nw = rng.choice([(2147483647, 2), (3, 2147483647), (-1, 5), (5, -7)])
        else:
            nw, nh = bigger_claim(rng, max(w, 0), max(h, 0))
        return data[:4] + struct.pack("<2i", nh, nw) + data[12:]
    d = gif_descriptor(data)
    if d is not None:
        w, h = struct.unpack_from("<HH", data, d + 5)
        nw, nh = bigger_claim(rng, w, h)
        out = bytearray(data)
        out[d + 5:d + 9] = struct.pack("<HH", nw, nh)
        if rng.random() < 0.5:
            out[6:10] = struct.pack("<HH", nw, nh)
        return bytes(out)
    return data[: len(data) // 2]


# ---- Cases -------------------------------------------------------------------------

NATURAL = {"p5": (".pg8", ".pgm"), "p2": (".pgm",), "p2frac": (".pgm",), "gif": (".gif",), "pot": (".pot",),
           "tga": (".tga",), "mat": (".mat",), "oct": (".oct",)}
OTHER_INPUT_NAMES = (".pgm", ".pg8", ".mat", ".gif", ".oct", ".png", ".xyz", "", ".PGM", ".tga", ".pot")
SAMPLE_INPUTS = ("p5", "p2", "tga", "gif", "pot")
SAMPLE_OUTPUTS = (".pgm", ".pg8", ".tga", ".gif", ".pot")
# How often each kind of input is picked.
KIND_WEIGHTS = {"p5": 3, "p2": 2, "p2frac": 1, "tga": 2, "gif": 2, "pot": 2, "mat": 2, "oct": 0.3, "special": 0.5}


def choose_entry(rng, pool, kinds=None, wide=False):
    """A kind by its weight, then one of its inputs; `wide`: more than 8 columns (not dumped)."""
    fits = [e for e in pool.entries if (kinds is None or e["kind"] in kinds)
            and not (wide and e["w"] is not None and e["w"] <= 8)]
    present = sorted({e["kind"] for e in fits})
    kind = rng.choices(present, [KIND_WEIGHTS[k] for k in present])[0]
    return rng.choice([e for e in fits if e["kind"] == kind])


def number(rng, value):
    """A number as people type it."""
    return rng.choice(["%g", "%.3f", "%.6f", "%e", "%+.2f", " %g", "\t%g", "%gxyz", "%.2g"]) % value


def threshold(rng):
    r = rng.random()
    if r < 0.05:
        return rng.choice(["abc", "-Negate", "", "nan", "inf", "1e40", "-1e40", "1e-50", ".5", "-.25", "0x1p-1"])
    if r < 0.45:
        return number(rng, rng.choice([0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0]))
    return number(rng, rng.uniform(-0.5, 1.5))


class Case:
    def __init__(self, ident):
        self.id = ident
        # (name, recipe), recipe one of ("pool", name), ("damage", name, op,
        # seed, kind), ("bytes", data), ("dir",), ("link", to), ("symlink", to).
        self.files = []
        self.argv = []
        self.kind = ""
        self.bad_inputs = 0  # damaged, missing, empty or a directory
        self.path = "float"  # the path the rules predict for the run; "-" where none applies
        self.labels = []

    def command(self):
        return shlex.join(self.argv)


def pick_input(rng, pool, case, name_stem, damaged_rate=0.25, entry=None):
    """Puts one input into the case; returns its name, what it is and whether it is damaged."""
    r = rng.random()
    if entry is None and damaged_rate and r < 0.05:
        extra = rng.choice(["missing", "empty", "dir"])
        name = name_stem + rng.choice([".pgm", ".tga", ".mat", ".pot", ""])
        if extra == "empty":
            case.files.append((name, ("bytes", b"")))
        elif extra == "dir":
            case.files.append((name, ("dir",)))
        case.labels.append(f"{name}: {extra}")
        case.bad_inputs += 1
        return name, None, True
    e = entry or choose_entry(rng, pool)
    exts = NATURAL.get(e["kind"])
    if exts and rng.random() < 0.9:
        ext = rng.choice(exts)
    else:
        ext = rng.choice(OTHER_INPUT_NAMES)
    if rng.random() < 0.03:
        name_stem = rng.choice(["sub/", "a dir/"]) + name_stem
    name = name_stem + ext
    if rng.random() < damaged_rate:
        op = rng.choice(["truncate", "truncate", "flip", "flip", "claim", "junk"])
        case.files.append((name, ("damage", e["name"], op, rng.getrandbits(32), e["kind"])))
        case.labels.append(f"{name}: {e['name']} ({op})")
        case.bad_inputs += 1
        return name, e, True
    case.files.append((name, ("pool", e["name"])))
    size = f" {e['w']}x{e['h']}" if e["w"] is not None else ""
    case.labels.append(f"{name}: {e['name']}{size}")
    return name, e, False


def output_name(rng, case, inputs, sample=False):
    if sample:
        return "out" + rng.choice(SAMPLE_OUTPUTS)
    r = rng.random()
    if r < 0.05 and inputs:
        # The output is an input: by name, another path, or a link.
        src = rng.choice(inputs)
        how = rng.choice(["name", "name", "path", "link", "symlink"])
        kinds = [recipe[0] for n, recipe in case.files if n == src]
        if how == "name" or "/" in src or kinds not in (["pool"], ["damage"], ["bytes"]):
            return src
        if how == "path":
            return "./" + src
        ext = src[-4:] if len(src) >= 4 and src[-4] == "." else ".pgm"
        link = "link" + ext
        case.files.append((link, (how, src)))
        return link
    if r < 0.08:
        return "nodir/out" + rng.choice(WRITTEN)
    if r < 0.10:
        name = "taken" + rng.choice(WRITTEN)
        case.files.append((name, ("dir",)))
        return name
    if r < 0.18:
        return "out" + rng.choice(ODD_OUTPUTS)
    if r < 0.20:
        # A file there already, to be replaced.
        name = "old" + rng.choice(WRITTEN)
        case.files.append((name, ("bytes", b"something else\n" * 100)))
        return name
    return "out" + rng.choice(WRITTEN)


def shift_case(rng, pool, case):
    # Many runs meant for the sample path, the rest anything at all.
    lean = rng.random() < 0.4
    if lean:
        entry = choose_entry(rng, pool, SAMPLE_INPUTS, wide=True)
        name, e, damaged = pick_input(rng, pool, case, "in", damaged_rate=0, entry=entry)
    else:
        name, e, damaged = pick_input(rng, pool, case, "in")
    out = output_name(rng, case, [name], sample=lean)
    r = rng.random()
    if r < 0.3:
        rest = []
    elif r < 0.42:
        rest = ["-negate"] + (["0.5"] if rng.random() < 0.2 else [])
    elif r < 0.54:
        rest = ["-rescale"] + (["x", "y"] if rng.random() < 0.2 else [])
    elif r < 0.62:
        rest = [threshold(rng)]
    elif r < 0.94:
        a = threshold(rng)
        b = rng.choice([a, a, threshold(rng)]) if rng.random() < 0.15 else threshold(rng)
        rest = [a, b] + ([threshold(rng)] if rng.random() < 0.1 else [])
    else:
        rest = [rng.choice(["-Negate", "-rescale2", "word", "--negate"])]
    case.argv = ["valeshift", name, out] + rest
    case.kind = "valeshift"
    # The sample path: integer inputs, integer outputs, no dump, no shared file.
    if (e is not None and not damaged and e["kind"] in SAMPLE_INPUTS and (e["w"] is None or e["w"] > 8)
            and out[-4:] in SAMPLE_OUTPUTS and out not in (name, "./" + name) and not out.startswith("link")):
        case.path = "sample"


def weld_case(rng, pool, case):
    lean = rng.random() < 0.35
    rate = 0 if lean else 0.1
    kinds = SAMPLE_INPUTS if lean else None
    a, ea, da = pick_input(rng, pool, case, "a", rate, choose_entry(rng, pool, kinds, lean) if lean else None)
    if ea is not None and ea["group"] is not None and rng.random() < 0.25:
        # The same grid in another format: equal sides.
        same = [e for e in pool.entries if e["group"] == ea["group"] and (kinds is None or e["kind"] in kinds)]
        b, eb, db = pick_input(rng, pool, case, "b", rate, entry=rng.choice(same))
    elif rng.random() < 0.05:
        b, eb, db = a, ea, da
    else:
        b, eb, db = pick_input(rng, pool, case, "b", rate, choose_entry(rng, pool, kinds) if lean else None)
    out = output_name(rng, case, [a, b], sample=lean)
    how = rng.choice(["x", "y"] * 6 + ["X", "Y", "yes", "v", "", "xy", "z"])
    case.argv = ["valeweld", how, a, b, out]
    case.kind = "valeweld"
    if (all(e is not None and e["kind"] in SAMPLE_INPUTS for e in (ea, eb)) and not (da or db)
            and out[-4:] in SAMPLE_OUTPUTS and out not in (a, b, "./" + a, "./" + b) and not out.startswith("link")
            and (ea["w"] is None or ea["w"] > 8)):
        case.path = "sample"


def ramp_case(rng, pool, case):
    r = rng.random()
    if r < 0.2:
        size = str(rng.randint(0, 8))
    elif r < 0.8:
        size = str(rng.randint(9, 300))
    elif r < 0.84:
        size = str(rng.randint(301, 1500))
    else:
        size = rng.choice(["65536", "70000", "-1", "-0", "12.9", "abc", "", " 7", "\t9", "1e2", "+5",
                           "4294967296", "0x10", "3x"])
    r = rng.random()
    if r < 0.1:
        frac = rng.choice(["abc", "", "1e-3", "-0", "inf", "nan"])
    else:
        frac = number(rng, rng.choice([0.0, 0.5, 1.0, rng.uniform(-0.5, 1.5), rng.random()]))
    out = output_name(rng, case, [])
    case.argv = ["valeramp", out, size, frac] + (["extra"] if rng.random() < 0.05 else [])
    case.kind = "valeramp"
    case.path = "-"


def usage_case(rng, pool, case):
    """Argument lists each program refuses, with real files at hand."""
    a, _, _ = pick_input(rng, pool, case, "a", damaged_rate=0)
    b, _, _ = pick_input(rng, pool, case, "b", damaged_rate=0)
    prog = rng.choice(PROGRAMS)
    if prog == "valeramp":
        argv = rng.choice([[], ["out.pgm"], ["out.pgm", "5"], ["5", "0.5"]])
    elif prog == "valeshift":
        argv = rng.choice([[], [a], [a, "out.pgm", "0.1", "0.2", "0.3", "0.4"], ["-negate"],
                           [a, b, "out.pgm", "1", "2", "3", "4"]])
    else:
        argv = rng.choice([[], ["x"], ["x", a], ["y", a, b], ["x", a, b, "out.pgm", "extra"], [a, b, "out.pgm"]])
    case.argv = [prog] + argv
    case.kind = "usage"
    case.path = "-"


def make_case(seed, ident, pool):
    rng = random.Random(f"{seed}:case:{ident}")
    case = Case(ident)
    r = rng.random()
    if r < 0.5:
        shift_case(rng, pool, case)
    elif r < 0.8:
        weld_case(rng, pool, case)
    elif r < 0.92:
        ramp_case(rng, pool, case)
    else:
        usage_case(rng, pool, case)
    return case


# ---- Running and comparing -------------------------------------------------------------


def limit_resources():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_LIMIT, FILE_LIMIT))
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def materialize(case, where, pool_dir):
    os.mkdir(where)
    for name, recipe in case.files:
        path = os.path.join(where, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if recipe[0] == "dir":
            os.makedirs(path, exist_ok=True)
        elif recipe[0] == "bytes":
            with open(path, "wb") as f:
                f.write(recipe[1])
        elif recipe[0] == "pool":
            shutil.copyfile(os.path.join(pool_dir, recipe[1]), path)
        elif recipe[0] == "damage":
            with open(os.path.join(pool_dir, recipe[1]), "rb") as f:
                data = f.read()
            with open(path, "wb") as f:
                f.write(damage(data, recipe[2], random.Random(recipe[3]), recipe[4]))
        elif recipe[0] == "link":
            os.link(os.path.join(where, recipe[1]), path)
        elif recipe[0] == "symlink":
            os.symlink(recipe[1], path)


def run_program(bin_dir, argv, cwd, timeout):
    start = time.monotonic()
    try:
        p = subprocess.run(argv, executable=os.path.join(bin_dir, argv[0]), cwd=cwd, env=ENV,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=timeout, preexec_fn=limit_resources)
        return {"status": p.returncode, "stdout": p.stdout, "stderr": p.stderr, "timeout": False,
                "seconds": time.monotonic() - start}
    except subprocess.TimeoutExpired as e:
        return {"status": None, "stdout": e.stdout or b"", "stderr": e.stderr or b"", "timeout": True,
                "seconds": time.monotonic() - start}


def snapshot(root):
    """Every entry under root: its type, mode, and for files size and path."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            full = os.path.join(dirpath, n)
            rel = os.path.relpath(full, root)
            st = os.lstat(full)
            if os.path.islink(full):
                out[rel] = ("symlink", os.readlink(full), None)
            elif os.path.isdir(full):
                out[rel] = ("dir", oct(st.st_mode & 0o7777), None)
            else:
                out[rel] = ("file", oct(st.st_mode & 0o7777), st.st_size)
    return out


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def describe_status(r):
    if r["timeout"]:
        return "timed out"
    if r["status"] < 0:
        return f"killed by signal {-r['status']}"
    return f"exit status {r['status']}"


def text_diff(a, b, limit=12, width=100):
    """A unified diff; long lines cut to a window around where they part."""
    la = a.decode("latin-1").splitlines()
    lb = b.decode("latin-1").splitlines()
    lines = list(difflib.unified_diff(la, lb, "old", "new", n=1, lineterm=""))
    shown = []
    start = 0
    for k, line in enumerate(lines[:limit]):
        if line.startswith("@@"):
            # Where the hunk's first removed and added lines part.
            minus = next((l for l in lines[k + 1:] if l.startswith("-")), "")
            plus = next((l for l in lines[k + 1:] if l.startswith("+")), "")
            minus, plus = minus[1:], plus[1:]
            col = next((i for i, (x, y) in enumerate(zip(minus, plus)) if x != y), min(len(minus), len(plus)))
            start = max(0, col - width // 3)
        if line.startswith(("---", "+++", "@@")):
            shown.append("    " + line)
            continue
        body = line[1:]
        if len(body) > width:
            cut = body[start:start + width]
            body = ("..." if start else "") + cut + ("..." if start + width < len(body) else "")
        shown.append("    " + line[0] + repr(body)[1:-1])
    if len(lines) > limit:
        shown.append(f"    ... {len(lines) - limit} more diff lines")
    return "\n".join(shown)


def bytes_diff(a, b):
    i = 0
    n = min(len(a), len(b))
    while i < n and a[i] == b[i]:
        i += 1
    lo = max(0, i - 8)
    text = f"    {len(a)} vs {len(b)} bytes, first difference at byte {i}\n"
    text += f"    old [{lo}:]: {a[lo:i + 16].hex(' ')}\n    new [{lo}:]: {b[lo:i + 16].hex(' ')}"
    head = a[:4096] + b[:4096]
    looks_text = 0 not in head and b"\n" in head
    if looks_text and len(a) + len(b) < (64 << 20):
        text += "\n" + text_diff(a, b, limit=8)
    return text


def compare(old_dir, new_dir, ro, rn):
    found = []
    if ro["timeout"] or rn["timeout"]:
        found.append(("timeout", f"    old {describe_status(ro)}, new {describe_status(rn)}"))
    elif ro["status"] != rn["status"]:
        found.append(("exit status", f"    old {describe_status(ro)}, new {describe_status(rn)}"))
    for stream in ("stdout", "stderr"):
        if ro[stream] != rn[stream]:
            found.append((stream, text_diff(ro[stream], rn[stream])))
    so, sn = snapshot(old_dir), snapshot(new_dir)
    for rel in sorted(set(so) | set(sn)):
        a, b = so.get(rel), sn.get(rel)
        if a is None or b is None:
            found.append((f"file {rel}", f"    only in {'old' if b is None else 'new'} ({(a or b)[0]})"))
        elif a[0] != b[0] or a[1] != b[1]:
            found.append((f"file {rel}", f"    old {a[0]} {a[1]}, new {b[0]} {b[1]}"))
        elif a[0] == "file" and (a[2] != b[2] or not same_bytes(os.path.join(old_dir, rel), os.path.join(new_dir, rel))):
            with open(os.path.join(old_dir, rel), "rb") as f:
                da = f.read()
            with open(os.path.join(new_dir, rel), "rb") as f:
                db = f.read()
            found.append((f"file {rel}", bytes_diff(da, db)))
    return found


def keep_case(keep, case, base, ro, rn):
    dest = os.path.join(keep, f"case-{case.id:05d}")
    if os.path.exists(dest):
        shutil.rmtree(dest)
    shutil.copytree(base, dest, symlinks=True)
    for side, r in (("old", ro), ("new", rn)):
        for stream in ("stdout", "stderr"):
            with open(os.path.join(dest, f"{side}.{stream}"), "wb") as f:
                f.write(r[stream])
    with open(os.path.join(dest, "command.txt"), "w") as f:
        f.write(f"cd input && BIN/{case.command()}\n")
        f.write(f"old: {describe_status(ro)}; new: {describe_status(rn)}\n")


def run_case(job):
    case, ctx = job
    base = tempfile.mkdtemp(prefix=f"case{case.id}-", dir=ctx["work"])
    try:
        for side in ("input", "old", "new"):
            materialize(case, os.path.join(base, side), ctx["pool"])
        ro = run_program(ctx["old"], case.argv, os.path.join(base, "old"), ctx["timeout"])
        rn = run_program(ctx["new"], case.argv, os.path.join(base, "new"), ctx["timeout"])
        found = compare(os.path.join(base, "old"), os.path.join(base, "new"), ro, rn)
        if found and ctx["keep"]:
            keep_case(ctx["keep"], case, base, ro, rn)
        return case.id, found, describe_status(ro)
    finally:
        shutil.rmtree(base, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("old", metavar="OLD_BIN_DIR")
    ap.add_argument("new", metavar="NEW_BIN_DIR")
    ap.add_argument("--count", type=int, default=3000, help="cases to run (default 3000)")
    ap.add_argument("--seed", default="1", help="seed of the inputs and the cases (default 1)")
    ap.add_argument("--keep", metavar="DIR", help="keep each differing case's files in DIR")
    half = max(1, (os.cpu_count() or 2) // 2)
    ap.add_argument("--jobs", type=int, default=half, help=f"cases at once (default and most: {half})")
    ap.add_argument("--only", metavar="K,...", help="run only these case numbers (as printed)")
    ap.add_argument("--timeout", type=float, default=60.0, help="seconds per run (default 60)")
    args = ap.parse_args()

    for d in (args.old, args.new):
        for p in PROGRAMS:
            if not os.access(os.path.join(d, p), os.X_OK):
                sys.exit(f"differential.py: {os.path.join(d, p)} is not an executable program")
    jobs = max(1, min(args.jobs, half))
    keep = os.path.abspath(args.keep) if args.keep else None
    if keep:
        os.makedirs(keep, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vale-differential-")
    start = time.monotonic()
    try:
        pool_dir = os.path.join(work, "pool")
        os.mkdir(pool_dir)
        with concurrent.futures.ProcessPoolExecutor(max_workers=jobs) as ex:
            pool = build_pool(pool_dir, args.seed, os.path.abspath(args.new), ex)
            made = time.monotonic()
            print(f"{len(pool.entries)} inputs made in {made - start:.1f} s with {args.new}'s programs",
                  file=sys.stderr)
            cases = [make_case(args.seed, i, pool) for i in range(args.count)]
            if args.only:
                wanted = {int(k) for k in args.only.split(",")}
                cases = [c for c in cases if c.id in wanted]
            ctx = {"old": os.path.abspath(args.old), "new": os.path.abspath(args.new), "pool": pool_dir,
                   "work": work, "keep": keep, "timeout": args.timeout}
            by_id = {c.id: c for c in cases}
            differing = []
            statuses = {}
            odd = []  # killed or timed out in the old tree
            done = 0
            for ident, found, status in ex.map(run_case, [(c, ctx) for c in cases], chunksize=8):
                done += 1
                statuses[status] = statuses.get(status, 0) + 1
                if not status.startswith("exit"):
                    odd.append(ident)
                if found:
                    differing.append((ident, found))
                if done % 500 == 0:
                    print(f"  {done} cases, {len(differing)} differences so far", file=sys.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    elapsed = time.monotonic() - start

    mix = {}
    for c in cases:
        key = c.kind + (f" ({c.path} path)" if c.path != "-" else "")
        mix[key] = mix.get(key, 0) + 1
    damaged = sum(1 for c in cases if c.bad_inputs)
    print(f"{len(cases)} cases in {elapsed:.1f} s on {jobs} workers, seed {args.seed}; mix: "
          + ", ".join(f"{k} {v}" for k, v in sorted(mix.items())) + f"; {damaged} with an input damaged,"
          " missing, empty or a directory", file=sys.stderr)
    print("old programs' outcomes: " + ", ".join(f"{k} {v}" for k, v in sorted(statuses.items()))
          + (f"; killed or timed out: case {','.join(map(str, odd))}" if odd else ""), file=sys.stderr)

    print(f"{len(cases)} cases, {len(differing)} differences")
    for ident, found in differing[:SHOWN]:
        c = by_id[ident]
        print(f"\ncase {ident}: {c.command()}")
        for label in c.labels:
            print(f"  input {label}")
        for stream, detail in found:
            print(f"  {stream} differs:\n{detail}")
    if len(differing) > SHOWN:
        print(f"\n... and {len(differing) - SHOWN} more differing cases: "
              + ",".join(str(i) for i, _ in differing[SHOWN:]))
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
