"""Every format through files and through bytes: what comes back, the
shapes each keeps or refuses, and that a file holds what dumps() gives."""

import math

import numpy as np
import pytest

import heightfield
from grids import READ_BACK, in_range, quantised, same_cells, wild


@pytest.mark.parametrize("fmt", READ_BACK)
def test_round_trip_through_file_and_bytes(tmp_path, fmt):
    cells = in_range(5, 7) if fmt != "mat" else wild(5, 7)
    path = tmp_path / f"grid.{fmt}"
    heightfield.write(path, cells)
    from_file = heightfield.read(path)
    data = heightfield.dumps(cells, fmt)
    assert path.read_bytes() == data
    from_bytes = heightfield.loads(data, fmt)
    want = quantised(cells, fmt)
    assert same_cells(from_file, want)
    assert same_cells(from_bytes, want)


@pytest.mark.parametrize("fmt", ["pg8", "gif", "pot", "tga"])
def test_cells_outside_zero_to_one_wrap(fmt):
    cells = np.array([[1.5, -0.5, 2.0, -0.25]], np.float32)
    assert same_cells(heightfield.loads(heightfield.dumps(cells, fmt), fmt), quantised(cells, fmt))


def test_matlab_keeps_every_float_bit_for_bit():
    specials = np.array([[-0.0, np.nan, np.inf, -np.inf], [1e-45, 3.4e38, -1e-30, 65536.0]], np.float32)
    specials[0, 1] = np.frombuffer(np.uint32(0x7FC12345).tobytes(), np.float32)[0]
    assert same_cells(heightfield.loads(heightfield.dumps(specials, "mat")), specials)


def test_octave_text_holds_the_cells_to_six_decimals(tmp_path):
    cells = wild(3, 4)
    path = tmp_path / "grid.oct"
    heightfield.write(path, cells)
    text = path.read_text()
    assert path.read_bytes() == heightfield.dumps(cells, "oct")
    assert text.startswith("# name: topo\n# type: matrix\n# rows: 3\n# columns: 4\n")
    np.testing.assert_allclose(np.loadtxt(path, ndmin=2), cells, rtol=5e-7)


def test_named_format_overrides_the_name(tmp_path):
    cells = in_range(2, 3)
    path = tmp_path / "grid.dat"
    heightfield.write(path, cells, format="tga")
    assert path.read_bytes() == heightfield.dumps(cells, "tga")
    assert same_cells(heightfield.read(path, format="tga"), quantised(cells, "tga"))


@pytest.mark.parametrize("fmt", ["pgm", "pg8", "mat", "gif"])
def test_content_decides_without_a_format(tmp_path, fmt):
    cells = in_range(3, 2)
    data = heightfield.dumps(cells, fmt)
    assert same_cells(heightfield.loads(data), quantised(cells, fmt))
    # A name without a known extension leaves it to the content too.
    path = tmp_path / "grid.unknown"
    path.write_bytes(data)
    assert same_cells(heightfield.read(path), quantised(cells, fmt))


SHAPES = [(0, 0), (0, 1), (1, 0), (1, 1), (0, 3), (3, 0), (1, 4), (4, 1)]


@pytest.mark.parametrize("fmt", heightfield.WRITABLE)
@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: f"{s[0]}x{s[1]}")
def test_shapes_with_sides_zero_and_one(tmp_path, fmt, shape):
    height, width = shape
    cells = in_range(height, width)
    path = tmp_path / f"grid.{fmt}"
    if fmt in ("gif", "pot", "png") and 0 in shape:
        # GIF, POT and PNG images need at least one pixel on each side.
        with pytest.raises(heightfield.Error, match=rf"^Cannot write {fmt.upper()} file .*: a {width}x{height} grid"):
            heightfield.write(path, cells)
        with pytest.raises(heightfield.Error, match=rf"a {width}x{height} grid"):
            heightfield.dumps(cells, fmt)
        return
    heightfield.write(path, cells)
    assert path.read_bytes() == heightfield.dumps(cells, fmt)
    if fmt == "oct":
        assert f"# rows: {height}\n# columns: {width}\n" in path.read_text()
        return
    if fmt == "r16" and height != width:
        # Only the samples are kept: none read as 0 x 0, four as 2 x 2.
        side = math.isqrt(height * width)
        back = heightfield.read(path)
        assert back.shape == (side, side)
        assert same_cells(back.reshape(-1), quantised(cells, fmt).reshape(-1))
        return
    back = heightfield.read(path)
    assert back.shape == shape
    assert same_cells(back, quantised(cells, fmt))


def test_largest_sides_a_format_holds():
    assert heightfield.loads(heightfield.dumps(np.zeros((1, 65535), np.float32), "gif")).shape == (1, 65535)
    assert heightfield.loads(heightfield.dumps(np.zeros((2, 32767), np.float32), "pot"), "pot").shape == (2, 32767)
    with pytest.raises(heightfield.Error, match="each side must be 1 to 65535"):
        heightfield.dumps(np.zeros((1, 65536), np.float32), "gif")
    with pytest.raises(heightfield.Error, match="1 to 32767 columns"):
        heightfield.dumps(np.zeros((1, 32768), np.float32), "pot")


def test_r16_reads_a_square_back_and_refuses_other_sizes(tmp_path):
    cells = in_range(6, 6)
    path = tmp_path / "grid.r16"
    heightfield.write(path, cells)
    assert path.read_bytes() == heightfield.dumps(cells, "r16")
    for back in (heightfield.read(path), heightfield.loads(path.read_bytes(), "r16")):
        assert same_cells(back, quantised(cells, "r16"))
    with pytest.raises(heightfield.Error, match=r"^Cannot read R16 file <memory>: 70 bytes are not the 16-bit"):
        heightfield.loads(heightfield.dumps(in_range(5, 7), "r16"), "r16")
