#!/usr/bin/env python3
"""Memory checks of the extension: the test suite under sanitizers, an import under memcheck,
and every allocation of the import and of the module's functions made to fail in turn.

Each run prints one line with its result and how long it took; the exit status is non-zero
when any run failed. Standard library only.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

from memory_checks import allocation_sweep, memcheck, sanitizers, worker
from memory_checks.common import Failure

# Each check's name and its module, whose docstring describes it after its first paragraph.
CHECKS = (("asan", sanitizers), ("valgrind", memcheck), ("nomemory", allocation_sweep))


def described_checks():
    """The checks' descriptions, each under its name, for --help."""
    lines = []
    for name, module in CHECKS:
        text = module.__doc__.split("\n\n", 1)[1].rstrip("\n").split("\n")
        lines += ["%-10s%s" % (name, text[0])] + ["          " + line for line in text[1:]]
    return "\n".join(lines)


def main(argv=None):
    summary, closing = __doc__.split("\n\n", 1)
    parser = argparse.ArgumentParser(
        description=summary,
        epilog=described_checks() + "\n\n" + closing,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--python", default="python3",
                        help="the interpreter to build for and run with (default: python3); "
                             "for asan it needs pytest, hypothesis and numpy")
    parser.add_argument("--only", choices=[name for name, _ in CHECKS],
                        help="run only this check (default: all three)")
    parser.add_argument("--stride", type=int, default=None,
                        help="nomemory: every STRIDE-th N of each sweep (default: 1, or %d "
                             "where CI=true)" % allocation_sweep.CI_STRIDE)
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
    # How allocation_sweep starts its workers in the interpreter under test.
    parser.add_argument("--nomemory-worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("pytest_args", nargs="*", metavar="PYTEST_ARG",
                        help="passed on to pytest in the asan run (after --)")
    options = parser.parse_args(argv)
    if options.nomemory_worker:
        worker.main()
        return 0
    python = shutil.which(options.python) or options.python
    in_ci = os.environ.get("CI") == "true"
    stride = 1 if options.full else options.stride or (allocation_sweep.CI_STRIDE if in_ci else 1)
    offset = options.offset if options.offset is not None else int(time.time() // 86400)
    jobs = options.jobs or (len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity")
                            else os.cpu_count() or 1)
    runs = {"asan": lambda: sanitizers.check(python, options.pytest_args),
            "valgrind": lambda: memcheck.check(python),
            "nomemory": lambda: allocation_sweep.check(python, stride, offset % stride, jobs,
                                                       not options.no_twin and not in_ci)}
    failed = False
    for name, _ in CHECKS:
        if options.only not in (None, name):
            continue
        start = time.time()
        try:
            result, ok = runs[name](), True
        except (Failure, OSError, subprocess.CalledProcessError) as error:
            result, ok = str(error), False
        failed = failed or not ok
        print("%s: %s: %s (%.0f s)" % (name, "ok" if ok else "FAILED", result,
                                       time.time() - start))
        sys.stdout.flush()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
