#!/usr/bin/env python3
"""Thread scaling of the replication extension against the pure-Python module; prints a table.

Meant for a free-threaded CPython (3.13t and later, run with PYTHON_GIL=0), by hand: it is
not a test. Both variants are imported into one process from one staged copy of the host
package, the way bench/bench.py stages it (build/bench-threads-<interpreter>/host):

  extension  quorvel.core_new.layers.replication     the C++ module (built from the current
                                                     sources, or the file given as --extension)
  python     quorvel.core_new.layers.replication_py  bench/replication_py.py

The operations, each a statement in the same generated loop:

  records          ReplicatedProperty("name", int, 0)
  factory -> dict  a row's default factory that returns the dict type, called with None
  factory -> {}    a row's default factory that returns a new empty dict, called with None
  order, own list  _assert_subclasses_come_first(keys, "L"), each thread its own list of the
                   11 keys of BASE_TO_REPLICA_MAP, made in that thread
  order, tuple     the same with one tuple that all threads share
  order, list      the same with one list that all threads share
  property check   _assert_base_classes_have_all_properties(BASE_TO_REPLICA_MAP,
                                                            REPLICATED_PROPERTIES_TABLE)
  empty loop       `pass` in the same loop: the most this machine and interpreter can scale

One measurement starts N threads, which meet at a barrier and then run the statement in
batches (a batch is about --batch-ms at one thread) until --seconds have passed; its figure
is all threads' calls over the time from the first thread's start to the last one's end.
Every round measures every operation, variant and thread count once, in a shuffled order; the
table shows the medians of the rounds, the speed-up from one thread to the most, that
speed-up as a share of the empty loop's ("of empty"), the spread of the rounds at the most
threads ((max - min) / median) and, on the extension's rows, its figure over the Python
module's. The machine's load average and core count are printed at the start and the end.

On an interpreter with the GIL it runs the same way and shows no scaling. numpy's BLAS pool is
held to one thread (OPENBLAS_NUM_THREADS=1 and the like) unless the environment says otherwise.

Examples:  PYTHON_GIL=0 /path/to/venv-314t/bin/python bench/bench_threads.py
           PYTHON_GIL=0 python3.14t bench/bench_threads.py --extension build/x/replication.cpython-314t-x86_64-linux-gnu.so
           python3 bench/bench_threads.py --rounds 3 --seconds 0.1      # a GIL build
"""
import argparse
import importlib
import importlib.machinery
import itertools
import os
import random
import shutil
import statistics
import sys
import sysconfig
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# Sets the BLAS thread counts to one (where unset) before numpy is imported.
import bench  # noqa: E402

VARIANTS = ("extension", "python")

# The generated loop: the same for every statement, the statement's names its parameters.
LOOP = """
def loop(barrier, seconds, batch, perf_counter, repeat, {parameters}):
    barrier.wait()
    start = perf_counter()
    deadline = start + seconds
    calls = 0
    while True:
        for _ in repeat(None, batch):
            {statement}
        calls += batch
        end = perf_counter()
        if end >= deadline:
            return start, end, calls
"""


def make_loop(statement, parameters):
    namespace = {}
    exec(LOOP.format(statement=statement, parameters=", ".join(parameters)), namespace)
    return namespace["loop"]


class Operation:
    """One statement of one variant; `setup` runs in each thread and returns the statement's
    names, so that what it makes there belongs to that thread."""

    def __init__(self, key, label, variant, statement, setup):
        self.key, self.label, self.variant = key, label, variant
        self.setup = setup
        self.loop = make_loop(statement, sorted(setup()))
        self.batch = 1


def factory_rows(module):
    """(row returning the dict type, row returning a new empty dict), the first of each kind
    in the table's order."""
    dict_type = empty_dict = None
    for base, rows in module.REPLICATED_PROPERTIES_TABLE.items():
        for row in rows:
            if not callable(row.default):
                continue
            value = row.default(None)
            if value is dict and dict_type is None:
                dict_type = (base, row)
            elif (type(value) is dict and not value and row.default(None) is not value
                  and empty_dict is None):
                empty_dict = (base, row)
    if dict_type is None or empty_dict is None:
        sys.exit("%s: no factory row returning dict and one returning {}" % module.__name__)
    return dict_type, empty_dict


