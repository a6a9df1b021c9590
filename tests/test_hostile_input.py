"""Hostile input to the three checks: every protocol they use made to raise or to lie.

An exception raised by an operation the check uses must reach the caller as the very same
object, and nothing may crash. Where the input is nonsense rather than a planted exception,
the check must give what the same rules written in Python give: the models below follow the
rules step by step and serve as the reference, also for the property test at the end.
"""
import sys

import pytest

try:
    from hypothesis import HealthCheck, given, settings, strategies as st
except ImportError:  # the property test is skipped, the rest runs
    given = None

PACKAGE = "quorvel.core_new.layers"

# The replica check calls inspect.getargspec, which warns before 3.11; that is not under test.
pytestmark = pytest.mark.filterwarnings("ignore:inspect.getargspec:DeprecationWarning")


# ---- the rules, written in Python --------------------------------------------------------

def model_subclasses_come_first(class_list, list_name):
    for idx, c1 in enumerate(class_list[:-1]):
        for c2 in class_list[idx + 1:]:
            if issubclass(c2, c1):
                raise ValueError("Class {} is a subclass of {} but appears later in {}".format(
                    c2.__name__, c1.__name__, list_name))


def model_has_attribute(cls, name):
    """hasattr as the check applies it: a name that is not a str is hasattr's TypeError, and
    any exception of the lookup means the attribute is missing."""
    if not isinstance(name, str):
        hasattr(cls, name)  # raises the interpreter's own TypeError
    try:
        getattr(cls, name)
    except Exception:
        return False
    return True


def model_base_classes_have_all_properties(base_to_replica_map, replicated_properties_table):
    for base_class in base_to_replica_map.keys():
        replicated_properties = replicated_properties_table.get(base_class, [])
        for repl_prop in replicated_properties:
            name = repl_prop.name
            if (not model_has_attribute(base_class, name)
                    or not isinstance(getattr(base_class, name), property)):
                raise ValueError("Base class {} has no property named '{}'".format(
                    base_class.__name__, name))


def import_inspect():
    """inspect as the module imports it: relative to its package first."""
    try:
        return __import__("inspect", {"__name__": PACKAGE + ".replication",
                                      "__package__": PACKAGE}, {}, [], 1)
    except ImportError:
        return __import__("inspect")


def getargspec(inspect, function):
    """inspect.getargspec; where inspect no longer has it (3.11+), its documented equivalent."""
    if hasattr(inspect, "getargspec") or not hasattr(inspect, "getfullargspec"):
        return inspect.getargspec(function)
    spec = inspect.getfullargspec(function)
    if spec.kwonlyargs or spec.annotations:
        raise ValueError("Function has keyword-only parameters or annotations, use "
                         "inspect.signature() API which can support them")
    return spec


def model_replica_classes_have_all_arguments(base_to_replica_map, replicated_properties_table):
    inspect = import_inspect()
    for base_class, replica_class in base_to_replica_map.items():
        replicated_properties = replicated_properties_table.get(base_class, [])
        existing_args = getargspec(inspect, replica_class.__init__).args
        for repl_prop in replicated_properties:
            if repl_prop.name not in existing_args:
                raise ValueError(
                    "Replica class {} constructor has no positional argument named '{}'".format(
                        replica_class.__name__, repl_prop.name))


MODELS = {
    "_assert_subclasses_come_first": model_subclasses_come_first,
    "_assert_base_classes_have_all_properties": model_base_classes_have_all_properties,
    "_assert_replica_classes_have_all_arguments": model_replica_classes_have_all_arguments,
}
ORDER, PROPERTIES, ARGUMENTS = sorted(MODELS, key=list(MODELS).index)


def outcome(function, *args):
    try:
        result = function(*args)
    except Exception as error:
        return type(error), str(error)
    return result


def assert_like_the_model(replication, check, *args):
    """The check gives the model's result: None, or the same exception type and message."""
    expected = outcome(MODELS[check], *args)
    assert outcome(getattr(replication, check), *args) == expected
    return expected


# ---- hostile helpers ---------------------------------------------------------------------

class Planted(Exception):
    """Raised by a hostile object; the check must pass on this very instance."""


