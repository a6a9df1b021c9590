"""Failure injection: each step of the import sequence made to fail, one step per host tree.

Every case stages a host tree whose fault is switched on by a flag file in the working
directory. One fresh interpreter then imports the module with the flag up, checks the
exception that reaches the importer and that nothing of the module survives, takes the flag
down, drops the host modules from sys.modules and imports again: the retry must build the
whole registry anew from the fresh host classes.
"""
import collections
import json
import os
import textwrap

import pytest

from conftest import LAYERS

INIT = LAYERS + "/__init__.py"
REPLICAS = LAYERS + "/replicas.py"

BASE_NAMES = [
    "ClassificationLayer", "ObjectDetectionLayer", "RegressionLayer", "RLLayer", "GANLayer",
    "DataRandom", "DataSupervised", "DataReinforce", "DataLayer", "Tf1xLayer", "InnerLayer",
]
REPLICA_NAMES = [name + "Replica" for name in BASE_NAMES]

# Put at the top of every host file a case changes: the fault is on while the flag exists.
FLAG_HEADER = "import os as _os\nFLAG = _os.path.join(_os.getcwd(), 'broken')\n"

# A package-local module that serves only while the flag is up. Once it is down the module
# raises ImportError, so the import rule falls back to the real module of the same name.
STAND_IN_HEADER = FLAG_HEADER + (
    "if not _os.path.exists(FLAG):\n"
    "    raise ImportError('the stand-in serves only while the flag is up')\n"
)


def numpy_whose_float32_lookup(action):
    """A package-local numpy that runs `action` each time the table reads np.float32.

    The module replaces itself in sys.modules by an object, so that the attribute is a
    property on every supported version (module __getattr__ needs 3.7). The table reads
    np.float32 first in ClassificationLayer's row 7, `accuracy_training`, after the record
    class of that row has been looked up.
    """
    body = textwrap.indent(textwrap.dedent(action).strip(), "        ")
    return STAND_IN_HEADER + (
        "import sys\n"
        "import numpy as _numpy\n"
        "\n"
        "class _NumpyStandIn(object):\n"
        "    ndarray = _numpy.ndarray\n"
        "    empty = staticmethod(_numpy.empty)\n"
        "\n"
        "    @property\n"
        "    def float32(self):\n"
        "        replication = sys.modules['quorvel.core_new.layers.replication']\n"
        "%s\n"
        "        return _numpy.float32\n"
        "\n"
        "sys.modules[__name__] = _NumpyStandIn()\n" % body
    )


Fault = collections.namedtuple("Fault", "files setup teardown kind message")


def fault(kind, message, files, setup="", teardown=""):
    """`files`: (relpath, text) pairs; a file that exists gets `text` appended."""
    return Fault([(path, textwrap.dedent(text)) for path, text in files], setup, teardown,
                 kind, message)


def stand_in(body):
    return STAND_IN_HEADER + textwrap.dedent(body)


# Hides the real numpy from the interpreter while the flag is up, so that the absolute
# import fails the way it does on a machine without numpy.
HIDE_NUMPY = """
    saved_path = list(sys.path)
    sys.path[:] = [p for p in sys.path if not os.path.isdir(os.path.join(p, "numpy"))]
    sys.path_importer_cache.clear()
    importlib.invalidate_caches()
    assert "numpy" not in sys.modules
"""
SHOW_NUMPY = """
    sys.path[:] = saved_path
    importlib.invalidate_caches()
"""


def without(name):
    """Appended to both host modules: neither binds `name` while the flag is up."""
    return (
        "if _os.path.exists(FLAG):\n"
        "    globals().pop(%r, None)\n"
        "    if '__all__' in globals():\n"
        "        __all__ = [n for n in __all__ if n != %r]\n" % (name, name)
    )


