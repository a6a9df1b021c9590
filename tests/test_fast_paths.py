"""The shortcuts the module takes where no Python code can run (exact lists of plain classes,
exact properties found on plain classes, the record class as the module made it, exact lists
of exact strs), each against the ordinary path it shortens: the same cases once where the
shortcut's condition holds and once where it fails, with Python's outcome both times."""
import json
import sys
import sysconfig
import textwrap

import pytest

import test_checks as checks
from conftest import LAYERS, MODULE, drawn_seed
from test_checks import Row, SubProperty, assert_outcome, property_message


FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


class ListSubclass(list):
    pass


class TupleSubclass(tuple):
    pass


class DictSubclass(dict):
    pass


class PlainMeta(type):
    """A metaclass that changes nothing: classes of it take the ordinary paths."""


# ---- order check ---------------------------------------------------------------------------

@pytest.mark.parametrize("container", [ListSubclass, TupleSubclass])
@pytest.mark.parametrize("elements, list_name, expected",
                         [case[1:] for case in checks.ORDER_CASES],
                         ids=[case[0] for case in checks.ORDER_CASES])
def test_order_check_on_sequences_that_are_not_exact(replication, container, elements,
                                                     list_name, expected):
    assert_outcome(replication._assert_subclasses_come_first,
                   (container(elements), list_name), expected)


def order_family(meta):
    base = meta("Base", (object,), {})
    middle = meta("Middle", (base,), {})
    leaf = meta("Leaf", (middle,), {})
    other = meta("Other", (object,), {})
    return base, middle, leaf, other


ORDER_FAMILY_CASES = [
    ("subclasses first", "LMB", None),
    ("base before subclass", "BOL", checks.order_message("Leaf", "Base", "L")),
    ("listed twice", "OO", checks.order_message("Other", "Other", "L")),
    ("unrelated", "OB", None),
]


@pytest.mark.parametrize("container", [list, tuple])
@pytest.mark.parametrize("meta", [type, PlainMeta], ids=["metaclass type", "a metaclass"])
@pytest.mark.parametrize("spelled, expected", [case[1:] for case in ORDER_FAMILY_CASES],
                         ids=[case[0] for case in ORDER_FAMILY_CASES])
def test_order_check_with_and_without_a_metaclass(replication, container, meta, spelled,
                                                  expected):
    base, middle, leaf, other = order_family(meta)
    by_letter = {"B": base, "M": middle, "L": leaf, "O": other}
    elements = container(by_letter[letter] for letter in spelled)
    assert_outcome(replication._assert_subclasses_come_first, (elements, "L"), expected)


def test_one_class_with_a_metaclass_among_plain_ones_takes_the_ordinary_path(replication):
    tests = []

    class Probe(type):
        def __subclasscheck__(cls, subclass):
            tests.append(subclass.__name__)
            return False

    probe = Probe("Probe", (object,), {})
    base, middle, leaf, other = order_family(type)
    assert replication._assert_subclasses_come_first([probe, leaf, base], "L") is None
    assert tests == ["Leaf", "Base"]
    with pytest.raises(ValueError) as caught:
        replication._assert_subclasses_come_first([probe, base, leaf], "L")
    assert caught.value.args == (checks.order_message("Leaf", "Base", "L"),)


# ---- property check ------------------------------------------------------------------------

@pytest.mark.parametrize("keys, table, expected", [case[1:] for case in checks.PROPERTY_CASES],
                         ids=[case[0] for case in checks.PROPERTY_CASES])
def test_property_check_on_a_table_that_is_not_an_exact_dict(replication, keys, table, expected):
    class_map = dict((key, checks.Tripwire()) for key in keys)
    assert_outcome(replication._assert_base_classes_have_all_properties,
                   (class_map, DictSubclass(table)), expected)


class ClassSideValue(property):
    """A property whose __get__ on the class gives another value: getattr(cls, name) is then
    no property."""

    def __get__(self, instance, owner=None):
        return 42 if instance is None else property.__get__(self, instance, owner)