def operations_of(variant, module):
    record = module.ReplicatedProperty
    class_map = module.BASE_TO_REPLICA_MAP
    table = module.REPLICATED_PROPERTIES_TABLE
    order_check = module._assert_subclasses_come_first
    property_check = module._assert_base_classes_have_all_properties
    keys = tuple(class_map.keys())
    shared_tuple = keys
    shared_list = list(keys)
    (type_base, type_row), (empty_base, empty_row) = factory_rows(module)
    type_factory, empty_factory = type_row.default, empty_row.default
    return [
        Operation("records", 'ReplicatedProperty("name", int, 0)', variant,
                  'record("name", int, 0)', lambda: {"record": record, "int": int}),
        Operation("factory type", "factory -> dict (%s.%s)" % (type_base.__name__, type_row.name),
                  variant, "factory(None)", lambda: {"factory": type_factory}),
        Operation("factory empty", "factory -> {} (%s.%s)" % (empty_base.__name__, empty_row.name),
                  variant, "factory(None)", lambda: {"factory": empty_factory}),
        Operation("order own", "order check, own list of %d" % len(keys), variant,
                  'check(keys, "L")', lambda: {"check": order_check, "keys": list(keys)}),
        Operation("order tuple", "order check, one shared tuple", variant,
                  'check(keys, "L")', lambda: {"check": order_check, "keys": shared_tuple}),
        Operation("order list", "order check, one shared list", variant,
                  'check(keys, "L")', lambda: {"check": order_check, "keys": shared_list}),
        Operation("property", "property check", variant, "check(class_map, table)",
                  lambda: {"check": property_check, "class_map": class_map, "table": table}),
    ]


def run_threads(operation, threads, seconds):
    """All threads' calls per second over one measurement."""
    barrier = threading.Barrier(threads)
    results = [None] * threads
    errors = []

    def worker(index):
        try:
            names = operation.setup()
            results[index] = operation.loop(barrier, seconds, operation.batch,
                                            time.perf_counter, itertools.repeat, **names)
        except BaseException as error:  # shown by the main thread
            errors.append(error)
            barrier.abort()

    workers = [threading.Thread(target=worker, args=(index,)) for index in range(threads)]
    for thread in workers:
        thread.start()
    for thread in workers:
        thread.join()
    if errors:
        raise errors[0]
    start = min(result[0] for result in results)
    end = max(result[1] for result in results)
    return sum(result[2] for result in results) / (end - start)


def calibrate(operation, batch_seconds):
    """Sets the batch from one warm thread's cost per call."""
    operation.batch = 1
    run_threads(operation, 1, 0.01)
    per_second = run_threads(operation, 1, 0.03)
    operation.batch = max(1, int(per_second * batch_seconds))


def machine_line(when):
    one, five, fifteen = os.getloadavg()
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None
    return ("load average %.2f %.2f %.2f (1, 5, 15 min) at the %s; %d cores, %s usable by "
            "this process" % (one, five, fifteen, when, os.cpu_count(), usable))


def gil_state():
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        return "a GIL build: the threads take turns"
    enabled = sys._is_gil_enabled()
    return "free-threaded build, GIL %s" % ("ENABLED (the figures show no scaling)" if enabled
                                             else "disabled")


def rate(value):
    for scale, suffix in ((1e6, " M"), (1e3, " k")):
        if value >= scale:
            return "%.3g%s" % (value / scale, suffix)
    return "%.3g  " % value


