#!/usr/bin/env python3
"""Builds the extension for every CPython 3.6-3.15 it can have and runs the tests with each.

Interpreters (KINDS below): pyenv's (`pyenv root`/versions/3.X.Y), Debian's own
/usr/bin/python3.X and Debian's debug interpreter (python3-dbg) on this machine, Debian
unstable's python3.14 and python3.15, release and debug builds, in a Debian unstable root
that debootstrap makes under ~/.cache/quorvel-replication/ when it is missing and that is
reused while requirements/debian-sid.txt, its package list, is unchanged, and Debian
unstable's aarch64 python3.14 and python3.15 in an arm64 root extracted from apt's packages
beside it, run under qemu-user emulation (both in tools/debian_roots.py).
Each interpreter of this machine gets a venv in build/venvs/<tag> with the pins of
requirements/<tag>.txt (or requirements/3.X.txt); the root's interpreters use the root's
Debian packages. Then a CMake + Ninja build in build/<tag>/ (inside the root for the root's
interpreters, which see this checkout at its own path) and a pytest run whose output goes to
build/logs/<tag>.log. Missing Debian packages, the venvs, the root and cmake/ninja (when none
works) are installed first; venvs are reused while their requirement file, interpreter and
options are unchanged. Every interpreter from 3.12 on also has an abi3 entry (<tag>-abi3):
the suite run against the one build for the limited API of 3.12 in build/abi3/, which the
first of these entries makes.

Prints one line per interpreter (version, numpy version, result; a version from 3.6 to 3.15
with no interpreter is "absent") and then "N passed, N failed" over all of them. Exits 1 if any
interpreter failed to set up, build or pass. Arguments after `--` go to every pytest run.

A full run (no --only, no --tests) then lints the C++ (tools/lint_cpp.py) and runs the suite
under AddressSanitizer and UndefinedBehaviorSanitizer and an import under valgrind memcheck
(tools/check_memory.py); each counts as one more passed or failed in the summary.
"""
import argparse
import collections
import concurrent.futures
import glob
import hashlib
import json
import os
import platform
import re
import shutil
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The driver's steps and its Debian roots; build_wheels.py reaches them through this module.
from steps import (BUILD, REPO, STOPPING, Failure, clean_environment, cores,  # noqa: E402
                   ensure_debian_packages, output, rel, run, say, source_date_epoch,
                   stop_on_signals, stop_processes)
from debian_roots import (EMULATIONS, REQUIREMENTS, ROOT_BINDS,  # noqa: E402
                          ROOT_TOOLS, ROOTS, ensure_root, in_root, release_emulations,
                          root_environment, root_is_current, root_machine)

MINORS = range(6, 16)
DEFAULT_TESTS = os.path.join(REPO, "tests")
DEBIAN_PACKAGES = ("g++", "python3-dev", "python3-venv", "python3-dbg", "python3-numpy")
# An emulated entry's pytest may take this many times --timeout: its suite takes about 7
# times its native time on an idle core, and more beside busy ones.
EMULATION_TIMEOUT_FACTOR = 4

# The abi3 entries test one extension built against the limited API of 3.12 (in build/abi3,
# by the first of them in the matrix's order that runs on this machine) with every interpreter
# from 3.12 on; an entry of this machine shares the venv of its interpreter's own entry.
ABI3_CMAKE = ("-DREPLICATION_LIMITED_API=3.12",)
ABI3_MINORS = range(12, 16)
ABI3_SUFFIX = "-abi3"

