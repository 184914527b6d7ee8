"""Heightfields as NumPy arrays.

A grid is a C-contiguous float32 array of shape (height, width), row 0
first. Formats are named by the letters of their extensions (see
READABLE and WRITABLE); without a format, read() goes by the file name
as valeshift does and loads() by the content. read(), write() and
loads() take binary file objects too (open(name, "rb") or "wb",
io.BytesIO), whose name attribute stands for the file's name; write()
needs format= for one whose name has no format's extension. Nothing is
printed unless verbose=True, which writes the programs' progress lines
to sys.stdout and their diagnostics to sys.stderr after the call. What
the programs would report raises heightfield.Error; a file the system
refuses to open, read, create or write raises an Error that is also the
OSError of the errno (FileNotFoundError, PermissionError,
IsADirectoryError, NotADirectoryError, else OSError), with errno and
filename. Arguments of the wrong type raise TypeError, wrong values
ValueError. convert() and join() are whole runs of valeshift and
valeweld; convert_many() converts batches of tiles on threads (cut()'s
records among them, named by jobs_for()), and extremes() finds the one
range a set of tiles is stretched by.
"""

import collections as _collections
import collections.abc as _abc
import errno as _errno
import os as _os
import re as _re


class Error(Exception):
    """A heightfield could not be read or written.

    str(error) is the library's message without its final line feed;
    error.status is the exit status the programs give for the same failure.
    """

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status

    def __reduce__(self):
        # Pickled with its status, e.g. back from a Dask worker.
        return (type(self), (str(self), self.status))


class _FileError(Error):
    """An Error for a file the system refused to open, read, create or
    write; the subclasses below are also the OSError of its errno. str()
    stays the program's message."""

    def __init__(self, message, status=1, errno=None, filename=None):
        super().__init__(message, status)
        self.errno = errno
        self.strerror = _os.strerror(errno) if errno else None
        self.filename = filename

    def __str__(self):
        return self.args[0]

    def __reduce__(self):
        return (type(self), (str(self), self.status, self.errno, self.filename))


class _FileNotFoundError(_FileError, FileNotFoundError):
    pass


class _PermissionError(_FileError, PermissionError):
    pass


class _IsADirectoryError(_FileError, IsADirectoryError):
    pass


class _NotADirectoryError(_FileError, NotADirectoryError):
    pass


class _OSError(_FileError, OSError):
    pass


# As OSError(errno, ...) picks its subclass, for the errnos a file gives.
_FILE_ERRORS = {
    _errno.ENOENT: _FileNotFoundError,
    _errno.EACCES: _PermissionError,
    _errno.EPERM: _PermissionError,
    _errno.EISDIR: _IsADirectoryError,
    _errno.ENOTDIR: _NotADirectoryError,
}


def _file_error(message, status, errno, filename):
    """The Error the compiled module raises for a file the system refused."""
    return _FILE_ERRORS.get(errno, _OSError)(message, status, errno, filename)


class Outcome(_collections.namedtuple("Outcome", "src dst status message", module="heightfield")):
    """What convert_many() did with one job.

    src and dst are the job's paths as given. status is 0 and message ""
    when the tile was converted; otherwise status is the exit status
    valeshift gives for the same failure and message its message, as
    heightfield.Error carries them. ok is status == 0.
    """

    __slots__ = ()

    @property
    def ok(self):
        return self.status == 0


from ._heightfield import READABLE, WRITABLE, __version__, convert, dumps, join, loads, read, write  # noqa: E402
from . import _heightfield  # noqa: E402

# The compiled module raises these; it holds them from here on, so that it
# never looks them up by name while a failure is raised.
_heightfield.register_errors(Error, _file_error)

_OPTIONS = ("negate", "rescale", "band", "max_cells")
_TOKENS = _re.compile(r"\{[xy]\}")
_new_tuple = tuple.__new__


