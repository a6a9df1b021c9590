#!/usr/bin/env python3
"""Builds the extension for every CPython 3.6-3.15 it can have and runs the tests with each.

Interpreters (KINDS below): pyenv's (`pyenv root`/versions/3.X.Y), Debian's own
/usr/bin/python3.X and Debian's debug interpreter (python3-dbg) on this machine, and Debian
unstable's python3.14 and python3.15, release and debug builds, in a Debian unstable root
(ROOTS below) that debootstrap makes under ~/.cache/quorvel-replication/ when it is missing
and that is reused while requirements/debian-sid.txt, its package list, is unchanged.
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
import fcntl
import glob
import hashlib
import json
import os
import platform
import re
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(REPO, "build")
REQUIREMENTS = os.path.join(REPO, "requirements")
MINORS = range(6, 16)
DEFAULT_TESTS = os.path.join(REPO, "tests")
DEBIAN_PACKAGES = ("g++", "python3-dev", "python3-venv", "python3-dbg", "python3-numpy")
DEBIAN_MIRROR = "http://deb.debian.org/debian"
DEBIAN_KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                     "quorvel-replication")

# A Debian root of interpreters this machine's distribution lacks. name: what KINDS refer to;
# suite: the Debian suite debootstrap installs; packages: the file listing what apt installs
# into it (one package a line), whose content keys the cached root; directory: where it lives;
# arch: the Debian architecture of its programs, None for this machine's own, anything else
# run through qemu-user emulation (EMULATORS).
Root = collections.namedtuple("Root", "name suite packages directory arch")
ROOTS = {root.name: root for root in (
    Root("sid", "sid", os.path.join(REQUIREMENTS, "debian-sid.txt"),
         os.path.join(CACHE, "sid-root"), None),
    Root("sid-arm64", "sid", os.path.join(REQUIREMENTS, "debian-sid-arm64.txt"),
         os.path.join(CACHE, "sid-arm64-root"), "arm64"),
)}
# An emulated architecture: Debian's name for it -> what runs its programs here. machine: the
# name `uname -m` gives there, which names its entries; magic and mask: how the kernel's
# binfmt_misc knows its ELF programs (the header bytes, and which of them count); cpu: the
# processor qemu presents (QEMU_CPU), a real one rather than qemu's "max" of every extension.
# For aarch64 an Arm server core, Neoverse N1 (Armv8.2), which also starts programs about 15%
# faster than "max".
Emulator = collections.namedtuple("Emulator", "machine magic mask cpu")
EMULATORS = {"arm64": Emulator(
    "aarch64", "7f454c460201010000000000000000000200b700",
    "ffffffffffffff00fffffffffffffffffeffffff", "neoverse-n1")}
# The qemu-user that runs them: Debian 13's, whose code translation starts programs about 2.5
# times as fast as Debian 12's. Its package is fetched into the cache with apt and taken from
# there, so the machine's own qemu, if any, and its handlers stay as they are.
EMULATOR_SUITE = "trixie"
EMULATOR_PACKAGE = "qemu-user"
# A run that names no entries (--only) includes the emulated ones where this many cores are
# there: under emulation making the arm64 root costs about half an hour of one core and each
# entry's suite about as much again, which would take a 2-core run far past its hour.
# --emulated includes them anyway; --only aarch64 (or a tag) runs them on any machine.
EMULATION_MINIMUM_CORES = 8
# An emulated entry's pytest may take this many times --timeout: its suite runs for well over
# the native half hour's worth (1800 s was reached at 63% of the suite on a loaded machine).
EMULATION_TIMEOUT_FACTOR = 4
# Bump to make every cached root anew when the way they are made changes.
ROOT_FORMAT = "1"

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

PRINT_LOCK = threading.Lock()


def cores():
    """The cores this process may use (a container or taskset may allow fewer than exist)."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def say(text):
    with PRINT_LOCK:
        print(text, flush=True)


class Failure(Exception):
    """A step that failed; the message is the one-line reason."""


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


# ---------------------------------------------------------------- processes

