"""cut, stitch and check: the records of a cut, a set stitched back to the
same bytes, a seam named, and the refusals."""

import numpy as np
import pytest

import heightfield
import tiling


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


def terrain_tga(path, height, width):
    """A cut of tiling's terrain as a Targa file: 16-bit samples well inside
    the full range, a range of its own in every tile."""
    samples = tiling.terrain()[:height, :width]
    heightfield.write(path, (samples / 65535).astype(np.float32))


@pytest.mark.parametrize("out", ["png", "r16", "mat", "pgm"])
def test_records_converted_by_the_sets_range_stitch_into_the_whole_rescaled(tmp_path, out):
    # 37 x 28 cells in tiles of 10 sharing one cell: 4 x 3 tiles, named
    # from 1 and from the bottom, which the outputs' names must keep.
    terrain_tga(tmp_path / "whole.tga", 28, 37)
    naming = dict(start=1, y_origin="bottom")
    records = heightfield.cut(tmp_path / "whole.tga", 10, tmp_path / "t{x}_{y}.tga", **naming)
    band = heightfield.extremes([r["path"] for r in records])
    (tmp_path / "out").mkdir()
    outcomes = heightfield.convert_many(records, dst=tmp_path / "out" / f"o{{y}}-{{x}}.{out}", band=band)
    assert [(o.src, o.dst, o.ok) for o in outcomes] == [
        (r["path"], str(tmp_path / "out" / f"o{r['y']}-{r['x']}.{out}"), True) for r in records]
    heightfield.stitch(tmp_path / "out" / f"o{{y}}-{{x}}.{out}", tmp_path / f"back.{out}", **naming)
    heightfield.convert(tmp_path / "whole.tga", tmp_path / f"whole.{out}", rescale=True)
    assert (tmp_path / f"back.{out}").read_bytes() == (tmp_path / f"whole.{out}").read_bytes()


@pytest.mark.parametrize(
    "pattern, digits, records, expected",
    [
        ("o/{x}_{y}.png", None, [(0, 0), (12, 3)], ["o/0_0.png", "o/12_3.png"]),
        ("o/{y}_{x}.png", 0, [(1, 0), (0, 1)], ["o/0_1.png", "o/1_0.png"]),
        ("o/{x}_{y}.png", 3, [(7, 1234)], ["o/007_1234.png"]),
        ("o/t{x}{y}_{x}.tga", 2, [(3, 40)], ["o/t0340_03.tga"]),
        ("{y}{x}", None, [(np.int64(2), np.uint8(5))], ["52"]),
    ],
)
def test_jobs_for_puts_each_records_indices_in_the_pattern(pattern, digits, records, expected):
    given = [{"x": x, "y": y, "path": f"in/{k}.tga", "first_row": 0} for k, (x, y) in enumerate(records)]
    assert heightfield.jobs_for(given, pattern, digits=digits) == [
        (f"in/{k}.tga", dst) for k, dst in enumerate(expected)]


GOOD = {"x": 0, "y": 0, "path": "a.pgm"}