# The interpreters of the matrix, one kind a line, in the order the summary shows them within
# a version. name: shown in --list and the summary; tag: the entry's name for a minor version
# (build/<tag>/, build/logs/<tag>.log, requirements/<tag>.txt before requirements/3.X.txt);
# path: the interpreter for a minor version (None: pyenv's, found under `pyenv root`);
# minors: the versions looked for; debug: a Py_DEBUG interpreter, built for with the C API's
# assertions and its debug headers; packages: "venv" (a venv with the pins from PyPI),
# "venv+system" (the same, also seeing Debian's site-packages, whose numpy has the debug
# build's ABI) or "system" (the Debian packages of its root, no venv); root: None (this
# machine) or the ROOTS entry the path lies in; cmake: further configure options.
Kind = collections.namedtuple("Kind", "name tag path minors debug packages root cmake")
# The path of a free-threaded kind: the interpreter given as $FT_PYTHON, else a python3.Xt on
# PATH. No registry serves one; a distribution's or an upstream build will do.
FREE_THREADED = "free-threaded"
KINDS = (
    Kind("pyenv", "3.{minor}", None, MINORS, False, "venv", None, ()),
    Kind("debian", "debian-3.{minor}", "/usr/bin/python3.{minor}", MINORS, False, "venv", None, ()),
    Kind("debian debug", "debian-3.{minor}d", "/usr/bin/python3.{minor}d", MINORS, True,
         "venv+system", None, ()),
    Kind("debian sid", "sid-3.{minor}", "/usr/bin/python3.{minor}", (14, 15), False,
         "system", "sid", ()),
    Kind("debian sid debug", "sid-3.{minor}d", "/usr/bin/python3.{minor}d", (14, 15), True,
         "system", "sid", ()),
    Kind("pyenv abi3", "3.{minor}" + ABI3_SUFFIX, None, ABI3_MINORS, False, "venv", None,
         ABI3_CMAKE),
    Kind("debian sid abi3", "sid-3.{minor}" + ABI3_SUFFIX, "/usr/bin/python3.{minor}", (14, 15),
         False, "system", "sid", ABI3_CMAKE),
    Kind("free-threaded", "3.{minor}t", FREE_THREADED, (13, 14, 15), False, "venv", None, ()),
    # aarch64 under emulation: the version-specific build on 3.14 and the abi3 build (made
    # there, for aarch64) on 3.15.
    Kind("debian sid aarch64", "aarch64-sid-3.{minor}", "/usr/bin/python3.{minor}", (14,),
         False, "system", "sid-arm64", ()),
    Kind("debian sid aarch64 abi3", "aarch64-sid-3.{minor}" + ABI3_SUFFIX,
         "/usr/bin/python3.{minor}", (15,), False, "system", "sid-arm64", ABI3_CMAKE),
)
CMAKE_MINIMUM = (3, 18)
# A debug build's Py_DECREF reports negative counts through this; a release build never calls it.
DEBUG_SYMBOL = "_Py_NegativeRefcount"
# Bump to rebuild every cached venv when the way they are made changes.
VENV_FORMAT = "1"

# Runs under every interpreter, 3.6 included.
PROBE = r"""
import importlib.machinery, json, platform, sys, sysconfig
print(json.dumps({
    "implementation": sys.implementation.name,
    "version": platform.python_version(),
    "minor": sys.version_info[1] if sys.version_info[0] == 3 else -1,
    "debug": hasattr(sys, "gettotalrefcount"),
    "free_threaded": bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
    "ext_suffix": sysconfig.get_config_var("EXT_SUFFIX"),
    "suffixes": importlib.machinery.EXTENSION_SUFFIXES,
}))
"""

class Interpreter(object):
    """One entry of the matrix: a kind's interpreter for one minor version."""

    def __init__(self, tag, kind, path, minor):
        self.tag = tag
        self.kind = kind
        self.path = path  # as the interpreter itself sees it: inside its root, if it has one
        self.minor = minor
        self.version = "-"
        self.debug = kind.debug
        self.ext_suffix = None

    def learn(self, facts):
        """Takes what PROBE reported about the interpreter."""
        self.version = facts["version"]
        self.minor = facts["minor"]
        self.debug = facts["debug"]
        self.ext_suffix = facts["ext_suffix"]

    @property
    def short_version(self):
        return "3.%d" % self.minor

    @property
    def root(self):
        return ROOTS[self.kind.root] if self.kind.root else None

    @property
    def machine(self):
        """The machine its programs are built for and run as: this one's or its root's."""
        return root_machine(self.root) if self.root else platform.machine()

    def host_path(self):
        return self.root.directory + self.path if self.root else self.path

    def requirements(self):
        """The pins of its venv; for a root's interpreter, the root's package list."""
        if self.root:
            return self.root.packages
        for name in (self.tag, self.short_version):
            path = os.path.join(REQUIREMENTS, name + ".txt")
            if os.path.isfile(path):
                return path
        return None

    @property
    def abi3(self):
        return self.kind.cmake == ABI3_CMAKE

    def venv(self):
        tag = self.tag[:-len(ABI3_SUFFIX)] if self.abi3 else self.tag
        return os.path.join(BUILD, "venvs", tag)

    def build_directory(self):
        """build/<tag>; an abi3 entry's is the one abi3 build of its machine: build/abi3 for
        this machine's, build/<machine>-abi3 for an emulated one."""
        if not self.abi3:
            return os.path.join(BUILD, self.tag)
        emulated = self.root and self.root.arch
        return os.path.join(BUILD, self.machine + "-abi3" if emulated else "abi3")

    def library_suffix(self):
        return ".abi3.so" if self.abi3 else self.ext_suffix

    def venv_python(self):
        """The Python that builds and tests run with."""
        if self.kind.packages == "system":
            return self.path
        return os.path.join(self.venv(), "bin", "python")

    def command(self, command, cwd=None, binds=()):
        """`command` as this machine runs it: in the interpreter's root when it has one."""
        if not self.root:
            return command
        return in_root(self.root.directory, command, cwd, binds)

    @property
    def free_threaded(self):
        return self.kind.path == FREE_THREADED

    def environment(self, extra):
        base = root_environment(self.root) if self.root else clean_environment()
        if self.free_threaded:
            base["PYTHON_GIL"] = "0"  # the suite runs with the GIL off, whatever a module says
        base.update(extra)
        return base

    def sort_key(self):
        return (self.minor, KINDS.index(self.kind), self.version)


