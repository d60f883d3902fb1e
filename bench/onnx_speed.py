#!/usr/bin/python3
"""The ONNX graph of wyrl.to_onnx scored by onnxruntime, against
decision_function, in paired rounds.

Fits WYRLClassifier (depth 3 and 6, 15000 iterations) on 100,000 x 20
points of bench/python_speed.py's rule, writes its graph, and scores the
same points with onnxruntime and with decision_function, on one thread
(intra_op_num_threads=1, n_jobs=1) and on every core (the runtime's
default, n_jobs=None). Prints each one's time per point, the median of the
rounds' ratios, whether the labels are predict's, and the largest
difference of the scores: absolute, relative to the largest score, and the
share of points whose own relative difference is above 1e-5.

Needs onnx and onnxruntime (pip install 'wyrl[onnx]'), for instance in the
test command's environment of the current releases:
  BUILD/python/current/venv/bin/python bench/onnx_speed.py [--rounds N]
"""

import argparse
import statistics
import time

import numpy as np
import onnxruntime as ort
from python_speed import paired, points

import wyrl

N_POINTS, N_FEATURES = 100_000, 20


def milliseconds(call):
    start = time.perf_counter()
    call()
    return (time.perf_counter() - start) * 1e3


def compare(estimator, session, X):
    """Checks the graph's labels against predict's and prints the largest
    differences of its scores from decision_function's."""
    labels, scores = session.run(None, {"X": X})
    expected = estimator.decision_function(X)
    same = np.array_equal(labels, estimator.predict(X))
    difference = np.abs(scores - expected)
    with np.errstate(divide="ignore", invalid="ignore"):
        own = difference / np.abs(expected)
    print(f"  labels equal to predict's: {same}; largest difference {difference.max():.3g}, "
          f"{difference.max() / np.abs(expected).max():.3g} of the largest score "
          f"({np.abs(expected).max():.3g}); points above 1e-5 of their own score: "
          f"{np.mean(own > 1e-5):.4%}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=11)
    args = parser.parse_args()
    X, y = points(N_POINTS, N_FEATURES)
    for depth in (3, 6):
        estimator = wyrl.WYRLClassifier(depth=depth, max_iter=15000).fit(X, y)
        graph = wyrl.to_onnx(estimator).SerializeToString()
        print(f"depth {depth}, {N_POINTS} x {N_FEATURES} points, onnxruntime {ort.__version__}")
        for threads, jobs, what in ((1, 1, "one thread"), (0, None, "every core")):
            options = ort.SessionOptions()
            options.intra_op_num_threads = threads
            session = ort.InferenceSession(graph, options, providers=["CPUExecutionProvider"])
            estimator.set_params(n_jobs=jobs)
            if threads == 1:
                compare(estimator, session, X)
            score_onnx = lambda: session.run(None, {"X": X})  # noqa: E731
            score_wyrl = lambda: estimator.decision_function(X)  # noqa: E731
            score_onnx(), score_wyrl()  # the first calls start the threads
            a, b = paired(args.rounds, lambda: milliseconds(score_wyrl),
                          lambda: milliseconds(score_onnx))
            ratios = [o / w for w, o in zip(a, b)]
            per_point = 1e6 / N_POINTS
            print(f"  {what}: decision_function {statistics.median(a) * per_point:.1f} ns a point, "
                  f"onnxruntime {statistics.median(b) * per_point:.1f} ns; onnxruntime / "
                  f"decision_function median {statistics.median(ratios):.2f} "
                  f"({min(ratios):.2f} to {max(ratios):.2f}), {args.rounds} rounds")


if __name__ == "__main__":
    main()
