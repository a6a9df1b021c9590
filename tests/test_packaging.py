"""The type stub against the built module, what `cmake --install` and the wheel carry, and the
repaired wheel installed beside the host distribution in a fresh venv.

mypy's stubtest and mypy itself run where mypy is importable; the wheel is built where
scikit-build-core, flit_core (the host's backend) and auditwheel are importable (without build
isolation, so nothing is downloaded).
"""
import ast
import glob
import importlib.util
import json
import os
import platform
import re
import shutil
import site as site_module
import subprocess
import sys
import sysconfig
import tarfile
import textwrap
import time
import zipfile

import pytest

from conftest import EXTENSION, LAYERS, MODULE, REPO, load_tool, stage_host

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

STUB = "replication.pyi"

# numpy before 1.20 ships no type information; the stub's `import numpy` must not fail
# the check on the interpreters that only have such a numpy.
MYPY_CONFIG = """\
[mypy]

[mypy-numpy]
ignore_missing_imports = True
"""

# The platform part of a wheel tag built here: linux_x86_64, linux_aarch64 (in the emulated root).
PLATFORM_TAG = sysconfig.get_platform().replace("-", "_").replace(".", "_")
MACHINE = PLATFORM_TAG[len("linux_"):]

# Set by the import system or by module execution, never declared in a stub.
IMPORT_SYSTEM_NAMES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__",
                       "__file__", "__builtins__", "__cached__"}


def mypy_available():
    return importlib.util.find_spec("mypy") is not None


needs_mypy = pytest.mark.skipif(not mypy_available(), reason="mypy is not importable")


@pytest.fixture
def typed_tree(tmp_path):
    """A staged host with a mypy config; returns (root, config path)."""
    root = stage_host(str(tmp_path / "tree"))
    config = str(tmp_path / "mypy.ini")
    with open(config, "w") as handle:
        handle.write(MYPY_CONFIG)
    return root, config


def run_in(root, arguments):
    environment = dict(os.environ, PYTHONPATH=root, PYTHONDONTWRITEBYTECODE="1")
    result = subprocess.run([sys.executable] + arguments, cwd=root, env=environment,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            universal_newlines=True, timeout=600)
    return result.returncode, result.stdout


def stubtest(root, config):
    return run_in(root, ["-m", "mypy.stubtest", "--mypy-config-file", config, MODULE])


def stub_path(root):
    return os.path.join(root, LAYERS, STUB)


def edit_stub(root, old, new):
    with open(stub_path(root)) as handle:
        text = handle.read()
    assert old in text, old
    with open(stub_path(root), "w") as handle:
        handle.write(text.replace(old, new))


def declared_names(stub_text):
    """Module-level names a stub declares: imported-as, assigned, annotated, defined."""
    names = set()
    for node in ast.parse(stub_text).body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            names.update(alias.asname for alias in node.names if alias.asname)
        elif isinstance(node, ast.Assign):
            names.update(target.id for target in node.targets if isinstance(target, ast.Name))
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
    return names


def module_names(module):
    return set(vars(module)) - IMPORT_SYSTEM_NAMES


class TestStagedTree:
    def test_stub_sits_beside_the_extension(self, tmp_path):
        layers = os.path.join(stage_host(str(tmp_path)), LAYERS)
        names = os.listdir(layers)
        assert [name for name in names if re.match(r"replication\..*\.so$", name)]
        assert STUB in names

    def test_stub_declares_every_name_the_module_binds(self, replication):
        """The module's namespace, host names from its star imports included, is the stub's.

        stubtest skips names a stub re-exports from other modules, so this compares the names
        themselves; private helpers of the stub (type aliases) are the only extra ones.
        """
        with open(os.path.join(os.path.dirname(replication.__file__), STUB)) as handle:
            declared = declared_names(handle.read())
        expected = module_names(replication)
        assert "LayerReplica" in expected
        stub_only = {name for name in declared - expected if name.startswith("_")}
        assert declared - stub_only == expected
        assert not stub_only & set(vars(replication))


@needs_mypy
class TestStubtest:
    def test_stub_matches_the_built_module(self, typed_tree):
        status, output = stubtest(*typed_tree)
        assert status == 0, output

    @pytest.mark.parametrize("old, new, reported", [
        ("class_list: Sequence[type]", "classes: Sequence[type]",
         "_assert_subclasses_come_first"),
        ("REPLICA_TO_BASE_MAP: Dict[str, type]\n", "",
         "REPLICA_TO_BASE_MAP is not present in stub"),
        ("type: _TypeSpec, default: Any) -> None", "type: _TypeSpec) -> None",
         "ReplicatedProperty.__init__"),
        ("__test__: Dict[str, Any]\n", "", "__test__ is not present in stub"),
    ], ids=["renamed parameter", "missing map", "missing constructor parameter",
            "missing __test__"])
    def test_stub_drift_is_caught(self, typed_tree, old, new, reported):
        root, config = typed_tree
        edit_stub(root, old, new)
        status, output = stubtest(root, config)
        assert status != 0
        assert reported in output

    def test_checkers_see_the_attributes_and_signatures(self, typed_tree):
        """mypy flags exactly the lines marked `# error` in a client of the module."""
        root, config = typed_tree
        client = textwrap.dedent("""\
            from quorvel.core_new.layers import replication
            from quorvel.core_new.layers.replication import np, namedtuple, ReplicatedProperty
            from quorvel.core_new.layers.replication import ClassificationLayer, RLLayerReplica

            rows = replication.REPLICATED_PROPERTIES_TABLE[ClassificationLayer]
            names = [row.name.upper() for row in rows]
            base = replication.REPLICA_TO_BASE_MAP["RLLayerReplica"]
            replica = replication.BASE_TO_REPLICA_MAP[base]
            shape = np.empty(()).shape
            record = ReplicatedProperty("alpha", (int, float), -1)
            record = ReplicatedProperty(name="alpha", type=int, default=lambda _: {})
            replication._assert_subclasses_come_first([RLLayerReplica], "label")
            replication._assert_base_classes_have_all_properties(
                replication.BASE_TO_REPLICA_MAP, replication.REPLICATED_PROPERTIES_TABLE)
            replication._assert_replica_classes_have_all_arguments(
                base_to_replica_map={}, replicated_properties_table={})
            replication.__test__.clear()

            ReplicatedProperty("alpha", int)  # error
            ReplicatedProperty("alpha", int, 0, 1)  # error
            replication._assert_subclasses_come_first([int])  # error
            replication._assert_base_classes_have_all_properties(table={}, classes={})  # error
            replication.REPLICA_TO_BASE_MAP[ClassificationLayer]  # error
            rows[0].name + 1  # error
            replication.REPLICATED_PROPERTIES_TABLE = []  # error
            replication.no_such_attribute  # error
        """)
        with open(os.path.join(root, "client.py"), "w") as handle:
            handle.write(client)
        status, output = run_in(root, ["-m", "mypy", "--config-file", config,
                                       "--no-error-summary", "client.py"])
        flagged = {int(number) for number in re.findall(r"^client\.py:(\d+): error", output,
                                                        re.MULTILINE)}
        expected = {number for number, line in enumerate(client.splitlines(), 1)
                    if line.endswith("# error")}
        assert flagged == expected, output
        assert status == 1


def elf_facts(path):
    """(NEEDED entries, whether a symbol table is left, defined dynamic symbols) of a .so."""
    from elftools.elf.dynamic import DynamicSection
    from elftools.elf.elffile import ELFFile
    with open(path, "rb") as handle:
        elf = ELFFile(handle)
        needed = [tag.needed for section in elf.iter_sections()
                  if isinstance(section, DynamicSection)
                  for tag in section.iter_tags() if tag.entry.d_tag == "DT_NEEDED"]
        exported = sorted(symbol.name for symbol in elf.get_section_by_name(".dynsym").iter_symbols()
                          if symbol["st_shndx"] != "SHN_UNDEF" and symbol.name)
        return needed, elf.get_section_by_name(".symtab") is not None, exported


needs_elftools = pytest.mark.skipif(importlib.util.find_spec("elftools") is None,
                                    reason="pyelftools is not importable")


