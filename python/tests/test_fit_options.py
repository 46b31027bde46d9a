"""Sample weights, a model through the origin and several targets, against numpy and the
estimator's own unweighted, one-target fits."""
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import ConvergenceWarning

import linreg


def same_bits(a, b):
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def data(m, n, seed=11):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2.0, 6.0, size=(m, n)) * rng.uniform(0.5, 20.0, size=n)
    y = X @ rng.normal(size=n) + rng.normal(scale=0.5, size=m) + 2.0
    return X, y


SOLVERS = [
    pytest.param({}, id="exact"),
    pytest.param({"solver": "gd", "learning_rate": 0.5, "iterations": 60}, id="gd"),
]


def fitted(params, X, y, **fit):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)  # the descents stop early on purpose
        return linreg.LinearRegression(**params).fit(X, y, **fit)


@pytest.mark.parametrize("params", SOLVERS)
def test_weights_of_one_and_zero_give_the_bits_of_the_rows_kept(params):
    # A weight of 1 changes no bit; a weight of 0 leaves its row out, of the scaling too (row 0
    # holds a column's smallest value here).
    X, y = data(500, 4)
    X[0, 2] = -1e3
    w = np.ones(len(y))
    w[::9] = 0.0
    kept = w > 0
    weighted = fitted(params, X, y, sample_weight=w)
    plain = fitted(params, X[kept], y[kept])
    for attribute in ("coef_", "intercept_", "weights_", "bias_", "scaling_"):
        assert same_bits(getattr(weighted, attribute), getattr(plain, attribute)), attribute
    assert same_bits(weighted.predict(X), plain.predict(X))


def test_a_weight_counts_as_copies_of_its_row():
    # Weighted least squares with whole weights is least squares on the rows repeated: the
    # same minimiser, to rounding, and statsmodels' WLS figures are those of the repeated
    # rows but for the row count.
    X, y = data(300, 3)
    w = np.arange(len(y)) % 4
    repeated = np.repeat(np.arange(len(y)), w)
    a = linreg.LinearRegression().fit(X, y, sample_weight=w.astype(float))
    b = linreg.LinearRegression().fit(X[repeated], y[repeated])
    np.testing.assert_allclose(a.coef_, b.coef_, rtol=1e-12)
    np.testing.assert_allclose(a.intercept_, b.intercept_, rtol=1e-12)
    np.testing.assert_allclose(a.summary()["rsquared"], b.summary()["rsquared"], rtol=1e-12)


@pytest.mark.parametrize("weight", [-1.0, np.nan, np.inf])
def test_a_weight_that_is_negative_or_not_finite_is_refused(weight):
    X, y = data(20, 2)
    w = np.ones(len(y))
    w[3] = weight
    model = linreg.LinearRegression()
    with pytest.raises(ValueError, match="weight"):
        model.fit(X, y, sample_weight=w)
    assert not hasattr(model, "coef_")


@pytest.mark.parametrize("params", SOLVERS)
def test_without_an_intercept_the_fit_passes_through_the_origin(params):
    X, y = data(400, 3)
    model = linreg.LinearRegression(fit_intercept=False, **params)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        model.fit(X, y)
    assert model.intercept_ == 0.0 and not np.signbit(model.intercept_)
    # Each feature scaled by a power of two alone: [0, 2^e] covering its largest magnitude.
    top = model.scaling_[:, 1]
    assert np.all(model.scaling_[:, 0] == 0.0)
    assert np.all(np.frexp(top)[0] == 0.5) and np.all(top >= np.abs(X).max(axis=0))
    np.testing.assert_allclose(model.predict(X), X @ model.coef_, rtol=1e-13)
    if params:
        return
    # The least-squares fit through the origin, and R² about 0, as statsmodels and R give it.
    expected, *_ = np.linalg.lstsq(X, y, rcond=None)
    np.testing.assert_allclose(model.coef_, expected, rtol=1e-12)
    summary = model.summary()
    assert "const" not in summary["params"]
    residuals = y - X @ model.coef_
    np.testing.assert_allclose(summary["rsquared"], 1 - residuals @ residuals / (y @ y),
                               rtol=1e-12)
    assert summary["df_model"] == 3 and summary["df_resid"] == 397


