#!/usr/bin/env python3
"""Line and branch coverage of the extension's C++ sources by the whole test suite.

Builds the extension with gcov instrumentation (g++ --coverage -O0 -g, counters updated
atomically) for one interpreter into build/coverage, deletes the counters (.gcda files) of
earlier runs, and runs the whole pytest suite (tests/) against that build through
REPLICATION_EXTENSION. Every process that loads the extension adds its counts: the test
process and the fresh interpreters and embedding applications the tests start, which load
copies of the same shared object (the counter files' paths are compiled into it, and libgcov
merges into them, under a file lock, when each process exits). A process that dies by a signal
or leaves through os._exit() adds nothing. Then gcov (--json-format) reads the counters, and
for every file of src/replication/ that holds code (the .cpp units and the inline code of
their headers; the standard library's and the interpreter's headers are left out) it prints

  - lines executed / executable lines and branches taken at least once / branches, with
    their percentages, and the total over those files;
  - the lines never executed, as line ranges per file (a range runs over the lines between
    them that hold no code), with --show-source the text of those ranges, and with
    --show-branches the lines with a branch never taken.

A line of a header or of a template counts as executed when any unit or instantiation ran it,
and its n-th branch as taken when it was taken in any of them.

Prints one line per step (configure, build, pytest, report) with the time it took; the output
of CMake, Ninja and pytest goes to build/coverage/*.log. A pytest failure is reported (exit
status 1) and the coverage is printed all the same. This is a tool for developers: there is no
threshold, and nothing runs it in CI. Arguments after `--` go to pytest (`-- -x`,
`-- -k record`); test paths among them (`-- tests/test_record.py`) run instead of tests/.
Standard library and gcc's gcov only.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCES = os.path.join(REPO, "src")
BUILD_DIR = os.path.join(REPO, "build", "coverage")
OBJECTS = os.path.join(BUILD_DIR, "CMakeFiles", "replication.dir")
TESTS = os.path.join(REPO, "tests")
# A copy of src/ as it was built: the report's line numbers are those of this text, which other
# edits of the checkout may have moved on from by the time the suite ends.
BUILT_SOURCES = os.path.join(BUILD_DIR, "built-src")
# -O0 keeps one block per source construct, so that counts land on the lines they belong to;
# atomic updates keep the counts of threads that run the module at once (free-threaded builds).
COVERAGE_FLAGS = "--coverage -O0 -g -fprofile-update=atomic"
TEST_MODULES = ("pytest", "numpy", "hypothesis")


class Failure(Exception):
    pass


def rel(path):
    return os.path.relpath(path, REPO) if path.startswith(REPO + os.sep) else path


def run(command, log, cwd=REPO, env=None):
    """Runs `command` with its output appended to `log`; returns the exit status.

    A first interrupt (Ctrl-C, which the child gets too) waits for the child to end, so that a
    pytest run that is stopped still writes its counters and the report follows; a second one
    kills the child and stops here."""
    with open(log, "a") as handle:
        handle.write("$ %s\n" % " ".join(command))
        handle.flush()
        process = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                   stdout=handle, stderr=subprocess.STDOUT)
        interrupted = False
        while True:
            try:
                return process.wait()
            except KeyboardInterrupt:
                if interrupted:
                    process.kill()
                    process.wait()
                    raise
                interrupted = True


class Step(object):
    """One line of progress: the step's name as it starts, then its outcome and time."""

    def __init__(self, name):
        self.name = name

    def __enter__(self):
        self.start = time.time()
        print("%-9s ... " % (self.name + ":"), end="", flush=True)
        self.outcome = "done"
        return self

    def __exit__(self, kind, error, traceback):
        if kind is not None and issubclass(kind, (Failure, OSError, subprocess.SubprocessError)):
            self.outcome = "FAILED: %s" % error
            error.reported = True
        print("%s (%.1f s)" % (self.outcome, time.time() - self.start), flush=True)
        return False


# ---- the interpreter and the instrumented build ---------------------------------------------

