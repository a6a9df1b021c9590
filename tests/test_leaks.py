"""No leaks: many failed imports, and many check and factory calls, leave the interpreter flat.

Each measurement runs in one fresh interpreter: a warm-up first (caches, free lists, interned
names and the type attribute cache fill up), then a full collection, the counts, the loop,
another full collection and the counts again. `sys.getallocatedblocks()` is measured on every
interpreter; `sys.gettotalrefcount()` where the interpreter has it (a debug build).

Real numpy allocates caches of its own on first use of a dtype or a shape, which drifts the
counts by itself. The staged tree therefore carries the minimal numpy below as the package-local
`numpy`, which the import rule prefers to the real one: the module's np is this stand-in, and
the numpy.empty(()) factories call its `empty`.
"""
import sysconfig
import pytest

from conftest import LAYERS

STAND_IN_NUMPY = '''
"""Minimal numpy for leak measurement: the two classes the table reads and empty()."""


class float32(float):
    pass


class ndarray(object):
    __slots__ = ("shape",)

    def __init__(self, shape):
        self.shape = shape


def empty(shape):
    return ndarray(shape)
'''

# A leak of a single block or reference per failed import, or per call, exceeds these by far:
# the import loop makes 2,700 failed imports, the call loop over 300,000 calls. What stays
# below them is the interpreter's own noise, measured at under 200 blocks (3.12's import loop
# the most) and under 5 references, on 3.6 to 3.13 and on Debian's 3.11 debug build.
BLOCK_TOLERANCE = 400
# A free-threaded interpreter frees some memory only once every thread has passed a quiescent
# point, and its allocator keeps blocks per thread: its import loop has ended 598 blocks up
# (3.14t), still far below one block per failed import.
if sysconfig.get_config_var("Py_GIL_DISABLED"):
    BLOCK_TOLERANCE = 1200
REFERENCE_TOLERANCE = 50
# The import loop's reference count moves with the interpreter's own caches by more: 3.14's
# debug build has ended it from 63 fewer to 53 more than it began with, from one run to the next
# under the same hash seed. A leak in a single one of its nine failing steps would still add 300.
IMPORT_REFERENCE_TOLERANCE = 200
# 3.15's debug build has ended the import loop with 72 references fewer than it began
# with (its own caches settle late). A release too many per failed import
# or per call would drop the count by thousands; a drop below this bound is that noise.
REFERENCE_DROP_TOLERANCE = 200

MEASURE = """
    import gc
    def totals():
        # A free-threaded interpreter hands memory back only at a later collection than the
        # one that freed the objects (functions with deferred reference counts among them).
        for _ in range(3):
            gc.collect()
        refs = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0
        return sys.getallocatedblocks(), refs

    def measure(work, warm_up, repeat):
        for _ in range(warm_up):
            work()
        blocks, refs = totals()
        for _ in range(repeat):
            work()
        after_blocks, after_refs = totals()
        return after_blocks - blocks, after_refs - refs
"""