def raising(error):
    def hook(*args, **kwargs):
        raise error
    return hook


class Row(object):
    def __init__(self, name):
        self.name = name


class Base(object):
    @property
    def value(self):
        return 1


class Leaf(Base):
    pass


class LeafReplica(object):
    def __init__(self, value):
        pass


def meta(**hooks):
    """A class made by a metaclass that carries `hooks`; `name_` becomes a __name__ property."""
    namespace = dict(hooks)
    if "name_" in namespace:
        namespace["__name__"] = property(namespace.pop("name_"))
    return type("HostileMeta", (type,), namespace)


def hostile_class(name="Hostile", bases=(Leaf,), **hooks):
    return meta(**hooks)(name, bases, {})


def refuse_names(error, *names):
    """A metaclass __getattribute__ that raises `error` for `names` (every name if empty)."""
    def __getattribute__(cls, name):
        if not names or name in names:
            raise error
        return type.__getattribute__(cls, name)
    return __getattribute__


class Formatting(object):
    """A value whose format(value, '') raises or returns `result`."""

    def __init__(self, result):
        self.result = result

    def __format__(self, spec):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class Sequence(object):
    """class_list whose slices come from `slices(key)`."""

    def __init__(self, slices):
        self.slices = slices

    def __getitem__(self, key):
        return self.slices(key)


def iterable(*items_then_error):
    """An iterable that yields the items given and raises the exception given last."""
    class Iterable(object):
        def __iter__(self):
            for item in items_then_error:
                if isinstance(item, BaseException):
                    raise item
                yield item
    return Iterable()


class Mapping(object):
    """Only the methods a check calls, each from the hooks given."""

    def __init__(self, **methods):
        for name, method in methods.items():
            setattr(self, name, method)


