"""ONNX graphs of a fitted WYRLClassifier, and its converter for skl2onnx.

The graph walks each tree level by level as the core does. On the narrow
levels one MatMul takes every node's dot products with every row
(ThetaPrime_k . x, W_k . x, Theta_k . x) and GatherElements picks those of
the row's own node; on the wider levels the rows of each row's own node are
gathered and multiplied with it, so that a deep tree costs its depth. Each
level adds tanh(sigma * ThetaPrime_k . x) times W_k . x to the score and
steps to the child, left where Theta_k . x > 0. The constant feature 1 that
training appends is each node's bias. An ensemble's score is the mean of
its trees' scores, summed in double precision as the core sums them; one
against the rest takes the class of the largest score; Platt's
probabilities are computed in double precision from the scores.

Outputs: ``label`` (the class, of the type of ``classes_``: int64, double
or string) and ``probabilities`` (float32, one column per class) when the
estimator was fitted with probability=True, else ``label`` and ``scores``
(float32, the shape of ``decision_function``: (N,) for two classes, else
(N, n_classes)). The input is float32 rows of the features.
"""

import numpy as np
from sklearn.utils.validation import check_is_fitted

# The operators used have kept their form since opset 13.
_LEAST_OPSET = 13
_DEFAULT_OPSET = 17
# A level of at most this many nodes has every node's dot products taken by
# one MatMul, as fast as the runtime goes; a wider level gathers each row's
# own node's rows, which costs the same at any width.
_DENSE_LEVEL = 16


def _require(module, what):
    try:
        return __import__(module, fromlist=["_"])
    except ImportError:
        raise ImportError(
            f"{what} needs the package {module.split('.')[0]!r}: pip install 'wyrl[onnx]' "
            f"(or pip install {module.split('.')[0]})."
        ) from None


class _Graph:
    """The nodes and constants of a graph under construction: to_onnx's own
    lists, or skl2onnx's scope and container (their names unique in its
    whole graph)."""

    def __init__(self, scope=None, container=None):
        self.onnx = _require("onnx", "wyrl's ONNX export")
        self._scope = scope
        self._container = container
        self.nodes = []
        self.initializers = []
        self._count = 0

    def name(self, hint):
        if self._scope is not None:
            return self._scope.get_unique_variable_name(hint)
        self._count += 1
        return f"{hint}_{self._count}"

    def constant(self, value, hint="c"):
        name = self.name(hint)
        tensor = self.onnx.numpy_helper.from_array(np.asarray(value), name)
        if self._container is not None:
            self._container.initializers.append(tensor)
        else:
            self.initializers.append(tensor)
        return name

    def op(self, op_type, *inputs, output=None, **attrs):
        output = output or self.name(op_type.lower())
        if self._container is not None:
            self._container.add_node(
                op_type, list(inputs), [output], name=self.name(op_type), **attrs
            )
        else:
            self.nodes.append(
                self.onnx.helper.make_node(
                    op_type, list(inputs), [output], name=self.name(op_type), **attrs
                )
            )
        return output


def _tree_score(g, model, x, n_features):
    """The score of every row of x by one tree, float32 (N,)."""
    depth, dim = model.depth, model.dim
    if dim != n_features + 1:
        raise ValueError(
            f"A tree of the estimator has {dim - 1} features, the estimator {n_features}."
        )
    theta_prime, w, theta = model.ThetaPrime, model.W, model.Theta
    sigma = g.constant(np.float32(model.sigma), "sigma")
    one = g.constant(np.ones(1, np.int64), "one")
    flat = g.constant(np.array([-1], np.int64), "shape")
    # The node of each row, a column (N, 1), from the root 0.
    n_rows = g.op("Slice", g.op("Shape", x), g.constant(np.zeros(1, np.int64), "first"), one)
    node = g.op(
        "ConstantOfShape",
        g.op("Concat", n_rows, one, axis=0),
        value=g.onnx.numpy_helper.from_array(np.zeros(1, np.int64)),
    )
    # The levels of at most _DENSE_LEVEL nodes: every node's dot products at
    # once, a column each (ThetaPrime_k, W_k, then Theta_k), by one MatMul.
    n_dense = min(len(w), 2 * _DENSE_LEVEL - 1)
    dense_rows = np.concatenate([theta_prime[:n_dense], w[:n_dense], theta[:n_dense]])
    products = g.op(
        "Add",
        g.op("MatMul", x, g.constant(np.ascontiguousarray(dense_rows[:, :-1].T), "rows")),
        g.constant(dense_rows[:, -1].copy(), "biases"),
    )
    x_column = None
    score = None
    for level in range(depth + 1):
        first, count = 2**level - 1, 2**level
        n_dots = 3 if level < depth else 2  # no routing at the leaves
        if first < n_dense:
            columns = np.arange(n_dots, dtype=np.int64)[np.newaxis] * n_dense
            columns = g.constant(columns, "columns")
            dots = g.op("GatherElements", products, g.op("Add", node, columns), axis=1)
        else:
            # A wider level: the rows of each row's own node, gathered, and
            # their dot products.
            if x_column is None:
                x_column = g.op(
                    "Reshape", x, g.constant(np.array([-1, n_features, 1], np.int64), "shape")
                )
            level_rows = np.stack(
                [m[first : first + count] for m in (theta_prime, w, theta)[:n_dots]], axis=1
            )
            index = g.op(
                "Reshape", g.op("Sub", node, g.constant(np.array([first], np.int64), "first")), flat
            )
            rows = g.constant(np.ascontiguousarray(level_rows[:, :, :-1]), "rows")
            dots = g.op(
                "Add",
                g.op(
                    "Reshape",
                    g.op("MatMul", g.op("Gather", rows, index), x_column),
                    g.constant(np.array([-1, n_dots], np.int64), "shape"),
                ),
                g.op("Gather", g.constant(level_rows[:, :, -1].copy(), "biases"), index),
            )

        def dot(j):
            return g.op("Gather", dots, g.constant(np.array([j], np.int64), "column"), axis=1)

        term = g.op("Mul", g.op("Tanh", g.op("Mul", sigma, dot(0))), dot(1))
        score = term if score is None else g.op("Add", score, term)
        if level < depth:
            # The left child 2k + 1 where Theta_k . x > 0, else the right 2k + 2.
            # (Not Greater: a NaN goes right, as in the core's walk.)
            left = g.op("Greater", dot(2), g.constant(np.float32(0), "zero"))
            right = g.op("Cast", g.op("Not", left), to=7)
            node = g.op("Add", g.op("Add", node, node), g.op("Add", right, one))
    return g.op("Reshape", score, flat)