class Result(object):
    def __init__(self, interpreter):
        self.interpreter = interpreter
        self.failed = False
        self.reason = ""
        self.counts = {}
        self.numpy = "-"
        self.seconds = 0.0


# ---------------------------------------------------------------- discovery

def probe(interpreter):
    text = output(interpreter.command([interpreter.path, "-I", "-c", PROBE]),
                  env=interpreter.environment({}))
    if text is None:
        return None
    facts = json.loads(text)
    return facts if facts["implementation"] == "cpython" and facts["minor"] in MINORS else None


def pyenv_root():
    root = output(["pyenv", "root"])
    if root and os.path.isdir(os.path.join(root, "versions")):
        return root
    for root in (os.environ.get("PYENV_ROOT"), os.path.expanduser("~/.pyenv")):
        if root and os.path.isdir(os.path.join(root, "versions")):
            return root
    return None


def pyenv_interpreters(kind, root):
    releases = []
    for name in os.listdir(os.path.join(root, "versions")):
        match = re.match(r"^3\.(\d+)\.(\d+)$", name)
        if match and int(match.group(1)) in kind.minors:
            releases.append((int(match.group(1)), name))
    for minor, name in sorted(releases):
        twins = sum(1 for other, _ in releases if other == minor)
        tag = kind.tag.format(minor=minor)
        if twins > 1:
            tag = tag.replace("3.%d" % minor, name, 1)
        path = os.path.join(root, "versions", name, "bin", "python3.%d" % minor)
        yield Interpreter(tag, kind, path, minor)


def free_threaded_interpreters(kind):
    """$FT_PYTHON, else each python3.Xt on PATH, named by the version it reports."""
    given = os.environ.get("FT_PYTHON")
    paths = [given] if given else [shutil.which("python3.%dt" % minor) for minor in kind.minors]
    for path in paths:
        if not path or not os.access(path, os.X_OK):
            continue
        match = re.search(r"\b3\.(\d+)\b", output([path, "-c", "import sys; print(sys.version)"])
                          or "")
        if match and int(match.group(1)) in kind.minors:
            minor = int(match.group(1))
            yield Interpreter(kind.tag.format(minor=minor), kind, os.path.abspath(path), minor)


def candidates():
    """Every interpreter of KINDS worth looking for, not yet probed."""
    pyenv = pyenv_root()
    for kind in KINDS:
        if kind.path == FREE_THREADED:
            for interpreter in free_threaded_interpreters(kind):
                yield interpreter
            continue
        if kind.path is None:
            if pyenv:
                for interpreter in pyenv_interpreters(kind, pyenv):
                    yield interpreter
            continue
        for minor in kind.minors:
            yield Interpreter(kind.tag.format(minor=minor), kind, kind.path.format(minor=minor),
                              minor)


