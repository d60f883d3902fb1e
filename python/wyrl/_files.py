"""Estimators in the model files of the console programs.

A two-class estimator of n models is the files ``PATH.model1`` ...
``PATH.model<n>``, as ``WYRLTrain -N n ... PATH`` writes them; one of more than two
classes has such a set per class, ``PATH.<k>.model<j>`` for ``classes_[k]``.
``PATH.json`` records what the model files do not hold: the classes, the
feature names and the parameters (a dict of class_weight as a list of
[class, weight] pairs), the sigmoids of a calibrated estimator
("probA" and "probB": one value per task, absent when it is not
calibrated), and the model files it was saved with (their names, sizes and
SHA-256 digests), so that ``load`` tells one saved set from files that
another save or ``WYRLTrain`` wrote over part of it.
Without it, ``load`` reads the files of ``WYRLTrain``: two classes, -1 and
+1.
"""

import hashlib
import json
import math
import numbers
import os
import warnings

import numpy as np
from sklearn.utils.validation import check_is_fitted

from . import _core

_MANIFEST_FORMAT = "wyrl-estimator-2"
# Descriptions written before the model files were recorded in them: read
# as before, with nothing to check the files against.
_UNRECORDED_FORMAT = "wyrl-estimator-1"


def model_file_base(path, n_classes, k):
    """The base name of the model files of task k: PATH itself for two
    classes (one task), PATH.<k> otherwise."""
    return path if n_classes == 2 else f"{path}.{k}"


def model_file_names(path, n_classes, n_models):
    """The model files of an estimator at PATH, in the order of its tasks
    and models."""
    n_tasks = 1 if n_classes == 2 else n_classes
    return [
        f"{model_file_base(path, n_classes, k)}.model{j}"
        for k in range(n_tasks)
        for j in range(1, n_models + 1)
    ]


def file_path(path):
    """PATH as a str, from a str, bytes or os.PathLike; a NUL in it would
    name another file than the one meant, and is refused before anything is
    opened."""
    path = os.fspath(path)
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    if "\0" in path:
        raise ValueError(f"The path {path!r} holds a NUL character.")
    return path


def _json_value(value):
    return value if value is None or isinstance(value, (bool, int, float, str)) else None


def _json_class_weight(class_weight):
    """class_weight as JSON holds it: a dict as a list of [class, weight]
    pairs (JSON's keys are strings alone), None where a class or a weight is
    not a JSON value."""
    if not isinstance(class_weight, dict):
        return _json_value(class_weight)
    try:
        pairs = [
            [k.item() if isinstance(k, np.generic) else k, float(v)]
            for k, v in class_weight.items()
        ]
        return json.loads(json.dumps(pairs))
    except (TypeError, ValueError):
        return None