def describe_interpreter(python):
    """(version, sys.executable) of `python`; fails when a module the suite needs is missing."""
    probe = ("import importlib.util, sys; print(sys.version.split()[0]); print(sys.executable); "
             "print(' '.join(m for m in %r if importlib.util.find_spec(m) is None))"
             % (TEST_MODULES,))
    try:
        out = subprocess.check_output([python, "-c", probe], universal_newlines=True)
    except (OSError, subprocess.CalledProcessError) as error:
        raise Failure("cannot run %s: %s" % (python, error))
    version, executable, missing = (out.split("\n") + ["", "", ""])[:3]
    if missing.strip():
        raise Failure("%s cannot import %s, which the suite needs"
                      % (python, ", ".join(missing.split())))
    return version, executable


def cache_value(name):
    path = os.path.join(BUILD_DIR, "CMakeCache.txt")
    if not os.path.exists(path):
        return None
    with open(path) as handle:
        for line in handle:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].rstrip("\n")
    return None


def configure(python, log):
    """Configures build/coverage for `python` with the coverage flags; returns the C++ compiler's
    description. A build directory configured for another interpreter is made afresh."""
    previous = cache_value("Python_EXECUTABLE")
    if previous is not None and previous != python:
        shutil.rmtree(BUILD_DIR)
    os.makedirs(BUILD_DIR, exist_ok=True)
    open(log, "w").close()
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    # Debug adds only -g to the flags below: Release's -O3 would come after -O0 and win.
    command = ["cmake", "-S", REPO, "-B", BUILD_DIR] + generator + [
        "-DPython_EXECUTABLE=%s" % python,
        "-DCMAKE_BUILD_TYPE=Debug",
        "-DCMAKE_CXX_FLAGS=%s" % COVERAGE_FLAGS,
        "-DCMAKE_MODULE_LINKER_FLAGS=--coverage",
    ]
    if run(command, log) != 0:
        raise Failure("cmake failed, see %s" % rel(log))
    compiler = cache_value("CMAKE_CXX_COMPILER")
    banner = subprocess.check_output([compiler, "--version"], universal_newlines=True)
    if "clang" in banner.lower():
        raise Failure("%s is clang, whose counters gcc's gcov cannot read: configure with "
                      "CXX=g++ (rm -r %s first)" % (compiler, rel(BUILD_DIR)))
    version = subprocess.check_output([compiler, "-dumpfullversion"],
                                      universal_newlines=True).strip()
    return compiler, version


def build(python, log):
    if run(["cmake", "--build", BUILD_DIR], log) != 0:
        raise Failure("the build failed, see %s" % rel(log))
    suffix = subprocess.check_output(
        [python, "-c", "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"],
        universal_newlines=True).strip()
    module = os.path.join(BUILD_DIR, "replication" + suffix)
    if not os.path.exists(module):
        raise Failure("no %s after the build" % rel(module))
    return module


def find_gcov(compiler_version, requested):
    """The gcov of the compiler's major version: gcov-N, else a gcov that says it is N."""
    major = compiler_version.split(".")[0]
    candidates = [requested] if requested else ["gcov-" + major, "gcov"]
    for candidate in candidates:
        path = shutil.which(candidate)
        if path is None:
            continue
        banner = subprocess.check_output([path, "--version"], universal_newlines=True)
        found = re.search(r"(\d+)\.\d+(\.\d+)?\s*$", banner.splitlines()[0])
        if requested or (found and found.group(1) == major):
            return path
    raise Failure("no gcov for g++ %s (tried %s); pass --gcov" % (compiler_version,
                                                                     ", ".join(candidates)))


def notes_files():
    """The instrumented units' .gcno files, whose sources still exist."""
    found = []
    for directory, _, names in os.walk(OBJECTS):
        for name in names:
            if name.endswith(".gcno"):
                path = os.path.join(directory, name)
                # CMakeFiles/replication.dir/src/replication/checks.cpp.gcno: src/replication/checks.cpp
                source = os.path.join(REPO, os.path.relpath(path, OBJECTS))[:-len(".gcno")]
                if source.endswith(".o"):
                    source = source[:-len(".o")]
                if os.path.exists(source):
                    found.append(path)
    return sorted(found)


