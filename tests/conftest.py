"""Fixtures: the built extension inside a staged copy of the stand-in host package.

The extension is found through REPLICATION_EXTENSION (the test driver sets it) or, for a
quick local run, in build/dev. The module can be built only once per process, so every
scenario that changes the host runs in a fresh interpreter through the `host` fixture.
"""
import glob
import importlib
import importlib.util
import os
import random
import shlex
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST_SOURCE = os.path.join(REPO, "host", "quorvel")
STUB_SOURCE = os.path.join(REPO, "src", "replication", "replication.pyi")
LAYERS = "quorvel/core_new/layers"
MODULE = "quorvel.core_new.layers.replication"


def find_extension():
    path = os.environ.get("REPLICATION_EXTENSION")
    if path:
        return path
    found = sorted(glob.glob(os.path.join(REPO, "build", "dev", "replication*.so")))
    if not found:
        raise RuntimeError(
            "no built extension: set REPLICATION_EXTENSION=/path/to/replication.<suffix>.so, or "
            "build one in build/dev: cmake -S . -B build/dev -G Ninja "
            "-DPython_EXECUTABLE=$(command -v python3) && cmake --build build/dev "
            "(python3 tools/run_tests.py builds and tests every interpreter instead)")
    return found[0]


EXTENSION = find_extension()

# Under CI every run draws the same cases: hypothesis derives its examples from each test
# alone, and a test that draws a seed of its own takes drawn_seed()'s fixed one; each names
# what it drew when it fails. By hand, the draws differ from run to run.
IN_CI = os.environ.get("CI") == "true"
try:
    import hypothesis
except ImportError:
    hypothesis = None
if hypothesis is not None:
    hypothesis.settings.register_profile("ci", derandomize=True, database=None)
    if IN_CI:
        hypothesis.settings.load_profile("ci")


def drawn_seed():
    """A seed for a test's own random draw: fixed under CI, a new one each run by hand."""
    return 0 if IN_CI else random.randrange(2 ** 32)
TOOLS = os.path.join(REPO, "tools")


def load_tool(name, path=None):
    """A tool as a module, for tests of its functions: the script tools/NAME.py (or the file
    at `path`), run afresh under NAME; or, where NAME is dotted (memory_checks.worker), that
    module of a package under tools/, imported with tools/ on sys.path as a script there has
    it."""
    if "." in name:
        if TOOLS not in sys.path:
            sys.path.append(TOOLS)
        return importlib.import_module(name)
    spec = importlib.util.spec_from_file_location(name, path or os.path.join(TOOLS, name + ".py"))
    tool = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(tool)
    return tool


def stage_host(root):
    """Copies the stand-in host package into `root` with the extension and its stub inside.

    The layout is what `cmake --install` makes in a host tree.
    """
    shutil.copytree(HOST_SOURCE, os.path.join(root, "quorvel"),
                    ignore=shutil.ignore_patterns("__pycache__", "*.so"))
    shutil.copy(EXTENSION, os.path.join(root, LAYERS))
    shutil.copy(STUB_SOURCE, os.path.join(root, LAYERS))
    return root


class HostTree(object):
    """A staged host package for one scenario, run in fresh interpreters."""

    def __init__(self, root):
        self.root = root

    def path(self, relpath):
        return os.path.join(self.root, relpath)

    def write(self, relpath, text):
        path = self.path(relpath)
        if not os.path.isdir(os.path.dirname(path)):
            os.makedirs(os.path.dirname(path))
        with open(path, "w") as handle:
            handle.write(textwrap.dedent(text))

    def append(self, relpath, text):
        with open(self.path(relpath), "a") as handle:
            handle.write("\n" + textwrap.dedent(text))

    def replace(self, relpath, old, new):
        with open(self.path(relpath)) as handle:
            text = handle.read()
        assert old in text, "%r not in %s" % (old, relpath)
        with open(self.path(relpath), "w") as handle:
            handle.write(text.replace(old, new))

    def run(self, code, env=None, argv=()):
        """Runs `code` in a fresh interpreter with the tree on sys.path; returns stdout."""
        result = self.run_raw(code, env, argv)
        if result.returncode != 0:
            raise AssertionError("exit %d\n--- stdout\n%s\n--- stderr\n%s"
                                 % (result.returncode, result.stdout, result.stderr))
        return result.stdout

    def run_raw(self, code, env=None, argv=()):
        environment = dict(os.environ, PYTHONPATH=self.root, PYTHONDONTWRITEBYTECODE="1")
        environment.update(env or {})
        return subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)] + list(argv),
                              cwd=self.root, env=environment, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True, timeout=300)

    def import_failure(self):
        """Imports the module, which must fail; returns (type name, message, left in sys.modules)."""
        out = self.run("""
            error = try_import()
            assert error is not None, "import succeeded"
            print(type(error).__name__)
            print(str(error))
            print(MODULE in sys.modules)
        """)
        kind, message, leftover = out.rstrip("\n").split("\n")
        return kind, message, leftover == "True"


