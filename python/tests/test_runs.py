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
from grids import READ_BACK, in_range, wild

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
