"""The registry report (tools/registry_report.py in a checkout, the quorvel-replication-report
command of a wheel): the registry as a table and as JSON, and its check mode."""
import importlib.machinery
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import types

import pytest

import conftest
from conftest import EXTENSION, LAYERS, MODULE, REPO, stage_host
from test_checks import Base, Leaf, Middle

TOOL = os.path.join(REPO, "tools", "registry_report.py")
TOOL_MODULE = os.path.join(REPO, "src", "report", "quorvel_replication_report.py")
with open(os.path.join(REPO, "VERSION")) as _handle:
    VERSION = _handle.read().strip()


def run_report(root, *arguments, **options):
    """Runs the tool on the host tree at `root` (None: on the quorvel package that the
    interpreter imports); returns (exit status, stdout, stderr)."""
    environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    environment.pop("PYTHONPATH", None)
    environment.update(options.get("env", {}))
    command = options.get("command", [sys.executable, TOOL])
    path = ["--path", root] if root is not None else []
    result = subprocess.run(command + path + list(arguments),
                            env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True, timeout=300)
    return result.returncode, result.stdout, result.stderr


def header(root):
    """The line the text modes start with: the host package, the extension loaded and the
    release that the extension was built from."""
    return "host %s, extension %s (version %s)" % (os.path.join(root, "quorvel"),
                                                   extension_in(root), VERSION)


def extension_in(root):
    """The extension a staged tree holds: the build under test, version-specific or abi3."""
    return os.path.join(root, LAYERS, os.path.basename(EXTENSION))


def load_tool():
    return conftest.load_tool("quorvel_replication_report", TOOL_MODULE)


def parse_table(text):
    """{layer: (replica, [(name, types, default), ...])} from the tool's table output."""
    sections = {}
    for block in text.strip("\n").split("\n\n"):
        header, columns, *rows = block.split("\n")
        layer, replica, count = re.match(r"^(\w+) -> (\w+) \((\d+) propert(?:y|ies)\)$",
                                         header).groups()
        assert columns.split() == ["#", "property", "accepted", "types", "default"]
        cells = [re.split(r" {2,}", row.strip()) for row in rows]
        assert [int(cell[0]) for cell in cells] == list(range(1, len(rows) + 1))
        assert len(rows) == int(count)
        sections[layer] = (replica, [tuple(cell[1:]) for cell in cells])
    return sections


@pytest.fixture(scope="module")
def default_tree(tmp_path_factory):
    return stage_host(str(tmp_path_factory.mktemp("report")))


@pytest.fixture(scope="module")
def shown(default_tree):
    """(table text after its header, registry of the JSON document) of the stand-in host."""
    status, table, errors = run_report(default_tree)
    assert (status, errors) == (0, "")
    first, blank, table = table.split("\n", 2)
    assert (first, blank) == (header(default_tree), "")
    status, document, errors = run_report(default_tree, "--json")
    assert (status, errors) == (0, "")
    document = json.loads(document)
    assert sorted(document) == ["extension", "host", "registry", "version"]
    assert (document["host"], document["extension"], document["version"]) \
        == (os.path.join(default_tree, "quorvel"), extension_in(default_tree), VERSION)
    return table, document["registry"]


