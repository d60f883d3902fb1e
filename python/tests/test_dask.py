"""Tuning and scoring on a Dask cluster: a LocalCluster of two worker
processes on this machine gives the local run's best setting, CV scores
and predictions."""

import joblib
import numpy as np
import pytest
from conftest import bits
from sklearn.model_selection import GridSearchCV

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("dask.distributed")

import wyrl  # noqa: E402
import wyrl.dask  # noqa: E402

GRID = {"depth": [1, 3], "sigma": [1.0, 10.0]}


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
        silence_logs=40,  # errors only
    ) as cluster, distributed.Client(cluster) as client:
        yield client


def workers_used(tasks):
    return {task["worker"] for task in tasks.data}


def test_grid_search_on_the_cluster_equals_the_local_one(client, moons):
    X, y = moons[0][:450], moons[1][:450]
    estimator = wyrl.WYRLClassifier(max_iter=400, n_models=2, n_jobs=2)
    local = GridSearchCV(estimator, GRID, cv=3).fit(X, y)
    with distributed.get_task_stream(client) as tasks:
        with joblib.parallel_backend("dask"):
            remote = GridSearchCV(estimator, GRID, cv=3, n_jobs=-1).fit(X, y)
    assert len(workers_used(tasks)) == 2
    assert remote.best_params_ == local.best_params_
    for key in [f"split{i}_test_score" for i in range(3)] + ["mean_test_score", "rank_test_score"]:
        np.testing.assert_array_equal(remote.cv_results_[key], local.cv_results_[key])
    np.testing.assert_array_equal(remote.predict(moons[2]), local.predict(moons[2]))


@pytest.mark.parametrize("n_classes", [2, 3])
def test_a_dask_array_is_scored_block_by_block_on_the_workers(client, moons, n_classes):
    X, _, X_test, _ = moons
    y = np.digitize(X[:, 0], [0.0, 1.0]) if n_classes == 3 else moons[1]
    estimator = wyrl.WYRLClassifier(max_iter=400).fit(X, np.asarray(y).astype(str))
    blocks = da.from_array(X_test, chunks=(300, 1))  # rechunked to whole rows
    with distributed.get_task_stream(client) as tasks:
        scores = wyrl.dask.decision_function(estimator, blocks).compute()
        labels = wyrl.dask.predict(estimator, blocks).compute()
    assert len(workers_used(tasks)) == 2
    np.testing.assert_array_equal(bits(scores), bits(estimator.decision_function(X_test)))
    np.testing.assert_array_equal(labels, estimator.predict(X_test))


def test_a_dask_array_of_other_features_is_refused(moons):
    estimator = wyrl.WYRLClassifier(max_iter=100).fit(moons[0], moons[1])
    with pytest.raises(ValueError, match="X has 3 features"):
        wyrl.dask.predict(estimator, da.zeros((10, 3), chunks=5))


@pytest.mark.parametrize("n_classes", [2, 3])
def test_blocks_left_empty_by_boolean_indexing_give_empty_results(moons, n_classes):
    X, y, X_test, _ = moons
    labels = np.digitize(X[:, 0], [0.0, 1.0]) if n_classes == 3 else y
    estimator = wyrl.WYRLClassifier(max_iter=100).fit(X, labels)
    keep = np.ones(len(X_test), dtype=bool)
    keep[:300] = False  # the whole first block
    blocks = da.from_array(X_test, chunks=(300, -1))
    chosen = blocks[da.from_array(keep, chunks=300)]
    scores = wyrl.dask.decision_function(estimator, chosen).compute(scheduler="sync")
    predicted = wyrl.dask.predict(estimator, chosen).compute(scheduler="sync")
    np.testing.assert_array_equal(bits(scores), bits(estimator.decision_function(X_test[keep])))
    np.testing.assert_array_equal(predicted, estimator.predict(X_test[keep]))
