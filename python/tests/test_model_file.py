"""linreg's model file from Python, checked against the real `linreg` command."""
import json
import os
import signal
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import ConvergenceWarning

import linreg


def bits(a):
    return np.asarray(a, dtype=np.float64).view(np.uint64)


def same_bits(a, b):
    return np.array_equal(bits(a), bits(b))


def write_csv(path, frame):
    # repr gives the shortest text that reads back as the same double, as linreg writes.
    lines = [",".join(frame.columns)]
    lines += [",".join(repr(float(v)) for v in row) for row in frame.itertuples(index=False)]
    path.write_text("\n".join(lines) + "\n")


def read_predictions(text):
    header, *values = text.splitlines()
    return header, np.array([float(v) for v in values])


@pytest.fixture(scope="module")
def frame():
    rng = np.random.default_rng(11)
    X = rng.uniform(-50.0, 250.0, size=(300, 3)) * [1.0, 0.01, 7.0]
    y = X @ [0.3, -40.0, 0.02] + rng.normal(scale=2.0, size=300)
    return pd.DataFrame(np.column_stack([X, y]), columns=["width", "depth", "mass", "cost"])


# linreg train's options and the estimator's parameters for the same training. Each kind of
# record the model file holds: gradient descent with the statistics of its check against
# least squares, without them (one iteration costs less than the check's exact solve, so
# train skips it), the exact solver's rank, the automatic rate and the tolerance's
# "converged", and ridge in both solvers (statistics without a covariance).
TRAININGS = {
    "gd": (["--solver", "gd", "--learning-rate", 0.3, "--iterations", 700],
           dict(solver="gd", learning_rate=0.3, iterations=700)),
    "gd-unchecked": (["--solver", "gd", "--iterations", 1],
                     dict(solver="gd", learning_rate=0.01, iterations=1)),
    "exact": ([], {}),
    "auto-tolerance": (["--solver", "gd", "--learning-rate", "auto", "--tolerance", 1e-6,
                        "--iterations", 5000],
                       dict(solver="gd", learning_rate="auto", tolerance=1e-6, iterations=5000)),
    "gd-ridge": (["--solver", "gd", "--learning-rate", 0.3, "--iterations", 700, "--l2", 0.05],
                 dict(solver="gd", learning_rate=0.3, iterations=700, l2=0.05)),
    "exact-ridge": (["--l2", 0.05], dict(l2=0.05)),
}


def trainings(*names):
    return [pytest.param(TRAININGS[k], id=k) for k in names]


@pytest.fixture
def trained(tmp_path, frame, linreg_binary, request):
    """(the CLI's model file, the estimator fitted with the same options) for TRAININGS."""
    options, params = request.param
    data = tmp_path / "data.csv"
    write_csv(data, frame)
    linreg_binary("train", data, "--model", tmp_path / "cli.json", "--quiet", *options)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)  # as train's warnings
        model = linreg.LinearRegression(**params).fit(frame.drop(columns="cost"), frame["cost"])
    return tmp_path / "cli.json", model


@pytest.mark.parametrize("trained", trainings(*TRAININGS), indirect=True)
def test_python_saves_the_file_linreg_train_writes(tmp_path, frame, linreg_binary, trained):
    # linreg train reads the CSV into its packed copy row by row; Python hands the library the
    # frame's array. Both must write the same file, byte for byte, its training record and
    # statistics included, and predict the same bits from either.
    cli, model = trained
    model.save(tmp_path / "py.json")
    assert (tmp_path / "py.json").read_bytes() == cli.read_bytes()
    record = json.loads(cli.read_text())
    assert model.n_iter_ == record["training"]["iterations"]
    assert model.rank_ == record["training"].get("rank")

    data = tmp_path / "data.csv"
    header, by_cli = read_predictions(linreg_binary("predict", data, "--model", tmp_path / "py.json"))
    assert header == "cost" and same_bits(by_cli, model.predict(frame.drop(columns="cost")))

    # Loaded, the model is the file's: it writes the file again and predicts its bits.
    loaded = linreg.load(cli)
    assert list(loaded.feature_names_in_) == ["width", "depth", "mass"]
    assert loaded.target_name_ == "cost" and loaded.n_iter_ == model.n_iter_
    assert loaded.rank_ == model.rank_ and loaded.solver == model.solver and loaded.l2 == model.l2
    assert same_bits(loaded.predict(frame.drop(columns="cost")), by_cli)
    loaded.save(tmp_path / "again.json")
    assert (tmp_path / "again.json").read_bytes() == cli.read_bytes()


def intervals_by_cli(linreg_binary, data, model_path, level):
    header, *rows = linreg_binary("predict", data, "--model", model_path, "--interval",
                                  level).splitlines()
    assert header == "cost,lower,upper"
    return np.array([[float(v) for v in row.split(",")] for row in rows]).T