def property_family(meta):
    namespace = {
        "omega": ClassSideValue(lambda self: 6),
        "alpha": property(lambda self: 1),
        "plain": 3,
        "method": lambda self: 3,
        "gamma": SubProperty(lambda self: 4),
        # `type` has an attribute of this name, a method: the class's own property wins.
        "mro": property(lambda self: 5),
    }
    with_properties = meta("WithProperties", (object,), namespace)
    inherits = meta("InheritsProperties", (with_properties,), {})
    bare = meta("Bare", (object,), {})
    return with_properties, inherits, bare


PROPERTY_FAMILY_CASES = [
    ("own property", "WithProperties", [Row("alpha")], None),
    ("inherited property", "InheritsProperties", [Row("alpha")], None),
    ("subclass of property", "InheritsProperties", [Row("gamma")], None),
    ("subclass of property whose __get__ on the class gives another value",
     "InheritsProperties", [Row("omega")], property_message("InheritsProperties", "omega")),
    ("property under a name type has", "WithProperties", [Row("mro")], None),
    ("only type has the name", "Bare", [Row("mro")], property_message("Bare", "mro")),
    ("type's own data descriptor", "WithProperties", [Row("__name__")],
     property_message("WithProperties", "__name__")),
    ("missing", "InheritsProperties", [Row("alpha"), Row("nope")],
     property_message("InheritsProperties", "nope")),
    ("plain attribute", "WithProperties", [Row("plain")],
     property_message("WithProperties", "plain")),
    ("method", "InheritsProperties", [Row("method")],
     property_message("InheritsProperties", "method")),
    ("name is a str subclass", "WithProperties", [Row(checks.FancyName("alpha"))], None),
    ("missing name is a str subclass", "WithProperties", [Row(checks.FancyName("nope"))],
     property_message("WithProperties", "fancy")),
]


@pytest.mark.parametrize("meta", [type, PlainMeta], ids=["metaclass type", "a metaclass"])
@pytest.mark.parametrize("class_name, rows, expected",
                         [case[1:] for case in PROPERTY_FAMILY_CASES],
                         ids=[case[0] for case in PROPERTY_FAMILY_CASES])
def test_property_check_with_and_without_a_metaclass(replication, meta, class_name, rows,
                                                     expected):
    classes = {cls.__name__: cls for cls in property_family(meta)}
    tested = classes[class_name]
    assert_outcome(replication._assert_base_classes_have_all_properties,
                   ({tested: None}, {tested: rows}), expected)


def replace_with_plain_value(parent, child):
    child.alpha = 3


def delete_from_the_parent(parent, child):
    del parent.alpha


def shadow_in_a_new_base(parent, child):
    child.__bases__ = (type("Shadowing", (parent,), {"alpha": lambda self: 3}),)


def replace_with_another_property(parent, child):
    parent.alpha = property(lambda self: 2)


def replace_with_a_subclass_of_property(parent, child):
    parent.alpha = SubProperty(lambda self: 2)


def rebase_onto_a_class_without_it(parent, child):
    child.__bases__ = (type("Unrelated", (object,), {}),)


# What changes after a check that passed, and the check's outcome then: each change replaces
# the checked class's version tag, under which the passing finding may have been remembered.
CHANGED_AFTER_A_PASS = [
    ("the property replaced by a plain value", replace_with_plain_value,
     property_message("Child", "alpha")),
    ("the property deleted from the parent", delete_from_the_parent,
     property_message("Child", "alpha")),
    ("a new base shadowing it with a method", shadow_in_a_new_base,
     property_message("Child", "alpha")),
    ("the bases changed to a class without it", rebase_onto_a_class_without_it,
     property_message("Child", "alpha")),
    ("another property", replace_with_another_property, None),
    ("a subclass of property", replace_with_a_subclass_of_property, None),
]


@pytest.mark.parametrize("change, expected", [case[1:] for case in CHANGED_AFTER_A_PASS],
                         ids=[case[0] for case in CHANGED_AFTER_A_PASS])
