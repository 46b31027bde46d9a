"""Builds linreg._linreg with the project's CMake build, for pip (see pyproject.toml)."""
import os
import pathlib
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    """Configures the project for the interpreter that runs pip and builds only the module."""

    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
                        "-DLINREG_BUILD_PROGRAMS=OFF", "-DLINREG_INSTALL=OFF",
                        "-DLINREG_BUILD_PYTHON=ON", f"-DPython3_EXECUTABLE={sys.executable}"],
                       check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "_linreg"], check=True)
        built = next((build / "python" / "linreg").glob("_linreg*.so"))
        destination = pathlib.Path(self.get_ext_fullpath(ext.name))
        destination.parent.mkdir(parents=True, exist_ok=True)
        self.copy_file(str(built), str(destination))


setup(ext_modules=[Extension("linreg._linreg", sources=[])], cmdclass={"build_ext": CMakeBuild})
