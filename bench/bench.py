#!/usr/bin/env python3
"""Measures the replication extension against its comparators; prints medians and ratios.

Every variant sits in one staged copy of the host package (build/bench/host):

  extension  quorvel.core_new.layers.replication          the C++ module under test
  empty      quorvel.core_new.layers.empty_module         an extension that does nothing, built alike
  floor      quorvel.core_new.layers.imports_only_module  an extension that only makes the module's
                                                          imports (numpy, collections, the two star
                                                          imports, relative first), built alike
  python     quorvel.core_new.layers.replication_py       bench/replication_py.py, bytecode cached
  cython     quorvel.core_new.layers.replication_cy       the same file compiled by Cython
  abi3       quorvel.core_new.layers.replication          on 3.12 and later: the C++ module built
                                                          against the limited API of 3.12
                                                          (replication.abi3.so), staged in a host
                                                          copy of its own (build/bench/host-abi3)
                                                          since it has the extension's name

Wall-time mode (the default), all from one run:
  * import cost in fresh interpreters that have numpy, collections and the host modules
    imported already; the variants take turns, in a shuffled order each round. For the
    extension modules a second set of processes times module_from_spec and exec_module apart.
  * microseconds per call within one process, repeats of the variants interleaved; the abi3
    build's in a fresh process per repeat, taking turns with one of the version-specific
    build, against which its cost ("abi3 / extension") is reckoned;
  * the size of each extension file once stripped, and the resident memory an import adds.

Instruction-count mode (--instructions): the same import and in-process operations, each run
under valgrind's callgrind with collection on only inside a marker function around the
operation, so each figure counts exactly the instructions of that operation, the same for the
same binaries whatever else the machine does. Every variant runs twice and the spread between
the two runs is shown. The profiles stay in build/bench/callgrind for callgrind_annotate.

Examples:  python3 bench/bench.py --runs 100
           python3 bench/bench.py --instructions
"""
import argparse
import compileall
import concurrent.futures
import glob
import importlib
import itertools
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
import timeit

# numpy's thread pools would otherwise spin up in every child and compete with the timer;
# the import is measured once more without these, with numpy's default pool (a thread a core).
THREAD_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")
for _variable in THREAD_VARIABLES:
    os.environ.setdefault(_variable, "1")


def default_threads_environment(**extra):
    """The environment less the thread-count settings, as a host that sets none has it."""
    environment = {key: value for key, value in os.environ.items()
                   if key not in THREAD_VARIABLES}
    environment.update(extra)
    return environment

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
LAYERS = "quorvel.core_new.layers"
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")

MODULES = {
    "extension": LAYERS + ".replication",
    "empty": LAYERS + ".empty_module",
    "floor": LAYERS + ".imports_only_module",
    "python": LAYERS + ".replication_py",
    "cython": LAYERS + ".replication_cy",
}
EXTENSION_VARIANTS = ("extension", "empty", "floor", "cython")
REGISTRY_VARIANTS = ("extension", "python", "cython")
# The one build for every CPython from 3.12 on, shown beside the version-specific one.
ABI3 = sys.version_info >= (3, 12)
ABI3_RELEASE = "3.12"
if ABI3:
    MODULES["abi3"] = MODULES["extension"]
    EXTENSION_VARIANTS += ("abi3",)

# Runs in each fresh interpreter: argv is root, module name, mode; prints one JSON object.
IMPORT_CHILD = r"""
import importlib, importlib.util, json, sys, time
root, name, mode = sys.argv[1:4]
sys.path.insert(0, root)
import numpy, collections, quorvel.core_new.layers, quorvel.core_new.layers.replicas

def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

def import_rule_imports(globals_):
    # The four imports of the module's import sequence, relative first, then absolute.
    for target, fromlist in (("numpy", []), ("collections", ["namedtuple"]),
                             ("quorvel.core_new.layers", ["*"]),
                             ("quorvel.core_new.layers.replicas", ["*"])):
        try:
            __import__(target, globals_, {}, fromlist, 1)
        except ImportError:
            __import__(target, globals_, {}, fromlist, 0)

result = {}
rss_before = rss_kib()
if mode == "import":
    start = time.perf_counter_ns()
    importlib.import_module(name)
    result["import"] = time.perf_counter_ns() - start
    result["rss"] = rss_kib() - rss_before
else:
    start = time.perf_counter_ns()
    spec = importlib.util.find_spec(name)
    found = time.perf_counter_ns()
    module = importlib.util.module_from_spec(spec)
    created = time.perf_counter_ns()
    sys.modules[name] = module
    spec.loader.exec_module(module)
    executed = time.perf_counter_ns()
    import_rule_imports(vars(module))
    result.update(create=created - found, exec=executed - created,
                  rule=time.perf_counter_ns() - executed)
print(json.dumps(result))
"""


