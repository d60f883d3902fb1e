"""Estimators in the model files of the console programs.

A two-class estimator of n models is the files ``PATH.model1`` ...
``PATH.model<n>``, as ``WYRLTrain -N n ... PATH`` writes them; one of more than two
classes has such a set per class, ``PATH.<k>.model<j>`` for ``classes_[k]``.
``PATH.json`` records what the model files do not hold: the classes, the
feature names and the parameters. Without it, ``load`` reads the files of
``WYRLTrain``: two classes, -1 and +1.
"""

import json
import os

import numpy as np
from sklearn.utils.validation import check_is_fitted

from . import _core

_MANIFEST_FORMAT = "wyrl-estimator-1"


def model_file_base(path, n_classes, k):
    """The base name of the model files of task k: PATH itself for two
    classes (one task), PATH.<k> otherwise."""
    return path if n_classes == 2 else f"{path}.{k}"


def _json_value(value):
    return value if value is None or isinstance(value, (bool, int, float, str)) else None


def save(estimator, path):
    check_is_fitted(estimator)
    path = os.fspath(path)
    classes = estimator.classes_
    try:
        class_list = json.loads(json.dumps(classes.tolist()))
    except TypeError:
        raise ValueError("Only classes of numbers, strings or booleans can be saved.") from None
    written = []
    for k, models in enumerate(estimator.models_):
        base = model_file_base(path, len(classes), k)
        for j, model in enumerate(models, start=1):
            name = f"{base}.model{j}"
            _core.write_model(name, model)
            written.append(name)
    params = {key: _json_value(value) for key, value in estimator.get_params().items()}
    params["n_models"] = len(estimator.models_[0])
    manifest = {
        "format": _MANIFEST_FORMAT,
        "classes": class_list,
        "classes_dtype": classes.dtype.str,
        "n_features_in": int(estimator.n_features_in_),
        "params": params,
    }
    if hasattr(estimator, "feature_names_in_"):
        manifest["feature_names_in"] = [str(n) for n in estimator.feature_names_in_]
    _core.write_text(f"{path}.json", json.dumps(manifest, indent=1) + "\n")
    written.append(f"{path}.json")
    return written


def _count_models(base):
    count = 0
    while os.path.exists(f"{base}.model{count + 1}"):
        count += 1
    return count


def load(path, n_models=None):
    """A fitted WYRLClassifier from the model files at PATH.

    With ``PATH.json`` (written by ``WYRLClassifier.save``) the classes,
    parameters and number of models come from it. Without it the files are
    those of ``WYRLTrain ... PATH``: two classes -1 and +1, and
    ``PATH.model1`` ... as many as there are, or the first ``n_models``.
    """
    from ._classifier import WYRLClassifier

    path = os.fspath(path)
    manifest_name = f"{path}.json"
    manifest = None
    if os.path.exists(manifest_name):
        with open(manifest_name) as f:
            manifest = json.load(f)
        if not isinstance(manifest, dict) or manifest.get("format") != _MANIFEST_FORMAT:
            raise ValueError(f"{manifest_name} is not a WYRL estimator's description.")
        classes = np.array(manifest["classes"], dtype=np.dtype(manifest["classes_dtype"]))
        if n_models is None:
            n_models = manifest["params"]["n_models"]
    else:
        classes = np.array([-1, 1])
        if n_models is None:
            n_models = _count_models(path)
            if n_models == 0:
                raise FileNotFoundError(f"No model file {path}.model1 (and no {manifest_name}).")
    if n_models < 1:
        raise ValueError(f"n_models must be at least 1, not {n_models}.")
    n_tasks = 1 if len(classes) == 2 else len(classes)
    models = [
        [
            _core.read_model(f"{model_file_base(path, len(classes), k)}.model{j}")
            for j in range(1, n_models + 1)
        ]
        for k in range(n_tasks)
    ]
    dims = {model.dim for task in models for model in task}
    if len(dims) != 1:
        raise ValueError(f"The model files at {path} are for different numbers of features.")
    first = models[0][0]
    if manifest is not None and manifest["n_features_in"] != first.dim - 1:
        raise ValueError(
            f"{manifest_name} is for {manifest['n_features_in']} features, but the model files "
            f"for {first.dim - 1}."
        )
    if manifest is not None:
        params = dict(manifest["params"])
    else:
        params = {
            "depth": first.depth,
            "lW": float(first.lW),
            "lTheta": float(first.lTheta),
            "lThetaPrime": float(first.lThetaPrime),
            "sigma": float(first.sigma),
        }
    params["n_models"] = n_models
    estimator = WYRLClassifier(**params)
    estimator.models_ = models
    estimator.classes_ = classes
    estimator.n_features_in_ = first.dim - 1
    if manifest is not None:
        estimator.n_iter_ = estimator.max_iter
    if manifest is not None and "feature_names_in" in manifest:
        estimator.feature_names_in_ = np.array(manifest["feature_names_in"], dtype=object)
    return estimator
