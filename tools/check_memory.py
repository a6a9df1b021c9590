#!/usr/bin/env python3
"""Memory checks of the extension: the test suite under sanitizers, an import under memcheck,
and every allocation of the import and of the module's functions made to fail in turn.

asan      Builds the extension with -DREPLICATION_SANITIZE=ON (AddressSanitizer and
          UndefinedBehaviorSanitizer; UBSan halts at the first error) into build/asan, and
          runs the whole pytest suite against it with gcc's libasan preloaded into the
          interpreter and every interpreter the tests start. The interpreter allocates with
          malloc (PYTHONMALLOC=malloc), so that ASan sees each Python object the extension
          touches, not only pymalloc's arenas. Leak detection is off: the interpreter and numpy
          keep memory until exit on purpose. Sanitizer reports go to files under
          build/asan/reports as well, so that a report from a child interpreter whose exit
          status a test does not look at still fails the run.
valgrind  Builds the extension normally into build/memcheck and runs an import of the module
          (a failed one first), every check on the registry and on failing input, and every
          default factory, under valgrind memcheck with PYTHONMALLOC=malloc and origin
          tracking. Fails on any memcheck error and any definite leak of the extension's code:
          one of the report's stacks (where it happened, where the block was made or freed,
          where an uninitialised value came from) reaches the extension before it reaches the
          interpreter's bytecode loop or import system. What the interpreter and numpy report
          on their own (some builds report dozens of errors at start-up alone, 3.13 leaves
          interned strings behind) is counted in the result line but does not fail the run.
nomemory  Builds the extension normally into build/nomemory/<interpreter> and makes exactly one
          allocation fail (_testcapi.set_nomemory(N, N + 1), then remove_mem_hooks) for each
          N = 0, 1, 2, ... of each operation, until a run whose failing allocation lies beyond
          the operation (a probe of single allocations right after it meets the failure): the
          whole import of the module, each N in a process of its own, and some 65 calls into
          it, in one process (after a first call) and each as its first call in a process of
          its own: records made with good and bad arguments, the default factories, the three
          checks on the registry and on failing input, and the functions' attributes
          (__name__, __qualname__, __doc__, __module__, __globals__, __dict__,
          __annotations__, ...). numpy, the host's modules and inspect are imported first,
          once: their imports are theirs and the interpreter's work, numpy's a hundred times
          the module's. Every run's process is forked from a zygote forked right after those
          imports (or after the first call), so that each run starts from the same state, free
          lists included, whatever ran before it: the same N fails the same allocation again.
          A run must end within 5 s in MemoryError or in the result it has without the failure
          (the value, or the check's own error); afterwards the operation and the three checks
          on the registry must give their results again, and a failed import must work the
          second time and give the same registry. By hand, more runs at each N of a sweep in
          one process must not leave memory behind.
          Whatever else a run gives is the interpreter's, not the module's, when:
            - the pure-Python module bench/replication_py.py doing the same work (the twin)
              gives the same at the same N or one away, since the two may reach the work they
              share an allocation apart (for memory left behind: half as much or more);
            - or the same happens at the same place in the controls' own sweeps, made by hand:
              the twin's, and the imports of some of the interpreter's own extension modules
              (the same message and innermost Python frame, other than where the module was
              called; for a crash, the same three innermost C frames, which gdb reads from its
              core file);
            - or the interpreter names a function of its own that returned NULL without an
              exception;
            - or, before 3.12, the exception is of the type the run gives without the failure,
              but bare, without a message: PyErr_Format raises that when it cannot make the
              message, and drops the MemoryError;
            - or the exception was raised, or the hang waits, in the interpreter's own Python
              code (the import system, inspect): its innermost frame is there, not where the
              module was called;
            - or a crash happened while the interpreter ran Python code (its C stack meets the
              bytecode loop before any frame of the module) where the controls crash too.
          Anything else fails the run as the module's: an exception that reaches the caller from
          the module (its innermost frame is where the module was called, or the message names
          one of the module's functions or its execution), a wrong result, a check that fails
          afterwards, memory left behind, a crash or a hang. Where CI=true: every N below 200
          and every 3rd above, no controls and no second runs (see --full, --stride,
          --no-twin). The table of the sweeps and every finding with its traceback go to
          build/nomemory/<interpreter>/report.txt.

Each run prints one line with its result and how long it took; the exit status is non-zero
when any run failed. Standard library only.
"""
import argparse
import concurrent.futures
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import xml.etree.ElementTree as ElementTree

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUPPRESSIONS = os.path.join(REPO, "tools", "valgrind-python.supp")
LAYERS = os.path.join("quorvel", "core_new", "layers")
MODULE = "quorvel.core_new.layers.replication"


class Failure(Exception):
    pass


def run(command, log, env=None, cwd=REPO):
    """Runs `command` with its output appended to `log`; returns the exit status."""
    with open(log, "a") as handle:
        handle.write("$ %s\n" % " ".join(command))
        handle.flush()
        return subprocess.call(command, cwd=cwd, env=env, stdout=handle,
                               stderr=subprocess.STDOUT)


def build(python, build_dir, log, sanitize):
    """Configures and builds the extension for `python`; returns the path of the module."""
    cache = os.path.join(build_dir, "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache) as handle:
            if "Python_EXECUTABLE:UNINITIALIZED=%s\n" % python not in handle.read():
                # configured for another interpreter: start afresh
                shutil.rmtree(build_dir)
                os.makedirs(build_dir)
                open(log, "w").close()
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    configure = ["cmake", "-S", REPO, "-B", build_dir] + generator + [
        "-DPython_EXECUTABLE=%s" % python,
        "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
        "-DREPLICATION_SANITIZE=%s" % ("ON" if sanitize else "OFF"),
    ]
    if run(configure, log) != 0 or run(["cmake", "--build", build_dir], log) != 0:
        raise Failure("build failed, see %s" % log)
    suffix = subprocess.check_output(
        [python, "-c", "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"],
        universal_newlines=True).strip()
    module = os.path.join(build_dir, "replication" + suffix)
    if not os.path.exists(module):
        raise Failure("no %s after the build" % module)
    return module


def interpreter(python):
    """The interpreter's own path (sys.executable), so that a launcher script is not traced."""
    return subprocess.check_output([python, "-c", "import sys; print(sys.executable)"],
                                   universal_newlines=True).strip()


# ---- AddressSanitizer and UndefinedBehaviorSanitizer ---------------------------------------

def libasan():
    path = subprocess.check_output(["g++", "-print-file-name=libasan.so"],
                                   universal_newlines=True).strip()
    if not os.path.isabs(path) or not os.path.exists(path):
        raise Failure("g++ does not know libasan.so (%r): install gcc's sanitizer runtime" % path)
    return os.path.realpath(path)


def check_asan(python, pytest_args):
    build_dir = os.path.join(REPO, "build", "asan")
    os.makedirs(build_dir, exist_ok=True)
    log = os.path.join(build_dir, "check.log")
    open(log, "w").close()
    module = build(python, build_dir, log, sanitize=True)
    reports = os.path.join(build_dir, "reports")
    shutil.rmtree(reports, ignore_errors=True)
    os.makedirs(reports)
    env = dict(os.environ)
    env.update({
        "REPLICATION_EXTENSION": module,
        "LD_PRELOAD": libasan(),
        "PYTHONMALLOC": "malloc",
        "ASAN_OPTIONS": "detect_leaks=0:log_path=%s/asan" % reports,
        "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1:log_path=%s/ubsan" % reports,
        "PYTHONDONTWRITEBYTECODE": "1",
    })
    status = run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                  os.path.join(REPO, "tests")] + pytest_args, log, env=env)
    found = sorted(glob.glob(os.path.join(reports, "*")))
    if found:
        raise Failure("sanitizer reports in %s (first: %s)" % (reports, found[0]))
    if status != 0:
        raise Failure("pytest exited with %d, see %s" % (status, log))
    with open(log) as handle:
        summary = [line.strip() for line in handle if " passed" in line or " failed" in line]
    return summary[-1] if summary else "suite passed"


