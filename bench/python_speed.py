#!/usr/bin/python3
"""Speed of the Python estimator against the core's own, in paired rounds.

1. fit and decision_function of WYRLClassifier on 200,000 x 20 points from
   NumPy, against the core's own time for the same work: WYRLTrain's
   "Training Time" (the solver alone) and WYRLPredict's "Prediction Time"
   (the evaluator alone) on the same points, written as a data file. Both
   give the same bytes, which is checked.
2. One against the rest on the ten digits (1797 x 64): fit with all classes
   side by side against the classes trained one after another, each with
   every thread.

Each round runs the two commands of a pair one after the other, alternating
which goes first; the medians and the median of the per-round ratios are
printed. On a shared machine, run it when the load (uptime) is low.

Usage: PYTHONPATH=BUILD/python /usr/bin/python3 bench/python_speed.py BUILD [--rounds N]
       [--measure fit|score|ovr|all] [--work DIR]
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import wyrl

SETTINGS = dict(depth=3, lW=0.01, lTheta=0.01, lThetaPrime=0.01, sigma=1.0, max_iter=15000)
OPTIONS = ["-D", "3", "-lW", "0.01", "-lT", "0.01", "-lP", "0.01", "-S", "1", "-I", "15000"]
# WYRLPredict scores with each of this many copies of the model; the first
# call of a process starts the threads, so its time is left out.
SCORING_REPEATS = 6


def points(n, d, seed=0):
    """n points of d features in -1..1 and a non-linear two-class rule."""
    rng = np.random.RandomState(seed)
    X = rng.uniform(-1, 1, size=(n, d)).astype(np.float32)
    y = np.where(np.sin(3 * X[:, 0]) + X[:, 1] * X[:, 2] - 0.5 * X[:, 3] > 0, 1, -1)
    return X, y


def write_data_file(path, X, y):
    with open(path, "w") as f:
        f.write(f"{X.shape[0]} {X.shape[1]}\n")
        np.savetxt(f, np.column_stack([y, X]).astype(np.float64), fmt="%.9g")


def times_in(output, label):
    return [float(v) for v in re.findall(rf"^{re.escape(label)} : (\S+)$", output, re.M)]


def run(command, cwd):
    return subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.PIPE, text=True).stdout


def paired(rounds, first, second):
    """Runs first() and second() in each round, alternating their order;
    each returns milliseconds. Returns both lists."""
    a, b = [], []
    for r in range(rounds):
        if r % 2 == 0:
            a.append(first())
            b.append(second())
        else:
            b.append(second())
            a.append(first())
    return a, b


def report(what, name_a, a, name_b, b):
    ratios = [y / x for x, y in zip(a, b)]
    print(f"{what}: {name_a} median {statistics.median(a):.1f} ms, {name_b} median "
          f"{statistics.median(b):.1f} ms, {name_b} / {name_a} median {statistics.median(ratios):.3f} "
          f"(range {min(ratios):.3f} to {max(ratios):.3f}, {len(a)} rounds)")
    sys.stdout.flush()


def bench_fit_and_scoring(build, work, rounds, parts):
    X, y = points(200_000, 20)
    data = os.path.join(work, "points.txt")
    write_data_file(data, X, y)
    train = [os.path.join(build, "WYRLTrain")] + OPTIONS
    predict = os.path.join(build, "WYRLPredict")

    estimator = wyrl.WYRLClassifier(**SETTINGS)

    def core_fit():
        return times_in(run(train + ["-N", "1", data, "console"], work), "Training Time")[0]

    def python_fit():
        start = time.perf_counter()
        estimator.fit(X, y)
        return 1000 * (time.perf_counter() - start)

    if "fit" in parts:
        a, b = paired(rounds, core_fit, python_fit)
        report("fit, 200,000 x 20", "core (WYRLTrain's Training Time)", a, "WYRLClassifier.fit", b)
    else:
        core_fit()
        python_fit()
    if "score" not in parts:
        return

    estimator.save(os.path.join(work, "python"))
    with open(os.path.join(work, "console.model1"), "rb") as f, open(
        os.path.join(work, "python.model1"), "rb"
    ) as g:
        assert f.read() == g.read(), "fit and WYRLTrain wrote different models"
    model = open(os.path.join(work, "console.model1")).read()
    for j in range(2, SCORING_REPEATS + 1):
        with open(os.path.join(work, f"console.model{j}"), "w") as f:
            f.write(model)
    loaded = wyrl.load(os.path.join(work, "console"), n_models=1)

    def core_scoring():
        output = run([predict, "console", data, "-N", str(SCORING_REPEATS)], work)
        return statistics.median(times_in(output, "Prediction Time")[1:])

    def python_scoring():
        spent = []
        for _ in range(SCORING_REPEATS):
            start = time.perf_counter()
            loaded.decision_function(X)
            spent.append(1000 * (time.perf_counter() - start))
        return statistics.median(spent[1:])

    a, b = paired(rounds, core_scoring, python_scoring)
    report("decision_function, 200,000 x 20", "core (WYRLPredict's Prediction Time)", a,
           "WYRLClassifier.decision_function", b)
    scores = loaded.decision_function(X)
    written = open(os.path.join(work, "console.output1")).read()
    assert written == "".join("%f %d\n" % (s, 1 if s > 0 else -1) for s in scores)


def bench_one_against_the_rest(rounds):
    from sklearn.datasets import load_digits

    X, y = load_digits(return_X_y=True)
    X = X / 16.0
    together = wyrl.WYRLClassifier(**SETTINGS)

    def side_by_side():
        start = time.perf_counter()
        together.fit(X, y)
        return 1000 * (time.perf_counter() - start)

    alone = [wyrl.WYRLClassifier(**SETTINGS) for _ in range(10)]

    def one_after_another():
        start = time.perf_counter()
        for k, estimator in enumerate(alone):
            estimator.fit(X, np.where(y == k, 1, -1))
        return 1000 * (time.perf_counter() - start)

    a, b = paired(rounds, side_by_side, one_after_another)
    for k in range(10):
        assert together.models_[k][0].W.tobytes() == alone[k].models_[0][0].W.tobytes()
    cores = os.cpu_count()
    ratios = [y_ / x for x, y_ in zip(a, b)]
    report("one against the rest, digits 1797 x 64, 10 classes", "side by side", a,
           "one after another", b)
    print(f"speed-up {statistics.median(ratios):.2f} x; asked for at least "
          f"0.5 x min(cores, 10) = {0.5 * min(cores, 10):.1f} x on {cores} cores")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", help="the CMake build folder with WYRLTrain and WYRLPredict")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--measure", choices=("fit", "score", "ovr", "all"), default="all")
    parser.add_argument("--work", help="folder for the data and model files (default: a temporary one)")
    args = parser.parse_args()
    print("load before:", os.getloadavg())
    with tempfile.TemporaryDirectory() as scratch:
        work = args.work or scratch
        os.makedirs(work, exist_ok=True)
        parts = ("fit", "score", "ovr") if args.measure == "all" else (args.measure,)
        if "fit" in parts or "score" in parts:
            bench_fit_and_scoring(os.path.abspath(args.build), work, args.rounds, parts)
        if "ovr" in parts:
            bench_one_against_the_rest(args.rounds)
    print("load after:", os.getloadavg())


if __name__ == "__main__":
    main()