def clean_environment():
    env = dict(os.environ)
    for name in ("PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "VIRTUAL_ENV", "PYTHONUSERBASE"):
        env.pop(name, None)
    return env


# The process groups that run() has started and not yet reaped, and whether the run is being
# stopped (an interrupt or a signal): then run() starts nothing more, so the threads of the
# matrix end soon after stop_processes() and the run's clean-up (the emulation) follows.
RUNNING = set()
RUNNING_GUARD = threading.Lock()
STOPPING = threading.Event()


def run(command, log, cwd=None, env=None, timeout=None):
    """Runs `command` with its output appended to `log`; returns the exit code."""
    log.write("$ %s\n" % " ".join(command))
    log.flush()
    with RUNNING_GUARD:
        if STOPPING.is_set():
            log.write("*** not started: the run is stopping\n")
            return -signal.SIGTERM
        process = subprocess.Popen(command, cwd=cwd, env=env or clean_environment(),
                                   stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT, start_new_session=True)
        RUNNING.add(process)
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        log.write("\n*** killed after %d s\n" % timeout)
        return None
    finally:
        with RUNNING_GUARD:
            RUNNING.discard(process)


def stop_processes():
    """Kills every process group run() started that is still running, and starts no more."""
    with RUNNING_GUARD:
        STOPPING.set()
        for process in RUNNING:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except OSError:
                pass


def stop_on_signals():
    """SIGTERM and SIGHUP end the run as Ctrl-C does, through the clean-up of main()."""
    def handler(number, frame):
        raise SystemExit(128 + number)
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, handler)


def output(command, timeout=120, env=None):
    """Returns the stripped stdout of `command`, or None if it cannot run or fails."""
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, universal_newlines=True,
                              timeout=timeout, env=env or clean_environment())
    except (OSError, subprocess.TimeoutExpired):
        return None
    return done.stdout.strip() if done.returncode == 0 else None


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

def ensure_debian_packages(packages=DEBIAN_PACKAGES):
    missing = [p for p in packages if output(
        ["dpkg-query", "-W", "-f=${Status}", p]) != "install ok installed"]
    if not missing:
        return
    if not shutil.which("apt-get"):
        raise Failure("missing Debian packages %s and no apt-get" % " ".join(missing))
    say("installing Debian packages: %s" % " ".join(missing))
    env = dict(clean_environment(), DEBIAN_FRONTEND="noninteractive")
    with open(os.path.join(BUILD, "logs", "apt.log"), "a") as log:
        for command in (["apt-get", "update", "-q"],
                        ["apt-get", "install", "-y", "-q", "--no-install-recommends"] + missing):
            if run(command, log, env=env, timeout=1200) != 0:
                raise Failure("%s failed: see build/logs/apt.log" % " ".join(command[:2]))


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


# ---------------------------------------------------------------- Debian roots

ROOT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# What a command inside a root sees of this machine's environment, besides what the run sets.
ROOT_PASSED = ("CI", "TERM", "OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
ROOT_STAMP = ".quorvel-replication.stamp"
# A root's own build tools (its package list brings them).
ROOT_TOOLS = ("/usr/bin/cmake", "/usr/bin/ninja")
# What a root's commands see of this machine, each at its own path: the checkout, and the test
# directory when it lies outside it.
ROOT_BINDS = [REPO]


def root_environment(root=None, extra=None):
    env = {name: value for name, value in os.environ.items() if name in ROOT_PASSED}
    env.update(PATH=ROOT_PATH, HOME="/root", LANG="C.UTF-8")
    if root is not None and root.arch:
        env["QEMU_CPU"] = EMULATORS[root.arch].cpu
    env.update(extra or {})
    return env


def in_root(directory, command, cwd=None, binds=()):
    """`command` run with `chroot directory`, in a mount namespace of its own: /proc, a fresh
    /tmp and each of `binds` (at its own path) are mounted there for that command alone, and
    go with the namespace however the command ends, so runs sharing a root never see each
    other's mounts and nothing stays mounted after a failure."""
    quote = shlex.quote
    mounts = ["mount -t proc proc %s" % quote(directory + "/proc"),
              "mount -t tmpfs tmpfs %s" % quote(directory + "/tmp")]
    for path in binds:  # made after the fresh /tmp, where a checkout in /tmp needs its own
        mounts.append("mkdir -p %s && mount --bind %s %s"
                      % (quote(directory + path), quote(path), quote(directory + path)))
    script = " && ".join(mounts + ['exec chroot %s "$@"' % quote(directory)])
    inside = (["env", "-C", cwd] if cwd else []) + command
    return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script,
            "sh"] + inside


