"""Training on rows where they lie and on rows fetched: fit on float32
rows (in memory, np.memmap, np.load(mmap_mode="r")) trains on them without
a copy, _core.fit_rows on the rows of a file through a data source, and
_core.fit_fetched on rows that a callable gives, all with the bits of fit
on the rows converted."""

import threading

import numpy as np
import pytest

from wyrl import WYRLClassifier, _core

from conftest import assert_same_models, model_bits

FAST = dict(depth=3, max_iter=400)


@pytest.fixture(scope="module")
def data(moons):
    X, y = moons[:2]
    return X, y


@pytest.fixture(scope="module")
def expected(data):
    """The models of fit on float64 rows, which it converts."""
    X, y = data
    return WYRLClassifier(**FAST).fit(X, y)


LAID_OUT = {
    "float32 in memory": lambda X, path: X.astype(np.float32),
    "np.load with mmap_mode='r'": lambda X, path: _saved(X, path),
    "np.memmap": lambda X, path: _memmap(X, path),
    "rows of a wider array": lambda X, path: np.hstack([X, X]).astype(np.float32)[:, : X.shape[1]],
}


def _saved(X, path):
    np.save(path / "X.npy", X.astype(np.float32))
    return np.load(path / "X.npy", mmap_mode="r")


def _memmap(X, path):
    rows = np.memmap(path / "X.bin", dtype=np.float32, mode="w+", shape=X.shape)
    rows[:] = X
    rows.flush()
    return np.memmap(path / "X.bin", dtype=np.float32, mode="r", shape=X.shape)


@pytest.mark.parametrize("laid_out", LAID_OUT)
def test_fit_on_float32_rows_gives_the_bits_of_the_rows_converted(data, expected, tmp_path, laid_out):
    X, y = data
    rows = LAID_OUT[laid_out](X, tmp_path)
    assert_same_models(WYRLClassifier(**FAST).fit(rows, y), expected)


def test_probabilities_and_classes_on_rows_where_they_lie():
    from sklearn.datasets import load_digits

    X, y = load_digits(return_X_y=True)
    X, y = X[y < 3] / 16.0, y[y < 3]
    parameters = dict(depth=2, max_iter=200, probability=True)
    converted = WYRLClassifier(**parameters).fit(X, y)
    in_place = WYRLClassifier(**parameters).fit(X.astype(np.float32), y)
    assert_same_models(in_place, converted)
    np.testing.assert_array_equal(in_place.predict_proba(X), converted.predict_proba(X))


def test_values_that_are_not_finite_are_found_in_rows_trained_in_place(data):
    X, y = data
    rows = X.astype(np.float32)
    rows[17, 1] = np.nan
    with pytest.raises(ValueError, match="Input X contains NaN"):
        WYRLClassifier(**FAST).fit(rows, y)


@pytest.mark.parametrize("mapped, stretch", [(True, 16), (False, 1), (True, 3)])
def test_rows_of_a_file_give_the_bits_of_fit(data, tmp_path, mapped, stretch):
    X, y = data
    labels = np.where(y > 0, 1.0, -1.0).astype(np.float32)
    estimator = WYRLClassifier(n_models=2, **FAST).fit(X, y)
    rows = _saved(X, tmp_path)
    models = _core.fit_rows(rows, labels, estimator._settings(), 1, 0, None, mapped, stretch)
    assert [[(m.W.tobytes(), m.ThetaPrime.tobytes(), m.Theta.tobytes()) for m in models]] == (
        model_bits(estimator)
    )


class Fetcher:
    """Rows, labels and weights of samples, fetched: each call's indices
    are recorded, with the thread that asked; with pieces, each answer is a
    list of that many arrays (some empty), their rows one after another."""

    def __init__(self, X, labels, weights=None, pieces=None):
        self.X, self.labels, self.weights = X.astype(np.float32), labels, weights
        self.pieces = pieces
        self.calls = []
        self.threads = set()

    def __call__(self, indices):
        assert indices.dtype == np.int64 and np.all(np.diff(indices) > 0)
        self.calls.append(len(indices))
        self.threads.add(threading.get_ident())
        weights = None if self.weights is None else self.weights[indices]
        answer = self.X[indices], self.labels[indices], weights
        if self.pieces is None:
            return answer
        return [None if a is None else np.array_split(a, self.pieces) for a in answer]


@pytest.mark.parametrize(
    "stretch, request_rows, in_flight, pieces",
    [(1, 0, 1, None), (8, 0, 1, None), (16, 1, 1, None), (5, 37, 1, None), (3, 0, 4, None),
     (8, 11, 2, 3)],
)
@pytest.mark.parametrize("weighted", [False, True])
def test_fetched_rows_give_the_bits_of_fit(data, stretch, request_rows, in_flight, pieces,
                                           weighted):
    X, y = data
    labels = np.where(y > 0, 1.0, -1.0).astype(np.float32)
    weights = np.linspace(0.5, 2.0, len(y)).astype(np.float32) if weighted else None
    estimator = WYRLClassifier(n_models=2, **FAST).fit(X, y, sample_weight=weights)
    fetch = Fetcher(X, labels, weights, pieces)
    models = _core.fit_fetched(
        fetch, X.shape[0], X.shape[1], weighted, estimator._settings(), 1, 0, stretch, request_rows,
        in_flight,
    )
    assert [[(m.W.tobytes(), m.ThetaPrime.tobytes(), m.Theta.tobytes()) for m in models]] == (
        model_bits(estimator)
    )
    assert fetch.calls and (request_rows == 0 or max(fetch.calls) <= request_rows)


@pytest.mark.parametrize("in_flight", [1, 4])
def test_an_exception_of_fetch_stops_the_training(data, in_flight):
    X, y = data
    labels = np.where(y > 0, 1.0, -1.0).astype(np.float32)
    settings = WYRLClassifier(**FAST)._settings()
    asked = []

    def fetch(indices):
        asked.append(len(indices))
        if len(asked) >= 3:  # from the third call on, whichever thread it is on
            raise KeyError("the rows went away")
        return X[indices].astype(np.float32), labels[indices], None

    with pytest.raises(KeyError, match="the rows went away"):
        _core.fit_fetched(fetch, X.shape[0], X.shape[1], False, settings, 1, 0, 4, 0, in_flight)

    def bad_labels(indices):
        return X[indices].astype(np.float32), np.zeros(len(indices), np.float32), None

    with pytest.raises(ValueError, match="labels of \\+1 or -1"):
        _core.fit_fetched(bad_labels, X.shape[0], X.shape[1], False, settings, 1, 0)
