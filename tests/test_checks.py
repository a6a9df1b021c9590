"""The three consistency checks: the subclass order, the base-class properties and the
replica constructor arguments, called directly and run while the module is imported."""
import inspect
import itertools
import sys
import warnings

import pytest

from conftest import LAYERS, MODULE

CHECKS = {
    "_assert_subclasses_come_first": ("class_list", "list_name"),
    "_assert_base_classes_have_all_properties": (
        "base_to_replica_map", "replicated_properties_table"),
    "_assert_replica_classes_have_all_arguments": (
        "base_to_replica_map", "replicated_properties_table"),
}

# What getargspec raised in its last form (3.8 to 3.10); 3.11+ have no getargspec at all.
KWONLY_TEXT = ("Function has keyword-only parameters or annotations, use inspect.signature() API"
               " which can support them")


def order_message(later, earlier, list_name):
    return "Class {} is a subclass of {} but appears later in {}".format(later, earlier, list_name)


def property_message(base_class, prop):
    return "Base class {} has no property named '{}'".format(base_class, prop)


def argument_message(replica_class, prop):
    return "Replica class {} constructor has no positional argument named '{}'".format(
        replica_class, prop)


def getargspec_error(function):
    """The text that getargspec gives for `function` here, or the 3.10 text where it is gone."""
    getargspec = getattr(inspect, "getargspec", None)
    if getargspec is None:
        return KWONLY_TEXT
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            getargspec(function)
        except ValueError as error:
            return str(error)
    raise AssertionError("getargspec accepted %r" % (function,))


def unpack_error(item):
    """What Python itself raises for `a, b = item`."""
    try:
        first, second = item
    except Exception as error:
        return type(error), str(error)
    raise AssertionError("%r unpacks into two values" % (item,))


class Row(object):
    """The one field of a table row that the checks read."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return "Row(%r)" % (self.name,)


class FancyName(str):
    """A property name that formats differently from its text."""

    def __format__(self, how):
        return "fancy"


class Label(object):
    def __format__(self, how):
        return "formatted<%s>" % how

    def __str__(self):
        return "plain str"


class Tripwire(object):
    """An argument that fails loudly as soon as anything uses it."""

    def __getattr__(self, name):
        raise AssertionError("argument used: " + name)

    def __getitem__(self, key):
        raise AssertionError("argument sliced or indexed")

    def __iter__(self):
        raise AssertionError("argument iterated")


class LoggingMapping(object):
    """Offers only keys(), items() and get(), and logs every call."""

    def __init__(self, data):
        self.data = data
        self.calls = []

    def keys(self):
        self.calls.append(("keys",))
        return self.data.keys()

    def items(self):
        self.calls.append(("items",))
        return self.data.items()

    def get(self, key, default):
        self.calls.append(("get", key, default))
        return self.data.get(key, default)


class ItemsOnly(object):
    def __init__(self, items):
        self._items = items

    def items(self):
        return self._items


def call_quietly(function, *args):
    """Calls a check; getargspec's DeprecationWarning (3.6 to 3.10) is not our concern."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return function(*args)


def assert_outcome(function, args, expected):
    """`expected`: None for a pass, a str for the check's ValueError, an exception class, or
    an (exception class, message) pair."""
    if expected is None:
        assert call_quietly(function, *args) is None
        return
    if isinstance(expected, str):
        expected = (ValueError, expected)
    if isinstance(expected, tuple):
        kind, message = expected
    else:
        kind, message = expected, None
    with pytest.raises(BaseException) as caught:
        call_quietly(function, *args)
    assert type(caught.value) is kind, caught.value
    if message is not None:
        assert caught.value.args == (message,)


# ---- classes for the order check ---------------------------------------------------------

class Base(object):
    pass


class Middle(Base):
    pass


class Leaf(Middle):
    pass


class Other(object):
    pass


class Unrelated(object):
    pass


class Outer(object):
    class Nested(object):
        pass


class NestedChild(Outer.Nested):
    pass


class NamelessMeta(type):
    def __getattribute__(cls, name):
        if name == "__name__":
            raise LookupError("no name today")
        return type.__getattribute__(cls, name)


class Nameless(object, metaclass=NamelessMeta):
    pass


class NamelessChild(Nameless):
    pass


