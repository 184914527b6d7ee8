"""Failures raise heightfield.Error with the programs' message and status;
hostile and truncated input never takes the interpreter down."""

import pathlib

import numpy as np
import pytest

import heightfield
from grids import READ_BACK, in_range

# The fuzz targets' directories and the format each one's reader is.
FUZZ_FORMATS = {"gif": "gif", "matlab": "mat", "pgm": "pgm", "pot": "pot", "tga": "tga"}


def fuzz_files(source):
    found = sorted(p for kind in ("crashers", "corpus") for p in (source / "fuzz" / kind).glob("*/*") if p.is_file())
    assert found, "no fuzz inputs found"
    return found


def loads_or_refuses(data, fmt):
    try:
        grid = heightfield.loads(data, fmt)
    except heightfield.Error as e:
        assert str(e) and e.status == 1
        return None
    assert grid.dtype == np.float32 and grid.ndim == 2 and grid.flags.c_contiguous
    return grid


def test_fuzz_inputs_load_or_raise(source_dir, tmp_path):
    for path in fuzz_files(source_dir):
        data = path.read_bytes()
        fmt = FUZZ_FORMATS.get(path.parent.name)
        for given in {fmt, None}:
            loads_or_refuses(data, given)
        # From a file too, named for its reader; a whole-run input goes by content.
        copy = tmp_path / f"input.{fmt or 'bin'}"
        copy.write_bytes(data)
        try:
            heightfield.read(copy)
        except heightfield.Error:
            pass


@pytest.mark.parametrize("fmt", READ_BACK)
def test_every_prefix_of_a_file_loads_or_raises(fmt):
    data = heightfield.dumps(in_range(3, 4), fmt)
    refused = 0
    for end in range(len(data)):
        refused += loads_or_refuses(data[:end], fmt) is None
    # A short PGM may be read with cells missing; every other format must
    # notice at least the cut just before the end.
    assert refused > 0


def targa_missing_a_pixel():
    header = bytearray(18)
    header[12], header[14] = 2, 1  # 2 x 1 pixels, one of them present
    return bytes(header) + bytes(3)


@pytest.mark.parametrize(
    "fmt, data, message",
    [
        ("tga", targa_missing_a_pixel(), "Read error, <memory> file appears truncated."),
        ("mat", b"\x0a\x00\x00\x00", "Problem reading matlab file header."),
        ("pot", heightfield.dumps(np.zeros((1, 3), np.float32), "gif"),
         "Error: file cannot be POT, horizontal dimension is odd."),
    ],
)
def test_messages_are_the_programs(fmt, data, message):
    with pytest.raises(heightfield.Error) as caught:
        heightfield.loads(data, fmt)
    assert str(caught.value).startswith(message)
    assert caught.value.status == 1
    assert isinstance(caught.value, Exception) and caught.value.args[0] == str(caught.value)


def test_missing_and_unreadable_inputs(tmp_path):
    with pytest.raises(heightfield.Error, match=r"^Trouble opening TGA file .*absent\.tga$"):
        heightfield.read(tmp_path / "absent.tga")
    with pytest.raises(heightfield.Error):
        heightfield.read(tmp_path / "absent.mat")
    with pytest.raises(heightfield.Error):
        heightfield.read(tmp_path)  # a directory


@pytest.mark.parametrize("fmt", heightfield.WRITABLE)
@pytest.mark.parametrize("where", ["missing directory", "directory", "full device"])
def test_unwritable_outputs(tmp_path, fmt, where):
    target = {
        "missing directory": tmp_path / "absent" / f"grid.{fmt}",
        "directory": tmp_path,
        "full device": pathlib.Path("/dev/full"),
    }[where]
    if where == "full device" and not target.exists():
        pytest.skip("no /dev/full here")
    with pytest.raises(heightfield.Error) as caught:
        heightfield.write(target, in_range(64, 64), format=fmt)
    assert str(caught.value) and caught.value.status == 1


@pytest.mark.parametrize("letters", ["GIF", "jpg", "", ".tga", "tga "])
def test_unknown_format_letters(tmp_path, letters):
    cells = in_range(2, 2)
    for call in (
        lambda: heightfield.dumps(cells, letters),
        lambda: heightfield.loads(b"P2\n1 1\n255\n0\n", letters),
        lambda: heightfield.write(tmp_path / "grid.tga", cells, format=letters),
        lambda: heightfield.read(tmp_path / "grid.tga", format=letters),
    ):
        with pytest.raises(heightfield.Error, match="^Unknown format"):
            call()


def test_the_lists_of_readable_and_writable_formats():
    assert heightfield.READABLE == ("pgm", "pg8", "mat", "gif", "pot", "tga")
    assert heightfield.WRITABLE == ("pgm", "pg8", "oct", "mat", "gif", "pot", "tga")


def test_formats_without_a_reader_or_writer(tmp_path):
    cells = in_range(2, 2)
    heightfield.write(tmp_path / "grid.oct", cells)
    with pytest.raises(heightfield.Error, match="no reader"):
        heightfield.read(tmp_path / "grid.oct", format="oct")
    with pytest.raises(heightfield.Error, match="no reader"):
        heightfield.loads(b"P2\n1 1\n255\n0\n", "png")
    with pytest.raises(heightfield.Error, match="no writer"):
        heightfield.dumps(cells, "png")
    with pytest.raises(heightfield.Error, match="no writer"):
        heightfield.write(tmp_path / "grid.png", cells)
    assert not (tmp_path / "grid.png").exists()
    with pytest.raises(heightfield.Error, match="missing or unknown file extension"):
        heightfield.write(tmp_path / "grid.GIF", cells)
