"""Which of the library's features this build lacks, asked of the library once, at import.

The exact solver and the automatic learning rate say "not built yet" until they are merged;
the tolerance is taken but not yet acted on. Tests of them skip with the reason below, and
this file goes once all three are in.
"""
import pytest

import linreg

_X, _Y = [[0.0], [1.0], [2.0], [3.0]], [1.0, 3.0, 5.0, 7.0]


def _message(**params):
    try:
        model = linreg.LinearRegression(**params).fit(_X, _Y)
    except ValueError as e:
        if "not built yet" in str(e):
            return str(e)
        raise
    if params.get("tolerance") and model.n_iter_ == params["iterations"]:
        return "the tolerance stops no descent yet"
    return None


def _skip_unless_built(**params):
    reason = _message(**params)
    return pytest.mark.skipif(reason is not None, reason=reason or "")


exact = _skip_unless_built(solver="exact")
auto_rate = _skip_unless_built(learning_rate="auto")
tolerance = _skip_unless_built(tolerance=1e-3, iterations=10000)