def root_packages(root):
    with open(root.packages) as handle:
        return [line.split("#")[0].strip() for line in handle if line.split("#")[0].strip()]


def root_stamp_text(root):
    with open(root.packages, "rb") as handle:
        digest = hashlib.sha256(handle.read()).hexdigest()
    stamp = {"format": ROOT_FORMAT, "suite": root.suite, "packages": digest}
    if root.arch:
        stamp.update(arch=root.arch, made="extracted")
    return json.dumps(stamp, sort_keys=True)


def root_machine(root):
    return EMULATORS[root.arch].machine if root.arch else platform.machine()


BINFMT = "/proc/sys/fs/binfmt_misc"
HANDLER_PREFIX = "quorvel-replication-"
# Where the runs of this machine meet to share a kernel-wide registration: one place for every
# checkout and cache directory.
MACHINE_LOCKS = "/run/lock" if os.path.isdir("/run/lock") else "/tmp"


def binfmt_bytes(hex_text):
    """Bytes given in hex as binfmt_misc's register file takes them: \\x escapes."""
    return "".join("\\x" + hex_text[i:i + 2] for i in range(0, len(hex_text), 2))


class Emulation(object):
    """The kernel's binfmt_misc handler that runs one architecture's programs through the
    cached qemu-user, registered while a run uses it and withdrawn when the run ends.

    The handler is this project's own (HANDLER_PREFIX + machine), registered after any other
    of the machine's, so the kernel takes it first; the others are left alone. The
    registration is kernel-wide, and runs on one machine share it, whatever checkout or cache
    they use: each holds a shared lock on MACHINE_LOCKS/<handler>.lock while it uses the
    handler, and the one that ends last (it alone gets the lock exclusively) withdraws it,
    and unmounts binfmt_misc if it was not mounted before. A run that is killed outright
    (SIGKILL) leaves the handler registered until the next run on the machine ends."""

    def __init__(self, arch):
        self.arch = arch
        self.emulator = EMULATORS[arch]
        self.handler = HANDLER_PREFIX + self.emulator.machine
        self.guard = threading.Lock()
        self.lock = None
        self.mounted_here = False

    def note(self, text):
        with open(os.path.join(BUILD, "logs", "emulation.log"), "a") as log:
            log.write(text + "\n")

    def registered(self):
        try:
            with open(os.path.join(BINFMT, self.handler)) as handle:
                return handle.readline().strip() == "enabled"
        except OSError:
            return False

    def write(self, path, text):
        """Writes to binfmt_misc, also while the run is stopping; False when the kernel refuses."""
        self.note("%s <- %s" % (path, text))
        try:
            with open(path, "w") as handle:
                handle.write(text)
            return True
        except OSError as error:
            self.note("*** %s" % error)
            return False

    def acquire(self, install):
        """Registers the handler (once per run); raises Failure when it cannot be."""
        with self.guard:
            if self.lock is not None:
                return
            qemu = ensure_emulator(self.emulator, install)
            lock = open(os.path.join(MACHINE_LOCKS, self.handler + ".lock"), "a")
            fcntl.flock(lock, fcntl.LOCK_SH)
            self.lock = lock
            self.mounted_here = not os.path.exists(os.path.join(BINFMT, "register"))
            if self.mounted_here and subprocess.call(
                    ["mount", "-t", "binfmt_misc", "binfmt_misc", BINFMT],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL) != 0:
                self.mounted_here = False
            if not self.registered():
                if os.path.exists(os.path.join(BINFMT, self.handler)):  # disabled: drop it
                    self.write(os.path.join(BINFMT, self.handler), "-1")
                # F: the kernel opens qemu now, so it runs inside a chroot too; P: the
                # program's argv[0] reaches it unchanged.
                self.write(os.path.join(BINFMT, "register"), ":%s:M::%s:%s:%s:FP" % (
                    self.handler, binfmt_bytes(self.emulator.magic),
                    binfmt_bytes(self.emulator.mask), qemu))
            if not self.registered():
                raise Failure("could not register the %s handler (%s): see %s"
                              % (self.handler, self.arch, "build/logs/emulation.log"))
            say("registered the %s handler for this run" % self.handler)

    def release(self):
        """Withdraws the handler unless another run still holds it."""
        with self.guard:
            if self.lock is None:
                return
            lock, self.lock = self.lock, None
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                say("left the %s handler registered: another run uses it" % self.handler)
                lock.close()
                return
            self.write(os.path.join(BINFMT, self.handler), "-1")
            if self.mounted_here:
                subprocess.call(["umount", BINFMT], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            lock.close()
            gone = not os.path.exists(os.path.join(BINFMT, self.handler))
            say("withdrew the %s handler" % self.handler
                + ("" if gone else " (still registered: see build/logs/emulation.log)"))


EMULATIONS = {arch: Emulation(arch) for arch in EMULATORS}


def release_emulations():
    for emulation in EMULATIONS.values():
        emulation.release()


def root_is_current(root):
    try:
        with open(os.path.join(root.directory, ROOT_STAMP)) as handle:
            return handle.read() == root_stamp_text(root)
    except OSError:
        return False


def remove_root(directory):
    """Deletes a root that is not in use; refuses one with anything mounted inside it."""
    if not os.path.lexists(directory):
        return
    with open("/proc/self/mountinfo") as handle:
        points = [line.split()[4] for line in handle]
    inside = [p for p in points if p == directory or p.startswith(directory + "/")]
    if inside:
        raise Failure("%s has mounts (%s): unmount them first" % (directory, inside[0]))
    shutil.rmtree(directory)


def apt_fetch(directory, arch, suite, packages, log):
    """Downloads `packages` of Debian `suite` for `arch`, with every package they need, into
    directory/var/cache/apt/archives; returns the paths of the .deb files.

    It is this machine's apt with a state of its own under `directory` (an empty dpkg
    database, so nothing counts as installed), checking the archive's signature with this
    machine's Debian keyring; the machine's own apt configuration is not touched."""
    for sub in ("etc/apt/apt.conf.d", "etc/apt/preferences.d", "etc/apt/sources.list.d",
                "var/lib/apt/lists/partial", "var/cache/apt/archives/partial", "var/lib/dpkg"):
        os.makedirs(os.path.join(directory, sub), exist_ok=True)
    status = os.path.join(directory, "var/lib/dpkg/status")
    open(status, "a").close()
    with open(os.path.join(directory, "etc/apt/sources.list"), "w") as handle:
        handle.write("deb [signed-by=%s] %s %s main\n" % (DEBIAN_KEYRING, DEBIAN_MIRROR, suite))
    options = ["-o", "Dir=" + directory, "-o", "Dir::State::status=" + status,
               "-o", "APT::Architecture=" + arch, "-o", "APT::Architectures=" + arch,
               "-o", "APT::Install-Recommends=false", "-o", "APT::Sandbox::User=root",
               "-o", "Debug::NoLocking=true",
               # An unstable archive's Release file can be past its Valid-Until date.
               "-o", "Acquire::Check-Valid-Until=false"]
    env = dict(clean_environment(), DEBIAN_FRONTEND="noninteractive")
    for command in (["apt-get"] + options + ["update", "-q"],
                    ["apt-get"] + options + ["install", "-y", "-q", "--download-only"]
                    + list(packages)):
        if run(command, log, env=env, timeout=1800) != 0:
            raise Failure("fetching %s packages (%s) failed: see %s"
                          % (suite, arch, rel(log.name)))
    return sorted(glob.glob(os.path.join(directory, "var/cache/apt/archives/*.deb")))


def unpack(deb, directory, log, members=()):
    """Extracts a .deb's files (or only `members`, as ./path) into `directory`, through the
    directory links already there (/bin -> usr/bin and the like), without running any of its
    scripts."""
    fields = output(["dpkg-deb", "-f", deb, "Package", "Version"]) or deb
    log.write("unpacking %s\n" % " ".join(line.split(": ", 1)[-1] for line in fields.splitlines()))
    log.flush()
    archive = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE,
                               stderr=log)
    extracted = subprocess.call(["tar", "-x", "--keep-directory-symlink", "-C", directory]
                                + list(members), stdin=archive.stdout, stdout=log, stderr=log)
    archive.stdout.close()
    if archive.wait() != 0 or extracted != 0:
        raise Failure("unpacking %s failed: see %s" % (os.path.basename(deb), rel(log.name)))