class TestShow:
    def test_help_explains_modes_and_defaults(self, default_tree):
        status, out, _ = run_report(default_tree, "--help")
        assert status == 0
        for phrase in ("check", "--json", "--path", "factory -> numpy.empty(())", "shared []"):
            assert phrase in out

    def test_json_follows_the_registry(self, shown, replication):
        _, document = shown
        table = replication.REPLICATED_PROPERTIES_TABLE
        assert list(document) == [base.__name__ for base in table]
        assert sum(len(entry["properties"]) for entry in document.values()) == 167
        for base, rows in table.items():
            entry = document[base.__name__]
            assert entry["replica"] == replication.BASE_TO_REPLICA_MAP[base].__name__
            assert [prop["name"] for prop in entry["properties"]] == [row.name for row in rows]

    def test_table_shows_what_the_json_holds(self, shown):
        table, document = shown
        assert "ObjectDetectionLayer -> ObjectDetectionLayerReplica (41 properties)" in table
        sections = parse_table(table)
        assert list(sections) == list(document)
        for layer, (replica, rows) in sections.items():
            entry = document[layer]
            assert replica == entry["replica"]
            assert rows == [(prop["name"], " | ".join(prop["types"]), prop["default"])
                            for prop in entry["properties"]]

    @pytest.mark.parametrize("layer, name, types, kind, default", [
        ("ClassificationLayer", "sample", ["dict"], "factory", "factory -> dict()"),
        ("ObjectDetectionLayer", "sample", ["dict"], "factory", "factory -> dict type"),
        ("RegressionLayer", "sample", ["dict"], "factory", "factory -> dict type"),
        ("ClassificationLayer", "layer_gradients", ["dict"], "shared", "shared {}"),
        ("ObjectDetectionLayer", "layer_gradients", ["dict"], "factory", "factory -> dict()"),
        ("RegressionLayer", "export_modes", ["list"], "shared", "shared []"),
        ("ObjectDetectionLayer", "get_predicted_objects", ["numpy.float32", "numpy.ndarray"],
         "factory", "factory -> numpy.empty(())"),
        ("ClassificationLayer", "accuracy_training", ["numpy.float32", "float"], "constant",
         "-1"),
        ("ObjectDetectionLayer", "lambdaclass", ["numpy.float32", "float"], "constant", "0.5"),
        ("ObjectDetectionLayer", "grid_size", ["int"], "constant", "7"),
        ("ClassificationLayer", "status", ["str"], "constant", "'<none>'"),
        ("ObjectDetectionLayer", "get_input_data_node", ["str"], "constant", "''"),
    ])
    def test_rows_describe_types_and_default_kind(self, shown, layer, name, types, kind,
                                                  default):
        _, document = shown
        row, = [prop for prop in document[layer]["properties"] if prop["name"] == name]
        assert row == {"name": name, "types": types, "kind": kind, "default": default}


# Breaks three replica constructors: four (replica, property) pairs, DataRandomReplica and
# DataSupervisedReplica sharing one constructor.
MISSING_ARGUMENTS = [
    ("auc_training, auc_validation, status", "auc_validation, status"),
    ("gamma, replay_memory_size", "replay_memory_size"),
    ("sample, columns, size_training", "sample, size_training"),
]
# A constructor that inspect cannot describe as positional arguments.
UNREADABLE_CONSTRUCTOR = """
    class DataLayerReplica(LayerReplica):
        def __init__(self, sample, *, variables):
            self._snapshot(locals())
"""


def argument_message(replica, name):
    return "Replica class %s constructor has no positional argument named '%s'" % (replica, name)


ORDER_CHECK = "_assert_subclasses_come_first"
PROPERTY_CHECK = "_assert_base_classes_have_all_properties"
ARGUMENT_CHECK = "_assert_replica_classes_have_all_arguments"
# What MISSING_ARGUMENTS makes the argument check find, in its order.
ARGUMENT_VIOLATIONS = [
    (ARGUMENT_CHECK, replica, "ValueError", argument_message(replica, name))
    for replica, name in [("ClassificationLayerReplica", "auc_training"),
                          ("RLLayerReplica", "gamma"), ("DataRandomReplica", "columns"),
                          ("DataSupervisedReplica", "columns")]]

# Turns properties into plain methods: `epoch` of the four epoch-trained layers, and one
# property each of ClassificationLayer and ObjectDetectionLayer.
PLAIN_METHODS = ["epoch", "auc_training", "lambdaclass"]
PROPERTY_VIOLATIONS = [
    (PROPERTY_CHECK, layer, "ValueError",
     "Base class %s has no property named '%s'" % (layer, name))
    for layer, name in [("ClassificationLayer", "epoch"), ("ClassificationLayer", "auc_training"),
                        ("ObjectDetectionLayer", "epoch"), ("ObjectDetectionLayer", "lambdaclass"),
                        ("RegressionLayer", "epoch"), ("GANLayer", "epoch")]]

