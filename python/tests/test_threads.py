"""Training and scoring release the interpreter lock: estimators fitted in
two Python threads at once give the bytes that each gives alone."""

import threading

import numpy as np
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