def planted_cases():
    """(check, build) pairs; build(planted) returns the arguments that make the check raise it."""
    later_slice = lambda p: Sequence(lambda key: [Base] if key.start is None else raising(p)())
    cases = {
        # _assert_subclasses_come_first
        "order: slicing raises": (ORDER, lambda p: (Sequence(raising(p)), "L")),
        "order: the later slice raises": (ORDER, lambda p: (later_slice(p), "L")),
        "order: iterating the first slice raises":
            (ORDER, lambda p: (Sequence(lambda key: iterable(Base, p) if key.start is None
                                        else []), "L")),
        "order: iterating a later slice raises":
            (ORDER, lambda p: (Sequence(lambda key: [Base] if key.start is None
                                        else iterable(int, p)), "L")),
        "order: __subclasscheck__ raises":
            (ORDER, lambda p: ([hostile_class(__subclasscheck__=raising(p)), Leaf], "L")),
        "order: __subclasscheck__ gives what cannot be a bool":
            (ORDER, lambda p: ([hostile_class(__subclasscheck__=lambda cls, sub: no_bool(p)),
                                Leaf], "L")),
        "order: the later class's __name__ raises":
            (ORDER, lambda p: ([Base, hostile_class(name_=raising(p))], "L")),
        "order: the earlier class's __name__ raises":
            (ORDER, lambda p: (earlier_name_raises(p), "L")),
        "order: a __name__ whose format raises":
            (ORDER, lambda p: ([Base, hostile_class(name_=lambda c: Formatting(p))], "L")),
        "order: list_name whose format raises": (ORDER, lambda p: ([Base, Leaf], Formatting(p))),
        "order: a metaclass __getattribute__ raising":
            (ORDER, lambda p: ([Base, hostile_class(__getattribute__=refuse_names(p))], "L")),
        # _assert_base_classes_have_all_properties
        "properties: keys raises": (PROPERTIES, lambda p: (Mapping(keys=raising(p)), {})),
        "properties: iterating the keys raises":
            (PROPERTIES, lambda p: (Mapping(keys=lambda: iterable(Leaf, p)), {})),
        "properties: get raises": (PROPERTIES, lambda p: ({Leaf: 0}, Mapping(get=raising(p)))),
        # an exact dict as the table: its lookup of the base class may run code too
        "properties: hashing the base class raises":
            (PROPERTIES, lambda p: (Mapping(keys=lambda: [hostile_class(__hash__=raising(p))]),
                                    {Leaf: [Row("value")]})),
        "properties: a table key's __eq__ raises":
            (PROPERTIES, lambda p: colliding(p, "key", lambda base: 0)),
        "properties: the base class's __eq__ raises":
            (PROPERTIES, lambda p: colliding(p, "base", lambda base: 0)),
        "properties: iterating the rows raises":
            (PROPERTIES, lambda p: ({Leaf: 0}, {Leaf: iterable(Row("value"), p)})),
        "properties: a row's name raises":
            (PROPERTIES, lambda p: ({Leaf: 0}, {Leaf: [type("R", (), {
                "name": property(raising(p))})()]})),
        "properties: the second lookup raises":
            (PROPERTIES, lambda p: second_lookup_raises(p)),
        "properties: the instance test raises": (PROPERTIES, lambda p: class_test_raises(p)),
        "properties: the class's __name__ raises":
            (PROPERTIES, lambda p: ({hostile_class(name_=raising(p)): 0},
                                    Mapping(get=lambda k, d: [Row("missing")]))),
        "properties: a metaclass __getattribute__ raising":
            # the lookup's error is swallowed; the __name__ read for the message is not
            (PROPERTIES, lambda p: ({hostile_class(__getattribute__=refuse_names(p)): 0},
                                    Mapping(get=lambda k, d: [Row("value")]))),
        # _assert_replica_classes_have_all_arguments
        "arguments: items raises": (ARGUMENTS, lambda p: (Mapping(items=raising(p)), {})),
        "arguments: iterating the items raises":
            (ARGUMENTS, lambda p: (Mapping(items=lambda: iterable((Leaf, LeafReplica), p)), {})),
        "arguments: unpacking an item raises":
            (ARGUMENTS, lambda p: (Mapping(items=lambda: [iterable(Leaf, p)]), {})),
        "arguments: an item's iterator raises at its first value":
            (ARGUMENTS, lambda p: (Mapping(items=lambda: [iterable(p)]), {})),
        "arguments: an item's iterator raises after its two values":
            # `a, b = item` asks for a third value to find that there is none
            (ARGUMENTS, lambda p: (Mapping(items=lambda: [iterable(Leaf, LeafReplica, p)]), {})),
        "arguments: an item's __iter__ raises":
            (ARGUMENTS, lambda p: (Mapping(items=lambda: [type("Item", (), {
                "__iter__": raising(p)})()]), {})),
        "arguments: get raises":
            (ARGUMENTS, lambda p: ({Leaf: LeafReplica}, Mapping(get=raising(p)))),
        "arguments: hashing the base class raises":
            (ARGUMENTS, lambda p: (Mapping(items=lambda: [
                (hostile_class(__hash__=raising(p)), LeafReplica)]), {Leaf: [Row("value")]})),
        "arguments: a table key's __eq__ raises":
            (ARGUMENTS, lambda p: colliding(p, "key", lambda base: LeafReplica)),
        "arguments: the base class's __eq__ raises":
            (ARGUMENTS, lambda p: colliding(p, "base", lambda base: LeafReplica)),
        "arguments: the constructor lookup raises":
            (ARGUMENTS, lambda p: ({Leaf: hostile_class(
                __getattribute__=refuse_names(p, "__init__"), bases=(LeafReplica,))}, {})),
        "arguments: iterating the rows raises":
            (ARGUMENTS, lambda p: ({Leaf: LeafReplica}, {Leaf: iterable(Row("value"), p)})),
        "arguments: a row's name raises":
            (ARGUMENTS, lambda p: ({Leaf: LeafReplica}, {Leaf: [type("R", (), {
                "name": property(raising(p))})()]})),
        "arguments: __eq__ in the membership test raises":
            (ARGUMENTS, lambda p: ({Leaf: LeafReplica}, {Leaf: [Row(type("Name", (), {
                "__eq__": raising(p), "__hash__": object.__hash__})())]})),
        "arguments: the replica's __name__ raises":
            (ARGUMENTS, lambda p: ({Leaf: hostile_class(name_=raising(p),
                                                        bases=(LeafReplica,))},
                                   {Leaf: [Row("missing")]})),
    }
    return cases