# Rebinds two layer names to subclasses of classes listed before them.
OUT_OF_ORDER = """
    class DataLayer(DataRandom):
        pass

    class InnerLayer(ClassificationLayer, GANLayer):
        pass
"""
ORDER_VIOLATIONS = [
    (ORDER_CHECK, label, "ValueError",
     "Class %s is a subclass of %s but appears later in %s" % (later, earlier, label))
    for label in ("BASE_TO_REPLICA_CLASS", "REPLICATED_PROPERTIES_TABLE")
    for later, earlier in [("InnerLayer", "ClassificationLayer"), ("InnerLayer", "GANLayer"),
                           ("DataLayer", "DataRandom"), ("InnerLayer", "Tf1xLayer")]]


def break_host(host, plain_methods=(), out_of_order=False, missing_arguments=False):
    for name in plain_methods:
        host.replace("quorvel/core_new/layers/__init__.py",
                     "    @property\n    def %s(self):" % name, "    def %s(self):" % name)
    if out_of_order:
        host.append("quorvel/core_new/layers/__init__.py", OUT_OF_ORDER)
    if missing_arguments:
        for old, new in MISSING_ARGUMENTS:
            host.replace("quorvel/core_new/layers/replicas.py", old, new)


def violation_line(check, subject, error, message):
    return "%s [%s] %s: %s" % (check, subject, error, message)


class TestCheck:
    def test_unchanged_host_passes(self, default_tree):
        status, out, _ = run_report(default_tree, "check")
        assert status == 0
        assert out.startswith(header(default_tree) + "\nno violations")
        assert json.loads(run_report(default_tree, "check", "--json")[1]) == {
            "host": os.path.join(default_tree, "quorvel"),
            "extension": extension_in(default_tree), "version": VERSION, "violations": []}

    def test_every_missing_argument_and_unreadable_constructor_is_listed(self, host):
        break_host(host, missing_arguments=True)
        host.append("quorvel/core_new/layers/replicas.py", UNREADABLE_CONSTRUCTOR)

        status, document, _ = run_report(host.root, "check", "--json")
        assert status == 1
        violations = json.loads(document)["violations"]
        assert [(v["check"], v["subject"], v["error"], v["message"]) for v in violations[:4]] \
            == ARGUMENT_VIOLATIONS
        # The unreadable constructor is one violation with inspect's own error, not one per row.
        unreadable, = violations[4:]
        assert (unreadable["check"], unreadable["subject"]) == (ARGUMENT_CHECK, "DataLayerReplica")
        assert "keyword-only" in unreadable["message"]

        status, text, _ = run_report(host.root, "check")
        assert status == 1
        lines = text.rstrip("\n").split("\n")
        assert lines[0] == header(host.root)
        assert lines[-1] == "5 violations"
        assert lines[1:5] == [violation_line(*violation) for violation in ARGUMENT_VIOLATIONS]

    @pytest.mark.parametrize("out_of_order, expected", [
        # The import stops at the order check; the property check was never defined in its
        # namespace, nor the argument check.
        (True, ORDER_VIOLATIONS + PROPERTY_VIOLATIONS + ARGUMENT_VIOLATIONS),
        # The import stops at the property check.
        (False, PROPERTY_VIOLATIONS + ARGUMENT_VIOLATIONS),
    ], ids=["order", "property"])
    def test_every_violation_is_listed_where_the_import_stops(self, host, out_of_order,
                                                               expected):
        break_host(host, PLAIN_METHODS, out_of_order, missing_arguments=True)
        kind, message, _ = host.import_failure()
        # The import's own error is the first of them.
        assert (kind, message) == expected[0][2:]

        status, text, errors = run_report(host.root, "check")
        assert (status, errors) == (1, "")
        assert text.split("\n") == [header(host.root)] + [
            violation_line(*violation) for violation in expected] + [
            "%d violations; the import stops at the first" % len(expected), ""]

        status, document, errors = run_report(host.root, "check", "--json")
        assert (status, errors) == (1, "")
        assert json.loads(document) == {
            "host": os.path.join(host.root, "quorvel"), "extension": extension_in(host.root),
            "version": VERSION, "import": {"error": kind, "message": message},
            "violations": [dict(zip(("check", "subject", "error", "message"), violation))
                           for violation in expected]}
        # The registry cannot be shown: the import failed.
        assert_import_failure_reported(host.root, kind, message, extension_in(host.root),
                                       modes=["show"])

    @pytest.mark.parametrize("edit, kind, message", [
        # The registry is not built: a class it names is missing.
        (("replace", "quorvel/core_new/layers/replicas.py", "class InnerLayerReplica(",
          "class _InnerLayerReplica("), "NameError", "name 'InnerLayerReplica' is not defined"),
        # The host raises a ValueError of its own while the module takes its names in.
        (("append", "quorvel/core_new/layers/replicas.py",
          "raise ValueError('replicas: no training session')"), "ValueError",
         "replicas: no training session"),
    ], ids=["class missing", "host raises"])
    def test_an_import_failing_before_the_checks_is_reported_with_its_error(
            self, host, edit, kind, message):
        # Order and property violations that the checks never reach.
        break_host(host, PLAIN_METHODS, out_of_order=True)
        getattr(host, edit[0])(*edit[1:])
        assert host.import_failure()[:2] == (kind, message)
        assert_import_failure_reported(host.root, kind, message, extension_in(host.root))