# Each mode makes one step of the import sequence fail by changing the host in place, and its
# repair undoes the change, so the host modules are imported once and the failing steps run
# again and again: a failed import never leaves a module behind, so every attempt starts over.
IMPORT_CYCLES = MEASURE + """
    import types
    from quorvel.core_new import layers
    from quorvel.core_new.layers import replicas
    standin = importlib.import_module("quorvel.core_new.layers.numpy")

    class NamelessMeta(type):
        @property
        def __name__(cls):
            raise LookupError("the replica class hides its name")

    class Opaque(object):
        __slots__ = ()
        def __getattribute__(self, name):
            raise AttributeError(name)

    class Float32RefusedLater(object):
        # Refuses on the 40th read of float32, deep into the table (its third key).
        ndarray = standin.ndarray
        empty = staticmethod(standin.empty)
        def __init__(self):
            self.reads = 0
        @property
        def float32(self):
            self.reads += 1
            if self.reads >= 40:
                raise LookupError("float32 refused")
            return standin.float32

    no_namedtuple = types.ModuleType("quorvel.core_new.layers.collections")
    replica = replicas.InnerLayerReplica
    nameless = NamelessMeta("InnerLayerReplica", (replica,), {})
    misplaced = type("ObjectDetectionLayer", (layers.ClassificationLayer,), {})
    propertyless = type("InnerLayer", (object,), {})

    def put(target, key, value):
        if isinstance(target, dict):
            target[key] = value
        else:
            setattr(target, key, value)

    def drop(target, key):
        if isinstance(target, dict):
            del target[key]
        else:
            delattr(target, key)

    def numpy_missing():
        put(sys.modules, standin.__name__, None)
        put(sys.modules, "numpy", None)
    def numpy_back():
        put(sys.modules, standin.__name__, standin)
        drop(sys.modules, "numpy")

    MODES = [
        # step 1, 2, 3, 4
        (numpy_missing, numpy_back),
        (lambda: put(sys.modules, no_namedtuple.__name__, no_namedtuple),
         lambda: drop(sys.modules, no_namedtuple.__name__)),
        (lambda: layers.__all__.append("Missing"), lambda: layers.__all__.remove("Missing")),
        (lambda: put(sys.modules, replicas.__name__, Opaque()),
         lambda: put(sys.modules, replicas.__name__, replicas)),
        # step 5 at its last pair, step 6 at its last pair, step 8 in its third key
        (lambda: drop(replicas, "InnerLayerReplica"),
         lambda: put(replicas, "InnerLayerReplica", replica)),
        (lambda: put(replicas, "InnerLayerReplica", nameless),
         lambda: put(replicas, "InnerLayerReplica", replica)),
        (lambda: put(replicas, "np", Float32RefusedLater()), lambda: drop(replicas, "np")),
        # step 10, and step 13 at the very last row of the table
        (lambda: put(replicas, "ObjectDetectionLayer", misplaced),
         lambda: drop(replicas, "ObjectDetectionLayer")),
        (lambda: put(replicas, "InnerLayer", propertyless), lambda: drop(replicas, "InnerLayer")),
    ]

    def failed_import(breakage, repair):
        breakage()
        try:
            importlib.import_module(MODULE)
        except Exception as error:
            outcome = "%s: %s" % (type(error).__name__, error)
        else:
            outcome = "imported"
        repair()
        return outcome

    for breakage, repair in MODES:
        print(failed_import(breakage, repair))

    def cycle():
        for breakage, repair in MODES:
            failed_import(breakage, repair)

    print("import cycles %d %d" % measure(cycle, 20, 300))
    m = importlib.import_module(MODULE)
    print(len(m.REPLICATED_PROPERTIES_TABLE), m.np is standin)
"""

CALLS = MEASURE + """
    import warnings
    # inspect.getargspec warns on every call before 3.11; the warning is not under test.
    warnings.simplefilter("ignore", DeprecationWarning)
    m = importlib.import_module(MODULE)
    order = m._assert_subclasses_come_first
    properties = m._assert_base_classes_have_all_properties
    arguments = m._assert_replica_classes_have_all_arguments
    MAP, TABLE = m.BASE_TO_REPLICA_MAP, m.REPLICATED_PROPERTIES_TABLE
    factories = [row.default for rows in TABLE.values() for row in rows if callable(row.default)]
    dict_type_factory = TABLE[m.ObjectDetectionLayer][0].default
    Row = m.ReplicatedProperty

    class Base(object):
        @property
        def value(self):
            return 1
    class Leaf(Base):
        pass
    class LeafReplica(object):
        def __init__(self, value, other=None):
            pass
    class KeywordOnlyReplica(object):
        def __init__(self, *, value):
            pass
    class NamelessMeta(type):
        @property
        def __name__(cls):
            raise LookupError("no name")
    Nameless = NamelessMeta("Nameless", (Leaf,), {})
    # Each raise makes a new exception: one instance raised again and again would keep every
    # traceback it was raised with.
    class RaisingKeys(object):
        def keys(self):
            raise LookupError("keys refused")
    class Items(object):
        def __init__(self, items):
            self._items = items
        def items(self):
            return self._items
    class RaisingGet(dict):
        def get(self, key, default=None):
            raise LookupError("get refused")

    good = {Leaf: [Row("value", int, -1)]}
    missing = {Leaf: [Row("value", int, -1), Row("missing", int, -1)]}
    not_a_str = {Leaf: [Row(7, int, -1)]}
    pairs = {Leaf: LeafReplica}

    def raises(kind, function, *args, **kwargs):
        try:
            function(*args, **kwargs)
        except kind:
            return
        raise AssertionError("%r did not raise %s" % (function, kind.__name__))

    def calls():
        # _assert_subclasses_come_first: pass, the ValueError, a non-class, a failing
        # __name__ while the message is built, and the errors of a bad call.
        order([Leaf, Base], "classes")
        order(class_list=(Leaf, Base), list_name=7)
        raises(ValueError, order, [Base, int, Leaf], "classes")
        raises(TypeError, order, [Base, 1], "classes")
        raises(LookupError, order, [Base, Nameless], "classes")
        raises(TypeError, order)
        raises(TypeError, order, [], "classes", "extra")
        raises(TypeError, order, [], list_name="x", unknown=1)
        raises(TypeError, order, [], class_list=[])
        # _assert_base_classes_have_all_properties
        properties({Leaf: None}, good)
        properties(base_to_replica_map={}, replicated_properties_table=good)
        raises(ValueError, properties, {Leaf: None}, missing)
        raises(TypeError, properties, {Leaf: None}, not_a_str)
        raises(LookupError, properties, RaisingKeys(), good)
        raises(LookupError, properties, {Leaf: None}, RaisingGet())
        raises(LookupError, properties, {Nameless: None}, {Nameless: missing[Leaf]})
        # _assert_replica_classes_have_all_arguments
        arguments(pairs, good)
        raises(ValueError, arguments, pairs, missing)
        raises(ValueError, arguments, {Leaf: KeywordOnlyReplica}, good)
        # A fresh third value: a reference kept to it would keep its block too (None is
        # immortal from 3.12 on, so no count would move for it).
        raises(ValueError, arguments, Items([(Leaf, LeafReplica, object())]), good)
        raises(ValueError, arguments, Items([[Leaf]]), good)
        raises(TypeError, arguments, Items([5]), good)
        # the factories, with the one argument they take and with wrong calls
        for factory in factories:
            factory(None)
        raises(TypeError, dict_type_factory)
        raises(TypeError, dict_type_factory, None, None)
        raises(TypeError, dict_type_factory, x=None)

    def registry_checks():
        order(list(MAP), "BASE_TO_REPLICA_CLASS")
        order(list(TABLE), "REPLICATED_PROPERTIES_TABLE")
        properties(MAP, TABLE)
        arguments(MAP, TABLE)

    def dict_type_calls():
        for _ in range(1000):
            dict_type_factory(None)

    # Every call of the dict-type factory hands out a reference that the extension added with
    # its own Py_INCREF. On a debug interpreter that count moves only if the extension was
    # compiled against the debug headers; otherwise every reference the extension adds or
    # drops itself goes uncounted and the total drifts without any leak.
    print("calibration %d %d" % measure(dict_type_calls, 1, 10))
    print("registry checks %d %d" % measure(registry_checks, 20, 300))
    print("calls %d %d" % measure(calls, 300, 6000))
"""


