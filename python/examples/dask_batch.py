#!/usr/bin/env python3
"""Converts a set of heightfield tiles on Dask's distributed scheduler.

    dask_batch.py [--scheduler ADDRESS] [--workers N] [--threads T] [--chunk K]
                  [--negate | --rescale | --rescale-each-tile | --band FMIN[,FMAX]]
                  SRC_DIR DST_DIR EXT
    dask_batch.py [options as above] [--digits N] SRC_PATTERN DST_PATTERN

Every file in SRC_DIR is one tile, in any format heightfield reads; each
becomes DST_DIR/<name>.EXT, with exactly the bytes that
`valeshift SRC DST [options]` writes. Or a tile set, as valetile cut
writes one: SRC_PATTERN holds {x} and {y} in its file name
(tiles/w_x{x}_y{y}.tga), every file of its directory that it names is a
tile, and each becomes DST_PATTERN with the tile's x and y (at least N
digits with --digits), in the format of its extension. The set must have
every tile from its lowest x and y to its highest: a set with a tile
missing is reported and nothing is converted. The tiles are cut into
chunks of K, the chunks are mapped over the workers, and each worker
converts the tiles of its chunk with heightfield.convert_many on T
threads (the GIL is released, so they really run at once). The outcomes
are gathered here: one line per failed tile with valeshift's message,
then a summary; the exit status is 1 when a tile failed.

--rescale stretches the whole set by one range, so that neighbouring
tiles still meet: each worker first finds the extremes of its chunk
(heightfield.extremes), the lowest and highest of them are taken here, and
every tile is then converted with that band. Every tile of the set is
read for it: a tile that cannot be read is reported and nothing is
converted. --rescale-each-tile is valeshift -rescale on each tile alone,
each by its own range, which leaves a step at every seam.

Without --scheduler a LocalCluster of N worker processes is started on
this machine. With an address (tcp://host:8786, from `dask-scheduler`),
the cluster's workers must be able to import heightfield and must see
SRC_DIR and DST_DIR under the same paths (shared storage).

As a library: run(jobs, scheduler=None, workers=2) takes the jobs of
heightfield.convert_many and returns the same list of heightfield.Outcome;
run(records, dst=pattern) takes the records of heightfield.cut (or of
set_records(pattern)) as convert_many(records, dst=pattern) does;
run(..., rescale=True) stretches them by the set's range, which
set_range(client, jobs) finds on a client of your own.
"""
import argparse
import math
import os
import re
import sys


class UnreadableTiles(Exception):
    """The set's range is unknown, as tiles could not be read: failed holds
    their heightfield.Outcome, in the jobs' order."""

    def __init__(self, failed):
        super().__init__(f"{len(failed)} tiles could not be read")
        self.failed = failed


def convert_chunk(jobs, threads=1, band=None):
    """On a worker: the chunk's (src, dst, options) jobs, converted on
    `threads` threads; one heightfield.Outcome per job, in order."""
    import heightfield

    return heightfield.convert_many(jobs, band=band, workers=threads)


def chunk_extremes(jobs, threads=1):
    """On a worker: ((lo, hi) or None, []) for the chunk's tiles, or (None,
    failed) with the heightfield.Outcome of each tile that cannot be read."""
    import heightfield

    try:
        return heightfield.extremes([src for src, _, _ in jobs], workers=threads), []
    except heightfield.Error:
        pass
    # Which tiles: the first failure's message need not name its file.
    failed = []
    for src, dst, _ in jobs:
        try:
            heightfield.extremes(src, workers=1)
        except heightfield.Error as e:
            failed.append(heightfield.Outcome(src, dst, e.status, str(e)))
    return None, failed


def joint_range(ranges):
    """The lowest and highest of (lo, hi) ranges, None for no cells, as
    heightfield.extremes joins its files': in order, of equal heights the
    first kept, a NaN end kept."""
    lo = hi = None
    for r in ranges:
        if r is None:
            continue
        if lo is None:
            lo, hi = r
            continue
        if not math.isnan(lo) and (math.isnan(r[0]) or r[0] < lo):
            lo = r[0]
        if not math.isnan(hi) and (math.isnan(r[1]) or r[1] > hi):
            hi = r[1]
    return None if lo is None else (lo, hi)


