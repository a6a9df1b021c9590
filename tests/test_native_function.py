"""The module's functions as Python sees them: weak references, an attribute dict,
__annotations__ and __globals__, and what is left of one after the collector clears it."""
import functools
import inspect
import pydoc
import typing
import weakref

import numpy
import pytest

FUNCTIONS = {
    "order check": lambda m: m._assert_subclasses_come_first,
    "property check": lambda m: m._assert_base_classes_have_all_properties,
    "argument check": lambda m: m._assert_replica_classes_have_all_arguments,
    "record constructor": lambda m: m.ReplicatedProperty.__dict__["__init__"],
    "new-dict factory": lambda m: m.REPLICATED_PROPERTIES_TABLE[m.ClassificationLayer][0].default,
    "dict-type factory": lambda m: m.REPLICATED_PROPERTIES_TABLE[m.ObjectDetectionLayer][0].default,
    "numpy.empty factory": lambda m: m.REPLICATED_PROPERTIES_TABLE[m.ObjectDetectionLayer][19].default,
}

# Everything a test may change on a function, put back afterwards: the functions are shared
# by the whole session.
RESTORED = ("__name__", "__qualname__", "__module__", "__doc__", "__annotations__")


@pytest.fixture(params=sorted(FUNCTIONS))
def function(request, replication):
    function = FUNCTIONS[request.param](replication)
    saved = {name: getattr(function, name) for name in RESTORED if hasattr(function, name)}
    saved_dict = dict(getattr(function, "__dict__", {}))
    yield function
    for name, value in saved.items():
        setattr(function, name, value)
    if hasattr(function, "__dict__"):
        function.__dict__ = saved_dict


def python_function():
    def reference(a, b):
        pass
    return reference


def test_every_function_is_one_of_this_type(replication):
    kinds = {type(make(replication)) for make in FUNCTIONS.values()}
    assert len(kinds) == 1


# A call of each function that passes or fails by its own rules once its arguments are bound;
# made afresh for every call (the record constructor fills the record it is given).
VALID_ARGUMENTS = {
    "order check": lambda m: ([m.InnerLayer, m.DataLayer], "L"),  # its ValueError
    "property check": lambda m: (m.BASE_TO_REPLICA_MAP, m.REPLICATED_PROPERTIES_TABLE),
    "argument check": lambda m: ({}, {}),
    "record constructor": lambda m: (object.__new__(m.ReplicatedProperty), "n", int, -1),
    "new-dict factory": lambda m: (None,),
    "dict-type factory": lambda m: (None,),
    "numpy.empty factory": lambda m: (None,),
}

# (args, kwargs) from the function's parameter names and valid arguments; kwargs None: the
# call has no keyword part at all.
CALL_SHAPES = {
    "all by position": lambda names, args: (args, None),
    "all by position, an empty keyword dict": lambda names, args: (args, {}),
    "all by keyword": lambda names, args: ((), dict(zip(names, args))),
    "the last by keyword": lambda names, args: (args[:-1], {names[-1]: args[-1]}),
    "one too few": lambda names, args: (args[:-1], None),
    "none": lambda names, args: ((), None),
    "one too many": lambda names, args: (args + (None,), None),
    "more than any function takes": lambda names, args: (args + (None,) * 9, None),
    "an unknown keyword": lambda names, args: (args, {"extra": 1}),
    "by position and by keyword": lambda names, args: (args, {names[0]: args[0]}),
    "a keyword that is not a str": lambda names, args: (args, {1: 2}),
}


def call_outcome(function, args, kwargs, through_the_call_slot, record_class):
    """The call's result (None, a class, or the type of anything else) or its error, with
    the fields of the records passed."""
    passed = list(args) + list((kwargs or {}).values())
    filled = [vars(arg) for arg in passed if isinstance(arg, record_class)]
    callee = type(function).__call__ if through_the_call_slot else function
    if through_the_call_slot:
        args = (function,) + args
    try:
        result = callee(*args) if kwargs is None else callee(*args, **kwargs)
    except Exception as error:
        result = (type(error), str(error))
    else:
        result = result if result is None or isinstance(result, type) else type(result)
    return result, filled