# ---- valgrind memcheck -----------------------------------------------------------------------

# One import, which fails first (numpy hidden) and then succeeds, every check on the registry,
# every check failing on a small input, and every default factory.
MEMCHECK_SCRIPT = textwrap.dedent("""
    import importlib, sys, warnings
    warnings.simplefilter("ignore", DeprecationWarning)
    MODULE = %r
    sys.modules["quorvel.core_new.layers.numpy"] = None
    sys.modules["numpy"] = None
    try:
        importlib.import_module(MODULE)
    except ImportError:
        pass
    else:
        raise SystemExit("the import without numpy succeeded")
    del sys.modules["quorvel.core_new.layers.numpy"], sys.modules["numpy"]
    m = importlib.import_module(MODULE)
    MAP, TABLE = m.BASE_TO_REPLICA_MAP, m.REPLICATED_PROPERTIES_TABLE
    assert m._assert_subclasses_come_first(list(MAP), "BASE_TO_REPLICA_CLASS") is None
    assert m._assert_subclasses_come_first(list(TABLE), "REPLICATED_PROPERTIES_TABLE") is None
    assert m._assert_base_classes_have_all_properties(MAP, TABLE) is None
    assert m._assert_replica_classes_have_all_arguments(MAP, TABLE) is None

    class Base(object):
        pass
    class Leaf(Base):
        def __init__(self, value):
            pass
    Row = m.ReplicatedProperty
    failing = [
        (m._assert_subclasses_come_first, ([Base, Leaf], "L"), ValueError),
        (m._assert_subclasses_come_first, ([Base, 1], "L"), TypeError),
        (m._assert_base_classes_have_all_properties, ({Leaf: 0}, {Leaf: [Row("x", int, 0)]}),
         ValueError),
        (m._assert_replica_classes_have_all_arguments, ({Base: Leaf}, {Base: [Row("x", int, 0)]}),
         ValueError),
        (m._assert_replica_classes_have_all_arguments, ([(Base, Leaf, 0)], {}), AttributeError),
        (m._assert_subclasses_come_first, ([],), TypeError),
    ]
    for function, args, kind in failing:
        try:
            function(*args)
        except kind:
            pass
        else:
            raise SystemExit("%%r did not raise" %% (function,))
    for rows in TABLE.values():
        for row in rows:
            if callable(row.default):
                row.default(None)
                try:
                    row.default()
                except TypeError:
                    pass
    print("memcheck script done")
""" % MODULE)


def stage_host(root, module):
    shutil.copytree(os.path.join(REPO, "host", "quorvel"), os.path.join(root, "quorvel"),
                    ignore=shutil.ignore_patterns("__pycache__", "*.so"))
    shutil.copy(module, os.path.join(root, LAYERS))
    return os.path.join(root, LAYERS, os.path.basename(module))


def frames(element):
    for frame in element.iter("frame"):
        yield {child.tag: child.text or "" for child in frame}


# Where the interpreter runs Python code or the import system. A stack whose innermost frame of
# the extension lies beyond one of these (numpy's own import, say, started by the module's
# import) is about that code, not the extension's.
INTERPRETER_BOUNDARY = {
    "PyImport_ImportModuleLevelObject", "PyEval_EvalFrameEx", "_PyEval_EvalFrameDefault",
    "_PyEval_EvalFrame", "_PyEval_Vector", "PyEval_EvalCode",
}


def through_extension(error, extension):
    """Whether a stack of the report (where it happened, where the block was freed or made,
    where an uninitialised value came from) reaches the extension before the interpreter."""
    for stack in error.findall("stack"):
        for frame in frames(stack):
            if os.path.realpath(frame.get("obj", "")) == extension:
                return True
            if frame.get("fn") in INTERPRETER_BOUNDARY:
                break
    return False


def describe(error):
    what = error.findtext("what") or error.findtext("xwhat/text") or error.findtext("kind")
    top = next(frames(error), {})
    return "%s at %s %s" % (what, top.get("fn", "?"), top.get("obj", ""))