def discover(interpreters=None):
    """This machine's interpreters among `interpreters` (default: all candidates) that exist and
    are the build their kind says, probed, the first of any two that are one file built for
    alike; a root's interpreters all stay, and are probed once their root is there
    (run_interpreter)."""
    if interpreters is None:
        interpreters = list(candidates())
    here = [i for i in interpreters if not i.root and os.access(i.path, os.X_OK)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        facts = list(pool.map(probe, here))
    found, seen = [], set()
    for interpreter, fact in zip(here, facts):
        real = (os.path.realpath(interpreter.path), interpreter.kind.cmake)
        if (fact is None or real in seen or fact["debug"] != interpreter.kind.debug
                or fact["free_threaded"] != interpreter.free_threaded):
            continue
        seen.add(real)
        interpreter.learn(fact)
        found.append(interpreter)
    found += [i for i in interpreters if i.root]
    return sorted(found, key=Interpreter.sort_key)


def select(interpreters, only):
    """The entries `only` names by tag, minor version or machine (aarch64, x86_64)."""
    if not only:
        return interpreters, ["3.%d" % m for m in MINORS]
    wanted = set(only)
    chosen = [i for i in interpreters
              if i.tag in wanted or i.short_version in wanted or i.machine in wanted]
    versions = [v for v in ("3.%d" % m for m in MINORS) if v in wanted]
    return chosen, versions


# ---------------------------------------------------------------- installs

def stamp_text(interpreter_path, requirements, system_site):
    with open(requirements, "rb") as handle:
        digest = hashlib.sha256(handle.read()).hexdigest()
    return json.dumps({"format": VENV_FORMAT, "interpreter": os.path.realpath(interpreter_path),
                       "requirements": digest, "system_site": system_site}, sort_keys=True)


# Entries that share a venv (an interpreter's own and its abi3 entry) make it one at a time.
VENV_LOCKS = {}
VENV_LOCKS_GUARD = threading.Lock()


def venv_lock(venv):
    with VENV_LOCKS_GUARD:
        return VENV_LOCKS.setdefault(venv, threading.Lock())


def ensure_venv(venv, interpreter_path, requirements, system_site, install, log):
    """Makes `venv` hold exactly the pins of `requirements`; reuses it when they are unchanged."""
    stamp = os.path.join(venv, "requirements.stamp")
    wanted = stamp_text(interpreter_path, requirements, system_site)
    python = os.path.join(venv, "bin", "python")
    if os.path.isfile(stamp) and os.access(python, os.X_OK):
        with open(stamp) as handle:
            if handle.read() == wanted:
                log.write("venv %s is up to date\n" % venv)
                return "cached"
    if not install:
        raise Failure("venv %s missing or stale (run without --no-install)" % rel(venv))
    shutil.rmtree(venv, ignore_errors=True)
    command = [interpreter_path, "-m", "venv", venv]
    if system_site:
        command.insert(3, "--system-site-packages")
    if run(command, log, timeout=600) != 0:
        raise Failure("venv creation failed")
    with open(requirements) as handle:
        pips = [line.strip() for line in handle if re.match(r"^pip\s*==", line)]
    pip = [python, "-m", "pip", "install", "--disable-pip-version-check", "--progress-bar", "off"]
    for pin in pips:  # the venv's own pip may be too old to read the rest
        if run(pip + [pin], log, timeout=900) != 0:
            raise Failure("pip install %s failed" % pin)
    if run(pip + ["--only-binary", ":all:", "-r", requirements], log, timeout=1800) != 0:
        raise Failure("pip install -r %s failed" % rel(requirements))
    with open(stamp, "w") as handle:
        handle.write(wanted)
    return "created"


def cmake_version(cmake):
    text = output([cmake, "--version"])
    match = re.search(r"(\d+)\.(\d+)", text or "")
    return (int(match.group(1)), int(match.group(2))) if match else None


def find_tools(install, minimum=CMAKE_MINIMUM):
    """Returns (cmake, ninja): the driver's own environment's, PATH's, or a tools venv's; the
    cmake is `minimum` or later."""
    def usable(cmake, ninja):
        return (cmake and ninja and (cmake_version(cmake) or (0,)) >= minimum
                and output([ninja, "--version"]) is not None)

    own = os.path.dirname(sys.executable)
    for path in (own, None):
        cmake, ninja = shutil.which("cmake", path=path), shutil.which("ninja", path=path)
        if usable(cmake, ninja):
            return cmake, ninja
    venv = os.path.join(BUILD, "venvs", "tools")
    with open(os.path.join(BUILD, "logs", "tools.log"), "a") as log:
        state = ensure_venv(venv, sys.executable, os.path.join(REQUIREMENTS, "tools.txt"),
                            False, install, log)
    say("tools venv %s: %s" % (rel(venv), state))
    cmake, ninja = (os.path.join(venv, "bin", name) for name in ("cmake", "ninja"))
    if not usable(cmake, ninja):
        raise Failure("no working cmake >= %d.%d and ninja" % minimum)
    return cmake, ninja


# ---------------------------------------------------------------- one interpreter

def run_for(interpreter, command, log, cwd=None, extra=None, timeout=None):
    """Runs `command` where `interpreter` lives: here, or in its root with this checkout in it."""
    if interpreter.root:
        return run(interpreter.command(command, cwd, ROOT_BINDS), log,
                   env=interpreter.environment(extra or {}), timeout=timeout)
    return run(command, log, cwd=cwd, env=interpreter.environment(extra or {}), timeout=timeout)


def output_for(interpreter, command):
    return output(interpreter.command(command, binds=ROOT_BINDS),
                  env=interpreter.environment({}))


def build(interpreter, tools, jobs, log):
    """Builds the extension for `interpreter`; returns the path of the .so."""
    cmake, ninja = ROOT_TOOLS if interpreter.root else tools
    directory = interpreter.build_directory()
    configure = [cmake, "-S", REPO, "-B", directory, "-G", "Ninja",
                 "-DCMAKE_MAKE_PROGRAM=" + ninja,
                 "-DPython_EXECUTABLE=" + interpreter.venv_python(),
                 "-DREPLICATION_WERROR=ON"] + list(interpreter.kind.cmake)
    if interpreter.debug:
        configure += ["-DCMAKE_BUILD_TYPE=Debug"]  # the C API's own assertions on
    if run_for(interpreter, configure, log, timeout=600) != 0:
        if STOPPING.is_set():  # killed, not stale: the directory stays for the next run
            raise Failure("stopped while configuring")
        if not os.path.exists(os.path.join(directory, "CMakeCache.txt")):
            raise Failure("cmake configure failed")
        log.write("configure failed with an old cache: starting the build directory afresh\n")
        shutil.rmtree(directory)
        if run_for(interpreter, configure, log, timeout=600) != 0:
            raise Failure("cmake configure failed")
    if run_for(interpreter, [cmake, "--build", directory, "--", "-j", str(jobs)], log,
               timeout=1800) != 0:
        raise Failure("build failed")
    library = os.path.join(directory, "replication" + interpreter.library_suffix())
    if not os.path.isfile(library):
        built = ", ".join(os.path.basename(p) for p in glob.glob(directory + "/replication*.so"))
        raise Failure("no replication%s (built: %s)" % (interpreter.library_suffix(),
                                                        built or "none"))
    if interpreter.debug and (interpreter.root or shutil.which("nm")):
        symbols = output_for(interpreter, ["nm", "-D", "--undefined-only", library]) or ""
        if DEBUG_SYMBOL not in symbols:
            raise Failure("built without Py_DEBUG (%s not referenced)" % DEBUG_SYMBOL)
    return library


def build_or_share(interpreter, context, log):
    """The extension `interpreter` is tested with: its own build, or for an abi3 entry the one
    abi3 build of its machine, which the first abi3 entry of that machine in the matrix's order
    makes and the others await (it is taken from the pool before them, so they never wait for
    an entry yet to start)."""
    if not interpreter.abi3:
        return build(interpreter, context.tools, context.ninja_jobs, log)
    builder = context.abi3_builders[interpreter.build_directory()]
    future = context.abi3_libraries[interpreter.build_directory()]
    if interpreter is builder:
        try:
            library = build(interpreter, context.tools, context.ninja_jobs, log)
        except Failure as error:
            future.set_exception(error)
            raise
        future.set_result(library)
        return library
    log.write("the abi3 build made by %s\n" % builder.tag)
    try:
        return future.result()
    except Failure as error:
        raise Failure("the abi3 build failed (%s): %s" % (builder.tag, error))


def has_tests(path):
    if os.path.isfile(path):
        return True
    for _, _, files in os.walk(path):
        if any(re.match(r"^(test_.*|.*_test)\.py$", name) for name in files):
            return True
    return False


def parse_counts(text):
    """Reads pytest's closing line: {"passed": 3, "failed": 1, ...}."""
    counts = {}
    for line in reversed(text.splitlines()):
        if re.match(r"^=+ .* in [\d.]+s", line) or re.match(r"^[\d\w ,]+ in [\d.]+s", line):
            for number, word in re.findall(r"(\d+) (\w+)", line):
                word = {"error": "errors", "warning": "warnings"}.get(word, word)
                counts[word] = counts.get(word, 0) + int(number)
            break
    return counts


def test(interpreter, library, tests, pytest_args, timeout, log, epoch=None):
    """Runs pytest; returns (its counts, its exit code or None on a timeout). `epoch`, when
    known, is the suite's SOURCE_DATE_EPOCH: the wheels its packaging tests build are stamped
    with it, inside a Debian root too, which has no git to read the last commit's time."""
    work = os.path.join(BUILD, "work", interpreter.tag)  # not the repo root: nothing to shadow
    os.makedirs(work, exist_ok=True)
    extra = dict(REPLICATION_EXTENSION=library, PYTHONDONTWRITEBYTECODE="1",
                 PYTHONNOUSERSITE="1", PYTHONFAULTHANDLER="1")
    if epoch is not None:
        extra["SOURCE_DATE_EPOCH"] = epoch
    if os.environ.get("CI") == "true":
        # Under CI every run hashes strs alike, so that dict and set orders repeat too.
        extra["PYTHONHASHSEED"] = os.environ.get("PYTHONHASHSEED", "0")
        log.write("PYTHONHASHSEED=%s\n" % extra["PYTHONHASHSEED"])
    if interpreter.kind.packages != "system":
        extra["PATH"] = os.path.join(interpreter.venv(), "bin") + os.pathsep + \
            clean_environment().get("PATH", "")
    start = log.tell()
    # A temporary root of its own: parallel runs sharing /tmp/pytest-of-USER prune each other's.
    command = [interpreter.venv_python(), "-m", "pytest", tests, "-p", "no:cacheprovider",
               "-rfEs", "--basetemp", os.path.join(work, "tmp")] + pytest_args
    if interpreter.root and interpreter.root.arch:
        timeout *= EMULATION_TIMEOUT_FACTOR
    code = run_for(interpreter, command, log, cwd=work, extra=extra, timeout=timeout)
    log.flush()
    with open(log.name, errors="replace") as handle:
        handle.seek(start)
        return parse_counts(handle.read()), code


def learn_in_root(interpreter):
    """Probes a root's interpreter, which must be there and be the build its kind says."""
    facts = probe(interpreter)
    if facts is None:
        raise Failure("no CPython %s in the %s root" % (interpreter.path, interpreter.root.name))
    if facts["debug"] != interpreter.kind.debug:
        raise Failure("%s is %sa debug build" % (interpreter.path, "not " * interpreter.kind.debug))
    interpreter.learn(facts)


def run_interpreter(interpreter, context):
    result = Result(interpreter)
    started = time.time()
    log_path = os.path.join(BUILD, "logs", interpreter.tag + ".log")
    with open(log_path, "w") as log:
        try:
            if interpreter.root:
                state = "%s root %s" % (interpreter.root.name,
                                        context.roots[interpreter.root.name].result())
                learn_in_root(interpreter)
            log.write("%s %s (%s)\n" % (interpreter.tag, interpreter.version,
                                        interpreter.host_path()))
            if interpreter.kind.packages != "system":
                requirements = interpreter.requirements()
                if requirements is None:
                    raise Failure("no requirements/%s.txt" % interpreter.short_version)
                log.write("\n== venv\n")
                with venv_lock(interpreter.venv()):
                    state = "venv " + ensure_venv(
                        interpreter.venv(), interpreter.path, requirements,
                        interpreter.kind.packages == "venv+system", context.install, log)
            result.numpy = output_for(interpreter, [interpreter.venv_python(), "-c",
                                                    "import numpy; print(numpy.__version__)"]) or "-"
            if result.numpy == "-":
                raise Failure("numpy does not import")
            log.write("\n== build\n")
            library = build_or_share(interpreter, context, log)
            say("[%s] %s, built %s" % (interpreter.tag, state, os.path.basename(library)))
            log.write("\n== pytest\n")
            result.counts, code = test(interpreter, library, context.tests,
                                       context.pytest_args, context.timeout, log,
                                       context.epoch)
            if code is None:
                raise Failure("pytest timed out")
            if code == 5 and not has_tests(context.tests):  # 5: pytest collected nothing
                result.reason = "no tests"
            elif code != 0:
                raise Failure("pytest exit %d" % code)
        except Failure as error:
            result.failed = True
            result.reason = str(error)
            log.write("\n*** %s\n" % error)
    future = context.abi3_libraries.get(interpreter.build_directory())
    if future is not None and interpreter is context.abi3_builders[
            interpreter.build_directory()] and not future.done():
        future.set_exception(Failure("%s stopped before building: %s"
                                     % (interpreter.tag, result.reason)))
    result.seconds = time.time() - started
    say("[%s] %s in %.1f s" % (interpreter.tag, describe(result), result.seconds))
    return result


# ---------------------------------------------------------------- report

def describe(result):
    counts = ", ".join("%d %s" % (result.counts[k], k) for k in
                       ("passed", "failed", "errors", "skipped", "xfailed", "xpassed")
                       if result.counts.get(k))
    text = "failed" if result.failed else "passed"
    if result.reason == "no tests":
        text = "no tests"
    details = [d for d in (counts, result.reason if result.failed else "") if d]
    return text + (" (%s)" % "; ".join(details) if details else "")


def report(results, absent):
    rows = [(r.interpreter.short_version, r.interpreter.version, r.interpreter.kind.name,
             "numpy " + r.numpy, describe(r)
             + ("  see %s" % rel(os.path.join(BUILD, "logs", r.interpreter.tag + ".log"))
                if r.failed else ""))
            for r in results]
    rows += [(v, v, "-", "-", "absent") for v in absent]
    rows.sort(key=lambda row: tuple(int(x) for x in row[0].split(".")))
    width = [max(len(row[i]) for row in rows) for i in range(1, 4)]
    print()
    for row in rows:
        print("  ".join(cell.ljust(width[i]) for i, cell in enumerate(row[1:4])) + "  " + row[4])


def show_failures(results):
    for result in results:
        if not result.failed:
            continue
        path = os.path.join(BUILD, "logs", result.interpreter.tag + ".log")
        with open(path, errors="replace") as handle:
            section = handle.read().rsplit("\n== ", 1)[-1].splitlines()
        print("\n---- %s: %s (last lines of %s)" % (result.interpreter.tag, result.reason, rel(path)))
        print("\n".join(section[-60:]))


# ---------------------------------------------------------------- memory and lint

# Run after the matrix with the first interpreter whose venv holds the test packages.
# Each: its name, its program, and the prefixes of the result lines it prints.
EXTRA_CHECKS = (("lint", "lint_cpp.py", ("lint:",)),
                ("memory", "check_memory.py", ("asan:", "valgrind:", "nomemory:")))


def run_extra_checks(results):
    """Runs the lint and the sanitizer/memcheck programs; returns [(name, passed, seconds)]."""
    hosts = [r.interpreter for r in results
             if not r.failed and r.interpreter.kind.name == "pyenv"]
    if not hosts:
        return [(name, False, 0.0) for name, _, _ in EXTRA_CHECKS]
    python = max(hosts, key=lambda i: i.minor == 11).venv_python()

    def check(name, program, prefixes):
        started = time.time()
        log_path = os.path.join(BUILD, "logs", name + ".log")
        with open(log_path, "w") as log:
            code = run([sys.executable, os.path.join(REPO, "tools", program), "--python", python],
                       log, cwd=REPO, timeout=3600)
        with open(log_path, errors="replace") as handle:
            lines = [line for line in handle.read().splitlines() if line.startswith(prefixes)]
        for line in lines:
            say("[%s] %s" % (name, line))
        say("[%s] %s in %.1f s (%s)" % (name, "passed" if code == 0 else "FAILED",
                                        time.time() - started, rel(log_path)))
        return name, code == 0, time.time() - started

    # Side by side where there are cores for both: each runs mostly one process at a time.
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, min(len(EXTRA_CHECKS),
                                                                    cores())))
    try:
        return list(pool.map(lambda entry: check(*entry), EXTRA_CHECKS))
    except BaseException:
        stop_processes()  # an interrupt ends the checks too, before the pool waits for them
        raise
    finally:
        pool.shutdown(wait=True)


