"""A terrain, the same cut into uneven tiles, and tiles welded back with the
built valeweld: for the tests that a set stretched by one range meets at
its seams, and that each tile stretched by its own does not."""

import numpy as np

import heightfield
from grids import p5

WIDTH, HEIGHT = 419, 307
# Uneven cuts, so that every tile has a range of its own.
COLUMNS = (0, 150, 290, WIDTH)
ROWS = (0, 110, HEIGHT)


def terrain():
    """16-bit samples of a slope rising towards the far corner, with noise,
    well inside 0..65535 so that -rescale has something to stretch."""
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    rng = np.random.default_rng(7)
    h = 9000 + 30000 * (0.6 * x / WIDTH + 0.4 * y / HEIGHT) + rng.normal(0, 1500, (HEIGHT, WIDTH))
    return np.clip(np.rint(h), 0, 65535).astype(np.uint16)


def write_set(directory, kind, tiles_dir=None):
    """The terrain as one file in directory and as tiles in tiles_dir (the
    same by default), in kind "p5" (16-bit PGM) or "tga": the whole file's
    path and the tiles' paths, tiles[row][column]."""
    directory.mkdir(parents=True, exist_ok=True)
    tiles_dir = tiles_dir or directory
    tiles_dir.mkdir(parents=True, exist_ok=True)
    samples = terrain()
    ext = "pgm" if kind == "p5" else kind
    cells = (samples / 65535).astype(np.float32)

    def put(path, rows, columns):
        if kind == "p5":
            path.write_bytes(p5(samples[rows, columns]))
        else:
            heightfield.write(path, cells[rows, columns])

    whole = directory / f"whole.{ext}"
    put(whole, slice(None), slice(None))
    tiles = []
    for r in range(len(ROWS) - 1):
        tiles.append([])
        for c in range(len(COLUMNS) - 1):
            path = tiles_dir / f"tile_{r}_{c}.{ext}"
            put(path, slice(ROWS[r], ROWS[r + 1]), slice(COLUMNS[c], COLUMNS[c + 1]))
            tiles[r].append(path)
    return whole, tiles


def weld(valeweld, directory, tiles, ext):
    """tiles[row][column] welded back by the built valeweld into files of
    format ext, once row by row (each row side by side, then the rows one
    above the other) and once column by column: the bytes of both results."""

    def chain(direction, parts, name):
        done = parts[0]
        for k, part in enumerate(parts[1:], 1):
            joined = directory / f"{name}_{k}.{ext}"
            run = valeweld(directory, direction, done, part, joined)
            assert run.returncode == 0, run.stderr
            done = joined
        return done

    rows = [chain("x", row, f"row{r}") for r, row in enumerate(tiles)]
    by_rows = chain("y", rows, "rows")
    columns = [chain("y", list(column), f"column{c}") for c, column in enumerate(zip(*tiles))]
    by_columns = chain("x", columns, "columns")
    return by_rows.read_bytes(), by_columns.read_bytes()


def seams_differ(a, b):
    """Whether the grids a and b differ in each column and each row on
    either side of every cut."""
    columns = [x for cut in COLUMNS[1:-1] for x in (cut - 1, cut)]
    rows = [y for cut in ROWS[1:-1] for y in (cut - 1, cut)]
    return (all(not np.array_equal(a[:, x], b[:, x]) for x in columns)
            and all(not np.array_equal(a[y], b[y]) for y in rows))
