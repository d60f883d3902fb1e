"""Input and files that are wrong in ways the checks of scikit-learn do not
see: paths with a NUL, broken sparse structures, sizes at the 32-bit
limits, degenerate values, descriptions that do not match their model
files, files of two saves mixed, and a refit while other threads score."""

import json
import os
import pathlib
import threading
import time

import numpy as np
import pytest
import scipy.sparse as sp
from conftest import bits, run_program, write_data_file

import wyrl
from wyrl import WYRLClassifier, WYRLSearchCV, _core

FAST = dict(depth=2, max_iter=200)


@pytest.fixture(scope="module")
def two(moons):
    return WYRLClassifier(**FAST).fit(*moons[:2])


def listing(folder):
    return {p.name: p.read_bytes() for p in pathlib.Path(folder).iterdir()}


# ---------------------------------------------------------------------------
# Paths: a NUL is refused before anything is opened; bytes and os.PathLike
# name the file they spell.

NUL_CALLS = [
    ("save", lambda e: e.save("x2\0y")),
    ("load", lambda e: wyrl.load("x2\0y")),
    ("write_model", lambda e: _core.write_model("x4\0/evil", e.models_[0][0])),
    ("write_text", lambda e: _core.write_text(b"x2\0.json", "{}")),
    ("read_model", lambda e: _core.read_model(pathlib.Path("x2\0.model1"))),
]


@pytest.mark.parametrize("call", [c for _, c in NUL_CALLS], ids=[n for n, _ in NUL_CALLS])
def test_a_nul_in_a_path_is_a_value_error_and_touches_no_file(two, tmp_path, monkeypatch, call):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "x2.model1").write_bytes(b"an earlier file\n")
    before = listing(tmp_path)
    with pytest.raises(ValueError, match="NUL"):
        call(two)
    assert listing(tmp_path) == before


@pytest.mark.parametrize("kind", [bytes, pathlib.Path, str])
def test_bytes_and_path_like_paths_name_the_files_they_spell(two, tmp_path, monkeypatch, kind):
    monkeypatch.chdir(tmp_path)
    path = kind(b"model") if kind is bytes else kind("model")
    two.save(path)
    assert sorted(listing(tmp_path)) == ["model.json", "model.model1"]
    read = _core.read_model("model.model1")
    np.testing.assert_array_equal(bits(wyrl.load(path).models_[0][0].W), bits(read.W))
    _core.write_model(kind(b"one.model1") if kind is bytes else kind("one.model1"), two.models_[0][0])
    assert (tmp_path / "one.model1").read_bytes() == (tmp_path / "model.model1").read_bytes()


# ---------------------------------------------------------------------------
# Sparse matrices whose index arrays are broken: refused before SciPy or the
# core reads them.


def _broken(fmt, fault):
    m = sp.random(8, 6, density=0.5, format=fmt, random_state=0)
    if fault == "a row start far beyond the entries":
        m.indptr[5] = 10**6
    elif fault == "decreasing row starts":
        m.indptr[3], m.indptr[4] = m.indptr[4], m.indptr[3] - 1
    elif fault == "a first row start above 0":
        m.indptr[0] = 1
    elif fault == "a negative index":
        m.indices[2] = -3
    elif fault == "an index beyond the columns":
        m.indices[2] = 10**6
    return m


SPARSE_FAULTS = [
    "a row start far beyond the entries",
    "decreasing row starts",
    "a first row start above 0",
    "a negative index",
    "an index beyond the columns",
]


@pytest.mark.parametrize("fmt", ["csr", "csc"])
@pytest.mark.parametrize("fault", SPARSE_FAULTS)
def test_a_broken_sparse_structure_is_a_value_error(fmt, fault):
    fitted = WYRLClassifier(**FAST).fit(np.random.RandomState(1).rand(8, 6), [0, 1] * 4)
    m = _broken(fmt, fault)
    arrays = [a.copy() for a in (m.indptr, m.indices, m.data)]
    search = WYRLSearchCV(depth=[0], l=[0.1], sigma=[1.0], cv=2, max_iter=20)
    calls = (
        lambda: WYRLClassifier(**FAST).fit(m, [0, 1] * 4),
        lambda: fitted.predict(m),
        lambda: search.fit(m, [0, 1] * 4),
    )
    for call in calls:
        with pytest.raises(ValueError, match="sparse matrix whose index arrays"):
            call()
    for before, after in zip(arrays, (m.indptr, m.indices, m.data)):
        np.testing.assert_array_equal(before, after)  # the caller's matrix as it was


def test_a_sparse_matrix_of_2_to_the_31_columns_is_a_value_error():
    m = sp.csr_matrix(
        (np.ones(2), np.array([0, 2**31 - 1], dtype=np.int64), np.array([0, 1, 2], dtype=np.int64)),
        shape=(2, 2**31),
    )
    with pytest.raises(ValueError, match="2147483648 features; at most 2147483646"):
        WYRLClassifier(**FAST).fit(m, [0, 1])


