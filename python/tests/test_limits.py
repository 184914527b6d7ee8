"""max_cells: a grid with more cells than the caller allows is refused
with the library's message, in reads and in whole runs, and nothing is
written."""

import pytest

import heightfield
from grids import READ_BACK, in_range, same_cells

# 4 columns, 3 rows: 12 cells.
CELLS = in_range(3, 4)


def above(width, height, limit):
    return f"Error: the grid of {width} x {height} cells is above the limit of {limit} cells"


def refusal(call):
    with pytest.raises(heightfield.Error) as caught:
        call()
    return str(caught.value), caught.value.status


READS = {
    "read by name": lambda path, data, fmt, n: heightfield.read(path, max_cells=n),
    "read by format": lambda path, data, fmt, n: heightfield.read(path, fmt, max_cells=n),
    # Only POT and Targa are not told by their content.
    "loads": lambda path, data, fmt, n: heightfield.loads(data, fmt if fmt in ("pot", "tga") else None, max_cells=n),
}


@pytest.mark.parametrize("how", READS)
@pytest.mark.parametrize("fmt", READ_BACK)
def test_every_reader_reads_at_the_limit_and_refuses_one_cell_over(tmp_path, fmt, how):
    path = tmp_path / f"in.{fmt}"
    heightfield.write(path, CELLS)
    read = READS[how]
    expected = heightfield.read(path)
    assert same_cells(read(path, path.read_bytes(), fmt, 12), expected)
    assert refusal(lambda: read(path, path.read_bytes(), fmt, 11)) == (above(4, 3, 11), 1)


def test_convert_at_the_limit_is_valeshift_and_one_over_writes_nothing(tmp_path, valeshift):
    heightfield.write(tmp_path / "in.tga", CELLS)
    run = valeshift(tmp_path, "in.tga", "expected.pgm", "-rescale")
    assert run.returncode == 0, run.stderr
    heightfield.convert(tmp_path / "in.tga", tmp_path / "out.pgm", rescale=True, max_cells=12)
    assert (tmp_path / "out.pgm").read_bytes() == (tmp_path / "expected.pgm").read_bytes()
    assert refusal(lambda: heightfield.convert(tmp_path / "in.tga", tmp_path / "over.pgm", max_cells=11)) == (
        above(4, 3, 11), 1)
    assert not (tmp_path / "over.pgm").exists()


# Inputs of 4 x 3 and 2 x 5 cells: side by side 6 x 5, one above the
# other 4 x 8; the inputs fit a limit of 12.
@pytest.mark.parametrize("direction, width, height", [("x", 6, 5), ("y", 4, 8)])
def test_join_whose_inputs_fit_and_whose_result_does_not(tmp_path, valeweld, direction, width, height):
    a, b = tmp_path / "a.gif", tmp_path / "b.mat"
    heightfield.write(a, CELLS)
    heightfield.write(b, in_range(5, 2))
    run = valeweld(tmp_path, direction, a, b, "expected.pot")
    assert run.returncode == 0, run.stderr
    heightfield.join(direction, a, b, tmp_path / "out.pot", max_cells=width * height)
    assert (tmp_path / "out.pot").read_bytes() == (tmp_path / "expected.pot").read_bytes()
    for limit in (width * height - 1, 12):
        assert refusal(lambda: heightfield.join(direction, a, b, tmp_path / "over.pot", max_cells=limit)) == (
            above(width, height, limit), 1)
    # An input over the limit, first or second.
    assert refusal(lambda: heightfield.join(direction, a, b, tmp_path / "over.pot", max_cells=11)) == (
        above(4, 3, 11), 1)
    assert refusal(lambda: heightfield.join(direction, b, a, tmp_path / "over.pot", max_cells=11)) == (
        above(4, 3, 11), 1)
    assert not (tmp_path / "over.pot").exists()


def test_convert_many_takes_the_limit_per_job(tmp_path):
    src = tmp_path / "in.pgm"
    heightfield.write(src, CELLS)
    jobs = [
        (src, tmp_path / "at.tga", {"max_cells": 12}),
        (src, tmp_path / "over.tga", {"max_cells": 11, "negate": True}),
        (src, tmp_path / "unlimited.tga", {"max_cells": None}),
        (src, tmp_path / "plain.tga"),
    ]
    outcomes = heightfield.convert_many(jobs, workers=2)
    assert [(o.status, o.message) for o in outcomes] == [(0, ""), (1, above(4, 3, 11)), (0, ""), (0, "")]
    assert (tmp_path / "at.tga").read_bytes() == heightfield.dumps(heightfield.read(src), "tga")
    assert not (tmp_path / "over.tga").exists()


LIMIT_TEXT = "max_cells must be None or a whole number from 0 to 2**64 - 1"


@pytest.mark.parametrize(
    "value, wrong", [(-1, ValueError), (2**64, ValueError), (True, TypeError), (12.0, TypeError), ("12", TypeError)]
)
def test_limits_that_are_not_numbers_of_cells_are_refused(tmp_path, value, wrong):
    src = tmp_path / "in.pgm"
    heightfield.write(src, CELLS)
    for call in (lambda: heightfield.read(src, max_cells=value),
                 lambda: heightfield.loads(src.read_bytes(), max_cells=value),
                 lambda: heightfield.convert(src, tmp_path / "out.pgm", max_cells=value),
                 lambda: heightfield.join("x", src, src, tmp_path / "out.pgm", max_cells=value)):
        with pytest.raises(wrong) as caught:
            call()
        assert str(caught.value) == LIMIT_TEXT
    with pytest.raises(wrong) as caught:
        heightfield.convert_many([(src, tmp_path / "out.pgm", {"max_cells": value})])
    assert str(caught.value) == "job 0: " + LIMIT_TEXT
    assert not (tmp_path / "out.pgm").exists()


def test_the_largest_limit_and_zero(tmp_path):
    assert same_cells(heightfield.loads(heightfield.dumps(CELLS, "pg8"), max_cells=2**64 - 1), heightfield.loads(
        heightfield.dumps(CELLS, "pg8")))
    assert heightfield.loads(b"P2\n0 7\n255\n", max_cells=0).shape == (7, 0)
    assert refusal(lambda: heightfield.loads(b"P2\n1 1\n255\n0\n", max_cells=0)) == (above(1, 1, 0), 1)
