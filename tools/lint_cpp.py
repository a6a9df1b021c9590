#!/usr/bin/env python3
"""Lints the C++ of the extension: clang++ with warnings as errors, then clang-tidy.

1. Configures a CMake build with clang++ into build/lint (REPLICATION_WERROR=ON, so every
   source compiles with -Wall -Wextra -Wpedantic -Werror, and CMAKE_EXPORT_COMPILE_COMMANDS=ON)
   and builds it.
2. Runs clang-tidy with the checked-in .clang-tidy on every source of that compile database;
   any diagnostic in the extension's own files fails the run.

What is missing is installed: Debian's `clang` package through apt-get (after one
`apt-get update`) when clang++ is not on PATH, and the PyPI wheel `clang-tidy` (the version
pinned below) into the running interpreter when no clang-tidy of that version is found.
Standard library only; exits non-zero on any warning or failure.
"""
import argparse
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(REPO, "build", "lint")
SOURCES = os.path.join(REPO, "src", "replication")
# One version for everyone: a newer clang-tidy brings new checks and with them new findings.
CLANG_TIDY_VERSION = "18.1.8"


class Failure(Exception):
    pass


def say(text):
    print(text)
    sys.stdout.flush()


def ensure_clang():
    compiler = shutil.which("clang++")
    if compiler:
        return compiler
    if shutil.which("apt-get") is None:
        raise Failure("clang++ is not installed and there is no apt-get to install it")
    say("lint: installing Debian's clang")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for command in (["apt-get", "update"], ["apt-get", "install", "-y", "clang"]):
        if subprocess.call(command, env=env, stdout=subprocess.DEVNULL) != 0:
            raise Failure("%s failed" % " ".join(command))
    compiler = shutil.which("clang++")
    if not compiler:
        raise Failure("clang++ is still missing after installing clang")
    return compiler


def tidy_version(path):
    try:
        out = subprocess.check_output([path, "--version"], universal_newlines=True)
    except (OSError, subprocess.CalledProcessError):
        return None
    return out


def ensure_clang_tidy():
    candidates = [os.path.join(sysconfig.get_path("scripts"), "clang-tidy"),
                  shutil.which("clang-tidy")]
    for path in candidates:
        if path and os.path.exists(path) and CLANG_TIDY_VERSION in (tidy_version(path) or ""):
            return path
    say("lint: installing clang-tidy %s from PyPI" % CLANG_TIDY_VERSION)
    if subprocess.call([sys.executable, "-m", "pip", "install", "-q",
                        "clang-tidy==%s" % CLANG_TIDY_VERSION]) != 0:
        raise Failure("pip could not install clang-tidy==%s" % CLANG_TIDY_VERSION)
    path = candidates[0]
    if not (os.path.exists(path) and tidy_version(path)):
        raise Failure("no clang-tidy at %s after pip install" % path)
    return path


def configure_and_build(compiler, python, log):
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    # A fresh configuration, so the compiler and flags are the ones asked for here.
    shutil.rmtree(BUILD, ignore_errors=True)
    configure = ["cmake", "-S", REPO, "-B", BUILD] + generator + [
        "-DCMAKE_CXX_COMPILER=%s" % compiler,
        "-DPython_EXECUTABLE=%s" % python,
        "-DREPLICATION_WERROR=ON",
        "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
        "-DCMAKE_BUILD_TYPE=Debug",
    ]
    with open(log, "w") as handle:
        for command in (configure, ["cmake", "--build", BUILD]):
            handle.write("$ %s\n" % " ".join(command))
            handle.flush()
            status = subprocess.call(command, cwd=REPO, stdout=handle, stderr=subprocess.STDOUT)
            if status != 0:
                raise Failure("%s failed; see %s" % (command[1] if command[1] == "--build"
                                                     else "configure", log))
    with open(log) as handle:
        warnings = [line.rstrip() for line in handle if "warning:" in line]
    if warnings:
        raise Failure("clang++ warned: %s" % warnings[0])


def run_clang_tidy(clang_tidy):
    with open(os.path.join(BUILD, "compile_commands.json")) as handle:
        files = sorted({entry["file"] for entry in json.load(handle)
                        if os.path.realpath(entry["file"]).startswith(SOURCES + os.sep)})
    if not files:
        raise Failure("the compile database lists no source of src/replication")
    def tidy(path):
        return subprocess.run([clang_tidy, "--quiet", "-p", BUILD, path], cwd=REPO,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True)

    findings = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for path, result in zip(files, pool.map(tidy, files)):
            diagnostics = [line for line in result.stdout.splitlines()
                           if ": warning: " in line or ": error: " in line]
            findings.extend(diagnostics)
            if result.returncode != 0 and not diagnostics:
                raise Failure("clang-tidy failed on %s:\n%s%s" % (path, result.stdout,
                                                                   result.stderr))
            if result.stdout.strip():
                print(result.stdout.rstrip())
    return files, findings


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     epilog=__doc__.split("\n\n", 1)[1],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--python", default=sys.executable,
                        help="the interpreter whose headers the build uses (default: this one)")
    options = parser.parse_args(argv)
    start = time.time()
    try:
        compiler = ensure_clang()
        clang_tidy = ensure_clang_tidy()
        os.makedirs(os.path.dirname(BUILD), exist_ok=True)
        log = BUILD + ".log"
        configure_and_build(compiler, shutil.which(options.python) or options.python, log)
        say("lint: clang++ -Wall -Wextra -Wpedantic -Werror: no warnings (%.0f s)"
            % (time.time() - start))
        files, findings = run_clang_tidy(clang_tidy)
    except (Failure, OSError) as error:
        say("lint: FAILED: %s" % error)
        return 1
    if findings:
        say("lint: FAILED: clang-tidy: %d findings in %d files (%.0f s)"
            % (len(findings), len(files), time.time() - start))
        return 1
    say("lint: ok: clang-tidy: no findings in %d files (%.0f s)" % (len(files), time.time() - start))
    return 0


if __name__ == "__main__":
    sys.exit(main())
