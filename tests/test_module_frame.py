"""Importing the module: its namespace, the import and star-import rules, its lifecycle."""
import importlib
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import EXTENSION, LAYERS, MODULE

MODULE_DOC = (
    "The purpose of replication:\n"
    "\n"
    "    *The deployed core contains all the values and parameters associated with the current"
    " training session.\n"
    "    *A subset of these values will be visualized by the frontend.\n"
    "    *That subset will be sent from the deployed core to the main core in the form of"
    " replica classes.\n"
    "\n"
    "Each replica is an immutable and serializable snapshot of a layer class running on the"
    " deployed core. These are serialized together with a graph code, enabling the main core"
    " to work with snapshots of the evolving trainin graph over the course of the training.\n"
)

REGISTRY_NAMES = [
    "BASE_TO_REPLICA_MAP", "REPLICA_TO_BASE_MAP", "ReplicatedProperty",
    "REPLICATED_PROPERTIES_TABLE", "_assert_subclasses_come_first",
    "_assert_base_classes_have_all_properties", "_assert_replica_classes_have_all_arguments",
    "__test__",
]


def star_names(module):
    names = getattr(module, "__all__", None)
    if names is None:
        names = [k for k in vars(module) if isinstance(k, str) and k and not k.startswith("_")]
    return list(names)


def test_namespace_is_bound_in_import_order(replication):
    import collections
    import numpy
    from quorvel.core_new import layers
    from quorvel.core_new.layers import replicas

    host_names = []
    for name in star_names(layers) + star_names(replicas):
        if name not in host_names:
            host_names.append(name)
    names = list(vars(replication))
    assert names[:6] == ["__name__", "__doc__", "__package__", "__loader__", "__spec__",
                         "__file__"]
    assert names[6:] == ["__builtins__", "np", "namedtuple"] + host_names + REGISTRY_NAMES
    assert replication.__builtins__ is sys.modules["builtins"]
    assert replication.np is numpy
    assert replication.namedtuple is collections.namedtuple
    assert replication.__test__ == {} and type(replication.__test__) is dict
    assert not hasattr(replication, "__all__")
    for name in host_names:
        assert getattr(replication, name) is getattr(replicas, name, getattr(layers, name, None))


def test_module_doc_and_identity(replication):
    assert replication.__doc__ == MODULE_DOC
    assert len(MODULE_DOC) == 566 and MODULE_DOC.count("\n") == 7
    assert replication.__name__ == MODULE
    assert replication.__package__ == "quorvel.core_new.layers"
    assert importlib.import_module(MODULE) is replication
    assert sys.modules[MODULE] is replication


def test_star_import_of_this_module_takes_public_names(replication):
    namespace = {}
    exec("from quorvel.core_new.layers.replication import *", namespace)
    taken = set(namespace) - {"__builtins__"}
    assert taken == {k for k in vars(replication) if not k.startswith("_")}
    assert "np" in taken and "namedtuple" in taken and "_assert_subclasses_come_first" not in taken


def test_only_the_entry_point_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.check_output([nm, "-D", "--defined-only", EXTENSION],
                                  universal_newlines=True)
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit_replication"]


LIFECYCLE = """
    import importlib, importlib.util, sys
    m = importlib.import_module(MODULE)
    attrs = ["BASE_TO_REPLICA_MAP", "REPLICA_TO_BASE_MAP", "ReplicatedProperty",
             "REPLICATED_PROPERTIES_TABLE", "_assert_subclasses_come_first",
             "_assert_base_classes_have_all_properties",
             "_assert_replica_classes_have_all_arguments", "np"]
    before = [getattr(m, a) for a in attrs]
    def same(module):
        return module is m and all(getattr(module, a) is b for a, b in zip(attrs, before))
    print("second import", same(importlib.import_module(MODULE)))
    print("reload", same(importlib.reload(m)))
    del sys.modules[MODULE]
    print("after removal", same(importlib.import_module(MODULE)))
    print("in sys.modules", sys.modules[MODULE] is m)
"""


def test_imports_reloads_and_reimports_reuse_the_one_module(host):
    assert host.run(LIFECYCLE).split("\n")[:-1] == [
        "second import True", "reload True", "after removal True", "in sys.modules True"]