@pytest.mark.parametrize("params", SOLVERS)
def test_several_targets_each_get_the_fit_they_get_alone(params):
    X, y = data(600, 5)
    Y = np.column_stack([y, 0.25 * y + X[:, 1], np.cos(X[:, 0])])
    frame = pd.DataFrame(Y, columns=["a", "b", "c"])
    model = fitted(params, X, frame)
    assert model.coef_.shape == (3, 5) and model.intercept_.shape == (3,)
    assert model.target_name_ == ["a", "b", "c"]
    predicted = model.predict(X)
    assert predicted.shape == (600, 3)
    for t in range(3):
        alone = fitted(params, X, Y[:, t])
        assert same_bits(model.coef_[t], alone.coef_)
        assert same_bits(model.intercept_[t], alone.intercept_)
        assert same_bits(predicted[:, t], alone.predict(X))
        if params:
            assert same_bits(model.cost_history_[t], alone.cost_history_)
    # A column of targets is a 2-D y of one target, as scikit-learn has it.
    column = fitted(params, X, Y[:, :1])
    assert column.coef_.shape == (1, 5) and column.predict(X).shape == (600, 1)


def test_several_targets_save_load_and_summarise_each(tmp_path):
    X, y = data(200, 2)
    Y = np.column_stack([y, 3.0 - y])
    model = linreg.LinearRegression().fit(X, Y, sample_weight=np.linspace(0.5, 2.0, 200))
    path = tmp_path / "m.json"
    model.save(path)
    back = linreg.load(path)
    assert same_bits(back.coef_, model.coef_)
    assert same_bits(back.predict(X), model.predict(X))
    summaries = model.summary()
    assert set(summaries) == {"y0", "y1"}
    np.testing.assert_allclose(summaries["y0"]["params"]["x0"], model.coef_[0, 0], rtol=1e-15)
    lower, upper = model.predict_interval(X[:4])
    assert lower.shape == upper.shape == (4, 2)
    assert np.all(lower < model.predict(X[:4])) and np.all(model.predict(X[:4]) < upper)