def assert_import_failure_reported(root, kind, message, extension=None, env=None,
                                   modes=("check", "show"), host_package=None):
    """Text and JSON, in `modes`: the one failure line on stderr, the host it came from (the
    host tree's package, or `host_package` without a tree) and the extension the import
    took (None when it found none)."""
    if root is not None:
        host_package = os.path.join(root, "quorvel")
    source = " from host " + host_package if host_package else ""
    source += " (extension %s)" % extension if extension else ""
    failure = "registry_report: import of %s%s failed: %s: %s\n" % (MODULE, source, kind, message)
    for mode in modes:
        assert run_report(root, mode, env=env or {}) == (1, "", failure)
        status, document, _ = run_report(root, mode, "--json", env=env or {})
        assert status == 1
        if mode == "check":
            assert json.loads(document) == {
                "host": host_package, "extension": extension,
                "violations": [{"check": "import", "subject": MODULE, "error": kind,
                                "message": message}]}
        else:
            assert json.loads(document) == {"host": host_package, "extension": extension,
                                            "registry": None,
                                            "error": {"error": kind, "message": message}}


class TestHostTree:
    @pytest.mark.parametrize("layout", ["missing", "empty", "no layers package"])
    @pytest.mark.parametrize("arguments", [[], ["--json"], ["check", "--json"]],
                             ids=["show", "show json", "check json"])
    def test_a_path_without_a_host_is_refused(self, tmp_path, layout, arguments):
        root = str(tmp_path / "tree")
        if layout != "missing":
            os.makedirs(os.path.join(root, "quorvel", "core_new"))
        if layout == "no layers package":
            open(os.path.join(root, "quorvel", "__init__.py"), "w").close()
        status, out, errors = run_report(root, *arguments)
        refusal = ("--path %s holds no host package: there is no quorvel/core_new/layers/"
                   "__init__.py in it" % root)
        assert status == 2
        failure = {"error": "NoHostPackage", "message": refusal}
        if "check" in arguments:
            # Still one JSON document, shaped as a failed import's.
            assert json.loads(out) == {"host": None, "extension": None, "violations": [
                dict(check="import", subject=MODULE, **failure)]}
        elif "--json" in arguments:
            assert json.loads(out) == {"host": None, "extension": None, "registry": None,
                                       "error": failure}
        else:
            assert out == ""
            assert refusal in errors

    @pytest.mark.parametrize("planted", ["replication.cpython-30-x86_64-linux-gnu.so", None],
                             ids=["other interpreter", "no extension"])
    def test_a_tree_without_this_interpreters_extension_names_its_suffix(self, host, planted):
        os.remove(extension_in(host.root))
        layers = os.path.join(host.root, LAYERS)
        if planted:
            open(os.path.join(layers, planted), "w").close()
        kind, message, _ = host.import_failure()
        assert kind == "ModuleNotFoundError"
        loads = "replication" + sysconfig.get_config_var("EXT_SUFFIX")
        found = "holds %s, built for another interpreter" % planted if planted \
            else "holds no replication extension"
        hint = " (%s %s; Python %s loads %s" % (layers, found, sys.version.split()[0], loads)
        status, _, errors = run_report(host.root, "check")
        assert status == 1
        assert message + hint in errors
        assert "elsewhere on sys.path" not in errors
        assert_import_failure_reported(host.root, kind,
                                       errors.split(kind + ": ", 1)[1].rstrip("\n"))

    @pytest.mark.skipif(sys.version_info >= (3, 12), reason="the limited-API build loads here")
    def test_a_limited_api_extension_is_named_as_too_new_for_this_python(self, host, tmp_path):
        """Before 3.12 the import takes a replication.abi3.so too, and the loader fails on a
        symbol that the interpreter lacks; the report says which build the file is."""
        os.remove(extension_in(host.root))
        source = tmp_path / "newer.c"
        source.write_text("extern int PyVectorcall_NARGS_of_later_releases(void);\n"
                          "int PyInit_replication(void) {\n"
                          "    return PyVectorcall_NARGS_of_later_releases();\n}\n")
        planted = os.path.join(host.root, LAYERS, "replication.abi3.so")
        compiler = sysconfig.get_config_var("CC").split()[0]
        subprocess.check_call([compiler, "-shared", "-fPIC", "-o", planted, str(source)])
        status, _, errors = run_report(host.root, "check")
        assert status == 1
        assert "ImportError: " in errors and "undefined symbol" in errors
        assert errors.endswith(
            " (%s is the limited-API build, which loads on CPython 3.12 or later only; Python %s"
            " needs the extension built for it: replication%s)\n" % (
                planted, sys.version.split()[0], importlib.machinery.EXTENSION_SUFFIXES[0]))

    def test_an_extension_stranded_elsewhere_on_sys_path_is_named(self, host, tmp_path):
        """An extension under the same package path in a later sys.path entry (as when the
        extension's wheel went into site-packages and the host is an editable checkout) is
        named, with where to put it; the import itself still fails."""
        os.remove(extension_in(host.root))
        other = tmp_path / "site-packages"
        stranded = other / LAYERS / os.path.basename(EXTENSION)
        os.makedirs(str(stranded.parent))
        with open(EXTENSION, "rb") as source, open(str(stranded), "wb") as copy:
            copy.write(source.read())
        env = {"PYTHONPATH": str(other)}
        status, _, errors = run_report(host.root, "check", env=env)
        assert status == 1
        layers = os.path.join(host.root, LAYERS)
        assert ("holds no replication extension; Python %s loads" % sys.version.split()[0]
                in errors)
        assert errors.endswith(
            "; one lies elsewhere on sys.path, where the import cannot reach it: %s (quorvel "
            "comes from %s, and the extension is looked for in its layers package alone); put "
            "it where the host is: copy it into %s, or run `cmake --install BUILD_DIR --prefix "
            "%s`)\n" % (stranded, os.path.join(host.root, "quorvel"), layers, host.root))
        assert_import_failure_reported(host.root, "ModuleNotFoundError",
                                       errors.split("ModuleNotFoundError: ", 1)[1].rstrip("\n"),
                                       env=env)

    @pytest.mark.parametrize("installed", [
        "extension alone", "other interpreter's extension alone", "extension and other files",
        "nothing"])
    def test_a_missing_host_is_named_with_what_to_install(self, tmp_path, installed):
        """Without --path: a site directory that holds what this extension's wheel installs
        when the host's distribution is not there (the layers directory with the extension
        alone, a namespace package, and the stub package), or nothing of quorvel."""
        site = str(tmp_path / "site-packages")
        env = {"PYTHONPATH": site}
        found = subprocess.run([sys.executable, "-c", "import importlib.util; "
                                "print(importlib.util.find_spec('quorvel') is None)"],
                               env=dict(os.environ, PYTHONPATH=""), stdout=subprocess.PIPE,
                               universal_newlines=True, check=True).stdout
        if found != "True\n":
            pytest.skip("this interpreter has a quorvel package of its own")
        layers = os.path.join(site, LAYERS)
        os.makedirs(os.path.join(site, "quorvel-stubs", "core_new", "layers"))
        shutil.copy(os.path.join(REPO, "src", "replication", "replication.pyi"),
                    os.path.join(site, "quorvel-stubs", "core_new", "layers"))
        extension = None
        held = []
        if installed != "nothing":
            os.makedirs(layers)
            if installed == "other interpreter's extension alone":
                held = ["replication.cpython-30-x86_64-linux-gnu.so"]
                open(os.path.join(layers, held[0]), "w").close()
            else:
                extension = os.path.join(layers, os.path.basename(EXTENSION))
                shutil.copy(EXTENSION, extension)
                held = [os.path.basename(EXTENSION)]
            if installed == "extension and other files":
                open(os.path.join(layers, "helpers.py"), "w").close()
            os.makedirs(os.path.join(layers, "__pycache__"))

        install = ("install the host's own distribution first (it provides the "
                   "quorvel.core_new.layers package), then quorvel-replication")
        if installed == "nothing":
            message = ("No module named 'quorvel' (the host is missing: Python %s finds no "
                       "quorvel.core_new.layers package on sys.path; %s)"
                       % (sys.version.split()[0], install))
            host_package = None
        else:
            missing = MODULE if extension is None else "quorvel.core_new.layers.replicas"
            what = ("has no __init__.py: it is not the host's layers package"
                    if installed == "extension and other files"
                    else "holds only this extension's files (%s) and no host package" % held[0])
            message = "No module named '%s' (the host is missing: %s %s; %s)" % (
                missing, layers, what, install)
            host_package = os.path.join(site, "quorvel")
        assert_import_failure_reported(None, "ModuleNotFoundError", message, extension, env=env,
                                       host_package=host_package)

    def test_runs_as_a_command(self, default_tree, tmp_path):
        with open(TOOL) as handle:
            assert handle.readline() == "#!/usr/bin/env python3\n"
        assert os.access(TOOL, os.X_OK)
        # The shebang's `python3` is this interpreter, which its own directory need not call so
        # (Debian's python3.15 beside a python3 that is 3.14); a script keeps a venv's paths.
        bin_dir = str(tmp_path / "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "python3"), "w") as handle:
            handle.write('#!/bin/sh\nexec "%s" "$@"\n' % sys.executable)
        os.chmod(os.path.join(bin_dir, "python3"), 0o755)
        path = bin_dir + os.pathsep + os.environ.get("PATH", "")
        status, out, _ = run_report(default_tree, "check", command=[TOOL], env={"PATH": path})
        assert status == 0
        assert "no violations" in out


def test_every_pair_and_row_is_judged_by_the_module_checks(replication):
    """On a registry of its own, each check reports every offending pair or row."""
    class Base(object):
        pass

    class Middle(Base):
        alpha = property(lambda self: 1)

    class Leaf(Middle):
        beta = 2  # a plain attribute is not a property

    class BaseReplica(object):
        def __init__(self, alpha):
            pass

    class MiddleReplica(object):
        def __init__(self, *values):
            pass

    class LeafReplica(object):
        def __init__(self, alpha, beta):
            pass

    def rows(*names):
        return [replication.ReplicatedProperty(name, int, 0) for name in names]

    registry = types.SimpleNamespace(
        BASE_TO_REPLICA_MAP={Base: BaseReplica, Middle: MiddleReplica, Leaf: LeafReplica},
        REPLICATED_PROPERTIES_TABLE={Base: rows("alpha", "beta"), Middle: rows("alpha"),
                                     Leaf: rows("alpha", "beta")},
        _assert_subclasses_come_first=replication._assert_subclasses_come_first,
        _assert_base_classes_have_all_properties=(
            replication._assert_base_classes_have_all_properties),
        _assert_replica_classes_have_all_arguments=(
            replication._assert_replica_classes_have_all_arguments),
    )
    violations = load_tool().collect_violations(registry)
    found = [(v["check"], v["subject"], v["error"]) for v in violations]

    order = "_assert_subclasses_come_first"
    pairs = [("Middle", "Base"), ("Leaf", "Base"), ("Leaf", "Middle")]
    assert found[:6] == [(order, label, "ValueError")
                         for label in ("BASE_TO_REPLICA_CLASS", "REPLICATED_PROPERTIES_TABLE")
                         for _ in pairs]
    for violation, (later, earlier) in zip(violations[:6], pairs + pairs):
        message = violation["message"]
        assert message.index(later) < message.index(earlier) < message.index(violation["subject"])

    assert [(v["check"], v["message"]) for v in violations[6:]] == [
        ("_assert_base_classes_have_all_properties",
         "Base class Base has no property named 'alpha'"),
        ("_assert_base_classes_have_all_properties",
         "Base class Base has no property named 'beta'"),
        ("_assert_base_classes_have_all_properties",
         "Base class Leaf has no property named 'beta'"),
        ("_assert_replica_classes_have_all_arguments", argument_message("BaseReplica", "beta")),
        ("_assert_replica_classes_have_all_arguments",
         argument_message("MiddleReplica", "alpha")),
    ]


FIRST_OUT_OF_ORDER = "Class Middle is a subclass of Base but appears later in BASE_TO_REPLICA_CLASS"


@pytest.mark.parametrize("error, holds_table, stopped", [
    (ValueError(FIRST_OUT_OF_ORDER), True, True),
    # A violation that the check would have met after the first.
    (ValueError("Class Leaf is a subclass of Base but appears later in BASE_TO_REPLICA_CLASS"),
     True, False),
    (TypeError(FIRST_OUT_OF_ORDER), True, False),
    (ValueError("the host's own error"), True, False),
    # The execution failed before it bound the table.
    (ValueError(FIRST_OUT_OF_ORDER), False, False),
], ids=["first violation", "later violation", "other type", "other message", "no table"])
def test_a_failed_import_stopped_at_a_check_only_with_its_first_violation(
        replication, error, holds_table, stopped):
    """A failed execution's namespace with every check defined: where the import's error is
    not the first violation that the per-pair runs find, it failed for another reason."""
    class Replica(object):
        def __init__(self):
            pass

    failed = types.ModuleType(MODULE)
    for name in (ORDER_CHECK, PROPERTY_CHECK, ARGUMENT_CHECK):
        setattr(failed, name, getattr(replication, name))
    failed.BASE_TO_REPLICA_MAP = {Base: Replica, Middle: Replica, Leaf: Replica}
    if holds_table:
        failed.REPLICATED_PROPERTIES_TABLE = {}
    violations = load_tool().violations_where_the_import_stopped(failed, error)
    if not stopped:
        assert violations is None
        return
    assert [v["message"] for v in violations] == [
        "Class %s is a subclass of %s but appears later in BASE_TO_REPLICA_CLASS" % pair
        for pair in [("Middle", "Base"), ("Leaf", "Base"), ("Leaf", "Middle")]]