def cmake_of(build_dir):
    """The cmake that configured `build_dir`, or None."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as handle:
            cache = handle.read()
    except OSError:
        return None
    match = re.search(r"^CMAKE_COMMAND:INTERNAL=(.*)$", cache, re.MULTILINE)
    return match.group(1) if match and os.access(match.group(1), os.X_OK) else None


@needs_elftools
@pytest.mark.skipif(cmake_of(os.path.dirname(EXTENSION)) is None,
                    reason="the extension was not built in a CMake build directory")
def test_cmake_install_puts_a_stripped_extension_and_its_stub_into_the_layers_package(tmp_path):
    build_dir = os.path.dirname(EXTENSION)
    result = subprocess.run([cmake_of(build_dir), "--install", build_dir, "--prefix",
                             str(tmp_path)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            universal_newlines=True, timeout=300)
    assert result.returncode == 0, result.stdout
    layers = tmp_path / LAYERS
    assert sorted(os.listdir(str(layers))) == sorted([os.path.basename(EXTENSION), STUB])
    needed, symbol_table, exported = elf_facts(str(layers / os.path.basename(EXTENSION)))
    assert (symbol_table, exported) == (False, ["PyInit_replication"])
    assert "libc.so.6" in needed


BUILD_WHEELS = os.path.join(REPO, "tools", "build_wheels.py")
WHEEL_TOOLS = ("scikit_build_core", "flit_core", "auditwheel", "elftools")
needs_wheel_tools = pytest.mark.skipif(
    any(importlib.util.find_spec(name) is None for name in WHEEL_TOOLS)
    or hasattr(sys, "gettotalrefcount"),
    reason="one of %s is not importable, or this is a debug build (wheels are built with "
           "release builds)" % ", ".join(WHEEL_TOOLS))


needs_backend = pytest.mark.skipif(
    importlib.util.find_spec("scikit_build_core") is None or hasattr(sys, "gettotalrefcount"),
    reason="scikit-build-core is not importable, or this is a debug build (wheels are built "
           "with release builds)")


def clean_environment(**extra):
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV")}
    environment.update(PYTHONDONTWRITEBYTECODE="1", PYTHONNOUSERSITE="1", **extra)
    return environment


def checked_run(command, cwd=None, timeout=900, **environ):
    result = subprocess.run(command, cwd=cwd, env=clean_environment(**environ),
                            stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, universal_newlines=True, timeout=timeout)
    assert result.returncode == 0, "%s\n%s" % (" ".join(command), result.stdout)
    return result.stdout


# The entries that test the abi3 build test its wheel too: the cp312-abi3 one.
ABI3 = EXTENSION.endswith(".abi3.so")
# A free-threaded build has an ABI of its own ("t").
WHEEL_ABI = "cp312-abi3" if ABI3 else "cp3{0}-cp3{0}{1}".format(sys.version_info[1],
                                                                 "t" if FREE_THREADED else "")
WHEEL_EXTENSION = "replication" + (".abi3.so" if ABI3 else sysconfig.get_config_var("EXT_SUFFIX"))


def expected_source_date():
    """The SOURCE_DATE_EPOCH that tools/build_wheels.py stamps into a wheel built now: the
    suite's own (run_tests.py passes the last commit's time to every entry), else the last
    commit's time; None where neither is known (no git, as in a Debian root)."""
    return load_tool("steps").source_date_epoch()[0]


def build_with_the_tool(dist, epoch):
    """Builds and repairs this interpreter's wheel (its version-specific one, or the cp312-abi3
    one where the suite tests the abi3 build) and, where SDIST_HERE, makes the sdist with
    tools/build_wheels.py into `dist`; returns (the wheel's path, its tag, the tool's output).
    The sdist is the one .tar.gz beside the wheel (sdist_beside). `epoch` (when not None) is
    handed to the tool as SOURCE_DATE_EPOCH, so a commit made meanwhile changes no build."""
    # --only naming this interpreter's version keeps it: --only filters --python's list too.
    out = checked_run([sys.executable, BUILD_WHEELS, "--python", sys.executable,
                       "--only", "3.%d" % sys.version_info[1], "--no-build-isolation",
                       "--no-install", "--dist", dist] + ["--abi3"] * ABI3
                      + ["--no-sdist"] * (not SDIST_HERE),
                      **({} if epoch is None else {"SOURCE_DATE_EPOCH": epoch}))
    rows = [re.split(r" {2,}", line) for line in out.splitlines() if line.endswith(" KiB")]
    paths = []
    for relpath, tag, size in rows:
        paths.append(os.path.join(REPO, relpath) if not os.path.isabs(relpath) else relpath)
        assert size == "%.1f KiB" % (os.path.getsize(paths[-1]) / 1024.0)
    with open(os.path.join(REPO, "VERSION")) as handle:
        sdist = "quorvel_replication-%s.tar.gz" % handle.read().strip()
    # The wheel's row first, then the sdist's.
    assert [(os.path.basename(path), tag) for path, (_, tag, _) in zip(paths, rows)][1:] == [
        (sdist, "sdist")] * SDIST_HERE
    assert sorted(os.listdir(dist)) == sorted(os.path.basename(path) for path in paths)
    return paths[0], rows[0][1], out


# What the sdist and a second build of the host wheel hold does not depend on the machine:
# they are made and compared where the suite runs natively (x86_64) and git lists the
# checkout's files for the sdist. Not in the aarch64 entries, whose emulation makes each
# Python start and each archive slow, nor in a Debian root, which has no git: there the
# backend would walk all of build/ for the sdist.
SDIST_HERE = MACHINE == "x86_64" and shutil.which("git") is not None
needs_sdist_here = pytest.mark.skipif(
    not SDIST_HERE, reason="the sdist is made and checked on x86_64 where git is")


def sdist_beside(wheel):
    sdist, = glob.glob(os.path.join(os.path.dirname(wheel), "*.tar.gz"))
    return sdist


@pytest.fixture(scope="module")
def wheel_build(tmp_path_factory):
    """The fixture's one build with tools/build_wheels.py: (path, tag, the tool's output, the
    SOURCE_DATE_EPOCH it should have used)."""
    epoch = expected_source_date()
    return build_with_the_tool(str(tmp_path_factory.mktemp("dist")), epoch) + (epoch,)


@pytest.fixture(scope="module")
def repaired_wheel(wheel_build):
    """(path, tag) of the wheel that tools/build_wheels.py builds and repairs for this Python."""
    return wheel_build[:2]


def zip_differences(first, second):
    """What differs between two zip files, entry by entry: order, names, dates, modes, data."""
    def facts(info):
        return info.date_time, oct(info.external_attr >> 16), info.CRC, info.compress_size

    with zipfile.ZipFile(first) as one, zipfile.ZipFile(second) as other:
        ones, others = one.infolist(), other.infolist()
    if [i.filename for i in ones] != [i.filename for i in others]:
        return ["entries %s != %s" % ([i.filename for i in ones], [i.filename for i in others])]
    return ["%s: %s != %s" % (a.filename, facts(a), facts(b))
            for a, b in zip(ones, others) if facts(a) != facts(b)]


