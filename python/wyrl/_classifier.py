"""The scikit-learn estimator over the C++ core."""

import numbers
import os
import warnings
from typing import Any, NamedTuple

import numpy as np
import scipy.sparse as sp
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.exceptions import NotFittedError
from sklearn.utils import check_random_state
from sklearn.utils.class_weight import compute_class_weight
from sklearn.utils.metaestimators import available_if
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import _check_sample_weight, check_is_fitted

from . import _core, _dask_fit

try:  # scikit-learn 1.6 and later: a function, and NaN allowed by another name
    from sklearn.utils.validation import validate_data as _validate_data

    _ANY_VALUES = {"ensure_all_finite": False}
except ImportError:
    # Before 1.6 the same checks (and the record of n_features_in_ and
    # feature_names_in_) are only a method of BaseEstimator, the one that
    # scikit-learn's own estimators call: no public function does them.

    def _validate_data(estimator, *args, **kwargs):
        return estimator._validate_data(*args, **kwargs)

    _ANY_VALUES = {"force_all_finite": False}

_INT32_MAX = 2**31 - 1
_SEED_LIMIT = 2**32
# What the core reads: dense float64 or float32 values with any strides
# (converted to single precision once, as the constant feature is
# appended), or compressed-row sparse matrices. Other numbers become
# doubles first, as the console programs read every value as a double.
_DTYPES = (np.float64, np.float32)
_SPARSE_FORMATS = ("csr", "csc")
# What fit sets from X: restored when a fit fails or is interrupted, so that
# the estimator stays as it was.
_FIT_INPUT_ATTRIBUTES = ("n_features_in_", "feature_names_in_")
# The largest weight of a sample, the core's bound (kMaxWeight).
_MAX_WEIGHT = 1e6
# scikit-learn's checks that a stochastic batch solver cannot pass: a
# weight of 2 is a point drawn as often as before and stepping twice as
# far, not a point drawn twice as often, and a point of weight 0 is still
# drawn, so that the other points' batches differ from those of the data
# without it. The names of the checks of each release, which the
# estimator's tags (before 1.6) and the checks' expected failures (1.6 and
# later) declare.
_SAMPLE_WEIGHT_XFAIL_CHECKS = {
    name: "a stochastic batch solver: a weight scales a drawn point's step, so that weight 2 "
    "is not a duplicated point, nor weight 0 a removed one"
    for name in (
        "check_sample_weights_invariance",
        "check_sample_weight_equivalence_on_dense_data",
        "check_sample_weight_equivalence_on_sparse_data",
    )
}


class _Fitted(NamedTuple):
    """What a fit made, held as one object: a call that reads it once sees
    trees, classes and sigmoids of one fit, whatever other threads fit
    meanwhile."""

    models: Any
    classes: Any
    # Platt's sigmoids, (probA, probB): float64 arrays of one value per task
    # (one for two classes, else one per class); None when not calibrated.
    sigmoids: Any = None


