"""WYRLSearchCV against WYRLTune, run as a real process: the same settings
searched, the same means and the same best setting; thread counts, more
than two classes, scikit-learn's own halving search of the classifier,
and the errors of bad parameters."""

import re

import numpy as np
import pytest
import scipy.sparse as sp
from conftest import EXAMPLES, model_bits, read_data_file, run_program, write_data_file
from sklearn.exceptions import NotFittedError
from sklearn.experimental import enable_halving_search_cv  # noqa: F401
from sklearn.model_selection import HalvingGridSearchCV

from wyrl import WYRLClassifier, WYRLSearchCV

# A small problem: the first 120 points of the example.
N_POINTS = 120
MAX_ITER = 1250  # halving rungs of 50, 250 and 1250 iterations


@pytest.fixture(scope="module")
def points(tmp_path_factory):
    """The first 120 points of the example as (X, y, data file), the file
    holding every value as the estimator reads it."""
    X, y = read_data_file(f"{EXAMPLES}/moons.train")
    X, y = X[:N_POINTS].astype(np.float32), y[:N_POINTS]
    path = tmp_path_factory.mktemp("search") / "points.train"
    write_data_file(path, X, y)
    return X, y, path


def three_classes():
    rng = np.random.RandomState(5)
    centres = np.array([[0.0, 0.0], [2.0, 0.5], [1.0, 2.0]])
    y = np.repeat(np.array(["red", "green", "blue"]), 30)
    X = centres[np.repeat(np.arange(3), 30)] + rng.normal(scale=0.5, size=(90, 2))
    return X, y


OPTIONS = ("-D", "-lW", "-lT", "-lP", "-S")
NAMES = ("depth", "lW", "lTheta", "lThetaPrime", "sigma")


def setting_key(values):
    """A setting as (depth, lW, lTheta, lThetaPrime, sigma)."""
    return (int(values[0]),) + tuple(float(v) for v in values[1:])


def parse_console(text):
    """WYRLTune's lines: {(rung, setting): (mean, sd)} of every setting
    done, and the best (setting, iterations) or None, its mean."""
    rung, done, best = 0, {}, None
    for line in text.splitlines():
        header = re.match(r"Rung (\d+) of", line)
        if header:
            rung = int(header.group(1)) - 1
        row = re.match(r"\[\s*\d+/\d+\] (.*?) : folds .* : mean ([\d.]+) sd ([\d.]+)", line)
        if row:
            words = row.group(1).split()
            key = setting_key([words[words.index(o) + 1] for o in OPTIONS])
            done[(rung, key)] = (float(row.group(2)), float(row.group(3)))
        chosen = re.match(r"Best setting : (.*) \(mean ([\d.]+), sd", line)
        if chosen:
            words = chosen.group(1).split()
            options = dict(zip(words[::2], words[1::2]))
            key = setting_key([options[o] for o in OPTIONS])
            best = (key, int(options["-I"]) if "-I" in options else None, float(chosen.group(2)))
    return done, best


def python_rows(search):
    r = search.cv_results_
    return {
        (r["iter"][i], setting_key([p[n] for n in NAMES])): (
            100 * r["mean_test_score"][i],
            100 * r["std_test_score"][i],
        )
        for i, p in enumerate(r["params"])
    }


# Lists whose best means lie on edges, so that the search extends them
# (values a tenth and ten times a given one, and depths), with halving
# and without; the last chooses its best setting at the middle rung.
CASES = {
    "halving": (dict(depth=[0, 1], l=[0.1, 0.01], sigma=[0.1, 1.0]), 3,
                ["-D", "0,1", "-l", "0.1,0.01", "-S", "0.1,1"]),
    "no halving": (dict(depth=[0, 1], l=[0.1, 0.01], sigma=[0.1, 1.0]), 1,
                   ["-D", "0,1", "-l", "0.1,0.01", "-S", "0.1,1", "-H", "0"]),
    "own lW, best before the last rung": (
        dict(depth=[0, 1], lW=[0.1, 0.01], l=[1], sigma=[1, 10]), 3,
        ["-D", "0,1", "-lW", "0.1,0.01", "-l", "1", "-S", "1,10"]),
}  # fmt: skip