def check_valgrind(python):
    if shutil.which("valgrind") is None:
        raise Failure("valgrind is not installed (apt-get install valgrind)")
    build_dir = os.path.join(REPO, "build", "memcheck")
    os.makedirs(build_dir, exist_ok=True)
    log = os.path.join(build_dir, "check.log")
    open(log, "w").close()
    module = build(python, build_dir, log, sanitize=False)
    root = tempfile.mkdtemp(prefix="memcheck-")
    try:
        staged = os.path.realpath(stage_host(root, module))
        report = os.path.join(build_dir, "memcheck.xml")
        command = ["valgrind", "--tool=memcheck", "--leak-check=full",
                   "--show-leak-kinds=definite", "--track-origins=yes", "--num-callers=50",
                   "--xml=yes",
                   "--xml-file=%s" % report]
        if os.path.exists(SUPPRESSIONS):
            command.append("--suppressions=%s" % SUPPRESSIONS)
        env = dict(os.environ, PYTHONMALLOC="malloc", PYTHONPATH=root,
                   PYTHONDONTWRITEBYTECODE="1")
        status = run(command + [interpreter(python), "-c", MEMCHECK_SCRIPT], log, env=env,
                     cwd=root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if status != 0:
        raise Failure("the script under valgrind exited with %d, see %s" % (status, log))
    ours, elsewhere, leaks_elsewhere = [], 0, 0
    for error in ElementTree.parse(report).getroot().iter("error"):
        kind = error.findtext("kind") or ""
        if kind.startswith("Leak_") and kind != "Leak_DefinitelyLost":
            continue
        if through_extension(error, staged):
            ours.append(error)
        elif kind.startswith("Leak_"):
            leaks_elsewhere += 1
        else:
            elsewhere += 1
    if ours:
        raise Failure("%d memcheck errors or definite leaks through the extension; first: %s "
                      "(see %s)" % (len(ours), describe(ours[0]), report))
    return ("no memcheck errors and no definite leaks through the extension (outside it: %d "
            "errors, %d definite leaks)" % (elsewhere, leaks_elsewhere))


# ---- allocation failures ---------------------------------------------------------------------

TWIN_SOURCE = os.path.join(REPO, "bench", "replication_py.py")
TWIN = MODULE + "_py"
# Extension modules of the interpreter's own that make heap types as the module does, swept
# beside the twin: where their imports crash, the interpreter crashes without the module.
OWN_EXTENSIONS = ("_csv", "_lsprof", "_queue", "array")
# The allocations of the probe that follows an operation: more than the step between two N
# of a sweep (sweep_all keeps it so).
PROBE_ALLOCATIONS = 2000
# A run's process that writes nothing for this long is taken to hang (a run takes milliseconds).
IDLE_TIMEOUT = 5
# Where a sweep gives up looking for the end of an operation's allocations.
LAST_N = 1000000
# With CI set: every N below DENSE and every CI_STRIDE-th from there (which ones moves by one
# each day), which keeps the check near a minute on two cores.
CI_STRIDE = 3
DENSE = 200

# The stand-ins for a host's own failing input, made in each process that runs operations.
FAILING_INPUT = textwrap.dedent("""
    class Base(object):
        pass
    class Leaf(Base):
        def __init__(self, value):
            pass
    class Classes(list):
        pass
    class Table(dict):
        pass
    class Meta(type):
        pass
    Described = Meta("Described", (object,), {"value": property(lambda self: 0)})
""")


CHECKS = ("order check", "property check", "argument check")


class Op(object):
    """One call of the module's code: `call(*args, **kwargs)`, after `setup()` when given."""

    def __init__(self, label, call, args=(), kwargs=None, setup=None):
        self.label, self.call, self.args = label, call, args
        self.kwargs, self.setup = kwargs or {}, setup
        # A builtin the call goes through (getattr, a slot wrapper, the class): an interpreter
        # message that names it is about the module's code behind it.
        self.conduit = None if hasattr(call, "__code__") else repr(call)


def operations(m):
    """The operations swept in-process, for the extension or its pure-Python twin `m`: labels
    are the same for both, so that one can stand beside the other at the same N."""
    MAP, TABLE, Row = m.BASE_TO_REPLICA_MAP, m.REPLICATED_PROPERTIES_TABLE, m.ReplicatedProperty
    order = m._assert_subclasses_come_first
    properties = m._assert_base_classes_have_all_properties
    arguments = m._assert_replica_classes_have_all_arguments
    inputs = {}
    exec(FAILING_INPUT, inputs)
    Base, Leaf, Classes, Table, Described = (inputs[name] for name in (
        "Base", "Leaf", "Classes", "Table", "Described"))
    factories = {}
    for rows in TABLE.values():
        for row in rows:
            if callable(row.default):
                made = row.default(None)
                kind = ("numpy.empty(())" if type(made).__name__ == "ndarray"
                        else "dict" if made is dict else "{}")
                factories.setdefault(kind, row.default)
    record = Row("x", int, 0)
    ops = [
        Op("ReplicatedProperty('x', int, 0)", Row, ("x", int, 0)),
        Op("ReplicatedProperty(name=, type=, default=)", Row, (),
           {"name": "x", "type": int, "default": 0}),
        Op("ReplicatedProperty('x'): arguments missing", Row, ("x",)),
        Op("ReplicatedProperty with four arguments", Row, ("x", int, 0, 1)),
        Op("ReplicatedProperty with an unknown keyword", Row, ("x", int), {"fallback": 0}),
    ]
    for kind in sorted(factories):
        ops.append(Op("factory -> %s" % kind, factories[kind], (None,)))
    factory = factories["{}"]
    ops += [
        Op("factory without its argument", factory, ()),
        Op("factory with its argument by keyword", factory, (), {"_": None}),
        Op("order check: the map's keys", order, (list(MAP), "BASE_TO_REPLICA_CLASS")),
        Op("order check: the table's keys", order, (list(TABLE), "REPLICATED_PROPERTIES_TABLE")),
        Op("order check: a subclass after its base", order, ([Base, Leaf], "L")),
        Op("order check: not a class", order, ([Base, 1], "L")),
        Op("order check: a list subclass", order, (Classes(MAP), "L")),
        Op("order check: a list subclass out of order", order, (Classes([Base, Leaf]), "L")),
        Op("order check: an argument missing", order, ([],)),
        Op("property check: the registry", properties, (MAP, TABLE)),
        Op("property check: a property missing", properties, ({Leaf: 0}, {Leaf: [record]})),
        Op("property check: a metaclass, a dict subclass", properties,
           ({Described: 0}, Table({Described: [Row("value", int, 0)]}))),
        Op("argument check: the registry", arguments, (MAP, TABLE)),
        Op("argument check: an argument missing", arguments, ({Base: Leaf}, {Base: [record]})),
        Op("argument check: a map without items()", arguments, ([(Base, Leaf, 0)], {})),
    ]
    attributes = ["__name__", "__qualname__", "__doc__", "__module__", "__globals__",
                  "__dict__", "__annotations__", "__text_signature__"]
    if hasattr(copy_function, "__annotate__"):  # where Python functions have it (3.14+)
        attributes.append("__annotate__")
    for name, function in (("order check", order), ("ReplicatedProperty.__init__", Row.__init__),
                           ("factory", factory)):
        for attribute in attributes:
            # A function makes its __annotations__ on the first read: each run reads it anew.
            setup = (lambda function=function: setattr(function, "__annotations__", None)
                     ) if attribute == "__annotations__" else None
            ops.append(Op("%s.%s" % (name, attribute), getattr, (function, attribute),
                          setup=setup))
        ops += [
            Op("repr(%s)" % name, repr, (function,)),
            Op("%s.__reduce__()" % name, type(function).__reduce__, (function,)),
            Op("copy.copy(%s)" % name, copy_function, (function,)),
            Op("vars(%s)" % name, vars, (function,)),
            Op("%s.note = 1" % name, setattr, (function, "note", 1),
               setup=lambda function=function: vars(function).pop("note", None)),
            Op("%s bound to a record" % name, type(function).__get__, (function, record, Row)),
        ]
    return ops


def copy_function(function):
    import copy
    return copy.copy(function)


# ---- the worker: runs in the interpreter under test ------------------------------------------

def nomemory_worker():
    """Reads sweeps from stdin, one JSON object a line, and answers each with one JSON line per
    run and a last line {"done": true}. The imports a host has made before it imports the
    module are made here once; every run is forked from one of two zygotes made after them."""
    # numpy, the host's own modules and the standard library modules the module imports are
    # imported first: their imports are theirs and the interpreter's work, numpy's alone makes
    # about a hundred times the module's allocations, and a host has them imported anyway
    # (the host package is the module's parent). What is swept is the module's own import
    # and the calls into it.
    import collections  # noqa: F401
    import copy  # noqa: F401
    import faulthandler
    import gc  # noqa: F401
    import hashlib  # noqa: F401
    import importlib
    import inspect  # noqa: F401
    import json
    import numpy  # noqa: F401
    import quorvel.core_new.layers  # noqa: F401
    import quorvel.core_new.layers.replicas  # noqa: F401
    import resource  # noqa: F401
    import select  # noqa: F401
    import signal  # noqa: F401
    import traceback  # noqa: F401
    import types  # noqa: F401
    import _testcapi  # noqa: F401
    importlib.invalidate_caches()
    issue_a_warning()
    faulthandler.enable()  # a crashed run's Python stack, in its stderr
    directory = tempfile.mkdtemp(prefix="nomemory-runs-")
    zygotes = [Zygote(directory)]  # for the imports: forked before anything imports the module
    try:
        # For the calls: the module and the twin imported, their operations made, nothing
        # called yet. This process runs no sweep itself; only what is forked from it later
        # sees them imported.
        for which in ("module", "twin"):
            operations_by_label(loaded(which))
        zygotes.append(Zygote(directory))
        for line in sys.stdin:
            task = json.loads(line)
            for record in run_sweep(zygotes[task["sweep"] != "import"], task):
                sys.stdout.write(json.dumps(record) + "\n")
            sys.stdout.write('{"done": true}\n')
            sys.stdout.flush()
    finally:
        for zygote in reversed(zygotes):  # the later one holds the earlier one's pipe too
            zygote.close()
        shutil.rmtree(directory, ignore_errors=True)


def issue_a_warning():
    """Issues, and ignores, one warning from below a caller, as any host has long done before:
    the first makes two strings the interpreter's warnings machinery caches, and before 3.11,
    when the second cannot be made, it frees the first but goes on using it (the argument
    check's first getargspec warns)."""
    import warnings

    def warn():
        warnings.warn("before the sweeps", DeprecationWarning, stacklevel=2)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        warn()


def read_exactly(fd, count):
    data = b""
    while len(data) < count:
        chunk = os.read(fd, count - len(data))
        if not chunk:
            raise EOFError("the request ended early")
        data += chunk
    return data


class Zygote(object):
    """A process forked at a quiet point, from which every run's process is forked in turn: each
    run starts from the same state, down to the free lists whose contents decide which
    allocation is the (N + 1)-th, whatever ran before it. A run is a request {"body": name,
    ...}: BODIES[name](request, write) runs in the run's process, where write(record) sends a
    JSON record back."""

    def __init__(self, directory):
        import gc
        self.directory = directory  # each run's stderr and core file are left in a directory here
        if hasattr(gc, "freeze"):
            gc.freeze()  # what is there now stays out of the collections of every run
        self.requests_read, self.requests_write = os.pipe()
        self.results_read, self.results_write = os.pipe()
        sys.stdout.flush()
        sys.stderr.flush()
        self.pid = os.fork()
        if self.pid == 0:
            self.serve()
        os.close(self.requests_read)
        os.close(self.results_write)
        # What the first runs make once (the bound methods, caches of the modules they use) is
        # made before the sweeps.
        for _ in range(2):
            self.run({"body": "nothing"})

    def serve(self):
        """The zygote's loop: one byte a run, then the run's process, its number and its status
        on the results pipe; the same work each time, so that its own state does not drift."""
        status = 0
        try:
            os.close(self.requests_write)
            os.close(self.results_read)
            devnull = os.open(os.devnull, os.O_RDWR)
            os.dup2(devnull, 0)
            os.dup2(devnull, 1)
            while os.read(self.requests_read, 1):
                pid = os.fork()
                if pid == 0:
                    self.child()
                os.write(self.results_write, b"P%d\n" % pid)
                _, ended = os.waitpid(pid, 0)
                os.write(self.results_write, b"S%d\n" % ended)
        except BaseException:
            status = 70
        os._exit(status)

    def child(self):
        import json
        import resource
        import traceback
        status = 0
        try:
            size = int(read_exactly(self.requests_read, 10))
            request = json.loads(read_exactly(self.requests_read, size).decode())
            os.chdir(request["dir"])
            errors = os.open("stderr", os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
            os.dup2(errors, 1)
            os.dup2(errors, 2)
            hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
            resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))

            def write(record):
                os.write(self.results_write, (json.dumps(record) + "\n").encode())

            BODIES[request["body"]](request, write)
        except BaseException:
            traceback.print_exc()
            status = 70
        finally:
            sys.stderr.flush()
            os._exit(status)

    def run(self, request, timeout=IDLE_TIMEOUT):
        """Runs `request` in a process of its own: returns its records, and None or a dict
        describing how it ended badly (a signal, an exit status, no output for `timeout`
        seconds), with the end of its stderr and, where gdb can read its core file, its C
        stack."""
        import json
        import select
        import signal
        directory = tempfile.mkdtemp(dir=self.directory)
        payload = json.dumps(dict(request, dir=directory)).encode()
        os.write(self.requests_write, b"g" + b"%010d" % len(payload) + payload)
        records, pending, pid, status, problem = [], b"", None, None, None
        while status is None:
            ready, _, _ = select.select([self.results_read], [], [], timeout)
            if not ready:
                if pid is None or (problem is not None and problem.get("killed")):
                    raise Failure("the zygote does not answer")
                if problem is None:
                    # faulthandler writes where it waits, and the core file shows it in C.
                    os.kill(pid, signal.SIGABRT)
                    problem = {"outcome": "hang", "got": "no output for %d s" % timeout}
                else:
                    os.kill(pid, signal.SIGKILL)
                    problem["killed"] = True
                continue
            chunk = os.read(self.results_read, 1 << 16)
            if not chunk:
                raise Failure("the zygote has ended")
            pending += chunk
            lines = pending.split(b"\n")
            pending = lines.pop()
            for line in lines:
                if line.startswith(b"P"):
                    pid = int(line[1:])
                elif line.startswith(b"S"):
                    status = int(line[1:])
                elif line:
                    records.append(json.loads(line.decode()))
        if problem is None and status != 0:
            problem = {"outcome": "crash", "got": "killed by signal %d" % os.WTERMSIG(status)
                       if os.WIFSIGNALED(status) else "exit status %d" % os.WEXITSTATUS(status)}
        if problem is not None:
            with open(os.path.join(directory, "stderr"), errors="replace") as handle:
                problem["traceback"] = handle.read()[-3000:]
            cores = glob.glob(os.path.join(directory, "core*"))
            stack = c_stack(cores[0]) if cores else None
            if problem["outcome"] == "hang":
                # faulthandler lists the frames innermost first: where it waited.
                waiting = re.search(r'File "(.*?)", line (\d+) in (\S+)', problem["traceback"])
                if waiting:
                    problem["got"] += ", in %s (%s)" % (waiting.group(3), waiting.group(1))
                    problem["frames"] = [[waiting.group(1), waiting.group(3),
                                          int(waiting.group(2))]]
            elif stack:
                problem["got"] += " in " + " < ".join(function for function, _ in stack[:3])
            if stack:
                problem["cstack"] = stack
        shutil.rmtree(directory, ignore_errors=True)
        return records, problem

    def close(self):
        os.close(self.requests_write)
        os.waitpid(self.pid, 0)
        os.close(self.results_read)


