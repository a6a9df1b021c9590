#!/usr/bin/env python3
"""Builds the extension for this python3, installs it beside the stand-in host and shows it.

Installs what is missing (a C++ compiler and the Python headers from Debian's packages; a venv
of this interpreter's own, keyed by its path, with the pinned numpy and the stand-in host
distribution from host/), builds the
extension with CMake, puts it into the host's installed layers package and runs the registry
report on that host through the real import system: first the module's docstring and
namespace, then the table of layer classes, replica classes and replicated properties, then
the module's three checks against the host. Each setup step prints a line as it starts and
its outcome with the time it took, so a first run is never silent.
"""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_tests  # noqa: E402  (the matrix driver: venvs, builds)

REPO = run_tests.REPO
DEMO = os.path.join(run_tests.BUILD, "demo")
# What building the extension for a Debian python3 needs; a pyenv python3 brings its own headers.
DEBIAN_PACKAGES = ("g++", "python3-dev", "python3-venv")


# What the module is and what it binds, before the registry itself.
OVERVIEW = r"""
import quorvel.core_new.layers.replication as m
print(m.__doc__)
print("namespace, in the order the import bound it:")
print("  " + " ".join(k for k in vars(m) if not k.startswith("__") or k == "__test__"))
print()
"""


def this_interpreter():
    """This interpreter, tagged demo-<its test matrix tag> so that each has a venv of its own."""
    interpreter = run_tests.Interpreter("demo", run_tests.KINDS[0], sys.executable, 0)
    facts = run_tests.probe(interpreter)
    if facts is None:
        raise run_tests.Failure("%s is not a CPython that the test matrix knows" % sys.executable)
    interpreter.learn(facts)
    real = os.path.realpath(sys.executable)
    tags = [i.tag for i in run_tests.candidates()
            if not i.root and os.path.realpath(i.path) == real]
    tag = tags[0] if tags else "3.%d-%s" % (
        facts["minor"], hashlib.sha256(real.encode()).hexdigest()[:8])
    interpreter.tag = "demo-" + tag
    return interpreter


# The host's build backend, installed into the venv so that the host installs offline.
FLIT_CORE = {6: "flit-core==3.9.0", 7: "flit-core==3.9.0"}
FLIT_CORE_LATEST = "flit-core==4.2.0"


def demo_requirements(interpreter):
    """A requirements file with the interpreter's pinned pip and numpy and the host's backend."""
    with open(interpreter.requirements()) as handle:
        pins = [line.strip() for line in handle if re.match(r"^(pip|numpy)\s*==", line)]
    pins.append(FLIT_CORE.get(interpreter.minor, FLIT_CORE_LATEST))
    path = os.path.join(DEMO, interpreter.tag + "-requirements.txt")
    os.makedirs(DEMO, exist_ok=True)
    with open(path, "w") as handle:
        handle.write("".join(pin + "\n" for pin in pins))
    return path


def install(interpreter, library, log):
    """Installs the stand-in host into the venv and the extension into its layers package."""
    python = interpreter.venv_python()
    command = [python, "-m", "pip", "install", "--disable-pip-version-check", "--no-index",
               "--no-build-isolation", "--no-deps", "--force-reinstall",
               os.path.join(REPO, "host")]
    if run_tests.run(command, log, timeout=600) != 0:
        raise run_tests.Failure("pip install ./host failed")
    site = run_tests.output([python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"])
    layers = os.path.join(site, "quorvel", "core_new", "layers")
    shutil.copy(library, layers)
    return os.path.join(layers, os.path.basename(library))


class Step(object):
    """Prints what a step does when it starts and how it ended, so a first run that spends a
    minute making a venv and building is not silent."""

    def __init__(self, text):
        self.text = text

    def __enter__(self):
        self.started = time.time()
        self.outcome = "done"
        print("demo: %s ..." % self.text, end=" ", flush=True)
        return self

    def __exit__(self, kind, error, traceback):
        print("%s in %.1f s" % ("failed" if kind else self.outcome, time.time() - self.started),
              flush=True)
        return False


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--no-install", action="store_true",
                        help="fetch nothing: no Debian packages, no downloads into the venv "
                             "(an earlier run made it); the host and the extension still go "
                             "into the venv, from this checkout")
    args = parser.parse_args(argv)
    os.makedirs(os.path.join(run_tests.BUILD, "logs"), exist_ok=True)
    try:
        interpreter = this_interpreter()
    except run_tests.Failure as error:
        print("demo: %s" % error, file=sys.stderr)
        return 1
    log_path = os.path.join(run_tests.BUILD, "logs", interpreter.tag + ".log")
    try:
        if not args.no_install:
            with Step("checking Debian's build packages (%s)" % " ".join(DEBIAN_PACKAGES)):
                run_tests.ensure_debian_packages(DEBIAN_PACKAGES)
        with open(log_path, "w") as log:
            with Step("venv %s with the pinned numpy" % run_tests.rel(interpreter.venv())) as step:
                step.outcome = run_tests.ensure_venv(
                    interpreter.venv(), interpreter.path, demo_requirements(interpreter), False,
                    not args.no_install, log)
            with Step("finding cmake and ninja"):
                tools = run_tests.find_tools(not args.no_install)
            with Step("building the extension in %s"
                      % run_tests.rel(interpreter.build_directory())):
                library = run_tests.build(interpreter, tools, run_tests.cores(), log)
            with Step("adding the stand-in host and the extension to the venv, from this "
                      "checkout"):
                installed = install(interpreter, library, log)
    except run_tests.Failure as error:
        print("demo: %s (see %s)" % (error, run_tests.rel(log_path)), file=sys.stderr)
        return 1
    print("built %s for Python %s; installed it beside the stand-in host as %s\n"
          % (run_tests.rel(library), interpreter.version, run_tests.rel(installed)))
    env = run_tests.clean_environment()
    overview = subprocess.call([interpreter.venv_python(), "-c", OVERVIEW], env=env)
    report = [interpreter.venv_python(), os.path.join(REPO, "tools", "registry_report.py")]
    shown = subprocess.call(report + ["show"], env=env)
    print()
    checked = subprocess.call(report + ["check"], env=env)
    return overview or shown or checked


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
