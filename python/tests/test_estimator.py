"""The estimator against scikit-learn's own checks, independent computations and itself."""
import copy
import multiprocessing
import pathlib
import pickle
import runpy
import tracemalloc
import types
import warnings

import numpy as np
import pandas as pd
import pytest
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
    model = linreg.LinearRegression(learning_rate=ref.LEARNING_RATE, iterations=ref.ITERATIONS,
                                    threads=1).fit(ref.X_RAW, ref.Y)
    assert same_bits(model.weights_, w) and same_bits(model.bias_, b)
    assert same_bits(model.scaling_, ranges)
    assert same_bits(model.cost_history_[::100], costs) and same_bits(model.cost_history_[-1], cost)
    assert model.n_iter_ == ref.ITERATIONS and model.cost_history_.shape == (ref.ITERATIONS,)
    # In the units of the data the model predicts the same to rounding.
    X = np.array(ref.X_RAW)
    np.testing.assert_allclose(X @ model.coef_ + model.intercept_, model.predict(X), rtol=1e-13)


def test_houses_worked_example_as_a_frame():
    # The README's `linreg predict` output for examples/new_houses.csv after `linreg train
    # --learning-rate 0.5 --iterations 2000`; the frame's extra and reordered columns are
    # matched by name, as linreg predict matches them.
    frame = pd.read_csv(EXAMPLES / "houses.csv")
    model = linreg.LinearRegression(learning_rate=0.5, iterations=2000)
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
def test_every_layout_gives_the_bits_of_a_c_ordered_array(make):
    # The reference fit is the C-ordered float64 array's; each layout must match it bit for bit.
    reference = linreg.LinearRegression(iterations=300).fit(X_C, Y_C)
    model = linreg.LinearRegression(iterations=300).fit(make(), Y_C)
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
    linreg.LinearRegression(iterations=2).fit(X, y)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    assert (peak > 20000 * 8 * 8 / 2) == copied
    assert same_bits(X, before)


def test_threads_change_no_bit():
    # 40000 x 16 makes a team of four in fit (usefulThreads) and shares predict's rows among
    # two threads; one thread is the reference.
    X, y = data(40000, 16)
    fits = [linreg.LinearRegression(learning_rate=0.1, iterations=30, threads=t).fit(X, y)
            for t in (1, 4)]
    assert same_bits(fits[0].weights_, fits[1].weights_)
    assert same_bits(fits[0].bias_, fits[1].bias_)
    assert same_bits(fits[0].cost_history_, fits[1].cost_history_)
    assert same_bits(fits[0].predict(X), fits[1].predict(X))


def _predict_in_child(model, X):
    return model.predict(X)


def test_a_forked_child_predicts_without_the_parents_threads():
    # Predict keeps its team between calls; a child forked after one has none of its threads
    # and must make its own rather than wait on them. The timeout only ends a hung child.
    X, y = data(40000, 16)
    model = linreg.LinearRegression(learning_rate=0.1, iterations=5, threads=2).fit(X, y)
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
    ({"threads": 0}, "threads"),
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
    search = GridSearchCV(linreg.LinearRegression(), {"learning_rate": [0.001, 0.01, 0.5]}, cv=3)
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
    model = linreg.LinearRegression(learning_rate="auto", iterations=500).fit(X, y)
    assert np.all(np.diff(model.cost_history_) <= 0)


def test_tolerance_stops_the_descent():
    X, y = data(500, 3)
    model = linreg.LinearRegression(tolerance=1e-3, iterations=100000).fit(X, y)
    assert model.n_iter_ < 100000 and model.cost_history_.shape == (model.n_iter_,)


def test_ridge_in_gradient_descent_reaches_scikit_learns_ridge():
    # On the scaled features the cost with l2 is scikit-learn's Ridge(alpha = m * l2) halved
    # and divided by m: an independent solver of the same minimum, which descent from the
    # automatic rate reaches within its tolerance; without l2 the minimum is another.
    X, y = data(500, 4)
    params = dict(learning_rate="auto", tolerance=1e-12, iterations=100000)
    model = linreg.LinearRegression(l2=0.02, **params).fit(X, y)
    lo, hi = model.scaling_.T
    ridge = Ridge(alpha=500 * 0.02, solver="cholesky").fit((X - lo) / (hi - lo), y)
    np.testing.assert_allclose(model.weights_, ridge.coef_, rtol=1e-9)
    np.testing.assert_allclose(model.bias_, ridge.intercept_, rtol=1e-9)
    plain = linreg.LinearRegression(**params).fit(X, y)
    assert np.all(np.abs(plain.weights_ - model.weights_) > 1e-3 * np.abs(plain.weights_))


@pytest.mark.parametrize("iterations, warns", [
    (2000, False),  # converged (the worked example's setting)
    (30, True),     # checked (30 / 5 >= n + 1) and far short
    (10, False),    # too few iterations for the check, as linreg train skips it
])
def test_a_descent_short_of_the_optimum_warns_where_linreg_train_notes_it(iterations, warns):
    X, y = data(300, 3)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        linreg.LinearRegression(iterations=iterations).fit(X, y)
    assert [w.category for w in caught] == ([ConvergenceWarning] if warns else [])