@pytest.mark.parametrize("shape", sorted(CALL_SHAPES))
def test_calls_through_the_types_call_slot_are_direct_calls(replication, shape):
    # type(f).__call__(f, ...) reaches the type's call slot, where from 3.8 on f(...) takes
    # vectorcall: both must bind, refuse and run alike.
    for kind in sorted(FUNCTIONS):
        function = FUNCTIONS[kind](replication)
        names = list(inspect.signature(function).parameters)
        outcomes = [call_outcome(function, *CALL_SHAPES[shape](
            names, VALID_ARGUMENTS[kind](replication)), through_the_call_slot=through,
            record_class=replication.ReplicatedProperty) for through in (False, True)]
        assert outcomes[1] == outcomes[0], kind


def test_weak_references(function):
    reference = weakref.ref(function)
    assert reference() is function
    assert weakref.proxy(function).__name__ == function.__name__
    registry = weakref.WeakValueDictionary(f=function)
    assert registry["f"] is function
    assert weakref.getweakrefcount(function) >= 1


def test_weak_reference_is_cleared_and_called_back_when_the_function_dies(host):
    out = host.run("""
        import gc, weakref
        m = importlib.import_module(MODULE)
        row = m.REPLICATED_PROPERTIES_TABLE[m.ObjectDetectionLayer][19]
        died = []
        reference = weakref.ref(row.default, died.append)
        row.default = None
        gc.collect()
        print(reference() is None, died == [reference])
    """)
    assert out.strip() == "True True"


def test_attribute_dict(function):
    reference = python_function()
    for subject in (reference, function):
        assert subject.__dict__ == {} and vars(subject) is subject.__dict__
        subject.note = 1
        assert vars(subject) == {"note": 1} and subject.note == 1
        del subject.note
        assert not hasattr(subject, "note")
        replacement = {"other": 2}
        subject.__dict__ = replacement
        assert subject.__dict__ is replacement and subject.other == 2
        messages = []
        for action in (lambda: setattr(subject, "__dict__", 7),
                       lambda: delattr(subject, "__dict__")):
            with pytest.raises(TypeError) as caught:
                action()
            messages.append(str(caught.value))
        subject.__dict__ = {}
        if subject is reference:
            expected = messages
    assert messages == expected


def test_functools_wraps_copies_from_and_onto_the_function(function):
    function.note = "kept by the wrapper"

    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        return function(*args, **kwargs)

    assert wrapper.__wrapped__ is function
    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__module__, wrapper.__doc__) == (
        function.__name__, function.__qualname__, function.__module__, function.__doc__)
    assert wrapper.note == "kept by the wrapper"
    # Up to 3.13 wraps copies __annotations__ itself; from 3.14 on it copies __annotate__ and
    # the wrapper makes its own dict: a Python function shows which this interpreter does.
    reference = python_function()
    copies_the_dict = functools.wraps(reference)(lambda: None).__annotations__ \
        is reference.__annotations__
    assert (wrapper.__annotations__ is function.__annotations__) is copies_the_dict
    assert wrapper.__annotations__ == function.__annotations__
    assert inspect.signature(wrapper) == inspect.signature(function)

    def wrapped(a, b: int) -> str:
        """The wrapped function's doc."""
    wrapped.flag = True
    assert functools.update_wrapper(function, wrapped) is function
    assert (function.__name__, function.__qualname__, function.__doc__) == (
        "wrapped", wrapped.__qualname__, "The wrapped function's doc.")
    assert function.__annotations__ == {"b": int, "return": str}
    assert function.flag is True and function.__wrapped__ is wrapped


def test_annotations_behave_as_on_a_python_function(function):
    reference = python_function()
    for subject in (reference, function):
        first = subject.__annotations__
        assert first == {} and type(first) is dict and subject.__annotations__ is first
        given = {"x": int}
        subject.__annotations__ = given
        assert subject.__annotations__ is given
        subject.__annotations__ = None
        assert subject.__annotations__ == {} and subject.__annotations__ is not given
        del subject.__annotations__
        assert subject.__annotations__ == {}
        with pytest.raises(TypeError) as caught:
            subject.__annotations__ = [("x", int)]
        if subject is reference:
            expected = str(caught.value)
    assert str(caught.value) == expected == "__annotations__ must be set to a dict object"


class Outer:
    class Inner:
        pass


@pytest.mark.skipif(not hasattr(python_function(), "__annotate__"),
                    reason="functions have no __annotate__ before 3.14")
