"""Heightfields as NumPy arrays: float32, shape (height, width), row 0 first."""

import os
from typing import Final, Iterable, Literal, NamedTuple, Optional, TypedDict, Union

import numpy as np
import numpy.typing as npt

__version__: Final[str]

READABLE: Final[tuple[str, ...]]
"""Format letters read() and loads() accept: pgm, pg8, mat, gif, pot, tga, png, r16."""

WRITABLE: Final[tuple[str, ...]]
"""Format letters write() and dumps() accept: pgm, pg8, oct, mat, gif, pot, tga, png, r16."""

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
_Buffer = Union[bytes, bytearray, memoryview, npt.NDArray[np.uint8]]

class Error(Exception):
    """A heightfield could not be read or written. A file that cannot be
    opened raises one that is also FileNotFoundError, PermissionError or
    IsADirectoryError (or another OSError), with errno and filename."""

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

def read(path: _Path, format: Optional[str] = None, verbose: bool = False, *,
         max_cells: Optional[int] = None) -> npt.NDArray[np.float32]:
    """Reads a heightfield file; the array owns the library's cells (no copy).
    A header claiming more than max_cells cells raises Error before allocating."""

def write(path: _Path, array: npt.ArrayLike, format: Optional[str] = None, verbose: bool = False) -> None:
    """Writes a 2-D array as valeshift writes the same grid."""

def loads(data: _Buffer, format: Optional[str] = None, verbose: bool = False, *,
          max_cells: Optional[int] = None) -> npt.NDArray[np.float32]:
    """Reads a heightfield from bytes; without a format the content decides."""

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

def convert_many(jobs: Iterable[_Job], *, workers: Optional[int] = None, progress: bool = False) -> list[Outcome]:
    """convert() over the jobs on a thread pool; one Outcome per job, in order.
    A malformed job raises TypeError or ValueError before any job runs."""
