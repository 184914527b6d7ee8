#!/usr/bin/env python3
"""Converts a set of heightfield tiles on Dask's distributed scheduler.

    dask_batch.py [--scheduler ADDRESS] [--workers N] [--threads T] [--chunk K]
                  [--negate | --rescale | --band FMIN[,FMAX]] SRC_DIR DST_DIR EXT

Every file in SRC_DIR is one tile, in any format heightfield reads; each
becomes DST_DIR/<name>.EXT, with exactly the bytes that
`valeshift SRC DST [options]` writes. The tiles are cut into chunks of K,
the chunks are mapped over the workers, and each worker converts the
tiles of its chunk with heightfield.convert_many on T threads (the GIL is
released, so they really run at once). The outcomes are gathered here: one
line per failed tile with valeshift's message, then a summary; the exit
status is 1 when a tile failed.

Without --scheduler a LocalCluster of N worker processes is started on
this machine. With an address (tcp://host:8786, from `dask-scheduler`),
the cluster's workers must be able to import heightfield and must see
SRC_DIR and DST_DIR under the same paths (shared storage).

As a library: run(jobs, scheduler=None, workers=2) takes the jobs of
heightfield.convert_many and returns the same list of heightfield.Outcome.
"""
import argparse
import os
import sys


def convert_chunk(jobs, threads=1):
    """On a worker: the chunk's (src, dst, options) jobs, converted on
    `threads` threads; one heightfield.Outcome per job, in order."""
    import heightfield

    return heightfield.convert_many(jobs, workers=threads)


def tile_jobs(src_dir, dst_dir, ext, options=None):
    """One (src, dst, options) job per file of src_dir, sorted by name."""
    names = sorted(n for n in os.listdir(src_dir) if os.path.isfile(os.path.join(src_dir, n)))
    return [(os.path.join(src_dir, n), os.path.join(dst_dir, os.path.splitext(n)[0] + "." + ext), options)
            for n in names]


def run(jobs, scheduler=None, workers=2, threads=1, chunk=64):
    """Maps the jobs over a Dask cluster in chunks and gathers the outcomes,
    in the jobs' order."""
    from distributed import Client, LocalCluster

    jobs = [(src, dst, options) for src, dst, options in jobs]
    chunks = [jobs[k:k + chunk] for k in range(0, len(jobs), chunk)]
    cluster = None
    if scheduler is None:
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None)
        client = Client(cluster)
    else:
        client = Client(scheduler)
    try:
        futures = client.map(convert_chunk, chunks, threads=threads, pure=False)
        return [outcome for part in client.gather(futures) for outcome in part]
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
    how.add_argument("--negate", action="store_true", help="as valeshift -negate")
    how.add_argument("--rescale", action="store_true", help="as valeshift -rescale")
    how.add_argument("--band", type=band, metavar="FMIN[,FMAX]", help="as valeshift fmin [fmax]")
    args = ap.parse_args(argv)
    options = {}
    if args.negate:
        options["negate"] = True
    if args.rescale:
        options["rescale"] = True
    if args.band is not None:
        options["band"] = args.band

    os.makedirs(args.dst_dir, exist_ok=True)
    jobs = tile_jobs(args.src_dir, args.dst_dir, args.ext, options or None)
    outcomes = run(jobs, args.scheduler, args.workers, args.threads, args.chunk)
    failed = [o for o in outcomes if not o.ok]
    for o in failed:
        print("failed: %s: %s (status %d)" % (o.src, o.message, o.status))
    print("%d of %d tiles converted, %d failed" % (len(outcomes) - len(failed), len(outcomes), len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
