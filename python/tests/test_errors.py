"""Failures raise heightfield.Error with the programs' message and status;
hostile and truncated input never takes the interpreter down."""

import errno
import os
import pathlib
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import heightfield
from grids import READ_BACK, in_range

# The fuzz targets' directories and the format each one's reader is.
FUZZ_FORMATS = {"gif": "gif", "matlab": "mat", "pgm": "pgm", "pot": "pot", "tga": "tga", "r16": "r16", "png": "png"}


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


# What open() raises for each errno a refused file gives here.
OSERRORS = {errno.ENOENT: FileNotFoundError, errno.EISDIR: IsADirectoryError, errno.ENOTDIR: NotADirectoryError,
            errno.EACCES: PermissionError, errno.ENOSPC: OSError}


def system_refused(call, err, filename):
    """The call's failure: the program's Error and, as open() or write()
    would raise it, the OSError of the errno, both at once. Gives its text."""
    with pytest.raises(OSERRORS[err]) as caught:
        call()
    e = caught.value
    assert isinstance(e, heightfield.Error) and e.status == 1
    if OSERRORS[err] is OSError:
        assert not isinstance(e, tuple(c for c in OSERRORS.values() if c is not OSError))
    assert e.errno == err and e.strerror == os.strerror(err) and e.filename == os.fsdecode(filename)
    assert str(e) == e.args[0] != ""
    back = pickle.loads(pickle.dumps(e))
    assert type(back) is type(e) and (str(back), back.status, back.errno, back.filename) == (
        str(e), e.status, e.errno, e.filename)
    return str(e)


@pytest.mark.parametrize(
    "name, message",
    [("absent.tga", "Trouble opening TGA file {}"), ("absent.pot", "Trouble opening POT file {}"),
     ("absent.mat", "Could not open input file : No such file or directory")],
)
def test_missing_inputs_are_file_not_found(tmp_path, name, message):
    path = tmp_path / name
    assert system_refused(lambda: heightfield.read(path), errno.ENOENT, path) == message.format(path)


# Each reader as read() picks it: by the name (.tga, .pot; the rest by
# their first bytes) or by format= whatever the name.
READERS = [("grid.tga", None), ("grid.pot", None), ("grid.mat", None), ("grid.pgm", None),
           *(("grid.bin", fmt) for fmt in heightfield.READABLE)]


@pytest.mark.parametrize("name, fmt", READERS)
@pytest.mark.parametrize("where, err", [("missing", errno.ENOENT), ("directory", errno.EISDIR),
                                        ("under a file", errno.ENOTDIR)])
def test_inputs_the_system_refuses(tmp_path, name, fmt, where, err):
    path = tmp_path / name
    if where == "directory":
        path.mkdir()
    elif where == "under a file":
        (tmp_path / "file").write_bytes(heightfield.dumps(in_range(2, 2), "pgm"))
        path = tmp_path / "file" / name
    # The message is the program's, whether it fails at open or at the first read.
    message = system_refused(lambda: heightfield.read(path, fmt), err, path)
    assert os.fsdecode(path) in message or message.endswith(os.strerror(err))


@pytest.mark.parametrize("fmt", heightfield.WRITABLE)
@pytest.mark.parametrize("where", ["missing directory", "directory", "under a file", "full device"])
def test_outputs_the_system_refuses(tmp_path, fmt, where):
    target, err = {
        "missing directory": (tmp_path / "absent" / f"grid.{fmt}", errno.ENOENT),
        "directory": (tmp_path, errno.EISDIR),
        "under a file": (tmp_path / "file" / f"grid.{fmt}", errno.ENOTDIR),
        # It opens; its writes fail, and say why.
        "full device": (pathlib.Path("/dev/full"), errno.ENOSPC),
    }[where]
    if where == "full device" and not target.exists():
        pytest.skip("no /dev/full here")
    (tmp_path / "file").write_bytes(b"")
    system_refused(lambda: heightfield.write(target, in_range(64, 64), format=fmt), err, target)


def test_runs_name_the_file_that_cannot_be_opened(tmp_path):
    good, gone, nodir = tmp_path / "a.pgm", tmp_path / "gone.pgm", tmp_path / "absent" / "out.tga"
    heightfield.write(good, in_range(2, 2))
    system_refused(lambda: heightfield.convert(gone, tmp_path / "b.tga"), errno.ENOENT, gone)
    system_refused(lambda: heightfield.convert(good, nodir), errno.ENOENT, nodir)
    (tmp_path / "d.tga").mkdir()
    system_refused(lambda: heightfield.convert(good, tmp_path / "d.tga", rescale=True), errno.EISDIR,
                   tmp_path / "d.tga")
    system_refused(lambda: heightfield.join("x", good, gone, tmp_path / "c.pgm"), errno.ENOENT, gone)
    system_refused(lambda: heightfield.join("y", gone, good, nodir), errno.ENOENT, gone)
    system_refused(lambda: heightfield.join("y", good, good, nodir), errno.ENOENT, nodir)
    system_refused(lambda: heightfield.read(bytes(gone)), errno.ENOENT, gone)
    # Failures that are not about opening stay plain Errors.
    (tmp_path / "short.tga").write_bytes(heightfield.dumps(in_range(3, 4), "tga")[:-4])
    for call in (lambda: heightfield.convert(tmp_path / "short.tga", nodir),
                 lambda: heightfield.convert(gone, tmp_path / "out.xyz"),
                 lambda: heightfield.read(tmp_path, "oct")):
        with pytest.raises(heightfield.Error) as caught:
            call()
        assert not isinstance(caught.value, OSError), str(caught.value)
    assert not (tmp_path / "c.pgm").exists() and not nodir.parent.exists()