def colliding(planted, raising_in, map_value):
    """({base: map_value(base)}, {key: rows}): a base class and a table key of one hash that are
    not the same class, so the table's lookup compares them. The key's __eq__ runs first and
    the base class's only when the key's defers; the one named by `raising_in` raises."""
    def same_hash_meta(side):
        def __eq__(cls, other):
            if side == raising_in:
                raise planted
            return NotImplemented
        return meta(__hash__=lambda cls: 1, __eq__=__eq__)
    base = same_hash_meta("base")("Base", (Leaf,), {})
    key = same_hash_meta("key")("Key", (Leaf,), {})
    return {base: map_value(base)}, {key: [Row("value")]}


def no_bool(planted):
    """An object whose truth value raises."""
    return type("NoBool", (object,), {"__bool__": raising(planted)})()


def earlier_name_raises(planted):
    """[earlier, later]: later derives from earlier and shows its name; earlier hides its own."""
    hiding = meta(name_=raising(planted))
    showing = type("Showing", (hiding,), {"__name__": type.__dict__["__name__"]})
    earlier = hiding("Earlier", (Base,), {})
    return [earlier, showing("Later", (earlier,), {})]


def second_lookup_raises(planted):
    """A class whose first lookup of the row's name finds a property and whose second raises."""
    lookups = []

    def __getattribute__(cls, name):
        if name == "value":
            lookups.append(name)
            if len(lookups) > 1:
                raise planted
        return type.__getattribute__(cls, name)
    return ({hostile_class(__getattribute__=__getattribute__): 0},
            Mapping(get=lambda key, default: [Row("value")]))


def class_test_raises(planted):
    """The attribute found is an object whose __class__, read by the instance test, raises."""
    lying = type("Lying", (object,), {"__class__": property(raising(planted))})()
    holder = type("Holder", (object,), {"lying": lying})
    return {holder: 0}, {holder: [Row("lying")]}


PLANTED = planted_cases()


@pytest.mark.parametrize("case", sorted(PLANTED))
def test_an_exception_raised_by_the_input_reaches_the_caller_unchanged(replication, case):
    check, build = PLANTED[case]
    planted = Planted(case)
    with pytest.raises(Planted) as excinfo:
        getattr(replication, check)(*build(planted))
    assert excinfo.value is planted


def test_a_lookup_error_of_the_property_test_counts_as_missing(replication):
    # Only the first lookup's exception is swallowed: it becomes the missing property's error.
    planted = Planted("swallowed")
    guarded = hostile_class("Guarded", __getattribute__=refuse_names(planted, "value"))
    with pytest.raises(ValueError) as excinfo:
        replication._assert_base_classes_have_all_properties({guarded: 0}, {guarded: [Row("value")]})
    assert excinfo.value is not planted
    assert excinfo.value.args == ("Base class Guarded has no property named 'value'",)


# ---- nonsense: the rules written in Python give the reference ---------------------------

class NotIterable(object):
    pass


class NameIs(type):
    """Classes whose __name__ is whatever the class attribute `shown` holds."""

    @property
    def __name__(cls):
        return type.__getattribute__(cls, "shown")


def named(shown, bases=(Leaf,)):
    return NameIs("Named", bases, {"shown": shown})


def truthy_subclass_check():
    return meta(__subclasscheck__=lambda cls, sub: "yes")("Truthy", (object,), {})


class KeywordOnly(object):
    def __init__(self, *, value):
        pass


class WithDefaults(object):
    def __init__(self, value=1, other=None):
        pass


class OnlyVariadic(object):
    def __init__(self, *args, **kwargs):
        pass


class NotAFunction(object):
    __init__ = 5


