#!/usr/bin/env python3
"""Converts a set of heightfield tiles on Dask's distributed scheduler.

    dask_batch.py [--scheduler ADDRESS] [--workers N] [--threads T] [--chunk K]
                  [--negate | --rescale | --rescale-each-tile | --band FMIN[,FMAX]]
                  SRC_DIR DST_DIR EXT

Every file in SRC_DIR is one tile, in any format heightfield reads; each
becomes DST_DIR/<name>.EXT, with exactly the bytes that
`valeshift SRC DST [options]` writes. The tiles are cut into chunks of K,
the chunks are mapped over the workers, and each worker converts the
tiles of its chunk with heightfield.convert_many on T threads (the GIL is
released, so they really run at once). The outcomes are gathered here: one
line per failed tile with valeshift's message, then a summary; the exit
status is 1 when a tile failed.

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
run(jobs, ..., rescale=True) stretches them by the set's range, which
set_range(client, jobs) finds on a client of your own.
"""
import argparse
import math
import os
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


def run(jobs, scheduler=None, workers=2, threads=1, chunk=64, rescale=False):
    """Maps the jobs over a Dask cluster in chunks and gathers the outcomes,
    in the jobs' order. rescale=True stretches every tile by the set's
    range (set_range), the jobs then giving no negate, rescale or band;
    UnreadableTiles when tiles cannot be read, and nothing converted."""
    from distributed import Client, LocalCluster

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
    ap.add_argument("src_dir")
    ap.add_argument("dst_dir")
    ap.add_argument("ext", help="output format: pgm, pg8, oct, mat, gif, pot or tga")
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

    os.makedirs(args.dst_dir, exist_ok=True)
    jobs = tile_jobs(args.src_dir, args.dst_dir, args.ext, options or None)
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
