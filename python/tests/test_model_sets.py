"""Model sets of more than the classes -1 and +1 between the console
programs and the estimator: the same models from WYRLTrain and fit, a
console-trained set read by wyrl.load, and a saved set scored by
WYRLPredict."""

import numpy as np
import pytest

import wyrl
from wyrl import WYRLClassifier

from conftest import read_data_file, run_program, write_data_file

SETTINGS = dict(depth=2, lW=0.01, lTheta=0.01, lThetaPrime=0.01, sigma=1.0, max_iter=200, n_models=2)
OPTIONS = ["-D", 2, "-lW", 0.01, "-lT", 0.01, "-lP", 0.01, "-S", 1, "-I", 200, "-N", 2]


def _labels(moons, classes):
    X, y = moons[:2]
    if len(classes) == 2:
        return np.where(y > 0, classes[1], classes[0])
    return np.array(classes)[np.where(X[:, 0] > 0.5, 2, np.where(y > 0, 1, 0))]


@pytest.mark.parametrize("classes", [(0, 5), (-2, 1, 4)])
def test_console_set_is_the_estimator(tmp_path, moons, classes):
    X = moons[0]
    y = _labels(moons, classes)
    write_data_file(tmp_path / "train.data", X, y)
    done = run_program("train", OPTIONS + ["train.data", "c"], tmp_path)
    assert done.returncode == 0, done.stdout
    X_read, y_read = read_data_file(tmp_path / "train.data")
    fitted = WYRLClassifier(**SETTINGS).fit(X_read, y_read)
    names = fitted.save(tmp_path / "p")
    for name in names[:-1]:
        console = name.replace(str(tmp_path / "p"), str(tmp_path / "c"))
        assert open(console, "rb").read() == open(name, "rb").read()
    loaded = wyrl.load(tmp_path / "c")
    assert loaded.classes_.tolist() == list(classes)
    assert loaded.get_params() == fitted.set_params(n_jobs=None).get_params()
    np.testing.assert_array_equal(loaded.predict(X_read), fitted.predict(X_read))


def test_predict_scores_a_saved_set(tmp_path, moons):
    X, _, X_test, _ = moons
    y = _labels(moons, (1, 2, 3))
    estimator = WYRLClassifier(**SETTINGS).fit(X, y)
    estimator.save(tmp_path / "p")
    y_test = estimator.predict(X_test)
    write_data_file(tmp_path / "test.data", X_test, y_test)
    done = run_program("predict", ["p", "test.data", "-N", 2, "-E", 1], tmp_path)
    assert done.returncode == 0, done.stdout
    assert "Ensemble Accuracy : 1\n" in done.stdout
    X_read, _ = read_data_file(tmp_path / "test.data")
    # The scores of the files, which hold six significant digits a value.
    scores = wyrl.load(tmp_path / "p").decision_function(X_read).astype(np.float32)
    lines = (tmp_path / "p.outputE").read_text().splitlines()
    assert [line.split(" ", 1)[0] for line in lines] == [str(c) for c in estimator.predict(X_read)]
    # The scores of the classes in their order, each as "%f".
    assert [line.split(" ")[1:] for line in lines] == [["%f" % s for s in row] for row in scores]


def test_predict_refuses_classes_that_are_not_numbers(tmp_path, moons):
    X, y = moons[:2]
    WYRLClassifier(**SETTINGS).fit(X, np.where(y > 0, "b", "a")).save(tmp_path / "p")
    write_data_file(tmp_path / "test.data", X, y)
    done = run_program("predict", ["p", "test.data"], tmp_path)
    assert done.returncode == 1
    assert done.stdout.splitlines() == [
        f"The model set p.json has classes that are not numbers (['a', 'b']); "
        "the console programs read sets of numeric classes only."
        .replace("'", '"')
    ]


@pytest.mark.parametrize(
    "classes, class_weight",
    [
        ((-1, 1), None),
        ((0, 5), None),
        ((-2, 1, 4), None),
        ((-1, 1), {1: 5, -1: 0.5}),
        ((-2, 1, 4), {4: 3, -2: 0.25}),
    ],
)
def test_console_probabilities_are_the_estimators(tmp_path, moons, classes, class_weight):
    """WYRLTrain -b 1 fits the sigmoids of probability=True from the same
    seed, its folds weighted by -w as class_weight weighs them, records -w
    as class_weight, and WYRLPredict -b 1 writes the probabilities of
    predict_proba."""
    X, _, X_test, _ = moons
    write_data_file(tmp_path / "train.data", X, _labels(moons, classes))
    weights = [w for k, v in (class_weight or {}).items() for w in (f"-w{k}", v)]
    done = run_program("train", OPTIONS + weights + ["-b", 1, "train.data", "c"], tmp_path)
    assert done.returncode == 0, done.stdout
    X_read, y_read = read_data_file(tmp_path / "train.data")
    fitted = WYRLClassifier(**SETTINGS, probability=True, class_weight=class_weight).fit(
        X_read, y_read
    )
    if class_weight:
        plain = WYRLClassifier(**SETTINGS, probability=True).fit(X_read, y_read)
        assert not np.array_equal(fitted.probA_, plain.probA_)
    names = fitted.save(tmp_path / "p")
    for name in names[:-1]:
        console = name.replace(str(tmp_path / "p"), str(tmp_path / "c"))
        assert open(console, "rb").read() == open(name, "rb").read()
    loaded = wyrl.load(tmp_path / "c")
    np.testing.assert_array_equal(loaded.probA_, fitted.probA_)
    np.testing.assert_array_equal(loaded.probB_, fitted.probB_)
    assert loaded.class_weight == class_weight
    assert loaded.get_params() == fitted.set_params(n_jobs=None).get_params()

    write_data_file(tmp_path / "test.data", X_test, fitted.predict(X_test))
    done = run_program("predict", ["c", "test.data", "-N", 2, "-E", 1, "-b", 1], tmp_path)
    assert done.returncode == 0, done.stdout
    X_test_read, _ = read_data_file(tmp_path / "test.data")
    lines = [line.split(" ") for line in (tmp_path / "c.outputE").read_text().splitlines()]
    assert [line[0] for line in lines] == [str(c) for c in loaded.predict(X_test_read)]
    # The probabilities of the trees as their files hold them.
    probabilities = loaded.predict_proba(X_test_read)
    assert [line[1:] for line in lines] == [["%f" % p for p in row] for row in probabilities]