@pytest.mark.parametrize(
    "records, pattern, digits, wrong, message",
    [
        ([GOOD], "out/t{x}.tga", None, ValueError, "the pattern out/t{x}.tga must hold both {x} and {y}"),
        ([GOOD], "out/t{y}.tga", None, ValueError, "the pattern out/t{y}.tga must hold both {x} and {y}"),
        ([GOOD], "o{x}/t_{y}.tga", None, ValueError,
         "the pattern o{x}/t_{y}.tga must keep {x} and {y} in the file's name, not its directory"),
        ([GOOD], "o{y}/t_{x}.tga", None, ValueError,
         "the pattern o{y}/t_{x}.tga must keep {x} and {y} in the file's name, not its directory"),
        ([GOOD], 5, None, TypeError, "the pattern must be a path holding {x} and {y}"),
        ([GOOD], "out/{x}_{y}.tga", "3", TypeError, "digits must be a whole number or None"),
        ([GOOD], "out/{x}_{y}.tga", 11, ValueError, "digits must be from 0 to 10"),
        (GOOD, "out/{x}_{y}.tga", None, TypeError, "records must be an iterable of tile records"),
        ([GOOD, ("b.pgm", 1, 0)], "out/{x}_{y}.tga", None, TypeError,
         "job 1: a tile record is a mapping with x, y and path, as cut() returns"),
        ([GOOD, {"y": 1, "path": "b.pgm"}], "out/{x}_{y}.tga", None, ValueError,
         "job 1: a tile record has x, y and path; this one has no x"),
        ([GOOD, {"x": 1, "path": "b.pgm"}], "out/{x}_{y}.tga", None, ValueError,
         "job 1: a tile record has x, y and path; this one has no y"),
        ([GOOD, {"x": 1, "y": 0}], "out/{x}_{y}.tga", None, ValueError,
         "job 1: a tile record has x, y and path; this one has no path"),
        ([GOOD, {"x": "1", "y": 0, "path": "b.pgm"}], "out/{x}_{y}.tga", None, TypeError,
         "job 1: the record's x must be a whole number"),
        ([GOOD, {"x": 1, "y": 0.0, "path": "b.pgm"}], "out/{x}_{y}.tga", None, TypeError,
         "job 1: the record's y must be a whole number"),
        ([GOOD, {"x": True, "y": 0, "path": "b.pgm"}], "out/{x}_{y}.tga", None, TypeError,
         "job 1: the record's x must be a whole number"),
        ([GOOD, {"x": -1, "y": 0, "path": "b.pgm"}], "out/{x}_{y}.tga", None, ValueError,
         "job 1: the record's x must not be negative"),
        ([GOOD, {"x": 0, "y": -1, "path": "b.pgm"}], "out/{x}_{y}.tga", None, ValueError,
         "job 1: the record's y must not be negative"),
        ([GOOD, {"x": 1, "y": 0, "path": None}], "out/{x}_{y}.tga", None, TypeError,
         "job 1: expected str, bytes or os.PathLike object, not NoneType"),
        # Tiles are converted at once: one file written twice, or written
        # while another job reads it, is refused.
        ([GOOD, {"x": 1, "y": 0, "path": "b.pgm"}, {"x": 0, "y": 0, "path": "c.pgm"}], "out/{x}_{y}.tga", None,
         ValueError, "job 2: out/0_0.tga is job 0's too, the same tile twice"),
        ([GOOD, {"x": 1, "y": 0, "path": "out/0_0.tga"}], "out/{x}_{y}.tga", None, ValueError,
         "job 0: out/0_0.tga is the path of a tile of the set"),
        ([{"x": 0, "y": 0, "path": "t0_0.pgm"}], "./t{x}_{y}.pgm", None, ValueError,
         "job 0: ./t0_0.pgm is the path of a tile of the set"),
    ],
)
def test_records_are_refused_before_any_tile_is_converted(tmp_path, monkeypatch, records, pattern, digits, wrong,
                                                          message):
    monkeypatch.chdir(tmp_path)
    heightfield.write("a.pgm", marked(2, 2))
    (tmp_path / "out").mkdir()
    calls = [lambda: heightfield.jobs_for(records, pattern, digits=digits)]
    if digits is None:
        calls.append(lambda: heightfield.convert_many(records, dst=pattern))
    for call in calls:
        with pytest.raises(wrong) as caught:
            call()
        assert str(caught.value) == message
    assert list((tmp_path / "out").iterdir()) == []


def test_records_need_dst_and_tuples_refuse_it(tmp_path):
    heightfield.write(tmp_path / "a.pgm", marked(2, 2))
    records = [{"x": 0, "y": 0, "path": str(tmp_path / "a.pgm")}]
    with pytest.raises(TypeError, match="^job 0: a tile record needs dst=, the pattern of its output$"):
        heightfield.convert_many(records)
    with pytest.raises(TypeError, match="^job 0: a tile record is a mapping with x, y and path, as cut"):
        heightfield.convert_many([(tmp_path / "a.pgm", tmp_path / "b.tga")], dst=tmp_path / "{x}_{y}.tga")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.pgm"]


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
