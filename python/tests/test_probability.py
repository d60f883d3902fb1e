"""Probabilities: Platt's sigmoids fitted to out-of-fold scores, what
predict_proba gives, and that fitting them changes no tree and that without
them nothing is calibrated."""

import json
import pickle
import re

import numpy as np
import pytest
import scipy.sparse as sp
from conftest import assert_same_models, bits
from sklearn.exceptions import NotFittedError

import wyrl
from wyrl import WYRLClassifier, _core

FAST = dict(depth=3, max_iter=500)


@pytest.fixture(scope="module")
def digits():
    """Four classes of the handwritten digits, scaled to 0..1: (X, y)."""
    from sklearn.datasets import load_digits

    X, y = load_digits(return_X_y=True)
    keep = y < 4
    return X[keep] / 16.0, y[keep]


@pytest.fixture(scope="module", params=["moons", "digits", "sparse digits"])
def calibrated(request, moons, digits):
    """(X, y, the estimator fitted with probability=True, X to score)."""
    if request.param == "moons":
        X, y, X_test, _ = moons
    else:
        X, y = digits
        X = X_test = sp.csr_matrix(X) if request.param == "sparse digits" else X
    return X, y, WYRLClassifier(probability=True, **FAST).fit(X, y), X_test


def test_rows_sum_to_1_and_agree_with_the_largest_score_on_clear_points(calibrated):
    X, y, estimator, X_test = calibrated
    p = estimator.predict_proba(X_test)
    assert p.shape == (X_test.shape[0], len(estimator.classes_)) and p.dtype == np.float64
    np.testing.assert_allclose(p.sum(axis=1), 1.0, rtol=0, atol=1e-12)
    assert np.all((p >= 0) & (p <= 1))
    np.testing.assert_array_equal(estimator.predict_log_proba(X_test), np.log(p))
    # Clear points: the half whose largest score leads the next the most.
    scores = estimator.decision_function(X_test)
    if scores.ndim == 1:
        lead = np.abs(scores)
        top = (scores > 0).astype(int)
    else:
        ordered = np.sort(scores, axis=1)
        lead = ordered[:, -1] - ordered[:, -2]
        top = scores.argmax(axis=1)
    clear = lead > np.median(lead)
    np.testing.assert_array_equal(p[clear].argmax(axis=1), top[clear])
    assert (p.argmax(axis=1) == top).mean() > 0.97


def test_the_sigmoids_are_those_of_the_out_of_fold_scores(calibrated):
    X, y, estimator, _ = calibrated
    classes, y_index = np.unique(y, return_inverse=True)
    settings = estimator._settings()
    scores = _core.out_of_fold_scores(X, y_index.astype(np.intc), len(classes), settings, 1, 0)
    tasks = 1 if len(classes) == 2 else len(classes)
    assert scores.shape == (tasks, len(y)) and estimator.probA_.shape == (tasks,)
    for t in range(tasks):
        labels = np.where(y_index == (1 if tasks == 1 else t), 1.0, -1.0)
        a, b = _core.fit_sigmoid(scores[t], labels)
        assert (a, b) == (estimator.probA_[t], estimator.probB_[t]) and a < 0
    # They are not the final trees' scores: the folds' trees did not see
    # the points they scored.
    ours = estimator.decision_function(X).reshape(len(y), -1).T
    assert not np.array_equal(bits(ours), bits(scores))


def test_the_trees_are_the_same_bytes_and_nothing_is_calibrated_without_it(digits, monkeypatch):
    X, y = digits
    calibrated = WYRLClassifier(probability=True, **FAST).fit(X, y)

    def refuse(*args):
        raise AssertionError("calibrated without probability=True")

    monkeypatch.setattr(_core, "calibrate", refuse)
    plain = WYRLClassifier(**FAST).fit(X, y)
    assert_same_models(calibrated, plain)
    np.testing.assert_array_equal(bits(calibrated.decision_function(X)), bits(plain.decision_function(X)))
    np.testing.assert_array_equal(calibrated.predict(X), plain.predict(X))
    assert not hasattr(plain, "probA_")


