"""The estimator against the console programs, run as real processes: fit
writes the model files that WYRLTrain writes, decision_function gives the
scores that WYRLPredict writes, and model files go both ways."""

import os

import numpy as np
import pytest
import scipy.sparse as sp
from conftest import EXAMPLES, bits, output_text, run_program, write_data_file

import wyrl
from wyrl import _core

MOONS_TRAIN = os.path.join(EXAMPLES, "moons.train")
MOONS_TEST = os.path.join(EXAMPLES, "moons.test")

# Settings as the estimator's parameters and as WYRLTrain's options.
SETTINGS = [
    dict(depth=3, lW=0.01, lTheta=0.01, lThetaPrime=0.01, sigma=1.0, max_iter=2000, n_models=3),
    dict(depth=0, lW=0.1, lTheta=0.1, lThetaPrime=0.1, sigma=10.0, max_iter=500, n_models=2),
    dict(depth=5, lW=0.001, lTheta=0.01, lThetaPrime=0.1, sigma=0.5, max_iter=1000, n_models=1),
]


def options(settings):
    s = settings
    return [
        "-D", s["depth"], "-lW", s["lW"], "-lT", s["lTheta"], "-lP", s["lThetaPrime"],
        "-S", s["sigma"], "-I", s["max_iter"], "-N", s["n_models"],
    ]  # fmt: skip


def read(path):
    with open(path, "rb") as f:
        return f.read()


@pytest.fixture(scope="module", params=range(len(SETTINGS)), ids=lambda i: f"settings{i}")
def console_models(request, tmp_path_factory):
    """WYRLTrain's model files of a setting on the example: (settings,
    folder, base name)."""
    settings = SETTINGS[request.param]
    folder = tmp_path_factory.mktemp("console")
    done = run_program("train", options(settings) + [MOONS_TRAIN, "console"], folder)
    assert done.returncode == 0, done.stdout
    return settings, folder, "console"


# The same points and labels handed over in the ways a user may hold them.
INPUTS = {
    "float64": lambda X, y: (X, y),
    "float32": lambda X, y: (X.astype(np.float32), y),
    "fortran order": lambda X, y: (np.asfortranarray(X.astype(np.float32)), y),
    "strided": lambda X, y: (np.repeat(X, 2, axis=1)[:, ::2], y),
    "lists": lambda X, y: (X.tolist(), y.tolist()),
    "string labels": lambda X, y: (X, np.where(y > 0, "yes", "no")),
    # Every entry stored: the sparse points then add in the dense order.
    "csr": lambda X, y: (sp.csr_matrix(X), y),
    "csc float32": lambda X, y: (sp.csc_matrix(X.astype(np.float32)), y),
}


@pytest.mark.parametrize("given", INPUTS)
def test_fit_writes_the_model_files_of_wyrltrain(console_models, moons, tmp_path, given):
    settings, folder, base = console_models
    X, y = INPUTS[given](*moons[:2])
    estimator = wyrl.WYRLClassifier(**settings).fit(X, y)
    written = estimator.save(tmp_path / "python")
    assert len(written) == settings["n_models"] + 1  # and the description
    for j in range(1, settings["n_models"] + 1):
        assert read(tmp_path / f"python.model{j}") == read(folder / f"{base}.model{j}"), j


def test_scores_are_those_wyrlpredict_writes(console_models, moons, tmp_path):
    settings, folder, base = console_models
    n = settings["n_models"]
    X_test = moons[2]
    # Models the programs wrote, and models the estimator wrote: the
    # predictor and the loaded estimator score each set alike.
    wyrl.WYRLClassifier(**settings).fit(*moons[:2]).save(tmp_path / "python")
    for source, name in ((folder, base), (tmp_path, "python")):
        done = run_program("predict", [name, MOONS_TEST, "-N", n, "-E", 1], source)
        assert done.returncode == 0, done.stdout
        loaded = wyrl.load(source / name)
        assert list(loaded.classes_) == [-1, 1]
        assert len(loaded.models_[0]) == n
        for j, model in enumerate(loaded.models_[0], start=1):
            scores = _core.decision(X_test, [[model]], 0)[0]
            assert output_text(scores) == read(source / f"{name}.output{j}").decode(), j
        ensemble = loaded.decision_function(X_test)
        assert ensemble.dtype == np.float32
        assert output_text(ensemble) == read(source / f"{name}.outputE").decode()
        labels = np.where(loaded.predict(X_test) > 0, 1, -1)
        np.testing.assert_array_equal(labels, np.where(ensemble > 0, 1, -1))


def _unaligned(X):
    """X as float32 values one byte off the alignment of a float."""
    raw = np.frombuffer(b"\0" + np.ascontiguousarray(X, np.float32).tobytes(), np.uint8)
    return raw[1:].view(np.float32).reshape(X.shape)


