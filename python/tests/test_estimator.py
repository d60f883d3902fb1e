"""The estimator on its own: parameters, the two-class mapping, one
against the rest, ensembles, the kinds of input, pickling to the bit,
thread counts and the errors of bad input."""

import pickle

import numpy as np
import pytest
import scipy.sparse as sp
from conftest import assert_same_models, bits, model_bits
from sklearn.base import clone
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import wyrl
from wyrl import WYRLClassifier, _core

FAST = dict(depth=3, max_iter=1000)


@pytest.fixture(scope="module")
def digits():
    """Four classes of the handwritten digits that scikit-learn ships,
    scaled to 0..1: (X, y)."""
    from sklearn.datasets import load_digits

    X, y = load_digits(return_X_y=True)
    keep = y < 4
    return X[keep] / 16.0, y[keep]


def test_parameters_are_the_console_settings_with_their_defaults():
    estimator = WYRLClassifier()
    assert estimator.get_params() == dict(
        depth=3, lW=0.01, lTheta=0.01, lThetaPrime=0.01, sigma=1.0, max_iter=15000, n_models=1,
        random_state=1, n_jobs=None, probability=False, class_weight=None,
    )  # fmt: skip
    estimator.set_params(depth=5, n_models=3)
    assert clone(estimator).get_params()["depth"] == 5


def test_two_classes_map_the_second_class_to_plus_one(moons):
    X, y = moons[:2]
    reference = WYRLClassifier(**FAST).fit(X, y)
    for labels in (np.where(y > 0, "b", "a"), np.where(y > 0, 7, 3), y > 0):
        estimator = WYRLClassifier(**FAST).fit(X, labels)
        assert_same_models(estimator, reference)
        np.testing.assert_array_equal(estimator.classes_, np.unique(labels))
        np.testing.assert_array_equal(
            estimator.predict(moons[2]), estimator.classes_[(reference.predict(moons[2]) > 0) * 1]
        )


def test_one_against_the_rest_is_each_class_trained_alone(digits):
    X, y = digits
    estimator = WYRLClassifier(n_models=2, **FAST).fit(X, y)
    scores = estimator.decision_function(X)
    assert scores.shape == (len(y), 4) and scores.dtype == np.float32
    np.testing.assert_array_equal(estimator.predict(X), estimator.classes_[scores.argmax(axis=1)])
    assert estimator.score(X, y) > 0.95
    for k in range(4):
        alone = WYRLClassifier(n_models=2, **FAST).fit(X, np.where(y == k, 1, -1))
        assert model_bits(alone)[0] == model_bits(estimator)[k]
        np.testing.assert_array_equal(bits(alone.decision_function(X)), bits(scores[:, k]))


def test_an_ensemble_scores_by_the_mean_in_double_precision(moons):
    X, y, X_test, _ = moons
    estimator = WYRLClassifier(n_models=4, **FAST).fit(X, y)
    singles = [_core.decision(X_test, [[m]], 0)[0] for m in estimator.models_[0]]
    total = singles[0].astype(np.float64)
    for s in singles[1:]:
        total = total + s
    expected = (total / 4).astype(np.float32)
    np.testing.assert_array_equal(bits(estimator.decision_function(X_test)), bits(expected))
    # Run j continues the stream of run j - 1: its first model is the
    # model of one run alone.
    one = WYRLClassifier(n_models=1, **FAST).fit(X, y)
    np.testing.assert_array_equal(bits(one.models_[0][0].W), bits(estimator.models_[0][0].W))


# Scoring takes the same inputs as fitting; every kind gives the same bits.
SCORED = {
    "float64": lambda X: X,
    "float32": lambda X: X.astype(np.float32),
    "fortran order": lambda X: np.asfortranarray(X),
    "rows reversed twice": lambda X: X[::-1][::-1],
    "read-only": lambda X: np.frombuffer(X.astype(np.float32).tobytes(), np.float32).reshape(X.shape),
    "csr": sp.csr_matrix,
    "csc": sp.csc_matrix,
    "coo": sp.coo_matrix,
    "csr, 64-bit indices": lambda X: _wide(sp.csr_matrix(X)),
    "csr, unsorted": lambda X: _unsorted(sp.csr_matrix(X)),
}