def _digest(name):
    digest = hashlib.sha256()
    with open(name, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _record(name):
    return {"name": os.path.basename(name), "bytes": os.path.getsize(name), "sha256": _digest(name)}


def _consecutive_models(base, first=1):
    """base.model<first>, base.model<first + 1>, ... as long as they exist."""
    names = []
    while os.path.exists(f"{base}.model{first + len(names)}"):
        names.append(f"{base}.model{first + len(names)}")
    return names


def _earlier_set(path):
    """The files of what was saved or trained at PATH before: those that
    PATH.json records, and the run of PATH.model<j> files that WYRLTrain
    writes without one."""
    names = set(_consecutive_models(path))
    try:
        with open(f"{path}.json") as f:
            manifest = json.load(f)
        folder = os.path.dirname(path)
        if isinstance(manifest.get("files"), list):
            names.update(os.path.join(folder, entry["name"]) for entry in manifest["files"])
        else:
            n_classes = len(manifest["classes"])
            names.update(model_file_names(path, n_classes, int(manifest["params"]["n_models"])))
    except (OSError, ValueError, TypeError, KeyError, AttributeError):
        pass  # no description, or one that records nothing usable
    return names


def save(estimator, path):
    path = file_path(path)
    check_is_fitted(estimator)
    state = estimator._fitted  # trees and classes of one fit
    classes = state.classes
    try:
        class_list = json.loads(json.dumps(classes.tolist()))
    except TypeError:
        raise ValueError("Only classes of numbers, strings or booleans can be saved.") from None
    earlier = _earlier_set(path)
    n_models = len(state.models[0])
    names = model_file_names(path, len(classes), n_models)
    # Each model file is replaced whole; the description, written last,
    # makes them one set: until it is replaced, the earlier description's
    # digests refuse the files already written.
    records = []
    models = (model for task in state.models for model in task)
    for name, model in zip(names, models):
        _core.write_model(name, model)
        records.append(_record(name))
    params = {key: _json_value(value) for key, value in estimator.get_params().items()}
    params["class_weight"] = _json_class_weight(estimator.class_weight)
    params["n_models"] = n_models
    manifest = {
        "format": _MANIFEST_FORMAT,
        "classes": class_list,
        "classes_dtype": classes.dtype.str,
        "n_features_in": int(estimator.n_features_in_),
        "params": params,
        "files": records,
    }
    if hasattr(estimator, "feature_names_in_"):
        manifest["feature_names_in"] = [str(n) for n in estimator.feature_names_in_]
    if state.sigmoids is not None:
        # JSON writes each double so that it reads back to the bit.
        manifest["probA"] = [float(a) for a in state.sigmoids[0]]
        manifest["probB"] = [float(b) for b in state.sigmoids[1]]
    _core.write_text(f"{path}.json", json.dumps(manifest, indent=1) + "\n")
    # What is left of the earlier set would be read with this one by
    # WYRLPredict -N, or by load without the description.
    for name in sorted(earlier - set(names)):
        try:
            os.remove(name)
        except FileNotFoundError:
            pass
    return names + [f"{path}.json"]


def _count_models(base):
    return len(_consecutive_models(base))


class _Description:
    """PATH.json read and checked on its own: every field of the kind and
    within the bounds that save writes."""

    def __init__(self, name):
        self.name = name
        try:
            with open(name, "rb") as f:
                manifest = json.loads(f.read())
        except ValueError as e:
            raise ValueError(f"{name} is not a WYRL estimator's description: {e}") from None
        if not isinstance(manifest, dict) or manifest.get("format") not in (
            _MANIFEST_FORMAT,
            _UNRECORDED_FORMAT,
        ):
            raise ValueError(f"{name} is not a WYRL estimator's description.")
        self.classes = self._classes(manifest.get("classes"), manifest.get("classes_dtype"))
        self.n_features_in = manifest.get("n_features_in")
        if not _is_integer(self.n_features_in) or self.n_features_in < 1:
            self._fail(f"n_features_in must be a positive integer, not {self.n_features_in!r}")
        self.params = manifest.get("params")
        self._check_params()
        self.n_models = self.params["n_models"]
        names = manifest.get("feature_names_in")
        if names is not None and (
            not isinstance(names, list)
            or len(names) != self.n_features_in
            or not all(isinstance(n, str) for n in names)
        ):
            self._fail(f"feature_names_in must be {self.n_features_in} strings")
        self.feature_names_in = names
        self.files = manifest.get("files")
        if manifest["format"] == _MANIFEST_FORMAT:
            self._check_files()
        self.sigmoids = self._sigmoids(manifest.get("probA"), manifest.get("probB"))

    def _fail(self, what):
        raise ValueError(f"{self.name}: {what}.")

    def _classes(self, values, dtype):
        if not isinstance(values, list) or len(values) < 2:
            self._fail(f"classes must be a list of at least 2 classes, not {values!r}")
        kinds = {_kind(v) for v in values}
        if len(kinds) != 1 or None in kinds:
            self._fail(f"classes must be numbers, strings or booleans of one kind, not {values!r}")
        if len(set(values)) != len(values):
            self._fail(f"classes must be distinct, not {values!r}")
        try:
            dtype = np.dtype(dtype)
        except TypeError:
            self._fail(f"classes_dtype {dtype!r} is not a NumPy type")
        allowed = {"bool": "b", "int": "iuf", "float": "f", "str": "U"}[kinds.pop()] + "O"
        if dtype.kind not in allowed:
            self._fail(f"classes_dtype {dtype.str} does not hold classes {values!r}")
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            try:
                classes = np.array(values, dtype=dtype)
            except (ValueError, TypeError, OverflowError, DeprecationWarning, RuntimeWarning):
                classes = None
        if classes is None or classes.tolist() != values:
            self._fail(f"classes {values!r} do not all fit classes_dtype {dtype.str}")
        return classes

    def _check_params(self):
        from ._classifier import WYRLClassifier

        if not isinstance(self.params, dict):
            self._fail(f"params must be a mapping, not {self.params!r}")
        unknown = set(self.params) - set(WYRLClassifier().get_params())
        if unknown:
            self._fail(f"params has no parameters {sorted(unknown)!r} of WYRLClassifier")
        n_models = self.params.get("n_models")
        if not _is_integer(n_models) or n_models < 1:
            self._fail(f"params n_models must be a positive integer, not {n_models!r}")
        class_weight = self.params.get("class_weight")
        if isinstance(class_weight, list):
            if not all(
                isinstance(p, list) and len(p) == 2 and _kind(p[0]) and _is_finite_number(p[1])
                for p in class_weight
            ):
                self._fail("params class_weight must be a list of [class, weight] pairs")
            self.params["class_weight"] = {k: w for k, w in class_weight}

    def _sigmoids(self, a, b):
        """(probA, probB) as arrays, or None when the description has neither."""
        if a is None and b is None:
            return None
        tasks = 1 if len(self.classes) == 2 else len(self.classes)
        for name, values in (("probA", a), ("probB", b)):
            if (
                not isinstance(values, list)
                or len(values) != tasks
                or not all(_is_finite_number(v) for v in values)
            ):
                self._fail(f"{name} must be a list of {tasks} finite numbers, one per task")
        return np.array(a, dtype=np.float64), np.array(b, dtype=np.float64)

    def _check_files(self):
        expected = [
            os.path.basename(name)
            for name in model_file_names("", len(self.classes), self.n_models)
        ]
        if (
            not isinstance(self.files, list)
            or [e.get("name") if isinstance(e, dict) else None for e in self.files]
            != [os.path.basename(self.name)[: -len(".json")] + n for n in expected]
        ):
            self._fail("files does not record the model files of its classes and n_models")

    def check_file(self, index, name):
        """Refuses a model file other than the one this description was saved
        with."""
        if self.files is None:
            return
        record = self.files[index]
        if os.path.getsize(name) != record.get("bytes") or _digest(name) != record.get("sha256"):
            raise ValueError(
                f"{name} is not the model file that {self.name} was saved with: the files at "
                "this path mix two sets (another save, or WYRLTrain, wrote over part of it). "
                "Save the estimator again, or remove the description to read the WYRLTrain files "
                "alone."
            )


def _is_integer(value):
    return isinstance(value, numbers.Integral) and not isinstance(value, bool)


def _is_finite_number(value):
    if _kind(value) not in ("int", "float"):
        return False
    try:
        return math.isfinite(value)
    except OverflowError:  # an integer beyond any double
        return False


def _kind(value):
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, int):
        return "int"
    if isinstance(value, float):
        return "float"
    if isinstance(value, str):
        return "str"
    return None