def control_script(deb, name):
    """The text of a .deb's maintainer script `name`, or "" when it has none."""
    import io
    import tarfile
    data = subprocess.run(["dpkg-deb", "--ctrl-tarfile", deb], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        try:
            return archive.extractfile("./" + name).read().decode("utf-8", "replace")
        except KeyError:
            return ""


ALTERNATIVE = re.compile(r"--install\s+(/\S+)\s+([^\s$]+)\s+(/\S+)\s+(\d+)"
                         r"((?:\s+--slave\s+/\S+\s+\S+\s+/\S+)*)")
SLAVE = re.compile(r"--slave\s+(/\S+)\s+(\S+)\s+(/\S+)")


def set_alternatives(directory, debs, log):
    """Makes the links that the packages' postinst scripts ask update-alternatives for (cc,
    c++, libblas.so.3 and the like): for each name its candidate of highest priority that
    the root holds, with its slave links."""
    best = {}
    for deb in debs:
        # A line continued into a comment ends the command there, as the shell reads it.
        script = re.sub(r"\\\n\s*#[^\n]*", "\n", control_script(deb, "postinst"))
        for match in ALTERNATIVE.finditer(script.replace("\\\n", " ")):
            link, name, path, priority, slaves = match.groups()
            if "$" in link + path or not os.path.lexists(directory + path):
                continue
            if name not in best or int(priority) > best[name][2]:
                best[name] = (link, path, int(priority), SLAVE.findall(slaves))

    def place(link, name, path):
        chosen = os.path.join(directory, "etc/alternatives", name)
        if os.path.lexists(chosen):
            os.remove(chosen)
        os.symlink(path, chosen)
        if not os.path.lexists(directory + link):
            os.makedirs(os.path.dirname(directory + link), exist_ok=True)
            os.symlink("/etc/alternatives/" + name, directory + link)
        log.write("alternative %s: %s -> %s\n" % (name, link, path))

    os.makedirs(os.path.join(directory, "etc/alternatives"), exist_ok=True)
    for name, (link, path, _, slaves) in sorted(best.items()):
        place(link, name, path)
        for slave in slaves:
            if os.path.lexists(directory + slave[2]):
                place(*slave)


# What a root's programs expect of /dev (the commands mount /proc and /tmp themselves).
DEVICES = (("null", 1, 3), ("zero", 1, 5), ("full", 1, 7), ("random", 1, 8),
           ("urandom", 1, 9), ("tty", 5, 0))


def finish_extracted_root(directory, log):
    """What the packages' scripts would have set up that the entries use: the system's users
    and groups, /etc/hosts, the CA bundle that pip loads even offline, and /dev."""
    for name in ("passwd", "group"):
        shutil.copy(os.path.join(directory, "usr/share/base-passwd", name + ".master"),
                    os.path.join(directory, "etc", name))
    with open(os.path.join(directory, "etc/hosts"), "w") as handle:
        handle.write("127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n")
    certificates = sorted(glob.glob(os.path.join(directory, "usr/share/ca-certificates/*/*.crt")))
    os.makedirs(os.path.join(directory, "etc/ssl/certs"), exist_ok=True)
    with open(os.path.join(directory, "etc/ssl/certs/ca-certificates.crt"), "w") as bundle:
        for path in certificates:
            with open(path) as handle:
                bundle.write(handle.read().rstrip("\n") + "\n")
    dev = os.path.join(directory, "dev")
    for sub in ("pts", "shm"):
        os.makedirs(os.path.join(dev, sub), exist_ok=True)
    for name, major, minor in DEVICES:
        path = os.path.join(dev, name)
        if not os.path.exists(path):
            os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(major, minor))
            os.chmod(path, 0o666)
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                         ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
        if not os.path.lexists(os.path.join(dev, name)):
            os.symlink(target, os.path.join(dev, name))
    log.write("set up /etc/passwd, /etc/group, /etc/hosts, %d CA certificates and /dev\n"
              % len(certificates))


