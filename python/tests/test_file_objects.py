"""Binary file objects in place of paths and bytes: what read(), loads()
and write() make of them, their names and their formats, and the file
objects they refuse."""

import io
import mmap

import numpy as np
import pytest

import heightfield
from grids import READ_BACK, in_range, quantised, same_cells, wild

OPENERS = {
    "buffered": lambda path, mode: open(path, mode),
    "raw": lambda path, mode: open(path, mode, buffering=0),
}


def cells_for(fmt):
    return in_range(5, 7) if fmt != "mat" else wild(5, 7)


@pytest.mark.parametrize("fmt", heightfield.WRITABLE)
def test_every_format_through_bytesio(fmt):
    cells = cells_for(fmt)
    data = heightfield.dumps(cells, fmt)
    buffer = io.BytesIO()
    heightfield.write(buffer, cells, fmt)
    assert buffer.getvalue() == data
    if fmt in READ_BACK:
        buffer.seek(0)
        assert same_cells(heightfield.read(buffer, fmt), quantised(cells, fmt))
        assert same_cells(heightfield.loads(io.BytesIO(data), fmt), quantised(cells, fmt))


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize("fmt", heightfield.WRITABLE)
def test_every_format_through_a_real_file_named_for_it(tmp_path, fmt, opener):
    cells = cells_for(fmt)
    path = tmp_path / f"grid.{fmt}"
    with OPENERS[opener](path, "wb") as f:
        heightfield.write(f, cells)  # the name gives the format
    assert path.read_bytes() == heightfield.dumps(cells, fmt)
    if fmt in READ_BACK:
        # .pot and .tga by the name, the others by their first bytes.
        with OPENERS[opener](path, "rb") as f:
            assert same_cells(heightfield.read(f), quantised(cells, fmt))
        with OPENERS[opener](path, "rb") as f:
            assert same_cells(heightfield.loads(f), quantised(cells, fmt))


def test_file_objects_are_used_from_where_they_stand():
    cells = in_range(3, 4)
    data = heightfield.dumps(cells, "gif")
    buffer = io.BytesIO()
    buffer.write(b"head")
    heightfield.write(buffer, cells, "gif")
    heightfield.write(buffer, cells, "gif")
    assert buffer.getvalue() == b"head" + data + data
    buffer = io.BytesIO(b"head" + data)
    buffer.seek(4)
    assert same_cells(heightfield.read(buffer), quantised(cells, "gif"))
    assert buffer.tell() == 4 + len(data)


def test_a_name_chooses_the_reader_as_a_paths_name_does(tmp_path):
    # A PGM in a file named .mat is read by its first bytes, as read(path)
    # reads it, and .tga picks the Targa reader, which nothing else would.
    cells = in_range(3, 4)
    for name, fmt in (("grid.mat", "pgm"), ("grid.tga", "tga"), ("grid.pot", "pot")):
        path = tmp_path / name
        path.write_bytes(heightfield.dumps(cells, fmt))
        with open(path, "rb") as f:
            assert same_cells(heightfield.read(f), heightfield.read(path)), name


def test_format_overrides_a_file_objects_name(tmp_path):
    cells = in_range(2, 3)
    path = tmp_path / "grid.pgm"
    with open(path, "wb") as f:
        heightfield.write(f, cells, "tga")
    assert path.read_bytes() == heightfield.dumps(cells, "tga")
    with open(path, "rb") as f:
        assert same_cells(heightfield.read(f, "tga"), quantised(cells, "tga"))


@pytest.mark.parametrize("fmt", ["pgm", "pg8", "mat", "gif"])
def test_without_a_name_or_a_format_reading_goes_by_the_content(fmt):
    cells = in_range(3, 2)
    data = heightfield.dumps(cells, fmt)
    assert same_cells(heightfield.read(io.BytesIO(data)), quantised(cells, fmt))
    assert same_cells(heightfield.loads(io.BytesIO(data)), quantised(cells, fmt))


def test_without_a_name_or_a_format_writing_is_refused(tmp_path):
    unnamed = io.BytesIO()
    with pytest.raises(ValueError, match="give format="):
        heightfield.write(unnamed, in_range(2, 2))
    assert unnamed.getvalue() == b""
    # A name whose extension is no format's says no more.
    with open(tmp_path / "grid.dat", "wb") as named:
        with pytest.raises(ValueError, match="give format="):
            heightfield.write(named, in_range(2, 2))
    assert (tmp_path / "grid.dat").read_bytes() == b""


def test_failures_of_the_contents_are_the_programs(tmp_path):
    with pytest.raises(heightfield.Error, match="^Could not read file") as caught:
        heightfield.read(io.BytesIO(b"P"))
    assert caught.value.status == 1 and not isinstance(caught.value, OSError)
    with pytest.raises(heightfield.Error, match="a 0x0 grid does not fit"):
        heightfield.write(io.BytesIO(), np.zeros((0, 0), np.float32), "gif")


class Trickle:
    """A raw file that takes at most `most` bytes a call, as a pipe may."""

    def __init__(self, most):
        self.most, self.got, self.calls = most, bytearray(), 0

    def write(self, data):
        self.calls += 1
        taken = bytes(data[: self.most])
        self.got += taken
        return len(taken)


class Sink:
    """A file-like that returns None from write(), as many do."""

    def __init__(self):
        self.chunks = []

    def write(self, data):
        self.chunks.append(bytes(data))


def test_writes_go_on_until_every_byte_is_taken():
    cells = in_range(4, 5)
    data = heightfield.dumps(cells, "tga")
    trickle = Trickle(7)
    heightfield.write(trickle, cells, "tga")
    assert trickle.got == data and trickle.calls == -(-len(data) // 7)
    sink = Sink()
    heightfield.write(sink, cells, "tga")
    assert sink.chunks == [data]
    with pytest.raises(OSError, match="took none of the bytes"):
        heightfield.write(Trickle(0), cells, "tga")


@pytest.mark.parametrize(
    "call, mode, wrong",
    [
        (lambda f: heightfield.read(f), "r", TypeError),
        (lambda f: heightfield.loads(f), "r", TypeError),
        (lambda f: heightfield.write(f, in_range(2, 2), "pgm"), "w", TypeError),
        # The file object's own refusal, as it raised it.
        (lambda f: heightfield.read(f), "wb", io.UnsupportedOperation),
        (lambda f: heightfield.write(f, in_range(2, 2), "pgm"), "rb", io.UnsupportedOperation),
    ],
)
def test_file_objects_that_cannot_serve(tmp_path, call, mode, wrong):
    path = tmp_path / "grid.pgm"
    path.write_bytes(heightfield.dumps(in_range(2, 2), "pgm"))
    before = path.read_bytes() if "r" in mode else b""
    with open(path, mode) as f:
        with pytest.raises(wrong, match="binary mode" if wrong is TypeError else "") as caught:
            call(f)
        if "r" in mode:
            assert f.tell() == 0  # nothing taken from it
    assert not isinstance(caught.value, heightfield.Error)
    assert path.read_bytes() == before


def test_loads_reads_a_buffer_that_has_read_too_in_place(tmp_path):
    # An mmap is bytes and a file object at once: its bytes are the grid,
    # wherever its position stands.
    cells = in_range(3, 4)
    path = tmp_path / "grid.pgm"
    path.write_bytes(heightfield.dumps(cells, "pgm"))
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        mapped.seek(len(mapped))
        assert same_cells(heightfield.loads(mapped), quantised(cells, "pgm"))