def _job_of(item, k):
    """(src, dst, negate, rescale, band, max_cells) of a job, checked as
    convert() checks them."""
    if type(item) is tuple and len(item) == 2:
        src, dst = item
        # The common job: ASCII names, which encode whatever the locale.
        if type(src) is str and type(dst) is str and src.isascii() and dst.isascii():
            return src, dst, False, False, None, None
    where = f"job {k}: "
    if isinstance(item, _abc.Mapping):
        raise TypeError(where + "a tile record needs dst=, the pattern of its output")
    if isinstance(item, (str, bytes)) or not isinstance(item, _abc.Sequence):
        raise TypeError(where + "a job is (src, dst) or (src, dst, options)")
    if len(item) not in (2, 3):
        raise ValueError(where + "a job is (src, dst) or (src, dst, options)")
    src, dst = item[0], item[1]
    options = item[2] if len(item) == 3 and item[2] is not None else {}
    if not isinstance(options, dict):
        raise TypeError(where + "options must be a dict or None")
    for name, value in options.items():
        if name not in _OPTIONS:
            raise TypeError(where + f'unknown option "{name}" (negate, rescale, band, max_cells)')
        if name in ("negate", "rescale") and type(value).__name__ not in ("bool", "bool_"):
            raise TypeError(where + f"{name} must be True or False")
    try:
        if options:
            _heightfield.check_convert(src, dst, **options)
        else:  # its paths alone, without the call
            _os.fsencode(src), _os.fsencode(dst)
    except (TypeError, ValueError) as e:
        # A UnicodeEncodeError cannot be made from a message alone.
        raise (TypeError if isinstance(e, TypeError) else ValueError)(where + str(e)) from None
    return (src, dst, options.get("negate", False), options.get("rescale", False), options.get("band"),
            options.get("max_cells"))


def _cpus_available():
    try:
        return max(len(_os.sched_getaffinity(0)), 1)
    except AttributeError:
        return _os.cpu_count() or 1


def _threads(workers):
    if workers is None:
        return _cpus_available()
    if not isinstance(workers, int):
        raise TypeError("workers must be a whole number or None")
    if workers < 1:
        raise ValueError("workers must be at least 1")
    return workers


def _progress_bar(total):
    try:
        from tqdm import tqdm
    except ImportError:
        raise ImportError(
            "progress=True needs tqdm, which is not installed (Debian: apt install python3-tqdm; "
            "pip: pip install tqdm)"
        ) from None
    return tqdm(total=total, unit="tile")


def extremes(paths, *, workers=None, max_cells=None):
    """The lowest and the highest height of a set of files, as valeshift
    -rescale would find them for all their cells together: (lo, hi) as
    Python floats, or None when no file has a cell. paths is one path or
    an iterable of them.

    The files are read on a pool of threads of the compiled module, the
    GIL released; files that hold integer samples are scanned in their
    samples, without a float grid. workers defaults to the CPUs this
    process may use; max_cells limits each file as in read(). Nothing is
    printed.

    A set's range needs every file: when files fail, the call raises,
    once all have been read, what read() raises for the first of them in
    the order given (heightfield.Error with valeshift's message and
    status, the OSError for a file the system refuses), so that no band
    is taken from part of a set. convert_many(jobs, band=extremes(...))
    then stretches every tile alike, and the tiles meet at their seams
    where each one's own rescale would not.

    A file whose range is NaN (a Matlab file whose first cell is NaN, of
    which -rescale turns every other cell to 0) makes the set's NaN too.
    """
    if isinstance(paths, (str, bytes, _os.PathLike)):
        paths = [paths]
    elif isinstance(paths, _abc.Iterable):
        paths = list(paths)
    else:
        raise TypeError("paths must be a path or an iterable of paths")
    return _heightfield.extremes(paths, _threads(workers), max_cells)


def _with_band(job, k, band):
    """The job with the batch's band, which its own stretch would fight."""
    for name, given in (("negate", job[2]), ("rescale", job[3]), ("band", job[4] is not None)):
        if given:
            raise ValueError(f"job {k}: its {name} excludes the batch's band")
    return job[:4] + (band,) + job[5:]


def _tile_pattern(pattern):
    """A destination pattern as text, checked as valetile checks its own."""
    if not isinstance(pattern, (str, bytes, _os.PathLike)):
        raise TypeError("the pattern must be a path holding {x} and {y}")
    text = _os.fsdecode(pattern)
    directory, _, name = text.rpartition("/")
    if "{x}" in directory or "{y}" in directory:
        raise ValueError(f"the pattern {text} must keep {{x}} and {{y}} in the file's name, not its directory")
    if "{x}" not in name or "{y}" not in name:
        raise ValueError(f"the pattern {text} must hold both {{x}} and {{y}}")
    return text


def _tile_index(record, key, where):
    if key not in record:
        raise ValueError(where + f"a tile record has x, y and path; this one has no {key}")
    value = record[key]
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise TypeError(where + f"the record's {key} must be a whole number")
    value = value.__index__()
    if value < 0:
        raise ValueError(where + f"the record's {key} must not be negative")
    return value


