"""The nomemory check: every allocation of the import and of the module's calls made to fail.

Builds the extension normally into build/nomemory/<interpreter> and makes exactly one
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
"""
import concurrent.futures
import json
import os
import shutil
import subprocess
import tempfile
import textwrap
import threading
import time

from .attribution import needs_twin, site, whose
from .common import LAYERS, MODULE, REPO, TWIN, Failure, build, fresh_log, interpreter, stage_host
from .worker import NEAR, PROBE_ALLOCATIONS

# How a worker starts in the interpreter under test: through the command, beside which the
# interpreter finds this package.
WORKER = [os.path.join(REPO, "tools", "check_memory.py"), "--nomemory-worker"]
TWIN_SOURCE = os.path.join(REPO, "bench", "replication_py.py")
# Extension modules of the interpreter's own that make heap types as the module does, swept
# beside the twin: where their imports crash, the interpreter crashes without the module.
OWN_EXTENSIONS = ("_csv", "_lsprof", "_queue", "array")
# With CI set: every N below DENSE and every CI_STRIDE-th from there (which ones moves by one
# each day), which keeps the check near a minute on two cores.
CI_STRIDE = 3
DENSE = 200


def worker_environment(root):
    """The workers' environment: the staged host at `root` on the path, the interpreter's own
    allocator, one hash seed, one thread in numpy's libraries."""
    env = dict(os.environ, PYTHONPATH=root, PYTHONDONTWRITEBYTECODE="1",
               PYTHONHASHSEED="0", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1",
               MKL_NUM_THREADS="1")
    env.pop("PYTHONMALLOC", None)
    return env


class WorkerPool(object):
    """Long-lived worker interpreters, one per thread, each fed one sweep at a time."""

    def __init__(self, python, env, cwd, log, size):
        self.command = [python] + WORKER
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


def check(python, stride, offset, jobs, control):
    """Sweeps the import and the operations for `python`, every `stride`-th N from `offset`
    (every N below DENSE) with `jobs` workers, and with `control` the controls' own sweeps;
    returns the result line's text."""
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
    log_path = fresh_log(build_dir)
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
        with open(log_path, "a") as log:
            pool = WorkerPool(interpreter(python), worker_environment(root), root, log, jobs)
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