@needs_wheel_tools
class TestWheel:
    def test_repaired_to_a_manylinux_tag_of_this_interpreter_and_machine(self, repaired_wheel):
        _, tag = repaired_wheel
        match = re.match(r"^{0}-(manylinux\w+_{1})\.(manylinux_\d+_\d+_{1})$".format(
            WHEEL_ABI, MACHINE), tag)
        assert match, tag
        # The README names the tags the wheels repair to on each machine.
        with open(os.path.join(REPO, "README.md")) as handle:
            readme = handle.read()
        for name in match.groups():
            assert "`%s`" % name[:-len("_" + MACHINE)] in readme, name

    def test_holds_the_extension_and_a_partial_stub_package_only(self, repaired_wheel):
        with zipfile.ZipFile(repaired_wheel[0]) as archive:
            names = archive.namelist()
            marker = archive.read("quorvel-stubs/py.typed")
            metadata = archive.read(next(n for n in names if n.endswith(".dist-info/METADATA")))
            scripts = archive.read(next(n for n in names
                                        if n.endswith(".dist-info/entry_points.txt")))
            licenses = [archive.read(n) for n in names
                        if n.endswith(".dist-info/licenses/LICENSE")]
        # auditwheel's archive lists the directories too.
        payload = sorted(name for name in names
                         if ".dist-info/" not in name and not name.endswith("/"))
        assert payload == sorted([
            LAYERS + "/" + WHEEL_EXTENSION,
            "quorvel-stubs/core_new/layers/" + STUB,
            "quorvel-stubs/py.typed",
            "quorvel_replication_report.py",
        ])
        assert marker == b"partial\n"
        assert "quorvel-replication-report = quorvel_replication_report:main" in scripts.decode()
        with open(os.path.join(REPO, "LICENSE"), "rb") as handle:
            assert licenses == [handle.read()]
        with open(os.path.join(REPO, "VERSION")) as handle:
            version = handle.read().strip()
        metadata = metadata.decode()
        for field in ("Version: " + version, "License-Expression: Apache-2.0",
                      "License-File: LICENSE", "Requires-Dist: numpy>=1.21"):
            assert re.search("^%s$" % re.escape(field), metadata, re.MULTILINE), field
        assert re.search(r"^Requires-Python: >=3\.8$", metadata, re.MULTILINE)
        assert "Classifier: Operating System :: POSIX :: Linux" in metadata
        # Version classifiers promise only what pip can install.
        minors = re.findall(r"^Classifier: Programming Language :: Python :: 3\.(\d+)$",
                            metadata, re.MULTILINE)
        assert all(int(minor) >= 8 for minor in minors), minors

    def test_long_description_is_the_readme_for_users_without_relative_links(
            self, repaired_wheel):
        with zipfile.ZipFile(repaired_wheel[0]) as archive:
            metadata = archive.read(next(n for n in archive.namelist()
                                         if n.endswith(".dist-info/METADATA"))).decode()
        headers, description = metadata.split("\n\n", 1)
        assert "Description-Content-Type: text/markdown" in headers.splitlines()
        with open(os.path.join(REPO, "README.md")) as handle:
            assert_a_description_for_an_index_page(description, handle.read())

    def test_extension_is_stripped_links_libc_and_exports_the_entry_point_alone(
            self, repaired_wheel, tmp_path):
        with zipfile.ZipFile(repaired_wheel[0]) as archive:
            library, = [n for n in archive.namelist() if n.endswith(".so")]
            archive.extract(library, str(tmp_path))
        needed, symbol_table, exported = elf_facts(str(tmp_path / library))
        assert needed == ["libc.so.6"]
        assert (symbol_table, exported) == (False, ["PyInit_replication"])

    def test_installs_beside_the_host_distribution_and_uninstalls_alone(
            self, repaired_wheel, tmp_path):
        """The stand-in host from `pip install ./host`, the wheel beside it, checks from elsewhere.

        The venv reaches numpy and the host's build backend through a .pth file that names
        this interpreter's site-packages, so nothing is downloaded.
        """
        python, site, pip = fresh_venv(str(tmp_path / "venv"))
        install = pip + ["install", "--no-index", "--no-build-isolation"]
        elsewhere = str(tmp_path / "elsewhere")
        os.makedirs(elsewhere)

        checked_run(install + [os.path.join(REPO, "host")])
        host_files = tree_digest(os.path.join(site, "quorvel"))
        assert os.path.join("core_new", "layers", "replicas.py") in host_files
        checked_run(install + [repaired_wheel[0]])

        out = checked_run([python, "-c", CHECKS_FROM_INSTALLED], cwd=elsewhere)
        assert out.splitlines() == [os.path.join(site, LAYERS, WHEEL_EXTENSION),
                                    "checks passed"]
        if mypy_available():
            assert_typed_for_clients(python, elsewhere, str(tmp_path / "mypy-cache"))
        # The report tool comes with the wheel, as a command of the venv.
        command = os.path.join(os.path.dirname(python), "quorvel-replication-report")
        with open(os.path.join(REPO, "VERSION")) as handle:
            version = handle.read().strip()
        out = checked_run([command, "check"], cwd=elsewhere)
        assert out.splitlines() == [
            "host %s, extension %s (version %s)" % (os.path.join(site, "quorvel"),
                                                    os.path.join(site, LAYERS, WHEEL_EXTENSION),
                                                    version),
            "no violations: the three checks pass for 11 layer classes"]
        assert checked_run([command, "--version"]) == "quorvel-replication-report %s\n" % version

        checked_run(pip + ["uninstall", "--yes", "quorvel-replication"])
        assert tree_digest(os.path.join(site, "quorvel")) == host_files
        assert not os.path.exists(os.path.join(site, "quorvel-stubs"))
        assert not os.path.exists(command)
        assert not os.path.exists(os.path.join(site, "quorvel_replication_report.py"))
        out = checked_run([python, "-c", HOST_WITHOUT_EXTENSION], cwd=elsewhere)
        assert out.splitlines() == ["ModuleNotFoundError", "LayerReplica"]

    def test_says_what_it_builds_before_it_starts_and_each_wheel_as_it_is_done(self,
                                                                                wheel_build):
        lines = wheel_build[2].splitlines()
        plan = next(n for n, line in enumerate(lines)
                    if line.startswith("1 wheel%s to build into "
                                       % (" and the sdist" * SDIST_HERE)))
        assert lines[plan + 1].split() == [MACHINE, WHEEL_ABI, platform.python_version(),
                                           sys.executable]
        # The table at the end names the file as the line said when it was done.
        table = next(n for n, line in enumerate(lines) if line.endswith(" KiB"))
        shown = lines[table].split()[0]
        done = next(n for n, line in enumerate(lines)
                    if line.startswith("[%s %s] built %s in " % (MACHINE, WHEEL_ABI, shown)))
        assert plan < done < table

    def test_every_entry_is_dated_at_the_source_date(self, wheel_build):
        """build_wheels takes SOURCE_DATE_EPOCH from the caller or the last commit, and both the
        backend's wheel and auditwheel's rewritten one date their entries with it; a zip keeps
        a time to two seconds, in UTC as both write it."""
        path, _, out, epoch = wheel_build
        if epoch is None:
            pytest.skip("no SOURCE_DATE_EPOCH and no git to read the last commit's time from")
        assert "SOURCE_DATE_EPOCH=%s (" % epoch in out
        moment = time.gmtime(int(epoch))
        expected = tuple(moment[:5]) + (moment.tm_sec - moment.tm_sec % 2,)
        with zipfile.ZipFile(path) as archive:
            dates = {info.filename: info.date_time for info in archive.infolist()}
        assert dates == dict.fromkeys(dates, expected)

    def test_a_second_build_gives_the_same_bytes(self, wheel_build, tmp_path):
        """The same commit built again, in another build directory, into another dist/: the
        repaired wheel is byte for byte the first (the extension, the archive's order, its
        entries' dates and modes), and so is the sdist."""
        first, _, _, epoch = wheel_build
        if epoch is None:
            pytest.skip("no SOURCE_DATE_EPOCH and no git: the wheels carry their build's time")
        second, _, _ = build_with_the_tool(str(tmp_path / "dist"), epoch)
        assert os.path.basename(second) == os.path.basename(first)
        with open(first, "rb") as one, open(second, "rb") as other:
            same = one.read() == other.read()
        assert same, zip_differences(first, second)
        if SDIST_HERE:
            with open(sdist_beside(first), "rb") as one, \
                    open(sdist_beside(second), "rb") as other:
                assert one.read() == other.read()

    @needs_sdist_here
    def test_the_sdist_is_dated_at_the_source_date_and_builds_nothing_of_its_own(
            self, wheel_build):
        """Every member of the sdist carries the source date, with normalised owners and
        modes, and it holds the sources and the backend's in-tree part, no build output."""
        path, _, out, epoch = wheel_build
        if epoch is None:
            pytest.skip("no SOURCE_DATE_EPOCH and no git to read the last commit's time from")
        with tarfile.open(sdist_beside(path)) as archive:
            members = archive.getmembers()
        top = os.path.basename(sdist_beside(path))[:-len(".tar.gz")]
        names = {member.name[len(top) + 1:] for member in members}
        assert {"PKG-INFO", "pyproject.toml", "VERSION", "LICENSE", "CMakeLists.txt",
                "backend/replication_build_backend.py",
                "backend/replication_long_description.py",
                "src/replication/replication.pyi"} <= names
        assert not [name for name in names if name.startswith(("build/", "dist/"))]
        assert {member.mtime for member in members} == {int(epoch)}
        assert {(member.uid, member.gid, member.uname, member.gname)
                for member in members} == {(0, 0, "", "")}
        assert {member.mode for member in members if member.isfile()} <= {0o644, 0o755}