def byte_compile(root, directory, log, install):
    """Compiles the root's Python modules for each of its interpreters, as Debian's
    packages do when they are configured, with the same CPython version of the native sid
    root: the same bytecode, made in seconds rather than in most of an hour of emulation.
    The tests start their fresh interpreters with PYTHONDONTWRITEBYTECODE, so without these
    every start under emulation would compile numpy anew."""
    native = ROOTS["sid"]
    ensure_root(native, install)
    for python in sorted(glob.glob(os.path.join(directory, "usr/bin/python3.[0-9]*"))):
        name = os.path.basename(python)
        if not re.match(r"^python3\.\d+$", name):
            continue
        sources = [os.path.join(directory, "usr/lib", name),
                   os.path.join(directory, "usr/lib/python3/dist-packages")]
        if os.path.exists(os.path.join(native.directory, "usr/bin", name)):
            command = in_root(native.directory, ["/usr/bin/" + name], binds=[directory])
        else:  # that version is not in the native root: compile it under emulation, slowly
            command = in_root(directory, ["/usr/bin/" + name])
            sources = [path[len(directory):] for path in sources]
        # A few modules of the packages are not meant to compile (examples, templates):
        # compileall says so in the log and goes on, and so does this.
        run(command + ["-m", "compileall", "-q", "-j", "0", "-s", directory, "-p", "/"]
            + sources, log, env=root_environment(root), timeout=1800)
    log.write("byte-compiled\n")