def c_stack(core):
    """The innermost frames of the C stack in a core file, as gdb reads them, or None."""
    if shutil.which("gdb") is None:
        return None
    try:
        text = subprocess.check_output(
            ["gdb", "-q", "-batch", "-ex", "bt 40", os.path.realpath(sys.executable), core],
            stderr=subprocess.STDOUT, universal_newlines=True, timeout=120)
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired, OSError):
        return None
    return parse_c_stack(text) or None


# A frame of gdb's backtrace: its number, the function (whose name may hold spaces, as in
# "ns::(anonymous namespace)::f"), up to the " (" of its arguments, and its file or object.
GDB_FRAME = re.compile(r"#(\d+)\s+(?:0x[0-9a-f]+ in )?(.+?) \(.*\)(?: at (\S+)| from (\S+))?$")


def parse_c_stack(text):
    """[[function, file or object], ...] of a gdb backtrace, innermost first, from beyond the
    signal handler when there is one (faulthandler's raises the signal again)."""
    lines = text.splitlines()
    handler = [i for i, line in enumerate(lines) if "<signal handler called>" in line]
    stack, seen = [], set()
    for line in lines[handler[-1] + 1 if handler else 0:]:
        found = GDB_FRAME.match(line.strip())
        if found and found.group(1) not in seen:  # gdb may print the first frame twice
            seen.add(found.group(1))
            stack.append([found.group(2), found.group(3) or found.group(4) or ""])
    return stack


PROBE = [None] * PROBE_ALLOCATIONS


def drain_free_lists():
    """Holds enough dicts, dict keys, lists and floats that the next ones come from the
    allocator rather than the interpreter's free lists, where no allocation can fail."""
    return ([{0: 0} for _ in range(100)], [[] for _ in range(100)],
            [float(i) + 0.5 for i in range(120)])


class Outcome(object):
    """What one run of an operation gave: its value or exception, and whether the failing
    allocation was reached (False: the operation made fewer allocations than N + 1)."""

    def __init__(self, value=None, error=None, fired=True):
        self.value, self.error, self.fired = value, error, fired


def attempt(n, op):
    """Runs `op` once with its allocation n + 1 failing (with none failing when n is None)."""
    import gc
    import _testcapi
    if op.setup is not None:
        op.setup()
    value = error = None
    fired = True
    held = drain_free_lists()
    # No collection in between: which allocation is the (n + 1)-th stays the same from run to
    # run, so that a run can be repeated, and set beside the twin's.
    gc.disable()
    if n is not None:
        _testcapi.set_nomemory(n, n + 1)
    try:
        try:
            # Unpacking keywords copies them: only where there are some, so that the first
            # allocation of a run is the operation's own.
            value = op.call(*op.args, **op.kwargs) if op.kwargs else op.call(*op.args)
        except BaseException as caught:
            error = caught
        if n is not None and not isinstance(error, MemoryError):
            for _ in PROBE:  # the failing allocation, if the operation did not reach it
                object()
    except MemoryError:
        fired = False
    if n is not None:
        _testcapi.remove_mem_hooks()
    gc.enable()
    del held
    return Outcome(value, error, fired)


ADDRESS = re.compile(r"0x[0-9a-fA-F]+")


def normalised(text):
    return ADDRESS.sub("0x...", text)