NONSENSE = {
    ORDER: [
        ([], "L"),
        ([1], "a single element is never tested"),
        ((), 0),
        ([1, 2], "L"),
        ([int, 1], "L"),
        ([1, int], "L"),
        (Sequence(lambda key: 5), "L"),
        ({}, "L"),
        ("ab", "L"),
        ([truthy_subclass_check(), int], "a true-ish __subclasscheck__"),
        ([Base, named(42)], "L"),
        ([Base, named(Formatting(42))], "L"),
        ([Base, Leaf], 7),
        ([Base, Leaf], Formatting("a label from __format__")),
        ((Leaf, Base, Leaf), "a class listed twice"),
    ],
    PROPERTIES: [
        ({}, Mapping(get=raising(Planted("get is never called")))),
        ([Leaf], {}),
        (Mapping(keys=lambda: 5), {}),
        ({Leaf: 0}, Mapping(get=lambda key, default: 5)),
        ({Leaf: 0}, {Leaf: [object()]}),
        ({Leaf: 0}, {Leaf: [Row("")]}),
        ({Leaf: 0}, {Leaf: [Row("__doc__")]}),
        ({Leaf: 0}, {Leaf: [Row("mro")]}),
        ({1: 0}, {1: [Row("real")]}),
        ({1: 0}, {1: [Row("value")]}),
        ({named(42): 0}, Mapping(get=lambda key, default: [Row("missing")])),
        ({Leaf: 0}, {Leaf: [Row("value")], Base: [Row("missing")]}),
    ],
    ARGUMENTS: [
        ({}, {}),
        ([Leaf], {}),
        (Mapping(items=lambda: [(Leaf, LeafReplica, None)]), {}),
        (Mapping(items=lambda: [(Leaf,)]), {}),
        (Mapping(items=lambda: [[Leaf, LeafReplica]]), {Leaf: [Row("value")]}),
        (Mapping(items=lambda: [5]), {}),
        (Mapping(items=lambda: [NotIterable()]), {}),
        (Mapping(items=lambda: ["ab"]), {}),
        ({Leaf: KeywordOnly}, {}),
        ({Leaf: NotAFunction}, {}),
        ({Leaf: OnlyVariadic}, {Leaf: [Row("self"), Row("args")]}),
        ({Leaf: WithDefaults}, {Leaf: [Row("other"), Row("value"), Row(7)]}),
        ({Leaf: int}, {Leaf: [Row("self")]}),
        ({1: 2}, {1: [Row("x")]}),
        ({Leaf: named(Formatting(42), bases=(LeafReplica,))}, {Leaf: [Row("missing")]}),
    ],
}


@pytest.mark.parametrize("check, args", [(check, args) for check in MODELS
                                          for args in NONSENSE[check]])
def test_nonsense_input_gets_what_the_rules_give(replication, check, args):
    assert_like_the_model(replication, check, *args)


@pytest.mark.parametrize("name", [7, b"value", None], ids=repr)
def test_a_non_str_property_name_raises_what_hasattr_raises(replication, name):
    try:
        hasattr(Leaf, name)
    except TypeError as error:
        expected = str(error)
    with pytest.raises(TypeError) as excinfo:
        replication._assert_base_classes_have_all_properties({Leaf: 0}, {Leaf: [Row(name)]})
    assert str(excinfo.value) == expected


# ---- inspect's part, through a package-local stand-in ------------------------------------

@pytest.fixture
def inspect_stand_in(monkeypatch):
    """A package-local `inspect`, which the import rule prefers to the real one."""
    import types
    stand_in = types.ModuleType(PACKAGE + ".inspect")
    monkeypatch.setitem(sys.modules, stand_in.__name__, stand_in)
    return stand_in


def spec_of(**fields):
    """What a getargspec or getfullargspec stand-in returns: an object with `fields` only."""
    return type("Spec", (), fields)()