def _wide(m):
    m.indptr = m.indptr.astype(np.int64)
    m.indices = m.indices.astype(np.int64)
    return m


def _unsorted(m):
    # Every row's entries reversed: the same matrix, stored out of order.
    rows = [m.indices[m.indptr[i] : m.indptr[i + 1]][::-1] for i in range(m.shape[0])]
    data = [m.data[m.indptr[i] : m.indptr[i + 1]][::-1] for i in range(m.shape[0])]
    out = sp.csr_matrix((np.concatenate(data), np.concatenate(rows), m.indptr), shape=m.shape)
    out.has_sorted_indices = False
    return out


@pytest.mark.parametrize("given", SCORED)
def test_every_kind_of_input_scores_the_same(moons, given):
    X, y, X_test, _ = moons
    estimator = WYRLClassifier(**FAST).fit(X, y)
    expected = bits(estimator.decision_function(X_test))
    np.testing.assert_array_equal(bits(estimator.decision_function(SCORED[given](X_test))), expected)


def test_sparse_points_without_the_zeros_train_and_score(digits):
    X, y = digits
    dense = WYRLClassifier(**FAST).fit(X, y)
    sparse = WYRLClassifier(**FAST).fit(sp.csr_matrix(X), y)
    # Dropping the zeros changes the order of additions, not the model.
    assert sparse.score(X, y) > 0.95
    np.testing.assert_allclose(
        sparse.decision_function(sp.csr_matrix(X)), sparse.decision_function(X), atol=1e-4
    )
    assert (dense.predict(X) == sparse.predict(X)).mean() > 0.97


def test_pickling_keeps_every_bit(digits):
    X, y = digits
    estimator = WYRLClassifier(n_models=2, **FAST).fit(X, y)
    copy = pickle.loads(pickle.dumps(estimator))
    assert_same_models(copy, estimator)
    np.testing.assert_array_equal(bits(copy.decision_function(X)), bits(estimator.decision_function(X)))
    model = copy.models_[1][0]
    assert (model.depth, model.num_leaves, model.dim) == (3, 8, 65)
    assert model.W.shape == (15, 65) and model.Theta.shape == (7, 65)
    with pytest.raises(ValueError):
        model.W[0, 0] = 1.0  # the trees are read-only


@pytest.mark.parametrize("n_jobs", [1, 2, -1, 64])
def test_the_thread_count_changes_no_bit(digits, n_jobs):
    X, y = digits
    reference = WYRLClassifier(n_models=3, **FAST).fit(X, y)
    estimator = WYRLClassifier(n_models=3, n_jobs=n_jobs, **FAST).fit(X, y)
    assert_same_models(estimator, reference)
    np.testing.assert_array_equal(
        bits(estimator.decision_function(X)), bits(reference.decision_function(X))
    )


def test_random_state_seeds_the_stream(moons):
    X, y = moons[:2]
    one = WYRLClassifier(**FAST).fit(X, y)
    zero = WYRLClassifier(random_state=0, **FAST).fit(X, y)
    assert_same_models(zero, one)  # the C library's srand(0) is srand(1)
    two = WYRLClassifier(random_state=2, **FAST).fit(X, y)
    assert not np.array_equal(bits(two.models_[0][0].W), bits(one.models_[0][0].W))
    drawn = WYRLClassifier(random_state=np.random.RandomState(5), **FAST).fit(X, y)
    again = WYRLClassifier(random_state=np.random.RandomState(5), **FAST).fit(X, y)
    assert_same_models(drawn, again)
    WYRLClassifier(random_state=None, **FAST).fit(X, y)