ORDER_CASES = [
    ("empty", [], "L", None),
    ("one class", [Base], "L", None),
    ("one non-class", [42], "L", None),
    ("subclasses first", [Leaf, Middle, Base], "L", None),
    ("subclass before base, unrelated between", [Leaf, Other, Base], "L", None),
    ("base before direct subclass", [Middle, Leaf], "L", order_message("Leaf", "Middle", "L")),
    ("base before indirect subclass, middle absent", [Base, Leaf], "L",
     order_message("Leaf", "Base", "L")),
    ("class listed twice", [Other, Base, Base], "L", order_message("Base", "Base", "L")),
    ("three levels: pair (0, 1) first", [Base, Middle, Leaf], "L",
     order_message("Middle", "Base", "L")),
    ("earlier position decides before later", [Middle, Base, Leaf], "L",
     order_message("Leaf", "Middle", "L")),
    ("later position in order", [Base, Other, Middle, Leaf], "L",
     order_message("Middle", "Base", "L")),
    ("first hit after passing pairs", [Other, Leaf, Base, Middle], "L",
     order_message("Middle", "Base", "L")),
    ("__name__, not __qualname__", [Outer.Nested, NestedChild], "L",
     order_message("NestedChild", "Nested", "L")),
    ("label is an int", [Base, Middle], 7, order_message("Middle", "Base", "7")),
    ("label rendered by format(label, '')", [Base, Middle], Label(),
     order_message("Middle", "Base", "formatted<>")),
    ("label as the registry gives it", [Base, Middle], "BASE_TO_REPLICA_CLASS",
     order_message("Middle", "Base", "BASE_TO_REPLICA_CLASS")),
    ("non-class as the earlier of a pair", [42, Base], "L", TypeError),
    ("non-class as the later of a pair", [Leaf, Base, 42], "L", TypeError),
    ("non-class never reached", [Base, Middle, 42], "L", order_message("Middle", "Base", "L")),
    ("__name__ lookup fails while the message is built", [Nameless, NamelessChild], "L",
     (LookupError, "no name today")),
]


@pytest.mark.parametrize("container", [list, tuple])
@pytest.mark.parametrize("elements, list_name, expected",
                         [case[1:] for case in ORDER_CASES], ids=[case[0] for case in ORDER_CASES])
def test_subclass_order(replication, container, elements, list_name, expected):
    assert_outcome(replication._assert_subclasses_come_first,
                   (container(elements), list_name), expected)


@pytest.mark.parametrize("permutation", list(itertools.permutations([Base, Other, Unrelated])),
                         ids=lambda classes: "-".join(c.__name__ for c in classes))
def test_unrelated_classes_pass_in_any_order(replication, permutation):
    assert replication._assert_subclasses_come_first(list(permutation), "L") is None


@pytest.mark.parametrize("class_list", [{Base, Middle}, 5, None, iter([Base, Middle])],
                         ids=["set", "int", "None", "iterator"])
def test_class_list_that_cannot_be_sliced(replication, class_list):
    with pytest.raises(TypeError):
        replication._assert_subclasses_come_first(class_list, "L")


@pytest.mark.parametrize("verdicts, expected_tests, expected", [
    ({}, [("A", "B"), ("A", "C"), ("A", "D"), ("B", "C"), ("B", "D"), ("C", "D")], None),
    ({("B", "C"): True}, [("A", "B"), ("A", "C"), ("A", "D"), ("B", "C")],
     order_message("C", "B", "L")),
    ({("A", "C"): RuntimeError("subclass test failed")}, [("A", "B"), ("A", "C")],
     (RuntimeError, "subclass test failed")),
], ids=["all pass", "stops at the first hit", "subclass test raises"])
def test_pairs_are_tested_in_order_until_the_first_hit(replication, verdicts, expected_tests,
                                                        expected):
    tests = []

    class Probe(type):
        def __subclasscheck__(cls, subclass):
            pair = (cls.__name__, subclass.__name__)
            tests.append(pair)
            verdict = verdicts.get(pair, False)
            if isinstance(verdict, Exception):
                raise verdict
            return verdict

    classes = [Probe(name, (object,), {}) for name in "ABCD"]
    assert_outcome(replication._assert_subclasses_come_first, (classes, "L"), expected)
    assert tests == expected_tests


# ---- classes for the property check ------------------------------------------------------

class SubProperty(property):
    pass


class WithProperties(object):
    plain = 3

    @property
    def alpha(self):
        return 1

    @property
    def beta(self):
        return 2

    def method(self):
        return 3

    gamma = SubProperty(lambda self: 4)


class InheritsProperties(WithProperties):
    pass


class FallbackRaises(type):
    def __getattr__(cls, name):
        raise KeyError(name)


class WithFailingFallback(object, metaclass=FallbackRaises):
    pass


class LookupRaises(type):
    def __getattribute__(cls, name):
        if name == "boom":
            raise RuntimeError("lookup of boom")
        return type.__getattribute__(cls, name)


class WithFailingLookup(object, metaclass=LookupRaises):
    boom = property(lambda self: 1)


