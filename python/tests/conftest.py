import os
import pathlib
import subprocess

import pytest

EXAMPLES = pathlib.Path(os.environ.get("LINREG_EXAMPLES",
                                       pathlib.Path(__file__).parents[2] / "examples"))


@pytest.fixture(scope="session")
def linreg_binary():
    """Runs the build's `linreg` (LINREG_BINARY, set by the CTest registration)."""
    path = os.environ.get("LINREG_BINARY")
    if not path:
        pytest.skip("LINREG_BINARY names no linreg binary")

    def run(*args, status=0):
        """Its standard output; with another `status` expected, its standard error."""
        done = subprocess.run([path, *map(str, args)], capture_output=True, text=True)
        assert done.returncode == status, done.stderr
        return done.stdout if status == 0 else done.stderr

    return run
