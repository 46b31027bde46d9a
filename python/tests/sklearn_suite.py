"""scikit-learn's own tests of its LinearRegression, run as written against linreg's.

    PYTHONPATH=<build>/python /usr/bin/python3 python/tests/sklearn_suite.py

A pytest plugin (this file) puts linreg.LinearRegression wherever scikit-learn's modules name
theirs before its tests import it, then keeps test_base.py whole and, of test_common.py,
test_ransac.py, test_huber.py, test_omp.py, test_theil_sen.py and test_ridge.py, the tests
that use LinearRegression. Run as a script, it runs them from where scikit-learn is
installed, and exits 77 (a skip, to CTest) where its tests are not.
"""
import inspect
import pathlib
import sys

FILES = ["test_base.py", "test_common.py", "test_ransac.py", "test_huber.py", "test_omp.py",
         "test_theil_sen.py", "test_ridge.py"]


def pytest_configure(config):
    import sklearn.linear_model as lm
    from sklearn.linear_model import _base, _coordinate_descent, _huber, _least_angle
    from sklearn.linear_model import _ransac, _ridge

    import linreg

    for module in (lm, _base, _coordinate_descent, _huber, _least_angle, _ransac, _ridge):
        if hasattr(module, "LinearRegression"):
            module.LinearRegression = linreg.LinearRegression


def pytest_collection_modifyitems(config, items):
    def uses_linear_regression(item):
        if item.fspath.basename == "test_base.py" or "LinearRegression" in item.name:
            return True
        try:
            source = inspect.getsource(item.function)
        except (OSError, TypeError):
            return False
        # A parametrised test names it in its parameters (then its own name says so) or in
        # its body.
        body = source.split("def ", 1)[-1]
        return "LinearRegression" in body

    items[:] = [item for item in items if uses_linear_regression(item)]


def main():
    import pytest
    import sklearn.linear_model

    tests = pathlib.Path(sklearn.linear_model.__file__).parent / "tests"
    if not all((tests / name).is_file() for name in FILES):
        print(f"scikit-learn's tests are not installed in {tests}")
        return 77
    sys.path.insert(0, str(pathlib.Path(__file__).parent))
    return pytest.main(["-q", "-p", "no:cacheprovider", "-p", "sklearn_suite"] +
                       [str(tests / name) for name in FILES])


if __name__ == "__main__":
    sys.exit(main())
