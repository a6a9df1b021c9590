"""Debian roots: the Debian unstable trees that the test matrix takes interpreters from which
this machine's distribution lacks, one of this machine's architecture made by debootstrap
and one of an emulated architecture (arm64) extracted from apt's packages, and the
qemu-user emulation that runs the latter's programs. Each is made on first use under
~/.cache/quorvel-replication/, reused while its package list is unchanged and locked while a
run uses it; commands run inside one through in_root()."""
import collections
import fcntl
import glob
import hashlib
import io
import json
import os
import platform
import re
import shlex
import shutil
import stat
import subprocess
import tarfile
import threading
import time

from steps import (BUILD, REPO, Failure, clean_environment, ensure_debian_packages, output,
                   rel, run, say)

REQUIREMENTS = os.path.join(REPO, "requirements")
DEBIAN_MIRROR = "http://deb.debian.org/debian"
DEBIAN_KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                     "quorvel-replication")

# A Debian root of interpreters this machine's distribution lacks. name: what KINDS refer to;
# suite: the Debian suite debootstrap installs; packages: the file listing what apt installs
# into it (one package a line), whose content keys the cached root; directory: where it lives;
# arch: the Debian architecture of its programs, None for this machine's own, anything else
# run through qemu-user emulation (EMULATORS).
Root = collections.namedtuple("Root", "name suite packages directory arch")
ROOTS = {root.name: root for root in (
    Root("sid", "sid", os.path.join(REQUIREMENTS, "debian-sid.txt"),
         os.path.join(CACHE, "sid-root"), None),
    Root("sid-arm64", "sid", os.path.join(REQUIREMENTS, "debian-sid-arm64.txt"),
         os.path.join(CACHE, "sid-arm64-root"), "arm64"),
)}
# An emulated architecture: Debian's name for it -> what runs its programs here. machine: the
# name `uname -m` gives there, which names its entries; magic and mask: how the kernel's
# binfmt_misc knows its ELF programs (the header bytes, and which of them count); cpu: the
# processor qemu presents (QEMU_CPU), a real one rather than qemu's "max" of every extension.
# For aarch64 an Arm server core, Neoverse N1 (Armv8.2), which also starts programs about 15%
# faster than "max".
Emulator = collections.namedtuple("Emulator", "machine magic mask cpu")
EMULATORS = {"arm64": Emulator(
    "aarch64", "7f454c460201010000000000000000000200b700",
    "ffffffffffffff00fffffffffffffffffeffffff", "neoverse-n1")}
# The qemu-user that runs them: Debian 13's, whose code translation starts programs about 2.5
# times as fast as Debian 12's. Its package is fetched into the cache with apt and taken from
# there, so the machine's own qemu, if any, and its handlers stay as they are.
EMULATOR_SUITE = "trixie"
EMULATOR_PACKAGE = "qemu-user"
# Bump to make every cached root anew when the way they are made changes.
ROOT_FORMAT = "1"


ROOT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# What a command inside a root sees of this machine's environment, besides what the run sets.
ROOT_PASSED = ("CI", "TERM", "OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
ROOT_STAMP = ".quorvel-replication.stamp"
# A root's own build tools (its package list brings them).
ROOT_TOOLS = ("/usr/bin/cmake", "/usr/bin/ninja")
# What a root's commands see of this machine, each at its own path: the checkout, and the test
# directory when it lies outside it.
ROOT_BINDS = [REPO]


def root_environment(root=None, extra=None):
    env = {name: value for name, value in os.environ.items() if name in ROOT_PASSED}
    env.update(PATH=ROOT_PATH, HOME="/root", LANG="C.UTF-8")
    if root is not None and root.arch:
        env["QEMU_CPU"] = EMULATORS[root.arch].cpu
    env.update(extra or {})
    return env


def in_root(directory, command, cwd=None, binds=()):
    """`command` run with `chroot directory`, in a mount namespace of its own: /proc, a fresh
    /tmp and each of `binds` (at its own path) are mounted there for that command alone, and
    go with the namespace however the command ends, so runs sharing a root never see each
    other's mounts and nothing stays mounted after a failure."""
    quote = shlex.quote
    mounts = ["mount -t proc proc %s" % quote(directory + "/proc"),
              "mount -t tmpfs tmpfs %s" % quote(directory + "/tmp")]
    for path in binds:  # made after the fresh /tmp, where a checkout in /tmp needs its own
        mounts.append("mkdir -p %s && mount --bind %s %s"
                      % (quote(directory + path), quote(path), quote(directory + path)))
    script = " && ".join(mounts + ['exec chroot %s "$@"' % quote(directory)])
    inside = (["env", "-C", cwd] if cwd else []) + command
    return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script,
            "sh"] + inside


