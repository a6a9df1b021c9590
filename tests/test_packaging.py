"""The type stub against the built module, and what the wheel carries.

mypy's stubtest and mypy itself run where mypy is importable; the wheel is built where
scikit-build-core is importable (without build isolation, so nothing is downloaded).
"""
import ast
import glob
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import zipfile

import pytest

from conftest import LAYERS, MODULE, REPO, stage_host

STUB = "replication.pyi"

# numpy before 1.20 ships no type information; the stub's `import numpy` must not fail
# the check on the interpreters that only have such a numpy.
MYPY_CONFIG = """\
[mypy]

[mypy-numpy]
ignore_missing_imports = True
"""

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


class TestStagedTree:
    def test_stub_and_marker_sit_beside_the_extension(self, tmp_path):
        layers = os.path.join(stage_host(str(tmp_path)), LAYERS)
        names = os.listdir(layers)
        assert [name for name in names if re.match(r"replication\..*\.so$", name)]
        assert STUB in names
        assert "py.typed" in names

    def test_stub_declares_what_the_module_binds(self, replication):
        """Every attribute of the module's own and every registry class; no name it lacks.

        Names that the stand-in host exports beyond the 22 registry classes are the host's
        business, not the module's, and stay out of the stub.
        """
        with open(os.path.join(os.path.dirname(replication.__file__), STUB)) as handle:
            declared = declared_names(handle.read())
        layers = sys.modules["quorvel.core_new.layers"]
        replicas = sys.modules["quorvel.core_new.layers.replicas"]
        registry_classes = {cls.__name__ for pair in replication.BASE_TO_REPLICA_MAP.items()
                            for cls in pair}
        host_extras = {name for name, value in vars(replication).items()
                       if name not in registry_classes
                       and (getattr(layers, name, None) is value
                            or getattr(replicas, name, None) is value)}
        expected = set(vars(replication)) - IMPORT_SYSTEM_NAMES - host_extras
        # Private helpers of the stub (type aliases) that the module does not have.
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


@pytest.mark.skipif(importlib.util.find_spec("scikit_build_core") is None
                    or shutil.which("cmake") is None,
                    reason="scikit-build-core is not importable or cmake is not on PATH")
def test_wheel_carries_host_extension_stub_and_marker(tmp_path):
    """The wheel built from pyproject.toml holds the stand-in host with everything beside it."""
    out = str(tmp_path / "wheels")
    result = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps",
         "--no-cache-dir", "-w", out, REPO],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
        timeout=600)
    assert result.returncode == 0, result.stdout
    wheel, = glob.glob(os.path.join(out, "*.whl"))
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        metadata = archive.read(next(n for n in names if n.endswith(".dist-info/METADATA")))
    payload = sorted(name for name in names if ".dist-info/" not in name)
    assert payload == sorted([
        "quorvel/__init__.py",
        "quorvel/core_new/__init__.py",
        LAYERS + "/__init__.py",
        LAYERS + "/replicas.py",
        LAYERS + "/replication" + sysconfig.get_config_var("EXT_SUFFIX"),
        LAYERS + "/" + STUB,
        LAYERS + "/py.typed",
    ])
    assert re.search(r"^Requires-Dist: numpy\b", metadata.decode(), re.MULTILINE)
