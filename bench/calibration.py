#!/usr/bin/python3
"""WYRLClassifier(probability=True) beside scikit-learn's
CalibratedClassifierCV(method="sigmoid") around the same classifier.

  PYTHONPATH=build/python bench/calibration.py [--quick] [--set NAME]

On three sets that scikit-learn ships or makes (breast_cancer, digits,
make_moons), each split 70/30 stratified with a fixed seed: the log-loss and
the accuracy of the probabilities' largest class on the held-out 30 %, and
the seconds of the fit. Three ways to the probabilities:

- wyrl: probability=True, Platt's sigmoids fitted to the scores of an
  internal stratified 5-fold cross-validation, the trees trained on all
  points;
- sklearn, ensemble=False: CalibratedClassifierCV(cv=5, ensemble=False),
  the same scheme (out-of-fold decision_function, one classifier on all
  points), with scikit-learn's sigmoid fit and its own folds;
- sklearn, ensemble=True (its default): five classifiers, each trained on
  four folds and calibrated on the fifth, their probabilities averaged.

Prints a Markdown table. --quick trains fewer iterations, to check that it
runs; --set keeps the sets whose name begins with NAME (digits, moons ...).
"""
import sys
import time

import numpy as np
from sklearn.calibration import CalibratedClassifierCV
from sklearn.datasets import load_breast_cancer, load_digits, make_moons
from sklearn.metrics import accuracy_score, log_loss
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

from wyrl import WYRLClassifier


def sets():
    """(name, X, y, the classifier's parameters)."""
    X, y = load_breast_cancer(return_X_y=True)
    yield "breast_cancer", X, y, dict(depth=2, sigma=1.0), True
    X, y = load_digits(return_X_y=True)
    yield "digits (10 classes)", X / 16.0, y, dict(depth=4, sigma=10.0), False
    X, y = make_moons(n_samples=2000, noise=0.3, random_state=0)
    yield "make_moons (2000, noise 0.3)", X, y, dict(depth=3, sigma=1.0), False


def timed(fit):
    start = time.perf_counter()
    model = fit()
    return model, time.perf_counter() - start


def main():
    args = sys.argv[1:]
    quick = "--quick" in args
    only = args[args.index("--set") + 1] if "--set" in args else ""
    print("| set | method | log-loss | accuracy | fit seconds |")
    print("|---|---|---|---|---|")
    for name, X, y, params, scale in sets():
        if not name.startswith(only):
            continue
        if quick:
            params = dict(params, max_iter=300)
        X_train, X_test, y_train, y_test = train_test_split(
            X, y, test_size=0.3, stratify=y, random_state=0
        )
        if scale:
            scaler = StandardScaler().fit(X_train)
            X_train, X_test = scaler.transform(X_train), scaler.transform(X_test)
        methods = {
            "wyrl probability=True": lambda: WYRLClassifier(probability=True, **params),
            "sklearn sigmoid, ensemble=False": lambda: CalibratedClassifierCV(
                WYRLClassifier(**params), method="sigmoid", cv=5, ensemble=False
            ),
            "sklearn sigmoid, ensemble=True": lambda: CalibratedClassifierCV(
                WYRLClassifier(**params), method="sigmoid", cv=5
            ),
        }
        for method, make in methods.items():
            model, seconds = timed(lambda: make().fit(X_train, y_train))
            p = model.predict_proba(X_test)
            accuracy = accuracy_score(y_test, model.classes_[np.argmax(p, axis=1)])
            print(
                f"| {name} | {method} | {log_loss(y_test, p, labels=model.classes_):.4f} "
                f"| {accuracy:.4f} | {seconds:.2f} |",
                flush=True,
            )


if __name__ == "__main__":
    main()
