"""What the module takes and gives as arrays: any 2-D array-like in, the
library's own block out, with no copy where none is needed."""

import tracemalloc

import numpy as np
import pytest

import heightfield
from grids import in_range, wild


def misaligned(cells):
    raw = np.zeros(cells.size * 4 + 1, np.uint8)
    view = raw[1:].view(np.float32).reshape(cells.shape)
    view[...] = cells
    assert not view.flags.aligned
    return view


def strided(cells):
    wide = np.full((cells.shape[0] * 2, cells.shape[1] * 3), np.nan, np.float32)
    wide[::2, ::3] = cells
    return wide[::2, ::3]


def read_only(cells):
    copy = cells.copy()
    copy.setflags(write=False)
    return copy


BASE = wild(5, 6)
# Each input and the C-contiguous float32 grid it stands for.
INPUTS = {
    "fortran order": (np.asfortranarray(BASE), BASE),
    "float64": (BASE.astype(np.float64), BASE),
    "float16": (BASE.astype(np.float16), BASE.astype(np.float16).astype(np.float32)),
    "float64 needing rounding": (BASE.astype(np.float64) + 1e-12, (BASE.astype(np.float64) + 1e-12).astype(np.float32)),
    "int32": (np.arange(30, dtype=np.int32).reshape(5, 6), np.arange(30, dtype=np.float32).reshape(5, 6)),
    "strided view": (strided(BASE), BASE),
    "reversed rows": (np.ascontiguousarray(BASE[::-1])[::-1], BASE),
    "broadcast rows": (np.broadcast_to(BASE[0], (5, 6)), np.repeat(BASE[:1], 5, axis=0)),
    "big-endian": (BASE.astype(">f4"), BASE),
    "misaligned": (misaligned(BASE), BASE),
    "read-only": (read_only(BASE), BASE),
    "nested lists": (BASE.tolist(), BASE),
}


@pytest.mark.parametrize("fmt", ["mat", "tga"])
@pytest.mark.parametrize("kind", INPUTS)
def test_any_2d_array_writes_as_its_float32_grid(tmp_path, kind, fmt):
    given, grid = INPUTS[kind]
    before = np.array(given, copy=True)
    expected = heightfield.dumps(np.ascontiguousarray(grid, np.float32), fmt)
    assert heightfield.dumps(given, fmt) == expected
    heightfield.write(tmp_path / f"grid.{fmt}", given)
    assert (tmp_path / f"grid.{fmt}").read_bytes() == expected
    np.testing.assert_array_equal(np.asarray(given), before)  # the input is left alone


@pytest.mark.parametrize(
    "given, dims",
    [(np.float32(0.5), 0), (np.zeros(4, np.float32), 1), (np.zeros((2, 2, 2), np.float32), 3), ([[[0.5]]], 3)],
)
def test_arrays_that_are_not_2d_are_refused(tmp_path, given, dims):
    with pytest.raises(ValueError, match=f"needs a 2-D array .*not {dims}-D"):
        heightfield.dumps(given, "mat")
    with pytest.raises(ValueError, match="2-D"):
        heightfield.write(tmp_path / "grid.mat", given)
    assert not (tmp_path / "grid.mat").exists()


# NumPy's own verdict: a wrong value, or an object of the wrong type.
@pytest.mark.parametrize(
    "given, wrong",
    [([["a", "b"]], ValueError), ([[1.0, 2.0], [3.0]], ValueError), (np.array([[{}, 1]], dtype=object), TypeError)],
)
def test_what_is_not_numeric_is_refused(given, wrong):
    with pytest.raises(wrong, match="^Cannot (make an array of|convert) ") as caught:
        heightfield.dumps(given, "tga")
    assert not isinstance(caught.value, heightfield.Error)


@pytest.mark.parametrize("shape", [(1, 2**32), (2**32, 0), (2**32, 1)])
def test_sides_past_32_bits_are_refused_before_any_copy(shape):
    # Zero strides: a copy of these would need gigabytes. (NumPy itself
    # refuses arrays whose bytes pass 2^63, the other limit of a grid.)
    huge = np.broadcast_to(np.float32(0.5), shape)
    with pytest.raises(ValueError, match=f"^A {shape[1]}x{shape[0]} grid is too large"):
        heightfield.dumps(huge, "mat")


def traced_peak(work):
    tracemalloc.start()
    try:
        result = work()
        return result, tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def test_read_and_loads_hand_over_the_librarys_block(tmp_path):
    cells = in_range(512, 1024)
    path = tmp_path / "grid.mat"
    heightfield.write(path, cells)
    data = path.read_bytes()
    # tracemalloc sees NumPy's own buffers, so a copy would show as a peak
    # of the array's size; the library's malloc does not.
    assert traced_peak(lambda: np.array(cells))[1] >= cells.nbytes
    for read in (lambda: heightfield.read(path), lambda: heightfield.loads(data)):
        grid, peak = traced_peak(read)
        assert peak < cells.nbytes // 8
        assert not grid.flags.owndata
        assert type(grid.base).__name__ == "PyCapsule"
        assert grid.flags.c_contiguous and grid.flags.aligned and grid.flags.writeable
        assert grid.dtype == np.dtype(np.float32) and grid.shape == (512, 1024)
        np.testing.assert_array_equal(grid, cells)
    # From a file object the bytes it gives are Python's; the grid is not.
    with open(path, "rb") as f:
        grid, peak = traced_peak(lambda: heightfield.read(f))
    assert peak < len(data) + cells.nbytes // 8
    assert type(grid.base).__name__ == "PyCapsule"
    np.testing.assert_array_equal(grid, cells)


def test_write_converts_at_most_once(tmp_path):
    cells = in_range(512, 1024)
    path = tmp_path / "grid.tga"
    assert traced_peak(lambda: heightfield.write(path, cells))[1] < cells.nbytes // 8
    for other in (np.asfortranarray(cells), cells.astype(np.float64)):
        peak = traced_peak(lambda: heightfield.write(path, other))[1]
        assert cells.nbytes <= peak < 2 * cells.nbytes


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def test_arrays_give_their_block_back(tmp_path):
    cells = in_range(2048, 2048)  # 16 MiB
    path = tmp_path / "grid.mat"
    heightfield.write(path, cells)
    heightfield.read(path)
    before = resident_bytes()
    for _ in range(60):
        grid = heightfield.read(path)
        grid[0, 0] = 1.0  # touch it
        del grid
    # 60 blocks kept would be 960 MiB; allow for an allocator's quarantine.
    assert resident_bytes() - before < 400 * 2**20