# ---------------------------------------------------------------- main

class Context(object):
    pass


def parse_arguments(argv):
    own, pytest_args = (argv[:argv.index("--")], argv[argv.index("--") + 1:]) \
        if "--" in argv else (argv, [])
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog="Example: python3 tools/run_tests.py --only 3.6,debian-3.11d -- -k record")
    parser.add_argument("--only", action="append", default=[], metavar="VERSIONS",
                        help="comma-separated versions (3.11) or tags (debian-3.11d) to run")
    parser.add_argument("--no-install", action="store_true",
                        help="install nothing (no apt-get, no pip): use the venvs there are")
    parser.add_argument("--no-extra", action="store_true",
                        help="skip the lint and memory checks that follow a full matrix run")
    parser.add_argument("--list", action="store_true",
                        help="list the interpreters found and exit")
    parser.add_argument("--tests", default=DEFAULT_TESTS,
                        help="test directory or file to run (default: tests/)")
    parser.add_argument("--jobs", type=int, default=cores(),
                        help="interpreters handled at once (default: the number of cores)")
    parser.add_argument("--timeout", type=int, default=1800,
                        help="seconds one interpreter's pytest may take (default: 1800; "
                             "%d times that for an emulated one)" % EMULATION_TIMEOUT_FACTOR)
    args = parser.parse_args(own)
    args.only = [v.strip() for item in args.only for v in item.split(",") if v.strip()]
    args.pytest_args = pytest_args
    return args


