"""The allocation-failure sweep's worker: runs inside the interpreter under test.

allocation_sweep.py starts it as `check_memory.py --nomemory-worker`, with the staged host
on its path. It reads sweeps from stdin, one JSON object a line, and runs each N of each in a
process forked from a zygote (zygote.py), so that every run starts from the same state. It
answers with one JSON record a run. What is swept is in operations.py. Standard library
only, for CPython 3.6 and later, debug builds included.
"""
import shutil
import sys
import tempfile

from .attribution import LEAK_RUNS, LEAKED, needs_twin, normalised
from .common import MODULE, TWIN
from .operations import CHECKS, Op, operations
from .zygote import IDLE_TIMEOUT, Zygote

# The allocations of the probe that follows an operation: more than the step between two N
# of a sweep (sweep_all keeps it so).
PROBE_ALLOCATIONS = 2000
# Where a sweep gives up looking for the end of an operation's allocations.
LAST_N = 1000000


def main():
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
    # For the imports: forked before anything imports the module.
    zygotes = [Zygote(directory, BODIES)]
    try:
        # For the calls: the module and the twin imported, their operations made, nothing
        # called yet. This process runs no sweep itself; only what is forked from it later
        # sees them imported.
        for which in ("module", "twin"):
            operations_by_label(loaded(which))
        zygotes.append(Zygote(directory, BODIES))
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
    zygote = Zygote(task["dir"], BODIES)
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
    zygote = Zygote(task["dir"], BODIES)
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