# ---------------------------------------------------------------------------
# The row limit: 2^31 - 1 rows of three features, all in one place.


def _rows(n):
    return np.lib.stride_tricks.as_strided(np.array([0.5, 0.25, 2.0], np.float32), (n, 3), (0, 4))


def _available_memory():
    with open("/proc/meminfo") as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["MemAvailable"].split()[0]) * 1024


def test_rows_past_the_limit_are_a_value_error():
    estimator = WYRLClassifier(depth=0, max_iter=0).fit(np.random.rand(10, 3), np.arange(10) % 2)
    with pytest.raises(ValueError, match="2147483648 samples; at most 2147483647"):
        estimator.decision_function(_rows(2**31))


@pytest.mark.skipif(
    not os.path.exists("/proc/meminfo") or _available_memory() < 14 * 2**30,
    reason="the scores of 2^31 - 1 rows and their checks need about 11 GB",
)
@pytest.mark.parametrize("n", [2**31 - 1])
def test_rows_up_to_the_limit_score_as_one_row(n):
    estimator = WYRLClassifier(depth=0, max_iter=0).fit(np.random.rand(10, 3), np.arange(10) % 2)
    one = estimator.decision_function(_rows(1))[0]
    assert one != 0
    scores = estimator.decision_function(_rows(n))
    assert scores.shape == (n,)
    # Every 4099th score (a step prime to the chunks' sizes), and the last.
    assert np.all(scores[::4099] == one) and scores[-1] == one
    del scores


# ---------------------------------------------------------------------------
# Degenerate values: they train and score, with a warning of what follows.


def test_a_sigma_of_0_in_single_precision_warns_that_every_score_is_0(moons):
    X, y, X_test, _ = moons
    for sigma in (0, 1e-50):
        with pytest.warns(UserWarning, match="is 0 in single precision: every score will be 0"):
            estimator = WYRLClassifier(sigma=sigma, **FAST).fit(X, y)
        assert not np.any(estimator.decision_function(X_test))


def _with_weight(model, value):
    state = list(model.__getstate__())
    W = np.array(state[6])
    W[0] = value
    state[6] = W
    changed = _core.Model.__new__(_core.Model)
    changed.__setstate__(tuple(state))
    return changed


def test_scores_that_are_not_finite_are_counted_in_a_warning(two, moons):
    X_test = moons[2]
    broken = WYRLClassifier(**FAST).fit(*moons[:2])
    broken.models_ = [[_with_weight(broken.models_[0][0], np.nan)]]
    with pytest.warns(UserWarning, match=f"^{len(X_test)} of the {len(X_test)} scores are not finite"):
        broken.predict(X_test)
    points = np.array(X_test[:10], dtype=np.float32)
    points[[2, 7]] = 3e38
    with pytest.warns(UserWarning, match="^2 of the 10 scores are not finite"):
        two.decision_function(points)


# ---------------------------------------------------------------------------
# The description of a save, checked against its model files.


def _saved(tmp_path, moons, change):
    X, y = moons[:2]
    labels = np.where(X[:, 0] > 0.5, 7, np.where(y > 0, 3, 5))  # three classes
    WYRLClassifier(**FAST).fit(X, labels).save(tmp_path / "p")
    manifest = json.loads((tmp_path / "p.json").read_text())
    change(manifest)
    (tmp_path / "p.json").write_text(json.dumps(manifest))
    return tmp_path / "p"


def _set(key, value):
    def change(manifest):
        manifest[key] = value

    return change


def _set_param(key, value):
    def change(manifest):
        manifest["params"][key] = value

    return change


BAD_DESCRIPTIONS = [
    ("repeated classes", _set("classes", [1, 1, 5]), "classes must be distinct"),
    ("nested classes", _set("classes", [[3], [5], [7]]), "of one kind"),
    ("classes of two kinds", _set("classes", [3, "5", 7]), "of one kind"),
    ("one class", _set("classes", [3]), "at least 2 classes"),
    (
        "a class beyond its dtype",
        lambda m: m.update(classes=[3, 5, 1000], classes_dtype="|i1"),
        "do not all fit classes_dtype \\|i1",
    ),
    ("a dtype that is none", _set("classes_dtype", "nonsense"), "is not a NumPy type"),
    ("a dtype of another kind", _set("classes_dtype", "<U1"), "does not hold classes"),
    ("a depth the files do not have", _set_param("depth", 17), "depth 17, but the model files hold trees of depth 2"),
    ("features as text", _set("n_features_in", "3"), "n_features_in must be a positive integer, not '3'"),
    ("another feature count", _set("n_features_in", 5), "is for 5 features, but the model files are for 2"),
    ("feature names of another count", _set("feature_names_in", ["a"]), "feature_names_in must be 2 strings"),
    ("an unknown parameter", _set_param("speed", 3), "no parameters \\['speed'\\]"),
    ("no models", _set_param("n_models", 0), "n_models must be a positive integer"),
    ("files of another set", _set("files", []), "files does not record the model files"),
    ("sigmoids of another count", lambda m: m.update(probA=[-1.0] * 2, probB=[0.0] * 2), "probA must be a list of 3 finite numbers"),
    ("a sigmoid that is not a number", lambda m: m.update(probA=[-1.0] * 3, probB=[0.0, "1", 0.0]), "probB must be a list of 3"),
    ("a sigmoid that is not finite", lambda m: m.update(probA=[-1.0, float("nan"), -1.0], probB=[0.0] * 3), "probA must be a list of 3 finite"),
    ("a sigmoid beyond any double", lambda m: m.update(probA=[-1.0] * 3, probB=[10**400] * 3), "probB must be"),
    ("probA without probB", _set("probA", [-1.0] * 3), "probB must be a list of 3"),
]


