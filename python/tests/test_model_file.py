"""linreg's model file from Python, checked against the real `linreg` command."""
import json
import os
import signal

import numpy as np
import pandas as pd
import pytest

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


def test_python_fits_and_predicts_as_linreg_train_and_predict(tmp_path, frame, linreg_binary):
    # linreg train reads the CSV into its packed copy row by row; Python hands the library the
    # frame's array. Both must give the same model and the same predictions, to the bit.
    data = tmp_path / "data.csv"
    write_csv(data, frame)
    linreg_binary("train", data, "--model", tmp_path / "cli.json", "--learning-rate", 0.3,
                  "--iterations", 700, "--quiet")
    cli = json.loads((tmp_path / "cli.json").read_text())
    model = linreg.LinearRegression(learning_rate=0.3, iterations=700)
    model.fit(frame.drop(columns="cost"), frame["cost"])
    assert same_bits(model.weights_, cli["weights"]) and same_bits(model.bias_, cli["bias"])
    assert same_bits(model.scaling_, [[r["minimum"], r["maximum"]] for r in cli["scaling"]])

    # Saved from Python, predicted by linreg; saved by linreg, predicted in Python.
    model.save(tmp_path / "py.json")
    header, by_cli = read_predictions(linreg_binary("predict", data, "--model", tmp_path / "py.json"))
    assert header == "cost" and same_bits(by_cli, model.predict(frame.drop(columns="cost")))
    loaded = linreg.load(tmp_path / "cli.json")
    _, by_cli = read_predictions(linreg_binary("predict", data, "--model", tmp_path / "cli.json"))
    assert same_bits(loaded.predict(frame.drop(columns="cost")), by_cli)
    assert list(loaded.feature_names_in_) == ["width", "depth", "mass"]
    assert loaded.target_name_ == "cost" and loaded.iterations == 700

    # The two files hold the same model in the same words, the training record included.
    assert json.loads((tmp_path / "py.json").read_text()) == cli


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
    model = linreg.LinearRegression(iterations=10).fit(frame.drop(columns="cost"), frame["cost"])
    with pytest.raises(OSError, match="missing"):
        model.save(tmp_path / "missing" / "model.json")
    (tmp_path / "taken").mkdir()
    (tmp_path / "taken" / "inside").write_text("kept")
    with pytest.raises(OSError, match="taken"):  # renaming over a directory fails at commit
        model.save(tmp_path / "taken")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["taken"]  # no temporary file left
    assert (tmp_path / "taken" / "inside").read_text() == "kept"
    # linreg's files install their own SIGINT handler; Python's must be back after a save.
    model.save(tmp_path / "model.json")
    with pytest.raises(KeyboardInterrupt):
        os.kill(os.getpid(), signal.SIGINT)
        signal.sigtimedwait([], 0.0)  # gives the handler its chance before the block ends