def test_a_class_changed_after_a_passing_check_is_checked_as_it_is_now(replication, change,
                                                                       expected):
    parent = type("Parent", (object,), {"alpha": property(lambda self: 1)})
    child = type("Child", (parent,), {})
    check = replication._assert_base_classes_have_all_properties
    for _ in range(3):  # found, then as remembered
        assert check({child: None}, {child: [Row("alpha")]}) is None
    change(parent, child)
    getattr(child, "alpha", None)  # a lookup, which gives the changed class a tag again
    assert_outcome(check, ({child: None}, {child: [Row("alpha")]}), expected)
    # The same name as a str of its own, made at run time: the same outcome.
    assert_outcome(check, ({child: None}, {child: [Row("".join(["al", "pha"]))]}), expected)


# An attribute name in code, so the interpreter keeps the str immortal (3.14+), which is
# what lets the property check remember what it found under it.
def read_value(row):
    return row.value


def test_a_finding_remembered_for_some_classes_holds_for_no_other_class(replication):
    name = sys.intern("value")
    if hasattr(sys, "_is_immortal"):
        assert sys._is_immortal(name), "the finding would not be remembered under this name"
    check = replication._assert_base_classes_have_all_properties
    owners = [type("Owner%d" % i, (object,), {name: property(read_value)}) for i in range(600)]
    for owner in owners:
        for _ in range(2):  # found, then as remembered
            assert check({owner: None}, {owner: [Row(name)]}) is None
    taken_for_an_owner = []
    for i in range(3000):
        plain = type("Plain%d" % i, (object,), {name: 1})
        getattr(plain, "anything", None)  # a lookup, as any use of the class makes, tags it
        try:
            check({plain: None}, {plain: [Row(name)]})
        except ValueError as error:
            assert str(error) == property_message("Plain%d" % i, name)
        else:
            taken_for_an_owner.append(i)
    assert taken_for_an_owner == []


def test_a_metaclass_that_supplies_attributes_is_asked(replication):
    asked = []

    class Supplies(type):
        def __getattr__(cls, name):
            asked.append(name)
            return property(lambda self: name)

    supplied = Supplies("Supplied", (object,), {"own": property(lambda self: 0)})
    rows = [Row("own"), Row("from_the_metaclass")]
    assert replication._assert_base_classes_have_all_properties({supplied: None},
                                                                {supplied: rows}) is None
    assert asked == ["from_the_metaclass", "from_the_metaclass"]


def test_an_exact_dict_table_hashes_and_compares_keys_as_get_does(replication):
    events = []

    class Noisy(type):
        def __hash__(cls):
            events.append(("hash", cls.__name__))
            return 1

        def __eq__(cls, other):
            events.append(("eq", cls.__name__, getattr(other, "__name__", other)))
            return cls is other

    first = Noisy("First", (object,), {"alpha": property(lambda self: 1)})
    second = Noisy("Second", (object,), {})
    table = {first: [Row("alpha")]}
    class_map = {second: None, first: None}
    events.clear()
    replication._assert_base_classes_have_all_properties(class_map, table)
    expected = list(events)
    events.clear()
    # What dict.get itself does with the same keys, in the same order.
    table.get(second, [])
    table.get(first, [])
    assert expected == events
    assert ("eq", "First", "Second") in events or ("eq", "Second", "First") in events


class Collider(object):
    """A class-dict key that is not a str but hashes as the str `name`: every lookup of `name`
    in that dict that the interpreter does not answer from its cache of lookups compares the
    two with this __eq__, which counts the call and then does `on_call(count, owner)`."""

    def __init__(self, name, on_call=None):
        self.name, self.on_call, self.calls, self.owner = name, on_call, 0, None

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        self.calls += 1
        if self.on_call is not None:
            self.on_call(self.calls, self.owner)
        return False


