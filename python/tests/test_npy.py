""".npy files between NumPy and the console programs, run as real
processes: files that NumPy writes, in each header version, score as the
same data in text; files that WYRLConvert writes load in NumPy with the
dtype, shape and values of the text, in the bytes numpy.save writes; and
what the programs cannot read is refused in one line naming the file."""

import os

import numpy as np
import pytest
from conftest import EXAMPLES, read_data_file, run_program

MOONS_TRAIN = os.path.join(EXAMPLES, "moons.train")
MOONS_TEST = os.path.join(EXAMPLES, "moons.test")
TRAIN = ["-D", "2", "-lW", "0.01", "-lT", "0.01", "-lP", "0.01", "-S", "1", "-I", "300"]


def save(path, array, version=None):
    with open(path, "wb") as f:
        np.lib.format.write_array(f, array, version=version)


def read(path):
    with open(path, "rb") as f:
        return f.read()


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    """A folder with the model m trained on the example's text, and its
    output on the test file in text."""
    folder = tmp_path_factory.mktemp("npy")
    assert run_program("train", TRAIN + [MOONS_TRAIN, "m"], folder).returncode == 0
    done = run_program("predict", ["m", MOONS_TEST, "-R", "text.txt"], folder)
    assert done.returncode == 0, done.stdout
    os.rename(folder / "m.output1", folder / "text.output1")
    return folder


@pytest.mark.parametrize("version", [(1, 0), (2, 0), (3, 0)])
def test_numpys_files_of_every_version_score_as_the_text(model, version):
    X, y = read_data_file(MOONS_TEST)
    save(model / "t.npy", X.astype(np.float32), version)
    save(model / "t.labels.npy", y.astype(np.float32), version)
    assert read(model / "t.npy")[6] == version[0]
    done = run_program("predict", ["m", "t.npy", "-R", "npy.txt"], model)
    assert done.returncode == 0, done.stdout
    assert read(model / "m.output1") == read(model / "text.output1")


SPARSE = "3 2:0.5 4:-1.25\n# a comment\n-2 1:7e-3 qid:3\n3\n1 4:3.4028234e38\n"


@pytest.mark.parametrize(
    "name, text, X, y",
    [
        ("dense", "2 3\n1 0.1 -2.5 1e-45\n-1 0 16777217 -0\n",
         [[0.1, -2.5, 1e-45], [0, 16777217, -0.0]], [1, -1]),
        ("sparse", SPARSE,
         [[0, 0.5, 0, -1.25], [7e-3, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 3.4028234e38]], [3, -2, 3, 1]),
    ],
)  # fmt: skip
def test_converted_files_load_in_numpy_as_numpy_saves_them(tmp_path, name, text, X, y):
    (tmp_path / "in.txt").write_text(text)
    done = run_program("convert", ["in.txt", "out.npy"], tmp_path)
    assert done.returncode == 0, done.stdout
    features = np.load(tmp_path / "out.npy")
    labels = np.load(tmp_path / "out.labels.npy")
    assert features.dtype == np.float32 and labels.dtype == np.float32
    assert features.flags["C_CONTIGUOUS"]
    np.testing.assert_array_equal(features.view(np.uint32), np.float32(X).view(np.uint32))
    np.testing.assert_array_equal(labels, np.float32(y))
    # The bytes of numpy.save, header and all.
    for array, file in [(features, "out.npy"), (labels, "out.labels.npy")]:
        save(tmp_path / "again.npy", array)
        assert read(tmp_path / "again.npy") == read(tmp_path / file)


def _bad_header(path):
    data = bytearray(read(path))
    data[data.index(b"'shape'") + 1] = ord("S")
    path.write_bytes(bytes(data))


# What NumPy can write and the programs refuse: the change to a good pair of
# files, the file it names and the problem.
REFUSALS = [
    ("float64", lambda p, X: save(p / "t.npy", X.astype(np.float64)), "t.npy", "float64"),
    ("fortran", lambda p, X: save(p / "t.npy", np.asfortranarray(X)), "t.npy", "Fortran order"),
    ("big_endian", lambda p, X: save(p / "t.npy", X.astype(">f4")), "t.npy", "big-endian"),
    ("int32", lambda p, X: save(p / "t.npy", X.astype(np.int32)), "t.npy", "'<i4'"),
    ("rank", lambda p, X: save(p / "t.npy", X.reshape(-1)), "t.npy", "is not (points, features)"),
    ("truncated", lambda p, X: (p / "t.npy").write_bytes(read(p / "t.npy")[:-3]), "t.npy", "truncated"),
    ("bad_header", lambda p, X: _bad_header(p / "t.npy"), "t.npy", "the key 'Shape'"),
    ("labels_float64", lambda p, X: save(p / "t.labels.npy", np.float64([1, -1])), "t.labels.npy", "float64"),
    ("labels_count", lambda p, X: save(p / "t.labels.npy", np.float32([1])), "t.labels.npy", "holds 1 labels"),
]  # fmt: skip


@pytest.mark.parametrize("change, name, problem", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_files_the_programs_cannot_read_are_refused_in_one_line(model, tmp_path, change, name, problem):
    X = np.float32([[0.5, 1.0], [-1.0, 2.0]])
    save(tmp_path / "t.npy", X)
    save(tmp_path / "t.labels.npy", np.float32([1, -1]))
    change(tmp_path, X)
    done = run_program("predict", [model / "m", "t.npy", "-R", "r.txt"], tmp_path)
    assert done.returncode != 0
    first = done.stdout.splitlines()[0]
    assert first.startswith(f"Error in {name}: ") and problem in first, done.stdout