def _task_score(g, trees, x, n_features):
    """The mean score of a task's trees, summed in double precision."""
    scores = [_tree_score(g, tree, x, n_features) for tree in trees]
    if len(scores) == 1:
        return scores[0]
    total = g.op("Sum", *(g.op("Cast", s, to=11) for s in scores))
    return g.op("Cast", g.op("Div", total, g.constant(np.float64(len(scores)), "count")), to=1)


def _class_values(classes):
    """classes_ as a tensor that ONNX holds: int64, double or strings."""
    classes = np.asarray(classes)
    if classes.dtype.kind in "biu":
        return classes.astype(np.int64)
    if classes.dtype.kind == "f":
        return classes.astype(np.float64)
    return np.array([str(c) for c in classes], dtype=object)


def _probabilities(g, scores, sigmoids, n_classes):
    """Platt's probabilities of the scores (N,) or (N, K), float32 (N, K),
    as the core computes them in double precision: p = 1 / (1 + exp(z)),
    z = A f + B, through exp(-|z|); two classes [1 - p, p], more each p
    over their sum (1 / K where the sum is 0)."""
    probA, probB = (np.asarray(s, np.float64) for s in sigmoids)
    z = g.op(
        "Add",
        g.op("Mul", g.op("Cast", scores, to=11), g.constant(probA, "probA")),
        g.constant(probB, "probB"),
    )
    e = g.op("Exp", g.op("Neg", g.op("Abs", z)))
    one = g.constant(np.float64(1), "one")
    p = g.op(
        "Where",
        g.op("GreaterOrEqual", z, g.constant(np.float64(0), "zero")),
        g.op("Div", e, g.op("Add", one, e)),
        g.op("Div", one, g.op("Add", one, e)),
    )
    if n_classes == 2:
        p = g.op("Reshape", p, g.constant(np.array([-1, 1], np.int64), "shape"))
        p = g.op("Concat", g.op("Sub", one, p), p, axis=1)
    else:
        total = g.op("MatMul", p, g.constant(np.ones((n_classes, 1)), "ones"))
        p = g.op(
            "Where",
            g.op("Greater", total, g.constant(np.float64(0), "zero")),
            g.op("Div", p, total),
            g.constant(np.float64(1.0 / n_classes), "even"),
        )
    return g.op("Cast", p, to=1)


def _classifier_graph(g, estimator, x, label, second):
    """Writes the graph of the fitted estimator from the float32 input x to
    the outputs named label and second (probabilities or scores)."""
    check_is_fitted(estimator)
    state = estimator._fitted
    n_features = estimator.n_features_in_
    tasks = [_task_score(g, trees, x, n_features) for trees in state.models]
    classes = g.constant(_class_values(state.classes), "classes")
    if len(tasks) == 1:
        scores = tasks[0]
        index = g.op("Cast", g.op("Greater", scores, g.constant(np.float32(0))), to=7)
    else:
        column = g.constant(np.array([-1, 1], np.int64), "shape")
        scores = g.op("Concat", *(g.op("Reshape", t, column) for t in tasks), axis=1)
        index = g.op("ArgMax", scores, axis=1, keepdims=0)
    g.op("Gather", classes, index, output=label)
    if state.sigmoids is not None:
        scores = _probabilities(g, scores, state.sigmoids, len(state.classes))
    g.op("Identity", scores, output=second)