def collide_in(cls, name, on_call=None):
    """A subclass of `cls` of the same name whose own dict holds a Collider for `name`, which
    every lookup of an attribute `name` that `cls` has compares before it finds it."""
    collider = Collider(name, on_call)
    collider.owner = child = type(cls.__name__, (cls,), {collider: "collides"})
    return child, collider


def python_property_check(base_to_replica_map, replicated_properties_table):
    for base_class in base_to_replica_map.keys():
        for row in replicated_properties_table.get(base_class, []):
            if (not hasattr(base_class, row.name)
                    or not isinstance(getattr(base_class, row.name), property)):
                raise ValueError(property_message(base_class.__name__, row.name))


# Longer than any name the interpreter caches lookups of: each lookup walks the dicts.
LONG_NAME = "alpha_" + "x" * 100


def replace_on_second_call(count, owner):
    if count == 2:
        setattr(owner, LONG_NAME, 3)


@pytest.mark.parametrize("on_call", [None, replace_on_second_call],
                         ids=["only counted", "the property replaced by the second lookup"])
def test_a_key_whose_eq_runs_code_has_the_property_lookups_made_as_python_makes_them(
        replication, on_call):
    probed_base = type("Probed", (object,), {LONG_NAME: property(lambda self: 1)})
    outcomes = []
    for check in (python_property_check, replication._assert_base_classes_have_all_properties):
        probed, collider = collide_in(probed_base, LONG_NAME, on_call)
        try:
            outcomes.append((check({probed: None}, {probed: [Row(LONG_NAME)]}), collider.calls))
        except ValueError as error:
            outcomes.append((str(error), collider.calls))
    assert outcomes[1] == outcomes[0]
    assert outcomes[0][1] >= 2  # at least hasattr's lookup and getattr's


# The start of a fresh interpreter's script that compares the property check with Python's.
PROPERTY_CHECK_PRELUDE = """
    import quorvel.core_new.layers.replication as m
    NAME = "alpha_" + "x" * 100  # too long for the interpreter's cache of lookups

    class Row(object):
        def __init__(self, name):
            self.name = name

    def python_check(base_to_replica_map, replicated_properties_table):
        for base_class in base_to_replica_map.keys():
            for row in replicated_properties_table.get(base_class, []):
                if (not hasattr(base_class, row.name)
                        or not isinstance(getattr(base_class, row.name), property)):
                    raise ValueError(row.name)
"""


# Classes that make one of the module's MRO lookups compare a key that is not a str, in a fresh
# interpreter whose allocator catches the use of freed memory: `make()` returns the class to
# check and the Collider whose calls are counted. Python's check makes those calls (or none)
# as hasattr and getattr do; the module must make the same, and crash on none of them.
HOSTILE_MRO = {
    # A class that the checked class's MRO holds, through a metaclass's mro(), without holding
    # the class's own bases: giving that class a version tag walks its own MRO, where a key
    # collides with the name the tag is given by, and its __eq__ replaces the checked class's
    # MRO while that is being walked.
    "an untagged class from another MRO": """
        def make():
            collider = Collider("__module__")
            outside = type("Outside", (object,), {collider: 1})
            namespace = {"Outside": outside}
            exec("Untagged = type('Untagged', (Outside,), {})", namespace)  # no __module__
            untagged = namespace["Untagged"]

            class ReorderingMeta(type):
                def mro(cls):
                    plain = [type("P%d" % i, (object,), {}) for i in range(20)]
                    return [cls] + plain + [untagged, object]

            class Base(object):
                pass

            checked = type("Checked", (Base,), {NAME: property(lambda self: 1)})
            checked.__bases__ = (ReorderingMeta("Reordered", (object,), {}),)
            def on_call(count, owner):
                checked.__bases__ = (Base,)
            untagged.attribute = 1  # takes its tag away
            collider.on_call = on_call
            return checked, collider
    """,
    # A static type's dict is filled from C, yet C code can put any key in it: here numpy's
    # ndarray (an extension's static type; debug builds refuse changes of the builtin ones).
    "a static type with a key that is not a str": """
        import ctypes, gc, numpy
        def make():
            collider = Collider(NAME)
            gc.get_referents(numpy.ndarray.__dict__)[0][collider] = 1
            ctypes.pythonapi.PyType_Modified(ctypes.py_object(numpy.ndarray))
            mixin = type("Mixin", (object,), {NAME: property(lambda self: 1)})
            return type("Checked", (numpy.ndarray, mixin), {}), collider
    """,
}

