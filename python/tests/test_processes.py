"""The estimator in a process that forks, and under Ctrl-C: a child of a
fork trains and scores (the parent's OpenMP team is not there), and SIGINT
stops a fit, a search, a calibration or a long scoring with
KeyboardInterrupt, the estimator left as it was. Each runs in real
processes, under a time limit."""

import json
import multiprocessing
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from conftest import bits, model_bits

from wyrl import WYRLClassifier

# Points enough that scoring them starts a team of threads.
ROWS = 200_000


@pytest.fixture(scope="module")
def scored():
    rng = np.random.RandomState(0)
    X = rng.rand(ROWS, 3)
    y = X[:, 0] + X[:, 1] > 1
    estimator = WYRLClassifier(depth=2, max_iter=300).fit(X[:3000], y[:3000])
    return estimator, X, y, estimator.decision_function(X)


def _wait(pid, seconds):
    """The exit status of child pid, killed if it has not ended in time."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    pytest.fail("the child of the fork hung")


def test_a_child_of_os_fork_scores_and_fits_as_the_parent(scored):
    estimator, X, y, expected = scored
    pid = os.fork()
    if pid == 0:  # the child: no pytest here, only an exit status
        try:
            same_scores = np.array_equal(bits(estimator.decision_function(X)), bits(expected))
            refit = WYRLClassifier(depth=2, max_iter=300).fit(X[:3000], y[:3000])
            same_models = model_bits(refit) == model_bits(estimator)
            os._exit(0 if same_scores and same_models else 1)
        except BaseException:
            os._exit(2)
    assert _wait(pid, 60) == 0, "the child scored or trained other bits"


def _score_part(args):
    estimator, part = args
    return estimator.decision_function(part)


def test_a_pool_of_forked_workers_scores_as_the_parent(scored):
    estimator, X, _, expected = scored
    parts = np.array_split(X, 4)
    pool = multiprocessing.get_context("fork").Pool(2)
    try:
        result = pool.map_async(_score_part, [(estimator, p) for p in parts]).get(timeout=60)
    except multiprocessing.TimeoutError:
        pytest.fail("the forked workers hung")
    finally:
        pool.terminate()
        pool.join()
    np.testing.assert_array_equal(bits(np.concatenate(result)), bits(expected))


# The child fits (or scores) for minutes unless stopped; it reports how the
# call ended and what the estimator holds afterwards.
CHILD = textwrap.dedent(
    """
    import json, sys, numpy as np
    from wyrl import WYRLClassifier, WYRLSearchCV, _core
    call = sys.argv[1]
    rng = np.random.RandomState(0)
    X = rng.rand(20000, 4)
    y = (X[:, 0] * 5).astype(int) if call == "fit, 5 classes" else X[:, 0] > 0.5
    estimator = WYRLClassifier(depth=3, max_iter=10**9)
    if call == "search":
        estimator = WYRLSearchCV(depth=[2, 3], max_iter=10**9)
    before = None
    if call == "refit":
        estimator = WYRLClassifier(depth=3, max_iter=50).fit(X[:, :3], y)
        before = estimator.models_[0][0].W.tobytes()
        estimator.max_iter = 10**9
    if call == "decision_function":
        # Random trees of depth 12 over 1000 features, scored on rows that
        # all lie in one place: minutes of work.
        estimator = WYRLClassifier(depth=12, max_iter=0, n_jobs=1)
        estimator.fit(rng.rand(100, 1000), np.arange(100) % 2)
        row = np.ones(1000, dtype=np.float32)
        X = np.lib.stride_tricks.as_strided(row, (5_000_000, 1000), (0, 4))
    print("ready", flush=True)
    try:
        if call == "decision_function":
            estimator.decision_function(X)
        elif call == "calibrate":
            _core.calibrate(X, y.astype(np.intc), 2, estimator._settings(), 1, 0)
        else:
            estimator.fit(X, y)
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    fitted = hasattr(estimator, "best_estimator_" if call == "search" else "models_")
    state = {"outcome": outcome, "fitted": fitted}
    if call == "refit":
        state["same models"] = estimator.models_[0][0].W.tobytes() == before
        state["n_features_in_"] = estimator.n_features_in_
    print(json.dumps(state), flush=True)
    """
)

INTERRUPTED = [
    ("fit", {"outcome": "KeyboardInterrupt", "fitted": False}),
    ("fit, 5 classes", {"outcome": "KeyboardInterrupt", "fitted": False}),
    (
        "refit",
        {"outcome": "KeyboardInterrupt", "fitted": True, "same models": True, "n_features_in_": 3},
    ),
    ("decision_function", {"outcome": "KeyboardInterrupt", "fitted": True}),
    ("search", {"outcome": "KeyboardInterrupt", "fitted": False}),
    ("calibrate", {"outcome": "KeyboardInterrupt", "fitted": False}),
]


@pytest.mark.parametrize("call, expected", INTERRUPTED, ids=[c for c, _ in INTERRUPTED])
def test_sigint_stops_the_call_with_keyboard_interrupt(call, expected):
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, call], stdout=subprocess.PIPE, text=True, env=os.environ
    )
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.5)  # well inside the call
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=20)
    finally:
        child.kill()
        child.wait()
    assert json.loads(out) == expected
