"""Whose fault a finding of the allocation-failure sweep is: the module's or the interpreter's.

Both sides use it: the worker, to know which findings to set beside the pure-Python twin's
runs, and the sweep's report, to sort them. The rules are those of the nomemory check's
description (allocation_sweep.py).
"""
import os
import re

from .common import MODULE

# The file whose attempt() calls the module's code: an exception whose innermost frame is
# there reached the caller from the module itself.
CALLER = "worker.py"

# More runs at one N, and what they may leave behind: a block a run or more is a leak (what
# first uses fill is filled by then; the rest of a collection's noise stays below that).
LEAK_RUNS = 16
LEAKED = "memory left behind: a block or more a run"

ADDRESS = re.compile(r"0x[0-9a-fA-F]+")


def normalised(text):
    """`text` with its addresses made alike, so that two runs' texts can be compared."""
    return ADDRESS.sub("0x...", text)


# The names by which the interpreter's messages point at the module's own code.
MODULE_FUNCTIONS = ("_assert_subclasses_come_first", "_assert_base_classes_have_all_properties",
                    "_assert_replica_classes_have_all_arguments", "ReplicatedProperty",
                    "<lambda>", "native_function", MODULE)


def is_module_frame(function, where):
    return function.startswith("replication::") or "src/replication/" in where


# The interpreter's bytecode loop, in a C stack: what runs beyond it is Python code.
EVAL_LOOP = ("_PyEval_EvalFrameDefault", "_PyEval_EvalFrame", "PyEval_EvalCode", "_PyEval_Vector")
NAMED_CALLABLE = re.compile(r"^\w+: (<.*?>|\S+) (?:returned NULL without setting an exception|"
                            r"returned a result with an exception set)")


def site(record):
    """Where an anomaly happened, as far as the records tell: what it was (a crash's innermost
    C frames, where a hang waited), and the innermost Python frame of an exception."""
    where = record.get("frames") or [["", ""]]
    if record.get("got") == LEAKED:
        where = [["", record.get("label", "")]]  # a leak is the operation's
    return "%s @ %s %s" % (record.get("got", ""), os.path.basename(where[-1][0]), where[-1][1])


def whose(record, control=()):
    """Whose fault an anomaly is: ("interpreter", why) or ("module", why). `control`: the sites
    of the anomalies of the pure-Python twin's own sweeps."""
    got = record.get("got", "")
    for twin, where in [(record.get("twin"), "the same N")] + [
            (near, "the next N") for near in record.get("twin_near", ())]:
        if twin is None:
            continue
        if twin.get("outcome") in ("anomaly", "crash", "hang") and twin.get("got") == got:
            return "interpreter", "the pure-Python module gives the same at %s" % where
        # A leak of the interpreter's is about a block a run, on either side of the threshold.
        if got == LEAKED and twin.get("leaked", 0) >= LEAK_RUNS // 2:
            return "interpreter", "the pure-Python module leaves memory behind at %s too" % where
    # Where the module was called, the same message says different things of the module (its
    # C code) and of the twin (the interpreter running the twin's code): not the same place.
    called_here = bool(record.get("frames")) and \
        os.path.basename(record["frames"][-1][0]) == CALLER
    if site(record) in control and not called_here:
        return "interpreter", "the controls' own sweeps give the same"
    if record.get("bare"):
        return "interpreter", "PyErr_Format raised the bare type, without the message it " \
                              "could not make"
    if record["outcome"] == "crash" and record.get("cstack") and any(
            s.startswith(("killed", "exit status")) for s in control):
        running = next((frame for frame in record["cstack"]
                        if is_module_frame(*frame) or frame[0].startswith(EVAL_LOOP)), None)
        if running is None or not is_module_frame(*running):
            return "interpreter", "in Python code the interpreter ran, and the controls crash too"
    if record["outcome"] == "crash" or not record.get("frames"):
        return "module", record["outcome"]
    if "failed without setting an exception" in got or "without raising an exception" in got:
        return "module", "the module's execution"
    named = NAMED_CALLABLE.match(got)
    if named:
        who = named.group(1)
        if record.get("conduit") and normalised(record["conduit"]) == who:
            return "module", "through %s" % who
        if any(name in who for name in MODULE_FUNCTIONS):
            return "module", "named"
        return "interpreter", "lost by %s" % who
    filename, function = record["frames"][-1][:2]
    if os.path.basename(filename) == CALLER:
        return "module", "where the module was called"
    return "interpreter", "%s in %s %s" % (
        "waits" if record["outcome"] == "hang" else "raised", filename, function)


def needs_twin(record):
    """Whether an anomaly is to be set beside the twin's run: those that would otherwise count
    as the module's."""
    return record.get("outcome") not in ("memory", "expected") and whose(record)[0] == "module"