HOSTILE_MRO_RUN = PROPERTY_CHECK_PRELUDE + """

    class Collider(object):
        def __init__(self, name):
            self.name, self.calls, self.on_call = name, 0, None
        def __hash__(self):
            return hash(self.name)
        def __eq__(self, other):
            if self.on_call is not None:
                self.calls += 1
                self.on_call(self.calls, None)
            return False
    %s
    check = m._assert_base_classes_have_all_properties
    if sys.argv[1:] == ["python"]:
        check = python_check
    checked, collider = make()
    if collider.on_call is None:
        collider.on_call = lambda count, owner: None
    try:
        outcome = check({checked: None}, {checked: [Row(NAME)]})
    except ValueError:
        outcome = "ValueError"
    print(outcome, collider.calls)
"""


@pytest.mark.parametrize("case", sorted(HOSTILE_MRO))
def test_hostile_mros_get_the_lookups_python_makes(host, case):
    # Each check runs in an interpreter of its own with the same string hashes, so that both
    # meet the same dicts: a lookup that misses can probe a colliding key's slot twice, and how
    # often depends on the dict's layout, which a class shared by both runs (ndarray) would
    # change between them.
    code = HOSTILE_MRO_RUN % textwrap.indent(textwrap.dedent(HOSTILE_MRO[case]), "    ")
    seed = str(drawn_seed())
    python, module = (host.run(code, env={"PYTHONMALLOC": "debug", "PYTHONHASHSEED": seed},
                               argv=argv).split("\n")[0] for argv in (["python"], []))
    assert module == python, "PYTHONHASHSEED=" + seed


BUILTIN_CHANGED_RUN = PROPERTY_CHECK_PRELUDE + """
    import ctypes, gc, json

    class Shadow(object):  # a data descriptor, which type's lookup puts before the class's own
        def __get__(self, instance, owner=None):
            return 5
        def __set__(self, instance, value):
            pass

    def change(builtin, key, value):
        namespace = gc.get_referents(builtin.__dict__)[0]
        if value is None:
            del namespace[key]
        else:
            namespace[key] = value
        ctypes.pythonapi.PyType_Modified(ctypes.py_object(builtin))

    builtin = {"type": type, "object": object}[sys.argv[1]]
    parent = type("Parent", (object,), {"alpha": property(lambda self: 1)})
    rows = {parent: [Row("alpha")]}
    outcomes = []
    for step in ("before", "shadowed", "restored"):
        if step != "before":
            change(builtin, "alpha", Shadow() if step == "shadowed" else None)
        for check in (python_check, m._assert_base_classes_have_all_properties):
            for _ in range(2):
                try:
                    outcomes.append((step, check({parent: None}, rows)))
                except ValueError as error:
                    outcomes.append((step, str(error)))
    print(json.dumps(outcomes))
"""


@pytest.mark.skipif(hasattr(sys, "gettotalrefcount"),
                    reason="a debug build refuses changes of a builtin type's dict")
@pytest.mark.parametrize("builtin", ["type", "object"])
def test_a_name_that_type_or_object_gains_is_found_there(host, builtin):
    # type's and object's dicts are read once and remembered under their tags, like the
    # checked class's finding: both must be looked at again once either changes.
    outcomes = json.loads(host.run(BUILTIN_CHANGED_RUN, argv=[builtin]))
    missing = property_message("Parent", "alpha")
    shadowed = ["alpha"] * 2 + [missing] * 2  # Python's check raises with the name alone
    assert [outcome for step, outcome in outcomes] == [None] * 4 + shadowed + [None] * 4