PROPERTY_CASES = [
    ("map key absent from the table", [WithProperties], {}, None),
    ("own properties", [WithProperties], {WithProperties: [Row("alpha"), Row("beta")]}, None),
    ("rows as a tuple", [WithProperties], {WithProperties: (Row("alpha"),)}, None),
    ("inherited property", [InheritsProperties], {InheritsProperties: [Row("alpha")]}, None),
    ("subclass of property", [InheritsProperties], {InheritsProperties: [Row("gamma")]}, None),
    ("table key absent from the map is not tested", [WithProperties],
     {WithProperties: [Row("alpha")], Other: [Row("nope")]}, None),
    ("rows of a superclass are not added", [InheritsProperties],
     {WithProperties: [Row("nope")]}, None),
    ("missing attribute", [WithProperties], {WithProperties: [Row("nope")]},
     property_message("WithProperties", "nope")),
    ("plain class attribute", [WithProperties], {WithProperties: [Row("plain")]},
     property_message("WithProperties", "plain")),
    ("method", [WithProperties], {WithProperties: [Row("method")]},
     property_message("WithProperties", "method")),
    ("inherited method", [InheritsProperties], {InheritsProperties: [Row("method")]},
     property_message("InheritsProperties", "method")),
    ("metaclass __getattr__ raises KeyError", [WithFailingFallback],
     {WithFailingFallback: [Row("boom")]}, property_message("WithFailingFallback", "boom")),
    ("metaclass __getattribute__ raises RuntimeError", [WithFailingLookup],
     {WithFailingLookup: [Row("boom")]}, property_message("WithFailingLookup", "boom")),
    ("earlier row of one class reported", [WithProperties],
     {WithProperties: [Row("alpha"), Row("plain"), Row("nope")]},
     property_message("WithProperties", "plain")),
    ("first class of the map reported", [WithProperties, InheritsProperties],
     {InheritsProperties: [Row("nope")], WithProperties: [Row("plain")]},
     property_message("WithProperties", "plain")),
    ("map order, not table order", [InheritsProperties, WithProperties],
     {WithProperties: [Row("plain")], InheritsProperties: [Row("nope")]},
     property_message("InheritsProperties", "nope")),
    ("name rendered by format(name, '')", [WithProperties],
     {WithProperties: [Row(FancyName("nope"))]}, property_message("WithProperties", "fancy")),
    ("name is an int", [WithProperties], {WithProperties: [Row(5)]}, TypeError),
    ("name is None", [WithProperties], {WithProperties: [Row(None)]}, TypeError),
    ("non-str name after an unmatched row", [WithProperties],
     {WithProperties: [Row("nope"), Row(5)]}, property_message("WithProperties", "nope")),
    ("row without a name", [WithProperties], {WithProperties: [object()]}, AttributeError),
    ("rows that cannot be iterated", [WithProperties], {WithProperties: None}, TypeError),
]


@pytest.mark.parametrize("keys, table, expected", [case[1:] for case in PROPERTY_CASES],
                         ids=[case[0] for case in PROPERTY_CASES])
def test_base_class_properties(replication, keys, table, expected):
    class_map = dict((key, Tripwire()) for key in keys)
    assert_outcome(replication._assert_base_classes_have_all_properties,
                   (class_map, table), expected)


def test_property_check_uses_only_keys_and_get(replication):
    class_map = LoggingMapping({WithProperties: Tripwire(), Other: Tripwire()})
    table = LoggingMapping({WithProperties: [Row("alpha")]})
    assert replication._assert_base_classes_have_all_properties(class_map, table) is None
    assert class_map.calls == [("keys",)]
    assert [call[:2] for call in table.calls] == [("get", WithProperties), ("get", Other)]
    defaults = [call[2] for call in table.calls]
    assert all(type(default) is list and default == [] for default in defaults)
    assert defaults[0] is not defaults[1]


def test_property_check_on_an_empty_map_never_reads_the_table(replication):
    table = LoggingMapping({WithProperties: [Row("nope")]})
    assert replication._assert_base_classes_have_all_properties(LoggingMapping({}), table) is None
    assert table.calls == []


def test_only_the_first_attribute_lookup_is_forgiven(replication):
    lookups = []

    class SecondLookupRaises(type):
        def __getattribute__(cls, name):
            if name == "value":
                lookups.append(name)
                if len(lookups) > 1:
                    raise RuntimeError("second lookup")
            return type.__getattribute__(cls, name)

    class Flaky(object, metaclass=SecondLookupRaises):
        value = property(lambda self: 1)

    with pytest.raises(RuntimeError, match="second lookup"):
        replication._assert_base_classes_have_all_properties({Flaky: None},
                                                             {Flaky: [Row("value")]})
    assert lookups == ["value", "value"]


# ---- classes for the argument check ------------------------------------------------------

class VarArgsReplica(object):
    def __init__(self, *args, **kwargs):
        pass


class DefaultsReplica(object):
    def __init__(self, alpha, beta=1, gamma=None):
        pass


class InheritingReplica(DefaultsReplica):
    pass


