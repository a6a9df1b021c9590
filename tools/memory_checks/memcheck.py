"""The valgrind check: an import of the module, its checks and its factories under memcheck.

Builds the extension normally into build/memcheck and runs an import of the module
(a failed one first), every check on the registry and on failing input, and every
default factory, under valgrind memcheck with PYTHONMALLOC=malloc and origin
tracking. Fails on any memcheck error and any definite leak of the extension's code:
one of the report's stacks (where it happened, where the block was made or freed,
where an uninitialised value came from) reaches the extension before it reaches the
interpreter's bytecode loop or import system. What the interpreter and numpy report
on their own (some builds report dozens of errors at start-up alone, 3.13 leaves
interned strings behind) is counted in the result line but does not fail the run.
"""
import os
import shutil
import tempfile
import textwrap
import xml.etree.ElementTree as ElementTree

from .common import MODULE, REPO, Failure, build, fresh_log, interpreter, run, stage_host

SUPPRESSIONS = os.path.join(REPO, "tools", "valgrind-python.supp")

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


def check(python):
    """Runs the script under memcheck; returns what it found outside the extension."""
    if shutil.which("valgrind") is None:
        raise Failure("valgrind is not installed (apt-get install valgrind)")
    build_dir = os.path.join(REPO, "build", "memcheck")
    log = fresh_log(build_dir)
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