TYPE_LAYOUT = """
    import ctypes
    WORD = ctypes.sizeof(ctypes.c_void_p)
    VALID_VERSION_TAG = 1 << 19

    def tp_name_offset():
        probe = type("Probe", (object,), {})
        for offset in range(0, 8 * WORD, WORD):
            at = id(probe) + offset
            if (ctypes.c_ssize_t.from_address(at + WORD).value == probe.__basicsize__
                    and ctypes.c_ulong.from_address(at + 18 * WORD).value == probe.__flags__):
                return offset
        return None

    TAG_OFFSET = tp_name_offset() + 45 * WORD  # tp_version_tag, 45 fields after tp_name

    def version_tag(cls):
        if not cls.__flags__ & VALID_VERSION_TAG:
            return 0
        return ctypes.c_uint.from_address(id(cls) + TAG_OFFSET).value
"""


@pytest.mark.skipif(not (3, 6) <= sys.version_info < (3, 11),
                    reason="only before 3.11 does clearing the type cache give tags out again")
def test_a_version_tag_given_out_again_is_not_taken_for_the_one_remembered(host):
    # A check passes on a class; the type cache is cleared, the class gains a base with a
    # colliding key, and ordinary lookups steer the count of tags so that the class, and every
    # class of the module's own (whatever the module might keep to notice a clear), get their
    # old tags back. Python's two lookups each compare that key; the module must make both too.
    out = host.run(TYPE_LAYOUT + PROPERTY_CHECK_PRELUDE + """

    class Collider(object):
        calls = 0
        def __hash__(self):
            return hash(NAME)
        def __eq__(self, other):
            self.calls += 1
            return False

    def tag_at(cls, tag):
        # Hands out tags up to the one before `tag`, then gives it to `cls`.
        while True:
            scratch = type("Scratch", (object,), {})
            getattr(scratch, "anything", None)
            if version_tag(scratch) >= tag - 1:
                break
        if version_tag(scratch) != tag - 1:
            return False
        getattr(cls, "anything", None)
        return version_tag(cls) == tag

    base = type("Base", (object,), {NAME: property(lambda self: 1)})
    collider = Collider()
    colliding = type("Colliding", (base,), {collider: 1})
    for attempt in range(50):
        checked = type("Checked", (base,), {})
        assert m._assert_base_classes_have_all_properties({checked: 0}, {checked: [Row(NAME)]}) is None
        getattr(checked, "anything", None)  # a tag, whether the check gave one or not
        own = [c for c in object.__subclasses__() if c.__module__ == m.__name__]
        old = sorted(((version_tag(c), c) for c in own + [checked] if version_tag(c)),
                     key=lambda pair: pair[0])
        sys._clear_type_cache()
        checked.__bases__ = (colliding,)
        getattr(colliding, "anything", None)  # tagged now, below any old tag
        if all(tag_at(cls, tag) for tag, cls in old):
            break
    else:
        raise SystemExit("the classes never got their tags back")
    for check in (python_check, m._assert_base_classes_have_all_properties):
        collider.calls = 0
        print(check({checked: 0}, {checked: [Row(NAME)]}), collider.calls)
    """)
    python, module = out.split("\n")[:2]
    assert module == python


# ---- argument check: the membership test ---------------------------------------------------

ARGUMENT_STAND_IN = """
    from inspect import *

    compared = []

    class LoggedName(str):
        def __eq__(self, other):
            compared.append((str(self), other))
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    class LoggedList(list):
        def __contains__(self, name):
            compared.append(("contains", name))
            return list.__contains__(self, name)

    class _Spec(object):
        pass

    def getargspec(function):
        spec = _Spec()
        spec.args = ARGS
        return spec
"""