def run(command, **kwargs):
    """Runs `command`; on failure shows its output and stops the benchmark."""
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            universal_newlines=True, **kwargs)
    if result.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(command), result.stdout))
    return result.stdout


def cmake_build(source, build_dir, *options):
    run(["cmake", "-S", source, "-B", build_dir, "-G", "Ninja",
         "-DPython_EXECUTABLE=" + sys.executable] + list(options))
    run(["cmake", "--build", build_dir])


def built_file(build_dir, stem, suffix=EXT_SUFFIX):
    found = glob.glob(os.path.join(build_dir, stem + suffix))
    if not found:
        sys.exit("no %s%s in %s" % (stem, suffix, build_dir))
    return found[0]


def build_extension():
    """Builds the current sources with the project's defaults (Release) into build/bench-ext."""
    build_dir = os.path.join(REPO, "build", "bench-ext")
    cmake_build(REPO, build_dir)
    return built_file(build_dir, "replication")


def build_abi3_extension():
    """Builds the current sources against the limited API into build/bench-abi3."""
    build_dir = os.path.join(REPO, "build", "bench-abi3")
    cmake_build(REPO, build_dir, "-DREPLICATION_LIMITED_API=" + ABI3_RELEASE)
    return built_file(build_dir, "replication", ".abi3.so")


def stage(root, files):
    """Copies the host package and every variant into `root`, then compiles the bytecode."""
    if os.path.exists(root):
        shutil.rmtree(root)
    shutil.copytree(os.path.join(REPO, "host", "quorvel"), os.path.join(root, "quorvel"),
                    ignore=shutil.ignore_patterns("__pycache__", "*.so"))
    layers = os.path.join(root, *LAYERS.split("."))
    for path in files:
        shutil.copy(path, layers)
    compileall.compile_dir(root, quiet=1)


def measure_imports(roots, runs):
    """Fresh-process import figures: {variant: {figure: [samples]}}; `roots` maps each variant
    to its staged host tree. Figures measured with numpy's default thread pool carry the
    suffix "_pool"."""
    jobs = [(variant, "import", "") for variant in MODULES]
    jobs += [(variant, "phases", "") for variant in EXTENSION_VARIANTS]
    jobs += [(variant, "import", "_pool") for variant in MODULES]
    jobs += [(variant, "phases", "_pool") for variant in ("extension", "empty")]
    pool = default_threads_environment()
    samples = {variant: {} for variant in MODULES}
    order = random.Random(7)
    for _ in range(runs):
        order.shuffle(jobs)
        for variant, mode, suffix in jobs:
            root = roots[variant]
            out = run([sys.executable, "-I", "-c", IMPORT_CHILD, root, MODULES[variant], mode],
                      cwd=root, env=pool if suffix else None)
            for figure, value in json.loads(out).items():
                if suffix and figure == "rss":
                    continue
                samples[variant].setdefault(figure + suffix, []).append(value)
    # The exec step's own work: exec less the same imports repeated right after it, per
    # process (near zero for the floor). The empty module makes no imports: no such figure.
    for variant in ("extension", "floor", "cython") + (("abi3",) if ABI3 else ()):
        figures = samples[variant]
        figures["exec_own"] = [e - r for e, r in zip(figures["exec"], figures.pop("rule"))]
    for variant in ("extension", "empty"):
        samples[variant].pop("rule_pool")
    samples["empty"].pop("rule")
    return samples


