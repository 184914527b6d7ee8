"""Files checked with other readers and writers: SciPy for Matlab level 4,
Pillow for GIF and POT."""

import numpy as np
import pytest
import scipy.io
from PIL import Image

import heightfield
from grids import in_range, wild


def test_scipy_reads_our_matlab_files(tmp_path):
    cells = wild(4, 7)
    heightfield.write(tmp_path / "grid.mat", cells)
    topo = scipy.io.loadmat(tmp_path / "grid.mat")["topo"]
    assert topo.dtype == np.float32
    np.testing.assert_array_equal(topo, cells)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_we_read_scipys_level_4_files(tmp_path, dtype):
    matrix = np.random.default_rng(4).normal(size=(6, 5)).astype(dtype)
    # A second matrix after the first is not read.
    scipy.io.savemat(tmp_path / "grid.mat", {"elevation": matrix, "other": np.ones((2, 2))}, format="4")
    grid = heightfield.read(tmp_path / "grid.mat")
    assert grid.shape == (6, 5)
    np.testing.assert_array_equal(grid, matrix.astype(np.float32))


def heightfield_palette():
    i = np.arange(256)
    return np.stack([np.maximum(i - 2, 0), i, np.maximum(i - 3, 0)], axis=1)


def test_pillow_sees_our_gif_indices_and_palette(tmp_path):
    cells = wild(9, 13)
    heightfield.write(tmp_path / "grid.gif", cells)
    with Image.open(tmp_path / "grid.gif") as image:
        assert image.mode == "P" and image.size == (13, 9)
        indices = np.array(image)
        palette = np.array(image.getpalette()[: 256 * 3]).reshape(256, 3)
    np.testing.assert_array_equal(indices, np.trunc(cells.astype(np.float64) * 255).astype(np.int64) % 256)
    np.testing.assert_array_equal(palette, heightfield_palette())


@pytest.mark.parametrize("height", [5, 17])  # Pillow interlaces images of 16 rows or more
def test_we_read_pillows_gifs_by_their_indices(tmp_path, height):
    indices = np.random.default_rng(height).integers(0, 256, size=(height, 23), dtype=np.uint8)
    Image.fromarray(indices, "L").save(tmp_path / "grid.gif")
    with Image.open(tmp_path / "grid.gif") as image:
        as_pillow_reads = np.array(image)
    grid = heightfield.read(tmp_path / "grid.gif")
    np.testing.assert_array_equal(grid, (as_pillow_reads / 255).astype(np.float32))


def test_pillow_sees_a_pot_as_high_and_low_bytes(tmp_path):
    cells = in_range(6, 10)
    heightfield.write(tmp_path / "grid.pot", cells)
    with Image.open(tmp_path / "grid.pot") as image:
        assert image.format == "GIF" and image.size == (20, 6)
        pixels = np.array(image).astype(np.int64)
    sample = np.trunc(cells.astype(np.float64) * 65535).astype(np.int64)
    np.testing.assert_array_equal(pixels[:, :10], sample // 256)
    np.testing.assert_array_equal(pixels[:, 10:], sample % 256)


@pytest.mark.parametrize("shape", [(3, 5), (2, 4), (1, 1)])
def test_we_read_pillows_16_bit_pgms_as_sample_over_maxval(tmp_path, shape):
    samples = np.random.default_rng(7).integers(0, 65536, shape, dtype=np.int32)
    samples.flat[0] = 65535
    path = tmp_path / "deep.pgm"
    Image.fromarray(samples, "I").save(path)
    assert path.read_bytes().startswith(b"P5\n%d %d\n65535\n" % (shape[1], shape[0]))
    got = heightfield.read(path)
    np.testing.assert_array_equal(got, (samples / 65535.0).astype(np.float32))
