"""The asan check: the test suite under AddressSanitizer and UndefinedBehaviorSanitizer.

Builds the extension with -DREPLICATION_SANITIZE=ON (AddressSanitizer and
UndefinedBehaviorSanitizer; UBSan halts at the first error) into build/asan, and
runs the whole pytest suite against it with gcc's libasan preloaded into the
interpreter and every interpreter the tests start. The interpreter allocates with
malloc (PYTHONMALLOC=malloc), so that ASan sees each Python object the extension
touches, not only pymalloc's arenas. Leak detection is off: the interpreter and numpy
keep memory until exit on purpose. Sanitizer reports go to files under
build/asan/reports as well, so that a report from a child interpreter whose exit
status a test does not look at still fails the run.
"""
import glob
import os
import shutil
import subprocess

from .common import REPO, Failure, build, fresh_log, run


def libasan():
    path = subprocess.check_output(["g++", "-print-file-name=libasan.so"],
                                   universal_newlines=True).strip()
    if not os.path.isabs(path) or not os.path.exists(path):
        raise Failure("g++ does not know libasan.so (%r): install gcc's sanitizer runtime" % path)
    return os.path.realpath(path)


def check(python, pytest_args):
    """Runs the suite against a sanitizer build; returns pytest's summary line."""
    build_dir = os.path.join(REPO, "build", "asan")
    log = fresh_log(build_dir)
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
