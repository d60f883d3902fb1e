#!/usr/bin/python3
"""The Python side of bench/examples.sh: its data and the figures that
need NumPy and scikit-learn.

  PYTHONPATH=BUILD/python /usr/bin/python3 bench/examples.py COMMAND WORK [BUILD]

Commands:
  data WORK           writes digits.train and digits.test (all ten classes,
                      pixels scaled to 0..1, 70/30 stratified, seed 0: the
                      split of bench/calibration.py) and bc.train, bc.test
                      (breast-cancer standardised, class 1 cut to a tenth of
                      class 0's count, seed 0, 70/30 stratified), sparse text
                      "label index:value ..." of single-precision values, and the
                      training part once more as a dense file
                      (digits.train.dense).
  weights WORK BUILD  WYRLClassifier() against class_weight="balanced" on
                      bc: balanced accuracy on bc.test; then WYRLTrain with
                      the balanced weights as -w options, its model file
                      compared byte for byte with the estimator's save().
  logloss WORK        log-loss on digits.test of WYRLPredict -b 1's
                      dense.b.output1 (WYRLTrain -b 1 on the dense file),
                      beside WYRLClassifier(probability=True)'s on the
                      NumPy array.
  same WORK           WYRLClassifier with the console's digits settings on
                      the sparse and the dense points: test accuracy and
                      model files, beside WYRLPredict's (digits.result,
                      dense.result).
"""
import filecmp
import subprocess
import sys
from pathlib import Path

import numpy as np
import scipy.sparse as sp
from sklearn.datasets import load_breast_cancer, load_digits
from sklearn.metrics import balanced_accuracy_score, log_loss
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler
from sklearn.utils.class_weight import compute_class_weight

from wyrl import WYRLClassifier

# The console's digits setting (bench/examples.sh passes the same options).
DIGITS = dict(depth=4, lW=0.01, lTheta=0.01, lThetaPrime=0.01, sigma=10.0, max_iter=15000)
BC = dict(depth=2, sigma=1.0)


def text(value):
    """The shortest text that reads back as the single-precision value."""
    return np.format_float_positional(value, unique=True, trim="-")


def write_sparse(path, X, y):
    with open(path, "w") as out:
        for row, label in zip(X, y):
            items = (f"{j + 1}:{text(v)}" for j, v in enumerate(row) if v != 0)
            out.write(" ".join([str(int(label)), *items]) + "\n")


def write_dense(path, X, y):
    with open(path, "w") as out:
        out.write(f"{X.shape[0]} {X.shape[1]}\n")
        for row, label in zip(X, y):
            out.write(" ".join([str(int(label)), *map(text, row)]) + "\n")


def read_sparse(path, dim):
    labels, rows = [], []
    for line in open(path):
        label, *items = line.split()
        row = np.zeros(dim, dtype=np.float32)
        for item in items:
            j, v = item.split(":")
            row[int(j) - 1] = np.float32(v)
        labels.append(int(label))
        rows.append(row)
    return np.array(rows), np.array(labels)


def digits(work):
    return read_sparse(work / "digits.train", 64), read_sparse(work / "digits.test", 64)


def bc(work):
    return read_sparse(work / "bc.train", 30), read_sparse(work / "bc.test", 30)