def list_interpreters(chosen, versions):
    """Prints the entries: tag, version, kind, interpreter, requirements. An emulated root's
    interpreters are probed only where its emulator is installed (and registered meanwhile)."""
    interpreters = discover(chosen)
    for i in interpreters:
        path = i.host_path()
        if i.root and not root_is_current(i.root):
            path = "%s (its root is made on the first run)" % i.path
        elif i.root:
            try:
                if i.root.arch:
                    EMULATIONS[i.root.arch].acquire(install=False)
                facts = probe(i)
            except Failure:
                facts = None
            if facts is not None:
                i.learn(facts)
        if i.root and i.root.arch:
            path += " (%s, emulated)" % i.machine
        print("%-22s %-8s %-24s %-46s %s" % (
            i.tag, i.version, i.kind.name, path, rel(i.requirements() or "no requirements")))
    for v in versions:
        if not any(i.short_version == v for i in interpreters):
            print("%-22s %-8s absent" % (v, "-"))
    return 0


def run_entries(interpreters, context, workers):
    """Runs every entry, `workers` at a time, and returns their results in the given order.

    A worker takes the first entry that can start: one of this machine, or one whose root is
    there. The longest come first, so that the run does not end on one of them with the other
    workers idle: the emulated entries (start as soon as their root is made), then the debug
    builds; an entry waiting for its root holds no worker. An interrupt kills what is
    running, starts nothing more and returns once the workers have ended."""
    pending = sorted(interpreters, key=lambda i: (not (i.root and i.root.arch), not i.debug))
    results = {}
    changed = threading.Condition()

    def wake(_=None):
        with changed:
            changed.notify_all()

    for future in context.roots.values():
        future.add_done_callback(wake)

    def take():
        with changed:
            while pending and not STOPPING.is_set():
                for entry in pending:
                    if not entry.root or context.roots[entry.root.name].done():
                        pending.remove(entry)
                        return entry
                changed.wait()
            return None

    def work():
        entry = take()
        while entry is not None:
            results[entry] = run_interpreter(entry, context)
            entry = take()

    pool = concurrent.futures.ThreadPoolExecutor(max_workers=workers)
    try:
        for future in [pool.submit(work) for _ in range(workers)]:
            future.result()
    except BaseException:
        stop_processes()
        wake()
        raise
    finally:
        pool.shutdown(wait=True)
    return [results[i] for i in interpreters if i in results]


