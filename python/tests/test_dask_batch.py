"""The Dask recipe, python/examples/dask_batch.py, on a LocalCluster of two
worker processes: every tile's output is valeshift's, a failed tile is
reported without stopping the others, and --rescale stretches a set of
tiles by the set's one range, so that they weld into the whole grid's
-rescale."""

import os
import re
import runpy
import subprocess
import sys
import types

import numpy as np
import pytest

import heightfield
import tiling
from grids import in_range, wild

pytest.importorskip("distributed", reason="python3-distributed is not installed")


def recipe(source_dir, *args):
    return subprocess.run(
        [sys.executable, str(source_dir / "python" / "examples" / "dask_batch.py"), "--workers", "2", *map(str, args)],
        capture_output=True, text=True, timeout=240,
    )


@pytest.fixture(scope="module")
def batch_module(source_dir):
    """The script's functions, as a library user imports them."""
    return types.SimpleNamespace(**runpy.run_path(str(source_dir / "python" / "examples" / "dask_batch.py")))


def test_dask_recipe_converts_every_tile_as_valeshift_does(tmp_path, source_dir, valeshift):
    tiles = tmp_path / "tiles"
    tiles.mkdir()
    # A few hundred small tiles of different sizes and formats.
    formats = heightfield.READABLE
    for k in range(300):
        fmt = formats[k % len(formats)]
        grid = wild(5 + k % 7, 4 + k % 11) if k % 2 else in_range(6 + k % 5, 3 + k % 9)
        if fmt == "r16":  # only a square reads back
            grid = grid[: min(grid.shape), : min(grid.shape)]
        heightfield.write(tiles / f"t{k:03d}.{fmt}", grid)
    (tiles / "t300.tga").write_bytes(heightfield.dumps(in_range(4, 4), "tga")[:-5])

    out = tmp_path / "out"
    run = subprocess.run(
        [sys.executable, str(source_dir / "python" / "examples" / "dask_batch.py"), "--workers", "2",
         "--threads", "2", "--chunk", "16", "--band", "0.2,0.9", str(tiles), str(out), "tga"],
        capture_output=True, text=True, timeout=240,
    )
    short = tiles / "t300.tga"
    assert run.returncode == 1, run.stderr
    assert run.stdout == (f"failed: {short}: Read error, {short} file appears truncated. (status 1)\n"
                          "300 of 301 tiles converted, 1 failed\n")
    assert sorted(os.listdir(out)) == [f"t{k:03d}.tga" for k in range(300)]
    for k in range(300):
        src = next(tiles.glob(f"t{k:03d}.*"))
        expected = tmp_path / "expected.tga"
        shift = valeshift(tmp_path, src, expected, "0.2", "0.9")
        assert shift.returncode == 0, shift.stderr
        assert (out / f"t{k:03d}.tga").read_bytes() == expected.read_bytes(), src.name


def test_dask_rescale_stretches_the_set_by_one_range(tmp_path, source_dir, valeshift, valeweld):
    # Targa tiles, converted to Targa and welded as Matlab (see test_runs).
    whole, tiles = tiling.write_set(tmp_path, "tga", tiles_dir=tmp_path / "tiles")
    run = valeshift(tmp_path, whole, "whole_out.tga", "-rescale")
    assert run.returncode == 0, run.stderr
    assert valeshift(tmp_path, "whole_out.tga", "whole_out.mat").returncode == 0
    expected = (tmp_path / "whole_out.mat").read_bytes()
    count = sum(map(len, tiles))

    def converted(flag):
        out = tmp_path / flag.strip("-")
        run = recipe(source_dir, "--threads", "2", "--chunk", "2", flag, tmp_path / "tiles", out, "tga")
        assert run.returncode == 0, run.stderr
        assert run.stdout == f"{count} of {count} tiles converted, 0 failed\n"
        return [[out / f"{t.stem}.tga" for t in row] for row in tiles]

    for got in tiling.weld(valeweld, tmp_path, converted("--rescale"), "mat"):
        assert got == expected
    # Each tile by its own range is valeshift -rescale on it, with steps at
    # the seams.
    each = converted("--rescale-each-tile")
    for src, dst in zip((t for row in tiles for t in row), (d for row in each for d in row)):
        assert valeshift(tmp_path, src, "expected.tga", "-rescale").returncode == 0
        assert dst.read_bytes() == (tmp_path / "expected.tga").read_bytes(), dst.name
    welded, _ = tiling.weld(valeweld, tmp_path, each, "mat")
    assert welded != expected
    (tmp_path / "welded_each.mat").write_bytes(welded)
    assert tiling.seams_differ(heightfield.read(tmp_path / "welded_each.mat"),
                               heightfield.read(tmp_path / "whole_out.mat"))