def test_second_module_object_is_refused(host):
    out = host.run("""
        import importlib.util
        spec = importlib.util.find_spec(MODULE)
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        print(first is not second)
        spec.loader.exec_module(first)
        print(sys.modules[MODULE] is first, hasattr(first, "REPLICATED_PROPERTIES_TABLE"))
        try:
            spec.loader.exec_module(second)
        except RuntimeError as error:
            print(error)
        spec.loader.exec_module(first)
        print(importlib.util.module_from_spec(spec) is first)
    """)
    assert out.split("\n")[:-1] == [
        "True", "True True",
        "Module 'replication' has already been imported. Re-initialisation is not supported.",
        "True"]


SECOND_COPY = """
    import ctypes, importlib.util, os, shutil, weakref
    first = importlib.import_module(MODULE)
    table = first.REPLICATED_PROPERTIES_TABLE
    copy = os.path.join(os.getcwd(), "copy", os.path.basename(first.__file__))
    os.makedirs(os.path.dirname(copy))
    shutil.copy(first.__file__, copy)
    spec = importlib.util.spec_from_file_location(MODULE, copy)
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(second)
    print("second copy", second is not first, second.REPLICATED_PROPERTIES_TABLE is not table,
          sys.modules[MODULE] is first)
    del sys.modules[MODULE]
    again = importlib.import_module(MODULE)
    print("first copy again", again is first, again.REPLICATED_PROPERTIES_TABLE is table)

    # Only the copies' own holds are left on the two modules: what they are released by shows.
    def report(label, write=os.write):
        return lambda ref: write(1, label.encode() + b" released\\n")
    refs = [weakref.ref(first, report("first")), weakref.ref(second, report("second"))]
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(refs))  # the weak references outlive everything
    sys.modules["quorvel.core_new.layers"].__dict__.pop("replication")
    first.__dict__.clear()
    second.__dict__.clear()
    del sys.modules[MODULE], first, second, again
    sys.stdout.flush()
    os.write(1, b"exiting\\n")
"""


def test_a_second_copy_of_the_binary_leaves_the_first_copys_module_alone(host):
    # A wheel's copy stranded beside the host's own build, or a loader given another path:
    # each copy keeps its own module, and each is released while the interpreter is cleared.
    released = (["first released", "second released"] if sys.version_info >= (3, 8) else [])
    assert host.run(SECOND_COPY).split("\n")[:-1] == [
        "second copy True True True", "first copy again True True", "exiting"] + released


# A relative numpy that holds the execution of the thread named "held" at the import's first
# step until told, outside every lock of the import system but the module's own; its
# ImportError then sends the import on to the real numpy.
HOLDS_THE_EXECUTION = """
import sys, threading
if threading.current_thread().name == "held":
    sys.entered.set()
    sys.go_on.wait(60)
raise ImportError("not this numpy")
"""

HELD = """
    import importlib.util, threading
    sys.entered, sys.go_on = threading.Event(), threading.Event()

    def load_by_hand():
        spec = importlib.util.find_spec(MODULE)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module

    def start(name, work, into):
        thread = threading.Thread(target=lambda: into.append(work()), name=name)
        thread.start()
        return thread

    def complete(module):
        return hasattr(module, "REPLICATED_PROPERTIES_TABLE")
"""

# One thread's execution is held while another gets the module: by hand (the loader's
# create_module, then exec_module) or by an import. Either waits for the execution and gets
# the complete module.
GOT_WHILE_ANOTHER_EXECUTES = HELD + """
    executed, got = [], []
    held = start("held", HELD_WORK, executed)
    sys.entered.wait(60)
    other = start("other", OTHER_WORK, got)
    other.join(0.5)
    print("waits", other.is_alive())
    sys.go_on.set()
    held.join(60)
    other.join(60)
    print("the same module", got[0] is executed[0], complete(got[0]))
"""


@pytest.mark.parametrize("held_work, other_work", [
    ("lambda: importlib.import_module(MODULE)", "load_by_hand"),
    ("load_by_hand", "lambda: importlib.import_module(MODULE)"),
], ids=["a loader while an import executes", "an import while a loader executes"])
def test_a_thread_that_gets_the_module_waits_for_anothers_execution(host, held_work, other_work):
    host.write(LAYERS + "/numpy.py", HOLDS_THE_EXECUTION)
    code = GOT_WHILE_ANOTHER_EXECUTES.replace("HELD_WORK", held_work)
    assert host.run(code.replace("OTHER_WORK", other_work)).split("\n")[:-1] == [
        "waits True", "the same module True True"]


