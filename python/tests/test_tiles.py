"""cut, stitch and check: the records of a cut, a set stitched back to the
same bytes, a seam named, and the refusals."""

import numpy as np
import pytest

import heightfield


def marked(h, w):
    return (np.arange(h * w, dtype=np.float32).reshape(h, w) * 97 % 65535) / 65535


def test_cut_records_then_check_and_stitch_give_the_source_back(tmp_path):
    src = tmp_path / "src.tga"
    heightfield.write(src, marked(7, 10))
    records = heightfield.cut(src, 4, tmp_path / "t{x}_{y}.tga", start=1, y_origin="bottom")
    assert [(r["x"], r["y"], r["first_column"], r["first_row"]) for r in records] == [
        (1, 2, 0, 0), (2, 2, 3, 0), (3, 2, 6, 0), (1, 1, 0, 3), (2, 1, 3, 3), (3, 1, 6, 3)]
    assert records[0]["path"] == str(tmp_path / "t1_2.tga")
    grid = heightfield.read(src)
    for r in records:
        tile = heightfield.read(r["path"])
        assert tile.shape == (4, 4)
        np.testing.assert_array_equal(tile, grid[r["first_row"]:r["first_row"] + 4, r["first_column"]:r["first_column"] + 4])
    report = heightfield.check(tmp_path / "t{x}_{y}.tga", start=1, y_origin="bottom")
    assert report["ok"] and (report["columns"], report["rows"]) == (3, 2) and len(report["seams"]) == 7
    heightfield.stitch(tmp_path / "t{x}_{y}.tga", tmp_path / "back.tga", start=1, y_origin="bottom")
    assert (tmp_path / "back.tga").read_bytes() == src.read_bytes()


def test_check_names_the_altered_seam(tmp_path):
    heightfield.write(tmp_path / "src.mat", marked(4, 7))
    heightfield.cut(tmp_path / "src.mat", 4, tmp_path / "t{x}_{y}.mat")
    tile = heightfield.read(tmp_path / "t1_0.mat")
    tile[2, 0] += 0.125
    heightfield.write(tmp_path / "t1_0.mat", tile)
    report = heightfield.check(tmp_path / "t{x}_{y}.mat")
    assert not report["ok"]
    assert report["seams"] == [(str(tmp_path / "t0_0.mat"), str(tmp_path / "t1_0.mat"), False, pytest.approx(0.125))]


def test_refusals(tmp_path):
    heightfield.write(tmp_path / "src.tga", marked(7, 10))
    with pytest.raises(heightfield.Error) as e:
        heightfield.cut(tmp_path / "src.tga", 5, tmp_path / "t{x}_{y}.tga")
    assert e.value.status == 1
    assert "crop to 9 x 5 or pad to 13 x 9" in str(e.value)
    with pytest.raises(heightfield.Error, match=r"must hold both \{x\} and \{y\}"):
        heightfield.cut(tmp_path / "none.tga", 4, tmp_path / "t{x}.tga")
    with pytest.raises(heightfield.Error, match="nearest sides it takes are 513 and 1025"):
        heightfield.cut(tmp_path / "src.tga", 1024, tmp_path / "t{x}_{y}.tga", engine="unity")
    for bad in [dict(pad="mirror"), dict(engine="godot"), dict(y_origin="left"), dict(start=2),
                dict(pad="edge", partial=True), dict(negate=True, rescale=True)]:
        with pytest.raises(ValueError):
            heightfield.cut(tmp_path / "src.tga", 4, tmp_path / "t{x}_{y}.tga", **bad)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["src.tga"]


def test_a_padded_cut_stitched_with_its_crop_gives_the_source_back(tmp_path):
    src = tmp_path / "src.png"
    heightfield.write(src, marked(6, 11))
    heightfield.cut(src, 4, tmp_path / "t{x}_{y}.png", pad="edge")
    heightfield.stitch(tmp_path / "t{x}_{y}.png", tmp_path / "whole.png")
    assert heightfield.read(tmp_path / "whole.png").shape == (7, 13)
    heightfield.stitch(tmp_path / "t{x}_{y}.png", tmp_path / "back.png", crop=(11, 6))
    assert (tmp_path / "back.png").read_bytes() == src.read_bytes()
    for crop, text in [((0, 6), "at least 1 cell, not 0 x 6"), ((11, 8), "larger than the stitched grid of 13 x 7")]:
        with pytest.raises(heightfield.Error, match=text) as e:
            heightfield.stitch(tmp_path / "t{x}_{y}.png", tmp_path / "no.png", crop=crop)
        assert e.value.status == 1
    with pytest.raises(TypeError):
        heightfield.stitch(tmp_path / "t{x}_{y}.png", tmp_path / "no.png", crop=(-1, 6))
    assert not (tmp_path / "no.png").exists()
