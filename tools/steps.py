"""The test driver's steps: commands run with their output in a log, stopped together when
the run is stopped, the one-line failure a step ends with, and the source date that builds
stamp into what they make. tools/run_tests.py, its Debian roots (tools/debian_roots.py) and
tools/build_wheels.py share them."""
import os
import shutil
import signal
import subprocess
import threading

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(REPO, "build")

PRINT_LOCK = threading.Lock()


def cores():
    """The cores this process may use (a container or taskset may allow fewer than exist)."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def say(text):
    with PRINT_LOCK:
        print(text, flush=True)


class Failure(Exception):
    """A step that failed; the message is the one-line reason."""


def rel(path):
    return os.path.relpath(path, REPO) if path.startswith(REPO) else path


def clean_environment():
    env = dict(os.environ)
    for name in ("PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "VIRTUAL_ENV", "PYTHONUSERBASE"):
        env.pop(name, None)
    return env


# The process groups that run() has started and not yet reaped, and whether the run is being
# stopped (an interrupt or a signal): then run() starts nothing more, so the threads of the
# matrix end soon after stop_processes() and the run's clean-up (the emulation) follows.
RUNNING = set()
RUNNING_GUARD = threading.Lock()
STOPPING = threading.Event()


def run(command, log, cwd=None, env=None, timeout=None):
    """Runs `command` with its output appended to `log`; returns the exit code."""
    log.write("$ %s\n" % " ".join(command))
    log.flush()
    with RUNNING_GUARD:
        if STOPPING.is_set():
            log.write("*** not started: the run is stopping\n")
            return -signal.SIGTERM
        process = subprocess.Popen(command, cwd=cwd, env=env or clean_environment(),
                                   stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT, start_new_session=True)
        RUNNING.add(process)
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        log.write("\n*** killed after %d s\n" % timeout)
        return None
    finally:
        with RUNNING_GUARD:
            RUNNING.discard(process)


def source_date_epoch(environ=None, directory=REPO):
    """(value, where it comes from) of SOURCE_DATE_EPOCH, the time every build tool stamps into
    what it makes: the caller's own (a whole number of seconds), else the time of the last
    commit of the checkout at `directory` (`git log -1 --format=%ct`, the committer's time, so
    a rebased or amended commit gets its new one); value None when neither is there (no git,
    as in a Debian root, or no commit). A value that is no whole number is refused, as the
    build tools would refuse it later."""
    environ = os.environ if environ is None else environ
    given = environ.get("SOURCE_DATE_EPOCH")
    if given is not None:
        if not given.strip().isdigit():
            raise Failure("SOURCE_DATE_EPOCH=%r is not a whole number of seconds since 1970"
                          % given)
        return given.strip(), "set by the caller"
    if shutil.which("git") is None:
        return None, "no git to read the last commit's time from"
    committed = output(["git", "-C", directory, "log", "-1", "--format=%ct"])
    if not committed or not committed.isdigit():
        return None, "no commit in %s to take the time of" % directory
    return committed, "the last commit's time"


def stop_processes():
    """Kills every process group run() started that is still running, and starts no more."""
    with RUNNING_GUARD:
        STOPPING.set()
        for process in RUNNING:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except OSError:
                pass


def stop_on_signals():
    """SIGTERM and SIGHUP end the run as Ctrl-C does, through the clean-up of main()."""
    def handler(number, frame):
        raise SystemExit(128 + number)
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, handler)


def output(command, timeout=120, env=None):
    """Returns the stripped stdout of `command`, or None if it cannot run or fails."""
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, universal_newlines=True,
                              timeout=timeout, env=env or clean_environment())
    except (OSError, subprocess.TimeoutExpired):
        return None
    return done.stdout.strip() if done.returncode == 0 else None


def ensure_debian_packages(packages):
    missing = [p for p in packages if output(
        ["dpkg-query", "-W", "-f=${Status}", p]) != "install ok installed"]
    if not missing:
        return
    if not shutil.which("apt-get"):
        raise Failure("missing Debian packages %s and no apt-get" % " ".join(missing))
    say("installing Debian packages: %s" % " ".join(missing))
    env = dict(clean_environment(), DEBIAN_FRONTEND="noninteractive")
    with open(os.path.join(BUILD, "logs", "apt.log"), "a") as log:
        for command in (["apt-get", "update", "-q"],
                        ["apt-get", "install", "-y", "-q", "--no-install-recommends"] + missing):
            if run(command, log, env=env, timeout=1200) != 0:
                raise Failure("%s failed: see build/logs/apt.log" % " ".join(command[:2]))
