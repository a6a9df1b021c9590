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
import re
import shutil
import site as site_module
import subprocess
import sys
import sysconfig
import textwrap
import zipfile

import pytest

from conftest import EXTENSION, LAYERS, MODULE, REPO, stage_host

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


def clean_environment(**extra):
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV")}
    environment.update(PYTHONDONTWRITEBYTECODE="1", PYTHONNOUSERSITE="1", **extra)
    return environment


def checked_run(command, cwd=None, timeout=900):
    result = subprocess.run(command, cwd=cwd, env=clean_environment(), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, universal_newlines=True, timeout=timeout)
    assert result.returncode == 0, "%s\n%s" % (" ".join(command), result.stdout)
    return result.stdout


# The entries that test the abi3 build test its wheel too: the cp312-abi3 one.
ABI3 = EXTENSION.endswith(".abi3.so")
WHEEL_ABI = "cp312-abi3" if ABI3 else "cp3{0}-cp3{0}".format(sys.version_info[1])
WHEEL_EXTENSION = "replication" + (".abi3.so" if ABI3 else sysconfig.get_config_var("EXT_SUFFIX"))


@pytest.fixture(scope="module")
def repaired_wheel(tmp_path_factory):
    """(path, tag) of the wheel that tools/build_wheels.py builds and repairs for this Python:
    its version-specific one, or the cp312-abi3 one where the suite tests the abi3 build."""
    dist = str(tmp_path_factory.mktemp("dist"))
    out = checked_run([sys.executable, BUILD_WHEELS, "--python", sys.executable,
                       "--no-build-isolation", "--no-install", "--dist", dist]
                      + ["--abi3"] * ABI3)
    rows = [re.split(r" {2,}", line) for line in out.splitlines() if line.endswith(" KiB")]
    (relpath, tag, size), = rows
    path = os.path.join(REPO, relpath) if not os.path.isabs(relpath) else relpath
    assert os.listdir(dist) == [os.path.basename(path)]
    assert size == "%.1f KiB" % (os.path.getsize(path) / 1024.0)
    return path, tag


@needs_wheel_tools
class TestWheel:
    def test_repaired_to_manylinux_for_this_interpreter_and_machine(self, repaired_wheel):
        _, tag = repaired_wheel
        assert re.match(r"^{0}-manylinux\w*_{1}(\.manylinux\w*_{1})*$".format(WHEEL_ABI, MACHINE),
                        tag), tag

    def test_holds_the_extension_and_a_partial_stub_package_only(self, repaired_wheel):
        with zipfile.ZipFile(repaired_wheel[0]) as archive:
            names = archive.namelist()
            marker = archive.read("quorvel-stubs/py.typed")
            metadata = archive.read(next(n for n in names if n.endswith(".dist-info/METADATA")))
        # auditwheel's archive lists the directories too.
        payload = sorted(name for name in names
                         if ".dist-info/" not in name and not name.endswith("/"))
        assert payload == sorted([
            LAYERS + "/" + WHEEL_EXTENSION,
            "quorvel-stubs/core_new/layers/" + STUB,
            "quorvel-stubs/py.typed",
        ])
        assert marker == b"partial\n"
        metadata = metadata.decode()
        assert re.search(r"^Requires-Dist: numpy\b", metadata, re.MULTILINE)
        assert re.search(r"^Requires-Python: >=3\.7$", metadata, re.MULTILINE)
        assert "Classifier: Operating System :: POSIX :: Linux" in metadata
        # Version classifiers promise only what pip can install.
        minors = re.findall(r"^Classifier: Programming Language :: Python :: 3\.(\d+)$",
                            metadata, re.MULTILINE)
        assert all(int(minor) >= 7 for minor in minors), minors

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
        venv = str(tmp_path / "venv")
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

        checked_run(pip + ["uninstall", "--yes", "quorvel-replication"])
        assert tree_digest(os.path.join(site, "quorvel")) == host_files
        assert not os.path.exists(os.path.join(site, "quorvel-stubs"))
        out = checked_run([python, "-c", HOST_WITHOUT_EXTENSION], cwd=elsewhere)
        assert out.splitlines() == ["ModuleNotFoundError", "LayerReplica"]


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