def load(path, n_models=None):
    """A fitted WYRLClassifier from the model files at PATH.

    With ``PATH.json`` (written by ``WYRLClassifier.save``) the classes,
    parameters and number of models come from it, and every model file must
    be the one it was saved with. Without it the files are those of
    ``WYRLTrain ... PATH``: two classes -1 and +1, and ``PATH.model1`` ...
    as many as there are, or the first ``n_models``.
    """
    from ._classifier import WYRLClassifier

    path = file_path(path)
    if n_models is not None and (not _is_integer(n_models) or n_models < 1):
        raise ValueError(f"n_models must be at least 1, not {n_models!r}.")
    manifest_name = f"{path}.json"
    description = None
    if os.path.exists(manifest_name):
        description = _Description(manifest_name)
        classes = description.classes
        if n_models is None:
            n_models = description.n_models
        elif n_models > description.n_models:
            raise ValueError(
                f"{manifest_name} records {description.n_models} models per class, "
                f"not {n_models}."
            )
    else:
        classes = np.array([-1, 1])
        if n_models is None:
            n_models = _count_models(path)
            if n_models == 0:
                raise FileNotFoundError(f"No model file {path}.model1 (and no {manifest_name}).")
    n_tasks = 1 if len(classes) == 2 else len(classes)
    models = []
    for k in range(n_tasks):
        task = []
        for j in range(1, n_models + 1):
            name = f"{model_file_base(path, len(classes), k)}.model{j}"
            if description is not None:
                description.check_file(k * description.n_models + j - 1, name)
            task.append(_core.read_model(name))
        models.append(task)
    dims = {model.dim for task in models for model in task}
    if len(dims) != 1:
        raise ValueError(f"The model files at {path} are for different numbers of features.")
    depths = {model.depth for task in models for model in task}
    if len(depths) != 1:
        raise ValueError(f"The model files at {path} are trees of different depths.")
    first = models[0][0]
    if description is not None:
        if description.n_features_in != first.dim - 1:
            raise ValueError(
                f"{manifest_name} is for {description.n_features_in} features, but the model "
                f"files are for {first.dim - 1}."
            )
        params = dict(description.params)
        if params.get("depth", first.depth) != first.depth:
            raise ValueError(
                f"{manifest_name} is for trees of depth {params['depth']!r}, but the model files "
                f"hold trees of depth {first.depth}."
            )
    else:
        params = {
            "lW": float(first.lW),
            "lTheta": float(first.lTheta),
            "lThetaPrime": float(first.lThetaPrime),
            "sigma": float(first.sigma),
        }
    params["depth"] = first.depth
    params["n_models"] = n_models
    estimator = WYRLClassifier(**params)
    estimator.models_ = models
    estimator.classes_ = classes
    estimator.n_features_in_ = first.dim - 1
    if description is not None:
        estimator.n_iter_ = estimator.max_iter
        estimator._fitted = estimator._fitted._replace(sigmoids=description.sigmoids)
        if description.feature_names_in is not None:
            estimator.feature_names_in_ = np.array(description.feature_names_in, dtype=object)
    return estimator