# The main thread loads the module by hand while another thread's execution is held, and a
# signal handler raises during the wait: the loader gets the handler's exception, the execution
# goes on, and the module is complete.
INTERRUPTED_WHILE_WAITING = HELD + """
    import signal

    class Interrupted(Exception):
        pass

    def interrupt(signum, frame):
        raise Interrupted("the handler raised")

    executed = []
    held = start("held", lambda: importlib.import_module(MODULE), executed)
    sys.entered.wait(60)
    signal.signal(signal.SIGALRM, interrupt)
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    try:
        importlib.util.module_from_spec(importlib.util.find_spec(MODULE))
        print("loader got a module")
    except Interrupted as error:
        print("loader interrupted:", error)
    sys.go_on.set()
    held.join(60)
    print("complete", executed[0] is importlib.import_module(MODULE), complete(executed[0]))
"""


def test_a_loader_waiting_for_the_execution_gets_a_signal_handlers_exception(host):
    host.write(LAYERS + "/numpy.py", HOLDS_THE_EXECUTION)
    assert host.run(INTERRUPTED_WHILE_WAITING).split("\n")[:-1] == [
        "loader interrupted: the handler raised", "complete True True"]


# A thread imports the host's replicas module, whose code loads this module by hand once
# another thread, executing this module, waits for replicas: each waits for the other.
LOADED_BY_HAND_INSIDE_AN_IMPORT_IT_WAITS_FOR = """
    import threading, time
    import numpy  # here, so that the importer reaches replicas soon, under emulation too
    import importlib._bootstrap as bootstrap
    sys.loaded_by_hand = []
    importer = threading.Thread(target=lambda: sys.loaded_by_hand.append(
        ("importer", hasattr(importlib.import_module(MODULE), "BASE_TO_REPLICA_MAP"))))
    sys.start_the_importer = importer.start

    def import_replicas():
        importlib.import_module("quorvel.core_new.layers.replicas")

    loader = threading.Thread(target=import_replicas, name="loader")
    loader.start()
    loader.join(120)
    importer.join(120)
    print("hung" if loader.is_alive() or importer.is_alive() else sorted(sys.loaded_by_hand))
    sys.stdout.flush()
    import os
    os._exit(0)  # a thread still waiting would keep the interpreter from ending
"""

LOADS_BY_HAND_ONCE_THE_IMPORTER_WAITS = """
import importlib.util as _util, sys as _sys, threading as _threading, time as _time
if _threading.current_thread().name == "loader":
    import importlib._bootstrap as _bootstrap
    _sys.start_the_importer()
    _deadline = _time.time() + 120
    while _time.time() < _deadline:  # until the importer waits for this module's lock
        _waiting = [thread for thread in _threading.enumerate() if thread.name != "loader"
                    and _bootstrap._blocking_on.get(thread.ident)]
        if _waiting:
            break
        _time.sleep(0.01)
    try:
        _spec = _util.find_spec("quorvel.core_new.layers.replication")
        _util.module_from_spec(_spec)
        _sys.loaded_by_hand.append(("loader", "module"))
    except BaseException as _error:
        _sys.loaded_by_hand.append(("loader", type(_error).__name__))
"""


def test_a_loader_that_waits_for_a_thread_waiting_for_it_raises(host):
    with open(host.path(LAYERS + "/replicas.py")) as handle:
        replicas = handle.read()
    host.write(LAYERS + "/replicas.py", LOADS_BY_HAND_ONCE_THE_IMPORTER_WAITS + replicas)
    assert host.run(LOADED_BY_HAND_INSIDE_AN_IMPORT_IT_WAITS_FOR).split("\n")[:-1] == [
        "[('importer', True), ('loader', '_DeadlockError')]"]


def test_the_thread_executing_the_module_cannot_execute_it_again(host):
    # A relative `numpy` that loads the module the documented way while it is being executed;
    # its own ImportError then sends the import on to the real numpy.
    host.write(LAYERS + "/numpy.py", """
        import importlib.util
        spec = importlib.util.find_spec("quorvel.core_new.layers.replication")
        try:
            spec.loader.exec_module(importlib.util.module_from_spec(spec))
        except ImportError as error:
            print("refused:", error)
        raise ImportError("not this numpy")
    """)
    out = host.run("""
        m = importlib.import_module(MODULE)
        print(m.np.__name__, len(m.REPLICATED_PROPERTIES_TABLE))
    """)
    assert out.split("\n")[:-1] == [
        "refused: Module 'replication' is still being executed by this thread; it cannot be "
        "loaded again until that has finished.", "numpy 11"]


