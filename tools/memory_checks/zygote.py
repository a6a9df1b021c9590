"""Processes forked from a quiet point of the worker, one a run, and how a run ended badly.

Every run's process is forked from a zygote, so that each run starts from the same state, down
to the free lists, whatever ran before it. A crashed run's C stack is read from its core file
with gdb, where gdb is there.
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

from .common import Failure

# A run's process that writes nothing for this long is taken to hang (a run takes milliseconds).
IDLE_TIMEOUT = 5


def read_exactly(fd, count):
    data = b""
    while len(data) < count:
        chunk = os.read(fd, count - len(data))
        if not chunk:
            raise EOFError("the request ended early")
        data += chunk
    return data


class Zygote(object):
    """A process forked at a quiet point, from which every run's process is forked in turn: each
    run starts from the same state, down to the free lists whose contents decide which
    allocation is the (N + 1)-th, whatever ran before it. A run is a request {"body": name,
    ...}: bodies[name](request, write) runs in the run's process, where write(record) sends a
    JSON record back."""

    def __init__(self, directory, bodies):
        import gc
        self.bodies = bodies
        self.directory = directory  # each run's stderr and core file are left in a directory here
        if hasattr(gc, "freeze"):
            gc.freeze()  # what is there now stays out of the collections of every run
        self.requests_read, self.requests_write = os.pipe()
        self.results_read, self.results_write = os.pipe()
        sys.stdout.flush()
        sys.stderr.flush()
        self.pid = os.fork()
        if self.pid == 0:
            self.serve()
        os.close(self.requests_read)
        os.close(self.results_write)
        # What the first runs make once (the bound methods, caches of the modules they use) is
        # made before the sweeps.
        for _ in range(2):
            self.run({"body": "nothing"})

    def serve(self):
        """The zygote's loop: one byte a run, then the run's process, its number and its status
        on the results pipe; the same work each time, so that its own state does not drift."""
        status = 0
        try:
            os.close(self.requests_write)
            os.close(self.results_read)
            devnull = os.open(os.devnull, os.O_RDWR)
            os.dup2(devnull, 0)
            os.dup2(devnull, 1)
            while os.read(self.requests_read, 1):
                pid = os.fork()
                if pid == 0:
                    self.child()
                os.write(self.results_write, b"P%d\n" % pid)
                _, ended = os.waitpid(pid, 0)
                os.write(self.results_write, b"S%d\n" % ended)
        except BaseException:
            status = 70
        os._exit(status)

    def child(self):
        import json
        import resource
        import traceback
        status = 0
        try:
            size = int(read_exactly(self.requests_read, 10))
            request = json.loads(read_exactly(self.requests_read, size).decode())
            os.chdir(request["dir"])
            errors = os.open("stderr", os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
            os.dup2(errors, 1)
            os.dup2(errors, 2)
            hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
            resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))

            def write(record):
                os.write(self.results_write, (json.dumps(record) + "\n").encode())

            self.bodies[request["body"]](request, write)
        except BaseException:
            traceback.print_exc()
            status = 70
        finally:
            sys.stderr.flush()
            os._exit(status)

    def run(self, request, timeout=IDLE_TIMEOUT):
        """Runs `request` in a process of its own: returns its records, and None or a dict
        describing how it ended badly (a signal, an exit status, no output for `timeout`
        seconds), with the end of its stderr and, where gdb can read its core file, its C
        stack."""
        import json
        import select
        import signal
        directory = tempfile.mkdtemp(dir=self.directory)
        payload = json.dumps(dict(request, dir=directory)).encode()
        os.write(self.requests_write, b"g" + b"%010d" % len(payload) + payload)
        records, pending, pid, status, problem = [], b"", None, None, None
        while status is None:
            ready, _, _ = select.select([self.results_read], [], [], timeout)
            if not ready:
                if pid is None or (problem is not None and problem.get("killed")):
                    raise Failure("the zygote does not answer")
                if problem is None:
                    # faulthandler writes where it waits, and the core file shows it in C.
                    os.kill(pid, signal.SIGABRT)
                    problem = {"outcome": "hang", "got": "no output for %d s" % timeout}
                else:
                    os.kill(pid, signal.SIGKILL)
                    problem["killed"] = True
                continue
            chunk = os.read(self.results_read, 1 << 16)
            if not chunk:
                raise Failure("the zygote has ended")
            pending += chunk
            lines = pending.split(b"\n")
            pending = lines.pop()
            for line in lines:
                if line.startswith(b"P"):
                    pid = int(line[1:])
                elif line.startswith(b"S"):
                    status = int(line[1:])
                elif line:
                    records.append(json.loads(line.decode()))
        if problem is None and status != 0:
            problem = {"outcome": "crash", "got": "killed by signal %d" % os.WTERMSIG(status)
                       if os.WIFSIGNALED(status) else "exit status %d" % os.WEXITSTATUS(status)}
        if problem is not None:
            with open(os.path.join(directory, "stderr"), errors="replace") as handle:
                problem["traceback"] = handle.read()[-3000:]
            cores = glob.glob(os.path.join(directory, "core*"))
            stack = c_stack(cores[0]) if cores else None
            if problem["outcome"] == "hang":
                # faulthandler lists the frames innermost first: where it waited.
                waiting = re.search(r'File "(.*?)", line (\d+) in (\S+)', problem["traceback"])
                if waiting:
                    problem["got"] += ", in %s (%s)" % (waiting.group(3), waiting.group(1))
                    problem["frames"] = [[waiting.group(1), waiting.group(3),
                                          int(waiting.group(2))]]
            elif stack:
                problem["got"] += " in " + " < ".join(function for function, _ in stack[:3])
            if stack:
                problem["cstack"] = stack
        shutil.rmtree(directory, ignore_errors=True)
        return records, problem

    def close(self):
        os.close(self.requests_write)
        os.waitpid(self.pid, 0)
        os.close(self.results_read)


def c_stack(core):
    """The innermost frames of the C stack in a core file, as gdb reads them, or None."""
    if shutil.which("gdb") is None:
        return None
    try:
        text = subprocess.check_output(
            ["gdb", "-q", "-batch", "-ex", "bt 40", os.path.realpath(sys.executable), core],
            stderr=subprocess.STDOUT, universal_newlines=True, timeout=120)
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired, OSError):
        return None
    return parse_c_stack(text) or None


# A frame of gdb's backtrace: its number, the function (whose name may hold spaces, as in
# "ns::(anonymous namespace)::f"), up to the " (" of its arguments, and its file or object.
GDB_FRAME = re.compile(r"#(\d+)\s+(?:0x[0-9a-f]+ in )?(.+?) \(.*\)(?: at (\S+)| from (\S+))?$")


def parse_c_stack(text):
    """[[function, file or object], ...] of a gdb backtrace, innermost first, from beyond the
    signal handler when there is one (faulthandler's raises the signal again)."""
    lines = text.splitlines()
    handler = [i for i, line in enumerate(lines) if "<signal handler called>" in line]
    stack, seen = [], set()
    for line in lines[handler[-1] + 1 if handler else 0:]:
        found = GDB_FRAME.match(line.strip())
        if found and found.group(1) not in seen:  # gdb may print the first frame twice
            seen.add(found.group(1))
            stack.append([found.group(2), found.group(3) or found.group(4) or ""])
    return stack
