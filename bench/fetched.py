"""The same training three ways, on N x 20 float32 rows in memory: fit,
the core's feed on the rows where they lie (_core.fit_rows, no callable),
and rows fetched by an in-process callable (_core.fit_fetched, X[indices]
as the callable's answer), with the time the callable itself took. All
three must give the same bytes.

    PYTHONPATH=build/python /usr/bin/python3 bench/fetched.py [--rows N] [--rounds R] [--stretch K ...]
"""

import argparse
import os
import time

import numpy as np

import wyrl
from wyrl import _core


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--max-iter", type=int, default=15000)
    parser.add_argument("--stretch", type=int, nargs="+", default=[16])
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    X = rng.standard_normal((args.rows, 20), dtype=np.float32)
    y = np.where(X[:, 0] + X[:, 1] * X[:, 2] > 0, 1, -1).astype(np.float32)
    estimator = wyrl.WYRLClassifier(depth=3, max_iter=args.max_iter)
    settings, seed, threads = estimator._settings(), estimator._seed(), estimator._threads()
    in_callable = [0.0]

    def fetch(indices):
        start = time.perf_counter()
        answer = X[indices], y[indices], None
        in_callable[0] += time.perf_counter() - start
        return answer

    def bytes_of(models):
        return [m.W.tobytes() + m.ThetaPrime.tobytes() + m.Theta.tobytes() for m in models]

    def timed(train):
        start = time.perf_counter()
        models = train()
        return time.perf_counter() - start, models

    print(f"{args.rows} x 20 float32, {args.max_iter} iterations, depth 3; nproc "
          f"{os.cpu_count()}, load {os.getloadavg()[0]:.1f}")
    for r in range(args.rounds):
        t_fit, _ = timed(lambda: estimator.fit(X, y))
        expected = bytes_of(estimator.models_[0])
        line = [f"round {r + 1}: fit {t_fit:.2f} s"]
        for k in args.stretch:
            t_rows, rows_models = timed(lambda: _core.fit_rows(
                X, y, settings, seed, threads, mapped=False, stretch=k))
            in_callable[0] = 0.0
            t_fetched, fetched_models = timed(lambda: _core.fit_fetched(
                fetch, args.rows, 20, False, settings, seed, threads, k, 0))
            same = bytes_of(rows_models) == expected == bytes_of(fetched_models)
            line.append(f"stretch {k}: rows where they lie {t_rows:.2f} s, fetched "
                        f"{t_fetched:.2f} s ({in_callable[0]:.2f} s in the callable, "
                        f"{t_fetched / t_fit:.2f}x fit), {'same' if same else 'DIFFERENT'} bytes")
        print("; ".join(line), f"(load {os.getloadavg()[0]:.1f})", flush=True)


if __name__ == "__main__":
    main()