def test_sixteen_threads_importing_at_once_get_one_module(host):
    out = host.run("""
        import threading
        barrier = threading.Barrier(16)
        results, errors = [], []
        def worker():
            barrier.wait()
            try:
                results.append(importlib.import_module(MODULE))
            except BaseException as error:
                errors.append(error)
        threads = [threading.Thread(target=worker) for _ in range(16)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(len(results), len({id(m) for m in results}), errors)
        print(len(results[0].REPLICATED_PROPERTIES_TABLE))
    """)
    assert out.split("\n")[:-1] == ["16 1 []", "11"]


def test_import_is_refused_while_the_table_of_exit_functions_is_full(host):
    # The module's clean-up takes one of the runtime's places for Py_AtExit functions (32 on
    # every supported version). With none left, the import fails before anything is made, and
    # keeps failing; the runtime then ends normally, running the C function that filled it.
    out = host.run("""
        import ctypes
        does_nothing = ctypes.cast(ctypes.CDLL(None).endpwent, ctypes.c_void_p)
        ctypes.pythonapi.Py_AtExit.argtypes = [ctypes.c_void_p]
        taken = 0
        while ctypes.pythonapi.Py_AtExit(does_nothing) == 0 and taken < 1000:
            taken += 1
        print(taken <= 32)
        for attempt in range(2):
            error = try_import()
            print(type(error).__name__, error, MODULE in sys.modules)
    """)
    refused = ("ImportError cannot register the module's clean-up: the interpreter's table of "
               "exit functions is full False")
    assert out.split("\n")[:-1] == ["True", refused, refused]


SUBINTERPRETER_IMPORT = (
    "import sys\n"
    "try:\n"
    "    import quorvel.core_new.layers.replication\n"
    "    print('imported')\n"
    "except ImportError as error:\n"
    "    print('refused:', error)\n"
    "sys.stdout.flush()\n"
)


def test_subinterpreter_import_is_refused(host):
    out = host.run("""
        try:
            import _testcapi
            run = _testcapi.run_in_subinterp
        except (ImportError, AttributeError):
            print("unavailable")
            raise SystemExit
        importlib.import_module(MODULE)
        sys.stdout.flush()
        run(%r)
    """ % SUBINTERPRETER_IMPORT)
    if out.strip() == "unavailable":
        pytest.skip("this interpreter cannot make subinterpreters")
    assert out.strip() in (
        "refused: Interpreter change detected - this module can only be loaded into one "
        "interpreter per process.",
        # 3.12+ interpreters that enforce the module's declaration refuse it themselves.
        "refused: module replication does not support loading in subinterpreters")


# ---- the import rule: relative to the package first, absolute after an ImportError ----------

def test_relative_module_is_preferred_to_the_absolute_one(host):
    host.write(LAYERS + "/collections.py", "namedtuple = 'the package-local namedtuple'\n")
    out = host.run("m = importlib.import_module(MODULE); print(m.namedtuple)")
    assert out.strip() == "the package-local namedtuple"


def test_import_error_inside_the_relative_module_falls_back_to_absolute(host):
    host.write(LAYERS + "/numpy.py", "import a_module_that_does_not_exist\n")
    out = host.run("m = importlib.import_module(MODULE); print(m.np.__name__, m.np.__file__ != None)")
    assert out.strip() == "numpy True"


@pytest.mark.parametrize("relpath, text, expected", [
    (LAYERS + "/numpy.py", "raise KeyError('broken stand-in')\n", ("KeyError", "'broken stand-in'")),
    (LAYERS + "/collections.py", "OrderedDict = dict\n",
     ("ImportError", "cannot import name namedtuple")),
    (LAYERS + "/replicas.py", "raise RuntimeError('host failed to import')\n",
     ("RuntimeError", "host failed to import")),
])
def test_import_steps_fail_with_their_own_exception(host, relpath, text, expected):
    host.write(relpath, text)
    kind, message, leftover = host.import_failure()
    assert (kind, message) == expected
    assert not leftover


