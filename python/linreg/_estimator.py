"""The estimator: scikit-learn's conventions around the library's fit, predict and model file."""
import json
import math
import numbers
import warnings

import numpy as np
from sklearn.base import BaseEstimator, RegressorMixin
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils.validation import check_is_fitted

from . import _linreg

try:  # scikit-learn 1.6 and later
    from sklearn.utils.validation import validate_data as _validate_data
except ImportError:  # earlier ones, Debian 12's 1.2 among them

    def _validate_data(estimator, X="no_validation", y="no_validation", **kwargs):
        return estimator._validate_data(X, y, **kwargs)


def _readable(X):
    """X as the extension reads it in place: a float64 array whose strides are whole doubles
    (every array numpy makes; a view into packed records may not be, and is copied)."""
    if any(s % X.itemsize for s in X.strides):
        return np.ascontiguousarray(X)
    return X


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
        The most threads fit and predict may use; None takes the CPUs this process may use.
        The results are the same bits for every value.

    Attributes
    ----------
    coef_, intercept_ : the model in the units of the data: X @ coef_ + intercept_ agrees with
        predict(X) to rounding.
    weights_, bias_ : the parameters on the scaled features, as the library holds them.
    scaling_ : ndarray of shape (n_features_in_, 2), each feature's minimum and maximum.
    n_features_in_, feature_names_in_ : as scikit-learn defines them.
    target_name_ : the target's name in a model file (a Series' name, else "y").
    n_iter_ : the iterations run (0 for the exact solver).
    cost_history_ : half the mean squared error after each iteration's update (empty from the
        exact solver, and absent from a model loaded from a file).
    rank_ : the rank of the scaled data with its column of ones (exact solver), else None.

    Gradient descent's result is checked against the least-squares fit of the same problem
    (where that costs no more than the descent): where it stopped more than a tenth of a
    standard error away, fit warns with ConvergenceWarning, as `linreg train` does, and
    summary() and predict_interval() give no standard errors, tests or intervals for it. A
    descent that diverges raises ValueError and leaves the estimator as it was.

    Prediction is always the library's: each row scaled by scaling_, then bias_ plus its
    weighted features in order, exactly the doubles `linreg predict` writes. The estimator
    holds nothing but parameters and these plain values, so pickle, copy.deepcopy and
    sklearn.base.clone need no help of its own.
    """

    def __init__(self, *, solver="exact", learning_rate="auto", iterations=2000, tolerance=0.0,
                 l2=0.0, threads=None):
        self.solver = solver
        self.learning_rate = learning_rate
        self.iterations = iterations
        self.tolerance = tolerance
        self.l2 = l2
        self.threads = threads

    def _threads(self):
        if self.threads is None:
            return _linreg.available_cpus()
        if not isinstance(self.threads, numbers.Integral) or self.threads < 1:
            raise ValueError(f"threads must be None or an integer of at least 1, not {self.threads!r}")
        return int(self.threads)

    def _options(self):
        """The parameters as the library's options, checked as `linreg train` checks its own."""
        if self.solver not in ("gd", "exact"):
            raise ValueError(f'solver must be "gd" or "exact", not {self.solver!r}')
        auto = isinstance(self.learning_rate, str)
        if auto and self.learning_rate != "auto":
            raise ValueError(f'learning_rate must be a number or "auto", not {self.learning_rate!r}')
        rate = 0.0 if auto else self.learning_rate
        if not auto and (not isinstance(rate, numbers.Real) or not math.isfinite(rate) or rate <= 0):
            raise ValueError(f"learning_rate must be a positive finite number, not {rate!r}")
        if not isinstance(self.iterations, numbers.Integral) or not 0 <= self.iterations < 2**31:
            raise ValueError(f"iterations must be an integer from 0 to 2**31 - 1, not {self.iterations!r}")
        for name in ("tolerance", "l2"):
            value = getattr(self, name)
            if not isinstance(value, numbers.Real) or not math.isfinite(value) or value < 0:
                raise ValueError(f"{name} must be a finite number, 0 or more, not {value!r}")
        return dict(solver=self.solver, learning_rate=float(rate), auto_rate=auto,
                    iterations=int(self.iterations), tolerance=float(self.tolerance),
                    l2=float(self.l2), threads=self._threads())

    def fit(self, X, y):
        """Trains from zero on X (m, n) and y (m,); returns self.

        A C- or Fortran-ordered float64 array, or a strided view of one, is read where it
        lies, never written; anything else is converted once. A fit that raises leaves the
        estimator as it was.
        """
        options = self._options()
        name = getattr(y, "name", None)
        before = dict(self.__dict__)  # validation sets the features' count and names
        try:
            X, y = _validate_data(self, X, y, reset=True, dtype=np.float64, y_numeric=True)
            y = np.asarray(y, dtype=np.float64)
            result = _linreg.fit(_readable(X), _readable(y), **options)
        except BaseException:
            self.__dict__.clear()
            self.__dict__.update(before)
            raise
        self.weights_ = result["weights"]
        self.bias_ = result["bias"]
        self.scaling_ = result["scaling"]
        self.n_iter_ = result["iterations"]
        self.cost_history_ = result["cost_history"]
        self.rank_ = result["rank"] if self.solver == "exact" else None
        self.target_name_ = str(name) if isinstance(name, str) else "y"
        self._record = result["record"]
        self._set_units()
        for warning in result["warnings"]:
            warnings.warn(warning, ConvergenceWarning, stacklevel=2)
        return self

    def _set_units(self):
        """coef_ and intercept_ from the parameters on the scaled features, each range taken as
        the scaling takes it: 1 for a constant column, halved where it overflows."""
        lo, hi = self.scaling_[:, 0], self.scaling_[:, 1]
        with np.errstate(over="ignore"):
            span = hi - lo
        half = np.isinf(span)
        span = np.where(hi == lo, 1.0, np.where(half, hi / 2 - lo / 2, span))
        self.coef_ = np.where(half, self.weights_ / span / 2, self.weights_ / span)
        self.intercept_ = float(self.bias_ - np.dot(self.coef_, lo))

    def predict(self, X):
        """The library's predictions for the rows of X, in the units of the data."""
        check_is_fitted(self)
        # scikit-learn's check for NaN and infinities is a pass over X as long as the
        # prediction itself; a non-finite value always makes its row's prediction non-finite,
        # so only then is X checked, with scikit-learn's own error.
        raw = _validate_data(self, X, reset=False, dtype=np.float64, force_all_finite=False)
        predicted = self._predict_validated(raw)
        if not np.isfinite(predicted).all():
            _validate_data(self, X, reset=False, dtype=np.float64)
        return predicted

    def _predict_validated(self, raw):
        """predict for an X that scikit-learn's validation has already returned."""
        return _linreg.predict(_readable(raw), self.weights_, self.bias_, self.scaling_,
                               self._threads())

    def _feature_names(self):
        names = getattr(self, "feature_names_in_", None)
        if names is not None:
            return [str(v) for v in names]
        return [f"x{k}" for k in range(self.n_features_in_)]

    def _fields(self):
        """The model file's contents, as the extension takes them."""
        return dict(features=self._feature_names(), target=self.target_name_,
                    scaling=self.scaling_, weights=self.weights_, bias=self.bias_,
                    record=self._record)

    def save(self, path):
        """Writes linreg's model file at `path`, whole or not at all, for `linreg predict` or
        linreg.load: the file `linreg train` writes for the same data and options. The
        features are named as the frame's columns were, else x0, x1, ..."""
        check_is_fitted(self)
        _linreg.save_model(str(path), self._fields())

    def summary(self, level=0.95):
        """The figures of `linreg summary` at confidence `level`, as a Summary: a dict under
        statsmodels' names whose str() is linreg summary's table. A model without statistics
        raises ValueError."""
        check_is_fitted(self)
        text, figures = _linreg.summary(self._fields(), float(level))
        return Summary(json.loads(figures), text)

    def predict_interval(self, X, level=0.95):
        """The bounds (lower, upper) within which a new observation at each row of X falls with
        probability `level`, about predict(X): the columns of `linreg predict --interval`."""
        check_is_fitted(self)
        raw = _validate_data(self, X, reset=False, dtype=np.float64)
        predicted = self._predict_validated(raw)
        return _linreg.prediction_intervals(self._fields(), _readable(raw), predicted,
                                            float(level))


def load(path):
    """The fitted estimator in linreg's model file at `path` (from `linreg train` or save);
    a file that is not one raises ValueError with linreg's message. The parameters are the
    file's solver and l2, with gradient descent's rate and the iterations it ran; n_iter_ is
    those iterations, and there is no cost history."""
    model = _linreg.load_model(str(path))
    record = model["record"]
    training = record["training"]
    params = dict(solver=record["solver"], l2=record["l2"])
    if record["solver"] == "gd":
        params.update(learning_rate=training["learning_rate"], iterations=training["iterations"])
    estimator = LinearRegression(**params)
    names = model["features"]
    if names != [f"x{k}" for k in range(len(names))]:
        estimator.feature_names_in_ = np.asarray(names, dtype=object)
    estimator.n_features_in_ = len(names)
    estimator.weights_ = model["weights"]
    estimator.bias_ = model["bias"]
    estimator.scaling_ = model["scaling"]
    estimator.n_iter_ = training["iterations"]
    estimator.rank_ = training["rank"]
    estimator.target_name_ = model["target"]
    estimator._record = record
    estimator._set_units()
    return estimator
