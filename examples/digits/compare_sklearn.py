#!/usr/bin/python3
"""All ten handwritten digits in scikit-learn: WYRLClassifier beside SVC
(RBF kernel) and LinearSVC, each tuned by 5-fold GridSearchCV.

The 1797 8x8 digits that python3-sklearn ships, pixels scaled to 0..1,
every third image a test point (1198 training, 599 test points, 64
features, 10 classes), as examples/digits/run.sh splits them. Prints a
Markdown table of test accuracy, tuning, training and prediction times.

    PYTHONPATH=build/python /usr/bin/python3 examples/digits/compare_sklearn.py

WYRLClassifier trains its 10 classes x 5 models side by side on the cores;
the grid searches of SVC and LinearSVC run their fits side by side instead
(n_jobs=-1), each fit on one core.
"""

import os
import time
import warnings

import numpy as np
from sklearn.base import clone
from sklearn.datasets import load_digits
from sklearn.exceptions import ConvergenceWarning
from sklearn.model_selection import GridSearchCV
from sklearn.svm import SVC, LinearSVC

from wyrl import WYRLClassifier

# Prediction is timed on the test set repeated this often, to lift it well
# above the cost of one call.
REPEATS = 50


def wyrl_grid():
    """Depths and sharpness crossed with the three regularisers set
    together, as WYRLTune's -l does."""
    return [
        {"depth": [4, 6], "sigma": [1.0, 10.0], "lW": [l], "lTheta": [l], "lThetaPrime": [l]}
        for l in (0.1, 0.01)
    ]


def svc_grid():
    """The grid of LIBSVM's grid tool: C 2^-5 .. 2^15, gamma 2^3 .. 2^-15."""
    return {"C": [2.0**k for k in range(-5, 16, 2)], "gamma": [2.0**k for k in range(3, -16, -2)]}


def linear_grid():
    return {"C": [2.0**k for k in range(-5, 16, 2)]}


def timed(call):
    start = time.perf_counter()
    result = call()
    return result, time.perf_counter() - start


def describe(params, names):
    return ", ".join(f"{n}={params[n]:g}" for n in names if n in params)


def main():
    # LinearSVC stops at max_iter at the largest C of its grid, which it
    # does not choose; its warnings would bury the results.
    warnings.simplefilter("ignore", ConvergenceWarning)
    X, y = load_digits(return_X_y=True)
    X = X / 16.0
    test = np.arange(len(y)) % 3 == 2
    X_train, y_train, X_test, y_test = X[~test], y[~test], X[test], y[test]
    X_big = np.tile(X_test, (REPEATS, 1))
    print(f"load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; "
          f"{len(y_train)} training, {len(y_test)} test points")

    methods = [
        ("WYRLClassifier, n_models=5", GridSearchCV(WYRLClassifier(n_models=5), wyrl_grid(), cv=5),
         ("depth", "lW", "sigma")),
        ("SVC, RBF kernel", GridSearchCV(SVC(), svc_grid(), cv=5, n_jobs=-1), ("C", "gamma")),
        ("LinearSVC", GridSearchCV(LinearSVC(max_iter=20000), linear_grid(), cv=5, n_jobs=-1),
         ("C",)),
    ]
    rows = []
    for name, search, shown in methods:
        search.set_params(refit=False)
        _, tuning = timed(lambda: search.fit(X_train, y_train))
        best = search.best_params_
        model = clone(search.estimator).set_params(**best)
        _, training = timed(lambda: model.fit(X_train, y_train))
        accuracy = model.score(X_test, y_test)
        _, predicting = timed(lambda: model.predict(X_big))
        settings = len(search.cv_results_["params"])
        rows.append((name, describe(best, shown), accuracy, settings, tuning, training,
                     1e6 * predicting / len(X_big)))
        print(f"{name}: {best}, cross-validated {search.best_score_:.4f}, test {accuracy:.4f}",
              flush=True)
        if name.startswith("WYRL"):
            single = WYRLClassifier(n_models=1, **best)
            _, single_training = timed(lambda: single.fit(X_train, y_train))
            _, single_predicting = timed(lambda: single.predict(X_big))
            rows.append(("WYRLClassifier, n_models=1 (same setting)", describe(best, shown),
                         single.score(X_test, y_test), 0, 0.0, single_training,
                         1e6 * single_predicting / len(X_big)))

    print()
    print("| Method | Best setting | Test accuracy (%) | Settings x 5 folds | Tuning (s) "
          "| Training (s) | Prediction (us per point) |")
    print("|---|---|---|---|---|---|---|")
    for name, setting, accuracy, settings, tuning, training, per_point in rows:
        tuned = f"{settings}" if settings else "-"
        tuning_text = f"{tuning:.1f}" if settings else "-"
        print(f"| {name} | {setting} | {100 * accuracy:.2f} | {tuned} | {tuning_text} "
              f"| {training:.2f} | {per_point:.2f} |")
    print(f"\nload {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