def fresh_venv(venv):
    """A venv without pip that reaches this interpreter's packages (numpy, the build backends)
    through a .pth file, so nothing is downloaded; returns (its python, its site-packages, the
    pip command that installs into it)."""
    checked_run([sys.executable, "-m", "venv", "--without-pip", venv])
    python = os.path.join(venv, "bin", "python")
    site = checked_run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"]).strip()
    # Debian's own interpreters keep their packages outside purelib, in dist-packages.
    with open(os.path.join(site, "test-dependencies.pth"), "w") as handle:
        handle.write("".join(path + "\n" for path in
                             [sysconfig.get_paths()["purelib"]] + site_module.getsitepackages()
                             if os.path.isdir(path)))
    pip = [sys.executable, "-m", "pip", "--python", python, "--disable-pip-version-check",
           "--no-input"]
    return python, site, pip


def tree_digest(root):
    """{relative path: content} of every file under `root`, bytecode caches left out."""
    found = {}
    for directory, subdirectories, files in os.walk(root):
        subdirectories[:] = [name for name in subdirectories if name != "__pycache__"]
        for name in files:
            path = os.path.join(directory, name)
            with open(path, "rb") as handle:
                found[os.path.relpath(path, root)] = handle.read()
    return found


CHECKS_FROM_INSTALLED = """
import inspect, warnings
from quorvel.core_new.layers import replication as m
warnings.simplefilter("ignore", DeprecationWarning)  # inspect.getargspec on 3.6-3.10
m._assert_subclasses_come_first(list(m.BASE_TO_REPLICA_MAP), "BASE_TO_REPLICA_MAP")
m._assert_base_classes_have_all_properties(m.BASE_TO_REPLICA_MAP, m.REPLICATED_PROPERTIES_TABLE)
m._assert_replica_classes_have_all_arguments(m.BASE_TO_REPLICA_MAP, m.REPLICATED_PROPERTIES_TABLE)
print(m.__file__)
print("checks passed")
"""

HOST_WITHOUT_EXTENSION = """
try:
    import quorvel.core_new.layers.replication
except ImportError as error:
    print(type(error).__name__)
from quorvel.core_new.layers.replicas import LayerReplica
print(LayerReplica.__name__)
"""


def assert_typed_for_clients(python, directory, cache):
    """mypy, reading the venv's packages, knows the module's names and types."""
    client = textwrap.dedent("""\
        from quorvel.core_new.layers.replication import LayerReplica, REPLICATED_PROPERTIES_TABLE
        from quorvel.core_new.layers.replication import ClassificationLayer, ReplicatedProperty
        rows = REPLICATED_PROPERTIES_TABLE[ClassificationLayer]
        names = [row.name.upper() for row in rows]
        assert issubclass(LayerReplica, object)
        count: str = len(rows)  # error
        ReplicatedProperty("alpha", int)  # error
    """)
    with open(os.path.join(directory, "client.py"), "w") as handle:
        handle.write(client)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--python-executable", python, "--cache-dir", cache,
         "--no-error-summary", "client.py"], cwd=directory, env=clean_environment(),
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True, timeout=600)
    flagged = {int(n) for n in re.findall(r"^client\.py:(\d+): error", result.stdout, re.MULTILINE)}
    expected = {n for n, line in enumerate(client.splitlines(), 1) if line.endswith("# error")}
    assert flagged == expected, result.stdout


@pytest.mark.skipif(importlib.util.find_spec("scikit_build_core") is None
                    or shutil.which("cmake") is None,
                    reason="scikit-build-core is not importable or cmake is not on PATH")
@pytest.mark.skipif(sys.version_info < (3, 12),
                    reason="an interpreter older than 3.12 builds its own version-specific wheel")
@pytest.mark.skipif(FREE_THREADED, reason="a free-threaded 3.14 has no limited API to build for")
def test_abi3_wheel_holds_a_limited_api_extension_that_works_here(tmp_path):
    """wheel.py-api=cp312 makes one cp312-abi3 wheel whose extension is built for the stable
    ABI of 3.12: it runs the checks on this interpreter, exports the entry point alone and
    (where abi3audit is installed) references nothing outside the stable ABI of 3.12."""
    out = str(tmp_path / "wheels")
    checked_run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps",
                 "--no-cache-dir", "-C", "wheel.py-api=cp312", "-w", out, REPO])
    wheel, = glob.glob(os.path.join(out, "*.whl"))
    assert os.path.basename(wheel).endswith("-cp312-abi3-%s.whl" % PLATFORM_TAG)
    extension = LAYERS + "/replication.abi3.so"
    root = stage_host(str(tmp_path / "tree"))
    for staged in glob.glob(os.path.join(root, LAYERS, "replication*.so")):
        os.remove(staged)
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        info = archive.read(next(n for n in names if n.endswith(".dist-info/WHEEL"))).decode()
        assert [name for name in names if name.endswith(".so")] == [extension]
        assert re.findall(r"^Tag: (.*)$", info, re.MULTILINE) == ["cp312-abi3-" + PLATFORM_TAG]
        archive.extract(extension, root)
    status, output = run_in(root, ["-c", CHECKS_FROM_INSTALLED])
    assert (status, output.splitlines()) == (0, [os.path.join(root, extension),
                                                 "checks passed"]), output
    if importlib.util.find_spec("elftools") is not None:
        _, symbol_table, exported = elf_facts(os.path.join(root, extension))
        assert (symbol_table, exported) == (False, ["PyInit_replication"])
    if importlib.util.find_spec("abi3audit") is not None:
        status, output = run_in(root, ["-m", "abi3audit", "--report", "--strict", wheel])
        audit, = json.loads(output)["specs"][wheel]["wheel"]
        result = audit["result"]
        assert (result["is_abi3"], result["non_abi3_symbols"]) == (True, []), output
        assert result["computed"] == "3.12", output  # nothing newer than 3.12 is needed


def test_the_backend_brings_a_cmake_that_builds_the_abi3_extension():
    """pyproject.toml's cmake.version admits no CMake that CMakeLists.txt refuses for the
    limited API, so the backend fetches a newer one instead of taking the machine's old one."""
    with open(os.path.join(REPO, "CMakeLists.txt")) as handle:
        needed = re.search(r"if\(CMAKE_VERSION VERSION_LESS (\d+)\.(\d+)\)\n\s*message\(FATAL_ERROR "
                           r"\"a limited-API build", handle.read()).groups()
    assert load_tool("build_wheels").backend_cmake_minimum() >= tuple(int(n) for n in needed)


def pyproject_string(key):
    """The value of the one-line string setting `key` in pyproject.toml (either quoting)."""
    with open(os.path.join(REPO, "pyproject.toml")) as handle:
        match = re.search(r"""^%s = (?:'([^']*)'|"([^"]*)")$""" % re.escape(key), handle.read(),
                          re.MULTILINE)
    assert match, key
    return match.group(1) if match.group(1) is not None else match.group(2)


def load_backend(name):
    """A module of backend/, the build backend's in-tree part."""
    return load_tool(name, os.path.join(REPO, "backend", name + ".py"))


# Lines of VERSION: the release and development forms in canonical PEP 440 spelling, and
# spellings that PEP 440 reads as the same or as something else (which the metadata would
# then not keep as written), or that name no release at all.
VERSION_LINES = [
    ("0.1.0", True), ("0.2.0.dev0", True), ("10.0.12.dev34", True),
    ("0.2", False), ("0.2.0dev0", False), ("0.2.0.dev", False), ("0.2.0-dev0", False),
    ("0.02.0", False), ("0.2.0.dev01", False), ("0.2.0rc1", False), ("0.2.0.post1", False),
    ("v0.2.0", False), ("0.2.0+local", False), ("0.2.0 ", False),
]


