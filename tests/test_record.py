"""ReplicatedProperty: a plain holder whose constructor behaves like a Python function's."""
import inspect
import json
import re
import sys

import pytest

INIT_DOC = (
    "        \n"
    "        Args:\n"
    "            name: a string matching the property name of a base class and a constructor"
    " argument of a replica class.\n"
    "            type: an object or a tuple of objects. In the case of a tuple, either will be"
    " considered a valid return value during replication.\n"
    "            default: a primitive value or a callable. Callables are called with a 'None'"
    " argument and are expected to return a default value (useful for by-reference default"
    " values).\n"
    "        "
)


class ReplicatedProperty(object):
    """The same record written in Python: the reference for namespace and call errors."""

    def __init__(self, name, type, default):
        self.name = name
        self.type = type
        self.default = default


@pytest.fixture
def record(replication):
    return replication.ReplicatedProperty


def test_class_is_a_plain_type_created_class(record):
    assert type(record) is type
    assert record.__bases__ == (object,)
    assert record.__name__ == record.__qualname__ == "ReplicatedProperty"
    assert record.__module__ == "quorvel.core_new.layers.replication"
    assert record.__doc__ == "Specifies how a property is replicated."
    # What type() makes of the namespace __module__, __qualname__, __doc__, __init__.
    assert list(vars(record)) == ["__module__", "__doc__", "__init__", "__dict__", "__weakref__"]


def test_constructor_is_a_function_with_its_own_names(record):
    init = record.__dict__["__init__"]
    assert init.__name__ == "__init__"
    assert init.__qualname__ == "ReplicatedProperty.__init__"
    assert init.__module__ == "quorvel.core_new.layers.replication"
    assert init.__doc__ == INIT_DOC
    assert len(INIT_DOC) == 473 and INIT_DOC.count("\n") == 5
    assert str(inspect.signature(init)) == "(self, name, type, default)"
    assert str(inspect.signature(record)) == "(name, type, default)"
    assert re.match(r"<function ReplicatedProperty\.__init__ at 0x[0-9a-f]+>$", repr(init))


def test_constructor_binds_to_instances_as_a_method(record):
    instance = record("a", int, -1)
    bound = instance.__init__
    assert bound.__self__ is instance
    assert bound.__func__ is record.__dict__["__init__"]
    assert record.__init__ is record.__dict__["__init__"]
    bound("b", str, "")
    assert (instance.name, instance.type, instance.default) == ("b", str, "")


SHARED = []


def counting_default(_):
    counting_default.calls += 1


counting_default.calls = 0


@pytest.mark.parametrize("args, kwargs", [
    (("epoch", int, -1), {}),
    ((), {"name": "epoch", "type": int, "default": -1}),
    ((), {"default": -1, "name": "epoch", "type": int}),
    (("epoch",), {"default": -1, "type": int}),
])
def test_positional_and_keyword_construction_agree(record, args, kwargs):
    instance = record(*args, **kwargs)
    assert list(vars(instance).items()) == [("name", "epoch"), ("type", int), ("default", -1)]


@pytest.mark.parametrize("name, type_, default", [
    ("loss", (float, int), None),
    ("layer_gradients", dict, SHARED),
    ("sample", dict, counting_default),
    (7, "not a class", object()),
])
def test_fields_are_the_very_objects_passed(record, name, type_, default):
    instance = record(name, type_, default)
    assert instance.name is name and instance.type is type_ and instance.default is default
    assert counting_default.calls == 0


def test_records_compare_and_hash_by_identity(record):
    first, second = record("a", int, SHARED), record("a", int, SHARED)
    assert first != second and first == first
    assert first.default is second.default
    assert hash(first) == object.__hash__(first)
    assert {first, second} == {second, first} and len({first, second}) == 2
    assert re.match(r"<quorvel\.core_new\.layers\.replication\.ReplicatedProperty object at 0x",
                    repr(first))