# Without getargspec (as from 3.11 on), the check reads kwonlyargs, then annotations, then args
# of what getfullargspec returns.
INSPECT_FAULTS = {
    "getargspec raises": lambda p: {"getargspec": raising(p)},
    "args raises": lambda p: {"getargspec": lambda function: spec_of(args=property(raising(p)))},
    "getfullargspec raises": lambda p: {"getfullargspec": raising(p)},
    "kwonlyargs raises": lambda p: {"getfullargspec": lambda function: spec_of(
        args=["self", "value"], kwonlyargs=property(raising(p)), annotations={})},
    "annotations raises": lambda p: {"getfullargspec": lambda function: spec_of(
        args=["self", "value"], kwonlyargs=[], annotations=property(raising(p)))},
    "the truth value of kwonlyargs raises": lambda p: {"getfullargspec": lambda function: spec_of(
        args=["self", "value"], kwonlyargs=no_bool(p), annotations={})},
    "the truth value of annotations raises": lambda p: {"getfullargspec": lambda function: spec_of(
        args=["self", "value"], kwonlyargs=[], annotations=no_bool(p))},
    "args of getfullargspec raises": lambda p: {"getfullargspec": lambda function: spec_of(
        args=property(raising(p)), kwonlyargs=[], annotations={})},
}


@pytest.mark.parametrize("fault", sorted(INSPECT_FAULTS))
def test_inspect_errors_reach_the_caller_unchanged(replication, inspect_stand_in, fault):
    planted = Planted(fault)
    for name, value in INSPECT_FAULTS[fault](planted).items():
        setattr(inspect_stand_in, name, value)
    with pytest.raises(Planted) as excinfo:
        replication._assert_replica_classes_have_all_arguments({Leaf: LeafReplica}, {})
    assert excinfo.value is planted


@pytest.mark.parametrize("fields", [
    {"args": ["self", "value"], "annotations": {}},
    {"args": ["self", "value"], "kwonlyargs": []},
    {"kwonlyargs": [], "annotations": {}},
    {"args": ["self", "value"], "kwonlyargs": ["value"]},  # annotations are not read then
    {"args": ["self", "value"], "kwonlyargs": [], "annotations": {"value": int}},
    {"args": ["self", "value"], "kwonlyargs": 0, "annotations": ""},
    {"args": ["self", "value"], "kwonlyargs": 1},
    {"args": ["self"], "kwonlyargs": (), "annotations": None},
], ids=["no kwonlyargs", "no annotations", "no args", "kwonlyargs without annotations",
        "annotations", "false values of other types", "a true value of another type",
        "a row missing from args"])
def test_a_getfullargspec_result_is_read_as_the_rules_read_it(replication, inspect_stand_in,
                                                              fields):
    inspect_stand_in.getfullargspec = lambda function: spec_of(**fields)
    assert_like_the_model(replication, ARGUMENTS, {Leaf: LeafReplica}, {Leaf: [Row("value")]})


@pytest.mark.parametrize("args", [5, None, iterable("value", Planted("never reached")),
                                  ["self", "value"], "value"], ids=repr)
def test_args_that_are_not_a_list_get_the_membership_test_of_what_they_are(
        replication, inspect_stand_in, args):
    inspect_stand_in.getargspec = lambda function: type("Spec", (), {"args": args})()
    assert_like_the_model(replication, ARGUMENTS, {Leaf: LeafReplica}, {Leaf: [Row("value")]})


# ---- size ----------------------------------------------------------------------------------

def unrelated_classes(count):
    return [type("C%d" % i, (object,), {}) for i in range(count)]


def test_a_long_list_of_unrelated_classes_passes(replication):
    classes = unrelated_classes(2000)
    assert replication._assert_subclasses_come_first(classes, "L") is None


def test_a_long_list_is_refused_at_its_only_offending_pair(replication):
    classes = unrelated_classes(2000)
    classes.append(type("Last", (classes[-1],), {}))
    with pytest.raises(ValueError) as excinfo:
        replication._assert_subclasses_come_first(classes, "L")
    assert str(excinfo.value) == "Class Last is a subclass of C1999 but appears later in L"


def test_a_long_table_is_walked_to_its_last_row(replication):
    rows = [Row("value")] * 100000 + [Row("missing")]
    with pytest.raises(ValueError) as excinfo:
        replication._assert_base_classes_have_all_properties({Leaf: 0}, {Leaf: rows})
    assert str(excinfo.value) == "Base class Leaf has no property named 'missing'"
    with pytest.raises(ValueError):
        replication._assert_replica_classes_have_all_arguments({Leaf: LeafReplica}, {Leaf: rows})