def call_benchmarks(module):
    """(figure, statement, namespace) for the in-process per-call figures."""
    table = module.REPLICATED_PROPERTIES_TABLE
    class_map = module.BASE_TO_REPLICA_MAP
    namespace = {
        "table": table,
        "class_map": class_map,
        "keys": list(class_map.keys()),
        "factories": [row.default for rows in table.values() for row in rows
                      if callable(row.default)],
        "order_check": module._assert_subclasses_come_first,
        "property_check": module._assert_base_classes_have_all_properties,
        "argument_check": module._assert_replica_classes_have_all_arguments,
    }
    resolve = ("for rows in table.values():\n"
               "    for row in rows:\n"
               "        default = row.default\n"
               "        value = default(None) if callable(default) else default")
    return [
        ("defaults", resolve, namespace),
        ("factories", "for factory in factories:\n    factory(None)", namespace),
        ("order", "order_check(keys, 'BASE_TO_REPLICA_CLASS')", namespace),
        ("property", "property_check(class_map, table)", namespace),
        ("argument", "argument_check(class_map, table)", namespace),
    ]


def measure_calls(root, repeat, seconds_per_repeat=0.02, variants=REGISTRY_VARIANTS):
    """Microseconds per call, {variant: {figure: [the mean of each repeat]}}."""
    sys.path.insert(0, root)
    timers = []
    for variant in variants:
        module = importlib.import_module(MODULES[variant])
        for figure, statement, namespace in call_benchmarks(module):
            timer = timeit.Timer(statement, globals=namespace)
            single = min(timer.repeat(repeat=3, number=1))
            timers.append((variant, figure, timer, max(1, int(seconds_per_repeat / single))))
    samples = {variant: {} for variant in variants}
    for _ in range(repeat):
        for variant, figure, timer, number in timers:
            per_call_us = timer.timeit(number) / number * 1e6
            samples[variant].setdefault(figure, []).append(per_call_us)
    return samples