class WYRLClassifier(ClassifierMixin, BaseEstimator):
    """A tree-structured non-linear classifier (WYRL).

    A model is a complete binary tree of depth ``depth``: a point walks from
    the root to one leaf, going left where the routing projection of a node
    is positive, and its score is the sum over the visited nodes of a local
    linear score gated by ``tanh(sigma * ThetaPrime_k . x)``. Training fits
    the tree by mini-batch stochastic sub-gradient descent on the hinge loss
    of a soft walk, exactly as the console program ``WYRLTrain`` does: a
    constant feature 1 is appended to every point, and on two classes with
    the same settings the models are the same bytes.

    Parameters
    ----------
    depth : int, default=3
        Depth of the tree, 0 to 30 (``-D``).
    lW : float, default=0.01
        Regulariser of the local classifiers W (``-lW``), positive.
    lTheta : float, default=0.01
        Regulariser of the routing hyperplanes Theta (``-lT``), positive.
    lThetaPrime : float, default=0.01
        Regulariser of the embedding directions ThetaPrime (``-lP``),
        positive.
    sigma : float, default=1.0
        Sharpness of the node gates (``-S``).
    max_iter : int, default=15000
        Iterations of the solver (``-I``): 0, or at least 10 when depth > 0.
    n_models : int, default=1
        Models trained from different random starts (``-N``); the score is
        the mean of their scores.
    random_state : int, RandomState instance or None, default=1
        Seed of the random stream, as ``WYRLTrain`` seeds it with 1: the
        n_models runs continue one stream. None or a RandomState draws a
        seed.
    n_jobs : int or None, default=None
        Threads for training and scoring. None: as many as OpenMP allows
        (``OMP_NUM_THREADS``, or every core); -1: every core; -2: all but
        one. Results are the same bytes for every count.
    probability : bool, default=False
        Whether ``fit`` also fits Platt's sigmoids, which ``predict_proba``
        and ``predict_log_proba`` need: an internal stratified 5-fold
        cross-validation trains the setting on each fold's rest and scores
        the fold, and each task's sigmoid is fitted to those scores. It
        trains five times as much again; the trees of ``models_``, and so
        ``decision_function`` and ``predict``, are the same bytes with or
        without it. As with Platt's sigmoids elsewhere (scikit-learn's SVC),
        the class of the largest probability is that of the largest score
        on clear points, but near a boundary it may not be: a sigmoid's
        half-way point need not be at the score 0, and each class has a
        sigmoid of its own.

    class_weight : dict, "balanced" or None, default=None
        Weights of the classes: a training point of class c steps by
        ``class_weight[c]`` times its ``sample_weight`` (classes not in the
        dict weigh 1); "balanced" weighs each class ``n_samples /
        (n_classes * count of the class)``, as scikit-learn's
        ``compute_class_weight`` computes it. With more than two classes
        every one-against-the-rest task weighs a point alike. None and
        weights of 1 train the same bytes. A weight must be from 0 to 1e6.
        With probability=True the sigmoids' cross-validation weighs each
        fold's training points as the final training weighs them.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        The class labels. With two classes, a positive score means
        ``classes_[1]``.
    models_ : list of lists of wyrl._core.Model
        The trees: one list of n_models for two classes, otherwise one list
        per class, trained to tell that class from the rest.
    n_iter_ : int
        Iterations of each training: max_iter, since the solver runs them
        all.
    probA_, probB_ : ndarray of shape (1,) or (n_classes,)
        With probability=True: the sigmoid of each task, P(the task's class
        | score f) = 1 / (1 + exp(probA_ * f + probB_)); one for two
        classes (of ``classes_[1]``), otherwise one per class.
    n_features_in_ : int
        Number of features seen during fit.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Names of the features seen during fit, when X had string names.
    """

    def __init__(
        self,
        depth=3,
        lW=0.01,
        lTheta=0.01,
        lThetaPrime=0.01,
        sigma=1.0,
        max_iter=15000,
        n_models=1,
        random_state=1,
        n_jobs=None,
        probability=False,
        class_weight=None,
    ):
        self.depth = depth
        self.lW = lW
        self.lTheta = lTheta
        self.lThetaPrime = lThetaPrime
        self.sigma = sigma
        self.max_iter = max_iter
        self.n_models = n_models
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.probability = probability
        self.class_weight = class_weight

    def fit(self, X, y, sample_weight=None):
        """Trains the trees on X (n_samples, n_features) and labels y.

        Two classes are one problem (``classes_[1]`` as +1); more than two
        are trained one class against the rest, all classes and models side
        by side on the cores. With probability=True the sigmoids are fitted
        after, to the scores of a cross-validation on the same data, its
        folds trained with the same weights. sample_weight (n_samples,), from 0 to 1e6: a point that violates
        the margin steps by its weight times its class's class_weight.
        """
        settings = self._settings()
        seed = self._seed()
        threads = self._threads()
        calibrate = _boolean("probability", self.probability)
        if np.float32(settings.sigma) == 0:
            warnings.warn(
                f"sigma={self.sigma!r} is 0 in single precision: every score will be 0.",
                UserWarning,
                stacklevel=2,
            )
        before = {k: self.__dict__[k] for k in _FIT_INPUT_ATTRIBUTES if k in self.__dict__}
        try:
            if _dask_fit.is_dask_array(X):
                if calibrate:
                    raise ValueError(
                        "probability=True is not available for a Dask array X: fit the sigmoids "
                        "on data in memory, or fit with probability=False."
                    )
                self.__dict__.pop("feature_names_in_", None)
                models, classes, self.n_features_in_ = _dask_fit.fit(
                    self, X, y, sample_weight, settings, seed, threads
                )
                self._fitted = _Fitted(models, classes)
                self.n_iter_ = settings.max_iter
                return self
            _check_sparse_structure(X)
            # The core finds the values that are not finite, in the words of
            # scikit-learn's errors, as it converts them.
            X, y = _validate_data(
                self, X, y, accept_sparse=_SPARSE_FORMATS, dtype=_DTYPES, **_ANY_VALUES
            )
            classes, y_index = _class_indices(y, "WYRLClassifier")
            weights = _sample_weights(self.class_weight, sample_weight, X, y, classes, y_index)
            X = _core_input(X)
            problem = _core.settings_problem(settings, X.shape[0], X.shape[1] + 1)
            if problem:
                raise ValueError(problem)
            # The classes, one compact array, serve the training and the
            # calibration: each task's labels are made in the core.
            y_index = y_index.astype(np.intc)
            models = _core.fit_classes(X, y_index, len(classes), settings, seed, threads, weights)
            sigmoids = None
            if calibrate:
                probA, probB = _core.calibrate(
                    X, y_index, len(classes), settings, seed, threads, weights
                )
                sigmoids = (np.array(probA), np.array(probB))
        except BaseException:
            for k in _FIT_INPUT_ATTRIBUTES:
                self.__dict__.pop(k, None)
            self.__dict__.update(before)
            raise
        self._fitted = _Fitted(models, classes, sigmoids)
        self.n_iter_ = settings.max_iter
        return self

    # The trees, the classes and the sigmoids of the last fit, set together.
    # Other trees are not those the sigmoids were fitted to: setting models_
    # leaves the estimator uncalibrated.

    @property
    def models_(self):
        return self._fitted_state("models_").models

    @models_.setter
    def models_(self, models):
        state = self.__dict__.get("_fitted")
        self._fitted = _Fitted(models, state.classes if state else None)

    @property
    def classes_(self):
        return self._fitted_state("classes_").classes

    @classes_.setter
    def classes_(self, classes):
        state = self.__dict__.get("_fitted") or _Fitted(None, None)
        self._fitted = state._replace(classes=classes)

    @property
    def probA_(self):
        return self._fitted_state("probA_", "sigmoids").sigmoids[0]

    @property
    def probB_(self):
        return self._fitted_state("probB_", "sigmoids").sigmoids[1]

    def _fitted_state(self, name, field=None):
        state = self.__dict__.get("_fitted")
        if state is None or getattr(state, field or name[:-1]) is None:
            raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")
        return state

    def __sklearn_is_fitted__(self):
        state = self.__dict__.get("_fitted")
        return state is not None and state.models is not None and state.classes is not None

    def __setstate__(self, state):
        # Estimators pickled before the trees and classes were held together.
        state = dict(state)
        if "models_" in state or "classes_" in state:
            state["_fitted"] = _Fitted(state.pop("models_", None), state.pop("classes_", None))
        super().__setstate__(state)

    def decision_function(self, X):
        """Scores of X: shape (n_samples,) for two classes (positive means
        ``classes_[1]``), otherwise (n_samples, n_classes), one column per
        class. Each score is the mean of the n_models trees' scores."""
        return _by_sample(self._decision(X)[1])

    def predict(self, X):
        """The class of the largest score (two classes: the sign)."""
        state, scores = self._decision(X)
        scores = _by_sample(scores)
        if scores.ndim == 1:
            return state.classes[(scores > 0).astype(np.intp)]
        return state.classes[np.argmax(scores, axis=1)]

    def _check_probability(self):
        if not self.probability:
            raise AttributeError("predict_proba is not available when probability=False")
        return True

    @available_if(_check_probability)
    def predict_proba(self, X):
        """Class probabilities of X, shape (n_samples, n_classes), columns
        in the order of ``classes_``: each task's sigmoid of its score; two
        classes ``[1 - p, p]`` with p that of ``classes_[1]``, more each
        class's sigmoid divided by their sum over the classes. Needs
        probability=True at fit time."""
        state, scores = self._decision(X, calibrated=True)
        return _core.class_probabilities(scores, *state.sigmoids)

    @available_if(_check_probability)
    def predict_log_proba(self, X):
        """The logarithms of ``predict_proba``."""
        state, scores = self._decision(X, calibrated=True)
        with np.errstate(divide="ignore"):
            return np.log(_core.class_probabilities(scores, *state.sigmoids))

    def _decision(self, X, calibrated=False):
        """The fitted state, read once, and the scores of X by its trees, one
        row per task; calibrated: the state must hold sigmoids."""
        check_is_fitted(self)
        state = self._fitted
        if calibrated and state.sigmoids is None:
            raise NotFittedError(
                f"This {type(self).__name__} was fitted with probability=False: fit it again "
                "with probability=True to use predict_proba."
            )
        threads = self._threads()
        _check_sparse_structure(X)
        X = _validate_data(
            self, X, accept_sparse=_SPARSE_FORMATS, dtype=_DTYPES, reset=False, **_ANY_VALUES
        )
        scores = _core.decision(_core_input(X), state.models, threads)
        not_finite = scores.size - np.count_nonzero(np.isfinite(scores))
        if not_finite:
            warnings.warn(
                f"{not_finite} of the {scores.size} scores are not finite: a weight of the "
                "trees is not finite, or values of X are so large that the scores overflow.",
                UserWarning,
                stacklevel=3,
            )
        return state, scores

    def save(self, path):
        """Writes the trees as the console programs' model files.

        Two classes: ``path.model1`` ... ``path.model<n_models>``, the files
        ``WYRLTrain -N n_models ... path`` writes and ``WYRLPredict path
        TestFile -N n_models`` reads. More classes: ``path.<k>.model<j>`` for
        the class ``classes_[k]``. ``path.json`` records the classes and
        parameters for ``wyrl.load``. Returns the names written. The files
        hold six significant digits per value, as the console programs'
        do; pickling keeps every bit.
        """
        from ._files import save

        return save(self, path)

    def _more_tags(self):
        # The tags of scikit-learn before 1.6; later releases take the
        # expected failures from the caller of the checks.
        return {"_xfail_checks": dict(_SAMPLE_WEIGHT_XFAIL_CHECKS)}

    def __sklearn_tags__(self):
        # scikit-learn 1.6 and later read the input it takes from the tags.
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = True
        return tags

    # Parameter checks: at fit time, in the words of the parameters.

    def _settings(self):
        settings = _core.Settings()
        settings.depth = _integer("depth", self.depth)
        settings.lW = _float32("lW", self.lW)
        settings.lTheta = _float32("lTheta", self.lTheta)
        settings.lThetaPrime = _float32("lThetaPrime", self.lThetaPrime)
        settings.sigma = _float32("sigma", self.sigma)
        settings.max_iter = _integer("max_iter", self.max_iter)
        if settings.max_iter < 0:
            raise ValueError(f"max_iter must not be negative, not {self.max_iter}.")
        settings.n_models = _integer("n_models", self.n_models)
        if settings.n_models < 1:
            raise ValueError(f"n_models must be at least 1, not {self.n_models}.")
        # The data's size is checked once it is known; this refuses what no
        # data makes trainable.
        problem = _core.settings_problem(settings, 1, 1)
        if problem:
            raise ValueError(problem)
        return settings

    def _seed(self):
        return _seed_of(self.random_state)

    def _threads(self):
        return _threads_of(self.n_jobs)


