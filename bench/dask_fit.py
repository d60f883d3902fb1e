"""fit on a Dask array held by a LocalCluster against fit on the same data
in memory: the model bytes, the wall times and the calling process's peak
memory.

    PYTHONPATH=build/python /usr/bin/python3 bench/dask_fit.py [--rows N] [--rounds R]
        [--stretch K] [--in-flight F]

The cluster, 4 worker processes of one thread each, makes and holds N x 20
float32 rows (10,000,000 by default, 800 MB) in blocks of 500,000 rows and
their labels; the caller trains on them with WYRLClassifier.fit, the rows
fetched from the workers. Each round then trains on the same rows in
memory in a child process of its own, which makes them with the same
generator; both fits run with the estimator's defaults (15000 iterations,
depth 3, every core) and must give the same bytes. The caller's memory is
read from /proc/self/status every 5 ms during the fit (the growth of its
resident set over its size before the fit).
"""

import argparse
import contextlib
import json
import os
import subprocess
import sys
import threading
import time

import numpy as np

FEATURES = 20
BLOCK = 500_000


def data(rows):
    """X (float32) and y (int8) as lazy Dask arrays, the same numbers
    wherever they are computed."""
    import dask.array as da

    state = da.random.RandomState(7)
    X = state.standard_normal((rows, FEATURES), chunks=(BLOCK, FEATURES)).astype(np.float32)
    y = ((da.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2]) > 0).astype(np.int8)
    return X, y


def model_bytes(estimator):
    """Every matrix of every tree, as the hexadecimal text of its bytes."""
    return [
        [[m.W.tobytes().hex(), m.ThetaPrime.tobytes().hex(), m.Theta.tobytes().hex()] for m in task]
        for task in estimator.models_
    ]


def local_fit(rows, max_iter, out):
    """The child: the rows in memory, fit timed, its model bytes to out."""
    import dask
    from wyrl import WYRLClassifier

    X, y = data(rows)
    X, y = dask.compute(X, y, scheduler="threads")
    start = time.perf_counter()
    estimator = WYRLClassifier(max_iter=max_iter).fit(X, y)
    seconds = time.perf_counter() - start
    with open(out, "w") as f:
        json.dump({"seconds": seconds, "models": model_bytes(estimator)}, f)


def serve_cluster(path):
    """The cluster's process: a LocalCluster of 4 worker processes, its
    scheduler's address written to path, until standard input closes."""
    from distributed import LocalCluster

    with LocalCluster(
        n_workers=4,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=":0",
        silence_logs=40,
    ) as cluster:
        with open(path + ".part", "w") as f:
            f.write(cluster.scheduler_address)
        os.rename(path + ".part", path)
        sys.stdin.read()


@contextlib.contextmanager
def cluster():
    """The address of a LocalCluster run by a child process: its scheduler
    lives there too, as a real cluster's does, so that the memory measured
    here is the caller's alone."""
    path = f"/tmp/wyrl-dask-fit-cluster-{os.getpid()}"
    child = subprocess.Popen([sys.executable, __file__, "--cluster", path], stdin=subprocess.PIPE)
    try:
        while not os.path.exists(path):
            if child.poll() is not None:
                sys.exit("the cluster did not start")
            time.sleep(0.1)
        with open(path) as f:
            yield f.read()
    finally:
        child.stdin.close()
        child.wait()
        if os.path.exists(path):
            os.unlink(path)


def resident_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class PeakMemory:
    """The largest resident set seen while it runs, polled every 5 ms."""

    def __enter__(self):
        self.start = self.peak = resident_kb()
        self.running = True
        self.thread = threading.Thread(target=self._poll, daemon=True)
        self.thread.start()
        return self

    def _poll(self):
        while self.running:
            self.peak = max(self.peak, resident_kb())
            time.sleep(0.005)

    def __exit__(self, *exc):
        self.running = False
        self.thread.join()
        self.peak = max(self.peak, resident_kb())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--max-iter", type=int, default=15000)
    parser.add_argument("--stretch", type=int, default=None,
                        help="iterations a request (default: wyrl.dask.fit's)")
    parser.add_argument("--in-flight", type=int, default=None,
                        help="requests at once (default: wyrl.dask.fit's)")
    parser.add_argument("--n-jobs", type=int, default=None,
                        help="the Dask fit's threads (default: every core)")
    parser.add_argument("--local", help=argparse.SUPPRESS)
    parser.add_argument("--cluster", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.local:
        return local_fit(args.rows, args.max_iter, args.local)
    if args.cluster:
        return serve_cluster(args.cluster)

    from distributed import Client, wait

    import wyrl
    import wyrl.dask

    with cluster() as address, Client(address) as client:
        X, y = client.persist(list(data(args.rows)))
        wait([X, y])
        size = X.nbytes
        print(f"{args.rows} x {FEATURES} float32 ({size / 1e6:.0f} MB) in blocks of {BLOCK} rows "
              f"on 4 workers; nproc {os.cpu_count()}, load {os.getloadavg()[0]:.1f}")
        for round_ in range(args.rounds):
            out = f"/tmp/wyrl-dask-fit-local-{os.getpid()}.json"
            subprocess.run([sys.executable, __file__, "--rows", str(args.rows), "--max-iter",
                            str(args.max_iter), "--local", out], check=True)
            with open(out) as f:
                local = json.load(f)
            os.unlink(out)
            with PeakMemory() as memory:
                start = time.perf_counter()
                estimator = wyrl.dask.fit(
                    wyrl.WYRLClassifier(max_iter=args.max_iter, n_jobs=args.n_jobs), X, y,
                    stretch=args.stretch, in_flight=args.in_flight,
                )
                seconds = time.perf_counter() - start
            growth = (memory.peak - memory.start) * 1024
            same = model_bytes(estimator) == local["models"]
            print(f"round {round_ + 1}: local fit {local['seconds']:.2f} s, "
                  f"Dask fit {seconds:.2f} s "
                  f"({seconds / local['seconds']:.2f}x); the caller's peak growth "
                  f"{growth / 1e6:.1f} MB ({100 * growth / size:.1f}% of the data); "
                  f"same bytes: {same}; load {os.getloadavg()[0]:.1f}")
            if not same:
                sys.exit("the models differ")


if __name__ == "__main__":
    main()
