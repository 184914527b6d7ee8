"""The package as installed: where cmake --install puts it, that Debian's
python3 finds it there, and a stub that names what the package has."""

import ast
import pathlib
import site
import subprocess
import sys

import heightfield


def stub_names(stub):
    tree = ast.parse(stub.read_text())
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
    return {n for n in names if not n.startswith("_") or n == "__version__"}


def test_stub_names_what_the_package_has():
    package = pathlib.Path(heightfield.__file__).parent
    public = {n for n in vars(heightfield) if not n.startswith("_")} | {"__version__"}
    assert stub_names(package / "__init__.pyi") == public
    assert (package / "py.typed").is_file()


def test_the_compiled_calls_are_the_packages():
    from heightfield import _heightfield

    assert _heightfield.__name__ == "heightfield._heightfield"
    for name in ("read", "write", "loads", "dumps", "convert", "join", "READABLE", "WRITABLE", "__version__"):
        assert getattr(heightfield, name) is getattr(_heightfield, name), name
    for name in ("Error", "Outcome", "convert_many", "jobs_for", "extremes"):
        assert getattr(heightfield, name).__module__ == "heightfield", name


def test_install_puts_module_and_stub_where_python_looks(tmp_path, cmake, build_dir):
    prefix = tmp_path / "prefix"
    run = subprocess.run(
        [str(cmake), "--install", str(build_dir), "--prefix", str(prefix),
         "--component", "python"],
        capture_output=True, text=True,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    installed = sorted(p.relative_to(prefix) for p in prefix.rglob("*") if p.is_file())
    compiled = pathlib.Path(heightfield._heightfield.__file__).name
    assert [p.name for p in installed] == sorted([compiled, "__init__.py", "__init__.pyi", "py.typed"])
    assert {p.parent.name for p in installed} == {"heightfield"}
    where = prefix / installed[0].parent.parent
    # The directories this interpreter searches under a prefix (for /usr or
    # /usr/local they are on its path already).
    assert str(where) in site.getsitepackages([str(prefix)])

    check = (
        "import sys; sys.path.insert(0, sys.argv[1]); import heightfield, numpy; "
        "print(heightfield.__file__); print(heightfield.loads(heightfield.dumps(numpy.ones((2, 3)), 'mat')).shape)"
    )
    # Isolated: neither PYTHONPATH nor the working directory lends the build's
    # module, and the directory comes first, before a module installed with
    # pip or Debian's package.
    run = subprocess.run([sys.executable, "-I", "-c", check, str(where)], capture_output=True, text=True, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stdout == f"{where / 'heightfield' / '__init__.py'}\n(2, 3)\n"