def _seed_of(state):
    """The seed of the random stream that random_state gives."""
    if isinstance(state, numbers.Integral) and not isinstance(state, bool):
        if not 0 <= state < _SEED_LIMIT:
            raise ValueError(f"random_state must be from 0 to {_SEED_LIMIT - 1}, not {state}.")
        return int(state)
    if state is None or isinstance(state, np.random.RandomState):
        return int(check_random_state(state).randint(0, _SEED_LIMIT, dtype=np.int64))
    raise ValueError(
        f"random_state must be an integer, a numpy RandomState or None, not {state!r}."
    )


def _threads_of(n):
    """The core's thread limit of n_jobs (0: as many as OpenMP allows)."""
    if n is None:
        return 0
    if not isinstance(n, numbers.Integral) or isinstance(n, bool) or n == 0:
        raise ValueError(f"n_jobs must be None or a non-zero integer, not {n!r}.")
    if n > 0:
        return int(min(n, _INT32_MAX))
    return max(1, (os.cpu_count() or 1) + 1 + int(n))


def _by_sample(scores):
    """Scores of one row per task by sample: one row alone for two classes,
    otherwise a column per class."""
    return scores[0] if len(scores) == 1 else scores.T


def _boolean(name, value):
    if not isinstance(value, (bool, np.bool_)):
        raise ValueError(f"{name} must be True or False, not {value!r}.")
    return bool(value)


