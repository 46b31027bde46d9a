"""The estimator against scikit-learn's own checks, independent computations and itself."""
import copy
import multiprocessing
import pathlib
import pickle
import runpy
import subprocess
import sys
import tracemalloc
import types
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from sklearn.base import clone
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import Ridge
from sklearn.model_selection import GridSearchCV, KFold, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer
from sklearn.utils.estimator_checks import check_estimator

import linreg
from conftest import EXAMPLES

REFERENCE = pathlib.Path(__file__).parents[2] / "tests" / "reference" / "reference.py"


def bits(a):
    return np.asarray(a, dtype=np.float64).view(np.uint64)


def same_bits(a, b):
    return np.array_equal(bits(a), bits(b))


def data(m, n, seed=7):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-3.0, 5.0, size=(m, n)) * rng.uniform(0.5, 40.0, size=n)
    y = X @ rng.normal(size=n) + rng.normal(scale=0.5, size=m) + 3.0
    return X, y


@pytest.mark.parametrize("params", [
    pytest.param({}, id="gd"),
    pytest.param({"solver": "exact"}, id="exact"),
])
def test_passes_scikit_learns_checks(params):
    # Every check, none skipped or weakened by a tag.
    check_estimator(linreg.LinearRegression(**params))


def test_fit_has_the_bits_of_an_independent_descent():
    # tests/reference/reference.py: the descent in plain Python floats, every operation rounded
    # on its own in the library's order; its own data, rate 0.1 and 300 iterations.
    ref = types.SimpleNamespace(**runpy.run_path(str(REFERENCE)))
    scaled, ranges = ref.scale(ref.X_RAW)
    w, b, cost, _, costs = ref.train(scaled, ref.Y)
    model = linreg.LinearRegression(solver="gd", learning_rate=ref.LEARNING_RATE,
                                    iterations=ref.ITERATIONS, threads=1).fit(ref.X_RAW, ref.Y)
    assert same_bits(model.weights_, w) and same_bits(model.bias_, b)
    assert same_bits(model.scaling_, ranges)
    assert same_bits(model.cost_history_[::100], costs) and same_bits(model.cost_history_[-1], cost)
    assert model.n_iter_ == ref.ITERATIONS and model.cost_history_.shape == (ref.ITERATIONS,)
    # In the units of the data the model predicts the same to rounding.
    X = np.array(ref.X_RAW)
    np.testing.assert_allclose(X @ model.coef_ + model.intercept_, model.predict(X), rtol=1e-13)


def test_houses_worked_example_as_a_frame():
    # The README's `linreg predict` output for examples/new_houses.csv after `linreg train
    # --solver gd --learning-rate 0.5 --iterations 2000`; the frame's extra and reordered
    # columns are matched by name, as linreg predict matches them.
    frame = pd.read_csv(EXAMPLES / "houses.csv")
    model = linreg.LinearRegression(solver="gd", learning_rate=0.5, iterations=2000)
    model.fit(frame.drop(columns="price"), frame["price"])
    assert list(model.feature_names_in_) == ["area", "rooms", "age"]
    assert model.target_name_ == "price"
    new = pd.read_csv(EXAMPLES / "new_houses.csv")
    predicted = model.predict(new[list(model.feature_names_in_)])
    assert same_bits(predicted, [201.1812625818053, 354.91175024348394, 239.58295291549533])


X_C, Y_C = data(3000, 5)