def tile_jobs(src_dir, dst_dir, ext, options=None):
    """One (src, dst, options) job per file of src_dir, sorted by name."""
    names = sorted(n for n in os.listdir(src_dir) if os.path.isfile(os.path.join(src_dir, n)))
    return [(os.path.join(src_dir, n), os.path.join(dst_dir, os.path.splitext(n)[0] + "." + ext), options)
            for n in names]


class IncompleteSet(Exception):
    """A tile set with tiles missing between its lowest and highest x and y:
    missing holds their (x, y)."""

    def __init__(self, pattern, missing):
        super().__init__(f"{pattern}: {len(missing)} tiles missing")
        self.pattern = pattern
        self.missing = missing


def set_records(pattern):
    """The records of the tile set that a valetile pattern names, as
    heightfield.cut returns them but for x, y and path only, by y then x:
    every file of the pattern's directory whose name the pattern matches,
    {x} and {y} standing for runs of up to 10 digits. Raises ValueError for
    a pattern without both tokens in its file name, for no tile and for two
    files of one tile, IncompleteSet for tiles missing."""
    text = os.fsdecode(pattern)
    directory, name = os.path.split(text)
    if "{x}" in directory or "{y}" in directory or "{x}" not in name or "{y}" not in name:
        raise ValueError(f"the pattern {text} must hold both {{x}} and {{y}} in the file's name")
    # A token met again must be the same index; longer runs are tried first.
    expr, seen = "", set()
    for piece in re.split(r"(\{[xy]\})", name):
        if piece in ("{x}", "{y}"):
            expr += f"(?P={piece[1]})" if piece in seen else f"(?P<{piece[1]}>[0-9]{{1,10}})"
            seen.add(piece)
        else:
            expr += re.escape(piece)
    match = re.compile(expr).fullmatch
    found = {}
    with os.scandir(directory or ".") as entries:
        for entry in entries:
            m = match(entry.name)
            if not m:
                continue
            index = (int(m["x"]), int(m["y"]))
            path = os.path.join(directory, entry.name)
            if index in found:
                a, b = sorted((found[index], path))
                raise ValueError(f"{a} and {b} are the same tile")
            found[index] = path
    if not found:
        raise ValueError(f"no tile is named by {text}")
    xs = range(min(x for x, _ in found), max(x for x, _ in found) + 1)
    ys = range(min(y for _, y in found), max(y for _, y in found) + 1)
    missing = [(x, y) for y in ys for x in xs if (x, y) not in found]
    if missing:
        raise IncompleteSet(text, missing)
    return [{"x": x, "y": y, "path": found[x, y]} for y in ys for x in xs]


def _chunks(jobs, chunk):
    return [jobs[k:k + chunk] for k in range(0, len(jobs), chunk)]


def set_range(client, jobs, threads=1, chunk=64):
    """The extremes of every job's src, found on the client's workers a
    chunk each and joined here: (lo, hi), or None when no tile has a cell.
    Raises UnreadableTiles when tiles cannot be read."""
    jobs = [(src, dst, options) for src, dst, options in jobs]
    parts = client.gather(client.map(chunk_extremes, _chunks(jobs, chunk), threads=threads, pure=False))
    failed = [outcome for _, part in parts for outcome in part]
    if failed:
        raise UnreadableTiles(failed)
    return joint_range(r for r, _ in parts)


def convert_on(client, jobs, threads=1, chunk=64, band=None):
    """The jobs converted on the client's workers in chunks, every one with
    `band` when given; the outcomes in the jobs' order."""
    jobs = [(src, dst, options) for src, dst, options in jobs]
    futures = client.map(convert_chunk, _chunks(jobs, chunk), threads=threads, band=band, pure=False)
    return [outcome for part in client.gather(futures) for outcome in part]