def _integer(name, value):
    if not isinstance(value, numbers.Integral) or isinstance(value, bool):
        raise ValueError(f"{name} must be an integer, not {value!r}.")
    if not -_INT32_MAX - 1 <= value <= _INT32_MAX:
        raise ValueError(f"{name} must fit a 32-bit integer, not {value}.")
    return int(value)


def _float32(name, value):
    """The value as the core holds it, in single precision; it must be a
    finite real number there."""
    if not isinstance(value, numbers.Real) or isinstance(value, bool):
        raise ValueError(f"{name} must be a real number, not {value!r}.")
    with np.errstate(over="ignore", invalid="ignore"):
        single = np.float32(value)
    if not np.isfinite(single):
        raise ValueError(f"{name} must be a finite number in single precision, not {value!r}.")
    return float(value)


def _check_sparse_structure(X):
    """Refuses a compressed matrix whose index arrays are not one: SciPy's
    own routines (the conversions, the canonical form) read them unchecked
    and can read far outside them."""
    if not sp.issparse(X) or X.format not in _SPARSE_FORMATS:
        return
    major, minor = X.shape if X.format == "csr" else X.shape[::-1]
    indptr, indices, data = np.asarray(X.indptr), np.asarray(X.indices), np.asarray(X.data)
    usable = (
        indptr.ndim == 1
        and indices.ndim == 1
        and data.ndim == 1
        and indptr.dtype.kind in "iu"
        and indices.dtype.kind in "iu"
        and len(indptr) == major + 1
        and indptr[0] == 0
        and indptr[-1] <= min(len(indices), len(data))
        and not np.any(indptr[1:] < indptr[:-1])
    )
    if usable and indptr[-1] > 0:
        stored = indices[: indptr[-1]]
        usable = stored.min() >= 0 and stored.max() < minor
    if not usable:
        raise ValueError(
            f"Input X is a sparse matrix whose index arrays do not make a {X.format.upper()} "
            "matrix of its shape (row starts decreasing or beyond its entries, or indices "
            "outside its columns)."
        )