class OverridingReplica(DefaultsReplica):
    def __init__(self, other):
        DefaultsReplica.__init__(self, other)


class KeywordOnlyReplica(object):
    def __init__(self, alpha, *, beta):
        pass


class AnnotatedReplica(object):
    def __init__(self, alpha: int):
        pass


class ReturnAnnotatedReplica(object):
    def __init__(self, alpha) -> None:
        pass


class RaisingGet(object):
    def get(self, key, default):
        raise LookupError("get refused")


class ArgspecError(object):
    """Expected outcome: getargspec's own ValueError for this replica's constructor."""

    def __init__(self, replica_class):
        self.replica_class = replica_class


ARGUMENT_CASES = [
    ("varargs only: first row fails", {Base: VarArgsReplica},
     {Base: [Row("alpha"), Row("beta")]}, argument_message("VarArgsReplica", "alpha")),
    ("varargs names are not positional arguments", {Base: VarArgsReplica},
     {Base: [Row("args")]}, argument_message("VarArgsReplica", "args")),
    ("varargs only: self passes", {Base: VarArgsReplica}, {Base: [Row("self")]}, None),
    ("positional parameters with defaults", {Base: DefaultsReplica},
     {Base: [Row("gamma"), Row("alpha"), Row("self"), Row("beta")]}, None),
    ("inherited constructor", {Base: InheritingReplica}, {Base: [Row("alpha"), Row("gamma")]},
     None),
    ("inherited constructor: the replica class is named", {Base: InheritingReplica},
     {Base: [Row("delta")]}, argument_message("InheritingReplica", "delta")),
    ("overriding constructor is the one read", {Base: OverridingReplica},
     {Base: [Row("alpha")]}, argument_message("OverridingReplica", "alpha")),
    ("base class without rows", {Other: DefaultsReplica}, {Base: [Row("zzz")]}, None),
    ("rows under the replica class are not used", {Base: DefaultsReplica},
     {DefaultsReplica: [Row("zzz")]}, None),
    ("rows of the base's superclass are not added", {Leaf: DefaultsReplica},
     {Base: [Row("zzz")]}, None),
    ("table key absent from the map is not tested", {Base: DefaultsReplica},
     {Base: [Row("alpha")], Other: [Row("zzz")]}, None),
    ("earlier missing row reported", {Base: DefaultsReplica},
     {Base: [Row("alpha"), Row("zzz"), Row("yyy")]}, argument_message("DefaultsReplica", "zzz")),
    ("first pair of the map reported", {Base: DefaultsReplica, Other: VarArgsReplica},
     {Other: [Row("alpha")], Base: [Row("zzz")]}, argument_message("DefaultsReplica", "zzz")),
    ("map order, not table order", {Other: VarArgsReplica, Base: DefaultsReplica},
     {Base: [Row("zzz")], Other: [Row("alpha")]}, argument_message("VarArgsReplica", "alpha")),
    ("name rendered by format(name, '')", {Base: DefaultsReplica},
     {Base: [Row(FancyName("zzz"))]}, argument_message("DefaultsReplica", "fancy")),
    ("name is an int", {Base: DefaultsReplica}, {Base: [Row(5)]},
     argument_message("DefaultsReplica", "5")),
    ("row without a name", {Base: DefaultsReplica}, {Base: [object()]}, AttributeError),
    ("rows that cannot be iterated", {Base: DefaultsReplica}, {Base: None}, TypeError),
    ("keyword-only parameter", {Base: KeywordOnlyReplica}, {Base: [Row("alpha")]},
     ArgspecError(KeywordOnlyReplica)),
    ("keyword-only parameter, no rows", {Base: KeywordOnlyReplica}, {},
     ArgspecError(KeywordOnlyReplica)),
    ("keyword-only parameter, rows not iterable", {Base: KeywordOnlyReplica}, {Base: None},
     ArgspecError(KeywordOnlyReplica)),
    ("annotated parameter", {Base: AnnotatedReplica}, {Base: [Row("alpha")]},
     ArgspecError(AnnotatedReplica)),
    ("return annotation", {Base: ReturnAnnotatedReplica}, {Base: [Row("alpha")]},
     ArgspecError(ReturnAnnotatedReplica)),
    ("a table whose get raises, with a constructor getargspec refuses", {Base: KeywordOnlyReplica},
     RaisingGet(), (LookupError, "get refused")),
    ("unreadable constructor after a failing pair", {Base: DefaultsReplica,
                                                      Other: KeywordOnlyReplica},
     {Base: [Row("zzz")]}, argument_message("DefaultsReplica", "zzz")),
]


@pytest.mark.parametrize("class_map, table, expected", [case[1:] for case in ARGUMENT_CASES],
                         ids=[case[0] for case in ARGUMENT_CASES])
