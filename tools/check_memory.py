#!/usr/bin/env python3
"""Memory checks of the extension: the test suite under sanitizers, an import under memcheck.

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

Each run prints one line with its result and how long it took; the exit status is non-zero
when any run failed. Standard library only.
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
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


def main(argv=None):
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog=__doc__.split("\n\n", 1)[1],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--python", default="python3",
                        help="the interpreter to build for and run with (default: python3); "
                             "for asan it needs pytest, hypothesis and numpy")
    parser.add_argument("--only", choices=["asan", "valgrind"],
                        help="run only this check (default: both)")
    parser.add_argument("pytest_args", nargs="*", metavar="PYTEST_ARG",
                        help="passed on to pytest in the asan run (after --)")
    options = parser.parse_args(argv)
    python = shutil.which(options.python) or options.python
    checks = [("asan", lambda: check_asan(python, options.pytest_args)),
              ("valgrind", lambda: check_valgrind(python))]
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