def clear_counters():
    removed = 0
    for directory, _, names in os.walk(BUILD_DIR):
        for name in names:
            if name.endswith(".gcda"):
                os.remove(os.path.join(directory, name))
                removed += 1
    return removed


def keep_built_sources():
    shutil.rmtree(BUILT_SOURCES, ignore_errors=True)
    shutil.copytree(SOURCES, os.path.join(BUILT_SOURCES, os.path.basename(SOURCES)))


def read_text(path):
    try:
        with open(path, errors="replace") as handle:
            return handle.read()
    except OSError:
        return None


# ---- the suite ------------------------------------------------------------------------------

def pytest_summary(log):
    """(the closing line of pytest's output, the FAILED/ERROR lines of its short summary)."""
    with open(log, errors="replace") as handle:
        lines = [line.rstrip("\n") for line in handle]
    closing = ""
    for line in reversed(lines):
        if re.search(r"\b(passed|failed|errors?|skipped|no tests ran)\b.* in [\d.]+s", line):
            closing = line.strip("= ")
            break
    problems = [line for line in lines if line.startswith(("FAILED ", "ERROR "))]
    return closing, problems


def run_suite(python, module, pytest_args, log):
    """Runs the suite against `module`; returns pytest's exit status."""
    work = os.path.join(BUILD_DIR, "work")  # not the checkout: pytest and hypothesis write here
    os.makedirs(work, exist_ok=True)
    env = dict(os.environ, REPLICATION_EXTENSION=module, PYTHONDONTWRITEBYTECODE="1",
               PYTHONNOUSERSITE="1", PYTHONFAULTHANDLER="1")
    # The counters must land beside the notes in build/coverage, where gcov looks for them.
    env.pop("GCOV_PREFIX", None)
    env.pop("GCOV_PREFIX_STRIP", None)
    # A venv's own tools (mypy, pip) come before the machine's, as in the test matrix.
    env["PATH"] = os.path.dirname(python) + os.pathsep + env.get("PATH", "")
    open(log, "w").close()
    # pytest runs in build/coverage/work: test paths given relative to here are made absolute,
    # and they replace tests/.
    arguments, paths = [], []
    for argument in pytest_args:
        if not argument.startswith("-") and os.path.exists(argument.split("::")[0]):
            argument = os.path.abspath(argument)
            paths.append(argument)
        arguments.append(argument)
    command = [python, "-m", "pytest"] + ([] if paths else [TESTS]) + [
        "-p", "no:cacheprovider", "-rfE", "--basetemp", os.path.join(BUILD_DIR, "tmp")] + arguments
    return run(command, log, cwd=work, env=env)


# ---- gcov's counts, per source line ---------------------------------------------------------

class FileCoverage(object):
    """Per executable line of one source: its count and its branches' counts, summed over the
    units and template instantiations that hold code of that line."""

    def __init__(self, path):
        self.path = path
        self.counts = {}
        self.branches = {}

    def add(self, line):
        number = line["line_number"]
        self.counts[number] = self.counts.get(number, 0) + line["count"]
        taken = [branch["count"] for branch in line["branches"] if not branch["throw"]]
        merged = self.branches.get(number, [])
        # The n-th branch of a line is the same source branch in every copy of that code.
        for index, count in enumerate(taken):
            if index < len(merged):
                merged[index] += count
            else:
                merged.append(count)
        self.branches[number] = merged

    def lines(self):
        return len(self.counts), sum(1 for count in self.counts.values() if count)

    def branch_totals(self):
        counts = [count for per_line in self.branches.values() for count in per_line]
        return len(counts), sum(1 for count in counts if count)

    def uncovered_ranges(self):
        """Ranges (first, last) of lines never executed; the lines between two of them that
        hold no code do not end a range."""
        ranges = []
        previous_uncovered = False
        for number in sorted(self.counts):
            if self.counts[number]:
                previous_uncovered = False
                continue
            if previous_uncovered:
                ranges[-1][1] = number
            else:
                ranges.append([number, number])
            previous_uncovered = True
        return [tuple(r) for r in ranges]

    def partial_branches(self):
        """(line, taken, total) for each executed line with a branch never taken."""
        found = []
        for number in sorted(self.branches):
            counts = self.branches[number]
            taken = sum(1 for count in counts if count)
            if counts and taken < len(counts) and self.counts.get(number):
                found.append((number, taken, len(counts)))
        return found