def test_replica_constructor_arguments(replication, class_map, table, expected):
    if isinstance(expected, ArgspecError):
        expected = (ValueError, getargspec_error(expected.replica_class.__init__))
    assert_outcome(replication._assert_replica_classes_have_all_arguments,
                   (class_map, table), expected)


class Nameless(object):
    pass


class NamelessMeta(type):
    pass


class NameGetterRaises(object):
    @property
    def name(self):
        raise AttributeError("no name for this row")


class NameGetterRaisesNamed(object):
    @property
    def name(self):
        raise AttributeError("no name for this row", name="label", obj=None)


@pytest.mark.parametrize("row", [
    object(), Nameless(), NamelessMeta("Row", (object,), {}), NameGetterRaises(),
] + ([NameGetterRaisesNamed()] if sys.version_info >= (3, 10) else []), ids=[
    "object", "instance of a plain class", "class", "getter raises",
] + (["getter raises one that names an attribute"] if sys.version_info >= (3, 10) else []))
@pytest.mark.parametrize("check, class_map", [
    ("_assert_base_classes_have_all_properties", {WithProperties: None}),
    ("_assert_replica_classes_have_all_arguments", {WithProperties: DefaultsReplica}),
], ids=["property check", "argument check"])
def test_a_row_without_a_name_raises_what_getattr_raises(replication, row, check, class_map):
    with pytest.raises(AttributeError) as expected:
        row.name
    with pytest.raises(AttributeError) as caught:
        getattr(replication, check)(class_map, {WithProperties: [row]})
    assert str(caught.value) == str(expected.value)
    if sys.version_info >= (3, 10):  # the attribute error's name and object
        assert (caught.value.name, caught.value.obj) == (expected.value.name, expected.value.obj)
        if not isinstance(row, NameGetterRaisesNamed):
            assert (caught.value.name, caught.value.obj) == ("name", row)


def test_argspec_error_is_getargspecs_own_text_where_it_is_gone(replication):
    if hasattr(inspect, "getargspec"):
        pytest.skip("this inspect still has getargspec; its own text is expected")
    with pytest.raises(ValueError) as caught:
        replication._assert_replica_classes_have_all_arguments(
            {Base: KeywordOnlyReplica}, {Base: [Row("alpha")]})
    assert caught.value.args == (KWONLY_TEXT,)


def test_argument_check_uses_only_items_and_get(replication):
    class_map = LoggingMapping({Base: DefaultsReplica, Other: VarArgsReplica})
    table = LoggingMapping({Base: [Row("alpha")]})
    assert call_quietly(replication._assert_replica_classes_have_all_arguments,
                        class_map, table) is None
    assert class_map.calls == [("items",)]
    assert [call[:2] for call in table.calls] == [("get", Base), ("get", Other)]
    defaults = [call[2] for call in table.calls]
    assert all(type(default) is list and default == [] for default in defaults)
    assert defaults[0] is not defaults[1]


def test_argument_check_on_an_empty_map_never_reads_the_table(replication):
    table = LoggingMapping({Base: [Row("zzz")]})
    assert replication._assert_replica_classes_have_all_arguments(LoggingMapping({}),
                                                                  table) is None
    assert table.calls == []


class IterRaises(object):
    """An item whose __iter__ raises `error`: a type with __iter__ keeps its TypeError's text."""

    def __init__(self, error):
        self.error = error

    def __iter__(self):
        raise self.error


class IterReturns(object):
    """An item whose __iter__ returns what is not an iterator."""

    def __iter__(self):
        return 5


class Yields(object):
    """An item whose iterator yields `values`, then raises `error`."""

    def __init__(self, values, error):
        self.values, self.error = values, error

    def __iter__(self):
        for value in self.values:
            yield value
        raise self.error


@pytest.mark.parametrize("items", [
    [(Base,)],
    [(Base, DefaultsReplica, Other)],
    [[Base, DefaultsReplica, Other]],
    [(Base, DefaultsReplica), (Other,)],
    [5],
    [IterRaises(TypeError("the item will not be iterated"))],
    [IterRaises(LookupError("the item will not be iterated"))],
    [IterReturns()],
    [Yields([], LookupError("no first value"))],
    [Yields([Base], TypeError("no second value"))],
    [Yields([Base, DefaultsReplica], LookupError("asked for a third value"))],
], ids=["one value", "three values", "list of three", "second item short", "int",
        "__iter__ raises TypeError", "__iter__ raises LookupError",
        "__iter__ returns a non-iterator", "iterator raises at the first value",
        "iterator raises TypeError at the second value", "iterator raises after two values"])
def test_items_that_do_not_unpack_into_two(replication, items):
    kind, message = unpack_error(items[-1])
    with pytest.raises(kind) as caught:
        call_quietly(replication._assert_replica_classes_have_all_arguments,
                     ItemsOnly(items), {Base: [Row("alpha")]})
    assert str(caught.value) == message