def summary(value, m=None):
    """A short text that tells two results of the same operation apart."""
    import types
    if m is not None and value is vars(m):
        return "the module's namespace"
    if isinstance(value, types.ModuleType):
        return "module %s" % value.__name__
    if value is None or isinstance(value, (bool, int, float, str)):
        return normalised(repr(value))
    if isinstance(value, type):
        return "class %s.%s" % (value.__module__, value.__qualname__)
    if isinstance(value, tuple):
        return "(%s)" % ", ".join(summary(item, m) for item in value)
    if isinstance(value, list):
        return "[%s]" % ", ".join(summary(item, m) for item in value)
    if isinstance(value, dict):
        return "{%s}" % ", ".join("%s: %s" % (summary(k, m), summary(v, m))
                                  for k, v in sorted(value.items(), key=lambda kv: repr(kv[0])))
    if type(value).__name__ == "ndarray":
        return "ndarray %s %s" % (value.shape, value.dtype)
    if type(value).__name__ == "ReplicatedProperty":
        return "ReplicatedProperty(%s, %s, %s)" % tuple(
            summary(getattr(value, field, "?"), m) for field in ("name", "type", "default"))
    if isinstance(value, types.MethodType) or type(value).__name__ == "method":
        return "method %s of %s" % (value.__func__.__qualname__, type(value.__self__).__name__)
    if callable(value) and hasattr(value, "__qualname__"):
        return "function %s" % value.__qualname__
    return "%s %s" % (type(value).__name__, normalised(repr(value)))


def signature(outcome, m=None):
    if outcome.error is not None:
        return "%s: %s" % (type(outcome.error).__name__, normalised(str(outcome.error)))
    return "-> " + summary(outcome.value, m)


def python_frames(error):
    """The innermost frames of `error`'s traceback, outermost first: [file, function, line]."""
    found = []
    tb = error.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        found.append([code.co_filename, code.co_name, tb.tb_lineno])
        tb = tb.tb_next
    return found[-4:]


def described(n, label, outcome, expected, m, op=None):
    """The record of one run: "memory", "expected" (the unarmed result), or "anomaly"."""
    record = {"label": label, "n": n, "fired": outcome.fired}
    if isinstance(outcome.error, MemoryError):
        record["outcome"] = "memory"
        return record
    got = signature(outcome, m)
    record["outcome"] = "expected" if got == expected else "anomaly"
    if record["outcome"] == "anomaly":
        import traceback
        record["got"], record["expected"] = got, expected
        if outcome.error is not None:
            record["frames"] = python_frames(outcome.error)
            # PyErr_Format, when it cannot make its message, raises the type alone and drops
            # the MemoryError: before 3.11, and in early 3.11 releases (Debian's 3.11.2).
            if sys.version_info < (3, 12) and not outcome.error.args and \
                    expected.startswith(type(outcome.error).__name__ + ": "):
                record["bare"] = True
            cause = outcome.error.__cause__ or outcome.error.__context__
            if isinstance(cause, MemoryError):
                record["from"] = "MemoryError"
            record["traceback"] = "".join(traceback.format_exception(
                type(outcome.error), outcome.error, outcome.error.__traceback__))[-3000:]
        if op is not None and op.conduit is not None:
            record["conduit"] = op.conduit
    return record


def fingerprint(m):
    """A digest of the registry and of what the checks say about it and about failing input."""
    import hashlib
    lines = ["%s>%s" % (b.__name__, r.__name__) for b, r in m.BASE_TO_REPLICA_MAP.items()]
    lines += ["%s<%s" % (name, b.__name__) for name, b in m.REPLICA_TO_BASE_MAP.items()]
    for base, rows in m.REPLICATED_PROPERTIES_TABLE.items():
        for row in rows:
            default = row.default
            if callable(default):
                default = ("factory", default(None))
            lines.append("%s.%s %s %s" % (base.__name__, row.name, summary(row.type),
                                          summary(default)))
    for op in operations(m):
        if op.label.startswith(CHECKS):
            lines.append("%s %s" % (op.label, signature(attempt(None, op), m)))
    lines.append(" ".join(sorted(name for name in vars(m) if not name.startswith("__"))))
    lines.append(summary(m.__test__))
    return hashlib.sha1("\n".join(lines).encode()).hexdigest()


def import_run(request, write):
    """One import of module `name` with allocation n + 1 failing, then the checks: a second
    import that works and gives the same registry. (A failure in the import system after the
    module's execution has succeeded leaves the whole module in sys.modules, where the second
    import finds it: the same registry then.)"""
    import importlib
    name, n = request["module"], request["n"]
    outcome = attempt(n, Op("import", importlib.import_module, (name,)))
    record = described(n, "import " + name, outcome, "-> module %s" % name, None)
    try:
        again = importlib.import_module(name)
        if name in (MODULE, TWIN):
            record["fingerprint"] = fingerprint(again)
    except BaseException as error:
        record["outcome"] = "anomaly"
        record["got"] = "an import afterwards failed: %s: %s" % (type(error).__name__, error)
    write(record)


LOADED = {}


def loaded(which):
    """The module ("module") or its twin ("twin"; None where the run has none), imported in this
    process."""
    import importlib
    if not LOADED:
        LOADED["module"] = importlib.import_module(MODULE)
        try:
            LOADED["twin"] = importlib.import_module(TWIN)
        except (ImportError, SyntaxError):  # its positional-only factories need 3.8
            LOADED["twin"] = None
    return LOADED[which]


def after_checks(m, op, expected):
    """What is wrong once the hooks are gone: the operation again, the three checks."""
    problems = []
    again = signature(attempt(None, op), m)
    if again != expected:
        problems.append("then gave %s" % again)
    for check in operations_by_label(m):
        if check.startswith(tuple(name + ": the" for name in CHECKS)):
            got = signature(attempt(None, operations_by_label(m)[check]), m)
            if got != "-> None":
                problems.append("then %s gave %s" % (check, got))
    return problems


OPERATIONS = {}


def operations_by_label(m):
    if m is None:
        return {}
    if id(m) not in OPERATIONS:
        OPERATIONS[id(m)] = {op.label: op for op in operations(m)}
    return OPERATIONS[id(m)]


def checked_run(m, label, n, expected, leaks=False):
    """One run of operation `label` of module `m` at N, and what is wrong after it; with
    `leaks`, whether more runs at the same N leave memory behind."""
    op = operations_by_label(m)[label]
    record = described(n, label, attempt(n, op), expected, m, op)
    problems = after_checks(m, op, expected)
    if problems:
        record["outcome"] = "anomaly"
        record["got"] = "; ".join([record.get("got", signature(Outcome(), m))] + problems)
        record.setdefault("expected", expected)
    if leaks and record["outcome"] != "anomaly":
        record["leaked"] = blocks_left_over(n, op)
        if record["leaked"] >= LEAK_RUNS:
            record.update(outcome="anomaly", got=LEAKED, expected=expected)
    return record


# More runs at one N, and what they may leave behind: a block a run or more is a leak (what
# first uses fill is filled by then; the rest of a collection's noise stays below that).
LEAK_RUNS = 16
LEAKED = "memory left behind: a block or more a run"


def blocks_left_over(n, op):
    import gc
    for _ in range(2):
        attempt(n, op)
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(LEAK_RUNS):
        attempt(n, op)
    gc.collect()
    return sys.getallocatedblocks() - before


def operation_body(request, write):
    """One run of an operation of the module or of its twin, in this run's process."""
    m = loaded(request["which"])
    if request["label"] not in operations_by_label(m):
        return
    if request["n"] is None:
        write({"signature": signature(attempt(None, operations_by_label(m)[request["label"]]),
                                      m)})
    else:
        write(checked_run(m, request["label"], request["n"], request["expected"],
                          request.get("leaks", False)))


def needs_twin(record):
    """Whether an anomaly is to be set beside the twin's run: those that would otherwise count
    as the module's."""
    return record.get("outcome") not in ("memory", "expected") and whose(record)[0] == "module"


def sweep_numbers(task):
    """The N of a sweep, those after `after` only: the given ones, or until a run's failing
    allocation lies beyond the operation (the sweep stops there) every N below `dense` and
    every `stride`-th from dense + offset on; with `residues` R, only those of the same place,
    `residue`, among R."""
    after = task.get("after")
    for n in numbers_of(task):
        if after is None or n > after:
            yield n