@pytest.mark.parametrize("case", CASES)
def test_the_search_is_the_one_of_wyrltune(points, case):
    X, y, path = points
    lists, rungs, options = CASES[case]
    done = run_program("tune", options + ["-F", 3, "-I", MAX_ITER, path], path.parent)
    assert done.returncode == 0, done.stdout
    console, (best, iterations, mean) = parse_console(done.stdout)

    search = WYRLSearchCV(**lists, cv=3, max_iter=MAX_ITER, rungs=rungs).fit(X, y)
    python = python_rows(search)
    assert python.keys() == console.keys()
    grid = np.prod([len(v) for v in lists.values()])
    if case != "own lW, best before the last rung":
        assert len({key for _, key in console}) > grid  # the lists were extended
    for row, (m, s) in console.items():
        assert python[row] == pytest.approx((m, s), abs=0.0051), row
    params = search.best_params_
    assert setting_key([params[n] for n in NAMES]) == best
    assert params["max_iter"] == (iterations or MAX_ITER)
    if case == "own lW, best before the last rung":
        assert params["max_iter"] == 250
    assert search.best_score_ * 100 == pytest.approx(mean, abs=0.0051)
    assert search.n_resources_ == ([50, 250, 1250] if rungs == 3 else [1250])
    assert search.cv_results_["rank_test_score"][search.best_index_] == 1
    assert search.best_estimator_.get_params() == dict(
        params, n_models=1, random_state=1, n_jobs=None, probability=False, class_weight=None
    )


def test_a_value_given_twice_is_searched_once(points):
    X, y, _ = points
    lists = dict(depth=[0, 1], l=[0.1, 0.01], sigma=[1.0], cv=3, max_iter=90, extensions=0)
    once = WYRLSearchCV(**lists).fit(X, y)
    twice = dict(lists, depth=[0, 1, 1], l=[0.1, 0.1, 0.01])
    with pytest.warns(UserWarning, match="depth gives 1 2 times; it is searched once"):
        again = WYRLSearchCV(**twice).fit(X, y)
    assert again.cv_results_["params"] == once.cv_results_["params"]
    assert again.cv_results_["mean_test_score"].tolist() == once.cv_results_["mean_test_score"].tolist()


def test_the_defaults_are_those_of_wyrltune(tmp_path):
    done = run_program("tune", ["-h"], tmp_path)
    assert done.returncode == 0, done.stdout
    shown = dict(re.findall(r"^(-\w+)\s+:.*?\[([^\]]+)\]", done.stdout, re.M))
    shown.pop("-d")  # the features of a sparse file, not a search setting
    p = WYRLSearchCV().get_params()
    assert shown == {
        "-D": ",".join(str(d) for d in p["depth"]),
        "-l": ",".join(f"{v:g}" for v in p["l"]),
        "-S": ",".join(f"{v:g}" for v in p["sigma"]),
        "-F": str(p["cv"]), "-I": str(p["max_iter"]), "-N": str(p["n_models"]),
        "-E": str(p["extensions"]), "-H": str(p["rungs"]),
    }  # fmt: skip
    others = [p[n] for n in ("lW", "lTheta", "lThetaPrime", "eta", "finalists")]
    assert others == [None, None, None, 5, 1]


def test_neither_the_thread_count_nor_sparse_input_changes_anything(points):
    X, y, _ = points
    grid = dict(depth=[1, 3], l=[0.1, 0.01], sigma=[1.0, 10.0], cv=3, max_iter=MAX_ITER, n_models=2)
    # Every entry stored: the sparse points add in the dense order.
    runs = [WYRLSearchCV(**grid, n_jobs=n).fit(given, y) for given, n in
            ((X, 1), (X, None), (sp.csr_matrix(X), None))]  # fmt: skip
    first = runs[0].cv_results_
    for run in runs[1:]:
        assert run.cv_results_.keys() == first.keys()
        for key, column in first.items():
            if key == "params":
                assert run.cv_results_[key] == column
            else:
                np.testing.assert_array_equal(run.cv_results_[key], column, err_msg=key)
        assert model_bits(run.best_estimator_) == model_bits(runs[0].best_estimator_)


