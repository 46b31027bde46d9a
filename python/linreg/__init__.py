"""Linear models fitted by the linreg library, with its bits, as a scikit-learn estimator.

    >>> import linreg
    >>> model = linreg.LinearRegression(learning_rate=0.5, iterations=2000).fit(X, y)
    >>> model.save("model.json")          # what `linreg predict --model model.json` reads
    >>> linreg.load("model.json").predict(X)
"""
from ._estimator import LinearRegression, Summary, load

__all__ = ["LinearRegression", "Summary", "load"]