@pytest.mark.parametrize("make", [
    pytest.param(lambda: np.asfortranarray(X_C), id="fortran"),
    pytest.param(lambda: np.hstack([X_C, X_C])[:, :5], id="column-slice"),
    pytest.param(lambda: np.repeat(X_C, 3, axis=1)[:, ::3], id="strided"),
    pytest.param(lambda: np.repeat(X_C, 2, axis=0)[::2], id="every-other-row"),
    pytest.param(lambda: X_C[::-1][::-1], id="reversed-twice"),
    pytest.param(lambda: pd.DataFrame(X_C, columns=list("abcde")), id="frame"),
    pytest.param(lambda: X_C.tolist(), id="list"),
])
@pytest.mark.parametrize("params", [
    pytest.param({}, id="exact"),
    pytest.param({"solver": "gd", "learning_rate": 0.5, "iterations": 300}, id="gd"),
])
def test_every_layout_gives_the_bits_of_a_c_ordered_array(make, params):
    # The reference fit is the C-ordered float64 array's; each layout must match it bit for bit.
    reference = linreg.LinearRegression(**params).fit(X_C, Y_C)
    model = linreg.LinearRegression(**params).fit(make(), Y_C)
    assert same_bits(model.weights_, reference.weights_)
    assert same_bits(model.bias_, reference.bias_)
    assert same_bits(model.predict(make()), reference.predict(X_C))


@pytest.mark.parametrize("make, copied", [
    (lambda X: X, False),
    (np.asfortranarray, False),
    (lambda X: np.repeat(X, 2, axis=1)[:, ::2], False),
    (lambda X: X.astype(np.float32), True),  # converted once, as scikit-learn converts
])
def test_float64_arrays_are_read_in_place_and_never_written(make, copied):
    # tracemalloc sees numpy's buffers but not the library's packed copy, so the Python side's
    # peak tells whether the data was copied before training.
    X, y = data(20000, 8)
    X = make(X)
    X.flags.writeable = False  # the library only reads: a read-only array must do
    before = X.copy()
    tracemalloc.start()
    linreg.LinearRegression().fit(X, y)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    assert (peak > 20000 * 8 * 8 / 2) == copied
    assert same_bits(X, before)


@pytest.mark.parametrize("params", [
    pytest.param({}, id="exact"),
    pytest.param({"solver": "gd", "learning_rate": 0.1, "iterations": 30}, id="gd"),
])
def test_threads_change_no_bit(params):
    # 40000 x 16 makes a team of four in fit (usefulThreads) and shares predict's rows among
    # two threads; one thread is the reference, and None takes whatever CPUs are free.
    X, y = data(40000, 16)
    fits = [linreg.LinearRegression(threads=t, **params).fit(X, y) for t in (1, 4, None)]
    for other in fits[1:]:
        assert same_bits(fits[0].weights_, other.weights_)
        assert same_bits(fits[0].bias_, other.bias_)
        assert same_bits(fits[0].cost_history_, other.cost_history_)
        assert same_bits(fits[0].predict(X), other.predict(X))


def _predict_in_child(model, X):
    return model.predict(X)


def test_a_forked_child_predicts_without_the_parents_threads():
    # Predict keeps its team between calls; a child forked after one has none of its threads
    # and must make its own rather than wait on them. The timeout only ends a hung child.
    X, y = data(40000, 16)
    model = linreg.LinearRegression(threads=2).fit(X, y)
    expected = model.predict(X)
    with multiprocessing.get_context("fork").Pool(1) as pool:
        assert same_bits(pool.apply_async(_predict_in_child, (model, X)).get(timeout=120),
                         expected)


def test_units_of_the_data_with_a_constant_column():
    # A constant column's range counts as 1 (scaleValue), so its weight stays as it is in coef_.
    X, y = data(500, 3)
    X[:, 1] = 4.25
    model = linreg.LinearRegression().fit(X, y)
    assert model.coef_[1] == model.weights_[1]
    # Rounding relative to the predictions' scale: a prediction near 0 has no digits of its own.
    np.testing.assert_allclose(X @ model.coef_ + model.intercept_, model.predict(X), rtol=0,
                               atol=1e-12 * np.abs(y).max())


@pytest.mark.parametrize("round_trip", [
    pytest.param(lambda m: pickle.loads(pickle.dumps(m)), id="pickle"),
    pytest.param(copy.deepcopy, id="deepcopy"),
])
def test_copies_predict_bit_for_bit(round_trip):
    X, y = data(300, 4)
    model = linreg.LinearRegression().fit(pd.DataFrame(X, columns=list("pqrs")), y)
    again = round_trip(model)
    frame = pd.DataFrame(X, columns=list("pqrs"))
    assert same_bits(again.predict(frame), model.predict(frame))
    assert list(again.feature_names_in_) == list("pqrs")
    assert same_bits(again.cost_history_, model.cost_history_)
    assert str(again.summary()) == str(model.summary())


