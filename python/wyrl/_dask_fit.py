"""Training on a Dask array where its blocks are.

The solver runs in the calling process and asks for the rows of a stretch
of iterations ahead of those that run (``_core.fit_fetched``); every draw
is fixed by the seed and the settings, so those rows are known before they
are needed. Each request is answered by the workers: X, the classes and
the weights are persisted in blocks of rows on the cluster, an actor on
each worker holds its blocks, the requested indices are split by the block
that holds them, and each worker's actor is called once a request, all at
once, and returns its blocks' rows. Several requests are in flight at
once, for the stretches after the one that runs, so that the solver does
not wait for each in turn. The caller holds the rows of a few stretches at
a time, never X.
"""

import contextvars
import sys
import threading

import numpy as np

from . import _core

# The rows that one request asks for, about: a stretch is as many
# iterations as make that many rows. With F requests in flight the core
# holds F + 2 stretches' rows at a time beside the draws' order (4 bytes a
# sample), and each request's answer once more as it comes in (the
# workers' pieces, which the core copies in order), so this bounds the
# caller's memory: 25600 rows of 20 float32 features are 2.0 MB. Fewer
# rows a request make more requests, each of which costs the caller's
# interpreter its share of the transfers.
_REQUEST_ROWS = 25600
# The requests in flight at once: the stretches fetched ahead of the one
# that runs.
IN_FLIGHT = 3
# The stretch and the requests in flight that wyrl.dask.fit asks the
# estimator's fit for (None: the default_stretch of the data, IN_FLIGHT).
stretch_asked = contextvars.ContextVar("stretch_asked", default=None)
in_flight_asked = contextvars.ContextVar("in_flight_asked", default=None)


def is_dask_array(X):
    """Whether X is a Dask array (without importing Dask when it is not
    loaded: then X is none)."""
    array = sys.modules.get("dask.array")
    return array is not None and isinstance(X, array.Array)


