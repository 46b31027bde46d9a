"""The estimator: scikit-learn's conventions around the library's fit, predict and model file."""
import json
import numbers
import warnings

import numpy as np
import scipy.sparse as sp
from sklearn import config_context
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils.validation import _check_sample_weight, check_is_fitted

from . import _linreg

try:  # scikit-learn 1.6 and later
    from sklearn.utils.validation import validate_data as _validate_data
except ImportError:  # earlier ones, Debian 12's 1.2 among them

    def _validate_data(estimator, X="no_validation", y="no_validation", **kwargs):
        return estimator._validate_data(X, y, **kwargs)


def _readable(X):
    """X as the extension reads it in place: a float64 array whose strides are whole doubles
    (every array numpy makes; a view into packed records may not be, and is copied), or a
    CSR or CSC matrix's parts (its data, indices and pointers, read where they lie)."""
    if sp.issparse(X):
        if not X.has_canonical_format:  # duplicates summed and indices sorted, on a copy
            X = X.copy()
            X.sum_duplicates()
        indices, pointers = X.indices, X.indptr
        if indices.dtype != pointers.dtype:
            indices, pointers = indices.astype(np.int64), pointers.astype(np.int64)
        return (X.format, X.shape, np.ascontiguousarray(X.data), np.ascontiguousarray(indices),
                np.ascontiguousarray(pointers))
    if any(s % X.itemsize for s in X.strides):
        return np.ascontiguousarray(X)
    return X


class SparsePositiveError(TypeError, ValueError):
    """positive=True with a sparse X, which scikit-learn refuses as dense data required (a
    TypeError); a ValueError too, for code that catches a bad combination of parameters."""


# The sparse layouts fit and predict read where they lie; others are converted to CSR.
_SPARSE = ["csr", "csc"]


class Summary(dict):
    """What `linreg summary --json` prints, under statsmodels' names (params, bse, tvalues,
    pvalues, conf_int, rsquared, rsquared_adj, fvalue, f_pvalue, llf, aic, bic, df_model,
    df_resid, nobs; None where a figure is not given); str() is the table `linreg summary`
    prints."""

    def __init__(self, figures, text):
        super().__init__(figures)
        self._text = text

    def as_text(self):
        return self._text

    def __str__(self):
        return self._text


