"""The module against the built valeshift on the same grids: the same output
bytes, the same lines when verbose, and none when not."""

import numpy as np
import pytest

import heightfield
from grids import READ_BACK, wild


@pytest.mark.parametrize("source", READ_BACK)
@pytest.mark.parametrize("target", heightfield.WRITABLE)
def test_write_gives_the_bytes_valeshift_writes(tmp_path, valeshift, source, target):
    # Out-of-range cells, so that each writer's wrapping is compared too.
    heightfield.write(tmp_path / f"in.{source}", wild(3, 4))
    run = valeshift(tmp_path, f"in.{source}", f"out.{target}")
    assert run.returncode == 0, run.stderr
    grid = heightfield.read(tmp_path / f"in.{source}")
    heightfield.write(tmp_path / f"py.{target}", grid)
    expected = (tmp_path / f"out.{target}").read_bytes()
    assert (tmp_path / f"py.{target}").read_bytes() == expected
    assert heightfield.dumps(grid, target) == expected


@pytest.mark.parametrize("source", READ_BACK)
def test_verbose_lines_are_the_programs(tmp_path, monkeypatch, capsys, valeshift, source):
    monkeypatch.chdir(tmp_path)
    name = f"in.{source}"
    heightfield.write(name, wild(2, 3))
    run = valeshift(tmp_path, name, "out.tga")
    assert run.returncode == 0, run.stderr
    stdout = run.stdout.decode()

    grid = heightfield.read(name, verbose=True)
    read_out, read_err = capsys.readouterr()
    # The reader's lines come before the program's own size line.
    assert read_out == stdout[: stdout.index(f"{name}: [")]
    assert read_err == run.stderr.decode()

    heightfield.write("py.tga", grid, verbose=True)
    assert capsys.readouterr() == ("Writing TGA file...\n", "")
    assert stdout.endswith("Writing TGA file...\n")


def test_pgm_comments_are_echoed_when_verbose(capsys):
    grid = heightfield.loads(b"P2\n# made by hand\n2 1\n255\n0 255\n", verbose=True)
    assert grid.tolist() == [[0.0, 1.0]]
    assert capsys.readouterr() == ("comment: made by hand\n2 elements read.\n", "")


@pytest.mark.parametrize("fmt", heightfield.WRITABLE)
def test_nothing_is_printed_unless_asked(tmp_path, capfd, fmt):
    path = tmp_path / f"grid.{fmt}"
    heightfield.write(path, wild(3, 3))
    data = heightfield.dumps(wild(3, 3), fmt)
    if fmt in heightfield.READABLE:
        heightfield.read(path)
        heightfield.loads(data, fmt)
    with pytest.raises(heightfield.Error):
        heightfield.read(tmp_path / "absent.tga")
    # Both the process's descriptors and sys.stdout/sys.stderr stay empty.
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("target", heightfield.WRITABLE)
def test_cells_no_sample_can_hold_write_as_valeshift_writes_them(tmp_path, valeshift, target):
    cells = np.array([[np.nan, np.inf, -np.inf], [1e30, -1e30, 3.4e38]], np.float32)
    heightfield.write(tmp_path / "in.mat", cells)
    run = valeshift(tmp_path, "in.mat", f"out.{target}")
    assert run.returncode == 0, run.stderr
    assert heightfield.dumps(cells, target) == (tmp_path / f"out.{target}").read_bytes()


def test_lines_and_messages_that_are_not_utf8_still_arrive(tmp_path, capsys):
    grid = heightfield.loads(b"P2\n# caf\xe9\n1 1\n255\n255\n", verbose=True)
    assert grid.tolist() == [[1.0]]
    assert capsys.readouterr().out == "comment: caf\\xe9\n1 elements read.\n"
    with pytest.raises(heightfield.Error, match=r"^Trouble opening TGA file .*/caf\\xe9\.tga$"):
        heightfield.read(bytes(tmp_path) + b"/caf\xe9.tga")
