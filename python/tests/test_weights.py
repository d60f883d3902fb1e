"""Weights of classes and samples: class_weight and sample_weight against
scikit-learn's own computation, against WYRLTrain -w (run as a real
process), the bytes of no weights where every weight is 1, and the
refusals, each naming its argument."""

import os
import pickle

import numpy as np
import pytest
from conftest import EXAMPLES, model_bits, run_program
from sklearn.base import clone
from sklearn.datasets import make_classification
from sklearn.metrics import recall_score
from sklearn.utils.class_weight import compute_class_weight

import wyrl
from wyrl import WYRLClassifier
from wyrl._classifier import _sample_weights

FAST = dict(depth=2, max_iter=300, n_models=2)


@pytest.fixture(scope="module")
def three_classes():
    X, y = make_classification(
        n_samples=300, n_features=6, n_informative=4, n_classes=3, weights=[0.6, 0.3, 0.1],
        random_state=3,
    )  # fmt: skip
    return X, np.array(["a", "b", "c"])[y]


def test_balanced_weights_are_those_of_scikit_learn(three_classes):
    X, y = three_classes
    classes, y_index = np.unique(y, return_inverse=True)
    balanced = compute_class_weight("balanced", classes=classes, y=y)
    weights = _sample_weights("balanced", None, X, y, classes, y_index)
    np.testing.assert_array_equal(weights, balanced[y_index].astype(np.float32))
    as_dict = WYRLClassifier(class_weight=dict(zip(classes, balanced)), **FAST).fit(X, y)
    assert model_bits(WYRLClassifier(class_weight="balanced", **FAST).fit(X, y)) == model_bits(
        as_dict
    )


# Ways of weighing every sample 1, and a weight that is one class's weight
# times a sample's: the same trees as their one weight per sample.
SAME_TREES = {
    "class_weight of 1": (dict(class_weight={"a": 1, "b": 1.0, "c": 1}), None, None),
    "sample_weight of 1": ({}, lambda y: np.ones(len(y)), None),
    "a class left out weighs 1": (dict(class_weight={"a": 1}), None, None),
    "class times sample": (
        dict(class_weight={"a": 2.0, "b": 0.5}),
        lambda y: np.arange(len(y)) % 3 + 1.0,
        lambda y: np.select([y == "a", y == "b"], [2.0, 0.5], 1.0) * (np.arange(len(y)) % 3 + 1.0),
    ),
}


@pytest.mark.parametrize("case", SAME_TREES)
def test_weights_train_the_trees_of_their_weight_per_sample(three_classes, case):
    X, y = three_classes
    params, sample_weight, expected = SAME_TREES[case]
    fitted = WYRLClassifier(**params, **FAST).fit(
        X, y, sample_weight=sample_weight(y) if sample_weight else None
    )
    reference = WYRLClassifier(**FAST).fit(
        X, y, sample_weight=expected(y) if expected else None
    )
    assert model_bits(fitted) == model_bits(reference)


def test_class_weight_trains_the_models_of_wyrltrain_w(tmp_path, moons):
    settings = ["-D", 3, "-lW", 0.01, "-lT", 0.01, "-lP", 0.01, "-S", 1, "-I", 1000, "-N", 2]
    train = os.path.join(EXAMPLES, "moons.train")
    done = run_program("train", settings + ["-w1", 5, "-w-1", 0.5, train, "console"], tmp_path)
    assert done.returncode == 0, done.stdout
    estimator = WYRLClassifier(
        depth=3, max_iter=1000, n_models=2, class_weight={1: 5, -1: 0.5}
    ).fit(*moons[:2])
    estimator.save(tmp_path / "python")
    for j in (1, 2):
        assert (tmp_path / f"python.model{j}").read_bytes() == (
            tmp_path / f"console.model{j}"
        ).read_bytes(), j


def test_balanced_weights_raise_the_recall_of_the_minority():
    # One point in ten of the minority, the classes overlapping: held-out
    # recall 0.20 without weights, 0.76 balanced.
    X, y = make_classification(
        n_samples=1000, n_features=5, weights=[0.9, 0.1], class_sep=0.5, flip_y=0.05,
        random_state=2,
    )  # fmt: skip
    recall = [
        recall_score(
            y[600:],
            WYRLClassifier(depth=1, max_iter=1000, class_weight=cw)
            .fit(X[:600], y[:600])
            .predict(X[600:]),
        )
        for cw in (None, "balanced")
    ]
    assert recall[1] > recall[0] + 0.3, recall


def test_class_weight_is_kept_by_every_copy(three_classes, tmp_path):
    X, y = three_classes
    estimator = WYRLClassifier(class_weight={"a": 2.5, "c": 0.5}, **FAST).fit(X, y)
    assert estimator.get_params()["class_weight"] == {"a": 2.5, "c": 0.5}
    assert clone(estimator).class_weight == {"a": 2.5, "c": 0.5}
    assert pickle.loads(pickle.dumps(estimator)).class_weight == {"a": 2.5, "c": 0.5}
    estimator.save(tmp_path / "weighed")
    assert wyrl.load(tmp_path / "weighed").class_weight == {"a": 2.5, "c": 0.5}


REFUSALS = {
    "class_weight of another kind": (dict(class_weight="even"), None, "class_weight must be"),
    "class_weight a list": (dict(class_weight=[1, 2]), None, "class_weight must be"),
    "negative class_weight": (dict(class_weight={"a": -1}), None, "class_weight .* class 'a'"),
    "class_weight NaN": (dict(class_weight={"b": np.nan}), None, "class_weight .* class 'b'"),
    "class_weight above 1e6": (dict(class_weight={"c": 2e6}), None, "class_weight .* 1e6"),
    "class_weight not a number": (dict(class_weight={"a": "x"}), None, "class_weight"),
    "negative sample_weight": ({}, lambda n: -np.ones(n), r"sample_weight\[0\]"),
    "sample_weight infinite": ({}, lambda n: np.r_[1, np.inf, np.ones(n - 2)], "sample_weight"),
    "sample_weight of another shape": ({}, lambda n: np.ones(n + 1), "sample_weight"),
    "a product above 1e6": (
        dict(class_weight={"a": 1e4}),
        lambda n: np.full(n, 1e3),
        "class_weight times sample_weight",
    ),
    "every weight 0": ({}, lambda n: np.zeros(n), "weight.*zero"),
    "one class weighed": (dict(class_weight={"a": 0, "b": 0}), None, "only the class 'c'"),
}


@pytest.mark.parametrize("case", REFUSALS)
def test_unusable_weights_are_refused_naming_the_argument(three_classes, case):
    X, y = three_classes
    params, sample_weight, message = REFUSALS[case]
    with pytest.raises(ValueError, match=message):
        WYRLClassifier(**params, **FAST).fit(
            X, y, sample_weight=sample_weight(len(y)) if sample_weight else None
        )