# Host code that runs while the import checks the registry and changes the module's namespace
# under it: the first class's metaclass acts once, when the order check asks it whether a later
# class is its subclass; or a property's class-side __get__ acts while the property check reads
# it. Each check and its arguments are looked up by name when it runs, and the class map is
# walked as it is, so each fails as the same statements written in Python would.
CHANGES_THE_NAMESPACE = """
import sys as _sys

def _act():
    module = _sys.modules["quorvel.core_new.layers.replication"]
    ACTION

class _ActsOnce(type):
    acted = False
    def __subclasscheck__(cls, subclass):
        if not _ActsOnce.acted:
            _ActsOnce.acted = True
            _act()
        return type.__subclasscheck__(cls, subclass)

class _GrowsTheMapOnce(property):
    grown = False
    def __get__(self, instance, owner=None):
        if instance is None and not _GrowsTheMapOnce.grown:
            _GrowsTheMapOnce.grown = True
            _act()
        return property.__get__(self, instance, owner)
"""


@pytest.mark.parametrize("action, where, expected", [
    ("del module.REPLICATED_PROPERTIES_TABLE", "order check",
     ("NameError", "name 'REPLICATED_PROPERTIES_TABLE' is not defined")),
    ("del module.BASE_TO_REPLICA_MAP", "order check",
     ("NameError", "name 'BASE_TO_REPLICA_MAP' is not defined")),
    ("del module._assert_subclasses_come_first", "order check",
     ("NameError", "name '_assert_subclasses_come_first' is not defined")),
    ("module.BASE_TO_REPLICA_MAP[object] = None", "property check",
     ("RuntimeError", "dictionary changed size during iteration")),
], ids=["the table deleted", "the map deleted", "the order check deleted",
        "the map grown while the property check walks it"])
def test_a_host_that_changes_the_namespace_while_the_import_checks_it(host, action, where,
                                                                      expected):
    layers = LAYERS + "/__init__.py"
    with open(host.path(layers)) as handle:
        text = handle.read()
    host.write(layers, CHANGES_THE_NAMESPACE.replace("ACTION", action) + text)
    if where == "order check":
        host.replace(layers, "class ClassificationLayer(_ClassifyingLayer):",
                     "class ClassificationLayer(_ClassifyingLayer, metaclass=_ActsOnce):")
    else:
        host.replace(layers, "    @property\n    def variables(self):",
                     "    @_GrowsTheMapOnce\n    def variables(self):")
    kind, message, leftover = host.import_failure()
    assert (kind, message) == expected
    assert not leftover


# ---- the star-import rule -------------------------------------------------------------------

def test_all_lists_private_names_and_its_order_is_kept(host):
    host.append(LAYERS + "/__init__.py", """
        _private_helper = 'taken because __all__ names it'
        __all__ = ['_private_helper'] + __all__
    """)
    out = host.run("""
        m = importlib.import_module(MODULE)
        names = list(vars(m))
        print(m._private_helper, names.index('_private_helper') == names.index('namedtuple') + 1)
    """)
    assert out.strip() == "taken because __all__ names it True"


def test_without_all_private_and_non_str_names_are_skipped(host):
    # Only the public names: str keys that do not begin with an underscore, so not the empty
    # str either (the rule of the module written in Python, bench/replication_py.py).
    host.append(LAYERS + "/replicas.py", """
        _hidden = 'not taken'
        globals()[42] = 'not a str key'
        globals()[''] = 'an empty key'
        visible_helper = 'taken'
    """)
    out = host.run("""
        m = importlib.import_module(MODULE)
        print(hasattr(m, '_hidden'), 42 in vars(m), '' in vars(m), m.visible_helper)
    """)
    assert out.strip() == "False False False taken"


def test_all_naming_a_missing_attribute_raises_attribute_error(host):
    host.append(LAYERS + "/__init__.py", "__all__ = __all__ + ['NotDefinedAnywhere']\n")
    kind, message, leftover = host.import_failure()
    assert kind == "AttributeError" and "NotDefinedAnywhere" in message
    assert not leftover


def test_module_without_dict_and_all_is_refused(host):
    host.append(LAYERS + "/replicas.py", """
        import sys as _sys
        class _Opaque(object):
            __slots__ = ()
            def __getattribute__(self, name):
                raise AttributeError(name)
        _sys.modules[__name__] = _Opaque()
    """)
    kind, message, leftover = host.import_failure()
    assert (kind, message) == ("ImportError", "from-import-* object has no __dict__ and no __all__")
    assert not leftover