def stage(host):
    host.write(LAYERS + "/numpy.py", STAND_IN_NUMPY)


def counted(out, label):
    line = [l for l in out.splitlines() if l.startswith(label + " ")][0]
    blocks, refs = line[len(label) + 1:].split()
    return int(blocks), int(refs)


def assert_flat(out, label, reference_tolerance=REFERENCE_TOLERANCE):
    blocks, refs = counted(out, label)
    assert abs(blocks) <= BLOCK_TOLERANCE, "%s: %d blocks more" % (label, blocks)
    assert refs <= reference_tolerance, "%s: %d references more" % (label, refs)
    assert refs >= -REFERENCE_DROP_TOLERANCE, "%s: %d references fewer" % (label, -refs)


def test_hundreds_of_failed_imports_leave_the_counts_flat(host):
    stage(host)
    out = host.run(IMPORT_CYCLES)
    # Every mode fails at the step it was made for, so the loop measures what it claims.
    assert out.splitlines()[:9] == [
        "ModuleNotFoundError: import of numpy halted; None in sys.modules",
        "ImportError: cannot import name namedtuple",
        "AttributeError: module 'quorvel.core_new.layers' has no attribute 'Missing'",
        "ImportError: from-import-* object has no __dict__ and no __all__",
        "NameError: name 'InnerLayerReplica' is not defined",
        "LookupError: the replica class hides its name",
        "LookupError: float32 refused",
        "ValueError: Class ObjectDetectionLayer is a subclass of ClassificationLayer but "
        "appears later in BASE_TO_REPLICA_CLASS",
        "ValueError: Base class InnerLayer has no property named 'variables'",
    ]
    assert_flat(out, "import cycles", IMPORT_REFERENCE_TOLERANCE)
    # After all that, the fixed host imports.
    assert out.splitlines()[-1] == "11 True"


def test_check_and_factory_calls_leave_the_counts_flat(host):
    stage(host)
    out = host.run(CALLS)
    calibration = counted(out, "calibration")[1]
    assert abs(calibration) <= REFERENCE_TOLERANCE, (
        "the debug interpreter does not count the extension's own references (%d over 10,000 "
        "calls that each return one it added): the extension was compiled without "
        "Py_REF_DEBUG, against the release headers; build it against the debug headers"
        % calibration)
    assert_flat(out, "registry checks")
    assert_flat(out, "calls")