def test_dask_rescale_converts_nothing_without_every_tiles_range(tmp_path, source_dir):
    tiles = tmp_path / "tiles"
    tiles.mkdir()
    for k in (0, 1, 2, 3, 4, 6):
        heightfield.write(tiles / f"t{k}.tga", wild(4 + k, 3))
    short = tiles / "t3.tga"
    short.write_bytes(short.read_bytes()[:-5])
    (tiles / "t5.pgm").write_bytes(b"GIxx")  # read by its content: a GIF
    # Chunks of two: the two failures are in different chunks.
    run = recipe(source_dir, "--chunk", "2", "--rescale", tiles, tmp_path / "out", "pot")
    assert run.returncode == 1, run.stderr
    assert run.stdout == (f"failed: {short}: Read error, {short} file appears truncated. (status 1)\n"
                          f"failed: {tiles / 't5.pgm'}: Could not decode GIF file {tiles / 't5.pgm'}. (status 1)\n"
                          "the set's range needs every tile: 0 of 7 tiles converted, 2 failed\n")
    assert os.listdir(tmp_path / "out") == []


def test_dask_run_refuses_a_jobs_own_stretch_with_the_sets_range(batch_module):
    # Refused before a cluster is started.
    with pytest.raises(ValueError, match="^job 1: its negate excludes the set's range$"):
        batch_module.run([("a.pgm", "b.tga", None), ("a.pgm", "c.tga", {"negate": True})], rescale=True)


@pytest.mark.parametrize(
    "sets",
    [
        [["a.mat", "b.mat"], ["c.tga"]],
        [["none.mat"], ["b.mat", "none.mat"], ["a.mat"]],
        [["none.mat"], []],
        [["a.mat"], ["nan.mat", "b.mat"]],
        [["nan.mat"], ["c.tga"]],
    ],
)
def test_dask_joint_range_is_the_extremes_of_the_whole_set(tmp_path, batch_module, sets):
    # The reduction of the chunks' extremes on the client gives what one
    # extremes() over all their files does.
    nan = wild(3, 3)
    nan[0, 0] = np.nan
    for name, cells in (("a.mat", wild(4, 5)), ("b.mat", wild(6, 2) * 3), ("c.tga", in_range(5, 5)),
                        ("none.mat", np.zeros((0, 4), np.float32)), ("nan.mat", nan)):
        heightfield.write(tmp_path / name, cells)
    paths = [[tmp_path / n for n in chunk] for chunk in sets]
    got = batch_module.joint_range(heightfield.extremes(chunk) for chunk in paths)
    expected = heightfield.extremes([p for chunk in paths for p in chunk])
    assert (got is None) == (expected is None)
    if got is not None:
        np.testing.assert_array_equal(got, expected)  # NaN equals NaN here