# Runs the in-process figures of the module staged in argv[2]: one module of that name per
# process. argv is the bench directory, root, repeats; prints them as JSON.
CALLS_CHILD = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
from bench import measure_calls
print(json.dumps(measure_calls(sys.argv[2], int(sys.argv[3]), variants=("extension",))))
"""


def measure_calls_in_child(root, repeat):
    """measure_calls of the extension staged at `root`, run in a fresh interpreter."""
    out = run([sys.executable, "-c", CALLS_CHILD, BENCH, root, str(repeat)], cwd=root)
    return json.loads(out.splitlines()[-1])["extension"]


def measure_abi3_calls(roots, repeat):
    """The in-process figures of the abi3 build and of the version-specific one, measured
    alike: in fresh interpreters that take turns, one repeat each, so both see the machine
    in the same state. {"abi3" | "extension": {figure: [samples]}}."""
    samples = {"abi3": {}, "extension": {}}
    for _ in range(repeat):
        for variant in samples:
            for figure, values in measure_calls_in_child(roots[variant], 1).items():
                samples[variant].setdefault(figure, []).extend(values)
    return samples


# ---- a deep-learning host: torch's OpenMP pool running --------------------------------------

TORCH_VERSION = "2.13.0"
# How a host can run: with the pool as torch starts it, its threads told to sleep when idle,
# or a single thread.
TORCH_CASES = [
    ("torch's OpenMP pool as it starts", {}),
    ("OMP_WAIT_POLICY=PASSIVE", {"OMP_WAIT_POLICY": "PASSIVE"}),
    ("OMP_NUM_THREADS=1", {"OMP_NUM_THREADS": "1"}),
]

# Runs in the torch venv: argv is root, module name; one tensor operation starts torch's
# OpenMP pool before the module is loaded (find_spec + module_from_spec) and executed.
TORCH_CHILD = r"""
import importlib.util, json, sys, time
root, name = sys.argv[1:3]
sys.path.insert(0, root)
import numpy, collections, quorvel.core_new.layers, quorvel.core_new.layers.replicas
import torch
torch.ones(512, 512).matmul(torch.ones(512, 512))
start = time.perf_counter_ns()
spec = importlib.util.find_spec(name)
module = importlib.util.module_from_spec(spec)
loaded = time.perf_counter_ns()
sys.modules[name] = module
spec.loader.exec_module(module)
executed = time.perf_counter_ns()
print(json.dumps({"load": loaded - start, "exec": executed - loaded}))
"""


def torch_python(build_dir):
    """The python of a venv with torch and this numpy (made on first use), or None with the
    reason printed when torch cannot be installed here."""
    venv = os.path.join(build_dir, "torch-venv")
    python = os.path.join(venv, "bin", "python")

    def has_torch():
        return os.path.exists(python) and subprocess.run(
            [python, "-c", "import torch"], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL).returncode == 0
    if has_torch():
        return python
    import numpy
    print("installing torch==%s into %s" % (TORCH_VERSION, venv), flush=True)
    made = subprocess.run([sys.executable, "-m", "venv", venv]).returncode == 0
    if made:
        subprocess.run([python, "-m", "pip", "install", "-q", "torch==" + TORCH_VERSION,
                        "numpy==" + numpy.__version__], stdout=subprocess.DEVNULL)
    if has_torch():
        return python
    print("torch %s cannot be installed for this interpreter: no torch figures\n"
          % TORCH_VERSION)
    return None


def measure_torch(root, python, runs):
    """{case: {variant: {"load"|"exec"|"total": [samples]}}} in the torch venv."""
    samples = {case: {v: {} for v in ("extension", "python")} for case, _ in TORCH_CASES}
    jobs = [(case, extra, variant) for case, extra in TORCH_CASES
            for variant in ("extension", "python")]
    order = random.Random(11)
    for _ in range(runs):
        order.shuffle(jobs)
        for case, extra, variant in jobs:
            out = run([python, "-I", "-c", TORCH_CHILD, root, MODULES[variant]], cwd=root,
                      env=default_threads_environment(**extra))
            figures = json.loads(out.strip().split("\n")[-1])
            figures["total"] = figures["load"] + figures["exec"]
            for figure, value in figures.items():
                samples[case][variant].setdefault(figure, []).append(value)
    return samples


def report_torch(samples, runs):
    print("\ntorch %s host, after one tensor operation: medians of %d fresh processes (us)"
          % (TORCH_VERSION, runs))
    print("%-34s%11s%11s%11s   %11s%11s%11s" % ("", "ext load", "ext exec", "ext total",
                                                 "py load", "py exec", "py total"))
    for case, _ in TORCH_CASES:
        cells = [statistics.median(samples[case][variant][figure]) / 1e3
                 for variant in ("extension", "python") for figure in ("load", "exec", "total")]
        print("%-34s%11.1f%11.1f%11.1f   %11.1f%11.1f%11.1f" % ((case,) + tuple(cells)))


# ---- instruction counts -------------------------------------------------------------------

MARKER = "replication_bench_region"
INSTRUCTION_OPERATIONS = ("defaults", "factories", "order", "property", "argument")
# Calls per measured region; the figure is the region's count over this.
CALLS_PER_REGION = 5

# Runs under callgrind: argv is root, bench directory, module name, then the operations to
# measure after the import. Each region is one profile dump, in the order measured.
INSTRUCTION_CHILD = r"""
import gc, importlib, sys
root, bench, name = sys.argv[1:4]
operations = sys.argv[4:]
sys.path.insert(0, root)
import numpy, collections, quorvel.core_new.layers, quorvel.core_new.layers.replicas
import region_marker
gc.collect()
region_marker.measure(lambda: importlib.import_module(name))
if not operations:
    sys.exit(0)
module = sys.modules[name]
sys.path.insert(0, bench)
from bench import call_benchmarks, CALLS_PER_REGION
for figure, statement, namespace in call_benchmarks(module):
    if figure not in operations:
        continue
    exec("def operation():\n" + "".join("    " + line + "\n" for line in statement.splitlines()),
         namespace)
    operation = namespace["operation"]
    operation(); operation()  # warm: the wall-time mode reports repeated calls too
    gc.collect()
    gc.disable()  # as timeit does
    region_marker.measure(operation, CALLS_PER_REGION)
    gc.enable()
