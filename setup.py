"""The kelimage package for pip: `python3 -m pip install --no-build-isolation .`

build_ext configures the project with CMake in a temporary directory (tests, benchmarks and
install rules off, this interpreter's Python), builds the `_kelimage` target alone and copies the
package CMake made there (python/kelimage: the module, the pure-Python files, _version.py) into
the wheel. Everything setuptools writes (its build tree, the egg-info) goes to that temporary
directory too, which is removed when setup.py ends, so nothing is left in the source tree.

Needs what the build tree needs (CMake, a C++17 compiler, python3-dev, numpy, pybind11); works
with the setuptools and pip of Debian 12.
"""
import atexit
import os
import re
import shutil
import subprocess
import sys
import tempfile

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
WORK = tempfile.mkdtemp(prefix="kelimage-build-")
atexit.register(shutil.rmtree, WORK, ignore_errors=True)

# Files CMake writes into the package that must not go into the wheel: _paths.py names the
# kelimage tool of the temporary build tree, which this build neither makes nor keeps.
LEFT_OUT = {"_paths.py"}


def project_version():
    """The VERSION of project(Lumbrook ...) in the top CMakeLists.txt."""
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as cmake:
        match = re.search(r"^project\(\s*Lumbrook\s+VERSION\s+([0-9]+(?:\.[0-9]+)*)", cmake.read(), re.MULTILINE)
    if not match:
        raise RuntimeError("CMakeLists.txt has no project(Lumbrook VERSION x.y.z)")
    return match.group(1)


def build_jobs():
    """The cores this process may run on."""
    jobs = os.cpu_count() or 1
    if hasattr(os, "sched_getaffinity"):
        jobs = min(jobs, len(os.sched_getaffinity(0)))
    return max(1, jobs)


class CMakeBuild(build_ext):
    """Builds the module with the project's CMake instead of setuptools' compiler."""

    def build_extension(self, ext):
        if self.inplace:
            raise RuntimeError("kelimage cannot be built in place (an editable install); "
                               "build with CMake and set PYTHONPATH=build/<preset>/python instead")
        build = os.path.join(WORK, "cmake")
        configure = [
            "cmake", "-S", ROOT, "-B", build,
            "-DCMAKE_BUILD_TYPE=Release",
            "-DLUMBROOK_BUILD_TESTS=OFF",
            "-DLUMBROOK_BUILD_BENCH=OFF",
            "-DLUMBROOK_INSTALL=OFF",
            f"-DPython3_EXECUTABLE={sys.executable}",
        ]
        # CI makes warnings errors through the environment, as its presets do.
        if os.environ.get("LUMBROOK_WERROR"):
            configure.append(f"-DLUMBROOK_WERROR={os.environ['LUMBROOK_WERROR']}")
        done = subprocess.run(configure, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        print(done.stdout, end="")
        off = [line for line in done.stdout.splitlines() if "Python module: off" in line]
        if done.returncode != 0 or off:
            raise RuntimeError(off[0].lstrip("- ") if off else "configuring with CMake failed (its output is above)")
        subprocess.run(["cmake", "--build", build, "--target", "_kelimage", "-j", str(build_jobs())], check=True)

        package = os.path.join(build, "python", "kelimage")
        target = os.path.dirname(self.get_ext_fullpath(ext.name))
        os.makedirs(target, exist_ok=True)
        for name in sorted(os.listdir(package)):
            source = os.path.join(package, name)
            if name not in LEFT_OUT and os.path.isfile(source):
                shutil.copy2(source, os.path.join(target, name))


setup(
    version=project_version(),
    # The package is the one CMake assembles; setuptools neither finds nor copies one itself.
    packages=[],
    ext_modules=[Extension("kelimage._kelimage", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": os.path.join(WORK, "setuptools")}, "egg_info": {"egg_base": WORK}},
    zip_safe=False,
)