def make_root(root, log, install):
    """Makes `root` anew beside the old one and puts it in the old one's place."""
    # The stamp names the list as it was read here, so a list edited meanwhile makes it anew.
    stamp, packages = root_stamp_text(root), root_packages(root)
    fresh = root.directory + ".new"
    remove_root(fresh)
    if root.arch:
        make_extracted_root(root, fresh, packages, log, install)
    else:
        make_bootstrapped_root(root, fresh, packages, log)
    with open(os.path.join(fresh, ROOT_STAMP), "w") as handle:
        handle.write(stamp)
    remove_root(root.directory)
    os.rename(fresh, root.directory)


def make_bootstrapped_root(root, fresh, packages, log):
    """A root of this machine's architecture, as debootstrap makes it, checked by apt."""
    ensure_debian_packages(("debootstrap",))
    env = root_environment(root, {"DEBIAN_FRONTEND": "noninteractive"})
    # Whatever debootstrap mounts in the new root stays in a mount namespace of its own.
    steps = [["unshare", "--mount", "--propagation", "private", "--", "debootstrap",
              "--variant=minbase", "--include=" + ",".join(packages), root.suite, fresh]]
    # Then apt itself checks that every listed package is installed with its dependencies.
    # An unstable archive's Release file can be past its Valid-Until date.
    steps += [in_root(fresh, command) for command in (
        ["apt-get", "update", "-q", "-o", "Acquire::Check-Valid-Until=false"],
        ["apt-get", "install", "-y", "-q", "--no-install-recommends"] + packages,
        ["apt-get", "clean"])]
    for command in steps:
        if run(command, log, env=env, timeout=3600) != 0:
            raise Failure("making the %s root failed: see build/logs/%s-root.log"
                          % (root.name, root.name))
    versions = output(in_root(fresh, ["dpkg-query", "-W", "-f=${Package} ${Version}\n"]
                              + packages), env=env)
    log.write("\ninstalled:\n%s\n" % versions)