def test_clone_keeps_the_parameters_and_drops_the_fit():
    model = linreg.LinearRegression(learning_rate=0.25, iterations=77, threads=2)
    fitted = clone(model).fit(*data(50, 2))
    twin = clone(fitted)
    assert twin.get_params() == model.get_params()
    assert not hasattr(twin, "weights_")


@pytest.mark.parametrize("params, message", [
    ({"solver": "qr"}, "solver"),
    ({"learning_rate": 0.0}, "learning_rate"),
    ({"learning_rate": float("nan")}, "learning_rate"),
    ({"learning_rate": "fast"}, "learning_rate"),
    ({"iterations": -1}, "iterations"),
    ({"iterations": 2.5}, "iterations"),
    ({"l2": -1.0}, "l2"),
    ({"tolerance": float("inf")}, "tolerance"),
    ({"threads": -1}, "threads"),
])
def test_bad_parameters_raise_at_fit(params, message):
    with pytest.raises(ValueError, match=message):
        linreg.LinearRegression(**params).fit(*data(10, 2))


def test_in_a_pipeline():
    # The pipeline's transform doubles every feature; min-max scaling undoes any such factor up
    # to rounding, so the pipeline predicts what the bare model does to rounding.
    X, y = data(400, 3)
    pipe = make_pipeline(FunctionTransformer(lambda Z: Z * 2.0), linreg.LinearRegression())
    pipe.fit(X, y)
    bare = linreg.LinearRegression().fit(X, y)
    np.testing.assert_allclose(pipe.predict(X), bare.predict(X), rtol=1e-12)
    assert pipe.score(X, y) > 0.99


def test_under_cross_val_score():
    # Noise of 0.5 against targets of spread about 100 (data()): every fold's R^2 is near 1.
    X, y = data(600, 4)
    scores = cross_val_score(linreg.LinearRegression(), X, y, cv=KFold(5, shuffle=True,
                                                                       random_state=0))
    assert scores.shape == (5,) and scores.min() > 0.99


def test_under_grid_search_over_the_learning_rate():
    # 0.001 for 2000 iterations is far from converged and 0.5 converges (check_estimator's
    # dataset fits to R^2 = 0.80659 in both sklearn's solver and ours): 0.5 must win.
    X, y = data(400, 3)
    search = GridSearchCV(linreg.LinearRegression(solver="gd"),
                          {"learning_rate": [0.001, 0.01, 0.5]}, cv=3)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)  # 0.001 and 0.01 stop short
        search.fit(X, y)
    assert search.best_params_ == {"learning_rate": 0.5}
    means = search.cv_results_["mean_test_score"]
    assert means[0] < means[1] < means[2]


def test_exact_solver_is_least_squares():
    # numpy's lstsq on the raw data with a column of ones, an independent least-squares solver.
    X, y = data(500, 4)
    model = linreg.LinearRegression(solver="exact").fit(X, y)
    solution = np.linalg.lstsq(np.hstack([X, np.ones((500, 1))]), y, rcond=None)[0]
    np.testing.assert_allclose(model.coef_, solution[:4], rtol=1e-9)
    np.testing.assert_allclose(model.intercept_, solution[4], rtol=1e-9)
    assert model.rank_ == 5


def test_automatic_rate_never_raises_the_cost():
    X, y = data(500, 12)
    model = linreg.LinearRegression(solver="gd", learning_rate="auto", iterations=500).fit(X, y)
    assert np.all(np.diff(model.cost_history_) <= 0)


def test_tolerance_stops_the_descent():
    X, y = data(500, 3)
    model = linreg.LinearRegression(solver="gd", tolerance=1e-3, iterations=100000).fit(X, y)
    assert model.n_iter_ < 100000 and model.cost_history_.shape == (model.n_iter_,)