# ---- all three: ordinary functions of this module ----------------------------------------

@pytest.mark.parametrize("name", sorted(CHECKS))
def test_checks_look_like_python_functions(replication, name):
    function = getattr(replication, name)
    assert function.__name__ == name
    assert function.__qualname__ == name
    assert function.__module__ == "quorvel.core_new.layers.replication"
    assert function.__doc__ is None
    parameters = list(inspect.signature(function).parameters.values())
    assert [p.name for p in parameters] == list(CHECKS[name])
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in parameters)
    assert all(p.default is inspect.Parameter.empty for p in parameters)


def failing_arguments(name):
    """A call per check that binds both parameters and fails with the check's own message;
    swapped or lost arguments would give something else."""
    if name == "_assert_subclasses_come_first":
        return ([Base, Leaf], "L"), order_message("Leaf", "Base", "L")
    if name == "_assert_base_classes_have_all_properties":
        return ({WithProperties: None}, {WithProperties: [Row("plain")]}), \
            property_message("WithProperties", "plain")
    return ({Base: VarArgsReplica}, {Base: [Row("alpha")]}), \
        argument_message("VarArgsReplica", "alpha")


@pytest.mark.parametrize("name", sorted(CHECKS))
@pytest.mark.parametrize("style", ["positional", "keyword", "keyword reversed", "mixed"])
def test_parameters_by_position_or_keyword(replication, name, style):
    (first, second), message = failing_arguments(name)
    one, two = CHECKS[name]
    args, kwargs = {
        "positional": ((first, second), {}),
        "keyword": ((), {one: first, two: second}),
        "keyword reversed": ((), dict([(two, second), (one, first)])),
        "mixed": ((first,), {two: second}),
    }[style]
    with pytest.raises(ValueError) as caught:
        getattr(replication, name)(*args, **kwargs)
    assert caught.value.args == (message,)


def reference_function(name):
    """A Python function of the same name and parameters, for the interpreter's own errors."""
    namespace = {}
    exec("def {0}({1}, {2}):\n    pass\n".format(name, *CHECKS[name]), namespace)
    return namespace[name]


BAD_CALLS = [
    ("no arguments", lambda one, two: ((), {})),
    ("one argument", lambda one, two: ((Tripwire(),), {})),
    ("three arguments", lambda one, two: ((Tripwire(), Tripwire(), Tripwire()), {})),
    ("second parameter only", lambda one, two: ((), {two: Tripwire()})),
    ("unknown keyword", lambda one, two: ((Tripwire(), Tripwire()), {"extra": 1})),
    ("unknown keyword instead of one", lambda one, two: ((Tripwire(),), {"extra": 1})),
    ("both by position and keyword", lambda one, two: ((Tripwire(), Tripwire()),
                                                       {one: Tripwire()})),
]


@pytest.mark.parametrize("name", sorted(CHECKS))
@pytest.mark.parametrize("make_call", [call[1] for call in BAD_CALLS],
                         ids=[call[0] for call in BAD_CALLS])
def test_bad_calls_raise_the_interpreters_type_error(replication, name, make_call):
    args, kwargs = make_call(*CHECKS[name])
    with pytest.raises(TypeError) as expected:
        reference_function(name)(*args, **kwargs)
    with pytest.raises(TypeError) as caught:
        getattr(replication, name)(*args, **kwargs)
    assert str(caught.value) == str(expected.value)


def test_the_registry_as_imported_passes_every_check(replication):
    class_map = replication.BASE_TO_REPLICA_MAP
    table = replication.REPLICATED_PROPERTIES_TABLE
    assert replication._assert_subclasses_come_first(list(class_map), "X") is None
    assert replication._assert_subclasses_come_first(list(table), "X") is None
    assert replication._assert_base_classes_have_all_properties(class_map, table) is None
    assert call_quietly(replication._assert_replica_classes_have_all_arguments,
                        class_map, table) is None


# ---- run at import, against a changed host -----------------------------------------------

HOST_INIT = LAYERS + "/__init__.py"

INNER_UNDER_CLASSIFICATION = ("append", """
    class InnerLayer(ClassificationLayer):
        '''Rebound so that the last key of the class map derives from the first.'''
""")
ACTION_SPACE_A_METHOD = ("replace", """
        self._action_space = []

    @property
    def action_space(self):
        return self._action_space


# Training layers""", """
        self._action_space = []

    def action_space(self):
        return self._action_space


# Training layers""")
ACTION_SPACE_RENAMED = ("replace", """
        self._action_space = []

    @property
    def action_space(self):
        return self._action_space


# Training layers""", """
        self._action_space = []

    @property
    def actions(self):
        return self._action_space


# Training layers""")
LAYER_WEIGHTS_REMOVED = ("replace", """
    @property
    def layer_weights(self):
        return self._layer_weights
""", "\n")