def _check_weight_values(name, values, which):
    """Refuses a weight that is not a finite number from 0 to _MAX_WEIGHT;
    which(i) names the i-th."""
    bad = np.flatnonzero(~((values >= 0) & (values <= _MAX_WEIGHT)))
    if len(bad):
        raise ValueError(
            f"{name} must be finite numbers from 0 to 1e6, but {which(bad[0])} is "
            f"{values[bad[0]]!r}."
        )


def _sample_weights(class_weight, sample_weight, X, y, classes, y_index):
    """Each sample's weight in single precision, class_weight of its class
    times its sample_weight; None where both are None (every weight 1)."""
    if class_weight is None and sample_weight is None:
        return None
    weights = np.ones(len(y_index))
    if class_weight is not None:
        weights = _class_weight_values(class_weight, classes, y=y)[y_index]
    if sample_weight is not None:
        try:
            sample_weight = _check_sample_weight(sample_weight, X, dtype=np.float64)
        except ValueError as e:
            if "sample_weight" in str(e):
                raise
            raise ValueError(f"sample_weight: {e}") from None
        _check_weight_values("sample_weight", sample_weight, lambda i: f"sample_weight[{i}]")
        weights = weights * sample_weight
        _check_weight_values(
            "class_weight times sample_weight", weights, lambda i: f"that of sample {i}"
        )
    _check_weighed(classes[np.unique(y_index[weights > 0])].tolist())
    return weights.astype(np.float32)