def report(operations, empty, samples, counts, rounds):
    most, least = counts[-1], counts[0]
    medians = {key: [statistics.median(samples[key][n]) for n in counts] for key in samples}

    def speed_up(key):
        return medians[key][-1] / medians[key][0]

    ceiling = speed_up(("empty", "-"))
    print("\ncalls per second, medians of %d rounds; speed-up: %d threads over %d"
          % (rounds, most, least))
    heading = "%-46s %-10s" % ("operation", "variant")
    heading += "".join("%11s" % ("%d thread%s" % (n, "s" if n > 1 else "")) for n in counts)
    heading += "%10s%10s%9s%14s" % ("speed-up", "of empty", "spread", "ext/py at %d" % least)
    heading += "%8s" % ("at %d" % most)
    print(heading)
    rows = [(empty.label, ("empty", "-"))]
    rows += [(operation.label, (operation.key, operation.variant)) for operation in operations]
    shown = None
    for label, key in rows:
        figures = samples[key][most]
        spread = (max(figures) - min(figures)) / statistics.median(figures)
        line = "%-46s %-10s" % (label if label != shown else "", key[1])
        shown = label
        line += "".join("%11s" % rate(value) for value in medians[key])
        line += "%10.2f%10.2f%8.0f%%" % (speed_up(key), speed_up(key) / ceiling, spread * 100)
        other = (key[0], "python")
        if key[1] == "extension" and other in medians:
            line += "%14.2f%8.2f" % (medians[key][0] / medians[other][0],
                                     medians[key][-1] / medians[other][-1])
        print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--extension", metavar="PATH",
                        help="built replication module to measure (default: build the current "
                             "sources with this interpreter into the build directory)")
    parser.add_argument("--threads", default="1,2,4,8",
                        help="thread counts, comma-separated (default: 1,2,4,8)")
    parser.add_argument("--rounds", type=int, default=7,
                        help="rounds; the table shows their medians (default: 7)")
    parser.add_argument("--seconds", type=float, default=0.2,
                        help="length of one measurement (default: 0.2)")
    parser.add_argument("--batch-ms", type=float, default=2.0,
                        help="calls between two looks at the clock, as milliseconds of one "
                             "thread's calls (default: 2)")
    parser.add_argument("--build-dir",
                        help="where the extension is built and the host tree staged "
                             "(default: build/bench-threads-<interpreter>)")
    args = parser.parse_args()
    counts = sorted({int(n) for n in args.threads.split(",")})
    if not counts or counts[0] < 1 or args.rounds < 1:
        parser.error("thread counts and rounds must be positive")
    started = time.perf_counter()
    print(machine_line("start"), flush=True)

    tag = sys.implementation.cache_tag + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED")
                                          else "")
    build_dir = os.path.abspath(args.build_dir or os.path.join(bench.REPO, "build",
                                                               "bench-threads-" + tag))
    if args.extension:
        extension = os.path.abspath(args.extension)
        if not any(extension.endswith(suffix)
                   for suffix in importlib.machinery.EXTENSION_SUFFIXES):
            sys.exit("%s: not an extension file this interpreter loads (%s)"
                     % (extension, ", ".join(importlib.machinery.EXTENSION_SUFFIXES)))
        if os.path.basename(extension).split(".")[0] != "replication":
            sys.exit("%s: the module's file is named replication.<suffix>" % extension)
    else:
        ext_build = os.path.join(build_dir, "ext")
        bench.cmake_build(bench.REPO, ext_build, "-DCMAKE_BUILD_TYPE=Release")
        extension = bench.built_file(ext_build, "replication")
    root = os.path.join(build_dir, "host")
    bench.stage(root, [extension, os.path.join(bench.BENCH, "replication_py.py")])
    sys.path.insert(0, root)

    import numpy
    modules = {}
    for variant in VARIANTS:
        try:
            modules[variant] = importlib.import_module(bench.MODULES[variant])
        except SyntaxError as error:  # the Python module needs 3.8's positional-only lambdas
            if variant == "extension":
                raise
            print("%s: not measured on this interpreter (%s)" % (variant, error))
    print("Python %s (%s)" % (sys.version.replace("\n", " "), sys.executable))
    print("%s; PYTHON_GIL=%s; numpy %s; %s" % (
        gil_state(), os.environ.get("PYTHON_GIL", "(unset)"), numpy.__version__,
        ", ".join("%s=%s" % (name, os.environ.get(name, "(unset)"))
                  for name in bench.THREAD_VARIABLES)))
    for variant, module in modules.items():
        print("%-10s %s" % (variant, module.__file__))
    if os.path.dirname(modules["extension"].__file__) != os.path.join(root, *bench.LAYERS.split(".")):
        sys.exit("the extension did not come from the staged host tree")
    print("%d rounds of %s threads, %.2f s a measurement" % (
        args.rounds, ",".join(map(str, counts)), args.seconds), flush=True)

    empty = Operation("empty", "empty loop (pass)", "-", "pass", lambda: {})
    # Each operation's variants side by side.
    per_variant = [operations_of(variant, module) for variant, module in modules.items()]
    operations = [operation for same in zip(*per_variant) for operation in same]
    every = [empty] + operations
    for operation in every:
        calibrate(operation, args.batch_ms / 1000)

    samples = {(operation.key, operation.variant): {n: [] for n in counts}
               for operation in every}
    jobs = [(operation, n) for operation in every for n in counts]
    shuffle = random.Random(11)
    for round_ in range(args.rounds):
        shuffle.shuffle(jobs)
        for operation, n in jobs:
            samples[(operation.key, operation.variant)][n].append(
                run_threads(operation, n, args.seconds))
        print("round %d of %d done, load average %.2f"
              % (round_ + 1, args.rounds, os.getloadavg()[0]), flush=True)

    report(operations, empty, samples, counts, args.rounds)
    print("\nat the end: " + gil_state())
    print(machine_line("end"))
    print("one run took %.0f s" % (time.perf_counter() - started))


if __name__ == "__main__":
    main()