def jobs_for(records, pattern, *, digits=None):
    """(src, dst) jobs for convert_many() from tile records, such as cut()
    returns: src is the record's path, dst the pattern with the record's x
    and y in place of every {x} and {y}, at least `digits` digits with
    leading zeros as valetile's -digits writes them. The indices are the
    ones the tile's own name has (cut()'s start and y_origin applied), so
    "out/{x}_{y}.png" names each output as its tile is named.

    As valetile's, the pattern holds both tokens in its file name, not in
    its directory. A record that is not a mapping with x, y (whole numbers
    of 0 or more) and path, two records of one tile, and a dst that is one
    of the records' paths (a tile that would overwrite a source while
    others read it) raise TypeError or ValueError, "job K: " first.
    """
    text = _tile_pattern(pattern)
    if digits is not None:
        if isinstance(digits, bool) or not isinstance(digits, int):
            raise TypeError("digits must be a whole number or None")
        if not 0 <= digits <= 10:
            raise ValueError("digits must be from 0 to 10")
    if isinstance(records, (str, bytes, _abc.Mapping)) or not isinstance(records, _abc.Iterable):
        raise TypeError("records must be an iterable of tile records")
    records = list(records)
    width = digits or 0
    jobs = []
    for k, record in enumerate(records):
        where = f"job {k}: "
        if not isinstance(record, _abc.Mapping):
            raise TypeError(where + "a tile record is a mapping with x, y and path, as cut() returns")
        x = _tile_index(record, "x", where)
        y = _tile_index(record, "y", where)
        if "path" not in record:
            raise ValueError(where + "a tile record has x, y and path; this one has no path")
        index = {"{x}": str(x).zfill(width), "{y}": str(y).zfill(width)}
        dst = _TOKENS.sub(lambda m: index[m.group(0)], text)
        jobs.append((record["path"], dst))
    # Tiles are converted at once: two jobs writing one file, or one
    # writing a file another reads, would race.
    def key(path):
        return _os.path.normpath(_os.path.abspath(_os.fsdecode(path)))

    sources = {}
    for k, (src, _) in enumerate(jobs):
        try:
            sources.setdefault(key(src), k)
        except TypeError as e:
            raise TypeError(f"job {k}: {e}") from None
    written = {}
    for k, (_, dst) in enumerate(jobs):
        if key(dst) in sources:
            raise ValueError(f"job {k}: {dst} is the path of a tile of the set")
        other = written.setdefault(key(dst), k)
        if other != k:
            raise ValueError(f"job {k}: {dst} is job {other}'s too, the same tile twice")
    return jobs


def convert_many(jobs, *, dst=None, band=None, workers=None, progress=False):
    """Runs convert() over jobs on a pool of threads of the compiled module,
    the GIL released.

    Each job is (src, dst) or (src, dst, options), options a dict of
    convert()'s keywords negate, rescale, band and max_cells, or None;
    every job needs its own dst. With dst=pattern the jobs are instead
    tile records, such as cut() returns, and each tile is written to the
    pattern with its x and y in place of {x} and {y}: the jobs
    jobs_for(records, pattern) gives (the src of its Outcome is the
    record's path). band=(fmin, fmax) (or (fmin,)) is the
    band of every job, as convert(band=...) takes it: with the set's
    range from extremes() it stretches a set of tiles by one scale. A job
    with its own negate, rescale or band then raises ValueError; its
    max_cells stays. workers defaults to the CPUs this process may use.
    Returns one Outcome per job, in the jobs' order: a failed job does not
    stop the others, and its Outcome has the status and the message that
    convert() would raise. A malformed job raises TypeError or ValueError
    before any job runs. progress=True shows a tqdm bar on sys.stderr
    (needs tqdm: Debian's python3-tqdm). Ctrl-C stops the batch after the
    jobs under way and raises KeyboardInterrupt.
    """
    if dst is not None:
        jobs = jobs_for(jobs, dst)
    batch = [_job_of(item, k) for k, item in enumerate(list(jobs))]
    if band is not None:
        # Checked as convert() checks it, then handed to every job.
        _heightfield.check_convert("", "", band=band)
        batch = [_with_band(job, k, band) for k, job in enumerate(batch)]
    threads = _threads(workers)
    bar = _progress_bar(len(batch)) if progress else None
    try:
        results = _heightfield.run_batch(batch, threads, bar)
    except BaseException:
        if bar is not None:
            try:
                bar.close()
            except Exception:
                pass  # the first exception is the one the caller sees
        raise
    if bar is not None:
        bar.close()
    # tuple.__new__ makes the Outcomes without the keyword handling of
    # Outcome(...), which a batch of 10,000 tiles would notice.
    return [_new_tuple(Outcome, (job[0], job[1], status, message)) for job, (status, message) in zip(batch, results)]

# valetile's calls.
from ._heightfield import check, cut, stitch  # noqa: E402,F401