# The layouts of scoring: rows of floats are scored where they lie, the
# constant 1 implied; the others are copied with the 1 stored.
LAYOUTS = {
    "float32": lambda X: X,
    "float32 rows of a wider array": lambda X: np.hstack([X, X])[:, : X.shape[1]],
    "float64": lambda X: X.astype(np.float64),
    "fortran order": np.asfortranarray,
    "unaligned float32": _unaligned,
}


# Points of 3, 4, 5, 8 and 17 values with the 1: the 1 ends the last block
# of four (4, 8) or falls in the tail of the dot products.
@pytest.mark.parametrize("features", [2, 3, 4, 7, 16])
def test_every_layout_scores_what_wyrlpredict_writes(tmp_path, features):
    rng = np.random.RandomState(features)
    X = rng.uniform(-1, 1, size=(2500, features)).astype(np.float32)
    y = np.where(np.sin(3 * X[:, 0]) + X[:, -1] * X[:, features // 2] > 0, 1, -1)
    write_data_file(tmp_path / "points", X, y)
    settings = dict(depth=4, lW=0.01, lTheta=0.01, lThetaPrime=0.01, sigma=1.0, max_iter=500,
                    n_models=2)  # fmt: skip
    done = run_program("train", options(settings) + ["points", "console"], tmp_path)
    assert done.returncode == 0, done.stdout
    done = run_program("predict", ["console", "points", "-N", 2, "-E", 1], tmp_path)
    assert done.returncode == 0, done.stdout
    loaded = wyrl.load(tmp_path / "console")
    expected = loaded.decision_function(X.astype(np.float64))
    for layout, arrange in LAYOUTS.items():
        points = arrange(X)
        assert points.flags.aligned == (layout != "unaligned float32"), layout
        for j, model in enumerate(loaded.models_[0], start=1):
            scores = _core.decision(points, [[model]], 0)[0]
            assert output_text(scores) == read(tmp_path / f"console.output{j}").decode(), layout
        ensemble = loaded.decision_function(points)
        np.testing.assert_array_equal(bits(ensemble), bits(expected), err_msg=layout)
        assert output_text(ensemble) == read(tmp_path / "console.outputE").decode(), layout


def three_blobs():
    rng = np.random.RandomState(3)
    centres = np.array([[0.0, 0.0], [2.0, 0.5], [1.0, 2.0]])
    y = np.repeat(np.array(["red", "green", "blue"]), 60)
    X = centres[np.repeat(np.arange(3), 60)] + rng.normal(scale=0.6, size=(180, 2))
    return X.astype(np.float32), y


def test_each_class_is_the_wyrltrain_run_of_that_class_against_the_rest(tmp_path):
    X, y = three_blobs()
    settings = dict(depth=2, lW=0.01, lTheta=0.01, lThetaPrime=0.01, sigma=1.0, max_iter=800,
                    n_models=2)  # fmt: skip
    estimator = wyrl.WYRLClassifier(**settings).fit(X, y)
    estimator.save(tmp_path / "colours")
    scores = estimator.decision_function(X)
    assert scores.shape == (180, 3)
    loaded = wyrl.load(tmp_path / "colours")
    np.testing.assert_array_equal(loaded.classes_, estimator.classes_)
    assert loaded.get_params() == estimator.get_params()
    loaded_scores = loaded.decision_function(X)
    for k, colour in enumerate(estimator.classes_):
        data = tmp_path / f"{colour}.train"
        write_data_file(data, X, np.where(y == colour, 1, -1))
        done = run_program("train", options(settings) + [data, colour], tmp_path)
        assert done.returncode == 0, done.stdout
        for j in (1, 2):
            assert read(tmp_path / f"colours.{k}.model{j}") == read(tmp_path / f"{colour}.model{j}")
        done = run_program("predict", [colour, data, "-N", 2, "-E", 1], tmp_path)
        assert done.returncode == 0, done.stdout
        assert output_text(loaded_scores[:, k]) == read(tmp_path / f"{colour}.outputE").decode()


def test_model_files_that_cannot_be_used_raise(tmp_path):
    with pytest.raises(FileNotFoundError, match="model1"):
        wyrl.load(tmp_path / "missing")
    with open(tmp_path / "broken.model1", "w") as f:
        f.write("3 4\n0.1 0.1 0.1 1\n1 2 3\n")
    with pytest.raises(ValueError, match="Invalid model file"):
        wyrl.load(tmp_path / "broken")
    estimator = wyrl.WYRLClassifier(max_iter=50).fit([[0.0], [1.0]], [0, 1])
    with pytest.raises(OSError, match="Error in opening file"):
        estimator.save(tmp_path / "no such folder" / "model")