def root_packages(root):
    with open(root.packages) as handle:
        return [line.split("#")[0].strip() for line in handle if line.split("#")[0].strip()]


def root_stamp_text(root):
    with open(root.packages, "rb") as handle:
        digest = hashlib.sha256(handle.read()).hexdigest()
    stamp = {"format": ROOT_FORMAT, "suite": root.suite, "packages": digest}
    if root.arch:
        stamp.update(arch=root.arch, made="extracted")
    return json.dumps(stamp, sort_keys=True)


def root_machine(root):
    return EMULATORS[root.arch].machine if root.arch else platform.machine()


BINFMT = "/proc/sys/fs/binfmt_misc"
HANDLER_PREFIX = "quorvel-replication-"
# Where the runs of this machine meet to share a kernel-wide registration: one place for every
# checkout and cache directory.
MACHINE_LOCKS = "/run/lock" if os.path.isdir("/run/lock") else "/tmp"


def binfmt_bytes(hex_text):
    """Bytes given in hex as binfmt_misc's register file takes them: \\x escapes."""
    return "".join("\\x" + hex_text[i:i + 2] for i in range(0, len(hex_text), 2))


class Emulation(object):
    """The kernel's binfmt_misc handler that runs one architecture's programs through the
    cached qemu-user, registered while a run uses it and withdrawn when the run ends.

    The handler is this project's own (HANDLER_PREFIX + machine), registered after any other
    of the machine's, so the kernel takes it first; the others are left alone. The
    registration is kernel-wide, and runs on one machine share it, whatever checkout or cache
    they use: each holds a shared lock on MACHINE_LOCKS/<handler>.lock while it uses the
    handler, and the one that ends last (it alone gets the lock exclusively) withdraws it,
    and unmounts binfmt_misc if it was not mounted before. A run that is killed outright
    (SIGKILL) leaves the handler registered until the next run on the machine ends."""

    def __init__(self, arch):
        self.arch = arch
        self.emulator = EMULATORS[arch]
        self.handler = HANDLER_PREFIX + self.emulator.machine
        self.guard = threading.Lock()
        self.lock = None
        self.mounted_here = False

    def note(self, text):
        with open(os.path.join(BUILD, "logs", "emulation.log"), "a") as log:
            log.write(text + "\n")

    def registered(self):
        try:
            with open(os.path.join(BINFMT, self.handler)) as handle:
                return handle.readline().strip() == "enabled"
        except OSError:
            return False

    def write(self, path, text):
        """Writes to binfmt_misc, also while the run is stopping; False when the kernel refuses."""
        self.note("%s <- %s" % (path, text))
        try:
            with open(path, "w") as handle:
                handle.write(text)
            return True
        except OSError as error:
            self.note("*** %s" % error)
            return False

    def acquire(self, install):
        """Registers the handler (once per run); raises Failure when it cannot be."""
        with self.guard:
            if self.lock is not None:
                return
            qemu = ensure_emulator(self.emulator, install)
            lock = open(os.path.join(MACHINE_LOCKS, self.handler + ".lock"), "a")
            fcntl.flock(lock, fcntl.LOCK_SH)
            self.lock = lock
            self.mounted_here = not os.path.exists(os.path.join(BINFMT, "register"))
            if self.mounted_here and subprocess.call(
                    ["mount", "-t", "binfmt_misc", "binfmt_misc", BINFMT],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL) != 0:
                self.mounted_here = False
            if not self.registered():
                if os.path.exists(os.path.join(BINFMT, self.handler)):  # disabled: drop it
                    self.write(os.path.join(BINFMT, self.handler), "-1")
                # F: the kernel opens qemu now, so it runs inside a chroot too; P: the
                # program's argv[0] reaches it unchanged.
                self.write(os.path.join(BINFMT, "register"), ":%s:M::%s:%s:%s:FP" % (
                    self.handler, binfmt_bytes(self.emulator.magic),
                    binfmt_bytes(self.emulator.mask), qemu))
            if not self.registered():
                raise Failure("could not register the %s handler (%s): see %s"
                              % (self.handler, self.arch, "build/logs/emulation.log"))
            say("registered the %s handler for this run" % self.handler)

    def release(self):
        """Withdraws the handler unless another run still holds it."""
        with self.guard:
            if self.lock is None:
                return
            lock, self.lock = self.lock, None
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                say("left the %s handler registered: another run uses it" % self.handler)
                lock.close()
                return
            self.write(os.path.join(BINFMT, self.handler), "-1")
            if self.mounted_here:
                subprocess.call(["umount", BINFMT], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            lock.close()
            gone = not os.path.exists(os.path.join(BINFMT, self.handler))
            say("withdrew the %s handler" % self.handler
                + ("" if gone else " (still registered: see build/logs/emulation.log)"))


EMULATIONS = {arch: Emulation(arch) for arch in EMULATORS}


def release_emulations():
    for emulation in EMULATIONS.values():
        emulation.release()


def root_is_current(root):
    try:
        with open(os.path.join(root.directory, ROOT_STAMP)) as handle:
            return handle.read() == root_stamp_text(root)
    except OSError:
        return False


def remove_root(directory):
    """Deletes a root that is not in use; refuses one with anything mounted inside it."""
    if not os.path.lexists(directory):
        return
    with open("/proc/self/mountinfo") as handle:
        points = [line.split()[4] for line in handle]
    inside = [p for p in points if p == directory or p.startswith(directory + "/")]
    if inside:
        raise Failure("%s has mounts (%s): unmount them first" % (directory, inside[0]))
    shutil.rmtree(directory)


def apt_fetch(directory, arch, suite, packages, log):
    """Downloads `packages` of Debian `suite` for `arch`, with every package they need, into
    directory/var/cache/apt/archives; returns the paths of the .deb files.

    It is this machine's apt with a state of its own under `directory` (an empty dpkg
    database, so nothing counts as installed), checking the archive's signature with this
    machine's Debian keyring; the machine's own apt configuration is not touched."""
    for sub in ("etc/apt/apt.conf.d", "etc/apt/preferences.d", "etc/apt/sources.list.d",
                "var/lib/apt/lists/partial", "var/cache/apt/archives/partial", "var/lib/dpkg"):
        os.makedirs(os.path.join(directory, sub), exist_ok=True)
    status = os.path.join(directory, "var/lib/dpkg/status")
    open(status, "a").close()
    with open(os.path.join(directory, "etc/apt/sources.list"), "w") as handle:
        handle.write("deb [signed-by=%s] %s %s main\n" % (DEBIAN_KEYRING, DEBIAN_MIRROR, suite))
    options = ["-o", "Dir=" + directory, "-o", "Dir::State::status=" + status,
               "-o", "APT::Architecture=" + arch, "-o", "APT::Architectures=" + arch,
               "-o", "APT::Install-Recommends=false", "-o", "APT::Sandbox::User=root",
               "-o", "Debug::NoLocking=true",
               # An unstable archive's Release file can be past its Valid-Until date.
               "-o", "Acquire::Check-Valid-Until=false"]
    env = dict(clean_environment(), DEBIAN_FRONTEND="noninteractive")
    for command in (["apt-get"] + options + ["update", "-q"],
                    ["apt-get"] + options + ["install", "-y", "-q", "--download-only"]
                    + list(packages)):
        if run(command, log, env=env, timeout=1800) != 0:
            raise Failure("fetching %s packages (%s) failed: see %s"
                          % (suite, arch, rel(log.name)))
    return sorted(glob.glob(os.path.join(directory, "var/cache/apt/archives/*.deb")))


def unpack(deb, directory, log, members=()):
    """Extracts a .deb's files (or only `members`, as ./path) into `directory`, through the
    directory links already there (/bin -> usr/bin and the like), without running any of its
    scripts."""
    fields = output(["dpkg-deb", "-f", deb, "Package", "Version"]) or deb
    log.write("unpacking %s\n" % " ".join(line.split(": ", 1)[-1] for line in fields.splitlines()))
    log.flush()
    archive = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE,
                               stderr=log)
    extracted = subprocess.call(["tar", "-x", "--keep-directory-symlink", "-C", directory]
                                + list(members), stdin=archive.stdout, stdout=log, stderr=log)
    archive.stdout.close()
    if archive.wait() != 0 or extracted != 0:
        raise Failure("unpacking %s failed: see %s" % (os.path.basename(deb), rel(log.name)))


