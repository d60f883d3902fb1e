"""The pieces of bench/mapped.sh: a large .npy file of float32 rows and its
labels, the file's pages dropped from the page cache, and one training
on its rows (mapped, or read into memory first) that prints its time and
the SHA-256 of the models' bytes.

  mapped.py make DIR POINTS FEATURES     writes DIR/X.npy and DIR/X.labels.npy
  mapped.py evict DIR                    drops the files' pages from the page cache
  mapped.py train DIR mapped|memory ITERATIONS DEPTH [STRETCH]
"""

import hashlib
import json
import os
import sys
import time

import numpy as np

CHUNK = 1_000_000  # rows written at a time


def make(folder, points, features):
    """Rows of uniform values in [-1, 1) and labels from a non-linear rule,
    written a chunk at a time through a mapping of the file."""
    rng = np.random.default_rng(1)
    rows = np.lib.format.open_memmap(
        os.path.join(folder, "X.npy"), mode="w+", dtype=np.float32, shape=(points, features)
    )
    labels = np.lib.format.open_memmap(
        os.path.join(folder, "X.labels.npy"), mode="w+", dtype=np.float32, shape=(points,)
    )
    for first in range(0, points, CHUNK):
        end = min(points, first + CHUNK)
        chunk = rng.uniform(-1.0, 1.0, size=(end - first, features)).astype(np.float32)
        rows[first:end] = chunk
        rule = np.sin(3.0 * chunk[:, 0]) + chunk[:, 1] * chunk[:, 1] - 0.5 * chunk[:, 2]
        labels[first:end] = np.where(rule > 0.3, 1.0, -1.0)
    rows.flush()
    labels.flush()


def evict(folder):
    for name in ("X.npy", "X.labels.npy"):
        fd = os.open(os.path.join(folder, name), os.O_RDONLY)
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)


def train(folder, how, iterations, depth, stretch=16):
    from wyrl import WYRLClassifier, _core

    start = time.perf_counter()
    mode = "r" if how == "mapped" else None
    rows = np.load(os.path.join(folder, "X.npy"), mmap_mode=mode)
    labels = np.load(os.path.join(folder, "X.labels.npy"), mmap_mode=mode)
    loaded = time.perf_counter()
    settings = WYRLClassifier(depth=depth, max_iter=iterations)._settings()
    models = _core.fit_rows(rows, labels, settings, 1, 0, None, how == "mapped", stretch)
    done = time.perf_counter()
    digest = hashlib.sha256()
    for m in models:
        for matrix in (m.W, m.ThetaPrime, m.Theta):
            digest.update(matrix.tobytes())
    print(
        json.dumps(
            {
                "how": how,
                "points": rows.shape[0],
                "iterations": iterations,
                "stretch": stretch,
                "load_seconds": round(loaded - start, 3),
                "fit_seconds": round(done - loaded, 3),
                "models_sha256": digest.hexdigest(),
            }
        )
    )


if __name__ == "__main__":
    command, folder = sys.argv[1], sys.argv[2]
    if command == "make":
        make(folder, int(sys.argv[3]), int(sys.argv[4]))
    elif command == "evict":
        evict(folder)
    else:
        train(folder, sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), *map(int, sys.argv[6:]))