class TestVersionRule:
    """VERSION holds a release or a development version of the next one, and every reader
    takes the same lines (docs/versioning.md)."""

    def test_pyproject_takes_the_canonical_forms_alone(self):
        regex = pyproject_string("metadata.version.regex")
        # As the backend's regex provider reads the file.
        taken = [(line, bool(re.search(regex, line + "\n", re.MULTILINE)))
                 for line, _ in VERSION_LINES]
        assert taken == VERSION_LINES
        assert not re.search(regex, "0.2.0\n\n", re.MULTILINE)

    def test_cmake_takes_the_same_lines(self, tmp_path):
        cmake = cmake_of(os.path.dirname(EXTENSION)) or shutil.which("cmake")
        if cmake is None:
            pytest.skip("no cmake here")
        with open(os.path.join(REPO, "CMakeLists.txt")) as handle:
            regex, = re.findall(r'^if\(NOT REPLICATION_VERSION MATCHES ("[^"]*")\)$',
                                handle.read(), re.MULTILINE)
        script = str(tmp_path / "versions.cmake")
        # Each line as a bracket argument, kept exactly (a -D value loses trailing blanks).
        with open(script, "w") as handle:
            handle.write('foreach(line IN ITEMS %s)\n'
                         '  if(line MATCHES %s)\n'
                         '    message("${line}|${CMAKE_MATCH_1}")\n'
                         '  endif()\n'
                         'endforeach()\n' % (" ".join("[==[%s]==]" % line
                                                       for line, _ in VERSION_LINES), regex))
        result = subprocess.run([cmake, "-P", script],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                universal_newlines=True, timeout=60)
        assert result.returncode == 0, result.stdout
        # The release part is what CMake's project() takes as its version.
        assert result.stdout.splitlines() == ["%s|%s" % (line, line.split(".dev")[0])
                                              for line, taken in VERSION_LINES if taken]

    def test_the_forms_taken_are_canonical_and_ordered_as_the_rule_needs(self):
        version = pytest.importorskip("packaging.version")
        for line, taken in VERSION_LINES:
            if taken:
                assert str(version.Version(line)) == line
        ordered = ["0.1.0", "0.2.0.dev0", "0.2.0.dev1", "0.2.0", "0.3.0.dev0"]
        assert sorted(reversed(ordered), key=version.Version) == ordered

    def test_the_checkout_holds_a_version_of_that_form(self):
        with open(os.path.join(REPO, "VERSION")) as handle:
            text = handle.read()
        assert re.search(pyproject_string("metadata.version.regex"), text, re.MULTILINE), text


def relative_links(text):
    """Link targets in Markdown `text` that name no scheme: inline links and images,
    reference definitions and HTML attributes."""
    targets = re.findall(r"\]\(([^()\s]+)\)", text)
    targets += re.findall(r"^ {0,3}\[[^\]]+\]:\s*(\S+)", text, re.MULTILINE)
    targets += re.findall(r"""(?:href|src)\s*=\s*["']([^"']*)["']""", text)
    return [target for target in targets if not re.match(r"^[A-Za-z][A-Za-z0-9+.-]*:", target)]


def readme_headings(text):
    return re.findall(r"^## (.*)$", text, re.MULTILINE)


class TestLongDescription:
    """The provider in backend/ that makes the wheel's and sdist's long description."""

    @pytest.fixture
    def provider(self):
        return load_backend("replication_long_description")

    @pytest.mark.parametrize("text, expected", [
        ("see [docs/testing.md](docs/testing.md).", "see docs/testing.md."),
        ("[Developing beside a host](#developing-beside-a-host)", "Developing beside a host"),
        ("[`cmake --install` into a host tree](#x), [b](c.md#d)",
         "`cmake --install` into a host tree, b"),
        ("the [docs](https://example.org/docs) and [mail](mailto:a@example.org)",
         "the [docs](https://example.org/docs) and [mail](mailto:a@example.org)"),
        ("![the layout](docs/layout.png)", "the layout"),
        ("```\nquorvel-replication-report [--path DIR] [x](y)\n```\n[x](y)\n",
         "```\nquorvel-replication-report [--path DIR] [x](y)\n```\nx\n"),
    ], ids=["path", "anchor", "code in the text, two links", "schemes kept", "image",
            "fenced code kept"])
    def test_relative_links_become_their_text(self, provider, text, expected):
        assert provider.without_relative_links(text) == expected

    @pytest.mark.parametrize("text", [
        "# t\n<!-- a -->\n## Contributing\n",
        "# t\n<!-- b -->\n<!-- a -->\n",
        "<!-- a -->\n<!-- b -->\n<!-- a -->\n<!-- b -->\n",
    ], ids=["no end marker", "end before start", "markers twice"])
    def test_a_readme_without_its_two_markers_in_order_is_refused(self, provider, text):
        with pytest.raises(ValueError, match="must hold"):
            provider.long_description(text, "<!-- a -->", "<!-- b -->")

    def test_the_readme_leaves_out_its_contributors_part_alone(self, provider, monkeypatch):
        """With pyproject.toml's settings: every section of README.md but Contributing, the
        License after it included, and no relative link."""
        settings = {key: pyproject_string("metadata.readme." + key)
                    for key in ("input", "omit-start", "omit-end")}
        with open(os.path.join(REPO, "README.md")) as handle:
            readme = handle.read()
        monkeypatch.chdir(REPO)  # where the backend runs its providers
        readme_field = provider.dynamic_metadata("readme", settings)
        assert readme_field["content-type"] == "text/markdown"
        assert_a_description_for_an_index_page(readme_field["text"], readme)


def assert_a_description_for_an_index_page(description, readme):
    assert readme_headings(description) == [
        heading for heading in readme_headings(readme) if heading != "Contributing"]
    assert "## License" in description
    assert relative_links(description) == []
    assert "<!--" not in description


@needs_backend
class TestAbi3Refusal:
    """The backend in backend/ refuses a stable-ABI build that scikit-build-core would turn
    into a version-specific wheel."""

    @pytest.fixture
    def backend(self):
        return load_backend("replication_build_backend")

    @pytest.mark.parametrize("py_api, version, free_threaded, reason", [
        ("cp312", (3, 11), False,
         "CPython 3.11 cannot build it: the limited API of 3.12 needs CPython 3.12 or later"),
        ("cp312", (3, 14), True,
         "CPython 3.14t cannot build it: a free-threaded CPython has no abi3 to build for; "
         "its own wheel is cp314t"),
        ("cp315t", (3, 15), False, "only a free-threaded CPython builds for the free-threaded"),
        ("cp312", (3, 12), False, None),
        ("cp312", (3, 15), False, None),
        ("cp315.cp315t", (3, 15), True, None),
        ("py3", (3, 11), False, None),
        ("", (3, 14), True, None),
    ], ids=["older", "free-threaded", "abi3t without free threading", "3.12", "later",
            "both ABIs, free-threaded", "pure", "none asked"])
    def test_why_a_stable_abi_build_cannot_be_made(self, backend, py_api, version,
                                                   free_threaded, reason):
        refusal = backend.abi3_refusal(py_api, version, free_threaded, "cpython")
        if reason is None:
            assert refusal is None
        else:
            assert refusal.startswith("quorvel-replication: wheel.py-api=%s asks for a "
                                      "stable-ABI wheel, and " % py_api)
            assert reason in refusal
            assert refusal.endswith(", or leave wheel.py-api out for this interpreter's own "
                                    "wheel.")

    @pytest.mark.parametrize("config_settings, environ, expected", [
        ({"wheel.py-api": "cp312"}, {}, "cp312"),
        ({"skbuild.wheel.py-api": "cp312"}, {}, "cp312"),
        ({"wheel.py_api": ["cp313", "cp312"]}, {}, "cp312"),
        (None, {"SKBUILD_WHEEL_PY_API": "cp312"}, "cp312"),
        ({"build-dir": "build/x"}, {}, ""),
    ], ids=["-C", "prefixed", "repeated, underscored", "environment", "none"])
    def test_the_request_is_read_as_the_backend_reads_it(self, backend, config_settings,
                                                         environ, expected):
        assert backend.requested_py_api(config_settings, environ) == expected

    @pytest.mark.skipif(sys.version_info >= (3, 12) and not FREE_THREADED,
                        reason="this interpreter builds the abi3 wheel")
    def test_pip_wheel_stops_before_building_and_says_why(self, tmp_path):
        out = str(tmp_path / "wheels")
        result = subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation",
                                 "--no-deps", "--no-cache-dir",
                                 "--config-settings", "wheel.py-api=cp312",
                                 "-w", out, REPO], env=clean_environment(),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                universal_newlines=True, timeout=300)
        assert result.returncode != 0
        text = " ".join(result.stdout.split())
        assert ("quorvel-replication: wheel.py-api=cp312 asks for a stable-ABI wheel, and "
                "CPython 3.%d%s cannot build it" % (sys.version_info[1],
                                                    "t" if FREE_THREADED else "")) in text
        assert "Configuring CMake" not in text
        assert not os.path.exists(out) or os.listdir(out) == []