def test_later_host_binding_replaces_an_earlier_one(host):
    host.append(LAYERS + "/replicas.py", """
        import numpy as _numpy
        class _Numpy(object):
            float32 = _numpy.float32
            ndarray = _numpy.ndarray
            empty = staticmethod(_numpy.empty)
        np = _Numpy()
    """)
    out = host.run("""
        m = importlib.import_module(MODULE)
        from quorvel.core_new.layers import replicas
        print(m.np is replicas.np, type(m.np).__name__)
    """)
    assert out.strip() == "True _Numpy"


# ---- failure and retry ----------------------------------------------------------------------

RETRY = """
    import os
    flag = os.path.join(os.getcwd(), "broken")
    open(flag, "w").close()
    error = try_import()
    print(type(error).__name__, MODULE in sys.modules)
    os.remove(flag)
    for name in [n for n in sys.modules if n.startswith("quorvel.core_new.layers")]:
        del sys.modules[name]
    m = importlib.import_module(MODULE)
    print(len(m.REPLICATED_PROPERTIES_TABLE), sum(len(v) for v in m.REPLICATED_PROPERTIES_TABLE.values()))
"""


@pytest.mark.parametrize("relpath, breakage", [
    # A host module that cannot import.
    (LAYERS + "/replicas.py", "if os.path.exists(FLAG): raise RuntimeError('not yet')\n"),
    # A class missing, found only when the maps are built.
    (LAYERS + "/replicas.py", "if os.path.exists(FLAG): del RLLayerReplica\n"),
    # A check failing at the very end of the sequence.
    (LAYERS + "/__init__.py", "if os.path.exists(FLAG): del InnerLayer.variables\n"),
])
def test_failed_import_leaves_nothing_and_a_retry_succeeds(host, relpath, breakage):
    host.append(relpath, "import os\nFLAG = os.path.join(os.getcwd(), 'broken')\n" + breakage)
    lines = host.run(RETRY).split("\n")[:-1]
    assert lines[0].endswith(" False")
    assert lines[1] == "11 167"


def test_failed_manual_execution_removes_the_entry_it_made(host):
    host.append(LAYERS + "/replicas.py", "del InnerLayerReplica\n")
    out = host.run("""
        import importlib.util
        spec = importlib.util.find_spec(MODULE)
        module = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(module)
        except NameError as error:
            print(error)
        print(MODULE in sys.modules)
    """)
    assert out.split("\n")[:-1] == ["name 'InnerLayerReplica' is not defined", "False"]


# ---- builtins: the module's own, as a Python function of the module sees them -------------

BUILTINS = """
    import builtins, collections.abc, numpy, types
    m = importlib.import_module(MODULE)
    factory = m.REPLICATED_PROPERTIES_TABLE[m.ObjectDetectionLayer][19].default

    class Mapping(collections.abc.Mapping):
        def __init__(self, **items):
            self.items_ = items
        def __getitem__(self, key):
            return self.items_[key]
        def __iter__(self):
            return iter(self.items_)
        def __len__(self):
            return len(self.items_)

    class Missing(dict):
        def __missing__(self, key):
            if key == "np":
                return numpy
            raise KeyError(key)

    class Refusing(Mapping):
        # every lookup raises `error`, the very object each time
        def __init__(self, error):
            Mapping.__init__(self)
            self.error = error
        def __getitem__(self, key):
            raise self.error

    class KeyErrorSubclass(KeyError):
        pass

    def as_module(**items):
        module = types.ModuleType("stand_in_builtins")
        vars(module).update(items)
        return module

    def outcome(function, caller_builtins):
        try:
            result = eval("f(None)", {"__builtins__": caller_builtins}, {"f": function})
        except Exception as error:
            unchanged = error is getattr(m.__builtins__, "error", None)
            return "%s: %s%s" % (type(error).__name__, error, " (unchanged)" if unchanged else "")
        return type(result).__name__

    module_builtins = {
        "dict": lambda: {"np": numpy},
        "module": lambda: as_module(np=numpy),
        "mapping": lambda: Mapping(np=numpy),
        "dict with __missing__": lambda: Missing(),
        "without np": lambda: {},
        "the builtins module": lambda: builtins,
        "mapping without np": lambda: Mapping(),
        "mapping raising KeyError of another key": lambda: Refusing(KeyError("other")),
        "mapping raising a KeyError subclass": lambda: Refusing(KeyErrorSubclass("np")),
        "mapping raising LookupError": lambda: Refusing(LookupError("np refused")),
        "mapping raising RuntimeError": lambda: Refusing(RuntimeError("no builtins today")),
    }
    callers = {"empty dict": {}, "mapping": Mapping(), "the builtins module": builtins}
    numpy_module = m.np
    del m.np
    builtins.np = numpy_module  # seen only where the module's builtins are the real ones
    for kind, make in module_builtins.items():
        m.__builtins__ = make()
        reference = eval("lambda _: np.empty(())", vars(m))
        for caller, caller_builtins in callers.items():
            print(kind, "/", caller, "/", outcome(factory, caller_builtins),
                  outcome(factory, caller_builtins) == outcome(reference, caller_builtins))
"""


