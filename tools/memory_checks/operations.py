"""What the allocation-failure sweep runs: the module's operations, each a call of its code.

The worker makes them in the interpreter under test, for the extension and for its
pure-Python twin alike, under the same labels, so that one can stand beside the other at the
same N. A new operation is one more Op in operations().
"""
import textwrap

# The stand-ins for a host's own failing input, made in each process that runs operations.
FAILING_INPUT = textwrap.dedent("""
    class Base(object):
        pass
    class Leaf(Base):
        def __init__(self, value):
            pass
    class Classes(list):
        pass
    class Table(dict):
        pass
    class Meta(type):
        pass
    Described = Meta("Described", (object,), {"value": property(lambda self: 0)})
""")


CHECKS = ("order check", "property check", "argument check")


class Op(object):
    """One call of the module's code: `call(*args, **kwargs)`, after `setup()` when given."""

    def __init__(self, label, call, args=(), kwargs=None, setup=None):
        self.label, self.call, self.args = label, call, args
        self.kwargs, self.setup = kwargs or {}, setup
        # A builtin the call goes through (getattr, a slot wrapper, the class): an interpreter
        # message that names it is about the module's code behind it.
        self.conduit = None if hasattr(call, "__code__") else repr(call)


def operations(m):
    """The operations swept in-process, for the extension or its pure-Python twin `m`: labels
    are the same for both, so that one can stand beside the other at the same N."""
    MAP, TABLE, Row = m.BASE_TO_REPLICA_MAP, m.REPLICATED_PROPERTIES_TABLE, m.ReplicatedProperty
    order = m._assert_subclasses_come_first
    properties = m._assert_base_classes_have_all_properties
    arguments = m._assert_replica_classes_have_all_arguments
    inputs = {}
    exec(FAILING_INPUT, inputs)
    Base, Leaf, Classes, Table, Described = (inputs[name] for name in (
        "Base", "Leaf", "Classes", "Table", "Described"))
    factories = {}
    for rows in TABLE.values():
        for row in rows:
            if callable(row.default):
                made = row.default(None)
                kind = ("numpy.empty(())" if type(made).__name__ == "ndarray"
                        else "dict" if made is dict else "{}")
                factories.setdefault(kind, row.default)
    record = Row("x", int, 0)
    ops = [
        Op("ReplicatedProperty('x', int, 0)", Row, ("x", int, 0)),
        Op("ReplicatedProperty(name=, type=, default=)", Row, (),
           {"name": "x", "type": int, "default": 0}),
        Op("ReplicatedProperty('x'): arguments missing", Row, ("x",)),
        Op("ReplicatedProperty with four arguments", Row, ("x", int, 0, 1)),
        Op("ReplicatedProperty with an unknown keyword", Row, ("x", int), {"fallback": 0}),
    ]
    for kind in sorted(factories):
        ops.append(Op("factory -> %s" % kind, factories[kind], (None,)))
    factory = factories["{}"]
    ops += [
        Op("factory without its argument", factory, ()),
        Op("factory with its argument by keyword", factory, (), {"_": None}),
        Op("order check: the map's keys", order, (list(MAP), "BASE_TO_REPLICA_CLASS")),
        Op("order check: the table's keys", order, (list(TABLE), "REPLICATED_PROPERTIES_TABLE")),
        Op("order check: a subclass after its base", order, ([Base, Leaf], "L")),
        Op("order check: not a class", order, ([Base, 1], "L")),
        Op("order check: a list subclass", order, (Classes(MAP), "L")),
        Op("order check: a list subclass out of order", order, (Classes([Base, Leaf]), "L")),
        Op("order check: an argument missing", order, ([],)),
        Op("property check: the registry", properties, (MAP, TABLE)),
        Op("property check: a property missing", properties, ({Leaf: 0}, {Leaf: [record]})),
        Op("property check: a metaclass, a dict subclass", properties,
           ({Described: 0}, Table({Described: [Row("value", int, 0)]}))),
        Op("argument check: the registry", arguments, (MAP, TABLE)),
        Op("argument check: an argument missing", arguments, ({Base: Leaf}, {Base: [record]})),
        Op("argument check: a map without items()", arguments, ([(Base, Leaf, 0)], {})),
    ]
    attributes = ["__name__", "__qualname__", "__doc__", "__module__", "__globals__",
                  "__dict__", "__annotations__", "__text_signature__"]
    if hasattr(copy_function, "__annotate__"):  # where Python functions have it (3.14+)
        attributes.append("__annotate__")
    for name, function in (("order check", order), ("ReplicatedProperty.__init__", Row.__init__),
                           ("factory", factory)):
        for attribute in attributes:
            # A function makes its __annotations__ on the first read: each run reads it anew.
            setup = (lambda function=function: setattr(function, "__annotations__", None)
                     ) if attribute == "__annotations__" else None
            ops.append(Op("%s.%s" % (name, attribute), getattr, (function, attribute),
                          setup=setup))
        ops += [
            Op("repr(%s)" % name, repr, (function,)),
            Op("%s.__reduce__()" % name, type(function).__reduce__, (function,)),
            Op("copy.copy(%s)" % name, copy_function, (function,)),
            Op("vars(%s)" % name, vars, (function,)),
            Op("%s.note = 1" % name, setattr, (function, "note", 1),
               setup=lambda function=function: vars(function).pop("note", None)),
            Op("%s bound to a record" % name, type(function).__get__, (function, record, Row)),
        ]
    return ops


def copy_function(function):
    import copy
    return copy.copy(function)
