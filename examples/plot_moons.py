#!/usr/bin/python3
"""Decision regions of a tuned WYRL tree on the bundled half-moons data.

Tunes WYRLClassifier by 5-fold GridSearchCV on examples/moons.train, tests
the best model on examples/moons.test and draws its scores over the plane,
the decision boundary (score 0) and the test points into a PNG:

    /usr/bin/python3 examples/plot_moons.py [OUTPUT.png]   # default examples/moons.png

Needs the package wyrl (see the README) and Debian's python3-matplotlib.
--quick tries a small grid with few iterations, to check that it runs.
"""

import argparse
import os
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from sklearn.model_selection import GridSearchCV  # noqa: E402

from wyrl import WYRLClassifier  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def read_data_file(path):
    values = np.loadtxt(path, skiprows=1)
    return values[:, 1:], values[:, 0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", nargs="?", default=os.path.join(HERE, "moons.png"))
    parser.add_argument("--quick", action="store_true", help="a small grid, few iterations")
    args = parser.parse_args()

    X, y = read_data_file(os.path.join(HERE, "moons.train"))
    X_test, y_test = read_data_file(os.path.join(HERE, "moons.test"))
    if args.quick:
        grid = {"depth": [2, 4], "sigma": [10.0]}
        estimator, folds = WYRLClassifier(max_iter=500, n_jobs=1), 3
    else:
        grid = {
            "depth": [2, 4, 6],
            "sigma": [1.0, 10.0],
            "lW": [0.1, 0.01],
        }
        estimator, folds = WYRLClassifier(lTheta=0.1, lThetaPrime=0.1, n_jobs=1), 5
    start = time.time()
    # The settings and folds are independent fits: one per core.
    search = GridSearchCV(estimator, grid, cv=folds, n_jobs=-1).fit(X, y)
    seconds = time.time() - start
    model = search.best_estimator_
    accuracy = model.score(X_test, y_test)
    print(f"best setting {search.best_params_}: cross-validated {search.best_score_:.4f}, "
          f"test {accuracy:.4f} ({len(search.cv_results_['params'])} settings "
          f"x {folds} folds in {seconds:.1f} s)")

    low, high = np.minimum(X.min(axis=0), X_test.min(axis=0)) - 0.3, np.maximum(
        X.max(axis=0), X_test.max(axis=0)
    ) + 0.3
    xs, ys = np.meshgrid(np.linspace(low[0], high[0], 500), np.linspace(low[1], high[1], 400))
    plane = np.column_stack([xs.ravel(), ys.ravel()])
    scores = model.decision_function(plane).reshape(xs.shape)

    figure, axes = plt.subplots(figsize=(8, 5.5), dpi=100)
    limit = np.percentile(np.abs(scores), 98)
    shading = axes.contourf(xs, ys, scores, levels=np.linspace(-limit, limit, 21), cmap="RdBu",
                            extend="both", alpha=0.8)
    axes.contour(xs, ys, scores, levels=[0.0], colors="k", linewidths=1.5)
    for label, colour, name in ((-1, "#b2182b", "class -1"), (1, "#2166ac", "class +1")):
        points = X_test[y_test == label]
        axes.scatter(points[:, 0], points[:, 1], s=7, c=colour, edgecolors="white",
                     linewidths=0.3, label=f"test points, {name}")
    figure.colorbar(shading, ax=axes, label="decision_function (score)")
    p = search.best_params_
    axes.set_title(f"WYRLClassifier(depth={p['depth']}, sigma={p['sigma']:g}"
                   + (f", lW={p['lW']:g}" if "lW" in p else "")
                   + f"): test accuracy {100 * accuracy:.2f}%")
    axes.legend(loc="lower left", fontsize=8)
    axes.set_xlim(low[0], high[0])
    axes.set_ylim(low[1], high[1])
    figure.tight_layout()
    figure.savefig(args.output)
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