# Code that every fresh interpreter runs first.
PRELUDE = textwrap.dedent("""
    import importlib, sys
    MODULE = %r
    def try_import():
        try:
            importlib.import_module(MODULE)
        except BaseException as error:
            return error
        return None
""" % MODULE)


@pytest.fixture
def host(tmp_path):
    return HostTree(stage_host(str(tmp_path)))


@pytest.fixture(scope="session")
def replication(tmp_path_factory):
    """The module, imported once in the test process from the unchanged stand-in host."""
    root = stage_host(str(tmp_path_factory.mktemp("host")))
    sys.path.insert(0, root)
    import importlib
    return importlib.import_module(MODULE)


# ---- an application that embeds this interpreter -------------------------------------------

EMBEDDING_SOURCE = os.path.join(REPO, "tests", "embedding_host.c")


def libpython_link_arguments():
    """How to link this interpreter's libpython: the shared library where it has one, else the
    static one with what it needs; None when neither is at hand."""
    config = sysconfig.get_config_var
    libdir = config("LIBDIR") or ""
    shared = os.path.join(libdir, config("LDLIBRARY") or "")
    if config("Py_ENABLE_SHARED") and os.path.isfile(shared) and shared.endswith(".so"):
        return [shared, "-Wl,-rpath," + libdir]
    for directory in (config("LIBPL"), libdir):
        static = os.path.join(directory or "", config("LIBRARY") or "")
        if directory and os.path.isfile(static) and static.endswith(".a"):
            extra = " ".join(config(name) or "" for name in ("LINKFORSHARED", "LIBS", "SYSLIBS"))
            return [static] + shlex.split(extra)
    return None


class EmbeddingHost(object):
    """The compiled embedding_host program; run() takes its steps and a host tree."""

    def __init__(self, program):
        self.program = program

    def run(self, host, *steps):
        """Runs the steps with `host` as the only addition to sys.path; returns (exit, stdout)."""
        environment = dict(os.environ, PYTHONPATH=host.root, PYTHONHOME=sys.base_prefix,
                           PYTHONDONTWRITEBYTECODE="1", PYTHONUNBUFFERED="1",
                           PYTHONNOUSERSITE="1")
        result = subprocess.run([self.program] + list(steps),
                                cwd=host.root, env=environment, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, universal_newlines=True, timeout=300)
        return result.returncode, result.stdout, result.stderr


@pytest.fixture(scope="session")
def embedding_host(tmp_path_factory):
    """embedding_host.c built against the libpython of the interpreter running the tests."""
    link = libpython_link_arguments()
    if link is None:
        pytest.skip("no libpython of this interpreter to link an embedding application against "
                    "(looked in %s)" % sysconfig.get_config_var("LIBDIR"))
    compiler = shlex.split(sysconfig.get_config_var("CC") or "cc")
    if shutil.which(compiler[0]) is None:
        compiler = ["cc"]
    if shutil.which(compiler[0]) is None:
        pytest.skip("no C compiler to build an embedding application")
    paths = sysconfig.get_paths()
    program = str(tmp_path_factory.mktemp("embedding") / "embedding_host")
    command = compiler + ["-o", program, EMBEDDING_SOURCE, "-I" + paths["include"],
                          "-I" + paths["platinclude"]] + link
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            universal_newlines=True)
    assert result.returncode == 0, "%s\n%s" % (" ".join(command), result.stdout)
    return EmbeddingHost(program)
