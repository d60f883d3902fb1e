"""Training and scoring release the interpreter lock: estimators fitted in
two Python threads at once give the bytes that each gives alone. They leave
the host's OpenMP settings as they found them."""

import json
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
from conftest import bits, model_bits

from wyrl import WYRLClassifier


def run_at_once(jobs):
    """Runs the functions in threads of their own, started together;
    returns their results in order."""
    results = [None] * len(jobs)
    errors = []
    start = threading.Barrier(len(jobs))

    def run(i):
        try:
            start.wait()
            results[i] = jobs[i]()
        except BaseException as e:  # reported below, in the test's thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


def test_two_fits_at_once_give_what_each_gives_alone(moons):
    X, y, X_test, _ = moons
    labels = np.where(X[:, 0] > 0.5, "right", "left")  # another problem on the same points
    estimators = [
        lambda: WYRLClassifier(depth=4, max_iter=3000, n_models=2),
        lambda: WYRLClassifier(depth=2, sigma=10.0, max_iter=4000, n_jobs=3),
    ]
    problems = [(X, y), (X.astype(np.float32), labels)]
    alone = [make().fit(*problem) for make, problem in zip(estimators, problems)]
    together = run_at_once(
        [lambda m=make, p=problem: m().fit(*p) for make, problem in zip(estimators, problems)]
    )
    for a, b in zip(alone, together):
        assert model_bits(a) == model_bits(b)
    scores = run_at_once([lambda e=e: e.decision_function(X_test) for e in together * 2])
    for i, estimator in enumerate(alone * 2):
        np.testing.assert_array_equal(bits(scores[i]), bits(estimator.decision_function(X_test)))


# A host that has set OpenMP's thread count (through the runtime that the
# module links, found among the process's mappings) and its nesting (by
# OMP_MAX_ACTIVE_LEVELS) finds both as it left them after each call, though
# the calls name other thread counts and nest teams of jobs.
HOST = textwrap.dedent(
    """
    import ctypes, json
    import numpy as np
    from wyrl import WYRLClassifier, WYRLSearchCV

    with open("/proc/self/maps") as maps:
        paths = [line.split()[-1] for line in maps if "libgomp" in line or "libomp" in line]
    if not paths:
        print(json.dumps(None))
        raise SystemExit
    omp = ctypes.CDLL(paths[0])
    omp.omp_set_num_threads(3)

    def settings():
        return [omp.omp_get_max_threads(), omp.omp_get_max_active_levels()]

    rng = np.random.RandomState(0)
    X = rng.rand(400, 4)
    y = (X[:, 0] > X[:, 1]).astype(int)
    seen = {"before": settings()}
    estimator = WYRLClassifier(depth=2, max_iter=500, n_models=2, n_jobs=8).fit(X, y)
    seen["fit"] = settings()
    estimator.decision_function(X)
    seen["predict"] = settings()
    WYRLSearchCV(depth=(1, 2), l=(0.1,), sigma=(1.0,), cv=2, max_iter=200, rungs=1,
                 extensions=0, n_jobs=8).fit(X, y)
    seen["search"] = settings()
    print(json.dumps(seen))
    """
)


def test_the_hosts_openmp_settings_are_kept_across_fit_predict_and_search():
    env = dict(os.environ, OMP_MAX_ACTIVE_LEVELS="1")
    out = subprocess.run(
        [sys.executable, "-c", HOST], env=env, stdout=subprocess.PIPE, text=True, check=True,
        timeout=120,
    ).stdout
    seen = json.loads(out)
    if seen is None:
        pytest.skip("no OpenMP runtime in the process")
    assert seen == {call: [3, 1] for call in ("before", "fit", "predict", "search")}
