"""The parameter search of WYRLTune as a scikit-learn estimator."""

import numbers

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.exceptions import NotFittedError
from sklearn.utils.validation import check_is_fitted, check_X_y

from . import _core
from ._classifier import (
    _DTYPES,
    _SPARSE_FORMATS,
    WYRLClassifier,
    _check_sparse_structure,
    _class_indices,
    _core_input,
    _integer,
    _seed_of,
    _threads_of,
)

# The grid's parameters as the core names them, and the classifier's.
_REGULARIZERS = ("lW", "lTheta", "lThetaPrime")
_SETTING = ("depth",) + _REGULARIZERS + ("sigma",)
_COUNTS = ("cv", "max_iter", "n_models", "extensions", "rungs", "eta", "finalists")


class WYRLSearchCV(ClassifierMixin, BaseEstimator):
    """The search of the console program ``WYRLTune`` over a grid of
    ``WYRLClassifier`` settings.

    Every setting of the grid (the product of the lists) is cross-validated
    on stratified folds, each fold trained exactly as ``WYRLClassifier``
    trains it. Successive halving spends the iteration budget on the best
    settings: the first rung trains every setting at ``max_iter /
    eta**(rungs - 1)`` iterations, each next rung the best ``1/eta`` of the
    one before at ``eta`` times as many, the last at ``max_iter``. At the
    first rung, while the best mean is reached only at the largest or
    smallest value of a list, that list gets one more value past it (ten
    times or a tenth of a regulariser or sigma, the next depth up to 8), at
    most ``extensions`` rounds. The result is the best of the last rung's
    settings at the rung where its mean is the highest, so ``best_params_``
    may train fewer than ``max_iter`` iterations. On two classes the result
    is the one ``WYRLTune`` gives with the same lists; more classes are
    trained one against the rest, a point taking the class of the largest
    score. The results are the same for any ``n_jobs``.

    Parameters
    ----------
    depth : list of int, default=(0, 1, 2, 3, 4, 5)
        Depths to try (``-D``).
    l : list of float, default=(1.0, 0.1, 0.01)
        Values tried for lW, lTheta and lThetaPrime together (``-l``), for
        each of them whose own list is None.
    lW, lTheta, lThetaPrime : list of float or None, default=None
        Values of that regulariser to try on its own (``-lW``, ``-lT``,
        ``-lP``).
    sigma : list of float, default=(0.01, 0.1, 1.0, 10.0, 100.0)
        Sigma values to try (``-S``).
    cv : int, default=5
        Folds (``-F``). Each class is shuffled with a fixed seed and dealt
        to the folds in turn.
    max_iter : int, default=15000
        Iterations of the last rung (``-I``).
    n_models : int, default=1
        Models per fold, scored by the mean of their scores, and of the
        refit (``-N``).
    extensions : int, default=3
        Rounds of edge extension at most (``-E``); 0 searches the grid as
        given.
    rungs : int, default=3
        Rungs of successive halving (``-H``); 1: every setting at max_iter.
        Rungs of fewer than 10 iterations are left out.
    eta : int, default=5
        A rung's iterations over the one before, and the share it keeps.
    finalists : int, default=1
        Settings that each rung keeps at least.
    refit : bool, default=True
        Whether to train ``best_estimator_`` on all of X with the best
        setting.
    random_state : int, RandomState instance or None, default=1
        Seed of every training's random stream, as ``WYRLClassifier``'s.
        None or a RandomState draws one seed for the search and the refit.
    n_jobs : int or None, default=None
        Threads, as ``WYRLClassifier``'s.

    Attributes
    ----------
    best_params_ : dict
        The ``WYRLClassifier`` parameters of the best setting: depth, lW,
        lTheta, lThetaPrime, sigma and max_iter, the iterations of the best
        rung.
    best_score_ : float
        Its mean accuracy over the folds, as a fraction.
    best_index_ : int
        Its row of ``cv_results_``.
    cv_results_ : dict of arrays
        One row per setting and rung it ran, rung by rung: ``params``,
        ``param_<name>``, ``split<k>_test_score``, ``mean_test_score``,
        ``std_test_score`` (the sample standard deviation over the folds,
        as ``WYRLTune`` prints it), ``rank_test_score`` (1 the best row,
        then the settings as the search ranks them: the later rung reached
        first, then the higher mean; each setting's rows from its last rung
        down), ``iter`` (the rung, from 0) and ``n_resources`` (its
        iterations).
    n_resources_ : list of int
        The iterations of each rung.
    n_candidates_ : list of int
        The settings of each rung.
    n_iter_ : int
        Iterations of each training of the best setting (its
        ``best_params_["max_iter"]``), which the refit trains too.
    best_estimator_ : WYRLClassifier
        Refit on all of X with ``best_params_`` (with refit=True).
    classes_ : ndarray of shape (n_classes,)
        The class labels.
    n_features_in_ : int
        Number of features seen during fit.
    n_splits_ : int
        The folds.
    """

    def __init__(
        self,
        depth=(0, 1, 2, 3, 4, 5),
        l=(1.0, 0.1, 0.01),  # noqa: E741 - the console's -l
        lW=None,
        lTheta=None,
        lThetaPrime=None,
        sigma=(0.01, 0.1, 1.0, 10.0, 100.0),
        cv=5,
        max_iter=15000,
        n_models=1,
        extensions=3,
        rungs=3,
        eta=5,
        finalists=1,
        refit=True,
        random_state=1,
        n_jobs=None,
    ):
        self.depth = depth
        self.l = l  # noqa: E741
        self.lW = lW
        self.lTheta = lTheta
        self.lThetaPrime = lThetaPrime
        self.sigma = sigma
        self.cv = cv
        self.max_iter = max_iter
        self.n_models = n_models
        self.extensions = extensions
        self.rungs = rungs
        self.eta = eta
        self.finalists = finalists
        self.refit = refit
        self.random_state = random_state
        self.n_jobs = n_jobs

    def fit(self, X, y):
        """Searches the grid on X (n_samples, n_features) and labels y, then
        (refit=True) trains ``best_estimator_`` on all of them."""
        lists = self._lists()
        counts = {name: _integer(name, getattr(self, name)) for name in _COUNTS}
        seed = _seed_of(self.random_state)
        threads = _threads_of(self.n_jobs)
        # The index arrays are checked before SciPy reads them, as fit's are.
        _check_sparse_structure(X)
        X_checked, y_checked = check_X_y(X, y, accept_sparse=_SPARSE_FORMATS, dtype=_DTYPES)
        classes, y_index = _class_indices(y_checked, "WYRLSearchCV")
        result = _core.search(
            _core_input(X_checked),
            y_index.astype(np.intc),
            len(classes),
            **lists,
            **counts,
            seed=seed,
            n_threads=threads,
        )
        self._read_result(result, counts["cv"])
        self.classes_ = classes
        self.n_features_in_ = X_checked.shape[1]
        self.n_splits_ = counts["cv"]
        if self.refit:
            self.best_estimator_ = WYRLClassifier(
                **self.best_params_,
                n_models=counts["n_models"],
                random_state=seed,
                n_jobs=self.n_jobs,
            ).fit(X, y)
        return self

    def decision_function(self, X):
        """The scores of ``best_estimator_``."""
        return self._refitted().decision_function(X)

    def predict(self, X):
        """The classes that ``best_estimator_`` predicts."""
        return self._refitted().predict(X)

    def score(self, X, y, sample_weight=None):
        """The accuracy of ``best_estimator_`` on X and y."""
        return self._refitted().score(X, y, sample_weight=sample_weight)

    def __sklearn_tags__(self):
        # scikit-learn 1.6 and later read the input it takes from the tags:
        # the search trains on sparse matrices as the classifier does.
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = True
        return tags

    def _refitted(self):
        check_is_fitted(self, "best_params_")
        if not hasattr(self, "best_estimator_"):
            raise NotFittedError("WYRLSearchCV was fitted with refit=False: it has no estimator.")
        return self.best_estimator_

    def _lists(self):
        """The lists as the core reads them: value texts."""
        lists = {
            "depth": _texts("depth", self.depth, _depth_text),
            "l": [] if self.l is None else _texts("l", self.l, _real_text),
            "sigma": _texts("sigma", self.sigma, _real_text),
        }
        for name in _REGULARIZERS:
            values = getattr(self, name)
            # An empty list tells the core that l sets the regulariser.
            lists[name] = [] if values is None else _texts(name, values, _real_text)
            if values is not None and not lists[name]:
                raise ValueError(f"{name} must list at least one value, or be None (l sets it).")
        return lists

    def _read_result(self, result, folds):
        """The attributes of the core's result: one row of cv_results_ per
        setting and rung it ran."""
        settings, outcomes = result["settings"], result["outcomes"]
        iterations = result["iterations"]
        rows = [(s, r) for r, members in enumerate(result["rungs"]) for s in members]
        row_of = {row: i for i, row in enumerate(rows)}
        best = row_of[(result["best"], result["best_rung"])]
        order = [best] + [
            row_of[(s, r)]
            for s in result["ranking"]
            for r in reversed(range(len(outcomes[s])))
            if row_of[(s, r)] != best
        ]
        ranks = np.empty(len(rows), dtype=np.int32)
        ranks[order] = np.arange(1, len(rows) + 1)

        params = [_parameters(settings[s], iterations[r]) for s, r in rows]
        table = {"params": params}
        for name in _SETTING + ("max_iter",):
            table[f"param_{name}"] = np.array([p[name] for p in params])
        for k in range(folds):
            table[f"split{k}_test_score"] = np.array(
                [outcomes[s][r]["accuracies"][k] / 100.0 for s, r in rows]
            )
        table["mean_test_score"] = np.array([outcomes[s][r]["mean"] / 100.0 for s, r in rows])
        table["std_test_score"] = np.array([outcomes[s][r]["sd"] / 100.0 for s, r in rows])
        table["rank_test_score"] = ranks
        table["iter"] = np.array([r for _, r in rows])
        table["n_resources"] = np.array([iterations[r] for _, r in rows])
        self.cv_results_ = table
        self.best_index_ = best
        self.best_params_ = dict(params[best])
        self.best_score_ = float(table["mean_test_score"][best])
        self.n_iter_ = self.best_params_["max_iter"]
        self.n_resources_ = list(iterations)
        self.n_candidates_ = [len(members) for members in result["rungs"]]


def _parameters(setting, iterations):
    """The WYRLClassifier parameters of a setting, each value the one its
    text writes (which the core holds in single precision, as the
    classifier does)."""
    params = {"depth": int(setting["depth"][0])}
    for name in _REGULARIZERS + ("sigma",):
        params[name] = float(setting[name][0])
    params["max_iter"] = int(iterations)
    return params


def _texts(name, values, text):
    if isinstance(values, (str, bytes)) or not hasattr(values, "__iter__"):
        raise ValueError(f"{name} must be a list of values, not {values!r}.")
    return [text(name, v) for v in values]


def _depth_text(name, value):
    if not isinstance(value, numbers.Integral) or isinstance(value, bool):
        raise ValueError(f"{name} must list integers, not {value!r}.")
    return str(int(value))


def _real_text(name, value):
    """The shortest text that reads back as the value (Python's repr of a
    float, without a trailing ".0"), so that the values that edge extension
    derives from it, ten times or a tenth of it, are written as short."""
    if not isinstance(value, numbers.Real) or isinstance(value, bool):
        raise ValueError(f"{name} must list real numbers, not {value!r}.")
    text = repr(float(value))
    return text[:-2] if text.endswith(".0") else text