def control_script(deb, name):
    """The text of a .deb's maintainer script `name`, or "" when it has none."""
    data = subprocess.run(["dpkg-deb", "--ctrl-tarfile", deb], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        try:
            return archive.extractfile("./" + name).read().decode("utf-8", "replace")
        except KeyError:
            return ""


ALTERNATIVE = re.compile(r"--install\s+(/\S+)\s+([^\s$]+)\s+(/\S+)\s+(\d+)"
                         r"((?:\s+--slave\s+/\S+\s+\S+\s+/\S+)*)")
SLAVE = re.compile(r"--slave\s+(/\S+)\s+(\S+)\s+(/\S+)")


def alternatives_in(script):
    """The `update-alternatives --install` requests of a maintainer script, as (link, name,
    path, priority, [(link, name, path) of its slaves]); requests whose link or path the
    script computes ($variables) are left out."""
    # A line continued into a comment ends the command there, as the shell reads it.
    script = re.sub(r"\\\n\s*#[^\n]*", "\n", script).replace("\\\n", " ")
    found = []
    for match in ALTERNATIVE.finditer(script):
        link, name, path, priority, slaves = match.groups()
        if "$" not in link + path:
            found.append((link, name, path, int(priority), SLAVE.findall(slaves)))
    return found


def set_alternatives(directory, scripts, log):
    """Makes the links that the packages' postinst `scripts` ask update-alternatives for (cc,
    c++, libblas.so.3 and the like), as update-alternatives' automatic mode would: for each
    name its candidate of highest priority that the root holds, with its slave links."""
    best = {}
    for script in scripts:
        for link, name, path, priority, slaves in alternatives_in(script):
            if os.path.lexists(directory + path) and (name not in best
                                                      or priority > best[name][2]):
                best[name] = (link, path, priority, slaves)

    def place(link, name, path):
        chosen = os.path.join(directory, "etc/alternatives", name)
        if os.path.lexists(chosen):
            os.remove(chosen)
        os.symlink(path, chosen)
        if not os.path.lexists(directory + link):
            os.makedirs(os.path.dirname(directory + link), exist_ok=True)
            os.symlink("/etc/alternatives/" + name, directory + link)
        log.write("alternative %s: %s -> %s\n" % (name, link, path))

    os.makedirs(os.path.join(directory, "etc/alternatives"), exist_ok=True)
    for name, (link, path, _, slaves) in sorted(best.items()):
        place(link, name, path)
        for slave in slaves:
            if os.path.lexists(directory + slave[2]):
                place(*slave)


# What a root's programs expect of /dev (the commands mount /proc and /tmp themselves).
DEVICES = (("null", 1, 3), ("zero", 1, 5), ("full", 1, 7), ("random", 1, 8),
           ("urandom", 1, 9), ("tty", 5, 0))


def finish_extracted_root(directory, log):
    """What the packages' scripts would have set up that the entries use: the system's users
    and groups, /etc/hosts, the CA bundle that pip loads even offline, and /dev."""
    for name in ("passwd", "group"):
        shutil.copy(os.path.join(directory, "usr/share/base-passwd", name + ".master"),
                    os.path.join(directory, "etc", name))
    with open(os.path.join(directory, "etc/hosts"), "w") as handle:
        handle.write("127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n")
    certificates = sorted(glob.glob(os.path.join(directory, "usr/share/ca-certificates/*/*.crt")))
    os.makedirs(os.path.join(directory, "etc/ssl/certs"), exist_ok=True)
    with open(os.path.join(directory, "etc/ssl/certs/ca-certificates.crt"), "w") as bundle:
        for path in certificates:
            with open(path) as handle:
                bundle.write(handle.read().rstrip("\n") + "\n")
    dev = os.path.join(directory, "dev")
    for sub in ("pts", "shm"):
        os.makedirs(os.path.join(dev, sub), exist_ok=True)
    for name, major, minor in DEVICES:
        path = os.path.join(dev, name)
        if not os.path.exists(path):
            os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(major, minor))
            os.chmod(path, 0o666)
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                         ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
        if not os.path.lexists(os.path.join(dev, name)):
            os.symlink(target, os.path.join(dev, name))
    log.write("set up /etc/passwd, /etc/group, /etc/hosts, %d CA certificates and /dev\n"
              % len(certificates))