def test_it_works_in_pipelines_and_searches(moons):
    X, y, X_test, y_test = moons
    pipeline = make_pipeline(StandardScaler(), WYRLClassifier(max_iter=300))
    search = GridSearchCV(pipeline, {"wyrlclassifier__depth": [1, 3]}, cv=3).fit(X[:600], y[:600])
    assert search.best_params_["wyrlclassifier__depth"] == 3
    assert search.score(X_test, y_test) > 0.9


def _bad_sparse():
    m = sp.csr_matrix(np.eye(3))
    m.indices[1] = 7  # an entry beyond the row
    return m


# Input that scikit-learn refuses with a ValueError naming the problem:
# (what, X for fit, y, the message's pattern).
BAD_FIT = [
    ("NaN", [[0.0, np.nan], [1.0, 2.0]], [0, 1], "Input X contains NaN"),
    ("infinity", [[0.0, np.inf], [1.0, 2.0]], [0, 1], "infinity"),
    ("too large for single precision", [[0.0, 1e300], [1.0, 2.0]], [0, 1], "too large"),
    ("NaN in a sparse matrix", sp.csr_matrix([[0.0, np.nan], [1.0, 2.0]]), [0, 1], "NaN"),
    ("a broken sparse matrix", _bad_sparse(), [0, 1, 1], "sparse matrix"),
    ("one class", [[0.0], [1.0]], [4, 4], "only one class"),
    ("1-D X", [0.0, 1.0], [0, 1], "Expected 2D array"),
    ("3-D X", np.zeros((2, 2, 2)), [0, 1], "dim 3"),
    ("no samples", np.zeros((0, 2)), [], "0 sample"),
    ("no features", np.zeros((2, 0)), [0, 1], "0 feature"),
    ("labels of another length", [[0.0], [1.0]], [0, 1, 1], "inconsistent numbers of samples"),
    ("continuous labels", [[0.0], [1.0]], [0.5, 1.5], "Unknown label type"),
    ("NaN labels", [[0.0], [1.0]], [0.0, np.nan], "Input y contains NaN"),
    ("complex X", np.array([[1 + 1j], [2 + 0j]]), [0, 1], "Complex data not supported"),
    ("text X", [["a"], ["b"]], [0, 1], "could not convert"),
]


@pytest.mark.parametrize("what, X, y, message", BAD_FIT, ids=[b[0] for b in BAD_FIT])
def test_bad_input_for_fit_raises_value_error(what, X, y, message):
    with pytest.raises(ValueError, match=message):
        WYRLClassifier(**FAST).fit(X, y)


BAD_SCORING = [
    ("NaN", [[0.0, np.nan]], "Input X contains NaN"),
    ("infinity", [[np.inf, 0.0]], "infinity"),
    ("another feature count", [[0.0, 1.0, 2.0]], "X has 3 features, but WYRLClassifier is expecting 2"),
    ("1-D X", [0.0, 1.0], "Expected 2D array"),
]


@pytest.mark.parametrize("what, X, message", BAD_SCORING, ids=[b[0] for b in BAD_SCORING])
def test_bad_input_for_scoring_raises_value_error(moons, what, X, message):
    estimator = WYRLClassifier(max_iter=50).fit(moons[0][:100], moons[1][:100])
    for method in (estimator.predict, estimator.decision_function, estimator.score):
        args = (X, np.ones(len(X))) if method == estimator.score else (X,)
        with pytest.raises(ValueError, match=message):
            method(*args)


