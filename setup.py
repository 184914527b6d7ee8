"""Builds the Python package heightfield for pip and python3 -m build.

The package is the one the CMake build makes (python/CMakeLists.txt):
python/heightfield/ with its stub and py.typed, and the compiled
heightfield._heightfield, the library's sources, lib/*.cpp and
lib/gif/*.cpp but the tests, compiled with python/_heightfield.cpp, as
C++20. It needs the C++ runtime and libdeflate (libdeflate-dev). The
version is the one in CMakeLists.txt's project() line.
"""

import glob
import os
import re

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup


def project_version():
    with open("CMakeLists.txt", encoding="utf-8") as f:
        found = re.search(r"^project\(heightfield VERSION ([0-9]+\.[0-9]+\.[0-9]+)", f.read(), re.M)
    if not found:
        raise SystemExit("setup.py: no project(heightfield VERSION ...) line in CMakeLists.txt")
    return found.group(1)


VERSION = project_version()


class BuildExt(build_ext):
    """Writes the version header the CMake build generates from
    cmake/version.h.in."""

    def build_extensions(self):
        generated = os.path.join(self.build_temp, "generated")
        os.makedirs(generated, exist_ok=True)
        with open(os.path.join("cmake", "version.h.in"), encoding="utf-8") as f:
            header = f.read().replace("@PROJECT_VERSION@", VERSION)
        target = os.path.join(generated, "heightfield_version.h")
        # Rewritten only when it changes, so that a rebuild stays a rebuild.
        if not os.path.exists(target) or open(target, encoding="utf-8").read() != header:
            with open(target, "w", encoding="utf-8") as f:
                f.write(header)
        for ext in self.extensions:
            ext.include_dirs.append(generated)
        super().build_extensions()


# Every library source, as the CMake glob takes them: new readers and
# writers need no change here.
library = ["lib", os.path.join("lib", "gif")]
sources = sorted(s for d in library for s in glob.glob(os.path.join(d, "*.cpp")) if not s.endswith("_test.cpp"))
sources.append(os.path.join("python", "_heightfield.cpp"))

module = Pybind11Extension(
    "heightfield._heightfield",
    sources,
    cxx_std=20,
    include_dirs=["include", "lib"],
    libraries=["deflate"],
    depends=sorted(glob.glob(os.path.join("include", "*.h")) + [h for d in library for h in glob.glob(os.path.join(d, "*.h"))])
    + [os.path.join("cmake", "version.h.in")],
)

# HF_BUILD_JOBS=N compiles N sources at a time (default: one per CPU).
# setuptools rebuilds the module only when a source or header is newer;
# then every source is compiled again, since any of them may include it.
ParallelCompile("HF_BUILD_JOBS", needs_recompile=lambda obj, src: True).install()

setup(
    version=VERSION,
    packages=["heightfield"],
    package_dir={"": "python"},
    package_data={"heightfield": ["__init__.pyi", "py.typed"]},
    ext_modules=[module],
    cmdclass={"build_ext": BuildExt},
    # The CMake build's directory is build/; setuptools keeps to its own.
    options={"build": {"build_base": "build-pip"}},
)