def byte_compile(root, directory, log, install):
    """Compiles the root's Python modules for each of its interpreters, as Debian's
    packages do when they are configured, with the same CPython version of the native sid
    root: the same bytecode, made in seconds rather than in most of an hour of emulation.
    The tests start their fresh interpreters with PYTHONDONTWRITEBYTECODE, so without these
    every start under emulation would compile numpy anew."""
    native = ROOTS["sid"]
    ensure_root(native, install)
    for python in sorted(glob.glob(os.path.join(directory, "usr/bin/python3.[0-9]*"))):
        name = os.path.basename(python)
        if not re.match(r"^python3\.\d+$", name):
            continue
        sources = [os.path.join(directory, "usr/lib", name),
                   os.path.join(directory, "usr/lib/python3/dist-packages")]
        if os.path.exists(os.path.join(native.directory, "usr/bin", name)):
            # The root seen at its own path inside the native one; the modules' recorded
            # file names are the paths inside the root.
            command = in_root(native.directory, ["/usr/bin/" + name], binds=[directory]) + [
                "-m", "compileall", "-s", directory, "-p", "/"] + sources
        else:  # that version is not in the native root: compile it under emulation, slowly
            command = in_root(directory, ["/usr/bin/" + name, "-m", "compileall"]
                              + [path[len(directory):] for path in sources])
        # A few modules of the packages are not meant to compile (examples, templates):
        # compileall says so in the log and goes on, and so does this.
        run(command + ["-q", "-j", "0"], log, env=root_environment(root), timeout=1800)
    log.write("byte-compiled\n")