# ---- property test: generated hierarchies, maps and tables against the models -----------

NAMES = ["value", "other", "self", "args"]
ATTRIBUTE_KINDS = ["property", "property subclass", "plain", "method", "refused"]


class SubProperty(property):
    pass


def guarded_meta(refused):
    """A metaclass whose classes refuse the lookup of the names in `refused`."""
    def __getattribute__(cls, name):
        if name in refused:
            raise LookupError(name)
        return type.__getattribute__(cls, name)
    return type("Guarded", (type,), {"__getattribute__": __getattribute__})


def make_class(index, bases, attributes):
    namespace = {}
    refused = set()
    for name, kind in attributes.items():
        if kind == "property":
            namespace[name] = property(lambda self: None)
        elif kind == "property subclass":
            namespace[name] = SubProperty(lambda self: None)
        elif kind == "plain":
            namespace[name] = 0
        elif kind == "method":
            namespace[name] = lambda self: None
        else:
            refused.add(name)
    metaclass = guarded_meta(refused) if refused else type
    for candidate in (bases, bases[:1], ()):
        try:
            return metaclass("K%d" % index, candidate, namespace)
        except TypeError:  # no consistent MRO, or clashing metaclasses
            continue


def make_replica(index, parameters, variadic, keyword_only, base):
    """A replica class with a constructor of the parameters given, or inheriting `base`'s."""
    if parameters is None:
        return type("R%d" % index, (base,), {})
    signature = ["self"] + parameters
    if variadic:
        signature += ["*args", "**kwargs"]
    elif keyword_only:
        signature += ["*", "kw"]
    namespace = {}
    exec("def __init__(%s):\n    pass\n" % ", ".join(signature), namespace)
    return type("R%d" % index, (base,), {"__init__": namespace["__init__"]})


if given is not None:
    @st.composite
    def registries(draw):
        classes = []
        for index in range(draw(st.integers(1, 6))):
            bases = tuple(draw(st.lists(st.sampled_from(classes), max_size=2, unique=True))
                          if classes else [])
            attributes = draw(st.dictionaries(st.sampled_from(NAMES),
                                              st.sampled_from(ATTRIBUTE_KINDS), max_size=3))
            classes.append(make_class(index, bases, attributes))
        replicas = [object]
        for index in range(draw(st.integers(1, 4))):
            parameters = draw(st.one_of(st.none(), st.lists(
                st.sampled_from(["value", "other", "extra"]), max_size=3, unique=True)))
            replicas.append(make_replica(index, parameters, draw(st.booleans()),
                                         draw(st.booleans()), draw(st.sampled_from(replicas))))
        class_list = draw(st.lists(st.sampled_from(classes), max_size=6))
        list_name = draw(st.one_of(st.text(max_size=5), st.integers()))
        class_map = draw(st.dictionaries(st.sampled_from(classes), st.sampled_from(replicas[1:]),
                                         max_size=4))
        row_names = st.one_of(st.sampled_from(NAMES + ["extra"]), st.integers(0, 2))
        table = draw(st.dictionaries(st.sampled_from(classes),
                                     st.lists(row_names.map(Row), max_size=4), max_size=5))
        return class_list, list_name, class_map, table

    @settings(max_examples=300, deadline=None,
              suppress_health_check=[HealthCheck.too_slow])
    @given(registries())
    def test_checks_follow_their_rules_on_generated_registries(replication, registry):
        class_list, list_name, class_map, table = registry
        for check, args in [(ORDER, (class_list, list_name)),
                            (ORDER, (tuple(class_list), list_name)),
                            (PROPERTIES, (class_map, table)),
                            (ARGUMENTS, (class_map, table))]:
            expected = outcome(MODELS[check], *args)
            actual = outcome(getattr(replication, check), *args)
            if isinstance(expected, tuple) and expected[0] is not ValueError:
                # other errors: the same type is enough (their texts are the interpreter's)
                assert isinstance(actual, tuple) and actual[0] is expected[0], (check, args)
            else:
                assert actual == expected, (check, args)
else:
    def test_checks_follow_their_rules_on_generated_registries():
        pytest.skip("hypothesis is not installed")