def main(argv):
    args = parse_arguments(argv)
    os.makedirs(os.path.join(BUILD, "logs"), exist_ok=True)
    chosen, versions = select(list(candidates()), args.only)
    # Whatever way the run ends, short of SIGKILL, an emulation it registered is withdrawn.
    stop_on_signals()
    try:
        if args.list:
            return list_interpreters(chosen, versions)
        return run_matrix(args, chosen, versions)
    except BaseException:
        stop_processes()
        raise
    finally:
        release_emulations()


def run_matrix(args, chosen, versions):
    started = time.time()
    try:
        if not args.no_install:
            ensure_debian_packages(DEBIAN_PACKAGES)
        interpreters = discover(chosen)
        here = [i for i in interpreters if not i.root]
        tools = find_tools(not args.no_install) if here else None
        epoch, _ = source_date_epoch()
    except Failure as error:
        print("run_tests: %s" % error, file=sys.stderr)
        print("0 passed, 1 failed")
        return 1
    absent = [v for v in versions if not any(i.short_version == v for i in interpreters)]
    if not any(i.free_threaded for i in interpreters) and (
            not args.only or any(tag.endswith("t") for tag in args.only)):
        say("free-threaded entry skipped: no free-threaded interpreter was given (set FT_PYTHON, "
            "or put a python3.14t on PATH)")
    context = Context()
    context.install = not args.no_install
    context.tools = tools
    context.tests = os.path.abspath(args.tests)
    context.pytest_args = args.pytest_args
    context.timeout = args.timeout
    context.epoch = epoch
    if not context.tests.startswith(REPO + os.sep):
        ROOT_BINDS.append(os.path.dirname(context.tests) if os.path.isfile(context.tests)
                          else context.tests)
    # The roots are made while the interpreters of this machine run.
    roots = sorted({i.root.name for i in interpreters if i.root})
    maker = concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(roots)))
    context.roots = {name: maker.submit(ensure_root, ROOTS[name], context.install)
                     for name in roots}
    context.abi3_builders, context.abi3_libraries = {}, {}
    for interpreter in interpreters:
        if interpreter.abi3:
            directory = interpreter.build_directory()
            context.abi3_builders.setdefault(directory, interpreter)
            context.abi3_libraries.setdefault(directory, concurrent.futures.Future())
    workers = max(1, min(args.jobs, len(interpreters) or 1))
    context.ninja_jobs = max(1, -(-cores() // workers))
    say("%d interpreters, %d at a time: %s" % (
        len(interpreters), workers, " ".join(i.tag for i in interpreters)))
    results = run_entries(interpreters, context, workers)
    maker.shutdown()
    show_failures(results)
    extras = [] if args.only or args.no_extra or args.tests != DEFAULT_TESTS \
        else run_extra_checks(results)
    report(results, absent)
    for name, passed, seconds in extras:
        print("%-8s %-13s %s in %.0f s" % (name, "checks", "passed" if passed else "FAILED", seconds))
    total = {}
    for result in results:
        for word, number in result.counts.items():
            total[word] = total.get(word, 0) + number
    failed = total.get("failed", 0) + total.get("errors", 0)
    failed += sum(1 for r in results if r.failed and not (r.counts.get("failed")
                                                             or r.counts.get("errors")))
    print("\n%d interpreters in %.1f s%s" % (
        len(results), time.time() - started, "; absent: " + " ".join(absent) if absent else ""))
    failed += sum(1 for _, passed, _ in extras if not passed)
    passed_total = total.get("passed", 0) + sum(1 for _, passed, _ in extras if passed)
    summary = "%d passed, %d failed" % (passed_total, failed)
    if total.get("skipped"):
        summary += ", %d skipped" % total["skipped"]
    print(summary)
    return 1 if any(r.failed for r in results) or not all(p for _, p, _ in extras) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