FAULTS = {
    # Step 1: numpy. The package-local candidate refuses with ImportError and the absolute
    # import finds nothing; the absolute attempt's error is the one that reaches the importer.
    "numpy missing": fault(
        "ModuleNotFoundError", "No module named 'numpy'",
        [(LAYERS + "/numpy.py", "raise ImportError('not the numpy you are looking for')\n")],
        setup=HIDE_NUMPY, teardown=SHOW_NUMPY),
    # Step 2: collections without namedtuple.
    "collections without namedtuple": fault(
        "ImportError", "cannot import name namedtuple",
        [(LAYERS + "/collections.py", stand_in("OrderedDict = dict\n"))]),
    # Step 4: a host module that raises while it executes.
    "host module raises": fault(
        "LookupError", "replicas refused to load",
        [(REPLICAS, "if _os.path.exists(FLAG):\n    raise LookupError('replicas refused to load')\n")]),
    # The relative attempt's ImportError sends the rule to the absolute import, which runs the
    # host module again; its second ImportError is not swallowed.
    "host module raises ImportError": fault(
        "ImportError", "replicas refused to load",
        [(REPLICAS, "if _os.path.exists(FLAG):\n    raise ImportError('replicas refused to load')\n")]),
    # Step 3: the star import of an __all__ that names an attribute the package lacks.
    "__all__ names a missing attribute": fault(
        "AttributeError", "module 'quorvel.core_new.layers' has no attribute 'NotDefinedAnywhere'",
        [(INIT, "if _os.path.exists(FLAG):\n    __all__ = __all__ + ['NotDefinedAnywhere']\n")]),
    # Step 4: the host module replaces itself by an object without __all__ and __dict__.
    "neither __all__ nor __dict__": fault(
        "ImportError", "from-import-* object has no __dict__ and no __all__",
        [(REPLICAS, """
            if _os.path.exists(FLAG):
                import sys as _sys
                class _Opaque(object):
                    __slots__ = ()
                    def __getattribute__(self, name):
                        raise AttributeError(name)
                _sys.modules[__name__] = _Opaque()
            """)]),
    # Step 4: reading __all__ raises something other than AttributeError. As for
    # `from replicas import *`, that error ends the import; only AttributeError means "no
    # __all__" and sends the star import to __dict__.
    "__all__ lookup raises": fault(
        "LookupError", "__all__ refused",
        [(REPLICAS, """
            if _os.path.exists(FLAG):
                import sys as _sys, types as _types
                class _GuardedModule(_types.ModuleType):
                    @property
                    def __all__(self):
                        raise LookupError("__all__ refused")
                _guarded = _GuardedModule(__name__)
                _guarded.__dict__.update(globals())
                _sys.modules[__name__] = _guarded
            """)]),
    # Step 6: reading a replica class's __name__ raises.
    "replica __name__ raises": fault(
        "LookupError", "the replica class hides its name",
        [(REPLICAS, """
            if _os.path.exists(FLAG):
                class _NamelessMeta(type):
                    @property
                    def __name__(cls):
                        raise LookupError("the replica class hides its name")
                RLLayerReplica = _NamelessMeta("RLLayerReplica", (RLLayerReplica,), {})
            """)]),
    # Step 8: numpy without the classes the table reads.
    "numpy without float32": fault(
        "AttributeError", "module 'quorvel.core_new.layers.numpy' has no attribute 'float32'",
        [(LAYERS + "/numpy.py", stand_in("""
            class ndarray(object):
                pass
            def empty(shape):
                return ndarray()
            """))]),
    "numpy without ndarray": fault(
        "AttributeError", "module 'quorvel.core_new.layers.numpy' has no attribute 'ndarray'",
        [(LAYERS + "/numpy.py", stand_in("""
            class float32(float):
                pass
            def empty(shape):
                return float32()
            """))]),
    # Step 8: the record constructor. ReplicatedProperty is the module's own class, made after
    # the star imports, so host code can reach it only while the table is being built: the one
    # host call in that stretch is the numpy attribute lookup, which here replaces the
    # constructor of the class under construction.
    "record constructor raises": fault(
        "LookupError", "record accuracy_training refused",
        [(LAYERS + "/numpy.py", numpy_whose_float32_lookup("""
            def refuse(record, name, type, default):
                raise LookupError("record %s refused" % name)
            replication.ReplicatedProperty.__init__ = refuse
            """))]),
    "record class unbound mid-table": fault(
        "NameError", "name 'ReplicatedProperty' is not defined",
        [(LAYERS + "/numpy.py", numpy_whose_float32_lookup("""
            vars(replication).pop("ReplicatedProperty", None)
            """))]),
    # Step 10: the class map's keys out of order (a subclass of the first key bound under the
    # second key's name); the message names the list by its label, not the attribute.
    "key order of the class map": fault(
        "ValueError",
        "Class ObjectDetectionLayer is a subclass of ClassificationLayer but appears later in "
        "BASE_TO_REPLICA_CLASS",
        [(REPLICAS, """
            if _os.path.exists(FLAG):
                from quorvel.core_new.layers import ClassificationLayer as _Classification
                class ObjectDetectionLayer(_Classification):
                    pass
            """)]),
    # Step 11 alone: the class map was built from the host's names, then, while the table is
    # built, the name of its last key is rebound to a subclass of its first key.
    "key order of the table": fault(
        "ValueError",
        "Class InnerLayer is a subclass of ClassificationLayer but appears later in "
        "REPLICATED_PROPERTIES_TABLE",
        [(LAYERS + "/numpy.py", numpy_whose_float32_lookup("""
            replication.InnerLayer = type("InnerLayer", (replication.ClassificationLayer,), {})
            """))]),
    # Step 13: a row whose property is missing, and one whose attribute is not a property.
    "property missing": fault(
        "ValueError", "Base class DataReinforce has no property named 'action_space'",
        [(INIT, "if _os.path.exists(FLAG):\n    del DataReinforce.action_space\n")]),
    "attribute not a property": fault(
        "ValueError", "Base class DataRandom has no property named 'sample'",
        [(INIT, "if _os.path.exists(FLAG):\n    DataRandom.sample = {}\n")]),
}
for _name in BASE_NAMES + REPLICA_NAMES:
    FAULTS["%s unbound" % _name] = fault(
        "NameError", "name '%s' is not defined" % _name,
        [(INIT, without(_name)), (REPLICAS, without(_name))])