def make_root(root, log, install):
    """Makes `root` anew beside the old one and puts it in the old one's place."""
    # The stamp names the list as it was read here, so a list edited meanwhile makes it anew.
    stamp, packages = root_stamp_text(root), root_packages(root)
    fresh = root.directory + ".new"
    remove_root(fresh)
    if root.arch:
        make_extracted_root(root, fresh, packages, log, install)
    else:
        make_bootstrapped_root(root, fresh, packages, log)
    with open(os.path.join(fresh, ROOT_STAMP), "w") as handle:
        handle.write(stamp)
    remove_root(root.directory)
    os.rename(fresh, root.directory)


def make_bootstrapped_root(root, fresh, packages, log):
    """A root of this machine's architecture, as debootstrap makes it, checked by apt."""
    ensure_debian_packages(("debootstrap",))
    env = root_environment(root, {"DEBIAN_FRONTEND": "noninteractive"})
    # Whatever debootstrap mounts in the new root stays in a mount namespace of its own.
    steps = [["unshare", "--mount", "--propagation", "private", "--", "debootstrap",
              "--variant=minbase", "--include=" + ",".join(packages), root.suite, fresh]]
    # Then apt itself checks that every listed package is installed with its dependencies.
    # An unstable archive's Release file can be past its Valid-Until date.
    steps += [in_root(fresh, command) for command in (
        ["apt-get", "update", "-q", "-o", "Acquire::Check-Valid-Until=false"],
        ["apt-get", "install", "-y", "-q", "--no-install-recommends"] + packages,
        ["apt-get", "clean"])]
    for command in steps:
        if run(command, log, env=env, timeout=3600) != 0:
            raise Failure("making the %s root failed: see build/logs/%s-root.log"
                          % (root.name, root.name))
    versions = output(in_root(fresh, ["dpkg-query", "-W", "-f=${Package} ${Version}\n"]
                              + packages), env=env)
    log.write("\ninstalled:\n%s\n" % versions)