class LinearRegression(RegressorMixin, BaseEstimator):
    """Ordinary least squares, fitted by the linreg library, with its bits.

    By default the fit is the least-squares one, computed exactly (Householder QR over a
    fixed tree of blocks of rows, the same bits for any number of threads), as scikit-learn's
    LinearRegression, statsmodels' OLS and R's lm give it. Gradient descent (solver="gd")
    starts from zero weights and a zero bias on features that the library scales to [0, 1]
    by their range in the training data, and gives the same bits as `linreg train --solver
    gd` with the same options; choose it to watch the descent (cost_history_), or for more
    features than an exact solve can hold.

    Parameters
    ----------
    fit_intercept : bool, default=True
        Whether the model has an intercept. Without one it passes through the origin, and the
        library scales each feature by a power of two alone, which keeps zero at zero.
    positive : bool, default=False
        Hold every coefficient at 0 or more (the intercept free), as scikit-learn's does: the
        exact solver solves the constrained problem on its triangular factor, gradient descent
        projects each step. summary() then gives no standard errors, tests or intervals.
    solver : {"exact", "gd"}, default="exact"
        The least-squares minimiser (of least norm where the scaled data is rank-deficient),
        or batch gradient descent.
    learning_rate : float or "auto", default="auto"
        Gradient descent's step; "auto" takes 1 / L from the data, L the largest curvature of
        the scaled problem, so that the cost never rises and the descent cannot diverge.
        Ignored by the exact solver.
    iterations : int, default=2000
        Gradient descent's steps (at most, with a tolerance). Ignored by the exact solver.
    tolerance : float, default=0.0
        Stop gradient descent after the first iteration whose gradient's norm is at most this
        fraction of the first one's; 0 runs every iteration.
    l2 : float, default=0.0
        Ridge: the cost gains (l2 / 2) times the sum of the squared weights on the scaled
        features; the bias is not penalised.
    threads : int or None, default=None
        The most threads fit and predict may use; None (or 0) takes as many as there are CPUs
        free when each starts.
        The results are the same bits for every value.

    Attributes
    ----------
    coef_, intercept_ : the model in the units of the data: X @ coef_.T + intercept_ agrees
        with predict(X) to rounding; of shapes (n_features_in_,) and () for a 1-D y,
        (n_targets, n_features_in_) and (n_targets,) for a 2-D one, as scikit-learn's.
    weights_, bias_ : the parameters on the scaled features, as the library holds them, of the
        same shapes.
    scaling_ : ndarray of shape (n_features_in_, 2), each feature's minimum and maximum.
    n_features_in_, feature_names_in_ : as scikit-learn defines them.
    target_name_ : the target's name in a model file (a Series' name, else "y"); for a 2-D y a
        list, a DataFrame's columns, else y0, y1, ...
    n_iter_ : the iterations run (0 for the exact solver); an array, one per target, for a 2-D y.
    cost_history_ : half the mean squared error after each iteration's update (empty from the
        exact solver, and absent from a model loaded from a file); a list of them, one per
        target, for a 2-D y.
    rank_ : the rank of the scaled data with its column of ones (exact solver), else None.

    fit's sample_weight makes the fit weighted least squares, each weight counting as that many
    copies of its row (0 leaves the row out, of the scaling too); summary() then gives the
    figures of statsmodels' WLS. A 2-D y gives a model per target from one factorisation of X,
    each the model that target would get alone.

    Gradient descent's result is checked against the least-squares fit of the same problem
    (where that costs no more than the descent): where it stopped more than a tenth of a
    standard error away, fit warns with ConvergenceWarning, as `linreg train` does, and
    summary() and predict_interval() give no standard errors, tests or intervals for it. A
    descent that diverges raises ValueError and leaves the estimator as it was.

    Prediction is always the library's: each row scaled by scaling_, then bias_ plus its
    weighted features in order, exactly the doubles `linreg predict` writes. A fitted
    estimator keeps the library's model, what a model file holds; pickle and copy.deepcopy
    carry it as that file's text, and sklearn.base.clone takes the parameters alone.
    """

    def __init__(self, *, fit_intercept=True, positive=False, solver="exact",
                 learning_rate="auto", iterations=2000, tolerance=0.0, l2=0.0, threads=None):
        self.fit_intercept = fit_intercept
        self.positive = positive
        self.solver = solver
        self.learning_rate = learning_rate
        self.iterations = iterations
        self.tolerance = tolerance
        self.l2 = l2
        self.threads = threads

    def _threads(self):
        return 0 if self.threads is None else _whole("threads", self.threads)

    def _options(self):
        """The parameters as the library's options; the library checks their values."""
        auto = isinstance(self.learning_rate, str)
        if auto and self.learning_rate != "auto":
            raise ValueError(f'learning_rate must be a number or "auto", not {self.learning_rate!r}')
        return dict(solver=str(self.solver),
                    learning_rate=0.0 if auto else _real("learning_rate", self.learning_rate),
                    auto_rate=auto, iterations=_whole("iterations", self.iterations),
                    tolerance=_real("tolerance", self.tolerance), l2=_real("l2", self.l2),
                    threads=self._threads())

    def fit(self, X, y, sample_weight=None):
        """Trains from zero on X (m, n) and y (m,) or (m, k), each row weighted by sample_weight
        (m,) where it is given; returns self.

        A C- or Fortran-ordered float64 array, or a strided view of one, is read where it
        lies, never written; anything else is converted once. A fit that raises leaves the
        estimator as it was.
        """
        options = self._options()
        if self.positive and sp.issparse(X):
            raise SparsePositiveError(
                "A sparse matrix was passed, but dense data is required. Use X.toarray() to "
                "convert to a dense numpy array.")
        before = dict(self.__dict__)  # validation sets the features' count and names
        try:
            targets = _target_names(y)
            # scikit-learn's check of a dense X and of y for NaN and infinities is a pass over
            # each of its own; unweighted, every row counts, and the library's passes for the
            # ranges and the target scale find the same, so only then are they checked, with
            # scikit-learn's own error.
            fast = sample_weight is None and not sp.issparse(X)
            validation = dict(reset=True, dtype=np.float64, y_numeric=True, multi_output=True,
                              accept_sparse=_SPARSE)
            raw = X
            with config_context(assume_finite=fast):
                X, y = _validate_data(self, X, y, **validation)
            y = np.asarray(y, dtype=np.float64)
            if targets is None or (y.ndim == 2 and len(targets) != y.shape[1]):
                targets = [f"y{k}" for k in range(y.shape[1])] if y.ndim == 2 else ["y"]
            weights = None
            if sample_weight is not None:
                weights = _check_sample_weight(sample_weight, X, dtype=np.float64)
                weights = _readable(weights)
            fitted = _linreg.fit(
                _readable(X), _readable(y), weights, bool(self.fit_intercept),
                bool(self.positive), self._feature_names(), targets, check_finite=fast, **options)
            if fitted is None:
                _validate_data(self, raw, y, **validation)
                raise AssertionError(
                    "the library found a value of X or y not finite, scikit-learn none")
            models, costs, messages = fitted
        except BaseException:
            self.__dict__.clear()
            self.__dict__.update(before)
            raise
        self._take(models, several=y.ndim == 2)
        self.cost_history_ = costs if y.ndim == 2 else costs[0]
        for message in messages:
            warnings.warn(message, ConvergenceWarning, stacklevel=2)
        return self

    def _take(self, models, several):
        """The fitted attributes of the library's models, one per target."""
        self._models = list(models)
        self._several = several
        first = models[0]
        self.scaling_ = first.scaling
        self.rank_ = first.rank
        if not several:
            self.weights_ = first.weights
            self.bias_ = first.bias
            self.coef_, self.intercept_ = first.coefficients
            self.n_iter_ = first.iterations
            self.target_name_ = first.target
            return
        self.weights_ = np.array([m.weights for m in models])
        self.bias_ = np.array([m.bias for m in models])
        units = [m.coefficients for m in models]
        self.coef_ = np.array([c for c, _ in units])
        self.intercept_ = np.array([b for _, b in units])
        self.n_iter_ = np.array([m.iterations for m in models])
        self.target_name_ = [m.target for m in models]

    def predict(self, X):
        """The library's predictions for the rows of X, in the units of the data: (m,), or
        (m, k) for a model of a 2-D y."""
        check_is_fitted(self)
        # scikit-learn's check for NaN and infinities is a pass over X as long as the
        # prediction itself; a non-finite value always makes its row's prediction non-finite,
        # which the library notes as it predicts, so only then is X checked, with
        # scikit-learn's own error.
        raw = _readable(_validate_data(self, X, reset=False, dtype=np.float64,
                                       force_all_finite=False, accept_sparse=_SPARSE))
        each = [m.predict(raw, self._threads()) for m in self._models]
        if not all(finite for _, finite in each):
            _validate_data(self, X, reset=False, dtype=np.float64, accept_sparse=_SPARSE)
        columns = [values for values, _ in each]
        return np.column_stack(columns) if self._several else columns[0]

    def _feature_names(self):
        names = getattr(self, "feature_names_in_", None)
        if names is not None:
            return [str(v) for v in names]
        return [f"x{k}" for k in range(self.n_features_in_)]

    def save(self, path):
        """Writes linreg's model file at `path`, whole or not at all, for `linreg predict` or
        linreg.load: the file `linreg train` writes for the same data and options (every
        target's model in one file, for a 2-D y). The features are named as the frame's
        columns were, else x0, x1, ..."""
        check_is_fitted(self)
        _linreg.save(self._models, str(path))

    def summary(self, level=0.95):
        """The figures of `linreg summary` at confidence `level`, as a Summary: a dict under
        statsmodels' names whose str() is linreg summary's table; for a 2-D y, a dict of them
        by target. A model without statistics raises ValueError."""
        check_is_fitted(self)
        summaries = {}
        for m in self._models:
            text, figures = m.summary(float(level))
            summaries[m.target] = Summary(json.loads(figures), text)
        return summaries if self._several else summaries[self._models[0].target]

    def predict_interval(self, X, level=0.95):
        """The bounds (lower, upper) within which a new observation at each row of X falls with
        probability `level`, about predict(X): the columns of `linreg predict --interval`;
        (m, k) each for a 2-D y."""
        check_is_fitted(self)
        X = _validate_data(self, X, reset=False, dtype=np.float64, accept_sparse=_SPARSE)
        if sp.issparse(X):
            # The bounds read rows dense; a few thousand at a time are written out so.
            pieces = [self.predict_interval(X[i:i + 4096].toarray(), level)
                      for i in range(0, X.shape[0], 4096)]
            return tuple(np.concatenate([piece[b] for piece in pieces]) for b in range(2))
        raw = _readable(X)
        bounds = [m.predict_interval(raw, m.predict(raw, self._threads())[0], float(level))
                  for m in self._models]
        if not self._several:
            return bounds[0]
        return (np.column_stack([lo for lo, _ in bounds]),
                np.column_stack([up for _, up in bounds]))

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.target_tags.single_output = False
        return tags

    def _more_tags(self):
        return {"multioutput": True}


