"""The allocation-failure sweep of tools/check_memory.py (tools/memory_checks/): which N its
sweeps take, whose fault it calls what it finds, how it reads gdb's stacks; and a sweep of the
module's cheap operations, each N of which must end in MemoryError or the operation's own
result."""
import json
import os
import shutil
import subprocess
import sys
import types

import pytest

from conftest import LAYERS, REPO, load_tool


@pytest.fixture(scope="module")
def tool():
    """The modules of tools/memory_checks/ that these tests call: tool.worker, tool.zygote, ..."""
    return types.SimpleNamespace(**{
        name: load_tool("memory_checks." + name)
        for name in ("allocation_sweep", "attribution", "worker", "zygote")})


# ---- the numbers a sweep takes -------------------------------------------------------------

@pytest.mark.parametrize("residues, stride, offset", [
    (1, 1, 0), (4, 1, 0), (15, 1, 0), (1, 3, 0), (1, 3, 2), (4, 3, 1), (2, 5, 4),
])
def test_residues_share_the_numbers_without_gaps_or_repeats(tool, residues, stride, offset):
    dense, limit = 200, 1500
    taken = []
    for residue in range(residues):
        task = {"residue": residue, "residues": residues, "stride": stride, "offset": offset,
                "dense": dense}
        for n in tool.worker.sweep_numbers(task):
            if n >= limit:
                break
            taken.append(n)
    wanted = list(range(limit)) if stride == 1 else \
        list(range(dense)) + list(range(dense + offset, limit, stride))
    assert sorted(taken) == wanted


def test_a_sweep_resumed_after_a_crash_takes_the_numbers_after_it(tool):
    task = {"residue": 1, "residues": 3, "stride": 1, "offset": 0, "dense": 200, "after": 7}
    numbers = tool.worker.sweep_numbers(task)
    assert [next(numbers) for _ in range(3)] == [10, 13, 16]
    assert list(tool.worker.sweep_numbers({"ns": [3, 5, 9], "after": 5})) == [9]


# ---- whose fault -----------------------------------------------------------------------------

HARNESS = [os.path.join(REPO, "tools", "memory_checks", "worker.py"), "attempt", 1]
IMPORTLIB = ["<frozen importlib._bootstrap>", "_find_and_load", 1]
EVAL = ["_PyEval_EvalFrameDefault", "Python/ceval.c:1"]
MODULE_FRAME = ["replication::(anonymous namespace)::make_function_type",
                "/x/src/replication/native_function.cpp:1"]


def anomaly(got, frames=None, outcome="anomaly", **fields):
    record = dict(fields, outcome=outcome, got=got)
    if frames is not None:
        record["frames"] = frames
    return record


@pytest.mark.parametrize("record, side", [
    # the module's execution failed without an exception: always the module's to set one
    (anomaly("SystemError: execution of module quorvel.core_new.layers.replication failed "
             "without setting an exception", [HARNESS, IMPORTLIB]), "module"),
    # a function of the interpreter's, or of the module's, named by the interpreter
    (anomaly("SystemError: <function _find_and_load at 0x...> returned NULL without setting "
             "an exception", [HARNESS, IMPORTLIB]), "interpreter"),
    (anomaly("SystemError: <function _assert_subclasses_come_first at 0x...> returned NULL "
             "without setting an exception", [HARNESS]), "module"),
    (anomaly("SystemError: <function <lambda> at 0x...> returned NULL without setting an "
             "exception", [HARNESS]), "module"),
    # a builtin the harness called the module's code through
    (anomaly("SystemError: <built-in function getattr> returned NULL without setting an "
             "exception", [HARNESS], conduit="<built-in function getattr>"), "module"),
    (anomaly("SystemError: <built-in function getattr> returned NULL without setting an "
             "exception", [HARNESS, IMPORTLIB]), "interpreter"),
    # where the exception was raised
    (anomaly("SystemError: error return without exception set", [HARNESS]), "module"),
    (anomaly("SystemError: error return without exception set", [HARNESS, IMPORTLIB]),
     "interpreter"),
    (anomaly("TypeError: unsupported callable", [HARNESS, ["/lib/inspect.py", "f", 1]]),
     "interpreter"),
    (anomaly("-> {}", None), "module"),  # a wrong result
    # before 3.11 PyErr_Format raises the bare type when it cannot make its message
    (anomaly("TypeError: ", [HARNESS], bare=True), "interpreter"),
    (anomaly("TypeError: ", [HARNESS]), "module"),
    # the twin at the same N
    (anomaly("TypeError: ", [HARNESS], twin=anomaly("TypeError: ", [HARNESS])), "interpreter"),
    (anomaly("TypeError: ", [HARNESS], twin=anomaly("TypeError: x", [HARNESS])), "module"),
    (anomaly("TypeError: ", [HARNESS], twin={"outcome": "memory"}), "module"),
    (anomaly("TypeError: ", [HARNESS], twin={"outcome": "memory"},
             twin_near=[anomaly("TypeError: ", [HARNESS])]), "interpreter"),
    # hangs: where they wait
    (anomaly("no output for 5 s, in acquire (<frozen importlib._bootstrap>)",
             [["<frozen importlib._bootstrap>", "acquire", 1]], outcome="hang"), "interpreter"),
    (anomaly("no output for 5 s", outcome="hang"), "module"),
    # crashes
    (anomaly("killed by signal 11", outcome="crash"), "module"),
    (anomaly("killed by signal 11 in f < g < h", outcome="crash",
             cstack=[["f", "Objects/a.c:1"], MODULE_FRAME, EVAL]), "module"),
])
def test_whose_fault(tool, record, side):
    assert tool.attribution.whose(record)[0] == side


