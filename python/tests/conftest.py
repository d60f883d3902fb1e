"""What the Python tests share: the bundled example data, the console
programs (run as real processes) and bit-exact comparisons."""

import os
import subprocess

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
EXAMPLES = os.environ.get("WYRL_EXAMPLES", os.path.join(ROOT, "examples"))


def read_data_file(path):
    """A text data file of the console programs as (X, y) in double
    precision: the reader of the programs parses each value as a double
    and rounds it to single precision, as the estimator's conversion does."""
    values = np.loadtxt(path, skiprows=1, ndmin=2)
    return values[:, 1:], values[:, 0]


def write_data_file(path, X, y):
    """Writes X and labels y as a data file, every value exactly as held
    in single precision (nine significant digits read back to the bit)."""
    with open(path, "w") as f:
        f.write(f"{X.shape[0]} {X.shape[1]}\n")
        for label, row in zip(y, np.asarray(X, dtype=np.float32)):
            f.write(" ".join([f"{label:g}"] + [f"{float(v):.9g}" for v in row]) + "\n")


def bits(array):
    """The bit patterns of a float32 array, for exact comparison."""
    return np.ascontiguousarray(array, dtype=np.float32).view(np.uint32)


def model_bits(estimator):
    """Every matrix of every tree of the estimator, as bytes: one list of
    (W, ThetaPrime, Theta) per class."""
    return [
        [(m.W.tobytes(), m.ThetaPrime.tobytes(), m.Theta.tobytes()) for m in task]
        for task in estimator.models_
    ]


def assert_same_models(a, b):
    assert model_bits(a) == model_bits(b)


def output_text(scores):
    """The lines WYRLPredict writes to an output file for the scores."""
    return "".join("%f %d\n" % (s, 1 if s > 0 else -1) for s in np.asarray(scores, np.float32))


@pytest.fixture(scope="session")
def moons():
    """The example's training and test points: (X, y, X_test, y_test)."""
    X, y = read_data_file(os.path.join(EXAMPLES, "moons.train"))
    X_test, y_test = read_data_file(os.path.join(EXAMPLES, "moons.test"))
    return X, y, X_test, y_test


def program(name):
    path = os.environ.get(f"WYRL_{name.upper()}_EXE")
    if not path:
        pytest.skip(f"WYRL_{name.upper()}_EXE names no {name} program")
    return path


def run_program(name, args, cwd):
    """Runs a console program in cwd; returns the finished process, its
    console output (standard output and error) as text."""
    done = subprocess.run(
        [program(name)] + [str(a) for a in args],
        cwd=cwd,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        check=False,
    )
    return done