# Rows of float32 values are scored where they lie and their values checked
# after: a value that is not finite in any place, in any chunk of rows, for
# any class and model, is still an error.
@pytest.mark.parametrize(
    "value, message", [(np.nan, "NaN"), (np.inf, "infinity"), (-np.inf, "infinity")]
)
def test_values_that_are_not_finite_are_found_in_rows_scored_in_place(digits, value, message):
    X, y = digits
    estimator = WYRLClassifier(depth=2, max_iter=200, n_models=2).fit(X, y)
    points = np.tile(X, (3, 1)).astype(np.float32)  # several chunks of rows
    assert points.flags.c_contiguous
    last = points.shape[0] - 1
    for row, column in ((0, 0), (last // 2, 17), (last, points.shape[1] - 1)):
        bad = points.copy()
        bad[row, column] = value
        with pytest.raises(ValueError, match=f"Input X contains {message}"):
            estimator.decision_function(bad)


def test_finite_values_whose_scores_overflow_are_no_error(digits):
    X, y = digits
    estimator = WYRLClassifier(**FAST).fit(X, y)
    points = X.astype(np.float32)
    points[5] = 3e38
    scores = estimator.decision_function(points)
    assert not np.all(np.isfinite(scores[5]))
    copied = estimator.decision_function(points.astype(np.float64))
    np.testing.assert_array_equal(bits(scores), bits(copied))


# Parameters that cannot be trained: (parameters, the message's pattern).
BAD_PARAMETERS = [
    (dict(depth=31), "depth must be a depth from 0 to 30, not 31"),
    (dict(depth=-1), "depth must be a depth from 0 to 30"),
    (dict(depth=2.5), "depth must be an integer"),
    (dict(depth=2**40), "depth must fit a 32-bit integer"),
    (dict(lW=0), "lW must be a positive number"),
    (dict(lTheta=-0.1), "lTheta must be a positive number"),
    (dict(lThetaPrime=float("nan")), "lThetaPrime must be a finite number"),
    (dict(lW=1e-50), "lW must be a positive number"),  # 0 in single precision
    (dict(lW=float("inf")), "lW must be a finite number"),
    (dict(sigma=1e39), "sigma must be a finite number in single precision"),
    (dict(sigma="1"), "sigma must be a real number"),
    (dict(max_iter=5), "max_iter must be 0 or at least 10 when the depth is above 0"),
    (dict(max_iter=-1), "max_iter must not be negative"),
    (dict(n_models=0), "n_models must be at least 1"),
    (dict(random_state=-1), "random_state must be from 0 to 4294967295"),
    (dict(random_state="seed"), "random_state must be an integer"),
    (dict(n_jobs=0), "n_jobs must be None or a non-zero integer"),
    (dict(depth=30), "more parameters than 32-bit counts hold"),
]


@pytest.mark.parametrize("parameters, message", BAD_PARAMETERS, ids=[str(p) for p, _ in BAD_PARAMETERS])
def test_bad_parameters_raise_value_error(parameters, message):
    with pytest.raises(ValueError, match=message):
        WYRLClassifier(**parameters).fit(np.zeros((4, 40)), [0, 1, 0, 1])


def test_zero_iterations_keep_the_random_start(moons):
    X, y = moons[:2]
    estimator = WYRLClassifier(max_iter=0).fit(X, y)
    assert estimator.n_iter_ == 0
    assert np.all(np.abs(estimator.models_[0][0].W) <= 1)


def test_load_names_the_estimator_it_restores(tmp_path, digits):
    X, y = digits
    estimator = WYRLClassifier(n_models=2, **FAST).fit(X, y.astype(str))
    estimator.save(tmp_path / "digits")
    loaded = wyrl.load(tmp_path / "digits")
    assert loaded.classes_.dtype == estimator.classes_.dtype
    assert list(loaded.classes_) == ["0", "1", "2", "3"]
    assert loaded.n_features_in_ == 64 and loaded.n_iter_ == 1000
    assert (loaded.predict(X) == estimator.predict(X)).mean() > 0.99
    first = wyrl.load(tmp_path / "digits", n_models=1)
    assert [len(task) for task in first.models_] == [1, 1, 1, 1]


def test_the_module_trains_on_labels_of_plus_and_minus_one_only(moons):
    X, y = moons[:2]
    targets = np.where(y > 0, 1.0, -1.0).astype(np.float32)[np.newaxis, :].copy()
    targets[0, 7] = 2.0
    settings = WYRLClassifier(**FAST)._settings()
    with pytest.raises(ValueError, match=r"targets must be \+1 or -1, not 2\.0+ \(task 0, sample 7\)"):
        _core.fit(X, targets, settings, 1, 0)