def test_where_the_module_is_called_is_the_file_that_calls_it(tool):
    """An exception raised where the module was called is the module's: the file named so is
    the one whose frame calls the module's code in every run."""
    assert os.path.basename(tool.worker.attempt.__code__.co_filename) == tool.attribution.CALLER


CRASH_IN_PYTHON_CODE = anomaly("killed by signal 11 in f < g < h", outcome="crash",
                               cstack=[["f", "Objects/a.c:1"], EVAL, MODULE_FRAME])
CRASH_IN_THE_MODULE = anomaly("killed by signal 11 in f < g < h", outcome="crash",
                              cstack=[["f", "Objects/a.c:1"], MODULE_FRAME, EVAL])


@pytest.mark.parametrize("record, control, side", [
    # the same thing at the same place in a control's own sweep; but where the module was
    # called the twin's is the interpreter's doing, the module's its own
    (anomaly("RuntimeError: can't allocate lock", [HARNESS, ["<frozen zipimport>", "f", 1]]),
     {"RuntimeError: can't allocate lock @ <frozen zipimport> f"}, "interpreter"),
    (anomaly("SystemError: error return without exception set", [HARNESS]),
     {"SystemError: error return without exception set @ worker.py attempt"}, "module"),
    (anomaly("SystemError: error return without exception set", [HARNESS]),
     {"SystemError: error return without exception set @ replication_py.py f"}, "module"),
    (CRASH_IN_THE_MODULE, {"killed by signal 11 in f < g < h @  "}, "interpreter"),
    # a crash while Python code runs, where the controls crash too
    (CRASH_IN_PYTHON_CODE, {"killed by signal 11 in x < y < z @  "}, "interpreter"),
    (CRASH_IN_PYTHON_CODE, set(), "module"),
    (CRASH_IN_THE_MODULE, {"killed by signal 11 in x < y < z @  "}, "module"),
    # memory left behind: the twin's at the same N, or the same operation's in the controls
    (anomaly("memory left behind: a block or more a run", label="factory -> {}",
             twin={"outcome": "memory", "leaked": 9}), set(), "interpreter"),
    (anomaly("memory left behind: a block or more a run", label="factory -> {}",
             twin={"outcome": "memory", "leaked": 2}), set(), "module"),
    (anomaly("memory left behind: a block or more a run", label="factory -> {}"),
     {"memory left behind: a block or more a run @  factory -> {}"}, "interpreter"),
    (anomaly("memory left behind: a block or more a run", label="factory -> {}"),
     {"memory left behind: a block or more a run @  factory.__reduce__()"}, "module"),
])
def test_whose_fault_beside_the_controls(tool, record, control, side):
    assert tool.attribution.whose(record, control)[0] == side