def make_extracted_root(root, fresh, packages, log, install):
    """A root of an emulated architecture, made without emulating its package scripts:
    configuring packages under emulation (dpkg, the shell, byte-compiling) took half an hour
    of one core. apt resolves the listed packages and the essential ones; their files are
    extracted here natively; then what their scripts would have done that the entries rely
    on: the alternatives, users and groups, /dev, the linker's cache and the bytecode. The
    root has no dpkg database, so nothing is installed into it later: a new list makes it
    anew."""
    os.makedirs(fresh)
    for name in ("bin", "sbin", "lib"):  # the merged /usr, before any package's files land
        os.makedirs(os.path.join(fresh, "usr", name))
        os.symlink("usr/" + name, os.path.join(fresh, name))
    debs = apt_fetch(fresh, root.arch, root.suite, packages + ["?essential"], log)
    for deb in debs:
        unpack(deb, fresh, log)
    set_alternatives(fresh, debs, log)
    finish_extracted_root(fresh, log)
    for command in (["/sbin/ldconfig"],):
        if run(in_root(fresh, command), log, env=root_environment(root), timeout=600) != 0:
            raise Failure("ldconfig in the %s root failed: see %s" % (root.name, rel(log.name)))
    byte_compile(root, fresh, log, install)
    shutil.rmtree(os.path.join(fresh, "var/cache/apt/archives"))
    shutil.rmtree(os.path.join(fresh, "var/lib/apt/lists"))


def ensure_emulator(emulator, install):
    """The path of the cached qemu-user for `emulator`, fetched on first use."""
    directory = os.path.join(CACHE, "%s-%s" % (EMULATOR_PACKAGE, EMULATOR_SUITE))
    qemu = os.path.join(directory, "usr/bin/qemu-" + emulator.machine)
    if os.access(qemu, os.X_OK):
        return qemu
    if not install:
        raise Failure("no %s in %s (run without --no-install)" % (EMULATOR_PACKAGE, directory))
    os.makedirs(CACHE, exist_ok=True)
    with open(os.path.join(CACHE, "emulator.lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.access(qemu, os.X_OK):
            return qemu
        fresh = directory + ".new"
        shutil.rmtree(fresh, ignore_errors=True)
        with open(os.path.join(BUILD, "logs", "emulation.log"), "a") as log:
            host = output(["dpkg", "--print-architecture"]) or "amd64"
            debs = apt_fetch(os.path.join(fresh, "apt"), host, EMULATOR_SUITE,
                             [EMULATOR_PACKAGE], log)
            # Of its emulators (about 500 MB), only those of EMULATORS.
            unpack(next(d for d in debs if os.path.basename(d).startswith(EMULATOR_PACKAGE + "_")),
                   fresh, log, ["./usr/bin/qemu-" + e.machine for e in EMULATORS.values()])
        shutil.rmtree(os.path.join(fresh, "apt"))
        shutil.rmtree(directory, ignore_errors=True)
        os.rename(fresh, directory)
    if not os.access(qemu, os.X_OK):
        raise Failure("%s of Debian %s has no %s" % (EMULATOR_PACKAGE, EMULATOR_SUITE, qemu))
    return qemu


# Open lock files: a shared lock on a root's lock file, held until the run ends, keeps any
# other run from replacing that root while this one uses it.
HELD_LOCKS = []


def ensure_root(root, install):
    """Makes `root` when it is missing or its package list changed; returns "cached" or "made".
    An emulated root's handler is registered first: making the root needs it, and so does
    every command run in it."""
    if root.arch:
        EMULATIONS[root.arch].acquire(install)
    os.makedirs(CACHE, exist_ok=True)
    lock = open(root.directory + ".lock", "a")
    state = "cached"
    while True:
        fcntl.flock(lock, fcntl.LOCK_SH)
        if root_is_current(root):
            HELD_LOCKS.append(lock)
            return state
        fcntl.flock(lock, fcntl.LOCK_UN)
        if not install:
            lock.close()
            raise Failure("the %s root %s is missing or stale (run without --no-install)"
                          % (root.name, root.directory))
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            if not root_is_current(root):
                say("making the %s root %s" % (root.name, root.directory))
                started = time.time()
                with open(os.path.join(BUILD, "logs", root.name + "-root.log"), "w") as log:
                    make_root(root, log, install)
                say("made the %s root in %.0f s" % (root.name, time.time() - started))
                state = "made"
        except OSError as error:
            lock.close()  # and so unlocks it
            raise Failure("making the %s root failed: %s" % (root.name, error))
        except BaseException:
            lock.close()
            raise
        fcntl.flock(lock, fcntl.LOCK_UN)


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


def test(interpreter, library, tests, pytest_args, timeout, log):
    """Runs pytest; returns (its counts, its exit code or None on a timeout)."""
    work = os.path.join(BUILD, "work", interpreter.tag)  # not the repo root: nothing to shadow
    os.makedirs(work, exist_ok=True)
    extra = dict(REPLICATION_EXTENSION=library, PYTHONDONTWRITEBYTECODE="1",
                 PYTHONNOUSERSITE="1", PYTHONFAULTHANDLER="1")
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
                                       context.pytest_args, context.timeout, log)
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

def rel(path):
    return os.path.relpath(path, REPO) if path.startswith(REPO) else path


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
                ("memory", "check_memory.py", ("asan:", "valgrind:")))