def test_more_classes_are_searched_one_against_the_rest():
    X, y = three_classes()
    search = WYRLSearchCV(
        depth=[0, 2], l=[0.1], sigma=[1.0, 10.0], cv=3, max_iter=270, eta=3, extensions=0
    ).fit(X, y)
    np.testing.assert_array_equal(search.classes_, ["blue", "green", "red"])
    results = search.cv_results_
    # Four settings, the best two of them at 90 iterations, one at 270.
    assert list(results["iter"]) == [0] * 4 + [1] * 2 + [2]
    assert list(results["n_resources"]) == [30] * 4 + [90] * 2 + [270]
    assert search.n_candidates_ == [4, 2, 1]
    assert sorted(results["rank_test_score"]) == list(range(1, 8))
    best = search.best_estimator_
    assert len(best.models_) == 3
    assert best.max_iter == best.n_iter_ == search.n_iter_ == search.best_params_["max_iter"]
    np.testing.assert_array_equal(search.predict(X), best.predict(X))
    assert set(search.predict(X)) == set(y)
    assert search.score(X, y) > 0.8
    assert search.decision_function(X).shape == (90, 3)


def test_scikit_learns_halving_search_runs_over_max_iter(points):
    X, y, _ = points
    search = HalvingGridSearchCV(
        WYRLClassifier(depth=2),
        {"sigma": [1.0, 10.0], "lW": [0.1, 0.01], "depth": [1, 2]},
        resource="max_iter",
        min_resources=30,  # the solver needs 0 or at least 10 iterations
        max_resources=MAX_ITER,
        factor=3,
        cv=3,
    ).fit(X, y)
    assert list(search.n_resources_) == [30, 90]
    assert search.best_estimator_.max_iter == 90
    assert search.score(X, y) > 0.8


def test_refit_false_leaves_no_estimator(points):
    X, y, _ = points
    search = WYRLSearchCV(depth=[0], l=[0.1], sigma=[1.0], cv=3, max_iter=30, refit=False)
    search.fit(X, y)
    assert search.best_params_["max_iter"] == search.n_iter_ == 30
    assert 0 < search.best_score_ <= 1
    with pytest.raises(NotFittedError, match="refit=False"):
        search.predict(X)


BAD = [
    (dict(cv=1), "^cv must be at least 2"),
    (dict(cv=41), "^cv asks for 41 folds but X holds 40 samples"),
    (dict(depth=3), "^depth must be a list"),
    (dict(depth=[31]), "^depth value 31: depth must be a depth from 0 to 30"),
    (dict(depth=[1.5]), "^depth must list integers"),
    (dict(depth=[]), "^depth must list at least one value"),
    (dict(l=[0.0]), "^l value 0: lW must be a positive number"),
    (dict(l=None), "^l must list at least one value"),
    (dict(lW=[]), "^lW must list at least one value"),
    (dict(lThetaPrime=[-1]), "^lThetaPrime value -1: lThetaPrime must be a positive"),
    (dict(sigma=["1"]), "^sigma must list real numbers"),
    (dict(sigma=[float("inf")]), "^sigma: 'inf' is not a finite single-precision number"),
    (dict(sigma=[1e39]), "^sigma: '1e\\+39' is not a finite single-precision number"),
    (dict(max_iter=5), "^depth value 1: max_iter must be 0 or at least 10"),
    (dict(max_iter=-1), "^max_iter must not be negative"),
    (dict(n_models=0), "^n_models must be at least 1"),
    (dict(extensions=-1), "^extensions must be 0 or more"),
    (dict(rungs=0), "^rungs must be at least 1"),
    (dict(eta=1), "^eta must be at least 2"),
    (dict(finalists=0), "^finalists must be at least 1"),
    (dict(random_state=-1), "^random_state must be from 0"),
    (dict(n_jobs=0), "^n_jobs must be None or a non-zero integer"),
]


@pytest.mark.parametrize("parameters, message", BAD, ids=[m for _, m in BAD])
def test_bad_parameters_raise_value_errors_naming_them(parameters, message):
    X, y = np.random.RandomState(0).normal(size=(40, 2)), np.repeat([0, 1], 20)
    settings = dict(dict(depth=[1], l=[0.1], sigma=[1.0], cv=3, max_iter=30), **parameters)
    with pytest.raises(ValueError, match=message):
        WYRLSearchCV(**settings).fit(X, y)
