"""Threads using the module while other threads change what it reads: the lists, dicts and
classes being checked, the module's np and its functions' attributes. Under a GIL this shows
that the shortcuts hold up between switches; on a free-threaded interpreter (run with the GIL
off) threads run the module's code truly at once. Every outcome must be one that the same
Python code could give under some interleaving of the threads, and nothing may crash."""
import sys
import sysconfig

import pytest

from conftest import MODULE
from test_fast_paths import PROPERTY_CHECK_PRELUDE

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

# Starts the threads, lets them run for `seconds`, sets `stop` and waits for them all.
RUN_FOR = """
import threading
import time

def run_for(seconds, threads, stop):
    for thread in threads:
        thread.start()
    time.sleep(seconds)
    stop.set()
    for thread in threads:
        thread.join()
"""

WORKLOAD = RUN_FOR + """
import sys

import numpy

m = importlib.import_module(MODULE)
table = m.REPLICATED_PROPERTIES_TABLE
class_map = m.BASE_TO_REPLICA_MAP
classes = list(class_map)
check_order = m._assert_subclasses_come_first
check_properties = m._assert_base_classes_have_all_properties
check_arguments = m._assert_replica_classes_have_all_arguments
factories = [row.default for rows in table.values() for row in rows if callable(row.default)]
record_class = m.ReplicatedProperty

shared_classes = list(classes)                           # cleared and refilled
shared_rows = list(table[m.ClassificationLayer])         # cleared, refilled, rows replaced
shared_table = {m.ClassificationLayer: shared_rows, m.InnerLayer: list(table[m.InnerLayer])}
shared_map = {m.ClassificationLayer: None, m.InnerLayer: None}

class Stand_in_numpy(object):
    float32, ndarray = numpy.float32, numpy.ndarray

    @staticmethod
    def empty(shape):
        return numpy.empty(shape)

stop = threading.Event()
unexpected = []
counts = {"calls": 0}

def guarded(work):
    def run():
        while not stop.is_set():
            try:
                work()
                counts["calls"] += 1
            except ValueError:
                pass  # a check that saw a list or table another thread was changing
            except BaseException as error:
                unexpected.append(repr(error))
                return
    return run

def order():
    check_order(shared_classes, "L")

def properties():
    check_properties(shared_map, shared_table)

def arguments():
    check_arguments({m.InnerLayer: m.InnerLayerReplica}, shared_table)

def records():
    record = record_class("n", int, -1)
    assert (record.name, record.type, record.default) == ("n", int, -1)

def defaults():
    for factory in factories:
        value = factory(None)
        assert isinstance(value, (dict, type, numpy.ndarray)), value

def attributes():
    for function in (check_order, check_properties, record_class.__init__):
        assert isinstance(function.__name__, str) and isinstance(function.__qualname__, str)
        assert isinstance(function.__annotations__, dict)
        repr(function)

def change_lists():
    shared_classes.clear()
    shared_classes.extend(classes)
    shared_classes.reverse()
    shared_classes.reverse()
    rows = list(table[m.ClassificationLayer])
    shared_rows.clear()
    shared_rows.extend(rows)
    shared_rows[0] = record_class(rows[0].name, rows[0].type, rows[0].default)

def change_dicts():
    shared_table[m.InnerLayer] = list(table[m.InnerLayer])
    shared_table.pop(m.InnerLayer, None)
    shared_table[m.InnerLayer] = []
    shared_map[m.InnerLayer] = None

def change_module():
    m.np = Stand_in_numpy
    m.np = numpy

def change_functions():
    for function in (check_order, check_properties):
        function.__name__ = function.__name__
        function.__qualname__ = "renamed"
        function.__annotations__ = {"a": int}
        function.__annotations__ = None

workers = [order, properties, arguments, records, defaults, attributes] * 2
changers = [change_lists, change_dicts, change_module, change_functions]
run_for(SECONDS, [threading.Thread(target=guarded(work)) for work in workers + changers], stop)
m.np = numpy
check_order.__qualname__ = check_order.__name__
check_properties.__qualname__ = check_properties.__name__
# The registry itself is untouched by all of it.
assert check_order(list(class_map), "X") is None
assert check_properties(class_map, table) is None
print(len(unexpected), counts["calls"] > 0, unexpected[:3])
"""


def test_threads_use_the_module_while_others_change_what_it_reads(host):
    environment = {"PYTHON_GIL": "0"} if FREE_THREADED else {}
    out = host.run(WORKLOAD.replace("SECONDS", "3"), env=environment)
    assert out.strip().split("\n")[-1] == "0 True []"


ANNOTATIONS_RACE = """
import threading
m = importlib.import_module(MODULE)
function = m._assert_subclasses_come_first

def annotate(format):
    return {"made": 1}

# Both threads spin until the other has reached the same step, so that their setters start
# as close together as threads can.
reached = [0, 0]

def meet(me, step):
    reached[me] = step
    while reached[1 - me] < step:
        pass

wrong = []

def set_annotations():
    for step in range(0, 3 * ROUNDS, 3):
        meet(0, step + 1)
        function.__annotations__ = {"set": 1}
        meet(0, step + 2)
        # Either setter may have come last; each changes both fields at once.
        state = (function.__annotate__, function.__annotations__)
        if state not in ((annotate, {"made": 1}), (None, {"set": 1})):
            wrong.append(state)
        meet(0, step + 3)

def set_annotate():
    for step in range(0, 3 * ROUNDS, 3):
        meet(1, step + 1)
        function.__annotate__ = annotate
        meet(1, step + 2)
        meet(1, step + 3)

threads = [threading.Thread(target=set_annotations), threading.Thread(target=set_annotate)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(len(wrong), wrong[:2])
"""