def _target_names(y):
    """The targets' names where y brings them: a Series' name or a DataFrame's columns (unique);
    else None, for y, or y0, y1, ... for a 2-D y."""
    columns = getattr(y, "columns", None)
    if columns is not None:
        names = [str(c) for c in columns]
        return names if len(set(names)) == len(names) else None
    name = getattr(y, "name", None)
    return [name] if isinstance(name, str) else None


def _real(name, value):
    """A parameter that must be a real number, as a float: its value the library checks."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise ValueError(f"{name} must be a number, not {value!r}")
    return float(value)


def _whole(name, value):
    """A parameter that must be a whole number, as an int the library can take."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ValueError(f"{name} must be a whole number, not {value!r}")
    return int(max(min(value, 2**63 - 1), -2**63))  # beyond, no less wrong for the library


def load(path):
    """The fitted estimator in linreg's model file at `path` (from `linreg train` or save);
    a file that is not one raises ValueError with linreg's message. The parameters are the
    file's solver, l2 and intercept, with gradient descent's rate and the iterations it ran;
    n_iter_ is those iterations, and there is no cost history. A file of several targets'
    models gives an estimator of a 2-D y."""
    models = _linreg.load(str(path))
    first = models[0]
    params = dict(solver=first.solver, l2=first.l2, fit_intercept=first.intercept,
                  positive=first.positive)
    if first.solver == "gd":
        params.update(learning_rate=first.learning_rate, iterations=first.iterations)
    estimator = LinearRegression(**params)
    names = list(first.features)
    if names != [f"x{k}" for k in range(len(names))]:
        estimator.feature_names_in_ = np.asarray(names, dtype=object)
    estimator.n_features_in_ = len(names)
    estimator._take(models, several=len(models) > 1)
    return estimator