def numbers_of(task):
    if task.get("ns") is not None:
        for n in task["ns"]:
            yield n
        return
    residue, residues, stride = task["residue"], task["residues"], task["stride"]
    dense = task["dense"] if stride > 1 else 0
    for n in range(residue, dense, residues):
        yield n
    n = dense + task["offset"] + residue * stride
    while n <= LAST_N:
        yield n
        n += residues * stride


def ends_sweep(task, record):
    return not record.get("fired", True) and task.get("ns") is None


def warm_body(task, write):
    """Every N of one operation in this process, after a first call that fills what the
    module and the interpreter fill on first use: each run starts from the same state. The
    twin's runs beside an anomaly are forked from this process once both have been called."""
    label, which = task["label"], task.get("which", "module")
    m = loaded(which)
    if label not in operations_by_label(m):
        return
    expected = signature(attempt(None, operations_by_label(m)[label]), m)
    twin = loaded("twin")
    twin_expected = None
    if which == "module" and label in operations_by_label(twin):
        twin_expected = signature(attempt(None, operations_by_label(twin)[label]), twin)
    zygote = Zygote(os.path.join(task["dir"]))
    try:
        for n in sweep_numbers(task):
            write({"begin": n})
            record = checked_run(m, label, n, expected, task.get("leaks", False))
            if twin_expected is not None and needs_twin(record):
                beside(record, lambda near: one_record(zygote.run(
                    {"body": "operation", "which": "twin", "label": label, "n": near,
                     "expected": twin_expected, "leaks": task.get("leaks", False)}), label, near))
            write(record)
            if ends_sweep(task, record):
                write({"ended": True})
                return
    finally:
        zygote.close()


def cold_body(task, write):
    """Every N of one operation as its first call in a process of its own, forked from one that
    has imported the module and the twin and called nothing."""
    label, which = task["label"], task.get("which", "module")
    zygote = Zygote(task["dir"])
    try:
        expected, twin_expected = (one_record(zygote.run(
            {"body": "operation", "which": side, "label": label, "n": None}), label, None)
            .get("signature") for side in (which, "twin"))
        if which == "twin":
            twin_expected = None
        for n in sweep_numbers(task):
            record = one_record(zygote.run({"body": "operation", "which": which,
                                            "label": label, "n": n, "expected": expected}),
                                label, n)
            if twin_expected is not None and needs_twin(record):
                beside(record, lambda near: one_record(zygote.run(
                    {"body": "operation", "which": "twin", "label": label, "n": near,
                     "expected": twin_expected}), label, near))
            write(record)
            if ends_sweep(task, record):
                return
    finally:
        zygote.close()


# The twin's runs set beside an anomaly at N: at N itself (its "twin") and one away (its
# "twin_near"), since the two may reach the work they share an allocation apart.
NEAR = (-1, 1)


def beside(record, run_twin):
    """Adds the twin's runs at record's N and next to it, run_twin(N) each."""
    n = record["n"]
    record["twin"] = run_twin(n)
    record["twin_near"] = [run_twin(n + d) for d in NEAR if n + d >= 0]


def one_twin_record(result):
    records, problem = result
    return next((r for r in records if "outcome" in r), problem)


def one_record(result, label, n):
    records, problem = result
    if records:
        return records[0]
    return dict(problem or {"outcome": "anomaly", "got": "no record"}, label=label, n=n,
                fired=True)


BODIES = {
    "nothing": lambda request, write: None,
    "labels": lambda request, write: write(
        {"labels": [op.label for op in operations(loaded("module"))]}),
    "import": import_run,
    "operation": operation_body,
    "warm": warm_body,
    "cold": cold_body,
}


def run_sweep(zygote, task):
    kind = task["sweep"]
    if kind == "labels":
        yield one_record(zygote.run({"body": "labels"}), None, None)
        return
    if kind == "import":
        label = "import " + task["module"]
        for n in sweep_numbers(task):
            record = one_record(zygote.run({"body": "import", "module": task["module"],
                                            "n": n}), label, n)
            yield record
            if ends_sweep(task, record):
                return
        if task.get("ns") is None:
            yield {"label": label, "unended": True}
        return
    label = task["label"]
    if kind == "cold":
        records, problem = zygote.run(dict(task, body="cold"), timeout=IDLE_TIMEOUT * 4)
        for record in records:
            yield record
        if problem is not None:
            yield dict(problem, label=label, n=None, fired=True)
        return
    while True:  # "warm": long enough for a twin's run beside it that hangs
        records, problem = zygote.run(dict(task, body="warm"), timeout=IDLE_TIMEOUT * 2.5)
        begun = None
        for record in records:
            if "begin" in record:
                begun = record["begin"]
            elif "ended" in record:
                return
            else:
                yield record
        if problem is None or begun is None:
            if problem is not None:
                yield dict(problem, label=label, n=None, fired=True)
            return
        # The process ended during run `begun`: that is the finding, with the twin's run of the
        # same N beside it; the sweep goes on after it.
        record = dict(problem, label=label, n=begun, fired=True)
        if task.get("which", "module") == "module":
            beside(record, lambda near: one_twin_record(
                zygote.run(dict(task, body="warm", which="twin", ns=[near], after=None))))
        yield record
        task = dict(task, after=begun)


# ---- the sweeps, from the tool's side -------------------------------------------------------

class WorkerPool(object):
    """Long-lived worker interpreters, one per thread, each fed one sweep at a time."""

    def __init__(self, python, env, cwd, log, size):
        self.command = [python, os.path.abspath(__file__), "--nomemory-worker"]
        self.env, self.cwd, self.log = env, cwd, log
        self.local = threading.local()
        self.processes = []
        self.lock = threading.Lock()
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=size)

    def run(self, task):
        process = getattr(self.local, "process", None)
        if process is None:
            process = subprocess.Popen(self.command, stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=self.log, cwd=self.cwd,
                                       env=self.env, universal_newlines=True)
            self.local.process = process
            with self.lock:
                self.processes.append(process)
        process.stdin.write(json.dumps(task) + "\n")
        process.stdin.flush()
        records = []
        started = time.time()
        for line in process.stdout:
            record = json.loads(line)
            if record.get("done"):
                task["seconds"] = time.time() - started
                return task, records
            records.append(record)
        raise Failure("a worker ended during %s (see %s)" % (task, self.log.name))

    def map(self, tasks):
        return list(self.pool.map(self.run, tasks))

    def close(self):
        self.pool.shutdown(wait=True)
        for process in self.processes:
            process.stdin.close()
        for process in self.processes:
            try:
                process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


MODULE_FUNCTIONS = ("_assert_subclasses_come_first", "_assert_base_classes_have_all_properties",
                    "_assert_replica_classes_have_all_arguments", "ReplicatedProperty",
                    "<lambda>", "native_function", MODULE)
def is_module_frame(function, where):
    return function.startswith("replication::") or "src/replication/" in where


# The interpreter's bytecode loop, in a C stack: what runs beyond it is Python code.
EVAL_LOOP = ("_PyEval_EvalFrameDefault", "_PyEval_EvalFrame", "PyEval_EvalCode", "_PyEval_Vector")
NAMED_CALLABLE = re.compile(r"^\w+: (<.*?>|\S+) (?:returned NULL without setting an exception|"
                            r"returned a result with an exception set)")


def site(record):
    """Where an anomaly happened, as far as the records tell: what it was (a crash's innermost
    C frames, where a hang waited), and the innermost Python frame of an exception."""
    where = record.get("frames") or [["", ""]]
    if record.get("got") == LEAKED:
        where = [["", record.get("label", "")]]  # a leak is the operation's
    return "%s @ %s %s" % (record.get("got", ""), os.path.basename(where[-1][0]), where[-1][1])