def test_the_test_extra_holds_what_the_suite_imports():
    """Every module outside the standard library and tests/ that the suite imports at module
    level (where a failed import fails or skips tests) comes with the distribution or its
    test extra."""
    if sys.version_info < (3, 11):
        pytest.skip("tomllib and sys.stdlib_module_names came with 3.11")
    import tomllib
    with open(os.path.join(REPO, "pyproject.toml"), "rb") as handle:
        project = tomllib.load(handle)["project"]
    declared = {re.match(r"[A-Za-z0-9_.-]+", requirement).group(0).lower()
                for requirement in project["dependencies"]
                + project["optional-dependencies"]["test"]}
    tests = os.path.dirname(os.path.abspath(__file__))
    local = {name[:-len(".py")] for name in os.listdir(tests) if name.endswith(".py")}
    imported = set()
    for path in glob.glob(os.path.join(tests, "*.py")):
        with open(path) as handle:
            body = ast.parse(handle.read()).body
        statements = body + [inner for node in body if isinstance(node, ast.Try)
                             for inner in node.body]
        for node in statements:
            if isinstance(node, ast.Import):
                imported.update(alias.name.split(".")[0] for alias in node.names)
            elif isinstance(node, ast.ImportFrom) and node.level == 0:
                imported.add(node.module.split(".")[0])
    third_party = imported - set(sys.stdlib_module_names) - local
    assert {"numpy", "pytest", "hypothesis"} <= third_party
    assert third_party <= declared, third_party - declared