@pytest.mark.parametrize("args, kwargs", [
    (("a", int), {}),
    ((), {}),
    (("a", int, -1, "extra"), {}),
    (("a", int, -1), {"extra": 1}),
    (("a", int), {"name": "b"}),
    (("a",), {"type": int, "defualt": -1}),
    (("a",), {"self": 1, "type": int, "default": -1}),
])
def test_bad_calls_raise_the_interpreters_own_type_error(record, args, kwargs):
    with pytest.raises(TypeError) as expected:
        ReplicatedProperty(*args, **kwargs)
    with pytest.raises(TypeError) as actual:
        record(*args, **kwargs)
    # 3.13 appends a spelling suggestion for an unknown keyword; the module does not.
    assert str(actual.value) == re.sub(r"\. Did you mean '.*'\?$", "", str(expected.value))


FIELDS = ["name", "type", "default"]


@pytest.mark.parametrize("refused", FIELDS)
def test_attribute_assignment_goes_through_subclass_hooks(record, refused):
    # The same hook on a subclass of the Python record: the error it raises and the fields it
    # saw before must be the same.
    outcomes = []
    for parent in (ReplicatedProperty, record):
        seen = []
        error = KeyError("refused " + refused)

        class Watched(parent):
            def __setattr__(self, key, value):
                seen.append(key)
                if key == refused:
                    raise error
                object.__setattr__(self, key, value)

        with pytest.raises(KeyError) as caught:
            Watched("a", int, -1)
        assert caught.value is error
        outcomes.append(seen)
    assert outcomes[1] == outcomes[0] == FIELDS[:FIELDS.index(refused) + 1]


def test_function_names_are_writable_strings_as_on_python_functions(replication):
    check = replication._assert_subclasses_come_first
    name, qualname = check.__name__, check.__qualname__
    try:
        check.__name__, check.__qualname__ = "renamed", "Outer.renamed"
        assert (check.__name__, check.__qualname__) == ("renamed", "Outer.renamed")
        assert repr(check).startswith("<function Outer.renamed at 0x")
        for field in ("__name__", "__qualname__"):
            with pytest.raises(TypeError):
                setattr(check, field, 7)
            with pytest.raises(TypeError):
                delattr(check, field)
    finally:
        check.__name__, check.__qualname__ = name, qualname


def test_module_and_doc_are_each_functions_own_and_writable(replication):
    check = replication._assert_subclasses_come_first
    other = replication._assert_base_classes_have_all_properties
    try:
        check.__module__, check.__doc__ = "elsewhere", "text"
        assert (check.__module__, check.__doc__) == ("elsewhere", "text")
        assert (other.__module__, other.__doc__) == ("quorvel.core_new.layers.replication", None)
        del check.__doc__
        assert check.__doc__ is None  # as on a Python function
    finally:
        check.__module__, check.__doc__ = other.__module__, None


def test_the_function_type_makes_no_instances_and_no_subclasses(replication):
    """Only the module makes its functions: an instance made otherwise would have no body."""
    function_type = type(replication._assert_subclasses_come_first)
    with pytest.raises(TypeError):
        function_type()
    with pytest.raises(TypeError):
        object.__new__(function_type)
    with pytest.raises(TypeError):
        type("Derived", (function_type,), {})
    for name, value in (("extra", 1), ("__call__", lambda *args: "hijacked"),
                        ("__repr__", lambda self: "hijacked")):
        with pytest.raises(TypeError):
            setattr(function_type, name, value)
    assert replication._assert_subclasses_come_first([], "L") is None
    assert not repr(replication._assert_subclasses_come_first).startswith("hijacked")


def test_binding_the_constructor_as_a_method_imports_nothing(host):
    out = host.run("""
    m = importlib.import_module(MODULE)
    class Sub(m.ReplicatedProperty):
        def __init__(self, name):
            super().__init__(name, int, -1)
    record = m.ReplicatedProperty("n", int, 1)
    imported = []
    class Watch(object):
        def find_spec(self, name, path=None, target=None):
            imported.append(name)
    saved = sys.modules["types"]
    sys.modules["types"] = None
    sys.meta_path.insert(0, Watch())
    try:
        bound = record.__init__
        bound("renamed", str, 2)
        sub = Sub("made")
    finally:
        sys.meta_path.pop(0)
        sys.modules["types"] = saved
    print(bound.__self__ is record, record.name, sub.name, sub.default, imported)
    """)
    assert out.strip().split("\n")[-1] == "True renamed made -1 []"