def run_extra_checks(results):
    """Runs the lint and the sanitizer/memcheck programs; returns [(name, passed, seconds)]."""
    hosts = [r.interpreter for r in results
             if not r.failed and r.interpreter.kind.name == "pyenv"]
    if not hosts:
        return [(name, False, 0.0) for name, _, _ in EXTRA_CHECKS]
    python = max(hosts, key=lambda i: i.minor == 11).venv_python()
    outcomes = []
    for name, program, prefixes in EXTRA_CHECKS:
        started = time.time()
        log_path = os.path.join(BUILD, "logs", name + ".log")
        with open(log_path, "w") as log:
            code = run([sys.executable, os.path.join(REPO, "tools", program), "--python", python],
                       log, cwd=REPO, timeout=3600)
        with open(log_path, errors="replace") as handle:
            lines = [line for line in handle.read().splitlines() if line.startswith(prefixes)]
        for line in lines:
            say("[%s] %s" % (name, line))
        outcomes.append((name, code == 0, time.time() - started))
        say("[%s] %s in %.1f s (%s)" % (name, "passed" if code == 0 else "FAILED",
                                        time.time() - started, rel(log_path)))
    return outcomes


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
    parser.add_argument("--emulated", action="store_true",
                        help="include the emulated (aarch64) entries in a full run even on "
                             "fewer than %d cores" % EMULATION_MINIMUM_CORES)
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
    there. The emulated entries, the longest by far, come first, so they start as soon as
    their root is made and the rest fill the other workers around them; an entry waiting for
    its root holds no worker. An interrupt kills what is running, starts nothing more and
    returns once the workers have ended."""
    pending = sorted(interpreters, key=lambda i: not (i.root and i.root.arch))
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
    left_out = []
    if not args.only and not args.emulated and cores() < EMULATION_MINIMUM_CORES:
        left_out = [i for i in chosen if i.root and i.root.arch]
        chosen = [i for i in chosen if i not in left_out]
    if left_out:
        say("left out on %d cores (fewer than %d; --emulated or --only aarch64 runs them): %s"
            % (cores(), EMULATION_MINIMUM_CORES, " ".join(i.tag for i in left_out)))
    # Whatever way the run ends, short of SIGKILL, an emulation it registered is withdrawn.
    stop_on_signals()
    try:
        if args.list:
            return list_interpreters(chosen, versions)
        return run_matrix(args, chosen, versions, left_out)
    except BaseException:
        stop_processes()
        raise
    finally:
        release_emulations()


def run_matrix(args, chosen, versions, left_out):
    started = time.time()
    try:
        if not args.no_install:
            ensure_debian_packages()
        interpreters = discover(chosen)
        here = [i for i in interpreters if not i.root]
        tools = find_tools(not args.no_install) if here else None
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
    print("\n%d interpreters in %.1f s%s%s" % (
        len(results), time.time() - started, "; absent: " + " ".join(absent) if absent else "",
        "; left out on %d cores: %s" % (cores(), " ".join(i.tag for i in left_out))
        if left_out else ""))
    failed += sum(1 for _, passed, _ in extras if not passed)
    passed_total = total.get("passed", 0) + sum(1 for _, passed, _ in extras if passed)
    summary = "%d passed, %d failed" % (passed_total, failed)
    if total.get("skipped"):
        summary += ", %d skipped" % total["skipped"]
    print(summary)
    return 1 if any(r.failed for r in results) or not all(p for _, p, _ in extras) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