def test_ridge_in_gradient_descent_reaches_scikit_learns_ridge():
    # On the scaled features the cost with l2 is scikit-learn's Ridge(alpha = m * l2) halved
    # and divided by m: an independent solver of the same minimum, which descent from the
    # automatic rate reaches within its tolerance; without l2 the minimum is another.
    X, y = data(500, 4)
    params = dict(solver="gd", learning_rate="auto", tolerance=1e-12, iterations=100000)
    model = linreg.LinearRegression(l2=0.02, **params).fit(X, y)
    lo, hi = model.scaling_.T
    ridge = Ridge(alpha=500 * 0.02, solver="cholesky").fit((X - lo) / (hi - lo), y)
    np.testing.assert_allclose(model.weights_, ridge.coef_, rtol=1e-9)
    np.testing.assert_allclose(model.bias_, ridge.intercept_, rtol=1e-9)
    plain = linreg.LinearRegression(**params).fit(X, y)
    assert np.all(np.abs(plain.weights_ - model.weights_) > 1e-3 * np.abs(plain.weights_))


def test_the_default_is_least_squares_where_gradient_descent_diverged():
    # 20 features, where a descent at rate 0.5 (once the default) diverges: the default fit is
    # numpy's least squares on the raw data with a column of ones.
    X, y = data(2000, 20)
    model = linreg.LinearRegression().fit(X, y)
    solution = np.linalg.lstsq(np.hstack([X, np.ones((2000, 1))]), y, rcond=None)[0]
    np.testing.assert_allclose(model.coef_, solution[:20], rtol=1e-8)
    np.testing.assert_allclose(model.intercept_, solution[20], rtol=1e-8)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # nothing to warn of
        linreg.LinearRegression(solver="gd", iterations=5000).fit(X, y)  # the automatic rate


@pytest.mark.parametrize("params, warning", [
    pytest.param({}, None, id="exact"),
    pytest.param({"solver": "gd"}, None, id="gd-auto"),  # 2000 steps at the automatic rate
    pytest.param({"solver": "gd", "learning_rate": 0.5, "iterations": 30},
                 "standard errors", id="gd-short"),
    pytest.param({"solver": "gd", "iterations": 1}, "not checked", id="gd-unchecked"),
    pytest.param({"solver": "gd", "tolerance": 1e-14, "iterations": 50},
                 "standard errors", id="gd-tolerance"),
])
def test_a_descent_far_from_least_squares_warns_and_gives_no_inference(params, warning):
    X, y = data(300, 3)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model = linreg.LinearRegression(**params).fit(X, y)
    messages = [str(w.message) for w in caught if w.category is ConvergenceWarning]
    assert len(caught) == len(messages)
    if warning is None:
        assert messages == []
        assert model.summary()["bse"]["x0"] is not None
        model.predict_interval(X)
        return
    assert warning in messages[0]
    assert 'solver="exact"' in messages[0] and not any("--" in m for m in messages)
    if "not checked" in warning:
        with pytest.raises(ValueError, match='solver="exact"'):
            model.summary()
    else:
        figures = model.summary()
        assert figures["params"]["x0"] is not None and figures["bse"]["x0"] is None
        assert "from the least-squares fit" in str(figures)
    with pytest.raises(ValueError):
        model.predict_interval(X)


@pytest.mark.parametrize("refit", [False, True])
def test_a_diverging_descent_raises_and_leaves_the_estimator_as_it_was(refit):
    X, y = data(300, 20)
    model = linreg.LinearRegression(solver="gd", learning_rate=0.5)
    if refit:
        model.set_params(learning_rate="auto").fit(X[:, :3], y)
        before = {k: v for k, v in vars(model).items() if k.endswith("_")}
        model.set_params(learning_rate=0.5)
    with pytest.raises(ValueError, match=r'training diverged at iteration \d+ \(the (weight of '
                                         r'"x\d+"|bias) became -?inf\); try a smaller '
                                         r'learning_rate, or learning_rate="auto"'):
        model.fit(X, y)
    if refit:
        after = {k: v for k, v in vars(model).items() if k.endswith("_")}
        assert after.keys() == before.keys() and model.n_features_in_ == 3
        assert same_bits(model.weights_, before["weights_"])
    else:
        assert not hasattr(model, "n_features_in_") and not hasattr(model, "weights_")


