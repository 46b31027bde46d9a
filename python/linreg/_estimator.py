"""The estimator: scikit-learn's conventions around the library's fit, predict and model file."""
import json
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
        The most threads fit and predict may use; None (or 0) takes as many as there are CPUs
        free when each starts.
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
    weighted features in order, exactly the doubles `linreg predict` writes. A fitted
    estimator keeps the library's model, what a model file holds; pickle and copy.deepcopy
    carry it as that file's text, and sklearn.base.clone takes the parameters alone.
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
            model, costs, messages = _linreg.fit(
                _readable(X), _readable(y), self._feature_names(),
                str(name) if isinstance(name, str) else "y", **options)
        except BaseException:
            self.__dict__.clear()
            self.__dict__.update(before)
            raise
        self._take(model)
        self.cost_history_ = costs
        for message in messages:
            warnings.warn(message, ConvergenceWarning, stacklevel=2)
        return self

    def _take(self, model):
        """The fitted attributes of the library's model."""
        self._model = model
        self.weights_ = model.weights
        self.bias_ = model.bias
        self.scaling_ = model.scaling
        self.coef_, self.intercept_ = model.coefficients
        self.n_iter_ = model.iterations
        self.rank_ = model.rank
        self.target_name_ = model.target

    def predict(self, X):
        """The library's predictions for the rows of X, in the units of the data."""
        check_is_fitted(self)
        # scikit-learn's check for NaN and infinities is a pass over X as long as the
        # prediction itself; a non-finite value always makes its row's prediction non-finite,
        # so only then is X checked, with scikit-learn's own error.
        raw = _validate_data(self, X, reset=False, dtype=np.float64, force_all_finite=False)
        predicted = self._model.predict(_readable(raw), self._threads())
        if not np.isfinite(predicted).all():
            _validate_data(self, X, reset=False, dtype=np.float64)
        return predicted

    def _feature_names(self):
        names = getattr(self, "feature_names_in_", None)
        if names is not None:
            return [str(v) for v in names]
        return [f"x{k}" for k in range(self.n_features_in_)]

    def save(self, path):
        """Writes linreg's model file at `path`, whole or not at all, for `linreg predict` or
        linreg.load: the file `linreg train` writes for the same data and options. The
        features are named as the frame's columns were, else x0, x1, ..."""
        check_is_fitted(self)
        self._model.save(str(path))

    def summary(self, level=0.95):
        """The figures of `linreg summary` at confidence `level`, as a Summary: a dict under
        statsmodels' names whose str() is linreg summary's table. A model without statistics
        raises ValueError."""
        check_is_fitted(self)
        text, figures = self._model.summary(float(level))
        return Summary(json.loads(figures), text)

    def predict_interval(self, X, level=0.95):
        """The bounds (lower, upper) within which a new observation at each row of X falls with
        probability `level`, about predict(X): the columns of `linreg predict --interval`."""
        check_is_fitted(self)
        raw = _validate_data(self, X, reset=False, dtype=np.float64)
        predicted = self._model.predict(_readable(raw), self._threads())
        return self._model.predict_interval(_readable(raw), predicted, float(level))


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
    file's solver and l2, with gradient descent's rate and the iterations it ran; n_iter_ is
    those iterations, and there is no cost history."""
    model = _linreg.load(str(path))
    params = dict(solver=model.solver, l2=model.l2)
    if model.solver == "gd":
        params.update(learning_rate=model.learning_rate, iterations=model.iterations)
    estimator = LinearRegression(**params)
    names = list(model.features)
    if names != [f"x{k}" for k in range(len(names))]:
        estimator.feature_names_in_ = np.asarray(names, dtype=object)
    estimator.n_features_in_ = len(names)
    estimator._take(model)
    return estimator
