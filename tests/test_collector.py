"""The garbage collector never finds one of the module's lists or tuples half-made.

Python code that runs while the module builds something (a host's np whose attribute lookup
runs code, a name whose __format__ runs code) may walk gc.get_objects(); every list and tuple
it finds there must hold an object in every slot, as when Python code does the same work.
"""

from conftest import LAYERS

# Touches every item of every list and tuple the collector tracks: an empty slot crashes it.
WALKER = """
import gc
walks = []
def walk_the_heap():
    touched = 0
    for obj in gc.get_objects():
        if type(obj) in (list, tuple):
            for item in obj:
                type(item)
            touched += 1
    walks.append(touched)
"""

def test_table_rows_are_never_seen_half_built(host):
    host.write(LAYERS + "/heap_walker.py", WALKER)
    host.append(LAYERS + "/replicas.py", """
        import numpy as _numpy
        from quorvel.core_new.layers.heap_walker import walk_the_heap as _walk
        class _WalkingNumpy(object):
            def __getattr__(self, name):
                _walk()
                return getattr(_numpy, name)
        np = _WalkingNumpy()
    """)
    out = host.run("""
        m = importlib.import_module(MODULE)
        from quorvel.core_new.layers.heap_walker import walks
        print(len(m.REPLICATED_PROPERTIES_TABLE), len(walks) > 11, min(walks) > 0)
    """)
    assert out.strip() == "11 True True"

FORMAT_WALKS = WALKER + """
import importlib
m = importlib.import_module("quorvel.core_new.layers.replication")

class WalkingName(str):
    def __format__(self, spec):
        walk_the_heap()
        return str.__format__(self, spec)

class Row(object):
    def __init__(self, name):
        self.name = name

class Base(object):
    pass

class Leaf(Base):
    pass

class Replica(object):
    def __init__(self, other):
        pass

calls = [
    lambda: m._assert_subclasses_come_first([Base, Leaf], WalkingName("the list")),
    lambda: m._assert_base_classes_have_all_properties(
        {Base: Replica}, {Base: [Row(WalkingName("missing"))]}),
    lambda: m._assert_replica_classes_have_all_arguments(
        {Base: Replica}, {Base: [Row(WalkingName("missing"))]}),
]
for call in calls:
    try:
        call()
    except ValueError as error:
        print(error)
print(len(walks))
"""

def test_check_messages_are_never_seen_half_joined(host):
    assert host.run(FORMAT_WALKS).split("\n")[:-1] == [
        "Class Leaf is a subclass of Base but appears later in the list",
        "Base class Base has no property named 'missing'",
        "Replica class Replica constructor has no positional argument named 'missing'",
        "3",
    ]