def test_functions_copy_and_pickle_like_python_functions(replication):
    import copy
    import pickle
    table = replication.REPLICATED_PROPERTIES_TABLE
    factory = table[replication.ClassificationLayer][0].default
    copied = copy.deepcopy(table)
    assert copied is not table
    assert copied[replication.ClassificationLayer][0].default is factory
    assert copy.copy(factory) is factory
    for function in (replication._assert_subclasses_come_first,
                     replication.ReplicatedProperty.__init__):
        for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
            assert pickle.loads(pickle.dumps(function, protocol)) is function
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(factory)  # a lambda is not found under its name, as in Python


# Changes a host may make to the record class after records were made through it: each call
# afterwards must go where the changed class sends it, as with the Python record.
CLASS_CHANGES = {
    "__init__ replaced": "cls.__init__ = lambda self, *args: setattr(self, 'args', list(args))",
    "__init__ replaced, then restored":
        "saved = cls.__init__\n"
        "cls.__init__ = lambda self, *args: None\n"
        "outcomes.append(outcome(cls))\n"
        "cls.__init__ = saved",
    "__init__ deleted": "del cls.__init__",
    "__new__ replaced": "cls.__new__ = staticmethod(lambda kind, *args: ['made', len(args)])",
    "__setattr__ added":
        "cls.__setattr__ = lambda self, key, value: object.__setattr__(self, key.upper(), value)",
}

CHANGE_OUTCOMES = """
import json
from quorvel.core_new.layers import replication as m

class ReplicatedProperty(object):
    def __init__(self, name, type, default):
        self.name = name
        self.type = type
        self.default = default

def outcome(cls):
    try:
        made = cls("a", int, 0)
    except Exception as error:
        return [type(error).__name__, str(error)]
    return sorted([key, repr(value)] for key, value in vars(made).items()) \
        if isinstance(made, cls) else made

results = []
for cls in (m.ReplicatedProperty, ReplicatedProperty):
    outcomes = [outcome(cls), outcome(cls)]  # the second call finds the class as it was
{change}
    outcomes += [outcome(cls), outcome(cls)]
    results.append(outcomes)
print(json.dumps(results))
"""


@pytest.mark.parametrize("change", sorted(CLASS_CHANGES))
def test_calls_follow_changes_of_the_class_made_after_earlier_calls(host, change):
    code = CHANGE_OUTCOMES.format(change="\n".join(
        "    " + line for line in CLASS_CHANGES[change].splitlines()))
    extension, python = json.loads(host.run(code))
    assert extension[2] != extension[0]  # the change shows
    assert extension == python


# Records made where the interpreter's recursion guard is spent: each way of calling the class
# (three positional arguments, which the class's own call takes; keywords, which go on to
# type.__call__) must be refused where calling a class with a Python __init__ is refused. The
# limit is set to the lowest the interpreter takes, one level above the caller, and the call
# made a level deeper.
AT_THE_RECURSION_LIMIT = """
    import json
    R = importlib.import_module(MODULE).ReplicatedProperty
    class Python(object):
        def __init__(self, name, type, default):
            self.name, self.type, self.default = name, type, default

    def frames():
        frame, count = sys._getframe(1), 0
        while frame is not None:
            frame, count = frame.f_back, count + 1
        return count

    def at_the_limit(call):
        def one_level_deeper():
            try:
                call()
            except RecursionError:
                return "RecursionError"
            return "made"
        limit = frames() + 1
        while True:
            try:
                sys.setrecursionlimit(limit)
                break
            except RecursionError:  # the lowest it takes at this depth (3.7+)
                limit += 1
        try:
            return one_level_deeper()
        finally:
            sys.setrecursionlimit(1000)

    print(json.dumps([at_the_limit(call) for call in (
        lambda: Python("a", int, 1), lambda: R("a", int, 1),
        lambda: R(name="a", type=int, default=1))]))
"""


@pytest.mark.skipif(not (3, 9) <= sys.version_info < (3, 12),
                    reason="the class has a call of its own from 3.9 on, and from 3.12 on the "
                           "guard of C calls cannot be set from Python")
def test_records_made_at_the_recursion_limit_are_refused_as_a_class_call_is(host):
    assert host.run(AT_THE_RECURSION_LIMIT).strip() == (
        '["RecursionError", "RecursionError", "RecursionError"]')