def whose(record, control=()):
    """Whose fault an anomaly is: ("interpreter", why) or ("module", why). `control`: the sites
    of the anomalies of the pure-Python twin's own sweeps."""
    got = record.get("got", "")
    for twin, where in [(record.get("twin"), "the same N")] + [
            (near, "the next N") for near in record.get("twin_near", ())]:
        if twin is None:
            continue
        if twin.get("outcome") in ("anomaly", "crash", "hang") and twin.get("got") == got:
            return "interpreter", "the pure-Python module gives the same at %s" % where
        # A leak of the interpreter's is about a block a run, on either side of the threshold.
        if got == LEAKED and twin.get("leaked", 0) >= LEAK_RUNS // 2:
            return "interpreter", "the pure-Python module leaves memory behind at %s too" % where
    # Where the module was called, the same message says different things of the module (its
    # C code) and of the twin (the interpreter running the twin's code): not the same place.
    called_here = bool(record.get("frames")) and \
        os.path.basename(record["frames"][-1][0]) == os.path.basename(__file__)
    if site(record) in control and not called_here:
        return "interpreter", "the controls' own sweeps give the same"
    if record.get("bare"):
        return "interpreter", "PyErr_Format raised the bare type, without the message it " \
                              "could not make"
    if record["outcome"] == "crash" and record.get("cstack") and any(
            s.startswith(("killed", "exit status")) for s in control):
        running = next((frame for frame in record["cstack"]
                        if is_module_frame(*frame) or frame[0].startswith(EVAL_LOOP)), None)
        if running is None or not is_module_frame(*running):
            return "interpreter", "in Python code the interpreter ran, and the controls crash too"
    if record["outcome"] == "crash" or not record.get("frames"):
        return "module", record["outcome"]
    if "failed without setting an exception" in got or "without raising an exception" in got:
        return "module", "the module's execution"
    named = NAMED_CALLABLE.match(got)
    if named:
        who = named.group(1)
        if record.get("conduit") and normalised(record["conduit"]) == who:
            return "module", "through %s" % who
        if any(name in who for name in MODULE_FUNCTIONS):
            return "module", "named"
        return "interpreter", "lost by %s" % who
    filename, function = record["frames"][-1][:2]
    if os.path.basename(filename) == os.path.basename(__file__):
        return "module", "where the module was called"
    return "interpreter", "%s in %s %s" % (
        "waits" if record["outcome"] == "hang" else "raised", filename, function)