def run(jobs, scheduler=None, workers=2, threads=1, chunk=64, rescale=False, dst=None, digits=None):
    """Maps the jobs over a Dask cluster in chunks and gathers the outcomes,
    in the jobs' order. With dst, a pattern holding {x} and {y}, the jobs
    are tile records instead, each converted to the pattern with its x and
    y (heightfield.jobs_for, checked here before a worker starts).
    rescale=True stretches every tile by the set's range (set_range), the
    jobs then giving no negate, rescale or band; UnreadableTiles when
    tiles cannot be read, and nothing converted."""
    from distributed import Client, LocalCluster

    if dst is not None:
        import heightfield

        jobs = [(src, to, None) for src, to in heightfield.jobs_for(jobs, dst, digits=digits)]
    jobs = list(jobs)
    if rescale:
        for k, (_, _, options) in enumerate(jobs):
            own = [n for n in ("negate", "rescale", "band") if (options or {}).get(n) not in (None, False)]
            if own:
                raise ValueError(f"job {k}: its {own[0]} excludes the set's range")
    cluster = None
    if scheduler is None:
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None)
        client = Client(cluster)
    else:
        client = Client(scheduler)
    try:
        # No cell in the set (None): nothing to stretch, as for -rescale.
        band = set_range(client, jobs, threads, chunk) if rescale else None
        return convert_on(client, jobs, threads, chunk, band)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


def band(text):
    """FMIN or FMIN,FMAX as numbers."""
    limits = tuple(float(t) for t in text.split(","))
    if len(limits) > 2:
        raise ValueError(text)
    return limits


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("src", help="a directory of tiles, or a tile set's pattern with {x} and {y}")
    ap.add_argument("dst", help="the directory of the outputs, or their pattern with {x} and {y}")
    ap.add_argument("ext", nargs="?",
                    help="with directories, the output format: pgm, pg8, oct, mat, gif, pot, tga, png or r16")
    ap.add_argument("--digits", type=int, help="with patterns, at least N digits in the outputs' names")
    ap.add_argument("--scheduler", help="address of a running scheduler; none starts a LocalCluster")
    ap.add_argument("--workers", type=int, default=2, help="worker processes of the LocalCluster (default 2)")
    ap.add_argument("--threads", type=int, default=1, help="threads per chunk on a worker (default 1)")
    ap.add_argument("--chunk", type=int, default=64, help="tiles per task (default 64)")
    how = ap.add_mutually_exclusive_group()
    how.add_argument("--negate", action="store_true",
                     help="as valeshift -negate on each tile alone, which also stretches each by its own range")
    how.add_argument("--rescale", action="store_true",
                     help="stretch the set's range, lowest to highest height of all tiles, to 0..1")
    how.add_argument("--rescale-each-tile", action="store_true",
                     help="as valeshift -rescale on each tile alone: each by its own range, "
                          "so that neighbouring tiles no longer meet at their seams")
    how.add_argument("--band", type=band, metavar="FMIN[,FMAX]", help="as valeshift fmin [fmax]")
    args = ap.parse_args(argv)
    options = {}
    if args.negate:
        options["negate"] = True
    if args.rescale_each_tile:
        options["rescale"] = True
    if args.band is not None:
        options["band"] = args.band

    if os.path.isdir(args.src) or not ("{x}" in args.src or "{y}" in args.src):
        if args.ext is None:
            ap.error("the following arguments are required: ext")
        if args.digits is not None:
            ap.error("--digits names the outputs of a tile set")
        os.makedirs(args.dst, exist_ok=True)
        jobs = tile_jobs(args.src, args.dst, args.ext, options or None)
    else:
        import heightfield

        if args.ext is not None:
            ap.error("a tile set's output is a pattern, whose extension gives the format")
        try:
            records = set_records(args.src)
            pairs = heightfield.jobs_for(records, args.dst, digits=args.digits)
        except IncompleteSet as e:
            for x, y in e.missing:
                print("missing: tile x %d, y %d of %s" % (x, y, e.pattern))
            print("%d tiles missing: 0 tiles converted" % len(e.missing))
            return 1
        except (TypeError, ValueError) as e:
            ap.error(str(e))
        os.makedirs(os.path.dirname(args.dst) or ".", exist_ok=True)
        jobs = [(src, dst, options or None) for src, dst in pairs]
    try:
        outcomes = run(jobs, args.scheduler, args.workers, args.threads, args.chunk, rescale=args.rescale)
    except UnreadableTiles as e:
        for o in e.failed:
            print("failed: %s: %s (status %d)" % (o.src, o.message, o.status))
        print("the set's range needs every tile: 0 of %d tiles converted, %d failed" % (len(jobs), len(e.failed)))
        return 1
    failed = [o for o in outcomes if not o.ok]
    for o in failed:
        print("failed: %s: %s (status %d)" % (o.src, o.message, o.status))
    print("%d of %d tiles converted, %d failed" % (len(outcomes) - len(failed), len(outcomes), len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
