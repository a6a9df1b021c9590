"""What the checks share: the module's names, the build of the extension, the staged host."""
import os
import shutil
import subprocess

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LAYERS = os.path.join("quorvel", "core_new", "layers")
MODULE = "quorvel.core_new.layers.replication"
# The pure-Python module bench/replication_py.py, staged beside the extension under this name.
TWIN = MODULE + "_py"


class Failure(Exception):
    pass


def run(command, log, env=None, cwd=REPO):
    """Runs `command` with its output appended to `log`; returns the exit status."""
    with open(log, "a") as handle:
        handle.write("$ %s\n" % " ".join(command))
        handle.flush()
        return subprocess.call(command, cwd=cwd, env=env, stdout=handle,
                               stderr=subprocess.STDOUT)


def build(python, build_dir, log, sanitize):
    """Configures and builds the extension for `python`; returns the path of the module."""
    cache = os.path.join(build_dir, "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache) as handle:
            if "Python_EXECUTABLE:UNINITIALIZED=%s\n" % python not in handle.read():
                # configured for another interpreter: start afresh
                shutil.rmtree(build_dir)
                os.makedirs(build_dir)
                open(log, "w").close()
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    configure = ["cmake", "-S", REPO, "-B", build_dir] + generator + [
        "-DPython_EXECUTABLE=%s" % python,
        "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
        "-DREPLICATION_SANITIZE=%s" % ("ON" if sanitize else "OFF"),
    ]
    if run(configure, log) != 0 or run(["cmake", "--build", build_dir], log) != 0:
        raise Failure("build failed, see %s" % log)
    suffix = subprocess.check_output(
        [python, "-c", "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"],
        universal_newlines=True).strip()
    module = os.path.join(build_dir, "replication" + suffix)
    if not os.path.exists(module):
        raise Failure("no %s after the build" % module)
    return module


def interpreter(python):
    """The interpreter's own path (sys.executable), so that a launcher script is not traced."""
    return subprocess.check_output([python, "-c", "import sys; print(sys.executable)"],
                                   universal_newlines=True).strip()


def stage_host(root, module):
    """Copies the stand-in host to `root` with `module` in its layers; returns the copy's path."""
    shutil.copytree(os.path.join(REPO, "host", "quorvel"), os.path.join(root, "quorvel"),
                    ignore=shutil.ignore_patterns("__pycache__", "*.so"))
    shutil.copy(module, os.path.join(root, LAYERS))
    return os.path.join(root, LAYERS, os.path.basename(module))


def fresh_log(build_dir):
    """Makes `build_dir` and an empty check.log in it; returns the log's path."""
    os.makedirs(build_dir, exist_ok=True)
    log = os.path.join(build_dir, "check.log")
    open(log, "w").close()
    return log