def test_annotate_behaves_as_on_a_python_function(function):
    def annotated(a: int) -> str:
        pass
    outcomes = []
    for subject in (python_function(), function):
        seen = [subject.__annotate__]
        subject.__annotate__ = annotated.__annotate__
        seen += [subject.__annotations__, subject.__annotations__ is subject.__annotations__]
        subject.__annotations__ = {"x": 1}
        seen.append(subject.__annotate__)
        subject.__annotate__ = lambda format: {"format": format}
        seen.append(subject.__annotations__)
        subject.__annotate__ = None
        seen.append(subject.__annotations__)
        errors = []
        # Non-dicts whose type the messages name differently: built-in, C-level with a module
        # (numpy's), and a nested class (3.15 names it by its qualified name).
        for made in (5, numpy.float32(1), Outer.Inner()):
            subject.__annotate__ = lambda format, made=made: made
            with pytest.raises(TypeError) as caught:
                subject.__annotations__
            errors.append(str(caught.value))
        for bad in (lambda: setattr(subject, "__annotate__", 5),
                    lambda: delattr(subject, "__annotate__")):
            with pytest.raises(TypeError) as caught:
                bad()
            errors.append(str(caught.value))
        outcomes.append((seen, errors))
    assert outcomes[0] == outcomes[1]


@pytest.mark.skipif(not hasattr(python_function(), "__annotate__"),
                    reason="functions have no __annotate__ before 3.14")
def test_annotations_that_annotate_sets_itself_are_replaced_and_released(function):
    import sys
    marker = object()
    outcomes = []
    for subject in (python_function(), function):
        def annotate(format, subject=subject):
            subject.__annotations__ = {"set by __annotate__": marker}
            return {"returned": format}
        subject.__annotate__ = annotate
        before = sys.getrefcount(marker)
        outcomes.append((subject.__annotations__, subject.__annotate__,
                         sys.getrefcount(marker) - before))
        subject.__annotate__ = None
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][:2] == ({"returned": 1}, None)


def test_type_hints_resolve_through_the_module_globals(replication, function):
    assert typing.get_type_hints(function) == {}
    function.__annotations__ = {"first": "ReplicatedProperty", "return": "None"}
    assert typing.get_type_hints(function) == {
        "first": replication.ReplicatedProperty, "return": type(None)}


def test_globals_are_the_module_namespace(replication, function):
    assert function.__globals__ is vars(replication)
    with pytest.raises(AttributeError):
        function.__globals__ = {}


def test_inspect_and_pydoc_treat_them_as_routines(function):
    assert inspect.isroutine(function)
    assert inspect.getdoc(function) == (inspect.cleandoc(function.__doc__)
                                        if function.__doc__ else None)
    # pydoc documents it as it documents a Python function of the same names and signature;
    # only the heading's description differs (it names the type, not "function").
    reference = python_function()
    reference.__name__, reference.__qualname__ = function.__name__, function.__qualname__
    reference.__doc__ = function.__doc__
    reference.__signature__ = inspect.signature(function)
    body = [pydoc.render_doc(f, renderer=pydoc.plaintext).split("\n", 1)[1]
            for f in (reference, function)]
    assert body[1] == body[0]


# The collector's clear function, called as the collector calls it: through the type's
# tp_clear slot, found next to tp_flags (tp_flags, tp_doc, tp_traverse, tp_clear).
CLEAR = """
    import ctypes, gc
    m = importlib.import_module(MODULE)
    def clear(obj):
        address = id(type(obj))
        slot = next(i for i in range(64) if ctypes.c_ulong.from_address(
            address + i * ctypes.sizeof(ctypes.c_void_p)).value == type(obj).__flags__)
        pointer = ctypes.c_void_p.from_address(
            address + (slot + 3) * ctypes.sizeof(ctypes.c_void_p)).value
        return ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(pointer)(obj)
    row = m.REPLICATED_PROPERTIES_TABLE[m.ObjectDetectionLayer][19]
    factory = row.default
    factory.note = 1
    factory.__annotations__ = {"x": int}
    namespace = factory.__globals__
    print(clear(factory))
    print(repr(factory.__name__), repr(factory.__qualname__), repr(factory).startswith("<function  at 0x"))
    print(factory.__module__, factory.__doc__, factory.__dict__, factory.__annotations__)
    print(factory.__globals__ is namespace, type(factory(None)).__name__)
    vars(m).clear()
    try:
        factory(None)
    except NameError as error:
        print(error)
    del row.default, factory
    gc.collect()
"""


def test_cleared_function_keeps_valid_attributes(host):
    assert host.run(CLEAR).split("\n")[:-1] == [
        "0", "'' '' True", "None None {} {}", "True ndarray", "name 'np' is not defined"]
