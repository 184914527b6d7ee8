"""Grids and the cells each format gives back for them."""

import numpy as np

import heightfield


def in_range(height, width):
    """Distinct cells in 0..1 whose products with 255 and 65535 have
    fractions above and below one half, so rounding in place of truncation
    shows; the last cell is full scale."""
    n = height * width
    cells = (np.arange(n, dtype=np.float64) + 0.7) / max(n, 1)
    if n:
        cells[-1] = 1.0
    return cells.astype(np.float32).reshape(height, width)


def wild(height, width):
    """Cells no integer format holds: out of range, negative, fractions."""
    rng = np.random.default_rng(height * 1000 + width)
    return rng.uniform(-1.5, 2.5, size=(height, width)).astype(np.float32)


def quantised(cells, fmt):
    """What each format's reader gives back for cells it was written with."""
    v = cells.astype(np.float64)
    if fmt == "mat":
        return cells.copy()
    if fmt == "pgm":
        return (np.trunc(v * 255) / 255).astype(np.float32)
    if fmt in ("pg8", "gif"):
        return ((np.trunc(v * 255).astype(np.int64) % 256) / 255).astype(np.float32)
    if fmt == "tga":
        return ((np.trunc(v * 65535).astype(np.int64) % 65536) / 65535).astype(np.float32)
    if fmt in ("r16", "png"):
        return up((np.trunc(v * 65535).astype(np.int64) % 65536), 65535)
    if fmt == "pot":
        s = np.trunc(v * 65535).astype(np.int64)
        high = np.fix(s / 256).astype(np.int64) % 256  # the quotient truncates toward zero
        low = s % 256
        return (high / 256 + low / 65536).astype(np.float32)
    raise ValueError(fmt)


def p5(samples):
    """A binary PGM with a maxval of 65535, which no writer makes: two
    bytes a sample, most significant first."""
    height, width = samples.shape
    return b"P5\n%d %d\n65535\n" % (width, height) + samples.astype(">u2").tobytes()


def up(samples, d):
    """samples / d as the least float32 not below it, as R16 and PNG read."""
    q = (samples / d).astype(np.float32)
    low = q.astype(np.float64) * d < samples
    q[low] = np.nextafter(q[low], np.float32(np.inf))
    return q


def same_cells(a, b):
    """Equal shape and bit for bit the same cells (NaN payloads and -0 count)."""
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(a.view(np.uint32), b.view(np.uint32))


# The formats whose files read back as any grid written, whatever its
# shape; R16 keeps no sides, and only a square reads back.
READ_BACK = [f for f in heightfield.WRITABLE if f in heightfield.READABLE and f != "r16"]