def test_factories_resolve_np_among_the_modules_own_builtins(host):
    lines = host.run(BUILTINS).split("\n")[:-1]
    by_module_builtins = {}
    for line in lines:
        kind, caller, result = line.split(" / ")
        assert result.endswith(" True"), line  # the same as the Python lambda
        by_module_builtins.setdefault(kind, set()).add(result[:-len(" True")])
    assert by_module_builtins == {
        "dict": {"ndarray"}, "module": {"ndarray"}, "mapping": {"ndarray"},
        "dict with __missing__": {"ndarray"}, "the builtins module": {"ndarray"},
        "without np": {"NameError: name 'np' is not defined"},
        # A mapping's KeyError, whatever key it names, means the name is not there; anything
        # else it raises reaches the caller as it was raised.
        "mapping without np": {"NameError: name 'np' is not defined"},
        "mapping raising KeyError of another key": {"NameError: name 'np' is not defined"},
        "mapping raising a KeyError subclass": {"NameError: name 'np' is not defined"},
        "mapping raising LookupError": {"LookupError: np refused (unchanged)"},
        "mapping raising RuntimeError": {"RuntimeError: no builtins today (unchanged)"},
    }


# ---- an embedding application: runtimes that end and begin, interpreters that come and go --

# numpy cannot be imported into a second runtime of one process; the import rule finds this
# stand-in first, as it would any module of the package.
NUMPY_STAND_IN = """
    class float32(float):
        pass
    class ndarray(object):
        pass
    def empty(shape):
        return ndarray()
"""

# Prints one line: what this interpreter got of the module.
IMPORT_AND_USE = textwrap.dedent("""
    import sys
    try:
        import quorvel.core_new.layers.replication as m
        table = m.REPLICATED_PROPERTIES_TABLE
        m._assert_base_classes_have_all_properties(m.BASE_TO_REPLICA_MAP, table)
        m._assert_replica_classes_have_all_arguments(m.BASE_TO_REPLICA_MAP, table)
        print("imported", len(table), sum(len(rows) for rows in table.values()),
              type(table[m.ObjectDetectionLayer][19].default(None)).__name__)
    except ImportError as error:
        print("refused:", error)
    except Exception as error:
        print("broken:", type(error).__name__, error)
""")

REFUSALS = (
    "refused: Interpreter change detected - this module can only be loaded into one "
    "interpreter per process.",
    "refused: module replication does not support loading in subinterpreters",
)


# Objects kept by os.register_at_fork outlive the interpreter's dict, which the interpreter
# clears after its modules: functions kept there are called after the module let go of what it
# holds. A weak reference kept by an object that is never freed sees the function type go once
# the last function has.
LATE_CALLS = """
import ctypes
import os
import weakref
import quorvel.core_new.layers.replication as m

class Plain(object):
    pass

class Holder(object):
    def __init__(self):
        table = m.REPLICATED_PROPERTIES_TABLE
        self.functions = (m._assert_subclasses_come_first,
                          m._assert_base_classes_have_all_properties,
                          m.ReplicatedProperty.__init__,
                          table[m.ClassificationLayer][0].default,
                          table[m.ObjectDetectionLayer][0].default)
        self.record = Plain()  # no record: its class would keep the shared objects

    def __del__(self, write=os.write, type=type, dict=dict, none=None):
        order, properties, init, new_dict, dict_type = self.functions
        write(1, b"order %s\\n" % (b"ok" if order([], "L") is none else b"wrong"))
        write(1, b"properties %s\\n" % (b"ok" if properties({}, {}) is none else b"wrong"))
        init(self.record, "late", str, 2)
        write(1, b"record %s\\n" % (b"ok" if self.record.name == "late" else b"wrong"))
        write(1, b"factories %s\\n" % (
            b"ok" if type(new_dict(none)) is dict and dict_type(none) is dict else b"wrong"))

    def callback(self):
        pass

os.register_at_fork(before=Holder().callback)

class Watcher(object):
    pass

watcher = Watcher()
watcher.ref = weakref.ref(type(m._assert_subclasses_come_first),
                          lambda ref, write=os.write: write(1, b"function type released\\n"))
ctypes.pythonapi.Py_IncRef(ctypes.py_object(watcher))
"""