def check_nomemory(python, stride, offset, jobs, control):
    started = time.time()
    has_hooks = subprocess.call(
        [python, "-c", "import _testcapi; _testcapi.set_nomemory; _testcapi.remove_mem_hooks"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) == 0
    if not has_hooks:
        raise Failure("%s has no _testcapi.set_nomemory (CPython 3.7+ with its test modules)"
                      % python)
    tag = subprocess.check_output(
        [python, "-c", "import sys; print(sys.implementation.cache_tag + sys.abiflags)"],
        universal_newlines=True).strip()
    build_dir = os.path.join(REPO, "build", "nomemory", tag)  # one per interpreter
    os.makedirs(build_dir, exist_ok=True)
    log_path = os.path.join(build_dir, "check.log")
    open(log_path, "w").close()
    module = build(python, build_dir, log_path, sanitize=False)
    root = tempfile.mkdtemp(prefix="nomemory-")
    try:
        stage_host(root, module)
        twin = os.path.join(root, LAYERS, "replication_py.py")
        with open(TWIN_SOURCE) as handle:
            source = handle.read()
        # The twin is read from its bytecode, as a host would have it: no compiler in its sweep.
        # Its factories take their argument by position only, which 3.8 and later can say;
        # before, they take it as a plain parameter.
        for text in (source, source.replace("lambda _, /:", "lambda _:")):
            with open(twin, "w") as handle:
                handle.write(text)
            has_twin = subprocess.call([python, "-c", "import py_compile, sys; "
                                        "py_compile.compile(sys.argv[1], doraise=True)", twin],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) == 0
            if has_twin:
                break
        else:
            os.remove(twin)
        env = dict(os.environ, PYTHONPATH=root, PYTHONDONTWRITEBYTECODE="1", PYTHONHASHSEED="0",
                   OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
        env.pop("PYTHONMALLOC", None)
        with open(log_path, "a") as log:
            pool = WorkerPool(interpreter(python), env, root, log, jobs)
            try:
                results = sweep_all(pool, stride, offset, jobs, control, has_twin)
            finally:
                pool.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return report_nomemory(results, build_dir, stride, offset, time.time() - started)


def sweep_all(pool, stride, offset, jobs, control, has_twin):
    """Runs every sweep, with `control` the controls' own as well (the twin's where the
    interpreter has it, `has_twin`); returns {"labels", "records"}."""
    (_, labels), = pool.map([{"sweep": "labels"}])
    labels = labels[0].get("labels")
    if not labels:
        raise Failure("the worker could not list the operations: %s" % labels)
    references = pool.map([{"sweep": "import", "module": name, "ns": [None]}
                           for name in (MODULE, TWIN)[:2 if has_twin else 1]])
    reference = {task["module"]: records[0] for task, records in references}
    for name, record in reference.items():
        if record["outcome"] != "expected":
            raise Failure("the import of %s without a failing allocation: %s"
                          % (name, record.get("got")))
    sampling = {"stride": stride, "offset": offset, "dense": DENSE}
    residues = max(2, jobs)
    if residues * stride >= PROBE_ALLOCATIONS:
        raise Failure("a step of %d between two N is more than the probe's %d allocations"
                      % (residues * stride, PROBE_ALLOCATIONS))
    tasks = [dict(sampling, sweep="import", module=MODULE, residue=r, residues=residues)
             for r in range(residues)]
    # The long ones first, split like the import, so that the pool does not end on one of them.
    heavy = [label for label in labels if label.startswith("argument check: the")]
    for which in ("module", "twin") if control and has_twin else ("module",):
        for label in heavy + [label for label in labels if label not in heavy]:
            split = residues if label in heavy else 1
            tasks += [dict(sampling, sweep=kind, label=label, residue=r, residues=split,
                           which=which, leaks=control and kind == "warm")
                      for kind in ("warm", "cold") for r in range(split)]
    if control and has_twin:
        tasks += [dict(sampling, sweep="import", module=TWIN, residue=r, residues=residues)
                  for r in range(residues)]
    if control:
        tasks += [dict(sampling, sweep="import", module=name, residue=0, residues=1)
                  for name in OWN_EXTENSIONS]
    results = pool.map(tasks)

    def judge(name, record):
        if record.get("fingerprint") not in (None, reference[name]["fingerprint"]):
            record["outcome"] = "anomaly"
            record["got"] = "the registry or the checks differ after the run"

    for task, records in results:
        if task["sweep"] == "import" and task["module"] == TWIN:
            for record in records:
                judge(TWIN, record)
    imports = [r for task, records in results if task["sweep"] == "import" and
               task["module"] == MODULE for r in records]
    for record in imports:
        judge(MODULE, record)
    # The twin's import at each N where the module's import gave what would count as its own.
    anomalous = sorted({r["n"] + d for r in imports if needs_twin(r) and r.get("n") is not None
                        for d in (0,) + NEAR if r["n"] + d >= 0})
    twin_runs = {}
    if anomalous and has_twin:
        chunks = [anomalous[i::jobs] for i in range(min(jobs, len(anomalous)))]
        for _, records in pool.map([{"sweep": "import", "module": TWIN, "ns": chunk}
                                    for chunk in chunks]):
            for record in records:
                judge(TWIN, record)
                twin_runs[record.get("n")] = record
    for record in imports:
        if record.get("n") in twin_runs:
            record["twin"] = twin_runs[record["n"]]
            record["twin_near"] = [twin_runs[record["n"] + d] for d in NEAR
                                   if record["n"] + d in twin_runs]
    return {"labels": labels, "records": results, "twin": has_twin}


def sweep_key(task):
    if task.get("module") in OWN_EXTENSIONS:
        return "twin: import %s" % task["module"]
    prefix = "twin: " if task.get("which") == "twin" or task.get("module") == TWIN else ""
    if task["sweep"] == "import":
        return prefix + "import"
    return prefix + "%s: %s" % ("in one process" if task["sweep"] == "warm" else "first call",
                                task["label"])


def report_nomemory(results, build_dir, stride, offset, seconds):
    """Writes build_dir/report.txt, prints the findings; returns the result line's text, or
    raises Failure when the module's own code gave anything but MemoryError or its result, or
    a sweep found no end."""
    sweeps = {}
    anomalies = []
    for task, records in results["records"]:
        key = sweep_key(task)
        sweep = sweeps.setdefault(key, {"runs": 0, "fired": -1, "end": None, "unended": False,
                                        "outcomes": {}, "seconds": 0.0})
        sweep["seconds"] += task.get("seconds", 0.0)
        for record in records:
            if record.get("unended"):
                sweep["unended"] = True
                continue
            sweep["runs"] += 1
            outcome = record.get("outcome")
            sweep["outcomes"][outcome] = sweep["outcomes"].get(outcome, 0) + 1
            n = record.get("n")
            if record.get("fired") is False:
                sweep["end"] = n if sweep["end"] is None else min(sweep["end"], n)
            elif n is not None:
                sweep["fired"] = max(sweep["fired"], n)
            if outcome not in ("memory", "expected"):
                anomalies.append((key, record))
    control = {site(record) for key, record in anomalies if key.startswith("twin: ")}
    findings = {"module": {}, "interpreter": {}, "twin": {}}
    for key, record in anomalies:
        side, why = ("twin", "its own sweep") if key.startswith("twin: ") else \
            whose(record, control)
        got = record.get("got", "") + (" (from a MemoryError)" if record.get("from") else "")
        findings[side].setdefault((key, got, why), []).append(record)
    lines = ["nomemory sweep: stride %d, offset %d, %.0f s" % (stride, offset, seconds), ""]
    lines.append("%-66s %6s %11s %6s  %s" % ("sweep", "runs", "failing N", "s", "outcomes"))
    unended = []
    for key in sorted(sweeps, key=lambda k: (k.startswith("twin: "), not k.endswith("import"),
                                             k.split(": ")[-1], k)):
        sweep = sweeps[key]
        if sweep["unended"] or sweep["end"] is None:
            unended.append(key)
        lines.append("%-66s %6d %11s %6.1f  %s" % (
            key[:66], sweep["runs"], "0-%d" % sweep["fired"] if sweep["fired"] >= 0 else "none",
            sweep["seconds"], ", ".join("%s %d" % item
                                        for item in sorted(sweep["outcomes"].items()))))
    titles = {"interpreter": "the interpreter's, not the module's",
              "module": "the module's",
              "twin": "the controls' own sweeps (the pure-Python twin, the interpreter's own "
                      "extension modules)"}
    for side in ("module", "interpreter", "twin"):
        if findings[side]:
            lines += ["", titles[side] + ":"]
        for (key, got, why), records in sorted(findings[side].items()):
            lines.append("  %s: %s (%s) at N = %s" % (
                key, got, why, ", ".join(str(r.get("n")) for r in records)))
            if records[0].get("cstack"):
                lines += ["      #%d %s %s" % (i, function, where)
                          for i, (function, where) in enumerate(records[0]["cstack"][:16])]
            if records[0].get("traceback"):
                lines.append(textwrap.indent(records[0]["traceback"].rstrip(), "      "))
    report = os.path.join(build_dir, "report.txt")
    with open(report, "w") as handle:
        handle.write("\n".join(lines) + "\n")
    for side in ("module", "interpreter"):
        for (key, got, why), records in sorted(findings[side].items()):
            numbers = sorted(r.get("n") for r in records if r.get("n") is not None)
            print("  %s: %s: %s (%s) at N = %s" % (
                "the module's" if side == "module" else "the interpreter's", key, got, why,
                ", ".join(str(n) for n in numbers[:10]) + (", ..." if len(numbers) > 10 else "")))

    def kinds(side):
        counted = {}
        for (_, got, _), records in findings[side].items():
            kind = "hang" if got.startswith("no output") else "crash" if got.startswith(
                ("killed", "exit status")) else got.split(":", 1)[0]
            counted[kind] = counted.get(kind, 0) + len(records)
        return ", ".join("%d %s" % (count, kind) for kind, count in sorted(counted.items()))

    runs = sum(s["runs"] for key, s in sweeps.items() if not key.startswith("twin: "))
    imported = sweeps.get("import", {"fired": -1, "runs": 0})
    text = ("%d runs%s: the import %d times (N 0-%d, a process each), %d operations in one "
            "process and as their first call in a process (table: %s)" % (
                runs, "" if stride == 1 else " (every N below %d, every %s above)"
                % (DENSE, {2: "2nd", 3: "3rd"}.get(stride, "%dth" % stride)),
                imported["runs"], imported["fired"], len(results["labels"]),
                report))
    if not results["twin"]:
        text += "; no twin here (bench/replication_py.py does not compile)"
    if findings["interpreter"]:
        text += "; the interpreter's, not the module's: %s" % kinds("interpreter")
    twin_runs = sum(s["runs"] for key, s in sweeps.items() if key.startswith("twin: "))
    if twin_runs:
        text += "; the controls' own %d runs: %s" % (twin_runs, kinds("twin") or "nothing else")
    if findings["module"] or unended:
        raise Failure("%s; the module's own: %s%s" % (
            text, kinds("module") or "none", "; no end found for " + ", ".join(unended)
            if unended else ""))
    return text + "; every other run a MemoryError or the unfailed result, with the import " \
                  "and the checks right after it"


def main(argv=None):
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog=__doc__.split("\n\n", 1)[1],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--python", default="python3",
                        help="the interpreter to build for and run with (default: python3); "
                             "for asan it needs pytest, hypothesis and numpy")
    parser.add_argument("--only", choices=["asan", "valgrind", "nomemory"],
                        help="run only this check (default: all three)")
    parser.add_argument("--stride", type=int, default=None,
                        help="nomemory: every STRIDE-th N of each sweep (default: 1, or %d "
                             "where CI=true)" % CI_STRIDE)
    parser.add_argument("--offset", type=int, default=None,
                        help="nomemory: the first N of each sweep, below STRIDE (default: "
                             "the day's number, so that successive days cover every N)")
    parser.add_argument("--full", action="store_true",
                        help="nomemory: every N, also where CI=true")
    parser.add_argument("--jobs", type=int, default=None,
                        help="nomemory: worker interpreters at once (default: the cores)")
    parser.add_argument("--no-twin", action="store_true",
                        help="nomemory: skip the controls' own sweeps (the pure-Python twin's, "
                             "the interpreter's extension modules') and the second runs that "
                             "look for leaks, as where CI=true")
    parser.add_argument("--nomemory-worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("pytest_args", nargs="*", metavar="PYTEST_ARG",
                        help="passed on to pytest in the asan run (after --)")
    options = parser.parse_args(argv)
    if options.nomemory_worker:
        nomemory_worker()
        return 0
    python = shutil.which(options.python) or options.python
    in_ci = os.environ.get("CI") == "true"
    stride = 1 if options.full else options.stride or (CI_STRIDE if in_ci else 1)
    offset = options.offset if options.offset is not None else int(time.time() // 86400)
    jobs = options.jobs or (len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity")
                            else os.cpu_count() or 1)
    checks = [("asan", lambda: check_asan(python, options.pytest_args)),
              ("valgrind", lambda: check_valgrind(python)),
              ("nomemory", lambda: check_nomemory(python, stride, offset % stride, jobs,
                                                  not options.no_twin and not in_ci))]
    failed = False
    for name, check in checks:
        if options.only not in (None, name):
            continue
        start = time.time()
        try:
            result, ok = check(), True
        except (Failure, OSError, subprocess.CalledProcessError) as error:
            result, ok = str(error), False
        failed = failed or not ok
        print("%s: %s: %s (%.0f s)" % (name, "ok" if ok else "FAILED", result,
                                       time.time() - start))
        sys.stdout.flush()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