class TestBuildWheelsRefusals:
    def test_only_filters_the_interpreters_given_with_python(self):
        other = "3.%d" % (sys.version_info[1] + 1)
        result = subprocess.run([sys.executable, BUILD_WHEELS, "--python", sys.executable,
                                 "--only", other, "--no-install"], env=clean_environment(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                universal_newlines=True, timeout=300)
        assert (result.returncode, result.stdout) == (1, "")
        assert result.stderr == (
            "build_wheels: no interpreter to build with: --only %s matches none of %s-%s (3.%d)\n"
            % (other, os.path.basename(sys.executable), platform.python_version(),
               sys.version_info[1]))

    @pytest.mark.parametrize("minor, reason", [
        (7, "no release of the build backend that runs on 3.7 writes the package's license "
            "metadata"),
        (6, "no release of the build backend runs on 3.6"),
    ])
    def test_a_skipped_interpreter_is_named_with_its_reason(self, minor, reason):
        tool = load_tool("build_wheels")
        version = "3.%d" % minor
        old = tool.run_tests.Interpreter(version, tool.run_tests.KINDS[0],
                                         "/opt/bin/python" + version, minor)
        chosen, skipped = tool.builders([old])
        assert chosen == []
        assert tool.no_builder_reason([old], [old], [version], skipped) == (
            "no interpreter to build with: %s (/opt/bin/python%s) skipped: %s; build it "
            "with CMake (see README)" % (version, version, reason))

    def test_the_docstring_names_the_oldest_version_that_pyproject_admits(self):
        """--help prints the docstring's first line: its 3.X+ follows requires-python."""
        tool = load_tool("build_wheels")
        oldest = re.search(r"\bevery CPython 3\.(\d+)\+ ", tool.__doc__.split("\n\n")[0])
        assert oldest and int(oldest.group(1)) == tool.minimum_minor()


def matrix_entry(tool, kind_name, minor, ext_suffix=None):
    """An interpreter of the matrix's kind `kind_name`, as discovery makes it: probed (with
    `ext_suffix`) when it is one of this machine's, not yet when it lies in a Debian root."""
    kind = next(kind for kind in tool.run_tests.KINDS if kind.name == kind_name)
    path = kind.path.format(minor=minor) if kind.path and "{" in kind.path else \
        "/opt/bin/python3.%d" % minor
    interpreter = tool.run_tests.Interpreter(kind.tag.format(minor=minor), kind, path, minor)
    if not kind.root:
        interpreter.ext_suffix = ext_suffix or ".cpython-3%d-x86_64-linux-gnu.so" % minor
    return interpreter


class TestBuildWheelsChoice:
    """Which interpreters build wheels on an x86_64 machine: one per machine and ABI tag, this
    machine's before a Debian root's, so no two wheels of one name land in dist/ and no ABI
    that the roots alone have is missed."""

    @pytest.mark.parametrize("entries, chosen", [
        # Debian's 3.11 has the ABI of pyenv's: one cp311 wheel.
        ([("pyenv", 11), ("debian", 11)], ["3.11"]),
        # 3.14 and 3.15 exist here only in the sid root: they build x86_64 wheels there.
        ([("pyenv", 13), ("debian sid", 14), ("debian sid", 15)],
         ["3.13", "sid-3.14", "sid-3.15"]),
        # A 3.14 of this machine comes first; the root's one of the same ABI adds nothing.
        ([("pyenv", 14), ("debian sid", 14)], ["3.14"]),
        # Debug builds build no wheel.
        ([("debian sid debug", 14), ("debian debug", 11, ".cpython-311d-x86_64-linux-gnu.so")],
         []),
        # One abi3 wheel per machine: the first from 3.12 on here; aarch64 has its own.
        ([("pyenv abi3", 12), ("pyenv abi3", 13), ("debian sid abi3", 14),
          ("debian sid aarch64 abi3", 15)],
         ["3.12-abi3", "aarch64-sid-3.15-abi3"]),
        # A free-threaded 3.14 has an ABI of its own (cp314t) beside the root's cp314; the
        # emulated root's cp314 is another machine's.
        ([("debian sid", 14), ("free-threaded", 14, ".cpython-314t-x86_64-linux-gnu.so"),
          ("debian sid aarch64", 14)],
         ["sid-3.14", "3.14t", "aarch64-sid-3.14"]),
    ], ids=["same ABI here", "ABIs only the root has", "this machine's first", "debug builds",
            "abi3 per machine", "free-threaded and aarch64 beside cp314"])
    def test_one_wheel_per_machine_and_abi(self, monkeypatch, entries, chosen):
        tool = load_tool("build_wheels")
        monkeypatch.setattr(platform, "machine", lambda: "x86_64")
        interpreters = [matrix_entry(tool, *entry) for entry in entries]
        built, skipped = tool.builders(interpreters)
        assert ([i.tag for i in built], skipped) == (chosen, [])

    def test_the_default_run_builds_cp314_and_cp315_for_each_machine(self, monkeypatch):
        """Of the roots' interpreters, without any of this machine's: x86_64's and aarch64's
        cp314, cp315 and cp312-abi3, aarch64's 3.15 although its matrix entry tests abi3 alone."""
        tool = load_tool("build_wheels")
        monkeypatch.setattr(platform, "machine", lambda: "x86_64")
        built, _ = tool.builders(tool.root_interpreters())
        assert sorted(tool.describe(i) for i in built) == sorted(
            "%s %s" % (machine, abi) for machine in ("x86_64", "aarch64")
            for abi in ("cp314-cp314", "cp315-cp315", "cp312-abi3"))


needs_git = pytest.mark.skipif(shutil.which("git") is None, reason="no git here")


@needs_git
class TestSourceDate:
    """The SOURCE_DATE_EPOCH that build_wheels stamps: the caller's, else the last commit's
    committer time (which an amended or rebased commit changes), else none."""

    @pytest.fixture
    def checkout(self, tmp_path):
        """A repository whose one commit was written in 2001 and committed in 2002."""
        directory = str(tmp_path / "checkout")
        os.makedirs(directory)
        environment = clean_environment(GIT_AUTHOR_DATE="1000000000 +0000",
                                        GIT_COMMITTER_DATE="1020000000 +0000",
                                        GIT_AUTHOR_NAME="a", GIT_AUTHOR_EMAIL="a@example.org",
                                        GIT_COMMITTER_NAME="c", GIT_COMMITTER_EMAIL="c@example.org")
        for command in (["init", "-q"], ["commit", "-q", "--allow-empty", "-m", "first"]):
            subprocess.run(["git", "-C", directory] + command, env=environment, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return directory

    @pytest.mark.parametrize("environ, expected", [
        ({}, ("1020000000", "the last commit's time")),
        ({"SOURCE_DATE_EPOCH": "1234567890"}, ("1234567890", "set by the caller")),
    ], ids=["committer time", "caller's value"])
    def test_of_a_checkout(self, checkout, environ, expected):
        assert load_tool("steps").source_date_epoch(environ, checkout) == expected

    def test_a_repository_without_a_commit_has_none(self, tmp_path):
        empty = str(tmp_path / "empty")
        subprocess.run(["git", "init", "-q", empty], check=True)
        assert load_tool("steps").source_date_epoch({}, empty) == (
            None, "no commit in %s to take the time of" % empty)

    def test_a_value_that_is_no_whole_number_is_refused(self, checkout):
        steps = load_tool("steps")
        with pytest.raises(steps.Failure, match="not a whole number"):
            steps.source_date_epoch({"SOURCE_DATE_EPOCH": "2026-12-19"}, checkout)


def repository_listing():
    """The repository's top level and what git would see as changed or new in it."""
    try:
        status = subprocess.run(["git", "status", "--porcelain", "--untracked-files=all"],
                                cwd=REPO, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                universal_newlines=True)
    except OSError:  # no git (a Debian root has none): the top level alone
        return sorted(os.listdir(REPO)), None
    return sorted(os.listdir(REPO)), status.stdout if status.returncode == 0 else None


@needs_backend
class TestEditableInstall:
    @pytest.mark.parametrize("hook", ["prepare_metadata_for_build_editable", "build_editable"])
    @pytest.mark.parametrize("settings", [
        {},
        {"editable.mode": "inplace"},
        {"editable.rebuild": "true", "build-dir": "build/editable-{wheel_tag}"},
    ], ids=["redirect", "inplace", "rebuild"])
    def test_is_refused_before_cmake_runs_with_the_supported_command(self, tmp_path, hook,
                                                                     settings):
        """Each editable mode hides the host's layers package or fails; the backend refuses all
        of them at once and names the CMake route, leaving the checkout as it was."""
        before = repository_listing()
        code = ("import sys, scikit_build_core.build as backend\n"
                "backend.%s(sys.argv[1], %r)\n" % (hook, settings))
        result = subprocess.run([sys.executable, "-c", code, str(tmp_path)], cwd=REPO,
                                env=clean_environment(), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, universal_newlines=True, timeout=300)
        assert result.returncode == 7, result.stdout
        assert "quorvel-replication cannot be installed editable" in result.stdout
        assert "cmake --install build/dev" in result.stdout
        assert os.listdir(str(tmp_path)) == []
        assert repository_listing() == before

    @pytest.mark.skipif(importlib.util.find_spec("flit_core") is None
                        or cmake_of(os.path.dirname(EXTENSION)) is None,
                        reason="flit_core (the host's backend) is not importable, or the "
                               "extension was not built in a CMake build directory")
    @pytest.mark.parametrize("editable", [True, False], ids=["editable host", "regular host"])
    def test_cmake_install_into_the_host_serves_it(self, tmp_path, editable):
        """The supported route: `cmake --install` of a build into the host's checkout (an
        editable host) or into the directory that holds the installed host's package; the
        module then imports from anywhere and passes the checks. Before that, an extension
        left in site-packages beside an editable host is stranded, and the report says so."""
        checkout = str(tmp_path / "host-checkout")
        shutil.copytree(os.path.join(REPO, "host"), checkout,
                        ignore=shutil.ignore_patterns("__pycache__", "*.so", "*.pyi"))
        python, site, pip = fresh_venv(str(tmp_path / "venv"))
        checked_run(pip + ["install", "--no-index", "--no-build-isolation"]
                    + (["-e"] if editable else []) + [checkout])
        prefix = checkout if editable else site
        elsewhere = str(tmp_path / "elsewhere")
        os.makedirs(elsewhere)
        assert checked_run([python, "-c", HOST_WITHOUT_EXTENSION], cwd=elsewhere).split() \
            == ["ModuleNotFoundError", "LayerReplica"]
        if editable:
            # Where the extension's own wheel would have put it.
            stranded = os.path.join(site, LAYERS, os.path.basename(EXTENSION))
            os.makedirs(os.path.dirname(stranded))
            shutil.copy(EXTENSION, stranded)
            report = subprocess.run([python, os.path.join(REPO, "tools", "registry_report.py"),
                                     "check"], cwd=elsewhere, env=clean_environment(),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    universal_newlines=True, timeout=300)
            assert report.returncode == 1
            assert ("where the import cannot reach it: %s (quorvel comes from %s"
                    % (stranded, os.path.join(checkout, "quorvel"))) in report.stderr
            assert "`cmake --install BUILD_DIR --prefix %s`" % checkout in report.stderr

        build_dir = os.path.dirname(EXTENSION)
        checked_run([cmake_of(build_dir), "--install", build_dir, "--prefix", prefix])
        out = checked_run([python, "-c", CHECKS_FROM_INSTALLED], cwd=elsewhere)
        assert out.splitlines() == [os.path.join(prefix, LAYERS, os.path.basename(EXTENSION)),
                                    "checks passed"]


HOST_WHEEL_EXAMPLE = os.path.join(REPO, "examples", "host-wheel")
# Any fixed time will do: the two builds of the host wheel are to carry the same one.
HOST_WHEEL_EPOCH = "1767225600"
HOST_FILES = ["quorvel/__init__.py", "quorvel/py.typed", "quorvel/core_new/__init__.py",
              LAYERS + "/__init__.py", LAYERS + "/replicas.py"]
# The host's own native part: a library its build compiles and installs after taking this
# project in, and a vendored shared object and a stub that lie in its package tree.
HOST_NATIVE_FILES = ["quorvel/native/__init__.py", "quorvel/native/__init__.pyi",
                     "quorvel/native/libvendored.so", "quorvel/native/libhostnative.so"]
HOST_NATIVE_TARGET = """
enable_language(C)
add_library(hostnative SHARED native.c)
install(TARGETS hostnative LIBRARY DESTINATION quorvel/native)
"""
# A static function's name is in the symbol table alone, which stripping removes.
HOST_NATIVE_SOURCE = "__attribute__((noinline, used)) static int host_private_helper(int x) { return x + 1; }\n" \
                     "int host_entry(int x) { return host_private_helper(x); }\n"
BACKEND_SDIST = "import sys, scikit_build_core.build as b; print(b.build_sdist(sys.argv[1]))"


def host_with_this_project_inside(root):
    """A host checkout laid out as a real one: the example's pyproject.toml and CMakeLists.txt
    at its top, pointed at its own package in src/ and at this project in third_party/, with a
    native library, a vendored shared object and a stub of its own."""
    shutil.copytree(REPO, os.path.join(root, "third_party", "quorvel-replication"),
                    ignore=lambda directory, names: [
                        n for n in names if n in ("__pycache__", ".pytest_cache", ".git")
                        or (directory == REPO and n in ("build", "dist"))])
    package = os.path.join(root, "src", "quorvel")
    shutil.copytree(os.path.join(REPO, "host", "quorvel"), package,
                    ignore=shutil.ignore_patterns("__pycache__", "replication.*"))
    native = os.path.join(package, "native")
    os.makedirs(native)
    for name, text in (("__init__.py", "LIBRARY = 'libhostnative.so'\n"),
                       ("__init__.pyi", "LIBRARY: str\n")):
        with open(os.path.join(native, name), "w") as handle:
            handle.write(text)
    with open(os.path.join(native, "libvendored.so"), "wb") as handle:
        handle.write(b"\x7fELF vendored by the host")
    with open(os.path.join(root, "native.c"), "w") as handle:
        handle.write(HOST_NATIVE_SOURCE)
    # Without the example's own sdist.cmake, as a real host's pyproject.toml leaves it out.
    with open(os.path.join(HOST_WHEEL_EXAMPLE, "pyproject.toml")) as handle:
        pyproject = handle.read()
    assert "\nsdist.cmake = true\n" in pyproject
    with open(os.path.join(root, "pyproject.toml"), "w") as handle:
        handle.write(pyproject.replace("\nsdist.cmake = true\n", "\n"))
    with open(os.path.join(HOST_WHEEL_EXAMPLE, "CMakeLists.txt")) as handle:
        cmake = handle.read()
    for old, new in (("${CMAKE_CURRENT_SOURCE_DIR}/../../host/quorvel",
                      "${CMAKE_CURRENT_SOURCE_DIR}/src/quorvel"),
                     ("${CMAKE_CURRENT_SOURCE_DIR}/../..",
                      "${CMAKE_CURRENT_SOURCE_DIR}/third_party/quorvel-replication")):
        assert old in cmake
        cmake = cmake.replace(old, new)
    with open(os.path.join(root, "CMakeLists.txt"), "w") as handle:
        handle.write(cmake + HOST_NATIVE_TARGET)


@needs_backend
@pytest.mark.skipif(cmake_of(os.path.dirname(EXTENSION)) is None,
                    reason="the extension was not built in a CMake build directory")
@pytest.mark.skipif(EXTENSION.endswith(".abi3.so"),
                    reason="the host wheel holds this interpreter's version-specific build, "
                           "which its own entry of the matrix tests")
def test_a_host_wheel_with_the_extension_inside_leaves_the_hosts_own_files_alone(tmp_path):
    """examples/host-wheel copied into a host of its own, built as `python -m build` builds it
    (its sdist, then the wheel from the unpacked sdist): the sdist leaves out what the
    vendored checkout needs for no build; the wheel holds the host's files, its own native
    library unstripped and its vendored shared object and stub unchanged, beside the extension
    (stripped), its stub and this project's license; a second build with the same
    SOURCE_DATE_EPOCH (in the same build directory, where SDIST_HERE) gives the same bytes;
    alone in a fresh venv the wheel imports from another directory and passes the checks."""
    environment = tool_environment(SOURCE_DATE_EPOCH=HOST_WHEEL_EPOCH)
    root = str(tmp_path / "host")
    host_with_this_project_inside(root)
    sdist_dir = str(tmp_path / "sdist")
    result = subprocess.run([sys.executable, "-c", BACKEND_SDIST, sdist_dir], cwd=root,
                            env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            universal_newlines=True, timeout=300)
    assert result.returncode == 0, result.stdout
    sdist = os.path.join(sdist_dir, result.stdout.strip().splitlines()[-1])
    with tarfile.open(sdist) as archive:
        top = os.path.basename(sdist)[:-len(".tar.gz")]
        vendored = {parts[3] for parts in (name.split("/") for name in archive.getnames())
                    if parts[1:3] == ["third_party", "quorvel-replication"] and len(parts) > 3}
        # The "data" filter where tarfile has it (3.12+ warn without one).
        archive.extractall(str(tmp_path / "unpacked"),
                           **({"filter": "data"} if hasattr(tarfile, "data_filter") else {}))
    assert {"CMakeLists.txt", "LICENSE", "VERSION", "cmake", "src"} <= vendored
    assert not vendored & {".ci", "backend", "bench", "docs", "examples", "host",
                           "requirements", "tests", "tools"}
    unpacked = str(tmp_path / "unpacked" / top)
    wheels = []
    for build in ("first", "second")[:1 + SDIST_HERE]:
        out = str(tmp_path / build)
        result = subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation",
                                 "--no-deps", "--no-cache-dir", "--config-settings",
                                 "build-dir=" + str(tmp_path / "build"), "-w", out, unpacked],
                                env=environment, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, universal_newlines=True, timeout=900)
        assert result.returncode == 0, result.stdout
        wheels += glob.glob(os.path.join(out, "*.whl"))
    wheel = wheels[0]
    if SDIST_HERE:
        again = wheels[1]
        with open(wheel, "rb") as one, open(again, "rb") as other:
            same = one.read() == other.read()
        assert same, zip_differences(wheel, again)
    extension = LAYERS + "/replication" + sysconfig.get_config_var("EXT_SUFFIX")
    with zipfile.ZipFile(wheel) as archive:
        payload = sorted(n for n in archive.namelist()
                         if ".dist-info/" not in n and not n.endswith("/"))
        assert payload == sorted(HOST_FILES + HOST_NATIVE_FILES + [
            extension, LAYERS + "/" + STUB, LAYERS + "/replication.LICENSE"])
        with open(os.path.join(REPO, "LICENSE"), "rb") as handle:
            assert archive.read(LAYERS + "/replication.LICENSE") == handle.read()
        assert b"host_private_helper" in archive.read("quorvel/native/libhostnative.so")
        assert archive.read("quorvel/native/libvendored.so") == b"\x7fELF vendored by the host"
        assert archive.read("quorvel/native/__init__.pyi") == b"LIBRARY: str\n"
        # Only the dynamic symbol table is left: no name from the C++ sources' namespace.
        assert b"_ZN11replication" not in archive.read(extension)
        metadata = archive.read(next(n for n in archive.namelist()
                                     if n.endswith(".dist-info/METADATA"))).decode()
    assert re.search(r"^Requires-Dist: numpy>=1\.21$", metadata, re.MULTILINE), metadata

    python, site, pip = fresh_venv(str(tmp_path / "venv"))
    checked_run(pip + ["install", "--no-index", "--no-deps", wheel])
    elsewhere = str(tmp_path / "elsewhere")
    os.makedirs(elsewhere)
    out = checked_run([python, "-c", CHECKS_FROM_INSTALLED], cwd=elsewhere)
    assert out.splitlines() == [os.path.join(site, extension), "checks passed"]