def make_extracted_root(root, fresh, packages, log, install):
    """A root of an emulated architecture, made without emulating its package scripts:
    configuring packages under emulation (dpkg, the shell, byte-compiling) took half an hour
    of one core. apt resolves the listed packages and the essential ones; their files are
    extracted here natively; then what their scripts would have done that the entries rely
    on: the alternatives, users and groups, /dev, the linker's cache and the bytecode. The
    root has no dpkg database, so nothing is installed into it later: a new list makes it
    anew."""
    os.makedirs(fresh)
    for name in ("bin", "sbin", "lib"):  # the merged /usr, before any package's files land
        os.makedirs(os.path.join(fresh, "usr", name))
        os.symlink("usr/" + name, os.path.join(fresh, name))
    debs = apt_fetch(fresh, root.arch, root.suite, packages + ["?essential"], log)
    for deb in debs:
        unpack(deb, fresh, log)
    set_alternatives(fresh, [control_script(deb, "postinst") for deb in debs], log)
    finish_extracted_root(fresh, log)
    if run(in_root(fresh, ["/sbin/ldconfig"]), log, env=root_environment(root), timeout=600) != 0:
        raise Failure("ldconfig in the %s root failed: see %s" % (root.name, rel(log.name)))
    byte_compile(root, fresh, log, install)
    shutil.rmtree(os.path.join(fresh, "var/cache/apt/archives"))
    shutil.rmtree(os.path.join(fresh, "var/lib/apt/lists"))


def ensure_emulator(emulator, install):
    """The path of the cached qemu-user for `emulator`, fetched on first use."""
    directory = os.path.join(CACHE, "%s-%s" % (EMULATOR_PACKAGE, EMULATOR_SUITE))
    qemu = os.path.join(directory, "usr/bin/qemu-" + emulator.machine)
    if os.access(qemu, os.X_OK):
        return qemu
    if not install:
        raise Failure("no %s in %s (run without --no-install)" % (EMULATOR_PACKAGE, directory))
    os.makedirs(CACHE, exist_ok=True)
    with open(os.path.join(CACHE, "emulator.lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.access(qemu, os.X_OK):
            return qemu
        fresh = directory + ".new"
        shutil.rmtree(fresh, ignore_errors=True)
        with open(os.path.join(BUILD, "logs", "emulation.log"), "a") as log:
            host = output(["dpkg", "--print-architecture"]) or "amd64"
            debs = apt_fetch(os.path.join(fresh, "apt"), host, EMULATOR_SUITE,
                             [EMULATOR_PACKAGE], log)
            # Of its emulators (about 500 MB), only those of EMULATORS.
            unpack(next(d for d in debs if os.path.basename(d).startswith(EMULATOR_PACKAGE + "_")),
                   fresh, log, ["./usr/bin/qemu-" + e.machine for e in EMULATORS.values()])
        shutil.rmtree(os.path.join(fresh, "apt"))
        shutil.rmtree(directory, ignore_errors=True)
        os.rename(fresh, directory)
    if not os.access(qemu, os.X_OK):
        raise Failure("%s of Debian %s has no %s" % (EMULATOR_PACKAGE, EMULATOR_SUITE, qemu))
    return qemu


# Open lock files: a shared lock on a root's lock file, held until the run ends, keeps any
# other run from replacing that root while this one uses it.
HELD_LOCKS = []


def ensure_root(root, install):
    """Makes `root` when it is missing or its package list changed; returns "cached" or "made".
    An emulated root's handler is registered first: making the root needs it, and so does
    every command run in it."""
    if root.arch:
        EMULATIONS[root.arch].acquire(install)
    os.makedirs(CACHE, exist_ok=True)
    lock = open(root.directory + ".lock", "a")
    state = "cached"
    while True:
        fcntl.flock(lock, fcntl.LOCK_SH)
        if root_is_current(root):
            HELD_LOCKS.append(lock)
            return state
        fcntl.flock(lock, fcntl.LOCK_UN)
        if not install:
            lock.close()
            raise Failure("the %s root %s is missing or stale (run without --no-install)"
                          % (root.name, root.directory))
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            if not root_is_current(root):
                say("making the %s root %s" % (root.name, root.directory))
                started = time.time()
                with open(os.path.join(BUILD, "logs", root.name + "-root.log"), "w") as log:
                    make_root(root, log, install)
                say("made the %s root in %.0f s" % (root.name, time.time() - started))
                state = "made"
        except OSError as error:
            lock.close()  # and so unlocks it
            raise Failure("making the %s root failed: %s" % (root.name, error))
        except BaseException:
            lock.close()
            raise
        fcntl.flock(lock, fcntl.LOCK_UN)
