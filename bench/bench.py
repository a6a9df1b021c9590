#!/usr/bin/env python3
"""Measures the replication extension against its comparators; prints medians and ratios.

Every variant sits in one staged copy of the host package (build/bench/host):

  extension  quorvel.core_new.layers.replication     the C++ module under test
  empty      quorvel.core_new.layers.empty_module    an extension that does nothing, built alike
  python     quorvel.core_new.layers.replication_py  bench/replication_py.py, bytecode cached
  cython     quorvel.core_new.layers.replication_cy  the same file compiled by Cython

Figures, all from one run:
  * import cost in fresh interpreters that have numpy, collections and the host modules
    imported already; the variants take turns, in a shuffled order each round. For the
    extension modules a second set of processes times module_from_spec and exec_module apart.
  * microseconds per call within one process, repeats of the variants interleaved;
  * the size of each extension file once stripped, and the resident memory an import adds.

Example:  python3 bench/bench.py --runs 100
"""
import argparse
import compileall
import glob
import importlib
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

# numpy's thread pools would otherwise spin up in every child and compete with the timer.
for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
LAYERS = "quorvel.core_new.layers"
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")

MODULES = {
    "extension": LAYERS + ".replication",
    "empty": LAYERS + ".empty_module",
    "python": LAYERS + ".replication_py",
    "cython": LAYERS + ".replication_cy",
}
EXTENSION_VARIANTS = ("extension", "empty", "cython")
REGISTRY_VARIANTS = ("extension", "python", "cython")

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


def cmake_build(source, build_dir):
    run(["cmake", "-S", source, "-B", build_dir, "-G", "Ninja",
         "-DPython_EXECUTABLE=" + sys.executable])
    run(["cmake", "--build", build_dir])


def built_file(build_dir, stem):
    found = glob.glob(os.path.join(build_dir, stem + EXT_SUFFIX))
    if not found:
        sys.exit("no %s%s in %s" % (stem, EXT_SUFFIX, build_dir))
    return found[0]


def build_extension():
    """Builds the current sources with the project's defaults (Release) into build/bench-ext."""
    build_dir = os.path.join(REPO, "build", "bench-ext")
    cmake_build(REPO, build_dir)
    return built_file(build_dir, "replication")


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


def measure_imports(root, runs):
    """Fresh-process import figures: {variant: {figure: [samples]}}."""
    jobs = [(variant, "import") for variant in MODULES]
    jobs += [(variant, "phases") for variant in EXTENSION_VARIANTS]
    samples = {variant: {} for variant in MODULES}
    order = random.Random(7)
    for _ in range(runs):
        order.shuffle(jobs)
        for variant, mode in jobs:
            out = run([sys.executable, "-I", "-c", IMPORT_CHILD, root, MODULES[variant], mode],
                      cwd=root)
            for figure, value in json.loads(out).items():
                samples[variant].setdefault(figure, []).append(value)
    # The exec step's own work: exec less the same imports repeated right after it, per
    # process. The empty module makes no imports, so it has no such figure.
    for variant in ("extension", "cython"):
        figures = samples[variant]
        figures["exec_own"] = [e - r for e, r in zip(figures["exec"], figures.pop("rule"))]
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


def measure_calls(root, repeat, seconds_per_repeat=0.02):
    """Microseconds per call, {variant: {figure: [the mean of each repeat]}}."""
    sys.path.insert(0, root)
    timers = []
    for variant in REGISTRY_VARIANTS:
        module = importlib.import_module(MODULES[variant])
        for figure, statement, namespace in call_benchmarks(module):
            timer = timeit.Timer(statement, globals=namespace)
            single = min(timer.repeat(repeat=3, number=1))
            timers.append((variant, figure, timer, max(1, int(seconds_per_repeat / single))))
    samples = {variant: {} for variant in REGISTRY_VARIANTS}
    for _ in range(repeat):
        for variant, figure, timer, number in timers:
            per_call_us = timer.timeit(number) / number * 1e6
            samples[variant].setdefault(figure, []).append(per_call_us)
    return samples


def stripped_kib(path):
    with tempfile.TemporaryDirectory() as scratch:
        copy = os.path.join(scratch, os.path.basename(path))
        run(["strip", "-o", copy, path])
        return os.path.getsize(copy) / 1024


# Rows of the report: figure, label, unit scale, comparator of the extension, target ratio.
ROWS = [
    ("import", "import in a fresh process (us)", 1e-3, "cython", 0.7),
    ("create", "  create: module_from_spec (us)", 1e-3, None, None),
    ("exec", "  exec: loader.exec_module (us)", 1e-3, None, None),
    ("exec_own", "  exec minus its imports (us)", 1e-3, None, "tens of us"),
    ("rss", "resident memory added (KiB)", 1, None, None),
    ("size", "stripped file (KiB)", 1, "cython", 0.25),
    ("defaults", "resolve all 167 defaults (us)", 1, "python", 0.85),
    ("factories", "call all 42 factories (us)", 1, "python", 0.6),
    ("order", "order check, 11 keys (us)", 1, "cython", 0.8),
    ("property", "property check (us)", 1, "cython", 0.6),
    ("argument", "argument check (us)", 1, "python", 1.0),
]


def report(figures):
    columns = list(MODULES)
    print("%-34s" % "" + "".join("%11s" % name for name in columns)
          + "   %-18s %s" % ("extension ratio", "target"))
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
            verdict = "met" if value <= target else "NOT met"
            ratio = "%-18s <= %.2f %s" % ("%.2f of %s" % (value, comparator), target, verdict)
        elif isinstance(target, str):
            ratio = "%-18s %s" % ("", target)
        print("%-34s%s   %s" % (label, cells, ratio))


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
    args = parser.parse_args()
    started = time.perf_counter()

    build_dir = os.path.abspath(args.build_dir)
    cmake_build(BENCH, build_dir)
    extension = os.path.abspath(args.extension) if args.extension else build_extension()
    files = {
        "extension": extension,
        "empty": built_file(build_dir, "empty_module"),
        "cython": built_file(build_dir, "replication_cy"),
    }
    root = os.path.join(build_dir, "host")
    stage(root, list(files.values()) + [os.path.join(BENCH, "replication_py.py")])
    layers = os.path.join(root, *LAYERS.split("."))
    staged = {variant: os.path.join(layers, os.path.basename(path))
              for variant, path in files.items()}

    import Cython
    import numpy
    print("Python %s, numpy %s, Cython %s; %d fresh processes per variant and mode, "
          "%d in-process repeats" % (sys.version.split()[0], numpy.__version__,
                                     Cython.__version__, args.runs, args.repeat))
    print("extension:", extension)
    print("load average %.1f at the start (other work on the machine widens the spread)"
          % os.getloadavg()[0])
    print("medians; ratios are the extension's figure over the comparator's\n", flush=True)

    figures = measure_imports(root, args.runs)
    for variant, figure in measure_calls(root, args.repeat).items():
        figures[variant].update(figure)
    for variant, path in staged.items():
        figures[variant]["size"] = [stripped_kib(path)]
    report(figures)
    print("\none run took %.0f s" % (time.perf_counter() - started))


if __name__ == "__main__":
    main()