def test_a_gdb_stack_is_read_from_beyond_the_signal_handler(tool):
    text = "\n".join([
        "#0  __pthread_kill_implementation (threadid=<optimized out>) at ./nptl/pthread_kill.c:44",
        "#1  0x00007f4 in __GI_raise (sig=11) at ../sysdeps/posix/raise.c:26",
        "#2  <signal handler called>",
        "#3  0x00007fb in unicode_get_hash (o=0x0) at Objects/dictobject.c:440",
        "#3  0x00007fb in unicode_get_hash (o=0x0) at Objects/dictobject.c:440",
        "#4  build_indices_unicode (keys=keys@entry=0x7fb, n=6) at Objects/dictobject.c:1925",
        "#5  0x00007fb in replication::(anonymous namespace)::make_function_type () at "
        "/w/src/replication/native_function.cpp:548",
        "#6  0x00007ff in ?? () from /lib/x86_64-linux-gnu/libc.so.6",
    ])
    assert tool.zygote.parse_c_stack(text) == [
        ["unicode_get_hash", "Objects/dictobject.c:440"],
        ["build_indices_unicode", "Objects/dictobject.c:1925"],
        ["replication::(anonymous namespace)::make_function_type",
         "/w/src/replication/native_function.cpp:548"],
        ["??", "/lib/x86_64-linux-gnu/libc.so.6"],
    ]


# ---- a sweep of the module's cheap operations ------------------------------------------------

CHEAP_OPERATIONS = [
    "ReplicatedProperty('x', int, 0)",
    "ReplicatedProperty('x'): arguments missing",
    "factory -> {}",
    "factory -> numpy.empty(())",
    "order check: a subclass after its base",
    "order check: a list subclass out of order",
    "property check: the registry",
    "property check: a property missing",
    "order check.__annotations__",
    "ReplicatedProperty.__init__.__text_signature__",
    "factory.__dict__",
]


def has_allocation_hooks():
    try:
        import _testcapi
    except ImportError:
        return False
    return hasattr(_testcapi, "set_nomemory") and hasattr(os, "fork")


@pytest.fixture(scope="module")
def swept(tool, tmp_path_factory):
    """Every N of each cheap operation, in one process and as its first call, and the twin's
    own sweeps of the same operations in one process beside them, as the controls:
    {(kind, which, label): records}."""
    if not has_allocation_hooks():
        pytest.skip("this interpreter has no _testcapi.set_nomemory")
    from conftest import stage_host
    root = stage_host(str(tmp_path_factory.mktemp("nomemory")))
    shutil.copy(os.path.join(REPO, "bench", "replication_py.py"), os.path.join(root, LAYERS))
    tasks = [{"sweep": kind, "label": label, "which": which, "residue": 0, "residues": 1,
              "stride": 1, "offset": 0, "dense": 0}
             for label in CHEAP_OPERATIONS
             for kind, which in (("warm", "module"), ("cold", "module"), ("warm", "twin"))]
    result = subprocess.run(
        [sys.executable] + tool.allocation_sweep.WORKER,
        input="".join(json.dumps(task) + "\n" for task in tasks), cwd=root,
        env=tool.allocation_sweep.worker_environment(root),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=600)
    assert result.returncode == 0, result.stderr
    answers = [[]]
    for line in result.stdout.splitlines():
        record = json.loads(line)
        if record.get("done"):
            answers.append([])
        else:
            answers[-1].append(record)
    assert len(answers) == len(tasks) + 1
    return {(task["sweep"], task["which"], task["label"]): records
            for task, records in zip(tasks, answers)}


@pytest.mark.parametrize("kind", ["warm", "cold"])
@pytest.mark.parametrize("label", CHEAP_OPERATIONS)
def test_every_failing_allocation_ends_in_memory_error_or_the_result(tool, swept, kind, label):
    records = swept[(kind, "module", label)]
    control = {tool.attribution.site(record) for (_, which, _), twin_records in swept.items()
               if which == "twin" for record in twin_records
               if record.get("outcome") not in ("memory", "expected")}
    assert records and records[-1]["fired"] is False, "the sweep found no end: %r" % records[-1:]
    assert all(record["fired"] for record in records[:-1])
    own = [record for record in records if record["outcome"] not in ("memory", "expected")
           and tool.attribution.whose(record, control)[0] == "module"]
    assert not own, "\n".join("N=%s: %s" % (r["n"], r.get("got")) for r in own)