@pytest.mark.parametrize("args, compared_for_beta, comparisons_for_zzz", [
    ('["self", "alpha", "beta"]', [], 0),
    ('[LoggedName(n) for n in ("self", "alpha", "beta")]',
     [["self", "beta"], ["alpha", "beta"], ["beta", "beta"]], 3),
    ('LoggedList(["self", "alpha", "beta"])', [["contains", "beta"]], 1),
], ids=["exact list of exact strs", "str subclasses", "list subclass"])
def test_membership_in_the_constructors_arguments(host, args, compared_for_beta,
                                                  comparisons_for_zzz):
    host.write(LAYERS + "/inspect.py", ARGUMENT_STAND_IN.replace("ARGS", args))
    out = host.run(checks.CHECK_PRELUDE + """
    import json
    import quorvel.core_new.layers.inspect as stand_in

    class Replica(object):
        def __init__(self, alpha, beta):
            pass

    found = outcome({Base: Replica}, {Base: [Row("beta")]})
    compared_for_beta = [list(pair) for pair in stand_in.compared]
    del stand_in.compared[:]
    missing = outcome({Base: Replica}, {Base: [Row("zzz")]})
    print(json.dumps([found, compared_for_beta, missing, len(stand_in.compared)]))
    """)
    found, compared, missing, compared_for_missing = json.loads(out.strip().split("\n")[-1])
    assert found is None
    assert compared == compared_for_beta
    assert missing == "ValueError: " + checks.argument_message("Replica", "zzz")
    assert compared_for_missing == comparisons_for_zzz


@pytest.mark.skipif(sys.version_info < (3, 7), reason="module __getattr__ is 3.7+")
@pytest.mark.parametrize("raised, expected", [
    ("RuntimeError('no getargspec here')", "RuntimeError: no getargspec here"),
    ("type('Missing', (AttributeError,), {})('getargspec')", "None"),
], ids=["another error propagates", "an AttributeError subclass means absent"])
def test_a_failing_lookup_of_getargspec(host, raised, expected):
    host.write(LAYERS + "/inspect.py", """
        import importlib as _importlib
        _standard = _importlib.import_module("inspect")
        globals().update((name, value) for name, value in vars(_standard).items()
                         if not name.startswith("__") and name != "getargspec")

        def __getattr__(name):
            if name == "getargspec":
                raise RAISED
            raise AttributeError(name)
    """.replace("RAISED", raised))
    out = host.run(checks.CHECK_PRELUDE + """
    class Replica(object):
        def __init__(self, alpha):
            pass

    print(outcome({Base: Replica}, {Base: [Row("alpha")]}))
    """)
    assert out.strip().split("\n")[-1] == expected


# ---- record construction while the table is built -----------------------------------------

# The host's np runs ACTION on the module the first time the table reads a numpy class: in
# the row 'accuracy_training' of ClassificationLayer, after that row looked up
# ReplicatedProperty and before it calls it.
CHANGING_NUMPY = """
import numpy as _numpy
import sys as _sys

CALLS = []


class _ChangesTheRegistry(object):
    fired = False

    def __getattr__(self, name):
        if not _ChangesTheRegistry.fired:
            _ChangesTheRegistry.fired = True
            ACTION(_sys.modules["quorvel.core_new.layers.replication"])
        return getattr(_numpy, name)


np = _ChangesTheRegistry()


# The record class's __init__, and one that logs the name and then calls it.
def logging_init(m):
    made = m.ReplicatedProperty.__init__

    def init(self, name, type, default):
        CALLS.append(name)
        made(self, name, type, default)
    return made, init
"""