"""


def ensure_callgrind():
    """valgrind's callgrind, installed from Debian's packages when it is missing."""
    def works():
        try:
            return subprocess.run(["valgrind", "--tool=callgrind", "--version"],
                                  stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL).returncode == 0
        except OSError:
            return False
    if works():
        return
    print("installing valgrind (callgrind) with apt-get", flush=True)
    run(["apt-get", "update"])
    run(["apt-get", "install", "-y", "--no-install-recommends", "valgrind"],
        env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    if not works():
        sys.exit("valgrind --tool=callgrind does not run")


def region_counts(out_file):
    """Instruction counts of each dumped region, in order: the files out_file.1, .2, ..."""
    counts = []
    for number in itertools.count(1):
        path = "%s.%d" % (out_file, number)
        if not os.path.exists(path):
            return counts
        with open(path) as profile:
            for line in profile:
                if line.startswith("totals:") or line.startswith("summary:"):
                    counts.append(int(line.split()[1]))
                    break


def count_instructions(job):
    """Runs one variant under callgrind; {figure: instructions per call}."""
    root, out_dir, variant, round_ = job
    operations = INSTRUCTION_OPERATIONS if variant in REGISTRY_VARIANTS + ("abi3",) else ()
    out_file = os.path.join(out_dir, "%s.%d.out" % (variant, round_))
    for stale in glob.glob(out_file + "*"):
        os.remove(stale)
    command = ["valgrind", "--tool=callgrind", "--collect-atstart=no",
               "--toggle-collect=" + MARKER, "--dump-after=" + MARKER,
               "--callgrind-out-file=" + out_file,
               sys.executable, "-s", "-c", INSTRUCTION_CHILD, root, BENCH, MODULES[variant]]
    if shutil.which("setarch"):  # the same addresses in every run
        command = ["setarch", os.uname().machine, "-R"] + command
    # A fixed hash seed keeps dict and set layouts, and so the work, the same between runs
    # (-I would ignore it, so the child runs with -s and no other PYTHON* variable).
    environment = {key: value for key, value in os.environ.items()
                   if not key.startswith("PYTHON")}
    environment["PYTHONHASHSEED"] = "0"
    run(command + list(operations), cwd=root, env=environment)
    counts = region_counts(out_file)
    if len(counts) != 1 + len(operations):
        sys.exit("expected %d profiles from %s, found %d"
                 % (1 + len(operations), out_file, len(counts)))
    figures = {"import": counts[0]}
    for operation, count in zip(operations, counts[1:]):
        figures[operation] = count / CALLS_PER_REGION
    return variant, round_, figures


def measure_instructions(roots, out_dir, rounds):
    """{variant: {figure: [count of each round]}}; the runs go in parallel, one per core."""
    os.makedirs(out_dir, exist_ok=True)
    # The children import this file: compiled once here, so none of them compiles it anew.
    compileall.compile_file(os.path.abspath(__file__), quiet=1)
    jobs = [(roots[variant], out_dir, variant, round_) for round_ in range(rounds)
            for variant in MODULES]
    samples = {variant: {} for variant in MODULES}
    workers = min(len(jobs), max(1, len(os.sched_getaffinity(0)) - 1))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for variant, _, figures in pool.map(count_instructions, jobs):
            for figure, count in figures.items():
                samples[variant].setdefault(figure, []).append(count)
    for variant in ("extension", "python", "cython") + (("abi3",) if ABI3 else ()):
        samples[variant]["own"] = [i - f for i, f in
                                   zip(samples[variant]["import"], samples["floor"]["import"])]
    return samples


# Rows: figure, label, comparator of the extension, target ratio.
INSTRUCTION_ROWS = [
    ("import", "import", "cython", 0.76),
    ("own", "  import minus the floor's", "cython", 0.60),
    ("defaults", "resolve all 167 defaults", "python", 0.95),
    ("factories", "call all 42 factories", "python", 0.62),
    ("order", "order check, 11 keys", "cython", 0.25),
    ("property", "property check", "cython", 0.45),
    ("argument", "argument check", "cython", 1.0),
]


def report_instructions(samples):
    columns = list(MODULES)
    print("%-28s" % "thousands of instructions" + "".join("%11s" % name for name in columns)
          + "   %-18s %-18s%s" % ("extension ratio", "target", abi3_heading()))
    spreads = []
    for key, label, comparator, target in INSTRUCTION_ROWS:
        means = {}
        for variant in columns:
            values = samples[variant].get(key)
            if values:
                means[variant] = statistics.mean(values)
                spreads.append((max(values) - min(values)) / max(abs(means[variant]), 1))
        cells = "".join("%11.1f" % (means[v] / 1e3) if v in means else "%11s" % "-"
                        for v in columns)
        value = means["extension"] / means[comparator]
        verdict = "met" if value <= target else "NOT met"
        ratio = "%-18s <= %.2f %-8s" % ("%.3f of %s" % (value, comparator), target, verdict)
        print("%-28s%s   %s%s" % (label, cells, ratio, abi3_cost(means, "%.3f")))
    rounds = len(samples["extension"]["import"])
    print("\nimport: the whole import statement; the floor makes only the module's imports, so "
          "\"import minus the floor's\"\nis a module's own work. In-process figures are per call, "
          "warm, with the collector off, as timeit runs.")
    if rounds > 1:
        print("largest spread between the %d runs of one figure: %.4f%%"
              % (rounds, 100 * max(spreads)))


def instruction_mode(roots, build_dir, rounds):
    ensure_callgrind()
    out_dir = os.path.join(build_dir, "callgrind")
    print("instruction counts (callgrind, %d runs per variant); profiles in %s\n"
          % (rounds, out_dir), flush=True)
    report_instructions(measure_instructions(roots, out_dir, rounds))


def stripped_kib(path):
    with tempfile.TemporaryDirectory() as scratch:
        copy = os.path.join(scratch, os.path.basename(path))
        run(["strip", "-o", copy, path])
        return os.path.getsize(copy) / 1024


# Rows of the report: figure, label, unit scale, comparator of the extension, target ratio.
ROWS = [
    ("import", "import in a fresh process (us)", 1e-3, "python", 0.9),
    ("create", "  create: module_from_spec (us)", 1e-3, None, None),
    ("exec", "  exec: loader.exec_module (us)", 1e-3, None, None),
    ("exec_own", "  exec minus its imports (us)", 1e-3, None, None),
    ("import_pool", "import, numpy's default threads (us)", 1e-3, "python", None),
    ("create_pool", "  create: module_from_spec (us)", 1e-3, None, None),
    ("exec_pool", "  exec: loader.exec_module (us)", 1e-3, None, None),
    ("rss", "resident memory added (KiB)", 1, None, None),
    ("size", "stripped file (KiB)", 1, "cython", 0.25),
    # The targets for these are set in instruction counts (--instructions), which repeat.
    ("defaults", "resolve all 167 defaults (us)", 1, "python", None),
    ("factories", "call all 42 factories (us)", 1, "python", None),
    ("order", "order check, 11 keys (us)", 1, "cython", None),
    ("property", "property check (us)", 1, "cython", None),
    ("argument", "argument check (us)", 1, "cython", None),
]


def abi3_heading():
    return "abi3 / extension" if ABI3 else ""


def abi3_cost(values, form, paired=None):
    """The abi3 build's figure over the version-specific one's, where both have it; `paired`
    is the version-specific figure measured the way the abi3 one was, where it differs."""
    base = paired or values.get("extension")
    if not (ABI3 and values.get("abi3") and base):
        return ""
    return form % (values["abi3"] / base)


def report(figures):
    columns = list(MODULES)
    print("%-34s" % "" + "".join("%11s" % name for name in columns)
          + "   %-36s%s" % ("extension ratio    target", abi3_heading()))
    for key, label, scale, comparator, target in ROWS:
        medians = {}
        for variant in columns:
            values = figures.get(variant, {}).get(key)
            if values is not None:
                medians[variant] = statistics.median(values) * scale
        cells = "".join("%11.1f" % medians[v] if v in medians else "%11s" % "-" for v in columns)
        ratio = ""
        if comparator and "extension" in medians and medians.get(comparator):
            value = medians["extension"] / medians[comparator]
            ratio = "%.2f of %s" % (value, comparator)
            if target is not None:
                verdict = "met" if value <= target else "NOT met"
                ratio = "%-18s <= %.2f %s" % (ratio, target, verdict)
        elif isinstance(target, str):
            ratio = "%-18s %s" % ("", target)
        paired = figures.get("extension paired", {}).get(key)
        paired = statistics.median(paired) * scale if paired else None
        print("%-34s%s   %-36s%s" % (label, cells, ratio, abi3_cost(medians, "%.2f", paired)))


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--extension", metavar="PATH",
                        help="built replication module to measure (default: build the current "
                             "sources into build/bench-ext and measure that)")
    parser.add_argument("--runs", type=int, default=100,
                        help="fresh processes per variant and mode (default: 100)")
    parser.add_argument("--repeat", type=int, default=15,
                        help="in-process repeats per figure (default: 15)")
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build", "bench"),
                        help="where the comparators are built and the host tree staged "
                             "(default: build/bench)")
    parser.add_argument("--instructions", action="store_true",
                        help="count instructions under callgrind instead of timing")
    parser.add_argument("--rounds", type=int, default=2,
                        help="runs of each variant in the instruction-count mode (default: 2)")
    parser.add_argument("--torch-runs", type=int, default=15,
                        help="fresh processes per case and variant in a torch host, installed "
                             "into a venv of its own on first use; 0 skips them (default: 15)")
    args = parser.parse_args()
    started = time.perf_counter()

    build_dir = os.path.abspath(args.build_dir)
    cmake_build(BENCH, build_dir)
    extension = os.path.abspath(args.extension) if args.extension else build_extension()
    files = {
        "extension": extension,
        "empty": built_file(build_dir, "empty_module"),
        "floor": built_file(build_dir, "imports_only_module"),
        "cython": built_file(build_dir, "replication_cy"),
    }
    root = os.path.join(build_dir, "host")
    stage(root, list(files.values()) + [os.path.join(BENCH, "replication_py.py")])
    layers = os.path.join(root, *LAYERS.split("."))
    staged = {variant: os.path.join(layers, os.path.basename(path))
              for variant, path in files.items()}
    roots = {variant: root for variant in MODULES}
    if ABI3:
        abi3 = build_abi3_extension()
        roots["abi3"] = os.path.join(build_dir, "host-abi3")
        stage(roots["abi3"], [abi3])
        staged["abi3"] = os.path.join(roots["abi3"], *LAYERS.split(".") + [os.path.basename(abi3)])

    import Cython
    import numpy
    versions = "Python %s, numpy %s, Cython %s" % (sys.version.split()[0], numpy.__version__,
                                                   Cython.__version__)
    if args.instructions:
        for tree in set(roots.values()):
            shutil.copy(built_file(build_dir, "region_marker"), tree)
        print(versions + "\nextension:", extension)
        instruction_mode(roots, build_dir, args.rounds)
        print("\none run took %.0f s" % (time.perf_counter() - started))
        return
    print("%s; %d fresh processes per variant and mode, %d in-process repeats"
          % (versions, args.runs, args.repeat))
    print("extension:", extension)
    print("load average %.1f at the start (other work on the machine widens the spread)"
          % os.getloadavg()[0])
    print("medians; ratios are the extension's figure over the comparator's\n", flush=True)

    figures = measure_imports(roots, args.runs)
    for variant, figure in measure_calls(root, args.repeat).items():
        figures[variant].update(figure)
    if ABI3:
        paired = measure_abi3_calls(roots, args.repeat)
        figures["abi3"].update(paired["abi3"])
        figures["extension paired"] = paired["extension"]
    for variant, path in staged.items():
        figures[variant]["size"] = [stripped_kib(path)]
    report(figures)
    python = torch_python(build_dir) if args.torch_runs > 0 else None
    if python:
        report_torch(measure_torch(root, python, args.torch_runs), args.torch_runs)
    print("\none run took %.0f s" % (time.perf_counter() - started))


if __name__ == "__main__":
    main()