def read_coverage(gcov, notes, log):
    """Runs gcov on every unit; returns {source path relative to the checkout: FileCoverage}
    for the sources under src/."""
    with open(log, "w") as errors:
        result = subprocess.run([gcov, "--json-format", "--stdout", "--branch-probabilities"]
                                + notes, cwd=BUILD_DIR, stdout=subprocess.PIPE,
                                stderr=errors, universal_newlines=True)
    if result.returncode != 0:
        raise Failure("gcov exited with %d, see %s" % (result.returncode, rel(log)))
    files = {}
    for document in result.stdout.splitlines():
        if not document.strip():
            continue
        data = json.loads(document)
        for entry in data["files"]:
            path = os.path.realpath(os.path.join(data["current_working_directory"],
                                                 entry["file"]))
            if not path.startswith(SOURCES + os.sep):
                continue
            key = rel(path)
            coverage = files.setdefault(key, FileCoverage(key))
            for line in entry["lines"]:
                coverage.add(line)
    return files


# ---- the report -----------------------------------------------------------------------------

def ratio(covered, total):
    percent = "%5.1f%%" % (100.0 * covered / total) if total else "    -"
    return "%5d/%-5d %s" % (covered, total, percent)


def compact(ranges):
    return ", ".join("%d" % first if first == last else "%d-%d" % (first, last)
                     for first, last in ranges)


def print_report(files, show_source, show_branches):
    names = sorted(files, key=lambda name: (not name.endswith(".cpp"), name))
    width = max([len(name) for name in names] + [5])
    print()
    print("%-*s  %18s  %18s" % (width, "file", "lines", "branches"))
    total_lines = [0, 0]
    total_branches = [0, 0]
    for name in names:
        lines, executed = files[name].lines()
        branches, taken = files[name].branch_totals()
        total_lines[0] += lines
        total_lines[1] += executed
        total_branches[0] += branches
        total_branches[1] += taken
        print("%-*s  %s  %s" % (width, name, ratio(executed, lines), ratio(taken, branches)))
    print("%-*s  %s  %s" % (width, "total", ratio(total_lines[1], total_lines[0]),
                            ratio(total_branches[1], total_branches[0])))

    print()
    print("lines never executed:")
    for name in names:
        ranges = files[name].uncovered_ranges()
        if not ranges:
            continue
        print("%s: %s" % (name, compact(ranges)))
        if show_source:
            text = read_text(os.path.join(BUILT_SOURCES, name))
            if text is None:
                text = read_text(os.path.join(REPO, name)) or ""
            source_lines = text.split("\n")
            for first, last in ranges:
                for number in range(first, last + 1):
                    code = source_lines[number - 1] if number <= len(source_lines) else ""
                    print("  %5d  %s" % (number, code.rstrip()))
                print()
    if show_branches:
        print()
        print("executed lines with a branch never taken (line taken/branches):")
        for name in names:
            partial = files[name].partial_branches()
            if partial:
                print("%s: %s" % (name, ", ".join("%d %d/%d" % item for item in partial)))
    changed = [name for name in names
               if read_text(os.path.join(BUILT_SOURCES, name)) not in (None, current_text(name))]
    if changed:
        print()
        print("changed since the build (the line numbers are those of the built text): "
              + ", ".join(changed))


def current_text(name):
    return read_text(os.path.join(REPO, name))