ACTIONS = {
    "a metaclass": """
def ACTION(m):
    class Meta(type):
        def __call__(cls, *args):
            CALLS.append(args[0])
            return type.__call__(cls, *args)
    m.ReplicatedProperty = Meta("ReplicatedProperty", (m.ReplicatedProperty,), {})
""",
    "a __new__ of its own": """
def ACTION(m):
    def new(cls, *args):
        CALLS.append(args[0])
        return object.__new__(cls)
    m.ReplicatedProperty.__new__ = staticmethod(new)
""",
    "an __init__ of its own": """
def ACTION(m):
    made, init = logging_init(m)
    m.ReplicatedProperty.__init__ = init
""",
    "a subclass with __setattr__": """
def ACTION(m):
    class Logged(m.ReplicatedProperty):
        def __setattr__(self, key, value):
            CALLS.append(key)
            object.__setattr__(self, key, value)
    m.ReplicatedProperty = Logged
""",
    # A collection that starts while a record is being allocated replaces __init__ then.
    "an __init__ replaced during an allocation": """
def ACTION(m):
    import gc
    made, init = logging_init(m)
    def replace(phase, info):
        if phase == "start" and m.ReplicatedProperty.__init__ is made:
            m.ReplicatedProperty.__init__ = init
            gc.set_threshold(*thresholds)
    thresholds = gc.get_threshold()
    gc.collect()
    gc.callbacks.append(replace)
    gc.set_threshold(1)
""",
}

# From which row on the records go through the change: the row that triggered it looked the
# class up before the change, so a rebinding of the name counts from the next row on.
FIRST_CHANGED_ROW = {"a metaclass": 1, "a __new__ of its own": 0, "an __init__ of its own": 0,
                     "a subclass with __setattr__": 1,
                     "an __init__ replaced during an allocation": 0}

REPORT_RECORDS = """
    import json
    m = importlib.import_module(MODULE)
    replicas = sys.modules["quorvel.core_new.layers.replicas"]
    records = [r for rows in m.REPLICATED_PROPERTIES_TABLE.values() for r in rows]
    print(json.dumps({
        "names": [r.name for r in records],
        "calls": replicas.CALLS,
        "classes": [type(r).__name__ + ("" if type(r) is m.ReplicatedProperty else "*")
                    for r in records],
        "fields": all(sorted(vars(r)) == ["default", "name", "type"] for r in records),
    }))
"""


@pytest.mark.parametrize("action", sorted(ACTIONS))
def test_records_made_after_the_class_changed_go_through_the_change(host, action):
    host.append(LAYERS + "/replicas.py", CHANGING_NUMPY + ACTIONS[action])
    report = json.loads(host.run(REPORT_RECORDS).strip().split("\n")[-1])
    names = report["names"]
    assert len(names) == 167 and report["fields"]
    first = names.index("accuracy_training") + FIRST_CHANGED_ROW[action]
    if action == "an __init__ replaced during an allocation":
        # Which allocation the collection falls on differs between interpreters; every record
        # from the one it fell on to the last goes through the new __init__.
        calls = report["calls"]
        if FREE_THREADED and not calls:
            return  # its collector keeps thresholds of its own: none may start during the build
        assert calls and calls == names[len(names) - len(calls):]
        assert first <= len(names) - len(calls) <= names.index("auc_validation")
    elif action == "a subclass with __setattr__":
        assert report["calls"] == [key for _ in names[first:] for key in ("name", "type", "default")]
    else:
        assert report["calls"] == names[first:]
    if action in ("a metaclass", "a subclass with __setattr__"):
        # The first rows are of the class the module made, the later ones of the new one.
        assert report["classes"] == (["ReplicatedProperty*"] * first
                                     + [report["classes"][first]] * (len(names) - first))
        assert report["classes"][first] in ("ReplicatedProperty", "Logged")


def test_an_abstract_record_class_fails_the_import_as_calling_it_does(host):
    host.append(LAYERS + "/replicas.py", CHANGING_NUMPY + """
def ACTION(m):
    m.ReplicatedProperty.__abstractmethods__ = frozenset(["snapshot"])
""")
    out = host.run("""
    class Abstract(object):
        def __init__(self, name, type, default):
            pass
    Abstract.__abstractmethods__ = frozenset(["snapshot"])
    try:
        Abstract("n", int, -1)
    except TypeError as error:
        expected = str(error).replace("Abstract", "ReplicatedProperty")
    try:
        importlib.import_module(MODULE)
    except TypeError as error:
        print(str(error) == expected, MODULE in sys.modules)
    """)
    assert out.strip().split("\n")[-1] == "True False"