@pytest.mark.parametrize("n_jobs", [1, 3, -1])
def test_the_thread_count_changes_no_bit(digits, n_jobs):
    X, y = digits
    reference = WYRLClassifier(probability=True, n_models=2, n_jobs=2, **FAST).fit(X, y)
    estimator = WYRLClassifier(probability=True, n_models=2, n_jobs=n_jobs, **FAST).fit(X, y)
    np.testing.assert_array_equal(estimator.probA_, reference.probA_)
    np.testing.assert_array_equal(estimator.probB_, reference.probB_)
    np.testing.assert_array_equal(estimator.predict_proba(X), reference.predict_proba(X))


def test_pickling_and_save_keep_the_sigmoids(tmp_path, digits):
    X, y = digits
    estimator = WYRLClassifier(probability=True, **FAST).fit(X, y.astype(str))
    copy = pickle.loads(pickle.dumps(estimator))
    np.testing.assert_array_equal(copy.predict_proba(X), estimator.predict_proba(X))
    estimator.save(tmp_path / "p")
    manifest = json.loads((tmp_path / "p.json").read_text())
    assert manifest["probA"] == estimator.probA_.tolist()
    assert manifest["probB"] == estimator.probB_.tolist()
    loaded = wyrl.load(tmp_path / "p")
    assert loaded.probability
    np.testing.assert_array_equal(bits(loaded.probA_), bits(estimator.probA_))
    np.testing.assert_array_equal(bits(loaded.probB_), bits(estimator.probB_))
    # The model files hold six significant digits: the scores, and so the
    # probabilities, are close.
    np.testing.assert_allclose(loaded.predict_proba(X), estimator.predict_proba(X), atol=1e-4)
    # An estimator without sigmoids saves none, and loads without them; so
    # does a description of before the parameter.
    WYRLClassifier(**FAST).fit(X, y).save(tmp_path / "q")
    manifest = json.loads((tmp_path / "q.json").read_text())
    assert "probA" not in manifest and "probB" not in manifest
    assert not hasattr(wyrl.load(tmp_path / "q"), "probA_")
    del manifest["params"]["probability"]
    (tmp_path / "q.json").write_text(json.dumps(manifest))
    older = wyrl.load(tmp_path / "q")
    assert not older.probability and not hasattr(older, "predict_proba")


# When predict_proba is there and what it raises: (what, the estimator, the
# exception, the message's pattern). Without probability=True scikit-learn
# 1.2 raises the AttributeError that says so, later releases one that names
# the method missing, with that one as its cause.
def _unfitted():
    return WYRLClassifier(probability=True, **FAST)


def _fitted_without(moons):
    return WYRLClassifier(**FAST).fit(*moons[:2]).set_params(probability=True)


def _new_trees(moons):
    estimator = WYRLClassifier(probability=True, **FAST).fit(*moons[:2])
    estimator.models_ = estimator.models_
    return estimator


UNAVAILABLE = [
    ("probability=False", lambda m: WYRLClassifier(**FAST).fit(*m[:2]), AttributeError, "probability=False"),
    ("not fitted", lambda m: _unfitted(), NotFittedError, "not fitted"),
    ("fitted with probability=False", _fitted_without, NotFittedError, "fitted with probability=False"),
    ("trees set after the fit", _new_trees, NotFittedError, "fitted with probability=False"),
]


@pytest.mark.parametrize("what, make, error, message", UNAVAILABLE, ids=[u[0] for u in UNAVAILABLE])
def test_predict_proba_is_there_only_with_sigmoids(moons, what, make, error, message):
    estimator = make(moons)
    assert hasattr(estimator, "predict_proba") == estimator.probability
    assert hasattr(estimator, "predict_log_proba") == estimator.probability
    for method in ("predict_proba", "predict_log_proba"):
        with pytest.raises(error) as raised:
            getattr(estimator, method)(moons[2])
        said = f"{raised.value} {raised.value.__cause__}"
        assert re.search(message, said), said


def test_probability_must_be_a_boolean():
    with pytest.raises(ValueError, match="probability must be True or False, not 'yes'"):
        WYRLClassifier(probability="yes", **FAST).fit(np.zeros((4, 2)), [0, 1, 0, 1])