@pytest.mark.parametrize("edits, message", [
    ([INNER_UNDER_CLASSIFICATION],
     order_message("InnerLayer", "ClassificationLayer", "BASE_TO_REPLICA_CLASS")),
    ([INNER_UNDER_CLASSIFICATION, ACTION_SPACE_A_METHOD],
     order_message("InnerLayer", "ClassificationLayer", "BASE_TO_REPLICA_CLASS")),
    ([ACTION_SPACE_A_METHOD], property_message("DataReinforce", "action_space")),
    ([ACTION_SPACE_RENAMED], property_message("DataReinforce", "action_space")),
    ([LAYER_WEIGHTS_REMOVED], property_message("ClassificationLayer", "layer_weights")),
], ids=["wrong order", "wrong order wins over a missing property", "property is a method",
        "property missing", "property missing on a shared base class"])
def test_import_fails_when_the_host_breaks_a_check(host, edits, message):
    for edit in edits:
        if edit[0] == "append":
            host.append(HOST_INIT, edit[1])
        else:
            host.replace(HOST_INIT, edit[1], edit[2])
    assert host.import_failure() == ("ValueError", message, False)


@pytest.mark.parametrize("new_init, expected", [
    ("def __init__(self, sample, variables):",
     argument_message("DataReinforceReplica", "action_space")),
    ("def __init__(self, sample, action_space, *, variables):",
     getargspec_error(KeywordOnlyReplica.__init__)),
], ids=["argument missing", "keyword-only argument"])
def test_replica_constructor_is_checked_only_when_asked(host, new_init, expected):
    host.replace(LAYERS + "/replicas.py", "def __init__(self, sample, action_space, variables):",
                 new_init)
    out = host.run("""
        import warnings
        warnings.simplefilter("ignore", DeprecationWarning)
        m = importlib.import_module(MODULE)
        print("imported", "__test__" in vars(m))
        try:
            m._assert_replica_classes_have_all_arguments(m.BASE_TO_REPLICA_MAP,
                                                         m.REPLICATED_PROPERTIES_TABLE)
        except ValueError as error:
            print(error)
    """)
    assert out.split("\n")[:-1] == ["imported True", expected]


def test_import_time_calls_resolve_the_check_and_its_arguments_by_name(host):
    # On its first subclass test at import, the host swaps in its own order check; that one
    # records its call and rebinds the class map and the table for the property check.
    host.replace(HOST_INIT, "class InnerLayer(object):", '''import sys as _sys


class _SwapOnFirstTest(type):
    def __subclasscheck__(cls, subclass):
        if not calls:
            calls.append("first subclass test")
            module = _sys.modules["quorvel.core_new.layers.replication"]

            def recorder(class_list, list_name):
                calls.append((type(class_list).__name__, [c.__name__ for c in class_list],
                              list_name))
                module.BASE_TO_REPLICA_MAP = {Stray: None}
                module.REPLICATED_PROPERTIES_TABLE = {
                    Stray: [module.ReplicatedProperty("stray_value", int, 0)]}

            module._assert_subclasses_come_first = recorder
        return type.__subclasscheck__(cls, subclass)


calls = []


class Stray(object):
    pass


class InnerLayer(object, metaclass=_SwapOnFirstTest):''')
    out = host.run("""
        error = try_import()
        print(type(error).__name__, error)
        import quorvel.core_new.layers as layers
        for call in layers.calls:
            print(call)
    """)
    keys = ["ClassificationLayer", "ObjectDetectionLayer", "RegressionLayer", "RLLayer",
            "GANLayer", "DataRandom", "DataSupervised", "DataReinforce", "DataLayer",
            "Tf1xLayer", "InnerLayer"]
    assert out.split("\n")[:-1] == [
        "ValueError " + property_message("Stray", "stray_value"),
        "first subclass test",
        str(("list", keys, "REPLICATED_PROPERTIES_TABLE")),
    ]


def test_import_time_order_check_reads_the_class_map_by_name(host):
    # While the replica names are read for REPLICA_TO_BASE_MAP, the host rebinds
    # BASE_TO_REPLICA_MAP to a map in the wrong order; the order check must see that one.
    host.replace(LAYERS + "/replicas.py", "class LayerReplica(object):", '''import sys as _sys


class _RebindWhileNamed(type):
    @property
    def __name__(cls):
        module = _sys.modules["quorvel.core_new.layers.replication"]
        if not _rebound and "REPLICA_TO_BASE_MAP" not in vars(module):
            _rebound.append(True)
            from quorvel.core_new.layers import InnerLayer, Tf1xLayer
            module.BASE_TO_REPLICA_MAP = {InnerLayer: None, Tf1xLayer: None}
        return type.__dict__["__name__"].__get__(cls)


_rebound = []


class LayerReplica(object, metaclass=_RebindWhileNamed):''')
    assert host.import_failure() == (
        "ValueError", order_message("Tf1xLayer", "InnerLayer", "BASE_TO_REPLICA_CLASS"), False)