def _second_output(estimator):
    """The name and shape of the estimator's second output."""
    state = estimator._fitted
    n_classes = len(state.classes)
    if state.sigmoids is not None:
        return "probabilities", [None, n_classes]
    return "scores", [None] if n_classes == 2 else [None, n_classes]


def _label_type(onnx, estimator):
    kind = _class_values(estimator.classes_).dtype.kind
    return {"i": onnx.TensorProto.INT64, "f": onnx.TensorProto.DOUBLE}.get(
        kind, onnx.TensorProto.STRING
    )


def to_onnx(estimator, path=None, *, input_name="X", opset=_DEFAULT_OPSET):
    """The ONNX graph (an ``onnx.ModelProto``) of a fitted WYRLClassifier.

    Input ``input_name``: float32 rows of the features, shape (N,
    n_features_in_). Outputs: ``label`` (the predicted classes, int64,
    double or string as ``classes_`` are) and, with probability=True,
    ``probabilities`` (float32 (N, n_classes), columns in the order of
    ``classes_``), otherwise ``scores`` (float32, the shape of
    ``decision_function``). Scored by onnxruntime, the labels are those of
    ``predict``; the scores and probabilities agree to rounding (the order
    of the dot products' additions and the tangent are the runtime's).
    path: where to write the graph too. opset: the ONNX operator set, 13 or
    later.
    """
    onnx = _require("onnx", "wyrl.to_onnx")
    check_is_fitted(estimator)
    if opset < _LEAST_OPSET:
        raise ValueError(f"opset must be {_LEAST_OPSET} or later, not {opset}.")
    g = _Graph()
    second, second_shape = _second_output(estimator)
    _classifier_graph(g, estimator, input_name, "label", second)
    tensor = onnx.helper.make_tensor_value_info
    graph = onnx.helper.make_graph(
        g.nodes,
        "WYRLClassifier",
        [tensor(input_name, onnx.TensorProto.FLOAT, [None, estimator.n_features_in_])],
        [
            tensor("label", _label_type(onnx, estimator), [None]),
            tensor(second, onnx.TensorProto.FLOAT, second_shape),
        ],
        g.initializers,
    )
    model = onnx.helper.make_model(
        graph,
        opset_imports=[onnx.helper.make_opsetid("", opset)],
        producer_name="wyrl",
    )
    onnx.checker.check_model(model)
    if path is not None:
        onnx.save_model(model, path)
    return model


# The converter for skl2onnx.

_ALIAS = "WyrlWYRLClassifier"  # the estimator's name among skl2onnx's converters


def _parse(scope, model, inputs, custom_parsers=None):
    from skl2onnx.common.data_types import FloatTensorType

    operator = scope.declare_local_operator(_ALIAS, model)
    operator.inputs = list(inputs)
    second, _ = _second_output(model)
    for name in ("label", second):
        variable = scope.declare_local_variable(name, FloatTensorType())
        operator.outputs.append(variable)
    return operator.outputs


def _shapes(operator):
    from skl2onnx.common.data_types import (
        DoubleTensorType,
        FloatTensorType,
        Int64TensorType,
        StringTensorType,
    )

    estimator = operator.raw_operator
    n = operator.inputs[0].get_first_dimension()
    kind = _class_values(estimator.classes_).dtype.kind
    label = {"i": Int64TensorType, "f": DoubleTensorType}.get(kind, StringTensorType)
    operator.outputs[0].type = label([n])
    shape = _second_output(estimator)[1]
    operator.outputs[1].type = FloatTensorType([n] + shape[1:])


def _convert(scope, operator, container):
    from skl2onnx.common.data_types import FloatTensorType

    if container.target_opset < _LEAST_OPSET:
        raise RuntimeError(
            f"WYRLClassifier's converter needs opset {_LEAST_OPSET} or later, not "
            f"{container.target_opset}."
        )
    g = _Graph(scope, container)
    x = operator.inputs[0].full_name
    if not isinstance(operator.inputs[0].type, FloatTensorType):
        # The estimator scores single-precision values, whatever it is given.
        x = g.op("Cast", x, to=1)
    _classifier_graph(
        g, operator.raw_operator, x, operator.outputs[0].full_name, operator.outputs[1].full_name
    )


def register_skl2onnx():
    """Registers WYRLClassifier's converter with skl2onnx, so that
    ``skl2onnx.to_onnx`` converts it, alone or in a pipeline, to the graph
    of ``wyrl.to_onnx`` (outputs ``label`` and ``probabilities`` or
    ``scores``, no ZipMap). Calling it again changes nothing."""
    skl2onnx = _require("skl2onnx", "wyrl.register_skl2onnx")
    from ._classifier import WYRLClassifier

    skl2onnx.update_registered_converter(
        WYRLClassifier, _ALIAS, _shapes, _convert, parser=_parse
    )