# ---- the command ----------------------------------------------------------------------------

def parse_arguments(argv):
    own, pytest_args = (argv[:argv.index("--")], argv[argv.index("--") + 1:]) \
        if "--" in argv else (argv, [])
    parser = argparse.ArgumentParser(
        prog="tools/coverage.py",
        usage="%(prog)s [options] [-- PYTEST_ARG ...]",
        description=__doc__.split("\n\n")[0],
        epilog=__doc__.split("\n\n", 1)[1] + "\nExample: python3 tools/coverage.py "
        "--python /path/to/venv/bin/python --show-source",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--python", default="python3",
                        help="the interpreter to build for and run the suite with (default: "
                             "python3); it needs %s" % ", ".join(TEST_MODULES))
    parser.add_argument("--show-source", action="store_true",
                        help="print the text of the lines never executed")
    parser.add_argument("--show-branches", action="store_true",
                        help="list the executed lines with a branch never taken")
    parser.add_argument("--report-only", action="store_true",
                        help="build nothing and run nothing: report the counters that the last "
                             "run left in build/coverage")
    parser.add_argument("--gcov", metavar="PROGRAM",
                        help="the gcov to read the counters with (default: gcov-N or gcov of "
                             "the g++ version N that built them)")
    options = parser.parse_args(own)
    options.pytest_args = pytest_args
    return options


def main(argv=None):
    options = parse_arguments(sys.argv[1:] if argv is None else argv)
    started = time.time()
    python = shutil.which(options.python) or options.python
    build_log = os.path.join(BUILD_DIR, "build.log")
    pytest_log = os.path.join(BUILD_DIR, "pytest.log")
    gcov_log = os.path.join(BUILD_DIR, "gcov.log")
    suite_status = 0
    try:
        if options.report_only:
            compiler = cache_value("CMAKE_CXX_COMPILER")
            if compiler is None or not notes_files():
                raise Failure("no instrumented build in %s: run without --report-only first"
                              % rel(BUILD_DIR))
            compiler_version = subprocess.check_output(
                [compiler, "-dumpfullversion"], universal_newlines=True).strip()
        else:
            with Step("configure") as step:
                version, _ = describe_interpreter(python)
                compiler, compiler_version = configure(python, build_log)
                step.outcome = "%s for %s (CPython %s), %s %s" % (
                    rel(BUILD_DIR), python, version, os.path.basename(compiler),
                    compiler_version)
            with Step("build") as step:
                module = build(python, build_log)
                keep_built_sources()
                step.outcome = "%s with %s" % (os.path.basename(module), COVERAGE_FLAGS)
            with Step("pytest") as step:
                cleared = clear_counters()
                suite_status = run_suite(python, module, options.pytest_args, pytest_log)
                closing, problems = pytest_summary(pytest_log)
                step.outcome = "%s%s; %d counter files of the last run cleared first; log %s" % (
                    "" if suite_status == 0 else "FAILED, exit %d: " % suite_status,
                    closing or "no summary line", cleared, rel(pytest_log))
            for problem in problems:
                print("  " + problem)
        with Step("report") as step:
            gcov = find_gcov(compiler_version, options.gcov)
            notes = notes_files()
            files = read_coverage(gcov, notes, gcov_log)
            if not files:
                raise Failure("gcov reported no source of %s, see %s" % (rel(SOURCES),
                                                                         rel(gcov_log)))
            step.outcome = "%s over %d units" % (os.path.basename(gcov), len(notes))
    except (Failure, OSError, subprocess.SubprocessError) as error:
        if not getattr(error, "reported", False):
            print("coverage: %s" % error)
        return 2
    print_report(files, options.show_source, options.show_branches)
    print()
    print("coverage: %.0f s in all%s" % (time.time() - started,
                                         "" if suite_status == 0 else
                                         "; pytest FAILED (exit %d)" % suite_status))
    return 1 if suite_status else 0


if __name__ == "__main__":
    sys.exit(main())
