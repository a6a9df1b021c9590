"""Failure injection: each step of the import sequence made to fail, one step per host tree.

Every case stages a host tree whose fault is switched on by a flag file in the working
directory. One fresh interpreter then imports the module with the flag up, checks the
exception that reaches the importer and that nothing of the module survives, takes the flag
down, drops the host modules from sys.modules and imports again: the retry must build the
whole registry anew from the fresh host classes.
"""
import collections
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
