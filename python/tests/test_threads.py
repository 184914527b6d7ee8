"""Threads: calls at once give what they give alone, and a call blocked in
a read or a write lets other Python threads run."""

import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import heightfield
from grids import READ_BACK, same_cells, wild


def test_threads_reading_and_writing_at_once_agree(tmp_path):
    grids = [wild(300 + k, 200 + k) for k in range(4)]
    alone = [{fmt: heightfield.dumps(g, fmt) for fmt in heightfield.WRITABLE} for g in grids]
    read_back = [{fmt: heightfield.loads(d[fmt], fmt) for fmt in READ_BACK} for d in alone]

    def work(k):
        for _ in range(3):
            for fmt in heightfield.WRITABLE:
                path = tmp_path / f"thread{k}.{fmt}"
                heightfield.write(path, grids[k])
                assert path.read_bytes() == alone[k][fmt]
                assert heightfield.dumps(grids[k], fmt) == alone[k][fmt]
                if fmt in READ_BACK:
                    assert same_cells(heightfield.read(path), read_back[k][fmt])
                    assert same_cells(heightfield.loads(alone[k][fmt], fmt), read_back[k][fmt])

    with ThreadPoolExecutor(len(grids)) as pool:
        for done in [pool.submit(work, k) for k in range(len(grids))]:
            done.result()


# Each call blocks in open() on a FIFO until the main thread opens the other
# end, which it can only do if the call has let go of the GIL.
FIFO_SCRIPT = textwrap.dedent(
    """
    import sys, threading
    import numpy as np
    import heightfield

    fifo = sys.argv[1]
    grid = np.linspace(0, 1, 120 * 80, dtype=np.float32).reshape(120, 80)
    for fmt in heightfield.WRITABLE:
        thread = threading.Thread(target=heightfield.write, args=(fifo, grid, fmt))
        thread.start()
        with open(fifo, "rb") as f:
            assert f.read() == heightfield.dumps(grid, fmt), fmt
        thread.join()
    for fmt in heightfield.READABLE:
        got = {}
        thread = threading.Thread(target=lambda: got.update(grid=heightfield.read(fifo, fmt)))
        thread.start()
        data = heightfield.dumps(grid[:80] if fmt == "r16" else grid, fmt)  # R16 reads only a square
        with open(fifo, "wb") as f:
            f.write(data)
        thread.join()
        assert np.array_equal(got["grid"], heightfield.loads(data, fmt)), fmt
    print("done")
    """
)


def test_blocked_reads_and_writes_release_the_gil(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # In a child process, so that a held GIL fails the test instead of hanging it.
    run = subprocess.run(
        [sys.executable, "-c", FIFO_SCRIPT, str(fifo)], capture_output=True, text=True, timeout=60
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout == "done\n"