@pytest.mark.parametrize("fit", [
    pytest.param({}, id="plain"),
    pytest.param({"fit_intercept": False}, id="no intercept"),
    pytest.param({"weights": True}, id="weighted"),
])
def test_positive_coefficients_are_scikit_learns(fit):
    # Half the true coefficients negative: the constrained fit holds those at 0, as scikit-
    # learn's positive=True (scipy's nnls on the centred data) does.
    from sklearn.linear_model import LinearRegression as Reference

    rng = np.random.default_rng(5)
    X = rng.normal(size=(300, 6)) * rng.uniform(1.0, 9.0, size=6) + 4.0
    y = X @ np.array([1.5, -2.0, 0.7, -0.3, 0.0, 2.5]) + rng.normal(size=300) + 1.0
    weights = rng.uniform(0.2, 3.0, size=300) if fit.get("weights") else None
    intercept = fit.get("fit_intercept", True)
    ours = linreg.LinearRegression(positive=True, fit_intercept=intercept)
    ours.fit(X, y, sample_weight=weights)
    theirs = Reference(positive=True, fit_intercept=intercept).fit(X, y, sample_weight=weights)
    assert np.all(ours.coef_ >= 0.0)
    np.testing.assert_allclose(ours.coef_, theirs.coef_, rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(ours.intercept_, theirs.intercept_, rtol=1e-9, atol=1e-9)
    assert ours.summary()["bse"]["x0"] is None  # no standard errors for a constrained fit
    # Gradient descent projects each step onto the constraints, and so comes to the same fit.
    descent = linreg.LinearRegression(positive=True, fit_intercept=intercept, solver="gd",
                                      iterations=8000)
    descent.fit(X, y, sample_weight=weights)
    assert np.all(descent.coef_ >= 0.0)
    np.testing.assert_allclose(descent.coef_, theirs.coef_, rtol=1e-9, atol=1e-9)


def sparse_forms(X):
    """X as CSR and CSC, with 32- and 64-bit indices."""
    import scipy.sparse as sp

    forms = {}
    for name, make in (("csr", sp.csr_matrix), ("csc", sp.csc_matrix)):
        forms[name] = make(X)
        wide = make(X)
        wide.indices = wide.indices.astype(np.int64)
        wide.indptr = wide.indptr.astype(np.int64)
        forms[name + "64"] = wide
    return forms


@pytest.mark.parametrize("params", SOLVERS)
def test_sparse_matrices_give_the_bits_of_the_same_dense_one(params):
    # Two thirds of the values zero, and a column whose only values are -0 and zeros not
    # stored (the range's tie goes to the first row's zero, stored or not).
    rng = np.random.default_rng(3)
    X, y = data(3000, 6)
    X[rng.uniform(size=X.shape) < 0.66] = 0.0
    X[:, 4] = 0.0
    X[5, 4] = -0.0
    Y = np.column_stack([y, y[::-1]])
    w = rng.uniform(0.0, 2.0, size=len(y))
    for fit in ({}, {"sample_weight": w}):
        dense = fitted(params, X, Y, **fit)
        for name, S in sparse_forms(X).items():
            model = fitted(params, S, Y, **fit)
            assert same_bits(model.coef_, dense.coef_), name
            assert same_bits(model.intercept_, dense.intercept_), name
            assert same_bits(model.scaling_, dense.scaling_), name
            assert same_bits(model.predict(S), dense.predict(X)), name
    through = linreg.LinearRegression(fit_intercept=False, **params)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        assert same_bits(through.fit(sparse_forms(X)["csc"], y).coef_, through.fit(X, y).coef_)


def test_sparse_input_in_a_pipeline_and_its_refusals():
    import scipy.sparse as sp
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OneHotEncoder

    # A one-hot encoder's output is sparse.
    rng = np.random.default_rng(8)
    levels = rng.integers(0, 4, size=(200, 2))
    y = levels[:, 0] * 1.5 - levels[:, 1] + rng.normal(scale=0.1, size=200)
    pipe = make_pipeline(OneHotEncoder(drop="first"), linreg.LinearRegression()).fit(levels, y)
    dense = linreg.LinearRegression().fit(OneHotEncoder(drop="first").fit_transform(levels)
                                          .toarray(), y)
    assert same_bits(pipe[-1].coef_, dense.coef_)
    # Duplicates are summed, on a copy, as scipy's toarray() sums them.
    S = sp.csr_matrix((np.array([1.0, 2.0, 3.0, 1.0]), np.array([0, 0, 1, 1]),
                       np.array([0, 2, 3, 4])), shape=(3, 2))
    before = S.data.copy()
    model = linreg.LinearRegression().fit(S, np.array([1.0, 2.0, 3.0]))
    np.testing.assert_array_equal(S.data, before)
    np.testing.assert_allclose(model.predict(S), model.predict(S.toarray()), rtol=0)
    # positive=True refuses sparse data, as scikit-learn does (its TypeError), and says so as
    # a ValueError too.
    with pytest.raises(TypeError, match="dense data is required"):
        linreg.LinearRegression(positive=True).fit(S, np.ones(3))
    with pytest.raises(ValueError, match="dense data is required"):
        linreg.LinearRegression(positive=True).fit(S, np.ones(3))


@pytest.mark.parametrize("intercept", [True, False])
def test_rank_deficient_data_gives_scikit_learns_least_norm_coefficients(intercept):
    # A column four times another, and fewer rows than features: of the many least-squares
    # answers, the one whose coefficients in the data's units have the least norm, as
    # scikit-learn's lstsq (on centred data, the intercept free) gives it, whatever scaling the
    # library fits on.
    from sklearn.linear_model import LinearRegression as Reference

    rng = np.random.default_rng(21)
    X = rng.normal(size=(60, 4)) * [1.0, 5.0, 0.1, 2.0] + [3.0, -1.0, 0.0, 10.0]
    X[:, 2] = 4.0 * X[:, 0]
    y = X @ [1.0, 0.5, -0.25, 2.0] + rng.normal(size=60)
    wide = rng.normal(size=(10, 20)) * rng.uniform(0.1, 10.0, size=20)
    for features, target in ((X, y), (wide, rng.normal(size=10))):
        ours = linreg.LinearRegression(fit_intercept=intercept).fit(features, target)
        theirs = Reference(fit_intercept=intercept).fit(features, target)
        np.testing.assert_allclose(ours.coef_, theirs.coef_, rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(ours.intercept_, theirs.intercept_, rtol=1e-9, atol=1e-12)