def make_data(work):
    X, y = load_digits(return_X_y=True)
    parts = train_test_split((X / 16.0).astype(np.float32), y, test_size=0.3, stratify=y,
                             random_state=0)
    write_sparse(work / "digits.train", parts[0], parts[2])
    write_sparse(work / "digits.test", parts[1], parts[3])
    write_dense(work / "digits.train.dense", parts[0], parts[2])
    X, y = load_breast_cancer(return_X_y=True)
    rng = np.random.RandomState(0)
    negatives = np.flatnonzero(y == 0)
    positives = rng.choice(np.flatnonzero(y == 1), len(negatives) // 10, replace=False)
    keep = np.sort(np.concatenate([negatives, positives]))
    X_train, X_test, y_train, y_test = train_test_split(X[keep], y[keep], test_size=0.3,
                                                        stratify=y[keep], random_state=0)
    scaler = StandardScaler().fit(X_train)
    write_sparse(work / "bc.train", scaler.transform(X_train).astype(np.float32), y_train)
    write_sparse(work / "bc.test", scaler.transform(X_test).astype(np.float32), y_test)
    for name, labels in (("digits", parts[2]), ("bc", y_train)):
        counts = dict(zip(*np.unique(labels, return_counts=True)))
        print(f"{name}: {len(labels)} training points, per class {counts}")


def weights(work, build):
    (X_train, y_train), (X_test, y_test) = bc(work)
    print("| bc, 1:10 | balanced accuracy | accuracy | test points right, class 0 / class 1 |")
    print("|---|---|---|---|")
    for name, weight in (("WYRLClassifier()", None), ('class_weight="balanced"', "balanced")):
        model = WYRLClassifier(class_weight=weight, **BC).fit(X_train, y_train)
        predicted = model.predict(X_test)
        print(f"| {name} | {balanced_accuracy_score(y_test, predicted):.4f} "
              f"| {np.mean(predicted == y_test):.4f} "
              f"| {' / '.join(f'{np.sum((predicted == c) & (y_test == c))} of {np.sum(y_test == c)}' for c in (0, 1))} |")
    model.save(str(work / "bc.py"))
    classes = np.unique(y_train)
    options = []
    for label, w in zip(classes, compute_class_weight("balanced", classes=classes, y=y_train)):
        options += [f"-w{label}", repr(float(w))]
    command = [str(Path(build) / "WYRLTrain"), "-D", "2", "-lW", "0.01", "-lT", "0.01", "-lP",
               "0.01", "-S", "1", *options, str(work / "bc.train"), str(work / "bc.console")]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    same = filecmp.cmp(work / "bc.py.model1", work / "bc.console.model1", shallow=False)
    print(f"\nWYRLTrain {' '.join(command[1:-2])} bc.train: model file "
          f"{'identical to' if same else 'DIFFERENT from'} class_weight=\"balanced\"'s save()")


def logloss(work):
    (X_train, y_train), (X_test, y_test) = digits(work)
    lines = [line.split() for line in open(work / "dense.b.output1")]
    console = np.array([[float(v) for v in line[1:]] for line in lines])
    model = WYRLClassifier(probability=True, **DIGITS).fit(X_train, y_train)
    python = model.predict_proba(X_test)
    print(f"digits log-loss: WYRLPredict -b 1 {log_loss(y_test, console, labels=model.classes_):.4f}, "
          f"WYRLClassifier(probability=True) {log_loss(y_test, python, labels=model.classes_):.4f}, "
          f"largest difference of a probability {np.max(np.abs(console - python)):.2g} "
          f"(the console prints %f)")


def same(work):
    """The console's models of the sparse file against the estimator's of
    a SciPy CSR matrix, those of the dense file against a NumPy array's."""
    (X_train, y_train), (X_test, y_test) = digits(work)
    print("| points | WYRLPredict accuracy (%) | WYRLClassifier accuracy (%) | model files identical |")
    print("|---|---|---|---|")
    for kind, base, X_fit, X_score in (
        ("sparse file / CSR matrix", "digits", sp.csr_matrix(X_train), sp.csr_matrix(X_test)),
        ("dense file / NumPy array", "dense", X_train, X_test),
    ):
        console = next(line.split(":")[1].strip() for line in open(work / f"{base}.result")
                       if line.startswith("Average Test Accuracy"))
        model = WYRLClassifier(**DIGITS).fit(X_fit, y_train)
        model.save(str(work / f"{base}.py"))
        same_files = sum(filecmp.cmp(work / f"{base}.py.{k}.model1", work / f"{base}.{k}.model1",
                                     shallow=False) for k in range(len(model.classes_)))
        print(f"| {kind} | {float(console):.4f} | {100 * model.score(X_score, y_test):.4f} "
              f"| {same_files} of {len(model.classes_)} |")


def main():
    command, work = sys.argv[1], Path(sys.argv[2])
    if command == "data":
        make_data(work)
    elif command == "weights":
        weights(work, sys.argv[3])
    elif command == "logloss":
        logloss(work)
    elif command == "same":
        same(work)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
