#!/usr/bin/python3
"""Public two-class data sets that Debian packages ship, each split once into
a stratified 70/30 training and test part (fixed seed) and scaled to 0..1 on
the training part, and an RBF SVM tuned on the training part by 5-fold
stratified cross-validation.

  sets.py names                      the sets, one a line
  sets.py names all                  the same and the sets named on request
                                     only (checkerboard: 4,000 points on a
                                     4x4 board in the unit square)
  sets.py split NAME DIR [SEED]      writes DIR/train.txt and DIR/test.txt in
                                     WYRL's data format (label first); SEED
                                     (default 0) draws the split
  sets.py svm DIR [JOBS]             tunes SVC(kernel="rbf") over C = 2^-5,
                                     2^-3, ..., 2^15 and gamma = 2^-15, 2^-13,
                                     ..., 2^3 (LIBSVM's guide grid) with
                                     GridSearchCV on DIR/train.txt on JOBS
                                     processes (default all), refits on all of
                                     it, and prints one line: test accuracy
                                     (percent), tuning seconds, C, gamma.

Needs python3-sklearn (its bundled digits and breast-cancer data) and
liblinear-tools (its heart_scale example).
"""
import gzip
import sys
import time

import numpy as np
from sklearn.datasets import load_breast_cancer, load_digits, load_iris
from sklearn.model_selection import GridSearchCV, StratifiedKFold, train_test_split
from sklearn.preprocessing import MinMaxScaler
from sklearn.svm import SVC

SEED = 0
HEART = "/usr/share/doc/liblinear-tools/examples/heart_scale"


def read_sparse(path):
    """LIBSVM's sparse text format, gzipped or not, into a dense array."""
    opener = gzip.open if path.endswith(".gz") else open
    labels, rows, width = [], [], 0
    with opener(path, "rt") as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            labels.append(float(words[0]))
            row = {}
            for w in words[1:]:
                i, v = w.split(":")
                row[int(i)] = float(v)
                width = max(width, int(i))
            rows.append(row)
    x = np.zeros((len(rows), width))
    for r, row in enumerate(rows):
        for i, v in row.items():
            x[r, i - 1] = v
    return x, np.where(np.array(labels) > 0, 1, -1)


def heart():
    import os
    path = HEART if os.path.exists(HEART) else HEART + ".gz"
    return read_sparse(path)


def breast_cancer():
    d = load_breast_cancer()
    return d.data, np.where(d.target == 1, 1, -1)  # benign +1


def digits():
    d = load_digits()
    return d.data, np.where(d.target % 2 == 0, 1, -1)  # even +1


def iris():
    d = load_iris()
    return d.data, np.where(d.target == 1, 1, -1)  # versicolor +1 against the rest


def checkerboard():
    # 4,000 points drawn uniformly from the unit square (fixed seed), labelled
    # by the colour of their field on a 4x4 board: a boundary that no single
    # hyperplane or shallow tree follows, on enough points that the search's
    # cost shows.
    x = np.random.RandomState(SEED).uniform(0.0, 1.0, (4000, 2))
    fields = np.floor(4.0 * x).astype(int)
    return x, np.where((fields[:, 0] + fields[:, 1]) % 2 == 0, 1, -1)


SETS = {"heart": heart, "breast-cancer": breast_cancer, "digits": digits, "iris": iris}
# Named on request only: the comparison's sets are the four above.
EXTRA = {"checkerboard": checkerboard}


def write(path, x, y):
    with open(path, "w") as f:
        f.write("%d %d\n" % x.shape)
        for row, label in zip(x.astype(np.float32), y):
            f.write("%+d %s\n" % (label, " ".join("%.9g" % v for v in row)))


def read(path):
    with open(path) as f:
        f.readline()
        data = np.loadtxt(f, ndmin=2)
    return data[:, 1:], data[:, 0].astype(int)


def split(name, folder, seed):
    x, y = dict(SETS, **EXTRA)[name]()
    xtr, xte, ytr, yte = train_test_split(x, y, test_size=0.3, stratify=y, random_state=seed)
    scaler = MinMaxScaler().fit(xtr)
    write(folder + "/train.txt", scaler.transform(xtr), ytr)
    write(folder + "/test.txt", scaler.transform(xte), yte)


def svm(folder, jobs):
    xtr, ytr = read(folder + "/train.txt")
    xte, yte = read(folder + "/test.txt")
    grid = {"C": [2.0 ** k for k in range(-5, 16, 2)],
            "gamma": [2.0 ** k for k in range(-15, 4, 2)]}
    start = time.time()
    search = GridSearchCV(SVC(kernel="rbf"), grid,
                          cv=StratifiedKFold(5, shuffle=True, random_state=SEED), n_jobs=jobs)
    search.fit(xtr, ytr)
    seconds = time.time() - start
    accuracy = 100.0 * np.mean(search.predict(xte) == yte)
    print("%.2f %.2f %g %g" % (accuracy, seconds, search.best_params_["C"],
                               search.best_params_["gamma"]))


if __name__ == "__main__":
    if sys.argv[1] == "names":
        print("\n".join(list(SETS) + (list(EXTRA) if sys.argv[2:] == ["all"] else [])))
    elif sys.argv[1] == "split":
        split(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else SEED)
    elif sys.argv[1] == "svm":
        svm(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else -1)