@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")  # tornado's, in LocalCluster
def test_dask_converts_a_cut_set_by_its_range_into_the_whole_rescaled(tmp_path, source_dir, batch_module):
    # A Targa terrain of 409 x 307 cells cut into tiles of 103 sharing one
    # cell (4 x 3 tiles, each of its own range), converted by the set's
    # range through the script from the set's pattern and, as a library,
    # from the cut's records; each set stitched back is the whole grid
    # rescaled in one piece, byte for byte.
    cells = (tiling.terrain()[:, :409] / 65535).astype(np.float32)
    heightfield.write(tmp_path / "whole.tga", cells)
    naming = dict(start=1, digits=2, y_origin="bottom")
    (tmp_path / "tiles").mkdir()
    records = heightfield.cut(tmp_path / "whole.tga", 103, tmp_path / "tiles" / "w_x{x}_y{y}.tga", **naming)
    assert len(records) == 12
    heightfield.convert(tmp_path / "whole.tga", tmp_path / "whole.png", rescale=True)
    expected = (tmp_path / "whole.png").read_bytes()

    run = recipe(source_dir, "--chunk", "5", "--digits", "2", "--rescale", tmp_path / "tiles" / "w_x{x}_y{y}.tga",
                 tmp_path / "from_pattern" / "p{x}_{y}.png")
    assert run.returncode == 0, run.stderr
    assert run.stdout == "12 of 12 tiles converted, 0 failed\n"
    heightfield.stitch(tmp_path / "from_pattern" / "p{x}_{y}.png", tmp_path / "stitched.png", **naming)
    assert (tmp_path / "stitched.png").read_bytes() == expected

    (tmp_path / "from_records").mkdir()
    outcomes = batch_module.run(records, chunk=5, rescale=True, dst=tmp_path / "from_records" / "r{x}_{y}.png",
                                digits=2)
    assert [(o.src, o.ok) for o in outcomes] == [(r["path"], True) for r in records]
    heightfield.stitch(tmp_path / "from_records" / "r{x}_{y}.png", tmp_path / "stitched.png", **naming)
    assert (tmp_path / "stitched.png").read_bytes() == expected


@pytest.mark.parametrize(
    "names, found",
    [
        # Other files beside the set are not tiles; indices as the names
        # give them, leading zeros or not, top row first.
        (["t01_1.tga", "t02_1.tga", "t01_2.tga", "t02_2.tga", "t01_1.tga.bak", "t3.tga", "notes"],
         [(1, 1, "t01_1.tga"), (2, 1, "t02_1.tga"), (1, 2, "t01_2.tga"), (2, 2, "t02_2.tga")]),
        (["t0_0.tga"], [(0, 0, "t0_0.tga")]),
        (["t0_0.tga", "t1_0.tga", "t1_1.tga"], {"missing": [(0, 1)]}),
        (["t0_0.tga", "t0_1.tga", "t1_1.tga"], {"missing": [(1, 0)]}),
        (["t0_0.tga", "t00_0.tga"], "t00_0.tga and t0_0.tga are the same tile"),
        (["s0_0.tga"], "no tile is named by t{x}_{y}.tga"),
    ],
)
def test_set_records_find_every_tile_a_pattern_names(tmp_path, monkeypatch, batch_module, names, found):
    monkeypatch.chdir(tmp_path)
    for name in names:
        (tmp_path / name).write_bytes(b"")
    if isinstance(found, list):
        assert batch_module.set_records("t{x}_{y}.tga") == [{"x": x, "y": y, "path": p} for x, y, p in found]
    elif isinstance(found, dict):
        with pytest.raises(batch_module.IncompleteSet) as caught:
            batch_module.set_records("t{x}_{y}.tga")
        assert caught.value.missing == found["missing"]
    else:
        with pytest.raises(ValueError, match="^" + re.escape(found) + "$"):
            batch_module.set_records("t{x}_{y}.tga")


def test_dask_converts_nothing_of_a_set_with_a_tile_missing(tmp_path, source_dir):
    heightfield.write(tmp_path / "whole.tga", wild(7, 10))
    heightfield.cut(tmp_path / "whole.tga", 4, tmp_path / "t{x}_{y}.tga")
    # Patterns without both tokens, as valetile refuses them.
    for src, dst in (("t{x}.tga", "out/{x}_{y}.png"), ("t{x}_{y}.tga", "out/{y}.png")):
        run = recipe(source_dir, tmp_path / src, tmp_path / dst)
        assert run.returncode == 2 and "must hold both {x} and {y}" in run.stderr, run.stderr
    (tmp_path / "t1_1.tga").unlink()
    run = recipe(source_dir, tmp_path / "t{x}_{y}.tga", tmp_path / "out" / "{x}_{y}.png")
    assert (run.returncode, run.stderr) == (1, "")
    assert run.stdout == f"missing: tile x 1, y 1 of {tmp_path}/t{{x}}_{{y}}.tga\n1 tiles missing: 0 tiles converted\n"
    assert not (tmp_path / "out").exists()
