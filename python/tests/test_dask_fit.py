"""fit on a Dask array, trained from the blocks where the workers hold
them: the bytes of fit on the same data in memory for any blocks, depth,
stretch, requests in flight and thread count, one task a worker a request, and a fetch that
fails (or a worker that dies) never leaves a wrong model."""

import os
import time

import numpy as np
import pytest
from conftest import model_bits

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("dask.distributed")

import wyrl.dask  # noqa: E402
from wyrl import WYRLClassifier, _dask_fit  # noqa: E402


def local_cluster(processes):
    # Threads of this process talk in memory; processes over the loopback.
    where = dict(host="127.0.0.1") if processes else {}
    return distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=processes,
        dashboard_address=None,
        silence_logs=40,  # errors only
        **where,
    )


@pytest.fixture(scope="module")
def client():
    with local_cluster(False) as cluster, distributed.Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def data(moons):
    X, y = moons[:2]
    return X[:600], y[:600]


# rows: the samples (a prefix of the data); chunks: X's blocks of rows;
# in_flight: the requests at once (None: the default).
CASES = {
    "even blocks": dict(rows=600, chunks=100, depth=3, stretch=None, n_jobs=1, in_flight=None),
    "uneven blocks, stretch 1": dict(rows=600, chunks=(37, 263, 1, 299), depth=2, stretch=1,
                                     n_jobs=2, in_flight=None),
    "blocks of one row": dict(rows=120, chunks=1, depth=1, stretch=7, n_jobs=None, in_flight=2),
    "one block, depth 0": dict(rows=600, chunks=600, depth=0, stretch=3, n_jobs=1, in_flight=1),
    "depth 5, all threads": dict(rows=600, chunks=(250, 350), depth=5, stretch=40, n_jobs=-1,
                                 in_flight=8),
}


def counted(monkeypatch, cls, name, calls):
    method = getattr(cls, name)

    def count(self, *args):
        calls.append(name)
        return method(self, *args)

    monkeypatch.setattr(cls, name, count)


@pytest.mark.parametrize("case", CASES)
def test_fit_on_blocks_gives_the_bytes_of_fit_in_memory(client, data, case, monkeypatch):
    c = CASES[case]
    X, y = data[0][: c["rows"]], data[1][: c["rows"]]
    parameters = dict(depth=c["depth"], max_iter=200, n_models=2, n_jobs=c["n_jobs"])
    blocks = da.from_array(X, chunks=(c["chunks"], 1))  # rechunked to whole rows
    calls = []
    counted(monkeypatch, _dask_fit._WorkerRows, "_fetch", calls)
    counted(monkeypatch, _dask_fit._HeldBlocks, "take", calls)
    fitted = wyrl.dask.fit(
        WYRLClassifier(**parameters), blocks, da.from_array(y, chunks=50), stretch=c["stretch"],
        in_flight=c["in_flight"],
    )
    expected = WYRLClassifier(**parameters).fit(X, y)
    assert model_bits(fitted) == model_bits(expected)
    assert fitted.n_features_in_ == 2 and fitted.classes_.tolist() == expected.classes_.tolist()
    # Each run asks for a stretch's rows a request, one call a worker each.
    stretch = c["stretch"] or _dask_fit.default_stretch(len(y), 200)
    requests, takes = calls.count("_fetch"), calls.count("take")
    assert requests == 2 * -(-200 // stretch) and requests <= takes <= 2 * requests


@pytest.mark.parametrize(
    "weights",
    [dict(class_weight="balanced", kind=str), dict(class_weight={0: 2.0}, sample_weight=True)],
)
def test_classes_and_weights_from_blocks_give_the_estimator_of_fit(client, data, weights):
    X, y = data
    labels = np.digitize(X[:, 0], [0.0, 1.0]).astype(weights.get("kind", int))  # three classes
    sample_weight = np.linspace(0.5, 2.0, len(y)) if weights.get("sample_weight") else None
    parameters = dict(depth=2, max_iter=150, class_weight=weights["class_weight"])
    expected = WYRLClassifier(**parameters).fit(X, labels, sample_weight=sample_weight)
    fitted = WYRLClassifier(**parameters).fit(
        da.from_array(X, chunks=(130, -1)),
        labels,
        sample_weight=None if sample_weight is None else da.from_array(sample_weight, chunks=77),
    )
    assert model_bits(fitted) == model_bits(expected)
    assert fitted.n_features_in_ == 2 and fitted.classes_.tolist() == expected.classes_.tolist()
    np.testing.assert_array_equal(fitted.predict(X), expected.predict(X))


def test_weights_are_checked_as_fit_checks_them(client, data):
    X, y = data
    blocks = da.from_array(X, chunks=(100, -1))
    bad = np.ones(len(y))
    bad[345] = np.nan
    with pytest.raises(ValueError, match=r"sample_weight\[345\] is .*nan"):
        WYRLClassifier(max_iter=50).fit(blocks, y, sample_weight=da.from_array(bad, chunks=100))
    with pytest.raises(ValueError, match="probability=True"):
        WYRLClassifier(max_iter=50, probability=True).fit(blocks, y)


def failing_take(first):
    """_take that raises from the given call on (counted across the workers
    of this process's cluster): every attempt of that request fails."""
    calls = []
    take = _dask_fit._take

    def failing(*args):
        calls.append(1)
        if len(calls) >= first:
            raise OSError("the block's storage went away")
        return take(*args)

    return failing


def test_a_failed_fetch_fails_the_fit_and_leaves_the_estimator_unfitted(
    client, data, monkeypatch
):
    X, y = data
    estimator = WYRLClassifier(max_iter=400)
    monkeypatch.setattr(_dask_fit, "_take", failing_take(5))
    with pytest.raises(RuntimeError, match="could not fetch rows of X from the Dask workers"):
        wyrl.dask.fit(estimator, da.from_array(X, chunks=(100, -1)), y, stretch=20)
    assert not hasattr(estimator, "n_features_in_") and not hasattr(estimator, "models_")


def test_a_worker_that_dies_during_the_fit_is_retried_with_the_same_bytes(data, monkeypatch):
    X, y = data
    parameters = dict(depth=2, max_iter=300)
    expected = WYRLClassifier(**parameters).fit(X, y)
    with local_cluster(True) as cluster, distributed.Client(cluster) as client:
        processes = set(client.run(os.getpid).values())
        fetch = _dask_fit._WorkerRows.__call__
        calls = []

        def dying(self, indices):
            calls.append(1)
            if len(calls) == 3:  # the worker of the first block exits, its blocks lost
                gone = self.held[0]
                calls.append(client.submit(os._exit, 1, workers=[gone], pure=False))
                for _ in range(600):
                    if gone not in client.scheduler_info()["workers"]:
                        break
                    time.sleep(0.05)
            return fetch(self, indices)

        monkeypatch.setattr(_dask_fit._WorkerRows, "__call__", dying)
        blocks = da.from_array(X, chunks=(100, -1))
        with client.as_current():  # not the module's client of threads
            fitted = wyrl.dask.fit(WYRLClassifier(**parameters), blocks, y, stretch=20)
        assert set(client.run(os.getpid).values()) != processes
    assert len(calls) > 3
    assert model_bits(fitted) == model_bits(expected)