@pytest.mark.skipif(not FREE_THREADED or sys.version_info < (3, 14),
                    reason="__annotate__ is 3.14+; only threads without a GIL set them at once")
def test_setting_annotations_and_annotate_at_once_leaves_one_of_them(host):
    out = host.run(ANNOTATIONS_RACE.replace("ROUNDS", "20000"), env={"PYTHON_GIL": "0"})
    assert out.strip() == "0 []"


# Threads check classes that each hold properties under some names and plain values under the
# others, while other threads keep making and checking new classes of the same names: each
# finding remembered under a class's tag and a name is written while others read. A check
# that passed for a name the class holds no property under, or failed for one it does, took
# one class's finding for another's.
FINDINGS_RACE = RUN_FOR + """
import random
import sys
m = importlib.import_module(MODULE)
check = m._assert_base_classes_have_all_properties

class Row(object):
    def __init__(self, name):
        self.name = name

NAMES = [sys.intern("name_%d" % i) for i in range(64)]

def make_class(index):
    owned = set(random.Random(index).sample(NAMES, 32))
    namespace = {name: property(lambda self: 1) if name in owned else 1 for name in NAMES}
    return type("C%d" % index, (object,), namespace), owned

checked = [make_class(index) for index in range(16)]
stop = threading.Event()
wrong = []
counts = [0]

def worker(seed):
    chooser = random.Random(seed)
    while not stop.is_set():
        cls, owned = chooser.choice(checked)
        name = chooser.choice(NAMES)
        try:
            outcome = check({cls: None}, {cls: [Row(name)]})
        except ValueError:
            outcome = "missing"
        if (outcome is None) != (name in owned):
            wrong.append((cls.__name__, name, outcome))
        counts[0] += 1

def churn(seed):
    index = 1000 * (seed + 1)
    while not stop.is_set():
        cls, owned = make_class(index)
        index += 1
        check({cls: None}, {cls: [Row(name) for name in sorted(owned)]})

threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(6)]
threads += [threading.Thread(target=churn, args=(seed,)) for seed in range(2)]
run_for(SECONDS, threads, stop)
print(len(wrong), counts[0] > 0, wrong[:3])
"""


def test_findings_about_classes_are_never_taken_for_another_class(host):
    environment = {"PYTHON_GIL": "0"} if FREE_THREADED else {}
    out = host.run(FINDINGS_RACE.replace("SECONDS", "2"), env=environment)
    assert out.strip() == "0 True []"


# A thread checks a class whose MRO is long and plain while another gives the class a base
# with a key that runs code (a str subclass colliding with the row's name), and a third keeps
# the MRO's dicts busy so that the check's reads wait and the change lands in the middle. Then,
# with nothing running, the module's check must make the comparisons Python's check makes:
# a "runs no code" verdict kept for the class must have been read from the MRO it now has.
REBASED_DURING_A_CHECK = PROPERTY_CHECK_PRELUDE + """
    import threading
    check = m._assert_base_classes_have_all_properties

    class Collider(str):
        calls = 0
        def __hash__(self):
            return hash(NAME)
        def __eq__(self, other):
            Collider.calls += 1
            return False

    def calls_made_by(function, cls):
        Collider.calls = 0
        function({cls: None}, {cls: [Row(NAME)]})
        return Collider.calls

    differing = []
    for trial in range(TRIALS):
        holder = type("Holder", (object,), {NAME: property(lambda self: 1)})
        chain = [holder]
        for i in range(40):
            chain.append(type("Plain%d" % i, (chain[-1],), {"attribute_%d" % i: i}))
        colliding = type("Colliding", (holder,), {Collider("colliding"): 1})
        checked = type("Checked", (chain[-1],), {})
        stop, checking = threading.Event(), threading.Event()

        def busy():
            while not stop.is_set():
                for cls in chain:
                    dict(cls.__dict__)  # the dict's lock, which the check's reads then wait for

        def rebase():
            checking.wait()
            checked.__bases__ = (colliding,)
            getattr(checked, "anything", None)  # a lookup gives the changed class a tag

        def run_check():
            checking.set()
            check({checked: None}, {checked: [Row(NAME)]})

        keeps_busy = threading.Thread(target=busy)
        keeps_busy.start()
        threads = [threading.Thread(target=work) for work in (rebase, run_check)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        stop.set()
        keeps_busy.join()
        python, module = calls_made_by(python_check, checked), calls_made_by(check, checked)
        if module != python:
            differing.append((trial, python, module))
    print(len(differing), differing[:3])
"""


@pytest.mark.skipif(not FREE_THREADED or sys.version_info < (3, 14),
                    reason="only threads without a GIL change a class during a check's reads")
def test_a_class_rebased_during_a_check_is_looked_up_as_it_is_after(host):
    # Before the verdict was kept only under a tag unchanged across the walk, about half of
    # the trials differed here.
    out = host.run(REBASED_DURING_A_CHECK.replace("TRIALS", "100"), env={"PYTHON_GIL": "0"})
    assert out.strip() == "0 []"
