"""Scoring of Dask arrays block by block, where the blocks are.

``predict(estimator, X)`` and ``decision_function(estimator, X)`` take a
fitted WYRLClassifier and a 2-D Dask array (or anything ``dask.array``
can wrap) and return lazy Dask arrays: every block of rows is scored by the
estimator on whichever worker holds or computes it, so a data set that fits
no single machine is scored by the cluster. A block holds every feature:
X is rechunked to one chunk along the features first when it has more.

``fit(estimator, X, y)`` trains on a Dask array without gathering it, as
``estimator.fit(X, y)`` does, with a stretch of iterations a request and
the requests in flight at once that the caller chooses.

Tuning needs nothing of this module: scikit-learn's ``GridSearchCV`` runs
its fits on a cluster through joblib's Dask backend (see the README).
"""

import dask.array as da
import numpy as np
from sklearn.utils.validation import check_is_fitted

from . import _dask_fit


def _blocks_of_rows(estimator, X):
    check_is_fitted(estimator)
    X = da.asarray(X)
    if X.ndim != 2:
        raise ValueError(f"X must be a 2-D array, not {X.ndim}-D.")
    n_features = X.shape[1]
    if not np.isnan(n_features) and n_features != estimator.n_features_in_:
        raise ValueError(
            f"X has {n_features} features, but {type(estimator).__name__} is expecting "
            f"{estimator.n_features_in_} features as input."
        )
    if X.numblocks[1] > 1:
        X = X.rechunk({1: -1})
    return X


def _decision_block(block, estimator):
    # A block may hold no rows (after boolean indexing, say), which the
    # estimator, as scikit-learn's estimators do, refuses: it has no scores.
    if block.shape[0] == 0:
        n_classes = len(estimator.classes_)
        shape = (0,) if n_classes == 2 else (0, n_classes)
        return np.empty(shape, dtype=np.float32)
    return estimator.decision_function(block)


def _predict_block(block, estimator):
    if block.shape[0] == 0:
        return np.empty((0,), dtype=estimator.classes_.dtype)
    return estimator.predict(block)


def decision_function(estimator, X):
    """The estimator's decision_function of X, a lazy Dask array of float32:
    shape (n_samples,) for two classes, otherwise (n_samples, n_classes)."""
    X = _blocks_of_rows(estimator, X)
    n_classes = len(estimator.classes_)
    if n_classes == 2:
        return X.map_blocks(
            _decision_block,
            estimator,
            drop_axis=1,
            dtype=np.float32,
            meta=np.empty((0,), dtype=np.float32),
        )
    return X.map_blocks(
        _decision_block,
        estimator,
        chunks=(X.chunks[0], (n_classes,)),
        dtype=np.float32,
        meta=np.empty((0, 0), dtype=np.float32),
    )


def predict(estimator, X):
    """The estimator's predictions for X, a lazy Dask array of the classes'
    dtype, one label per sample."""
    X = _blocks_of_rows(estimator, X)
    dtype = estimator.classes_.dtype
    return X.map_blocks(
        _predict_block, estimator, drop_axis=1, dtype=dtype, meta=np.empty((0,), dtype=dtype)
    )


def fit(estimator, X, y, sample_weight=None, stretch=None, in_flight=None):
    """estimator.fit(X, y, sample_weight) on a Dask array X, with stretch
    iterations' rows a request of the workers (None: as many iterations as
    make about 25600 rows) and in_flight requests at once (None: 3). The
    solver runs here, in_flight requests ahead of the iterations that run;
    the rows come from the workers that hold X's blocks, one call a worker
    a request, and the model is the bytes of a fit on the same data in
    memory for any stretch and in_flight. Returns estimator."""
    for name, value in (("stretch", stretch), ("in_flight", in_flight)):
        if value is not None and (not isinstance(value, int) or value < 1):
            raise ValueError(f"{name} must be a positive integer or None, not {value!r}.")
    tokens = _dask_fit.stretch_asked.set(stretch), _dask_fit.in_flight_asked.set(in_flight)
    try:
        return estimator.fit(X, y, sample_weight=sample_weight)
    finally:
        _dask_fit.stretch_asked.reset(tokens[0])
        _dask_fit.in_flight_asked.reset(tokens[1])