def tool_environment(**extra):
    """A clean environment whose PATH starts with the cmake (and ninja) that built the
    extension, so the backend finds them and fetches none."""
    build_dir = os.path.dirname(EXTENSION)
    with open(os.path.join(build_dir, "CMakeCache.txt")) as handle:
        ninja = re.search(r"^CMAKE_MAKE_PROGRAM:\w+=(.*)$", handle.read(), re.MULTILINE)
    tools = [os.path.dirname(cmake_of(build_dir))] + ([os.path.dirname(ninja.group(1))]
                                                       if ninja else [])
    return clean_environment(PATH=os.pathsep.join(tools + [os.environ.get("PATH", "")]),
                             **extra)


@needs_backend
@pytest.mark.skipif(cmake_of(os.path.dirname(EXTENSION)) is None,
                    reason="the extension was not built in a CMake build directory")
def test_the_host_wheel_example_makes_no_sdist_that_could_not_build(tmp_path):
    """The sdist step of `python -m build examples/host-wheel` stops before it writes
    anything: the example's sources lie outside its directory. It names the wheel-only
    commands."""
    sdist_dir = str(tmp_path / "sdist")
    result = subprocess.run([sys.executable, "-c", BACKEND_SDIST, sdist_dir],
                            cwd=HOST_WHEEL_EXAMPLE, env=tool_environment(),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            universal_newlines=True, timeout=300)
    assert result.returncode != 0
    text = " ".join(result.stdout.split())
    assert "no sdist of this project: QUORVEL_REPLICATION_SOURCE (%s) lies outside its " \
        "directory" % os.path.realpath(REPO) in text
    assert "pip wheel examples/host-wheel, or python -m build --wheel examples/host-wheel" in text
    assert not os.path.exists(sdist_dir) or os.listdir(sdist_dir) == []


def test_the_host_wheel_example_asks_for_the_numpy_this_project_asks_for():
    with open(os.path.join(HOST_WHEEL_EXAMPLE, "pyproject.toml")) as handle:
        example = re.search(r"^dependencies = (.*)$", handle.read(), re.MULTILINE).group(1)
    with open(os.path.join(REPO, "pyproject.toml")) as handle:
        own = re.search(r"^dependencies = (.*)$", handle.read(), re.MULTILINE).group(1)
    assert example == own == '["numpy>=1.21"]'


def test_the_host_wheel_example_sdist_says_where_to_build_it(tmp_path):
    """The example's own sources lie outside its directory: configured from anywhere else (as
    from its sdist), it stops at once and names the commands that build it."""
    copy = str(tmp_path / "example")
    shutil.copytree(HOST_WHEEL_EXAMPLE, copy)
    cmake = cmake_of(os.path.dirname(EXTENSION)) or shutil.which("cmake")
    if cmake is None:
        pytest.skip("no cmake here")
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []  # a Debian root has no make
    result = subprocess.run([cmake, "-S", copy, "-B", str(tmp_path / "build")] + generator,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            universal_newlines=True, timeout=300)
    assert result.returncode != 0
    text = " ".join(result.stdout.split())
    assert "holds no quorvel-replication checkout" in text
    assert "pip wheel examples/host-wheel, or python -m build --wheel examples/host-wheel" in text
