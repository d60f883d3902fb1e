"""Compiles wyrl._core for pip: the module's sources and the core's, the
one list in src/core/sources.txt, with the flags of the CMake build (C++17,
-O3, OpenMP, and the exact-math flags that src/core/exact-flags.txt states
for every build), so that both builds give the same bytes. The rest of the
package is described in pyproject.toml."""

import os
from concurrent.futures import ThreadPoolExecutor

import pybind11
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def core_sources():
    with open(os.path.join(ROOT, "src", "core", "sources.txt")) as f:
        return [line.strip() for line in f if line.strip()]


def exact_flags():
    """The flags that keep results bit-exact, as the CMake build reads them."""
    with open(os.path.join(ROOT, "src", "core", "exact-flags.txt")) as f:
        flags = f.read().split()
    if not flags:
        raise RuntimeError("src/core/exact-flags.txt states no flags")
    return flags


class ParallelBuildExt(build_ext):
    """Compiles the sources of an extension at the same time, one process
    per source up to the cores there are (or WYRL_BUILD_JOBS)."""

    def build_extension(self, ext):
        jobs = int(os.environ.get("WYRL_BUILD_JOBS", os.cpu_count() or 1))
        compile_one = self.compiler.compile

        def compile_all(sources, *args, **kwargs):
            with ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
                parts = pool.map(lambda s: compile_one([s], *args, **kwargs), sources)
                return [obj for part in parts for obj in part]

        self.compiler.compile = compile_all
        try:
            super().build_extension(ext)
        finally:
            self.compiler.compile = compile_one


# Build files go to one folder outside the sources, as CMake's do.
BUILD = os.environ.get("WYRL_SETUP_BUILD", os.path.join(ROOT, "build-python"))
os.makedirs(BUILD, exist_ok=True)

setup(
    ext_modules=[
        Extension(
            "wyrl._core",
            sources=["python/src/Module.cpp"] + core_sources(),
            include_dirs=["include", pybind11.get_include()],
            language="c++",
            extra_compile_args=["-std=c++17", "-O3", "-g0", "-fvisibility=hidden"]
            + exact_flags()
            + ["-fopenmp"],
            extra_link_args=["-fopenmp"],
        )
    ],
    cmdclass={"build_ext": ParallelBuildExt},
    options={"build": {"build_base": BUILD}, "egg_info": {"egg_base": BUILD}},
)