DRIVER = """
    import gc, os, types
    flag = os.path.join(os.getcwd(), "broken")
    open(flag, "w").close()
    {setup}
    error = try_import()
    print(type(error).__name__)
    print(str(error))
    layers = sys.modules.get("quorvel.core_new.layers")
    print(MODULE in sys.modules, layers is not None and "replication" in vars(layers))
    # The half-built module must be gone, not kept alive by the extension.
    del error, layers
    gc.collect()
    print(sum(1 for o in gc.get_objects()
              if isinstance(o, types.ModuleType) and o.__dict__.get("__name__") == MODULE))

    os.remove(flag)
    {teardown}
    for name in [n for n in sys.modules if n.startswith("quorvel.core_new.layers")]:
        del sys.modules[name]
    m = importlib.import_module(MODULE)
    from quorvel.core_new import layers
    from quorvel.core_new.layers import replicas
    import collections, numpy
    bases = [getattr(layers, n) for n in {base_names!r}]
    table = m.REPLICATED_PROPERTIES_TABLE
    print(list(m.BASE_TO_REPLICA_MAP) == bases, list(table) == bases,
          list(m.BASE_TO_REPLICA_MAP.values()) == [getattr(replicas, n + "Replica") for n in {base_names!r}],
          len(m.REPLICA_TO_BASE_MAP), sum(len(rows) for rows in table.values()))
    print(m.np is numpy, m.namedtuple is collections.namedtuple,
          all(type(row) is m.ReplicatedProperty for rows in table.values() for row in rows))
    print(m._assert_subclasses_come_first(list(table), "REPLICATED_PROPERTIES_TABLE"),
          m._assert_base_classes_have_all_properties(m.BASE_TO_REPLICA_MAP, table),
          m._assert_replica_classes_have_all_arguments(m.BASE_TO_REPLICA_MAP, table))
"""


def stage_fault(host, case):
    for relpath, text in case.files:
        if os.path.exists(host.path(relpath)):
            host.append(relpath, FLAG_HEADER + text)
        else:
            host.write(relpath, text)


def indent(code):
    return textwrap.indent(textwrap.dedent(code).strip(), "    ").lstrip()


