#!/usr/bin/env python3
"""Builds the extension for this python3, imports it from the stand-in host and shows it.

Installs what is missing (Debian's build packages, a venv with the pinned numpy), builds
the extension with CMake, lays the stand-in host package out in build/demo/host with the
extension inside, and runs the registry report there through the real import system:
first the table of layer classes, replica classes and replicated properties, then the
module's three checks against the host.
"""
import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_tests  # noqa: E402  (the matrix driver: venvs, builds)

REPO = run_tests.REPO
DEMO = os.path.join(run_tests.BUILD, "demo")


# What the module is and what it binds, before the registry itself.
OVERVIEW = r"""
import quorvel.core_new.layers.replication as m
print(m.__doc__)
print("namespace, in the order the import bound it:")
print("  " + " ".join(k for k in vars(m) if not k.startswith("__") or k == "__test__"))
print()
"""


def this_interpreter():
    facts = run_tests.probe(sys.executable)
    if facts is None:
        raise run_tests.Failure("%s is not a CPython 3.6-3.13" % sys.executable)
    return run_tests.Interpreter("demo-3.%d" % facts["minor"], "pyenv", sys.executable, facts)


def stage(library):
    host = os.path.join(DEMO, "host")
    shutil.rmtree(host, ignore_errors=True)
    shutil.copytree(os.path.join(REPO, "host", "quorvel"), os.path.join(host, "quorvel"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(library, os.path.join(host, "quorvel", "core_new", "layers"))
    return host


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--no-install", action="store_true", help="install nothing")
    args = parser.parse_args(argv)
    os.makedirs(os.path.join(run_tests.BUILD, "logs"), exist_ok=True)
    interpreter = this_interpreter()
    log_path = os.path.join(run_tests.BUILD, "logs", interpreter.tag + ".log")
    try:
        if not args.no_install:
            run_tests.ensure_debian_packages()
        with open(log_path, "w") as log:
            run_tests.ensure_venv(interpreter.venv(), interpreter.path,
                                  interpreter.requirements(), False, not args.no_install, log)
            tools = run_tests.find_tools(not args.no_install)
            library = run_tests.build(interpreter, tools, run_tests.cores(), log)
    except run_tests.Failure as error:
        print("demo: %s (see %s)" % (error, run_tests.rel(log_path)), file=sys.stderr)
        return 1
    host = stage(library)
    print("built %s for Python %s; importing it from %s\n"
          % (run_tests.rel(library), interpreter.version, run_tests.rel(host)))
    env = run_tests.clean_environment()
    env["PYTHONPATH"] = host
    overview = subprocess.call([interpreter.venv_python(), "-c", OVERVIEW], env=env)
    env.pop("PYTHONPATH")
    report = [interpreter.venv_python(), os.path.join(REPO, "tools", "registry_report.py"),
              "--path", host]
    shown = subprocess.call(report + ["show"], env=env)
    print()
    checked = subprocess.call(report + ["check"], env=env)
    return overview or shown or checked


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