# ---- the argument check's own import of inspect ------------------------------------------

STAND_IN = "quorvel.core_new.layers.inspect"

CHECK_PRELUDE = """
    import warnings
    warnings.simplefilter("ignore", DeprecationWarning)
    m = importlib.import_module(MODULE)
    check = m._assert_replica_classes_have_all_arguments

    class Row(object):
        def __init__(self, name):
            self.name = name

    class Base(object):
        pass

    def outcome(*args):
        try:
            return check(*args)
        except Exception as error:
            return "%s: %s" % (type(error).__name__, error)
"""


def test_inspect_is_imported_on_every_call_even_for_an_empty_map(host):
    host.write(LAYERS + "/inspect.py", "from inspect import *\n")
    out = host.run(CHECK_PRELUDE + """
    print(STAND_IN in sys.modules)
    print(outcome({}, {}), STAND_IN in sys.modules)
    del sys.modules[STAND_IN]
    print(outcome({}, {}), STAND_IN in sys.modules)
    """.replace("STAND_IN", repr(STAND_IN)))
    assert out.split("\n")[:-1] == ["False", "None True", "None True"]


def test_a_failing_import_of_inspect_ends_the_call_before_the_map_is_read(host):
    host.write(LAYERS + "/inspect.py", "raise RuntimeError('stand-in refuses')\n")
    out = host.run(CHECK_PRELUDE + """
    print(outcome(None, None))
    print(outcome({}, {}))
    """)
    assert out.split("\n")[:-1] == ["RuntimeError: stand-in refuses"] * 2


def test_an_import_error_falls_back_to_the_standard_inspect(host):
    host.write(LAYERS + "/inspect.py", "raise ImportError('not this one')\n")
    out = host.run(CHECK_PRELUDE + """
    class Replica(object):
        def __init__(self, alpha):
            pass

    print(outcome({Base: Replica}, {Base: [Row("alpha")]}))
    print(outcome({Base: Replica}, {Base: [Row("zzz")]}))
    print(STAND_IN in sys.modules)
    """.replace("STAND_IN", repr(STAND_IN)))
    assert out.split("\n")[:-1] == [
        "None", "ValueError: " + argument_message("Replica", "zzz"), "False"]


def test_getargspec_of_the_imported_inspect_is_called(host):
    host.write(LAYERS + "/inspect.py", """
        from inspect import *

        seen = []

        class _Arguments(object):
            args = ["self", "only_in_the_stand_in"]

        def getargspec(function):
            seen.append(function)
            return _Arguments()
    """)
    out = host.run(CHECK_PRELUDE + """
    class Replica(object):
        def __init__(self, *, kw_only: int):
            pass

    class Child(Replica):
        pass

    import quorvel.core_new.layers.inspect as stand_in
    print(outcome({Base: Child}, {Base: [Row("only_in_the_stand_in"), Row("self")]}))
    print(outcome({Base: Child}, {Base: [Row("kw_only")]}))
    print(stand_in.seen == [Replica.__init__, Replica.__init__])
    """)
    assert out.split("\n")[:-1] == [
        "None", "ValueError: " + argument_message("Child", "kw_only"), "True"]


def test_without_getargspec_the_check_reads_constructors_as_getargspec_did(host):
    # An inspect that lacks getargspec, as on 3.11 and later, on every interpreter.
    host.write(LAYERS + "/inspect.py", """
        import importlib as _importlib
        _standard = _importlib.import_module("inspect")
        globals().update((name, value) for name, value in vars(_standard).items()
                         if not name.startswith("__") and name != "getargspec")
    """)
    out = host.run(CHECK_PRELUDE + """
    import quorvel.core_new.layers.inspect as stand_in
    print(hasattr(stand_in, "getargspec"))

    class Plain(object):
        def __init__(self, alpha, beta=2, *rest, **named):
            pass

    class KeywordOnly(object):
        def __init__(self, alpha, *, beta):
            pass

    class Annotated(object):
        def __init__(self, alpha) -> None:
            pass

    rows = [Row("self"), Row("alpha"), Row("beta")]
    print(outcome({Base: Plain}, {Base: rows}))
    print(outcome({Base: Plain}, {Base: [Row("rest")]}))
    print(outcome({Base: KeywordOnly}, {}))
    print(outcome({Base: Annotated}, {Base: [Row("alpha")]}))
    """)
    assert out.split("\n")[:-1] == [
        "False",
        "None",
        "ValueError: " + argument_message("Plain", "rest"),
        "ValueError: " + KWONLY_TEXT,
        "ValueError: " + KWONLY_TEXT,
    ]
