"""The Dask recipe, python/examples/dask_batch.py, on a LocalCluster of two
worker processes: every tile's output is valeshift's, and a failed tile is
reported without stopping the others."""

import os
import subprocess
import sys

import pytest

import heightfield
from grids import in_range, wild

pytest.importorskip("distributed", reason="python3-distributed is not installed")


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