def default_stretch(n_samples, max_iter):
    """The iterations of one request: those of about _REQUEST_ROWS rows of
    batches of floor(sqrt(n)) points."""
    batch = max(1, int(np.sqrt(np.float32(n_samples))))
    return int(max(1, min(max_iter, _REQUEST_ROWS // batch)))


def _client():
    """The current Client (within client.as_current(), else the latest made)."""
    from distributed import Client

    try:
        return Client.current()
    except ValueError:
        raise ValueError(
            "fit on a Dask array trains on the blocks where the workers hold them and needs a "
            "dask.distributed Client: create one (Client(address), or Client() for a "
            "LocalCluster) before fit."
        ) from None


def _rows_of(X):
    import dask.array as da

    if X.ndim != 2:
        raise ValueError(f"X must be a 2-D array, not {X.ndim}-D.")
    if any(np.isnan(size) for size in X.shape):
        raise ValueError(
            "X has blocks of unknown size: call X.compute_chunk_sizes() before fit."
        )
    if X.numblocks[1] > 1:
        X = X.rechunk({1: -1})
    return X, da


def _along(v, X, da, name):
    """v (one value per sample, a NumPy or Dask array) in X's blocks of rows."""
    v = v if isinstance(v, da.Array) else da.from_array(np.asarray(v), chunks=-1)
    if v.ndim == 2 and v.shape[1] == 1:
        v = v[:, 0]
    if v.ndim != 1 or v.shape[0] != X.shape[0]:
        raise ValueError(
            f"{name} must hold one value per sample of X ({X.shape[0]}), not shape {v.shape}."
        )
    return v.rechunk((X.chunks[0],))


def _class_of(y, classes):
    return np.searchsorted(classes, y).astype(np.intc)


def _block_weights(y, sample_weight, classes, per_class):
    """Each sample's weight in double precision, as fit weighs it: its
    class's weight (1 without class weights) times its sample_weight."""
    weights = per_class[_class_of(y, classes)] if per_class is not None else np.ones(len(y))
    if sample_weight is not None:
        weights = weights * np.asarray(sample_weight, dtype=np.float64)
    return weights


def _check_values(client, values, da, name, which):
    """Refuses a weight that is not a finite number from 0 to 1e6, named as
    fit names it (which(i) names the i-th), found on the cluster."""
    from ._classifier import _MAX_WEIGHT, _check_weight_values

    good = (values >= 0) & (values <= _MAX_WEIGHT)
    all_good, first = client.compute([good.all(), da.argmin(good)], sync=True)
    if not all_good:
        first = int(first)
        value = client.compute(values[first : first + 1], sync=True)
        _check_weight_values(name, value, lambda _: which(first))


def _weights(client, estimator, X, y, sample_weight, classes, counts, da):
    """The samples' weights as a Dask array in X's blocks, checked as fit
    checks them; None without class_weight and sample_weight."""
    from ._classifier import _check_weighed, _class_weight_values

    if estimator.class_weight is None and sample_weight is None:
        return None
    per_class = None
    if estimator.class_weight is not None:
        per_class = _class_weight_values(estimator.class_weight, classes, counts=counts)
    if sample_weight is not None:
        sample_weight = _along(sample_weight, X, da, "sample_weight").astype(np.float64)
        _check_values(client, sample_weight, da, "sample_weight", lambda i: f"sample_weight[{i}]")
    weights = da.map_blocks(
        _block_weights, y, sample_weight, classes=classes, per_class=per_class, dtype=np.float64
    )
    if sample_weight is not None:
        _check_values(
            client, weights, da, "class_weight times sample_weight", lambda i: f"that of sample {i}"
        )
    _check_weighed(client.compute(da.unique(y[weights > 0]), sync=True).tolist())
    return weights.astype(np.float32)


def _take(blocks, labels, weights, positions, counts, positive):
    """On a worker: the rows of its blocks at positions (counts[k] of them
    for blocks[k], one after another), as float32 (other numbers through
    double precision, as fit converts them), their labels (+1 for the class
    positive, else -1) and weights (or None), each in one array."""
    ends = np.cumsum(counts)
    rows, signs, taken = [], [], []
    for k, end in enumerate(ends):
        where = positions[end - counts[k] : end]
        part = np.asarray(blocks[k][where])
        if part.dtype not in (np.float32, np.float64):
            part = part.astype(np.float64)
        rows.append(part.astype(np.float32, copy=False))
        signs.append(np.where(labels[k][where] == positive, 1.0, -1.0).astype(np.float32))
        if weights is not None:
            taken.append(np.asarray(weights[k][where]))
    return (
        np.concatenate(rows),
        np.concatenate(signs),
        np.concatenate(taken) if weights is not None else None,
    )


class _HeldBlocks:
    """On a worker, as a Dask actor: the blocks of X, of the classes and of
    the weights that it holds, by block number. The caller asks it for rows
    directly, not through the scheduler."""

    def __init__(self, numbers, X, labels, weights):
        self.X = dict(zip(numbers, X))
        self.labels = dict(zip(numbers, labels))
        self.weights = dict(zip(numbers, weights)) if weights is not None else None

    def take(self, numbers, positions, counts, positive):
        weights = [self.weights[k] for k in numbers] if self.weights is not None else None
        return _take(
            [self.X[k] for k in numbers], [self.labels[k] for k in numbers], weights, positions,
            counts, positive,
        )


class _Placement:
    """The actors of one placement: held[k], the worker that holds block k;
    actor_of[k], the index in actors of the actor over block k; placed, the
    actors' futures (an actor lives while its future is held)."""

    def __init__(self, held, actor_of, actors, placed):
        self.held, self.actor_of, self.actors, self.placed = held, actor_of, actors, placed


class _WorkerRows:
    """The fetch callback of _core.fit_fetched over persisted blocks: one
    call of a worker's actor a request, on the blocks it holds, all the
    workers' at once. A request that fails (a worker gone) is asked again of
    actors placed anew, on the blocks where the scheduler then has them (it
    computes a lost block again from its graph). Requests may come from
    several threads at once: each works on the placement it found, and one
    placed anew is made under a lock, once for all the requests that failed
    on the one before."""

    attempts = 3

    def __init__(self, client, X, classes_of_y, weights):
        from distributed import futures_of

        self.client = client
        self.starts = np.concatenate([[0], np.cumsum(X.chunks[0])]).astype(np.int64)
        self.positive = 1

        def block_futures(a):
            by_key = {f.key: f for f in futures_of(a)}
            return [by_key[key] for key in _keys_of(a)]

        self.X = block_futures(X)
        self.labels = block_futures(classes_of_y)
        self.weights = block_futures(weights) if weights is not None else None
        self._lock = threading.Lock()
        self.placement = self._place()

    @property
    def held(self):
        return self.placement.held

    def _place(self):
        """An actor on each worker that holds blocks, over its blocks: a
        new _Placement."""
        # The blocks computed (again, where a worker has gone), none fetched
        # here; by this fit's client, whatever thread asks.
        for block in self.X + self.labels + (self.weights or []):
            block.exception()
        # distributed before 2023 names the keys by their text.
        where = self.client.who_has(self.X)
        held = [sorted(where.get(f.key) or where.get(str(f.key)))[0] for f in self.X]
        actor_of = [None] * len(self.X)
        actors, placed_all = [], []
        for worker in sorted(set(held)):
            numbers = [k for k, w in enumerate(held) if w == worker]
            placed = self.client.submit(
                _HeldBlocks,
                numbers,
                [self.X[k] for k in numbers],
                [self.labels[k] for k in numbers],
                [self.weights[k] for k in numbers] if self.weights is not None else None,
                workers=[worker],
                actor=True,
                pure=False,
            )
            placed_all.append(placed)
            actors.append(placed.result())
            for k in numbers:
                actor_of[k] = len(actors) - 1
        return _Placement(held, actor_of, actors, placed_all)

    def _place_again(self, failed):
        """The placement after failed, on which a request failed: placed
        anew here unless another request has done so since."""
        with self._lock:
            if self.placement is failed:
                self.placement = self._place()
            return self.placement

    def __call__(self, indices):
        placement = self.placement
        for attempt in range(self.attempts):
            try:
                if attempt:
                    placement = self._place_again(placement)
                return self._fetch(indices, placement)
            except Exception as e:
                failure = e
        raise RuntimeError(
            f"fit could not fetch rows of X from the Dask workers ({type(failure).__name__}: "
            f"{failure}; {self.attempts} attempts); no model was fitted."
        ) from failure

    def _fetch(self, indices, placement):
        # Each block's indices are a run of the sorted indices.
        bounds = np.searchsorted(indices, self.starts)
        by_actor = {}
        for k in np.flatnonzero(np.diff(bounds)):
            by_actor.setdefault(placement.actor_of[k], []).append(k)
        # One array of positions a worker, its blocks' one after another.
        calls = []
        for a, blocks in by_actor.items():
            positions = np.concatenate(
                [indices[bounds[k] : bounds[k + 1]] - self.starts[k] for k in blocks]
            )
            counts = [int(bounds[k + 1] - bounds[k]) for k in blocks]
            calls.append(placement.actors[a].take(blocks, positions, counts, self.positive))
        # Each block's rows, labels and weights, a view of its worker's answer,
        # in the order of the blocks (and so of the indices): the core copies
        # them in turn, never joined here.
        pieces = {}
        for blocks, call in zip(by_actor.values(), calls):
            got_rows, got_labels, got_weights = call.result()
            start = 0
            for k in blocks:
                got = slice(start, start + int(bounds[k + 1] - bounds[k]))
                start = got.stop
                pieces[k] = got_rows[got], got_labels[got], (
                    got_weights[got] if got_weights is not None else None
                )
        order = sorted(pieces)
        return (
            [pieces[k][0] for k in order],
            [pieces[k][1] for k in order],
            [pieces[k][2] for k in order] if self.weights is not None else None,
        )


def _keys_of(a):
    from dask.core import flatten

    return list(flatten(a.__dask_keys__()))


def fit(estimator, X, y, sample_weight, settings, seed, threads):
    """The models and classes of estimator.fit(X, y, sample_weight) with X a
    Dask array, trained from the workers' blocks by the current Client; y
    and sample_weight are Dask or NumPy arrays. Returns (models, classes,
    n_features)."""
    from ._classifier import _class_indices

    client = _client()
    stretch, in_flight = stretch_asked.get(), in_flight_asked.get()
    X, da = _rows_of(X)
    n_samples, n_features = X.shape
    problem = _core.settings_problem(settings, n_samples, n_features + 1)
    if problem:
        raise ValueError(problem)
    y = _along(y, X, da, "y")
    X, y = client.persist([X, y])
    found, counts = da.unique(y, return_counts=True)
    found, counts = client.compute([found, counts], sync=True)
    classes, _ = _class_indices(found, "WYRLClassifier")
    weights = _weights(client, estimator, X, y, sample_weight, classes, counts, da)
    classes_of_y = y.map_blocks(_class_of, classes, dtype=np.intc)
    parts = [classes_of_y] + ([weights] if weights is not None else [])
    parts = client.persist(parts)
    classes_of_y, weights = parts[0], (parts[1] if weights is not None else None)
    fetch = _WorkerRows(client, X, classes_of_y, weights)
    if in_flight is None:
        in_flight = IN_FLIGHT
    if stretch is None:
        stretch = default_stretch(n_samples, settings.max_iter)
    models = []
    for task in range(1 if len(classes) == 2 else len(classes)):
        fetch.positive = 1 if len(classes) == 2 else task
        models.append(
            _core.fit_fetched(
                fetch, n_samples, n_features, weights is not None, settings, seed, threads,
                stretch, 0, in_flight,
            )
        )
    return models, classes, n_features
