"""convert, join and convert_many against the built valeshift and valeweld:
the same bytes, exactly the programs' lines when verbose, and the same
messages and statuses for failures."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import heightfield
import tiling
from grids import READ_BACK, in_range, p5, wild

# valeshift's arguments and the same as convert()'s keywords.
OPTIONS = [
    ([], {}),
    (["-negate"], {"negate": True}),
    (["-rescale"], {"rescale": True}),
    (["0.3"], {"band": (0.3,)}),
    (["0.7", "0.15"], {"band": (0.7, 0.15)}),
]
OPTION_IDS = ["none", "negate", "rescale", "fmin", "fmin-fmax"]


def program_then_call(tmp_path, program, args, dst, call):
    """The program, then the call on the same names in the same directory
    (the output removed in between): both outcomes, lines and bytes."""
    run = program(tmp_path, *args)
    out = tmp_path / dst
    wrote = out.exists()
    expected = out.read_bytes() if wrote else None
    if wrote:
        out.unlink()
    try:
        call()
        status, message = 0, None
    except heightfield.Error as e:
        status, message = e.status, str(e)
    got = out.read_bytes() if out.exists() else None
    return run, expected, status, message, got


@pytest.fixture
def in_dir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize("args, options", OPTIONS, ids=OPTION_IDS)
@pytest.mark.parametrize("source", [*READ_BACK, "r16"])
def test_convert_is_valeshift_for_every_pair_and_option(in_dir, capsys, valeshift, source, args, options):
    # Out-of-range cells, so that each format's wrapping meets the options;
    # 5 columns, so that the dump is printed (R16 reads back only a square).
    heightfield.write(f"in.{source}", wild(5 if source == "r16" else 3, 5))
    for target in heightfield.WRITABLE:
        dst = f"out.{target}"
        run, expected, status, message, got = program_then_call(
            in_dir, valeshift, [f"in.{source}", dst, *args], dst,
            lambda: heightfield.convert(f"in.{source}", dst, **options, verbose=True))
        assert run.returncode == 0, run.stderr
        assert (status, message) == (0, None)
        assert got == expected, target
        assert capsys.readouterr() == (run.stdout.decode(), run.stderr.decode()), target


def short_targa(path):
    heightfield.write(path, in_range(3, 4))
    data = path.read_bytes()
    path.write_bytes(data[:-4])


@pytest.mark.parametrize(
    "src, dst, args, options, message",
    [
        ("absent.pgm", "out.tga", [], {}, "Could not open input file : No such file or directory"),
        ("absent.tga", "out.tga", ["-negate"], {"negate": True}, "Trouble opening TGA file absent.tga"),
        ("short.tga", "out.pgm", [], {}, "Read error, short.tga file appears truncated."),
        ("in.pgm", "out.xyz", ["-rescale"], {"rescale": True}, "Error: out.xyz has a missing or unknown file extension"),
        ("in.pgm", "out.png", ["0.5"], {"band": (0.5,)}, None),
        ("in.TXT", "absent/out.png", [], {}, "Could not open PNG file absent/out.png for writing: No such file or directory"),
        ("in.pgm", "absent/out.tga", [], {}, "Trouble opening TGA file absent/out.tga"),
        ("in.pgm", "absent/out.mat", [], {}, "Error opening file.\n: No such file or directory"),
        ("in.pgm", "absent/out.pgm", [], {}, "Could not open output file : No such file or directory"),
        ("in.TXT", "out.gif", [], {}, None),  # a warning only
    ],
)
def test_convert_failures_are_valeshifts(in_dir, capsys, valeshift, src, dst, args, options, message):
    heightfield.write("in.pgm", in_range(3, 4))
    (in_dir / "in.TXT").write_bytes((in_dir / "in.pgm").read_bytes())
    short_targa(in_dir / "short.tga")
    run, expected, status, got_message, got = program_then_call(
        in_dir, valeshift, [src, dst, *args], dst, lambda: heightfield.convert(src, dst, **options, verbose=True))
    assert status == run.returncode == (0 if message is None else 1)
    assert got_message == message
    assert got == expected
    assert capsys.readouterr() == (run.stdout.decode(), run.stderr.decode())


@pytest.mark.parametrize("direction", ["x", "y"])
@pytest.mark.parametrize(
    "first, second",
    [(("a.tga", 3, 2), ("b.mat", 2, 4)), (("a.pot", 2, 4), ("b.pgm", 3, 2)), (("a.gif", 1, 1), ("b.pg8", 9, 3))],
)
def test_join_is_valeweld_in_both_directions(in_dir, capsys, valeweld, direction, first, second):
    for (name, width, height), base in ((first, 0.05), (second, 0.5)):
        heightfield.write(name, base + in_range(height, width) / 3)
    for a, b in ((first[0], second[0]), (second[0], first[0])):
        for target in ("pgm", "mat", "tga", "oct"):
            dst = f"out.{target}"
            run, expected, status, message, got = program_then_call(
                in_dir, valeweld, [direction, a, b, dst], dst,
                lambda: heightfield.join(direction, a, b, dst, verbose=True))
            assert run.returncode == 0, run.stderr
            assert (status, message) == (0, None)
            assert got == expected, (a, b, target)
            assert capsys.readouterr() == (run.stdout.decode(), run.stderr.decode())


@pytest.mark.parametrize(
    "args, message",
    [
        (["x", "a.pgm", "short.tga", "c.pgm"], "Read error, short.tga file appears truncated."),
        (["y", "short.tga", "a.pgm", "c.pgm"], "Read error, short.tga file appears truncated."),
        (["x", "a.pgm", "gone.pgm", "c.pgm"], "Could not open input file : No such file or directory"),
        (["y", "a.pgm", "a.pgm", "c"], "Error: c has a missing or unknown file extension c"),
        (["x", "norows.pgm", "norows.pgm", "c.png"],
         "Cannot write PNG file c.png: a 6x0 grid does not fit (each side must be 1 to 2147483647)"),
        (["Y", "a.pgm", "a.pgm", "gone/c.tga"], "Trouble opening TGA file gone/c.tga"),
        (["x", "norows.pgm", "a.pgm", "c.pgm"], "Could not join: the first input has no rows to fill out the result with."),
    ],
)
def test_join_failures_are_valewelds(in_dir, capsys, valeweld, args, message):
    heightfield.write("a.pgm", in_range(3, 4))
    short_targa(in_dir / "short.tga")
    (in_dir / "norows.pgm").write_bytes(b"P2\n3 0\n255\n")
    run, expected, status, got_message, got = program_then_call(
        in_dir, valeweld, args, args[3], lambda: heightfield.join(*args, verbose=True))
    assert status == run.returncode == 1
    assert got_message == message
    assert got is None and expected is None
    assert capsys.readouterr() == (run.stdout.decode(), run.stderr.decode())


def test_nothing_is_printed_unless_verbose(in_dir, capfd):
    heightfield.write("a.pgm", in_range(3, 4))
    heightfield.convert("a.pgm", "b.tga", rescale=True)
    heightfield.join("x", "a.pgm", "b.tga", "c.pot")
    heightfield.convert("a.pgm", "b.png")
    for call in (lambda: heightfield.convert("b.png", "gone/b.png"), lambda: heightfield.join("y", "a.pgm", "gone", "c.gif")):
        with pytest.raises(heightfield.Error):
            call()
    heightfield.convert_many([("a.pgm", "d.gif"), ("gone.pgm", "e.gif")])
    assert capfd.readouterr() == ("", "")


# pybind11's own conversions say what a wrong type is ("incompatible
# function arguments" and the signature); the values are checked after.
PYBIND11_REFUSAL = "incompatible function arguments"


@pytest.mark.parametrize(
    "call, wrong, message",
    [
        (lambda: heightfield.convert("a.pgm", "b.pgm", negate=True, rescale=True), ValueError,
         "Error: negate, rescale and a band exclude each other"),
        (lambda: heightfield.convert("a.pgm", "b.pgm", rescale=True, band=(0.1, 0.2)), ValueError,
         "Error: negate, rescale and a band exclude each other"),
        (lambda: heightfield.convert("a.pgm", "b.pgm", band=()), ValueError, "band must be (fmin,) or (fmin, fmax)"),
        (lambda: heightfield.convert("a.pgm", "b.pgm", band=(0.1, 0.2, 0.3)), ValueError,
         "band must be (fmin,) or (fmin, fmax)"),
        (lambda: heightfield.convert("a.pgm", "b.pgm", band=[0.1, 0.2, 0.3]), ValueError,
         "band must be (fmin,) or (fmin, fmax)"),
        (lambda: heightfield.convert("a.pgm", "b.pgm", band=0.5), TypeError, PYBIND11_REFUSAL),
        (lambda: heightfield.convert("a.pgm", "b.pgm", band="0.5"), TypeError, PYBIND11_REFUSAL),
        (lambda: heightfield.convert("a.pgm", "b.pgm", band=("0.5",)), TypeError, PYBIND11_REFUSAL),
        (lambda: heightfield.convert("a.pgm", "b.pgm", band={0.5: 1}), TypeError, PYBIND11_REFUSAL),
        (lambda: heightfield.convert("a.pgm", "b.pgm", negate="yes"), TypeError, PYBIND11_REFUSAL),
        (lambda: heightfield.convert("a.pgm", 3), TypeError, "expected str, bytes or os.PathLike object"),
        (lambda: heightfield.join("v", "a.pgm", "a.pgm", "b.pgm"), ValueError,
         'Unknown direction "v": x joins horizontally, y vertically'),
        (lambda: heightfield.join("yes", "a.pgm", "a.pgm", "b.pgm"), ValueError,
         'Unknown direction "yes": x joins horizontally, y vertically'),
        (lambda: heightfield.join("z", "a.pgm", "a.pgm", "b.pgm"), ValueError,
         'Unknown direction "z": x joins horizontally, y vertically'),
        (lambda: heightfield.join(0, "a.pgm", "a.pgm", "b.pgm"), TypeError, PYBIND11_REFUSAL),
    ],
)
def test_bad_arguments_are_refused_before_anything_happens(in_dir, capfd, call, wrong, message):
    heightfield.write("a.pgm", in_range(2, 2))
    with pytest.raises(wrong) as caught:
        call()
    assert not isinstance(caught.value, heightfield.Error)
    if wrong is TypeError:
        assert message in str(caught.value)
    else:
        assert str(caught.value) == message
    assert not (in_dir / "b.pgm").exists()
    assert capfd.readouterr() == ("", "")


def test_band_numbers_are_rounded_as_valeshift_rounds_its_arguments(in_dir, valeshift):
    # 0.1 and 1e-46 are not floats; numpy scalars and ints are numbers too.
    heightfield.write("a.mat", wild(4, 6))
    for args, band in ((["0.1", "0.9"], (0.1, 0.9)), (["1e-46", "1"], (1e-46, 1)),
                       (["0.25", "0.75"], (np.float32(0.25), np.float64(0.75)))):
        assert valeshift(in_dir, "a.mat", "p.mat", *args).returncode == 0
        heightfield.convert("a.mat", "q.mat", band=band)
        assert (in_dir / "q.mat").read_bytes() == (in_dir / "p.mat").read_bytes(), args


def bad_jobs(in_dir):
    """Jobs that fail, each with the message and status convert raises."""
    short_targa(in_dir / "short.tga")
    return [
        ("gone.pgm", "f0.tga", None),
        ("a.pgm", "f1.xyz", {"negate": True}),
        ("a.pgm", "gone/f2.png", {"band": (0.2,)}),
        ("short.tga", "f3.pgm", {}),
        ("a.pgm", "gone/f4.tga", None),
    ]


@pytest.mark.parametrize("workers", [1, 4, None])
def test_convert_many_runs_every_job_and_says_which_failed(in_dir, valeshift, workers):
    sources = {}
    for k, fmt in enumerate(heightfield.READABLE):
        sources[fmt] = f"s{k}.{fmt}"
        heightfield.write(sources[fmt], wild(9 + k if fmt == "r16" else 5 + k, 9 + k))
    heightfield.write("a.pgm", in_range(3, 4))
    good = []
    for k, (fmt, target) in enumerate((f, t) for f in heightfield.READABLE for t in heightfield.WRITABLE):
        args, options = OPTIONS[k % len(OPTIONS)]
        good.append(((sources[fmt], f"g{k}.{target}", options or None), args))
    bad = bad_jobs(in_dir)
    jobs = [job for job, _ in good]
    # Failed jobs among the good ones: they stop nothing.
    for k, job in enumerate(bad):
        jobs.insert(5 * k + 2, job)
    outcomes = heightfield.convert_many(jobs, workers=workers)

    assert [(o.src, o.dst) for o in outcomes] == [(j[0], j[1]) for j in jobs]
    for job, outcome in zip(jobs, outcomes):
        if job in bad:
            with pytest.raises(heightfield.Error) as caught:
                heightfield.convert(job[0], job[1], **(job[2] or {}))
            assert not outcome.ok and (outcome.status, outcome.message) == (caught.value.status, str(caught.value))
        else:
            assert outcome.ok and (outcome.status, outcome.message) == (0, ""), outcome
    assert [o.message for o in outcomes if not o.ok] == [
        "Could not open input file : No such file or directory",
        "Error: f1.xyz has a missing or unknown file extension",
        "Could not open PNG file gone/f2.png for writing: No such file or directory",
        "Read error, short.tga file appears truncated.",
        "Trouble opening TGA file gone/f4.tga",
    ]
    for (src, dst, _), args in good:
        run = valeshift(in_dir, src, "expected." + dst.split(".")[1], *args)
        assert run.returncode == 0, run.stderr
        assert (in_dir / dst).read_bytes() == (in_dir / ("expected." + dst.split(".")[1])).read_bytes(), dst
    assert not any((in_dir / j[1]).exists() for j in bad)


@pytest.mark.parametrize(
    "jobs, wrong, message",
    [
        ([("a.pgm", "b.pgm"), ("a.pgm", "c.pgm", {"negate": True, "rescale": True})], ValueError,
         "job 1: Error: negate, rescale and a band exclude each other"),
        ([("a.pgm", "b.pgm"), ("a.pgm", "c.pgm", {"shift": 1})], TypeError,
         'job 1: unknown option "shift" (negate, rescale, band, max_cells)'),
        ([("a.pgm", "b.pgm", {"negate": "yes"})], TypeError, "job 0: negate must be True or False"),
        ([("a.pgm", "b.pgm", {"rescale": 1})], TypeError, "job 0: rescale must be True or False"),
        ([("a.pgm", "b.pgm", {"band": (0.1, 0.2, 0.3)})], ValueError, "job 0: band must be (fmin,) or (fmin, fmax)"),
        ([("a.pgm", "b.pgm", {"band": 0.5})], TypeError, "job 0: " + PYBIND11_REFUSAL),
        ([("a.pgm", None)], TypeError, "job 0: expected str, bytes or os.PathLike object"),
        ([("a.pgm", "b.pgm", ["negate"])], TypeError, "job 0: options must be a dict or None"),
        ([("a.pgm", "b.pgm"), "a.pgm"], TypeError, "job 1: a job is (src, dst) or (src, dst, options)"),
        ([("a.pgm", "b.pgm"), 7], TypeError, "job 1: a job is (src, dst) or (src, dst, options)"),
        ([("a.pgm",)], ValueError, "job 0: a job is (src, dst) or (src, dst, options)"),
    ],
)
def test_convert_many_refuses_malformed_jobs_before_running_any(in_dir, jobs, wrong, message):
    heightfield.write("a.pgm", in_range(2, 2))
    with pytest.raises(wrong) as caught:
        heightfield.convert_many(jobs)
    assert not isinstance(caught.value, heightfield.Error)
    if PYBIND11_REFUSAL in message or "expected" in message:
        assert str(caught.value).startswith(message[:7]) and message[7:] in str(caught.value)
    else:
        assert str(caught.value) == message
    assert not (in_dir / "b.pgm").exists()


def test_convert_many_names_past_ascii(in_dir):
    heightfield.write("a.pgm", in_range(2, 2))
    outcomes = heightfield.convert_many([("a.pgm", "b\u00e9.tga"), ("a.pgm", "c.tga")])
    assert [o.ok for o in outcomes] == [True, True] and outcomes[0].dst == "b\u00e9.tga"
    assert (in_dir / "b\u00e9.tga").read_bytes() == (in_dir / "c.tga").read_bytes()
    # A name the file system cannot encode is a wrong value, said of its job.
    with pytest.raises(ValueError) as caught:
        heightfield.convert_many([("a.pgm", "d.tga"), ("a.pgm", "\ud800.tga")])
    assert type(caught.value) is ValueError and str(caught.value).startswith("job 1: ")
    assert not (in_dir / "d.tga").exists()


def test_convert_many_workers_and_empty_batches(in_dir):
    assert heightfield.convert_many([]) == []
    assert heightfield.convert_many(iter([])) == []
    with pytest.raises(ValueError, match="^workers must be at least 1$"):
        heightfield.convert_many([("a.pgm", "b.pgm")], workers=0)
    with pytest.raises(TypeError, match="^workers must be a whole number or None$"):
        heightfield.convert_many([("a.pgm", "b.pgm")], workers=2.5)
    heightfield.write("a.pgm", in_range(2, 2))
    # A generator, path-like and bytes names; more workers than jobs.
    outcomes = heightfield.convert_many(((in_dir / "a.pgm", f"b{k}.tga".encode()) for k in range(3)), workers=64)
    assert [o.ok for o in outcomes] == [True] * 3 and outcomes[0].src == in_dir / "a.pgm"
    assert (in_dir / "b2.tga").read_bytes() == heightfield.dumps(heightfield.read("a.pgm"), "tga")


def test_convert_many_progress_bar(in_dir, capsys):
    pytest.importorskip("tqdm", reason="python3-tqdm is not installed")
    heightfield.write("a.pgm", in_range(2, 2))
    outcomes = heightfield.convert_many([("a.pgm", f"b{k}.pg8") for k in range(7)] + [("gone", "c.pg8")],
                                        workers=3, progress=True)
    assert [o.ok for o in outcomes] == [True] * 7 + [False]
    out, err = capsys.readouterr()
    assert out == "" and "8/8" in err


def test_convert_many_progress_without_tqdm(in_dir, monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm now fails
    heightfield.write("a.pgm", in_range(2, 2))
    with pytest.raises(ImportError, match=r"progress=True needs tqdm.*python3-tqdm"):
        heightfield.convert_many([("a.pgm", "b.pg8")], progress=True)
    assert not (in_dir / "b.pg8").exists()
    assert heightfield.convert_many([("a.pgm", "b.pg8")])[0].ok


def test_outcomes_and_errors_survive_pickling():
    import pickle

    outcome = heightfield.Outcome("a.pgm", "b.tga", 1, "Trouble opening TGA file b.tga")
    assert pickle.loads(pickle.dumps(outcome)) == outcome and not outcome.ok
    error = pickle.loads(pickle.dumps(heightfield.Error("Read error", 3)))
    assert (str(error), error.status) == ("Read error", 3)


# Each call blocks in open() on a FIFO until the main thread opens the other
# end, which it can only do if the call has let go of the GIL.
FIFO_SCRIPT = textwrap.dedent(
    """
    import os, sys, threading
    import numpy as np
    import heightfield

    os.chdir(sys.argv[1])
    data = heightfield.dumps(np.linspace(0, 1, 12, dtype=np.float32).reshape(3, 4), "pg8")
    heightfield.write("other.pg8", np.zeros((2, 2), np.float32))
    calls = [
        lambda: heightfield.convert("fifo.pg8", "out.tga", rescale=True),
        lambda: heightfield.join("x", "fifo.pg8", "other.pg8", "out.tga"),
        lambda: heightfield.convert_many([("fifo.pg8", "out.tga")], workers=1),
        lambda: heightfield.convert_many([("fifo.pg8", "out.tga")], band=(0.2, 0.8), workers=1),
        lambda: open("out.tga", "w").write(repr(heightfield.extremes(["fifo.pg8"], workers=1))),
    ]
    for call in calls:
        thread = threading.Thread(target=call)
        thread.start()
        with open("fifo.pg8", "wb") as f:
            f.write(data)
        thread.join()
        assert os.path.exists("out.tga")
        os.unlink("out.tga")
    print("done")
    """
)


def test_blocked_runs_release_the_gil(tmp_path):
    os.mkfifo(tmp_path / "fifo.pg8")
    # In a child process, so that a held GIL fails the test instead of hanging it.
    run = subprocess.run([sys.executable, "-c", FIFO_SCRIPT, str(tmp_path)], capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "done\n"


# ---- One range for a set of tiles: extremes() and convert_many(band=) ----


def p5_16(path, cells):
    """cells in 0..1 as a 16-bit binary PGM, which no writer makes."""
    path.write_bytes(p5(np.rint(cells * 65535).astype(np.uint16)))


@pytest.mark.parametrize("fmt", [*heightfield.READABLE, "p5-16"])
def test_extremes_are_the_lowest_and_highest_cell_read(in_dir, fmt):
    # Out-of-range cells wrap in the integer formats: the extremes are of
    # the heights read back, not of the cells written.
    # R16 holds only square grids.
    cells = wild(23, 23) if fmt == "r16" else wild(23, 31)
    name = "a.pgm" if fmt == "p5-16" else f"a.{fmt}"
    if fmt == "p5-16":
        p5_16(in_dir / name, np.clip(cells, 0, 1))
    else:
        heightfield.write(name, cells)
    read = heightfield.read(name)
    expected = (float(read.min()), float(read.max()))
    assert heightfield.extremes(name) == expected
    assert heightfield.extremes([in_dir / name], workers=3) == expected
    assert all(type(end) is float for end in expected)


def test_extremes_of_a_set_are_the_extremes_of_all_its_cells(in_dir):
    parts = [wild(9, 14), in_range(20, 3), wild(1, 1) + 5, wild(30, 2) - 4]
    names = [f"p{k}.{fmt}" for k, fmt in enumerate(("mat", "tga", "mat", "pot"))]
    for name, cells in zip(names, parts):
        heightfield.write(name, cells)
    read = np.concatenate([heightfield.read(n).ravel() for n in names])
    expected = (float(read.min()), float(read.max()))
    for workers in (1, 2, 16, None):
        assert heightfield.extremes(names, workers=workers) == expected
        assert heightfield.extremes(reversed(names), workers=workers) == expected


def test_extremes_of_grids_without_cells(in_dir):
    heightfield.write("none.mat", np.zeros((0, 7), np.float32))
    heightfield.write("flat.tga", np.zeros((4, 0), np.float32))
    heightfield.write("a.mat", wild(3, 4))
    assert heightfield.extremes("none.mat") is None
    assert heightfield.extremes(["none.mat", "flat.tga"]) is None
    assert heightfield.extremes([]) is None
    assert heightfield.extremes(["none.mat", "a.mat", "flat.tga"]) == heightfield.extremes("a.mat")


def test_extremes_keep_a_nan_range(in_dir):
    # -rescale's scan starts from the first cell: a NaN there is the file's
    # whole range, a NaN later is passed over. A NaN end stays the set's.
    late = wild(3, 4)
    late[1, 2] = np.nan
    first = wild(3, 4)
    first[0, 0] = np.nan
    heightfield.write("late.mat", late)
    heightfield.write("first.mat", first)
    assert heightfield.extremes("late.mat") == (float(np.nanmin(late)), float(np.nanmax(late)))
    for names in (["late.mat", "first.mat"], ["first.mat", "late.mat"]):
        lo, hi = heightfield.extremes(names)
        assert np.isnan(lo) and np.isnan(hi), names


@pytest.mark.parametrize(
    "names, failed",
    [
        (["a.pgm", "gone.pgm", "b.tga"], "gone.pgm"),
        (["a.pgm", "short.tga", "gone.pgm"], "short.tga"),
        (["gone.tga", "short.tga"], "gone.tga"),
        (["b.tga", "junk.pgm", "a.pgm"], "junk.pgm"),
        (["big.mat", "a.pgm"], "big.mat"),
    ],
)
def test_extremes_raise_the_first_failure_as_read_does(in_dir, capfd, names, failed):
    heightfield.write("a.pgm", in_range(3, 4))
    heightfield.write("b.tga", wild(5, 2))
    heightfield.write("big.mat", in_range(10, 10))
    short_targa(in_dir / "short.tga")
    (in_dir / "junk.pgm").write_bytes(b"GIxx")  # read by its content: a GIF
    with pytest.raises(heightfield.Error) as expected:
        heightfield.read(failed, max_cells=99)
    for workers in (1, 3):
        with pytest.raises(heightfield.Error) as caught:
            heightfield.extremes(names, workers=workers, max_cells=99)
        got, want = caught.value, expected.value
        assert (type(got), str(got), got.status) == (type(want), str(want), want.status)
        assert getattr(got, "filename", None) == getattr(want, "filename", None)
    # The message convert_many reports for the same file.
    outcome, = heightfield.convert_many([(failed, "out.tga", {"max_cells": 99})])
    assert (outcome.status, outcome.message) == (want.status, str(want))
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize(
    "call, wrong, message",
    [
        (lambda: heightfield.extremes(3), TypeError, "paths must be a path or an iterable of paths"),
        (lambda: heightfield.extremes(["a.pgm", 3]), TypeError, "expected str, bytes or os.PathLike object"),
        (lambda: heightfield.extremes(["a.pgm"], workers=0), ValueError, "workers must be at least 1"),
        (lambda: heightfield.extremes(["a.pgm"], workers=1.5), TypeError, "workers must be a whole number or None"),
        (lambda: heightfield.extremes(["a.pgm"], max_cells=-1), ValueError, "max_cells must be None or a whole"),
    ],
)
def test_extremes_refuse_bad_arguments(in_dir, call, wrong, message):
    heightfield.write("a.pgm", in_range(2, 2))
    with pytest.raises(wrong) as caught:
        call()
    assert not isinstance(caught.value, heightfield.Error)
    assert str(caught.value).startswith(message)


def test_convert_many_band_is_every_jobs_band(in_dir, valeshift):
    for k, fmt in enumerate(heightfield.READABLE):
        # R16 holds only square grids.
        heightfield.write(f"s{k}.{fmt}", wild(6 + k, 6 + k) if fmt == "r16" else wild(6 + k, 5 + 2 * k))
    sources = [f"s{k}.{fmt}" for k, fmt in enumerate(heightfield.READABLE)]
    # Every way a job gives no stretch of its own; max_cells is kept.
    jobs = [(src, f"d{k}.{target}", options)
            for k, (src, target, options) in enumerate(
                (src, target, options) for src in sources for target in ("tga", "mat", "pg8")
                for options in (None, {}, {"negate": False, "rescale": False}, {"max_cells": 10 ** 6}))]
    jobs.append(("s0.pgm", "small.tga", {"max_cells": 5}))
    for band, args in (((0.2, 0.65), ["0.2", "0.65"]), ((0.4,), ["0.4"])):
        outcomes = heightfield.convert_many(jobs, band=band, workers=4)
        assert [o.ok for o in outcomes] == [True] * (len(jobs) - 1) + [False]
        assert outcomes[-1].message == "Error: the grid of 5 x 6 cells is above the limit of 5 cells"
        for src, dst, _ in jobs[:-1]:
            expected = "expected." + dst.split(".")[1]
            run = valeshift(in_dir, src, expected, *args)
            assert run.returncode == 0, run.stderr
            assert (in_dir / dst).read_bytes() == (in_dir / expected).read_bytes(), (dst, band)


@pytest.mark.parametrize(
    "band, jobs, wrong, message",
    [
        ((0.1, 0.9), [("a.pgm", "b.tga"), ("a.pgm", "c.tga", {"negate": True})], ValueError,
         "job 1: its negate excludes the batch's band"),
        ((0.1, 0.9), [("a.pgm", "b.tga", {"rescale": True})], ValueError,
         "job 0: its rescale excludes the batch's band"),
        ((0.1, 0.9), [("a.pgm", "b.tga"), ("a.pgm", "c.tga", {"band": (0.1, 0.9)})], ValueError,
         "job 1: its band excludes the batch's band"),
        ((0.1, 0.2, 0.3), [("a.pgm", "b.tga")], ValueError, "band must be (fmin,) or (fmin, fmax)"),
        ((), [("a.pgm", "b.tga")], ValueError, "band must be (fmin,) or (fmin, fmax)"),
        (0.5, [("a.pgm", "b.tga")], TypeError, PYBIND11_REFUSAL),
        (("0.1",), [("a.pgm", "b.tga")], TypeError, PYBIND11_REFUSAL),
        ((0.1, 0.9), [("a.pgm", "b.tga", {"rescale": 1})], TypeError, "job 0: rescale must be True or False"),
    ],
)
def test_convert_many_refuses_a_band_with_a_jobs_own_stretch(in_dir, band, jobs, wrong, message):
    heightfield.write("a.pgm", in_range(2, 2))
    with pytest.raises(wrong) as caught:
        heightfield.convert_many(jobs, band=band)
    assert not isinstance(caught.value, heightfield.Error)
    if wrong is TypeError:
        assert message in str(caught.value)
    else:
        assert str(caught.value) == message
    assert not (in_dir / "b.tga").exists()


# The format of the tiles converted, and the one they are welded in: a
# Targa read and written again loses a code in about half its samples, so
# Targa tiles are welded into Matlab, which keeps every height read.
WELDS = [("mat", "mat"), ("pgm", "pgm"), ("tga", "mat")]


@pytest.mark.parametrize("out, welded_as", WELDS, ids=[f"{a}-as-{b}" for a, b in WELDS])
@pytest.mark.parametrize("kind", ["p5", "tga"])
def test_tiles_stretched_by_the_sets_range_weld_into_the_whole_rescaled(tmp_path, valeshift, valeweld, kind, out,
                                                                         welded_as):
    whole, tiles = tiling.write_set(tmp_path, kind)
    sources = [t for row in tiles for t in row]
    cells = heightfield.read(whole)
    band = heightfield.extremes(sources)
    assert band == (float(cells.min()), float(cells.max()))
    # The whole grid's own -rescale, by the program.
    run = valeshift(tmp_path, whole, f"whole_out.{out}", "-rescale")
    assert run.returncode == 0, run.stderr
    if welded_as != out:
        run = valeshift(tmp_path, f"whole_out.{out}", f"whole_out.{welded_as}")
        assert run.returncode == 0, run.stderr
    expected = (tmp_path / f"whole_out.{welded_as}").read_bytes()

    def converted(prefix, options=None, band=None):
        dst = [[tmp_path / f"{prefix}_{t.stem}.{out}" for t in row] for row in tiles]
        outcomes = heightfield.convert_many(
            [(src, d, options) for src, d in zip(sources, (d for row in dst for d in row))], band=band)
        assert all(o.ok for o in outcomes), outcomes
        return dst

    for got in tiling.weld(valeweld, tmp_path, converted("set", band=band), welded_as):
        assert got == expected
    # Each tile by its own range: the fault the set's range mends.
    welded, _ = tiling.weld(valeweld, tmp_path, converted("each", options={"rescale": True}), welded_as)
    assert welded != expected
    (tmp_path / f"welded_each.{welded_as}").write_bytes(welded)
    assert tiling.seams_differ(heightfield.read(tmp_path / f"welded_each.{welded_as}"),
                               heightfield.read(tmp_path / f"whole_out.{welded_as}"))


@pytest.mark.parametrize("kind", ["p5", "tga"])
def test_valeshift_takes_the_sets_range_in_nine_digits(tmp_path, valeshift, kind):
    # What valeshift(1) tells: the band as nine significant digits on the
    # command line is the set's range itself.
    whole, tiles = tiling.write_set(tmp_path, kind)
    sources = [t for row in tiles for t in row]
    lo, hi = heightfield.extremes(sources)
    outcomes = heightfield.convert_many([(src, tmp_path / f"lib_{src.stem}.tga") for src in sources], band=(lo, hi))
    assert all(o.ok for o in outcomes), outcomes
    for src in sources:
        run = valeshift(tmp_path, src, "program.tga", f"{lo:.9g}", f"{hi:.9g}")
        assert run.returncode == 0, run.stderr
        assert (tmp_path / "program.tga").read_bytes() == (tmp_path / f"lib_{src.stem}.tga").read_bytes(), src.name