@pytest.mark.parametrize("case", sorted(FAULTS), ids=str)
def test_one_step_fails_leaves_nothing_and_a_retry_succeeds(host, case):
    spec = FAULTS[case]
    stage_fault(host, spec)
    out = host.run(DRIVER.format(setup=indent(spec.setup), teardown=indent(spec.teardown),
                                 base_names=BASE_NAMES))
    lines = out.rstrip("\n").split("\n")
    assert lines[:2] == [spec.kind, spec.message]
    assert lines[2:4] == ["False False", "0"], "the failed module was left behind"
    assert lines[4:] == ["True True True 11 167", "True True True", "None None None"]


# ---- several failing steps in one interpreter, beside the module written in Python ----------

# The module written in Python (bench/replication_py.py), installed beside the extension: it
# takes the same steps with the same import rule, so the same broken host must stop it with the
# same exception. Its factories' `/` is dropped so that 3.6 and 3.7 can compile it; no
# scenario gets as far as them.
TWIN = LAYERS + "/replication_py.py"
TWIN_MODULE = "quorvel.core_new.layers.replication_py"
TWIN_SOURCE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                           "bench", "replication_py.py")

# A scenario's fault is on while the file `scenario` in the working directory names it.
SCENARIO_HEADER = """
import os as _os


def _scenario():
    try:
        with open(_os.path.join(_os.getcwd(), "scenario")) as _file:
            return _file.read()
    except IOError:
        return None
"""

Scenario = collections.namedtuple("Scenario", "kind message twin_agrees files")

# The names the hook of "__all__ raises part-way" yields before it raises: replicas only.
YIELDED = ["ClassificationLayerReplica", "ObjectDetectionLayerReplica"]

SCENARIOS = {
    # The star import of a host object without __all__ whose __dict__ lookup raises something
    # other than AttributeError: that error, not "no __dict__ and no __all__".
    "__dict__ lookup raises": Scenario("LookupError", "__dict__ refused", True, [(REPLICAS, """
        if _scenario() == "__dict__ lookup raises":
            import sys as _sys
            class _DictRefused(object):
                def __getattribute__(self, name):
                    if name == "__dict__":
                        raise LookupError("__dict__ refused")
                    raise AttributeError(name)
            _sys.modules[__name__] = _DictRefused()
        """)]),
    # An __all__ whose iteration raises after two names: the error ends the import before
    # anything is bound. The hook hands over the namespace being filled (the extension's or
    # the twin's, whichever is importing) for the driver to look into afterwards.
    "__all__ raises part-way": Scenario("LookupError", "__all__ ends early", True, [(REPLICAS, """
        if _scenario() == "__all__ raises part-way":
            import sys as _sys
            class _Names(object):
                def __iter__(self):
                    for name in %r:
                        yield name
                    import __main__
                    __main__.held.extend(
                        vars(_sys.modules[name]) for name in (
                            "quorvel.core_new.layers.replication",
                            "quorvel.core_new.layers.replication_py")
                        if name in _sys.modules)
                    raise LookupError("__all__ ends early")
            __all__ = _Names()
        """ % YIELDED)]),
    # The package's collections raises something other than ImportError: no absolute fallback.
    "collections raises RuntimeError": Scenario(
        "RuntimeError", "the package's collections is broken", True, []),
    # namedtuple's lookup raises something other than AttributeError: that error.
    "namedtuple lookup raises KeyError": Scenario("KeyError", "'namedtuple'", True, []),
    # An AttributeError is the from-import's ImportError. (The module written in Python words
    # it "cannot import name 'namedtuple'", with quotes; the extension's text is this one.)
    "namedtuple lookup raises AttributeError": Scenario(
        "ImportError", "cannot import name namedtuple", False, []),
    # A layer class whose metaclass defines __eq__ and so no __hash__: the class map's
    # TypeError (worded by the interpreter, differently from 3.14 on).
    "a layer class is unhashable": Scenario("TypeError", None, True, [(INIT, """
        if _scenario() == "a layer class is unhashable":
            class _Unhashable(type):
                def __eq__(cls, other):
                    return cls is other
            InnerLayer = _Unhashable("InnerLayer", (InnerLayer,), {})
        """)]),
    # A replica class whose __name__ is a list: REPLICA_TO_BASE_MAP's TypeError.
    "a replica class's name is unhashable": Scenario("TypeError", None, True, [(REPLICAS, """
        if _scenario() == "a replica class's name is unhashable":
            class _ListNamed(type):
                @property
                def __name__(cls):
                    return ["RLLayerReplica"]
            RLLayerReplica = _ListNamed("RLLayerReplica", (RLLayerReplica,), {})
        """)]),
}

