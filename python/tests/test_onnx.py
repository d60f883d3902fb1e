"""The ONNX graphs of fitted estimators, scored by onnxruntime, against the
estimator: alone through wyrl.to_onnx, and in a pipeline through skl2onnx.
Skipped where onnx, onnxruntime or skl2onnx is not installed."""

import sys

import numpy as np
import pytest
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import wyrl
from wyrl import WYRLClassifier

FAST = dict(max_iter=1000)


def need(name):
    return pytest.importorskip(name, reason=f"{name} is not installed")


@pytest.fixture(scope="module")
def digits():
    """Four classes of the handwritten digits, scaled to 0..1: (X, y)."""
    from sklearn.datasets import load_digits

    X, y = load_digits(return_X_y=True)
    keep = y < 4
    return X[keep] / 16.0, y[keep]


def run(model, X):
    """The outputs of the graph on X, by name."""
    ort = need("onnxruntime")
    session = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    names = [o.name for o in session.get_outputs()]
    (given,) = session.get_inputs()
    dtype = np.float32 if given.type == "tensor(float)" else np.float64
    values = session.run(None, {given.name: np.asarray(X, dtype)})
    return dict(zip(names, values))


def assert_close(got, expected):
    """Within 1e-5 of the expected values relative to their largest
    magnitude: scores near 0 are sums that cancel, and the runtime's
    additions and tangent round them otherwise than the core's."""
    assert got.shape == expected.shape
    np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-5 * np.abs(expected).max())


def assert_scored_alike(outputs, estimator, X):
    np.testing.assert_array_equal(outputs["label"], estimator.predict(X))
    if estimator.probability:
        assert sorted(outputs) == ["label", "probabilities"]
        assert_close(outputs["probabilities"], estimator.predict_proba(X))
    else:
        assert sorted(outputs) == ["label", "scores"]
        assert_close(outputs["scores"], estimator.decision_function(X))


CASES = {
    # name: (data, labels as given or as strings, the estimator's parameters)
    "two classes, D 0": ("moons", False, dict(depth=0)),
    "two classes, D 3": ("moons", False, dict(depth=3)),
    "two classes, D 6 (levels gathered)": ("moons", False, dict(depth=6)),
    "ensemble of 3": ("moons", False, dict(depth=3, n_models=3)),
    "one against the rest": ("digits", False, dict(depth=2, n_models=2)),
    "string classes": ("digits", True, dict(depth=1)),
    "probabilities, two classes": ("moons", False, dict(depth=3, probability=True)),
    "probabilities, four classes": ("digits", False, dict(depth=2, probability=True)),
}


@pytest.mark.parametrize("case", CASES)
def test_graph_scores_as_the_estimator(case, moons, digits):
    need("onnx")
    data, strings, params = CASES[case]
    if data == "moons":
        X, y, X_test, _ = moons
    else:
        X, y = digits
        X_test = X
    if strings:
        y = np.array(["zero", "one", "two", "three"])[y]
    estimator = WYRLClassifier(**FAST, **params).fit(X, y)
    assert_scored_alike(run(wyrl.to_onnx(estimator), X_test), estimator, X_test)


def test_written_graph(moons, tmp_path):
    onnx = need("onnx")
    X, y, X_test, _ = moons
    estimator = WYRLClassifier(**FAST).fit(X, y)
    path = tmp_path / "moons.onnx"
    model = wyrl.to_onnx(estimator, str(path), input_name="points")
    assert onnx.load(str(path)) == model
    assert [i.name for i in model.graph.input] == ["points"]
    assert_scored_alike(run(model, X_test), estimator, X_test)


@pytest.mark.parametrize("probability", [False, True])
def test_pipeline_through_skl2onnx(probability, digits):
    need("onnx")
    skl2onnx = need("skl2onnx")
    X, y = digits
    wyrl.register_skl2onnx()
    wyrl.register_skl2onnx()  # twice changes nothing
    pipeline = make_pipeline(
        StandardScaler(), WYRLClassifier(depth=2, probability=probability, **FAST)
    ).fit(X, y)
    model = skl2onnx.to_onnx(pipeline, X[:1])
    outputs = run(model, X)
    np.testing.assert_array_equal(outputs["label"], pipeline.predict(X))
    second = "probabilities" if probability else "scores"
    expected = pipeline.predict_proba(X) if probability else pipeline.decision_function(X)
    assert_close(outputs[second], expected)


def test_unfitted_estimator_refused():
    need("onnx")
    from sklearn.exceptions import NotFittedError

    with pytest.raises(NotFittedError):
        wyrl.to_onnx(WYRLClassifier())


def test_missing_onnx_named(monkeypatch):
    monkeypatch.setitem(sys.modules, "onnx", None)
    with pytest.raises(ImportError, match=r"pip install 'wyrl\[onnx\]'"):
        wyrl.to_onnx(WYRLClassifier())