def _class_weight_values(class_weight, classes, y=None, counts=None):
    """The weight of each class that class_weight gives, checked: "balanced"
    from the labels y, or from the classes' counts where y is not at hand."""
    if not isinstance(class_weight, dict) and not (
        isinstance(class_weight, str) and class_weight == "balanced"
    ):
        raise ValueError(f"class_weight must be None, a dict or 'balanced', not {class_weight!r}.")
    if y is None and isinstance(class_weight, str):
        # compute_class_weight's own arithmetic on the counts.
        per_class = int(np.sum(counts)) / (len(classes) * np.asarray(counts).astype(np.float64))
    else:
        try:
            per_class = compute_class_weight(
                class_weight, classes=classes, y=classes if y is None else y
            )
        except (TypeError, ValueError) as e:
            raise ValueError(
                f"class_weight {class_weight!r} does not weigh the classes: {e}"
            ) from None
    _check_weight_values(
        "class_weight", per_class, lambda i: f"that of class {classes.tolist()[i]!r}"
    )
    return per_class


def _check_weighed(weighed):
    """Refuses weights under which fewer than two classes (weighed, those of
    a sample of weight above 0) are left."""
    if not weighed:
        raise ValueError(
            "Sample weights must contain at least one non-zero number: class_weight and "
            "sample_weight weigh every sample 0."
        )
    if len(weighed) < 2:
        raise ValueError(
            f"class_weight and sample_weight weigh only the class {weighed[0]!r} above 0: "
            "WYRLClassifier needs samples of at least 2 classes of weight above 0."
        )


def _class_indices(y, estimator):
    """The sorted classes of labels y and each sample's index into them;
    estimator (its name, for the message) needs two classes at least."""
    check_classification_targets(y)
    classes, y_index = np.unique(y, return_inverse=True)
    if len(classes) < 2:
        raise ValueError(
            f"{estimator} needs samples of at least 2 classes in the data, but the data "
            f"contains only one class: {classes[0]!r}."
        )
    return classes, y_index


def _core_input(X):
    """X as the core reads it: dense arrays as they are, sparse matrices as
    compressed rows with their entries in order and no duplicates."""
    if not sp.issparse(X):
        return X
    X = X.tocsr()
    if not X.has_canonical_format:
        X = X.copy()
        X.sum_duplicates()
    return X