# The package's collections: for its three scenarios only; otherwise it raises ImportError, so
# the import rule falls back to the standard module.
PACKAGE_COLLECTIONS = SCENARIO_HEADER + """
if _scenario() == "collections raises RuntimeError":
    raise RuntimeError("the package's collections is broken")
if _scenario() not in ("namedtuple lookup raises KeyError",
                       "namedtuple lookup raises AttributeError"):
    raise ImportError("the package's collections serves only its scenarios")

import sys as _sys
import types as _types


class _Lookup(_types.ModuleType):
    # As a module-level __getattr__ (3.7+) would, on every supported version.
    def __getattr__(self, name):
        if name == "namedtuple" and _scenario() == "namedtuple lookup raises KeyError":
            raise KeyError(name)
        raise AttributeError(name)


_sys.modules[__name__].__class__ = _Lookup
"""

SCENARIO_DRIVER = """
    import json, os
    held = []  # the namespaces the host's hooks hand over
    YIELDED = {yielded!r}

    def drop_host_modules():
        for name in [n for n in sys.modules if n.startswith("quorvel.core_new.layers")]:
            del sys.modules[name]

    def attempt(module_name):
        drop_host_modules()
        try:
            importlib.import_module(module_name)
            outcome = ["no error", ""]
        except Exception as error:
            outcome = [type(error).__name__, str(error)]
        bound = [name for namespace in held for name in YIELDED if name in namespace]
        outcome += [module_name in sys.modules, len(held), bound]
        del held[:]
        return outcome

    for scenario in {scenarios!r}:
        with open("scenario", "w") as flag:
            flag.write(scenario)
        print(json.dumps([scenario, attempt(MODULE), attempt({twin!r})]))
    os.remove("scenario")
    drop_host_modules()
    import collections
    m = importlib.import_module(MODULE)
    table = m.REPLICATED_PROPERTIES_TABLE
    print(len(table), sum(len(rows) for rows in table.values()),
          m.namedtuple is collections.namedtuple, len(m.REPLICA_TO_BASE_MAP))
"""


def test_failing_steps_stop_the_extension_as_they_stop_the_module_in_python(host):
    with open(TWIN_SOURCE) as source:
        host.write(TWIN, source.read().replace("lambda _, /:", "lambda _:"))
    host.write(LAYERS + "/collections.py", PACKAGE_COLLECTIONS)
    for relpath in (INIT, REPLICAS):
        host.append(relpath, SCENARIO_HEADER)
    for scenario in SCENARIOS.values():
        for relpath, text in scenario.files:
            host.append(relpath, textwrap.dedent(text))
    out = host.run(SCENARIO_DRIVER.format(yielded=YIELDED, scenarios=sorted(SCENARIOS),
                                          twin=TWIN_MODULE))
    lines = out.rstrip("\n").split("\n")
    outcomes = {}
    for line in lines[:-1]:
        scenario, extension, twin = json.loads(line)
        outcomes[scenario] = extension, twin
    assert sorted(outcomes) == sorted(SCENARIOS)
    for name, scenario in sorted(SCENARIOS.items()):
        extension, twin = outcomes[name]
        held = 1 if name == "__all__ raises part-way" else 0
        assert extension[0] == twin[0] == scenario.kind, name
        if scenario.message is not None:
            assert extension[1] == scenario.message, name
        if scenario.twin_agrees:
            assert extension[1] == twin[1], name
        # Nothing left in sys.modules; the namespace the hook saw got none of the names.
        assert extension[2:] == twin[2:] == [False, held, []], name
    assert lines[-1] == "11 167 True 11"