def test_failures_raise_the_classes_the_package_handed_over(monkeypatch, tmp_path):
    # The compiled module holds the package's classes from its import on,
    # not whatever the package's names hold when a call fails.
    error, not_found = heightfield.Error, heightfield._FileNotFoundError
    monkeypatch.setattr(heightfield, "Error", None)
    monkeypatch.setattr(heightfield, "_file_error", None)
    with pytest.raises(error, match="^Could not read file"):
        heightfield.loads(b"P")
    with pytest.raises(not_found):
        heightfield.read(tmp_path / "absent.pgm")


# Root opens any file: the child gives up its capabilities first, which
# leaves it only the owner's permissions.
PERMISSION_SCRIPT = textwrap.dedent(
    """
    import ctypes, os, sys
    import numpy as np
    import heightfield

    if os.geteuid() == 0:
        class Header(ctypes.Structure):
            _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]
        class Sets(ctypes.Structure):
            _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32),
                        ("inheritable", ctypes.c_uint32)]
        none = (Sets * 2)()
        assert ctypes.CDLL(None).capset(ctypes.byref(Header(0x20080522, 0)), none) == 0

    top = sys.argv[1]
    grid = np.zeros((2, 2), np.float32)
    ok, shut = os.path.join(top, "ok.pgm"), os.path.join(top, "shut")
    heightfield.write(ok, grid)
    os.mkdir(shut, 0o500)
    calls = {}
    # Each reader, by the name or by format=, on a file nobody may read.
    for name, fmt in [("locked.tga", None), ("locked.pot", None), ("locked.mat", None), ("locked.pgm", None),
                      *((f"locked-{fmt}.bin", fmt) for fmt in heightfield.READABLE)]:
        locked = os.path.join(top, name)
        heightfield.write(locked, grid, fmt or name[-3:])
        os.chmod(locked, 0)
        calls[f"read {name} {fmt}"] = (lambda locked=locked, fmt=fmt: heightfield.read(locked, fmt), locked)
    # Each writer, in a directory nobody may write to.
    for fmt in heightfield.WRITABLE:
        inside = os.path.join(shut, "o." + fmt)
        calls["write " + fmt] = (lambda inside=inside: heightfield.write(inside, grid), inside)
    locked, inside = os.path.join(top, "locked.pgm"), os.path.join(shut, "o.gif")
    calls["convert from"] = (lambda: heightfield.convert(locked, os.path.join(top, "o.tga")), locked)
    calls["convert to"] = (lambda: heightfield.convert(ok, inside), inside)
    calls["join to"] = (lambda: heightfield.join("x", ok, ok, inside), inside)
    for what, (call, name) in calls.items():
        try:
            call()
        except PermissionError as e:
            assert isinstance(e, heightfield.Error) and e.status == 1 and e.filename == name, what
            assert e.errno == 13 and str(e) == e.args[0] != "", what
            print(what, "refused")
        else:
            print(what, "was not refused")
    """
)


def test_what_cannot_be_opened_for_want_of_permission_is_a_permission_error(tmp_path):
    run = subprocess.run([sys.executable, "-c", PERMISSION_SCRIPT, str(tmp_path)], capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    readers = [("locked.tga", None), ("locked.pot", None), ("locked.mat", None), ("locked.pgm", None),
               *((f"locked-{fmt}.bin", fmt) for fmt in heightfield.READABLE)]
    refused = [*(f"read {name} {fmt}" for name, fmt in readers), *(f"write {fmt}" for fmt in heightfield.WRITABLE),
               "convert from", "convert to", "join to"]
    assert run.stdout == "".join(f"{what} refused\n" for what in refused)


@pytest.mark.parametrize(
    "letters, wrong, message",
    [*((letters, ValueError, "^Unknown format") for letters in ("GIF", "jpg", "", ".tga", "tga ")),
     (7, TypeError, "incompatible function arguments"), (["tga"], TypeError, "incompatible function arguments")],
)
def test_unknown_format_letters(tmp_path, letters, wrong, message):
    cells = in_range(2, 2)
    for call in (
        lambda: heightfield.dumps(cells, letters),
        lambda: heightfield.loads(b"P2\n1 1\n255\n0\n", letters),
        lambda: heightfield.write(tmp_path / "grid.tga", cells, format=letters),
        lambda: heightfield.read(tmp_path / "grid.tga", format=letters),
    ):
        with pytest.raises(wrong, match=message) as caught:
            call()
        assert not isinstance(caught.value, heightfield.Error)
    assert not (tmp_path / "grid.tga").exists()


def test_the_lists_of_readable_and_writable_formats():
    assert heightfield.READABLE == ("pgm", "pg8", "mat", "gif", "pot", "tga", "png", "r16")
    assert heightfield.WRITABLE == ("pgm", "pg8", "oct", "mat", "gif", "pot", "tga", "png", "r16")


def test_formats_without_a_reader_or_writer(tmp_path):
    cells = in_range(2, 2)
    heightfield.write(tmp_path / "grid.oct", cells)
    with pytest.raises(heightfield.Error, match="no reader"):
        heightfield.read(tmp_path / "grid.oct", format="oct")
    # A named format's reader alone, whatever the bytes.
    with pytest.raises(heightfield.Error, match="^Cannot read PNG file <memory>: it does not begin with the PNG"):
        heightfield.loads(b"P2\n1 1\n255\n0\n", "png")
    with pytest.raises(heightfield.Error, match="missing or unknown file extension"):
        heightfield.write(tmp_path / "grid.GIF", cells)