@pytest.mark.skipif(sys.version_info < (3, 7), reason="os.register_at_fork is 3.7+")
def test_functions_run_after_their_interpreter_let_go_and_then_the_type_is_released(host):
    with open(host.path("late_calls.py"), "w") as script:
        script.write(LATE_CALLS)
    environment = dict(os.environ, PYTHONPATH=host.root, PYTHONDONTWRITEBYTECODE="1")
    result = subprocess.run([sys.executable, "late_calls.py"], cwd=host.root, env=environment,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True, timeout=300)
    assert result.returncode == 0, result.stderr
    # 3.7 gives an extension no place to be told that its interpreter is cleared, and before
    # 3.10 the function type is a static type, which lives as long as the process.
    released = ["function type released"] if sys.version_info >= (3, 10) else []
    assert result.stdout.split("\n")[:-1] == [
        "order ok", "properties ok", "record ok", "factories ok"] + released


@pytest.fixture
def embedded_host(host):
    host.write(LAYERS + "/numpy.py", NUMPY_STAND_IN)
    return host


def embedded_lines(embedding_host, host, *steps):
    code, out, err = embedding_host.run(host, *steps)
    assert code == 0, "exit %d\n--- stdout\n%s\n--- stderr\n%s" % (code, out, err)
    return out.split("\n")[:-1]


IMPORTED = "imported 11 167 ndarray"


def test_a_reinitialised_runtime_builds_the_module_afresh(embedding_host, embedded_host):
    lifecycle = "run:" + textwrap.dedent(LIFECYCLE).replace("MODULE", repr(MODULE))
    steps = ["init", "run:" + IMPORT_AND_USE, lifecycle, "fini"] * 3
    assert embedded_lines(embedding_host, embedded_host, *steps) == 3 * [
        IMPORTED, "second import True", "reload True", "after removal True",
        "in sys.modules True"]


def test_a_failed_import_in_an_earlier_runtime_leaves_nothing_behind(embedding_host,
                                                                      embedded_host):
    embedded_host.append(LAYERS + "/replicas.py", """
        import os
        if os.path.exists("broken"):
            del InnerLayerReplica
    """)
    lines = embedded_lines(embedding_host, embedded_host,
                           "init", "run:open('broken', 'w').close()", "run:" + IMPORT_AND_USE,
                           "fini",
                           "init", "run:import os; os.remove('broken')", "run:" + IMPORT_AND_USE,
                           "fini")
    assert lines == ["broken: NameError name 'InnerLayerReplica' is not defined", IMPORTED]


def test_the_owning_interpreter_is_forgotten_with_its_runtime(embedding_host, embedded_host):
    # The first runtime's module lives in a subinterpreter; the next runtime's main
    # interpreter may have it all the same.
    lines = embedded_lines(embedding_host, embedded_host,
                           "init", "sub:" + IMPORT_AND_USE, "run:" + IMPORT_AND_USE, "fini",
                           "init", "run:" + IMPORT_AND_USE, "sub:" + IMPORT_AND_USE, "fini")
    first_runtime, second_runtime = lines[:2], lines[2:]
    assert first_runtime.count(IMPORTED) == 1
    assert all(line in REFUSALS for line in first_runtime if line != IMPORTED)
    assert second_runtime[0] == IMPORTED and second_runtime[1] in REFUSALS


def test_only_one_interpreter_of_a_runtime_gets_the_module(embedding_host, embedded_host):
    # Subinterpreters made one after another, each after the last has ended, may get the
    # state of an ended one at the same address; none of them shares the module.
    lines = embedded_lines(embedding_host, embedded_host,
                           "init", *(["sub:" + IMPORT_AND_USE] * 4 + ["run:" + IMPORT_AND_USE,
                                                                      "fini"]))
    assert lines.count(IMPORTED) == 1
    assert all(line in REFUSALS for line in lines if line != IMPORTED)