@pytest.mark.parametrize("trained", trainings("gd", "exact"), indirect=True)
@pytest.mark.parametrize("level", [0.95, 0.5])
def test_summary_and_intervals_are_linregs(tmp_path, frame, linreg_binary, trained, level):
    # The CLI's summary of its own file, and its interval columns for the training rows: the
    # estimator's, from its fit and from the loaded file, must be the same figures and bits.
    cli, model = trained
    text = linreg_binary("summary", cli, "--level", level)
    figures = json.loads(linreg_binary("summary", cli, "--level", level, "--json"))
    data = tmp_path / "data.csv"
    write_csv(data, frame)
    predicted, lower, upper = intervals_by_cli(linreg_binary, data, cli, level)
    X = frame.drop(columns="cost")
    for estimator in (model, linreg.load(cli)):
        summary = estimator.summary(level=level)
        assert summary == figures and str(summary) == text
        assert list(summary["params"]) == ["const", "width", "depth", "mass"]
        bounds = estimator.predict_interval(X, level=level)
        assert same_bits(estimator.predict(X), predicted)
        assert same_bits(bounds[0], lower) and same_bits(bounds[1], upper)


@pytest.mark.parametrize("trained, asked, cli_args", [
    pytest.param(TRAININGS["gd-unchecked"], "summary", ["summary", "{model}"], id="no-statistics"),
    pytest.param(TRAININGS["gd-unchecked"], "interval",
                 ["predict", "{data}", "--model", "{model}", "--interval", 0.95],
                 id="no-statistics-interval"),
    pytest.param(TRAININGS["exact-ridge"], "interval",
                 ["predict", "{data}", "--model", "{model}", "--interval", 0.95],
                 id="ridge-interval"),
], indirect=["trained"])
def test_what_a_model_cannot_give_raises_linregs_message(tmp_path, frame, linreg_binary, trained,
                                                         asked, cli_args):
    # The CLI says "linreg: MODEL: why" with status 1; Python raises ValueError("why"), naming
    # its own parameters where the CLI names its options.
    cli, model = trained
    data = tmp_path / "data.csv"
    args = [str(a).format(model=cli, data=data) for a in cli_args]
    message = linreg_binary(*args, status=1).strip()
    prefix = f"linreg: {cli}: "
    assert message.startswith(prefix)
    X = frame.drop(columns="cost")
    for estimator in (model, linreg.load(cli)):
        with pytest.raises(ValueError) as raised:
            estimator.summary() if asked == "summary" else estimator.predict_interval(X)
        assert str(raised.value) == message[len(prefix):].replace("--solver exact",
                                                                  'solver="exact"')


def test_an_array_is_saved_with_scikit_learns_names(tmp_path, frame, linreg_binary):
    X, y = frame.drop(columns="cost").to_numpy(), frame["cost"].to_numpy()
    model = linreg.LinearRegression().fit(X, y)
    model.save(tmp_path / "model.json")
    saved = json.loads((tmp_path / "model.json").read_text())
    assert saved["features"] == ["x0", "x1", "x2"] and saved["target"] == "y"
    data = tmp_path / "named.csv"
    write_csv(data, pd.DataFrame(X, columns=["x0", "x1", "x2"]))
    _, by_cli = read_predictions(linreg_binary("predict", data, "--model", tmp_path / "model.json"))
    assert same_bits(by_cli, model.predict(X))
    assert not hasattr(linreg.load(tmp_path / "model.json"), "feature_names_in_")


@pytest.mark.parametrize("text, message", [
    (None, "cannot open: No such file or directory"),
    ("{", "model.json"),
    ('{"format": "other"}', "model.json"),
    ('{"format": "linreg-model", "version": 99}', "version"),
])
def test_a_bad_file_raises_linregs_message(tmp_path, text, message):
    path = tmp_path / "model.json"
    if text is not None:
        path.write_text(text)
    with pytest.raises(ValueError, match=message) as raised:
        linreg.load(path)
    assert str(raised.value).startswith(str(path) + ":")


def test_a_failed_save_leaves_no_file_and_keeps_pythons_interrupt(tmp_path, frame):
    model = linreg.LinearRegression().fit(frame.drop(columns="cost"), frame["cost"])
    with pytest.raises(OSError, match="missing"):
        model.save(tmp_path / "missing" / "model.json")
    (tmp_path / "taken").mkdir()
    (tmp_path / "taken" / "inside").write_text("kept")
    with pytest.raises(OSError, match="taken"):  # renaming over a directory fails at commit
        model.save(tmp_path / "taken")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["taken"]  # no temporary file left
    assert (tmp_path / "taken" / "inside").read_text() == "kept"
    # linreg's files install their own SIGINT handler; Python's must be back after a save.
    # Python's own handler first, as an interactive session has it (a process started with
    # SIGINT ignored, as a shell's background job is, would not see the signal at all).
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        model.save(tmp_path / "model.json")
        with pytest.raises(KeyboardInterrupt):
            os.kill(os.getpid(), signal.SIGINT)
            signal.sigtimedwait([], 0.0)  # gives the handler its chance before the block ends
    finally:
        signal.signal(signal.SIGINT, previous)