@pytest.mark.parametrize("bad, message", [(np.nan, "Input X contains NaN"),
                                          (np.inf, "Input X contains infinity"),
                                          (-np.inf, "Input X contains infinity")])
@pytest.mark.parametrize("layout", ["C", "F", "weighted", "sparse"])
def test_a_value_of_x_not_finite_raises_scikit_learns_error(
        bad, message, layout):
    # Unweighted and dense, fit's pass for the ranges finds it (a team's too, at 25000 x 4),
    # elsewhere scikit-learn's own check; either way its error, the fit as it was.
    X, y = data(25000, 4)
    model = linreg.LinearRegression(threads=4).fit(X[:, :3], y)
    before = model.weights_.copy()
    X = np.asarray(X, order="F" if layout == "F" else "C")
    X[-1, 2] = bad
    weights = np.ones(len(y)) if layout == "weighted" else None
    given = sp.csr_matrix(X) if layout == "sparse" else X
    with pytest.raises(ValueError, match=message):
        model.fit(given, y, sample_weight=weights)
    assert model.n_features_in_ == 3 and same_bits(model.weights_, before)
    # predict finds it among its predictions, then scikit-learn's check gives its error.
    with pytest.raises(ValueError, match=message):
        model.predict(given[:, :3])


@pytest.mark.parametrize("bad, message", [(np.nan, "Input y contains NaN"),
                                          (np.inf, "Input y contains infinity"),
                                          (-np.inf, "Input y contains infinity")])
@pytest.mark.parametrize("targets", [1, 2])
def test_a_target_not_finite_raises_scikit_learns_error(bad, message, targets):
    # Unweighted and dense, the library's pass for the target scale finds it (a team's, at
    # 25000 x 4, in the last member's share), and only then scikit-learn's check gives its error.
    X, y = data(25000, 4)
    model = linreg.LinearRegression(threads=4).fit(X, y)
    before = model.weights_.copy()
    Y = np.column_stack([y] * targets) if targets > 1 else y.copy()
    Y[-1, ...] = bad
    with pytest.raises(ValueError, match=message):
        model.fit(X, Y)
    assert same_bits(model.weights_, before)


INTERRUPTED_FIT = """
import os, signal, sys, threading, time
import numpy as np
import linreg
# Python's own handler, as an interactive session has it: a process started with SIGINT
# ignored (a shell's background job) would otherwise never see the signal.
signal.signal(signal.SIGINT, signal.default_int_handler)
rng = np.random.default_rng(1)
X = rng.normal(size=(20000, 8))
y = X @ np.arange(8.0) + 1.0
model = linreg.LinearRegression(solver="gd", iterations=2**31 - 1)
threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
try:
    model.fit(X, y)
except KeyboardInterrupt:
    print(f"{time.monotonic() - start} {hasattr(model, 'n_features_in_')}")
"""


def test_ctrl_c_interrupts_a_long_fit_and_leaves_the_estimator_as_it_was():
    # In a process of its own, which signals itself half a second into a descent that would
    # take hours: KeyboardInterrupt comes out of fit long before that, the estimator unfitted.
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_FIT], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    seconds, fitted = done.stdout.split()
    assert float(seconds) < 30 and fitted == "False"


def test_scikit_learn_runs_every_check_on_it_that_it_runs_on_its_own():
    # The multi-output and sample-weight checks among them: no tag leaves one out.
    from sklearn.linear_model import LinearRegression as Theirs

    def names(estimator):
        return sorted(getattr(check, "func", check).__name__ + repr(getattr(check, "keywords", {}))
                      for _, check in check_estimator(estimator, generate_only=True))

    assert names(linreg.LinearRegression()) == names(Theirs())
