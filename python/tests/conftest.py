import os
import pathlib
import subprocess

import pytest


def env_path(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set; run these tests through ctest (ctest -R python)")
    return pathlib.Path(value)


@pytest.fixture(scope="session")
def source_dir():
    return env_path("HF_SOURCE_DIR")


@pytest.fixture(scope="session")
def build_dir():
    return env_path("HF_BUILD_DIR")


@pytest.fixture(scope="session")
def cmake():
    return env_path("HF_CMAKE")


@pytest.fixture(scope="session")
def valeshift():
    """Runs the built valeshift in a directory; gives the completed process."""
    program = env_path("VALESHIFT")

    def run(cwd, *args):
        return subprocess.run([str(program), *map(str, args)], cwd=cwd, capture_output=True, timeout=120)

    return run


@pytest.fixture(scope="session")
def valeweld():
    """Runs the built valeweld in a directory; gives the completed process."""
    program = env_path("VALEWELD")

    def run(cwd, *args):
        return subprocess.run([str(program), *map(str, args)], cwd=cwd, capture_output=True, timeout=120)

    return run
