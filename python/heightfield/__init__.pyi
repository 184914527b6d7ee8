"""Heightfields as NumPy arrays: float32, shape (height, width), row 0 first."""

import os
from typing import Final, Iterable, Literal, Mapping, NamedTuple, Optional, Protocol, TypedDict, Union, overload

import numpy as np
import numpy.typing as npt

__version__: Final[str]

READABLE: Final[tuple[str, ...]]
"""Format letters read() and loads() accept: pgm, pg8, mat, gif, pot, tga, png, r16."""

WRITABLE: Final[tuple[str, ...]]
"""Format letters write() and dumps() accept: pgm, pg8, oct, mat, gif, pot, tga, png, r16."""

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
_Buffer = Union[bytes, bytearray, memoryview, npt.NDArray[np.uint8]]

class _BinaryReader(Protocol):
    """A file object read() and loads() read the rest of: open(name, "rb"),
    io.BytesIO. Its name attribute, where it has one, is the file's name."""

    def read(self) -> _Buffer: ...

class _BinaryWriter(Protocol):
    """A file object write() writes to: open(name, "wb"), io.BytesIO. It
    gets the bytes; a count below their length returned by its write()
    has the rest follow as a memoryview."""

    def write(self, data: Union[bytes, memoryview], /) -> object: ...

class Error(Exception):
    """A heightfield could not be read or written. A file the system refuses
    to open, read, create or write raises one that is also the OSError of
    its errno (FileNotFoundError, PermissionError, IsADirectoryError,
    NotADirectoryError or OSError), with errno and filename."""

    status: int
    """The exit status the programs give for the same failure."""

    def __init__(self, message: str, status: int = ...) -> None: ...

class Outcome(NamedTuple):
    """What convert_many() did with one job."""

    src: _Path
    dst: _Path
    status: int
    """0 when the tile was converted, else valeshift's exit status."""
    message: str
    """"" when the tile was converted, else valeshift's message."""

    @property
    def ok(self) -> bool: ...

_Band = Union[tuple[float], tuple[float, float]]

class _ConvertOptions(TypedDict, total=False):
    """convert()'s keywords, as a convert_many() job gives them."""

    negate: bool
    rescale: bool
    band: _Band
    max_cells: Optional[int]

_Job = Union[tuple[_Path, _Path], tuple[_Path, _Path, Optional[_ConvertOptions]]]

def read(path: Union[_Path, _BinaryReader], format: Optional[str] = None, verbose: bool = False, *,
         max_cells: Optional[int] = None) -> npt.NDArray[np.float32]:
    """Reads a heightfield file, or the rest of a binary file object; the
    array owns the library's cells (no copy). A header claiming more than
    max_cells cells raises Error before allocating."""

def write(path: Union[_Path, _BinaryWriter], array: npt.ArrayLike, format: Optional[str] = None,
          verbose: bool = False) -> None:
    """Writes a 2-D array as valeshift writes the same grid, to a path or a
    binary file object; one whose name has no known extension needs a
    format (ValueError)."""

def loads(data: Union[_Buffer, _BinaryReader], format: Optional[str] = None, verbose: bool = False, *,
          max_cells: Optional[int] = None) -> npt.NDArray[np.float32]:
    """Reads a heightfield from bytes or a binary file object; without a
    format the content decides (a file object's name as in read())."""

def dumps(array: npt.ArrayLike, format: str, verbose: bool = False) -> bytes:
    """The bytes write() would put in a file of that format."""

def convert(
    src: _Path,
    dst: _Path,
    *,
    negate: bool = False,
    rescale: bool = False,
    band: Optional[_Band] = None,
    verbose: bool = False,
    max_cells: Optional[int] = None,
) -> None:
    """valeshift src dst [-negate | -rescale | fmin [fmax]], in this process."""

def join(direction: Literal["x", "y", "X", "Y"], first: _Path, second: _Path, dst: _Path, *,
         verbose: bool = False, max_cells: Optional[int] = None) -> None:
    """valeweld direction first second dst, in this process; max_cells limits
    both grids read and the joined grid."""

@overload
def convert_many(jobs: Iterable[_Job], *, dst: None = None, band: Optional[_Band] = None,
                 workers: Optional[int] = None, progress: bool = False) -> list[Outcome]: ...
@overload
def convert_many(jobs: Iterable[Mapping[str, object]], *, dst: _Path,
                 band: Optional[_Band] = None, workers: Optional[int] = None,
                 progress: bool = False) -> list[Outcome]:
    """convert() over the jobs on a thread pool; one Outcome per job, in order.
    With dst, the jobs are tile records (cut()'s) and dst a pattern with {x}
    and {y}: jobs_for(records, dst). band is every job's band (a job with
    its own negate, rescale or band then raises ValueError). A malformed
    job raises TypeError or ValueError before any job runs."""

def jobs_for(records: Iterable[Mapping[str, object]], pattern: _Path, *,
             digits: Optional[int] = None) -> list[tuple[_Path, str]]:
    """(record's path, pattern with the record's x and y) for each record,
    with at least digits digits; a pattern without both tokens in its file
    name, a malformed record, a tile twice or a dst that is a record's path
    raise TypeError or ValueError before anything is converted."""

def extremes(paths: Union[_Path, Iterable[_Path]], *, workers: Optional[int] = None,
             max_cells: Optional[int] = None) -> Optional[tuple[float, float]]:
    """The lowest and highest height of one file or a set, as valeshift
    -rescale finds them, read on a thread pool; None when no file has a
    cell. The first failed file in order raises what read() raises for it,
    after all are read."""

class _TileRecord(TypedDict):
    x: int
    y: int
    first_row: int
    first_column: int
    width: int
    height: int
    path: str

class _SetReport(TypedDict):
    ok: bool
    columns: int
    rows: int
    seams: list[tuple[str, str, bool, float]]
    wrong_sizes: list[str]

def cut(src: _Path, side: int, pattern: _Path, *, overlap: int = 1, pad: Union[Literal["error", "edge"], float] = "error",
        partial: bool = False, engine: Optional[Literal["unreal", "unity", "hterrain", "terrain3d"]] = None,
        start: int = 0, digits: Optional[int] = None, y_origin: Literal["top", "bottom"] = "top",
        negate: bool = False, rescale: bool = False, band: Optional[_Band] = None,
        max_cells: Optional[int] = None, verbose: bool = False) -> list[_TileRecord]:
    """valetile cut src side pattern [options], in this process: one record per tile."""

def stitch(pattern: _Path, dst: _Path, *, overlap: int = 1, start: int = 0, digits: Optional[int] = None,
           y_origin: Literal["top", "bottom"] = "top", partial: bool = False,
           crop: Optional[tuple[int, int]] = None, max_cells: Optional[int] = None,
           verbose: bool = False) -> None:
    """valetile stitch pattern dst [options], in this process; crop=(w, h) keeps the top-left w x h cells."""

def check(pattern: _Path, *, overlap: int = 1, start: int = 0, digits: Optional[int] = None,
          y_origin: Literal["top", "bottom"] = "top", partial: bool = False, max_cells: Optional[int] = None,
          verbose: bool = False) -> _SetReport:
    """valetile check pattern [options]: the seams and sizes found."""