@pytest.mark.parametrize(
    "change, message", [b[1:] for b in BAD_DESCRIPTIONS], ids=[b[0] for b in BAD_DESCRIPTIONS]
)
def test_load_refuses_a_description_that_its_files_do_not_bear_out(tmp_path, moons, change, message):
    path = _saved(tmp_path, moons, change)
    with pytest.raises(ValueError, match=message):
        wyrl.load(path)


# ---------------------------------------------------------------------------
# One save is one set of files: what another save or WYRLTrain wrote over
# part of it is refused, and a save leaves nothing of an earlier set.


def _wyrltrain(tmp_path, moons, n, base):
    data = tmp_path / "train.data"
    write_data_file(data, *moons[:2])
    options = ["-D", 2, "-lW", 0.01, "-lT", 0.01, "-lP", 0.01, "-S", 1, "-I", 100, "-N", n]
    done = run_program("train", options + [data, base], tmp_path)
    assert done.returncode == 0, done.stdout


def test_load_refuses_model_files_of_wyrltrain_over_a_save(tmp_path, moons):
    X, y = moons[:2]
    WYRLClassifier(n_models=3, **FAST).fit(X, np.where(y > 0, "b", "a")).save(tmp_path / "p")
    _wyrltrain(tmp_path, moons, 1, tmp_path / "p")
    with pytest.raises(ValueError, match="p.model1 is not the model file that .*p.json was saved with"):
        wyrl.load(tmp_path / "p")


def _fit(moons, n_classes, n_models):
    X, y = moons[:2]
    labels = y if n_classes == 2 else np.where(X[:, 0] > 0.5, 7, np.where(y > 0, 3, 5))
    return WYRLClassifier(n_models=n_models, **FAST).fit(X, labels)


# (what was at p before, the estimator saved over it, the files after)
RESAVED = [
    ("3 models, then 2", (2, 3), (2, 2), ["p.json", "p.model1", "p.model2"]),
    ("3 classes, then 2", (3, 2), (2, 1), ["p.json", "p.model1"]),
    ("2 classes, then 3", (2, 2), (3, 1), ["p.0.model1", "p.1.model1", "p.2.model1", "p.json"]),
    ("WYRLTrain -N 3, then 1 model", "WYRLTrain", (2, 1), ["p.json", "p.model1", "train.data"]),
]


@pytest.mark.parametrize(
    "earlier, saved, after", [r[1:] for r in RESAVED], ids=[r[0] for r in RESAVED]
)
def test_a_save_replaces_every_file_of_an_earlier_set(tmp_path, moons, earlier, saved, after):
    if earlier == "WYRLTrain":
        _wyrltrain(tmp_path, moons, 3, tmp_path / "p")
    else:
        _fit(moons, *earlier).save(tmp_path / "p")
    estimator = _fit(moons, *saved)
    estimator.save(tmp_path / "p")
    assert sorted(listing(tmp_path)) == after
    loaded = wyrl.load(tmp_path / "p")
    np.testing.assert_array_equal(loaded.predict(moons[2]), estimator.predict(moons[2]))


# ---------------------------------------------------------------------------
# A refit while other threads score: each call scores with the trees and
# classes of one fit.


def test_calls_during_a_refit_use_the_trees_and_classes_of_one_fit(moons):
    X, y, X_test, _ = moons
    X_test = X_test[:3000]
    labels = {2: np.where(y > 0, "a", "b"), 3: np.where(X[:, 0] > 0.5, "x", np.where(y > 0, "y", "z"))}
    estimator = WYRLClassifier(depth=1, max_iter=20).fit(X, labels[2])
    stop = time.monotonic() + 2.0
    faults = []

    def score():
        while time.monotonic() < stop:
            scores = estimator.decision_function(X_test)
            if scores.shape not in ((len(X_test),), (len(X_test), 3)):
                faults.append(scores.shape)
            predicted = set(estimator.predict(X_test))
            if not (predicted <= {"a", "b"} or predicted <= {"x", "y", "z"}):
                faults.append(predicted)

    threads = [threading.Thread(target=score) for _ in range(3)]
    for t in threads:
        t.start()
    refits = 0
    while time.monotonic() < stop:
        estimator.fit(X, labels[2 + refits % 2])
        refits += 1
    for t in threads:
        t.join()
    assert refits > 2 and faults == []
