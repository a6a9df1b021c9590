"""The registry: both class maps and the table of replicated properties.

The expected rows below are written out by hand, one line per row, so that a mistake in the
module's own row data cannot hide behind a table derived from it.
"""
import json
import sys

import numpy
import pytest

from conftest import LAYERS, MODULE

# ---- expected table -------------------------------------------------------------------------

# Accepted types, spelled by name; "np.*" are the classes read from the module's `np`.
FLOAT = ("np.float32", "float")
ARRAY = ("np.float32", "np.ndarray")

# Defaults that are not constants. Anything else in the default column is a constant.
NEW_DICT = ("factory", "new dict")
DICT_TYPE = ("factory", "dict type")
NP_EMPTY = ("factory", "np.empty(())")
SHARED_DICT = ("shared", "dict")
SHARED_LIST = ("shared", "list")
MARKERS = (NEW_DICT, DICT_TYPE, NP_EMPTY, SHARED_DICT, SHARED_LIST)


def kind_of(default):
    return default[0] if default in MARKERS else "const"


EXPECTED = [
    ("ClassificationLayer", "ClassificationLayerReplica", [
        ("sample", "dict", NEW_DICT),
        ("size_training", "int", -1),
        ("size_validation", "int", -1),
        ("size_testing", "int", -1),
        ("epoch", "int", -1),
        ("variables", "dict", NEW_DICT),
        ("accuracy_training", FLOAT, -1),
        ("accuracy_validation", FLOAT, -1),
        ("accuracy_testing", FLOAT, -1),
        ("loss_training", FLOAT, -1),
        ("loss_validation", FLOAT, -1),
        ("loss_testing", FLOAT, -1),
        ("auc_training", FLOAT, -1),
        ("auc_validation", FLOAT, -1),
        ("status", "str", "<none>"),
        ("layer_gradients", "dict", SHARED_DICT),
        ("layer_weights", "dict", NEW_DICT),
        ("layer_biases", "dict", NEW_DICT),
        ("layer_outputs", "dict", NEW_DICT),
        ("batch_size", "int", -1),
        ("training_iteration", "int", -1),
        ("validation_iteration", "int", -1),
        ("testing_iteration", "int", -1),
        ("progress", FLOAT, -1),
        ("export_modes", "list", SHARED_LIST),
        ("columns", "list", SHARED_LIST),
    ]),
    ("ObjectDetectionLayer", "ObjectDetectionLayerReplica", [
        ("sample", "dict", DICT_TYPE),
        ("size_training", "int", -1),
        ("size_validation", "int", -1),
        ("size_testing", "int", -1),
        ("epoch", "int", -1),
        ("variables", "dict", NEW_DICT),
        ("accuracy_training", FLOAT, -1),
        ("accuracy_validation", FLOAT, -1),
        ("accuracy_testing", FLOAT, -1),
        ("image_accuracy", FLOAT, -1),
        ("loss_training", FLOAT, -1),
        ("loss_validation", FLOAT, -1),
        ("loss_testing", FLOAT, -1),
        ("loss_classification_training", FLOAT, -1),
        ("loss_classification_validation", FLOAT, -1),
        ("loss_classification_testing", FLOAT, -1),
        ("loss_bbox_training", FLOAT, -1),
        ("loss_bbox_validation", FLOAT, -1),
        ("loss_bbox_testing", FLOAT, -1),
        ("get_predicted_objects", ARRAY, NP_EMPTY),
        ("get_predicted_classes", ARRAY, NP_EMPTY),
        ("get_predicted_normalized_boxes", ARRAY, NP_EMPTY),
        ("grid_size", "int", 7),
        ("num_class", "int", 3),
        ("num_box", "int", 2),
        ("classes", "list", SHARED_LIST),
        ("lambdaclass", FLOAT, 0.5),
        ("lambdanoobj", FLOAT, 0.5),
        ("get_input_data_node", "str", ""),
        ("status", "str", "<none>"),
        ("layer_gradients", "dict", NEW_DICT),
        ("layer_weights", "dict", NEW_DICT),
        ("layer_biases", "dict", NEW_DICT),
        ("layer_outputs", "dict", NEW_DICT),
        ("batch_size", "int", -1),
        ("training_iteration", "int", -1),
        ("validation_iteration", "int", -1),
        ("testing_iteration", "int", -1),
        ("progress", FLOAT, -1),
        ("export_modes", "list", SHARED_LIST),
        ("columns", "list", SHARED_LIST),
    ]),
    ("RegressionLayer", "RegressionLayerReplica", [
        ("epoch", "int", -1),
        ("squared_error_training", FLOAT, -1),
        ("squared_error_validation", FLOAT, -1),
        ("squared_error_testing", FLOAT, -1),
        ("squared_variance_training", FLOAT, -1),
        ("squared_variance_validation", FLOAT, -1),
        ("squared_variance_testing", FLOAT, -1),
        ("r_squared_training", FLOAT, -1),
        ("r_squared_validation", FLOAT, -1),
        ("r_squared_testing", FLOAT, -1),
        ("status", "str", "<none>"),
        ("layer_gradients", "dict", NEW_DICT),
        ("training_iteration", "int", -1),
        ("validation_iteration", "int", -1),
        ("sample", "dict", DICT_TYPE),
        ("size_training", "int", -1),
        ("size_validation", "int", -1),
        ("size_testing", "int", -1),
        ("testing_iteration", "int", -1),
        ("progress", FLOAT, -1),
        ("export_modes", "list", SHARED_LIST),
        ("columns", "list", SHARED_LIST),
        ("loss_training", FLOAT, -1),
        ("loss_validation", FLOAT, -1),
        ("loss_testing", FLOAT, -1),
        ("layer_weights", "dict", NEW_DICT),
        ("layer_biases", "dict", NEW_DICT),
        ("layer_outputs", "dict", NEW_DICT),
        ("batch_size", "int", -1),
        ("variables", "dict", NEW_DICT),
    ]),
    ("RLLayer", "RLLayerReplica", [
        ("sample", "dict", NEW_DICT),
        ("reward", FLOAT, -1),
        ("action_space", "list", SHARED_LIST),
        ("n_actions", "int", -1),
        ("n_episodes", "int", -1),
        ("episode", "int", -1),
        ("gamma", FLOAT, -1),
        ("replay_memory_size", "int", -1),
        ("transition", "dict", SHARED_DICT),
        ("n_steps_max", "int", -1),
        ("step_counter", "int", -1),
        ("history_length", "int", -1),
        ("variables", "dict", NEW_DICT),
        ("loss_training", FLOAT, -1),
        ("loss_validation", FLOAT, -1),
        ("loss_testing", FLOAT, -1),
        ("status", "str", "<none>"),
        ("layer_gradients", "dict", SHARED_DICT),
        ("layer_weights", "dict", NEW_DICT),
        ("layer_biases", "dict", NEW_DICT),
        ("layer_outputs", "dict", NEW_DICT),
        ("batch_size", "int", -1),
        ("progress", FLOAT, -1),
        ("export_modes", "list", SHARED_LIST),
    ]),
    ("GANLayer", "GANLayerReplica", [
        ("sample", "dict", DICT_TYPE),
        ("size_training", "int", -1),
        ("size_validation", "int", -1),
        ("size_testing", "int", -1),
        ("epoch", "int", -1),
        ("variables", "dict", NEW_DICT),
        ("get_switch_layer_id", "str", " "),
        ("generator_loss_training", FLOAT, -1),
        ("generator_loss_validation", FLOAT, -1),
        ("generator_loss_testing", FLOAT, -1),
        ("discriminator_loss_training", FLOAT, -1),
        ("discriminator_loss_validation", FLOAT, -1),
        ("discriminator_loss_testing", FLOAT, -1),
        ("status", "str", "<none>"),
        ("layer_gradients", "dict", SHARED_DICT),
        ("layer_weights", "dict", NEW_DICT),
        ("layer_biases", "dict", NEW_DICT),
        ("layer_outputs", "dict", NEW_DICT),
        ("generator_layer_outputs", "dict", NEW_DICT),
        ("real_layer_outputs", "dict", NEW_DICT),
        ("batch_size", "int", -1),
        ("training_iteration", "int", -1),
        ("validation_iteration", "int", -1),
        ("testing_iteration", "int", -1),
        ("progress", FLOAT, -1),
        ("export_modes", "list", SHARED_LIST),
        ("columns", "list", SHARED_LIST),
    ]),
    ("DataRandom", "DataRandomReplica", [
        ("sample", "dict", DICT_TYPE),
        ("columns", "list", SHARED_LIST),
        ("size_training", "int", -1),
        ("size_validation", "int", -1),
        ("size_testing", "int", -1),
        ("variables", "dict", NEW_DICT),
    ]),
    ("DataSupervised", "DataSupervisedReplica", [
        ("sample", "dict", NEW_DICT),
        ("columns", "list", SHARED_LIST),
        ("size_training", "int", -1),
        ("size_validation", "int", -1),
        ("size_testing", "int", -1),
        ("variables", "dict", NEW_DICT),
    ]),
    ("DataReinforce", "DataReinforceReplica", [
        ("sample", "dict", DICT_TYPE),
        ("action_space", "list", SHARED_LIST),
        ("variables", "dict", NEW_DICT),
    ]),
    ("DataLayer", "DataLayerReplica", [
        ("sample", "dict", DICT_TYPE),
        ("variables", "dict", NEW_DICT),
    ]),
    ("Tf1xLayer", "Tf1xLayerReplica", [
        ("variables", "dict", NEW_DICT),
    ]),
    ("InnerLayer", "InnerLayerReplica", [
        ("variables", "dict", NEW_DICT),
    ]),
]

KEY_NAMES = [key for key, _, _ in EXPECTED]
EXPECTED_ROWS = {key: rows for key, _, rows in EXPECTED}

# Row counts and (constants, shared defaults, factories) per key, as tallied by hand.
TALLIES = [
    ("ClassificationLayer", 26, (18, 3, 5)),
    ("ObjectDetectionLayer", 41, (29, 3, 9)),
    ("RegressionLayer", 30, (22, 2, 6)),
    ("RLLayer", 24, (15, 4, 5)),
    ("GANLayer", 27, (17, 3, 7)),
    ("DataRandom", 6, (3, 1, 2)),
    ("DataSupervised", 6, (3, 1, 2)),
    ("DataReinforce", 3, (0, 1, 2)),
    ("DataLayer", 2, (0, 0, 2)),
    ("Tf1xLayer", 1, (0, 0, 1)),
    ("InnerLayer", 1, (0, 0, 1)),
]
TOTAL_ROWS = 167

ROW_CASES = [
    pytest.param(key, index, name, accepted, default,
                 id="%s-%02d-%s" % (key, index + 1, name))
    for key, _, rows in EXPECTED
    for index, (name, accepted, default) in enumerate(rows)
]

CLASSES = {"int": int, "str": str, "dict": dict, "list": list, "float": float,
           "np.float32": numpy.float32, "np.ndarray": numpy.ndarray}

# Single positional arguments that a factory must treat exactly like None.
ANY_ARGUMENT = [None, 0, "ignored", object(), dict, [1, 2]]

# Calls that are not one positional argument: (args, kwargs).
BAD_CALLS = [
    ((), {}),
    ((None, None), {}),
    ((None, None, None), {}),
    ((), {"x": None}),
    ((), {"_": None}),
    ((None,), {"x": None}),
]


def test_expected_table_agrees_with_its_tallies():
    """Guards the hand-written rows above against a slip of transcription."""
    assert [key for key, _, _ in TALLIES] == KEY_NAMES
    for key, count, kinds in TALLIES:
        rows = EXPECTED_ROWS[key]
        assert len(rows) == count, key
        tally = tuple(sum(1 for r in rows if kind_of(r[2]) == k)
                      for k in ("const", "shared", "factory"))
        assert tally == kinds, key
        assert len({r[0] for r in rows}) == count, key
    assert sum(len(rows) for rows in EXPECTED_ROWS.values()) == TOTAL_ROWS


# ---- helpers --------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def table(replication):
    return replication.REPLICATED_PROPERTIES_TABLE


def row_of(replication, key, index):
    return replication.REPLICATED_PROPERTIES_TABLE[getattr(replication, key)][index]


def all_rows(replication):
    for key, rows in replication.REPLICATED_PROPERTIES_TABLE.items():
        for index, row in enumerate(rows):
            expected = EXPECTED_ROWS[key.__name__][index]
            yield key.__name__, index, row, kind_of(expected[2])


def assert_accepted_types(actual, accepted):
    if isinstance(accepted, tuple):
        assert type(actual) is tuple, actual
        assert len(actual) == len(accepted), actual
        for member, name in zip(actual, accepted):
            assert member is CLASSES[name], (actual, accepted)
    else:
        assert actual is CLASSES[accepted], (actual, accepted)


def assert_factory_result(behaviour, result):
    if behaviour == "new dict":
        assert type(result) is dict and result == {}
    elif behaviour == "dict type":
        assert result is dict
    else:
        assert type(result) is numpy.ndarray
        assert result.shape == ()
        assert result.dtype == numpy.empty(()).dtype


def assert_factory_is_fresh(behaviour, factory):
    first, second = factory(None), factory(None)
    if behaviour == "dict type":
        assert first is second is dict
    else:
        assert first is not second
    if behaviour == "new dict":
        first["filled"] = True
        assert second == {} and factory(None) == {}


# ---- keys, lists and counts -----------------------------------------------------------------

def test_keys_are_the_host_classes_in_order(replication, table):
    from quorvel.core_new import layers
    assert type(table) is dict
    assert [key.__name__ for key in table] == KEY_NAMES
    for key, name in zip(table, KEY_NAMES):
        assert key is getattr(replication, name) is getattr(layers, name)


def test_row_counts(table):
    assert [(key.__name__, len(rows)) for key, rows in table.items()] == [
        (key, count) for key, count, _ in TALLIES]
    assert sum(len(rows) for rows in table.values()) == TOTAL_ROWS


def test_each_key_has_a_plain_list_of_its_own(table):
    lists = list(table.values())
    assert all(type(rows) is list for rows in lists)
    assert len({id(rows) for rows in lists}) == len(lists)


@pytest.mark.parametrize("key", KEY_NAMES)
def test_names_in_row_order(replication, table, key):
    rows = table[getattr(replication, key)]
    assert [row.name for row in rows] == [r[0] for r in EXPECTED_ROWS[key]]


def test_default_kinds_per_key(replication, table):
    def kind(row):
        if callable(row.default):
            return "factory"
        return "shared" if type(row.default) in (dict, list) else "const"
    for key, count, kinds in TALLIES:
        rows = table[getattr(replication, key)]
        found = tuple(sum(1 for r in rows if kind(r) == k) for k in ("const", "shared", "factory"))
        assert found == kinds, key


# ---- every row ------------------------------------------------------------------------------

@pytest.mark.parametrize("key, index, name, accepted, default", ROW_CASES)
def test_row(replication, key, index, name, accepted, default):
    row = row_of(replication, key, index)
    assert type(row) is replication.ReplicatedProperty
    assert type(row.name) is str and row.name == name
    assert_accepted_types(row.type, accepted)

    kind = kind_of(default)
    if kind == "const":
        assert not callable(row.default)
        assert type(row.default) is type(default) and row.default == default
    elif kind == "shared":
        assert not callable(row.default)
        assert type(row.default) is CLASSES[default[1]] and len(row.default) == 0
        assert row_of(replication, key, index).default is row.default
    else:
        factory = row.default
        assert callable(factory)
        assert type(factory) is type(replication._assert_subclasses_come_first)
        assert factory.__qualname__ == "<lambda>"
        assert factory.__module__ == MODULE
        for argument in ANY_ARGUMENT:
            assert_factory_result(default[1], factory(argument))
        assert_factory_is_fresh(default[1], factory)
        for args, kwargs in BAD_CALLS:
            with pytest.raises(TypeError):
                factory(*args, **kwargs)


def test_minus_one_defaults_are_ints_not_floats(replication):
    """The float-typed metrics default to the integer -1, as their rows say."""
    float_rows = [row for _, _, row, kind in all_rows(replication)
                  if kind == "const" and type(row.type) is tuple]
    assert float_rows
    for row in float_rows:
        if row.name in ("lambdaclass", "lambdanoobj"):
            assert type(row.default) is float and row.default == 0.5
        else:
            assert type(row.default) is int and row.default == -1, row.name


def test_string_constants_are_exact(replication):
    gan = row_of(replication, "GANLayer", 6)
    assert gan.name == "get_switch_layer_id" and gan.default == " " and len(gan.default) == 1
    node = row_of(replication, "ObjectDetectionLayer", 28)
    assert node.name == "get_input_data_node" and node.default == ""
    statuses = [row.default for _, _, row, _ in all_rows(replication) if row.name == "status"]
    assert statuses == ["<none>"] * 5 and all(len(s) == 6 for s in statuses)


# ---- identity across rows -------------------------------------------------------------------

def test_every_shared_default_is_an_object_of_its_own(replication):
    shared = [(key, row) for key, _, row, kind in all_rows(replication) if kind == "shared"]
    assert len(shared) == sum(kinds[1] for _, _, kinds in TALLIES)
    assert len({id(row.default) for _, row in shared}) == len(shared)
    # Nor is any of them a list or dict of the registry itself.
    registry = [replication.BASE_TO_REPLICA_MAP, replication.REPLICA_TO_BASE_MAP,
                replication.REPLICATED_PROPERTIES_TABLE,
                *replication.REPLICATED_PROPERTIES_TABLE.values()]
    assert not {id(o) for o in registry} & {id(row.default) for _, row in shared}


def test_every_factory_is_an_object_of_its_own(replication):
    factories = [row.default for _, _, row, kind in all_rows(replication) if kind == "factory"]
    assert len(factories) == sum(kinds[2] for _, _, kinds in TALLIES)
    assert len({id(f) for f in factories}) == len(factories)


def test_every_tuple_of_accepted_types_is_its_own(replication):
    tuples = [row.type for _, _, row, _ in all_rows(replication) if type(row.type) is tuple]
    assert len(tuples) == sum(1 for rows in EXPECTED_ROWS.values() for r in rows
                              if isinstance(r[1], tuple))
    assert len({id(t) for t in tuples}) == len(tuples)


def test_a_change_to_a_shared_default_is_seen_by_every_later_read(replication):
    gradients = row_of(replication, "ClassificationLayer", 15)
    other = row_of(replication, "RLLayer", 17)
    assert gradients.name == other.name == "layer_gradients"
    try:
        gradients.default["w"] = 1
        assert row_of(replication, "ClassificationLayer", 15).default == {"w": 1}
        assert other.default == {}
    finally:
        gradients.default.clear()


@pytest.mark.parametrize("name, holders", [
    ("export_modes", ["ClassificationLayer", "ObjectDetectionLayer", "RegressionLayer",
                      "RLLayer", "GANLayer"]),
    ("columns", ["ClassificationLayer", "ObjectDetectionLayer", "RegressionLayer",
                 "GANLayer", "DataRandom", "DataSupervised"]),
    ("action_space", ["RLLayer", "DataReinforce"]),
    ("layer_gradients", ["ClassificationLayer", "RLLayer", "GANLayer"]),
])
def test_same_named_shared_defaults_are_different_objects(replication, table, name, holders):
    found = [(key.__name__, row.default) for key, rows in table.items()
             for row in rows if row.name == name and not callable(row.default)]
    assert [key for key, _ in found] == holders
    assert len({id(d) for _, d in found}) == len(holders)


def test_names_are_interned(replication):
    by_name = {}
    for _, _, row, _ in all_rows(replication):
        assert sys.intern(row.name) is row.name, row.name
        by_name.setdefault(row.name, []).append(row.name)
    shared_names = [name for name, objects in by_name.items() if len(objects) > 1]
    assert "variables" in shared_names and len(by_name["variables"]) == 11
    for name in shared_names:
        first = by_name[name][0]
        assert all(obj is first for obj in by_name[name]), name


# ---- the class maps -------------------------------------------------------------------------

def test_base_to_replica_map(replication):
    from quorvel.core_new import layers
    from quorvel.core_new.layers import replicas
    mapping = replication.BASE_TO_REPLICA_MAP
    assert type(mapping) is dict
    items = list(mapping.items())
    assert [(b.__name__, r.__name__) for b, r in items] == [(b, r) for b, r, _ in EXPECTED]
    for (base, replica), (base_name, replica_name, _) in zip(items, EXPECTED):
        assert base is getattr(replication, base_name) is getattr(layers, base_name)
        assert replica is getattr(replication, replica_name) is getattr(replicas, replica_name)
    assert list(mapping) == list(replication.REPLICATED_PROPERTIES_TABLE)
    assert all(a is b for a, b in zip(mapping, replication.REPLICATED_PROPERTIES_TABLE))


def test_replica_to_base_map(replication):
    mapping = replication.REPLICA_TO_BASE_MAP
    assert type(mapping) is dict
    assert list(mapping) == [r for _, r, _ in EXPECTED]
    assert all(type(key) is str for key in mapping)
    for base_name, replica_name, _ in EXPECTED:
        assert mapping[replica_name] is getattr(replication, base_name)
        replica = getattr(replication, replica_name)
        assert mapping[replica.__name__] is getattr(replication, base_name)
    values = list(mapping.values())
    assert all(a is b for a, b in zip(values, replication.BASE_TO_REPLICA_MAP))
    assert len(values) == 11


@pytest.mark.parametrize("replica_name", [r for _, r, _ in EXPECTED])
def test_replica_to_base_map_is_not_keyed_by_class(replication, replica_name):
    with pytest.raises(KeyError):
        replication.REPLICA_TO_BASE_MAP[getattr(replication, replica_name)]


def test_maps_and_table_are_three_plain_dicts(replication):
    dicts = [replication.BASE_TO_REPLICA_MAP, replication.REPLICA_TO_BASE_MAP,
             replication.REPLICATED_PROPERTIES_TABLE]
    assert all(type(d) is dict for d in dicts)
    assert len({id(d) for d in dicts}) == 3


# ---- scenarios in a changed host ------------------------------------------------------------

REGISTRY = ["BASE_TO_REPLICA_MAP", "REPLICA_TO_BASE_MAP", "ReplicatedProperty",
            "REPLICATED_PROPERTIES_TABLE"]

# Keeps a reference to the module under construction, which the import system drops when
# the import fails, so that a scenario can look at what it had bound.
KEEP_HALF_BUILT = """
import sys as _sys
_HALF_BUILT = _sys.modules.get(%r)
""" % MODULE

REPORT_FAILURE = """
    import json
    error = try_import()
    from quorvel.core_new.layers import replicas
    half = replicas._HALF_BUILT
    print(json.dumps({
        "error": [type(error).__name__, str(error)],
        "left": MODULE in sys.modules,
        "reachable": half is not None,
        "bound": [n for n in %r if half is not None and n in vars(half)],
    }))
""" % (REGISTRY,)


def failure_report(host):
    host.append(LAYERS + "/replicas.py", KEEP_HALF_BUILT)
    return json.loads(host.run(REPORT_FAILURE).strip().split("\n")[-1])


@pytest.mark.parametrize("layers_change, replicas_change, missing", [
    ("__all__.remove('ClassificationLayer')", "", "ClassificationLayer"),
    ("__all__.remove('InnerLayer')", "", "InnerLayer"),
    ("", "del ClassificationLayerReplica", "ClassificationLayerReplica"),
    ("", "del InnerLayerReplica", "InnerLayerReplica"),
    # The pairs are resolved in order, the base class before its replica class.
    ("__all__.remove('DataLayer')", "del RLLayerReplica", "RLLayerReplica"),
    ("__all__.remove('DataRandom')", "del DataRandomReplica", "DataRandom"),
], ids=["first-base", "last-base", "first-replica", "last-replica", "earlier-pair-first",
        "base-before-replica"])
def test_missing_class_fails_before_either_map_is_bound(host, layers_change, replicas_change,
                                                        missing):
    if layers_change:
        host.append(LAYERS + "/__init__.py", layers_change + "\n")
    if replicas_change:
        host.append(LAYERS + "/replicas.py", replicas_change + "\n")
    report = failure_report(host)
    assert report["error"] == ["NameError", "name '%s' is not defined" % missing]
    assert not report["left"]
    assert report["bound"] == []


# A replica class whose __name__ is read while REPLICA_TO_BASE_MAP is built; reading it takes
# a name out of the module under construction, so the table build that follows misses it.
NAME_READ_REMOVES = """
class _RemovesOnNameRead(type):
    @property
    def __name__(cls):
        half = _sys.modules.get(%r)
        if half is not None and "BASE_TO_REPLICA_MAP" in vars(half):
            vars(half).pop(%%r, None)
        return type.__dict__["__name__"].__get__(cls)


class DataLayerReplica(LayerReplica, metaclass=_RemovesOnNameRead):
    def __init__(self, sample, variables):
        self._snapshot(locals())
""" % MODULE


@pytest.mark.parametrize("removed", ["np", "InnerLayer"])
def test_name_lost_during_the_table_build_leaves_the_table_unbound(host, removed):
    host.append(LAYERS + "/replicas.py", KEEP_HALF_BUILT + NAME_READ_REMOVES % removed)
    report = failure_report(host)
    assert report["error"] == ["NameError", "name '%s' is not defined" % removed]
    assert not report["left"]
    assert "REPLICATED_PROPERTIES_TABLE" not in report["bound"]


@pytest.mark.parametrize("kept, lacking", [
    ("ndarray, empty", "float32"),
    ("float32, empty", "ndarray"),
])
def test_numpy_without_a_class_fails_with_attribute_error(host, kept, lacking):
    # Found before the real numpy, because the relative import is tried first.
    host.write(LAYERS + "/numpy.py", "from numpy import %s\n" % kept)
    report = failure_report(host)
    assert report["error"] == [
        "AttributeError",
        "module 'quorvel.core_new.layers.numpy' has no attribute '%s'" % lacking]
    assert not report["left"]
    assert "REPLICATED_PROPERTIES_TABLE" not in report["bound"]


# A numpy that withholds ndarray, recording what the module had bound at that moment.
WITHHOLDING_NUMPY = """
import sys
import numpy as _numpy


class _Numpy(object):
    __name__ = __name__
    float32 = _numpy.float32
    empty = staticmethod(_numpy.empty)
    bound = None
    error = None

    @property
    def ndarray(self):
        half = vars(sys.modules[%r])
        type(self).bound = [n for n in %r if n in half]
        type(self).error = AttributeError("ndarray withheld")
        raise type(self).error


sys.modules[__name__] = _Numpy()
""" % (MODULE, REGISTRY)


def test_failure_inside_the_table_build_is_passed_on_unchanged(host):
    host.write(LAYERS + "/numpy.py", WITHHOLDING_NUMPY)
    out = host.run("""
        error = try_import()
        stand_in = sys.modules["quorvel.core_new.layers.numpy"]
        print(error is stand_in.error, MODULE in sys.modules)
        print(stand_in.bound)
    """)
    assert out.split("\n")[:-1] == [
        "True False", str(["BASE_TO_REPLICA_MAP", "REPLICA_TO_BASE_MAP", "ReplicatedProperty"])]


# A numpy whose first float32 read swaps the module's ReplicatedProperty for a recorder, so
# the rows built after it go through the recorder; the recorder refuses the `status` row.
RECORD_SWAPPING_NUMPY = """
import sys
import numpy as _numpy


class _Numpy(object):
    __name__ = __name__
    ndarray = _numpy.ndarray
    empty = staticmethod(_numpy.empty)
    calls = []
    error = LookupError("status refused")

    @property
    def float32(self):
        half = vars(sys.modules[%r])
        real = half["ReplicatedProperty"]
        if not getattr(real, "is_recorder", False):
            def recorder(*args, **kwargs):
                _Numpy.calls.append((args, kwargs))
                if args[0] == "status":
                    raise _Numpy.error
                return real(*args, **kwargs)
            recorder.is_recorder = True
            half["ReplicatedProperty"] = recorder
        return _numpy.float32


sys.modules[__name__] = _Numpy()
""" % MODULE


def test_rows_are_built_through_the_bound_record_class(host):
    host.write(LAYERS + "/numpy.py", RECORD_SWAPPING_NUMPY)
    out = host.run("""
        import json
        error = try_import()
        stand_in = sys.modules["quorvel.core_new.layers.numpy"]
        print(json.dumps({
            "same error": error is stand_in.error,
            "left": MODULE in sys.modules,
            "calls": [[len(args), sorted(kwargs), args[0], repr(args[1]), repr(args[2])]
                      for args, kwargs in stand_in.calls],
        }))
    """)
    report = json.loads(out.strip().split("\n")[-1])
    assert report["same error"] and not report["left"]
    calls = report["calls"]
    rows = EXPECTED_ROWS["ClassificationLayer"]
    # The swap happens while row 7 is built: row 7 went to the class already looked up or
    # to the recorder, depending on when the row looks the name up; every later row to the
    # recorder, up to and including the refused `status` row.
    first = 7 if len(calls) == 8 else 6
    assert [c[2] for c in calls] == [r[0] for r in rows[first:15]]
    for (count, keywords, _, accepted, default), row in zip(calls, rows[first:15]):
        assert count == 3 and keywords == []
        expected_type = (repr(str) if row[1] == "str"
                         else repr((numpy.float32, float)))
        assert accepted == expected_type
        assert default == repr(row[2])


# A stand-in numpy bound by a host module; it counts reads of what the registry uses.
STAND_IN_NUMPY = """
class _StandInNumpy(object):
    class float32(float):
        pass

    class ndarray(object):
        pass

    def __init__(self, label):
        self.label = label
        self.reads = {"float32": 0, "ndarray": 0, "empty": 0}
        self.shapes = []

    def __getattribute__(self, name):
        if name in ("float32", "ndarray", "empty"):
            object.__getattribute__(self, "reads")[name] += 1
        return object.__getattribute__(self, name)

    def empty(self, shape):
        self.shapes.append(shape)
        return "empty from " + self.label


np = _StandInNumpy("host")
"""

USE_STAND_IN = """
    import builtins, json
    m = importlib.import_module(MODULE)
    stand_in = m.np
    reads_at_import = dict(stand_in.reads)
    spelled = {int: "int", str: "str", dict: "dict", list: "list", float: "float",
               type(stand_in).float32: "np.float32", type(stand_in).ndarray: "np.ndarray"}
    def spell(accepted):
        if type(accepted) is tuple:
            return [spelled.get(c, repr(c)) for c in accepted]
        return spelled.get(accepted, repr(accepted))
    factory = m.REPLICATED_PROPERTIES_TABLE[m.ObjectDetectionLayer][19].default
    results = [factory(None)]
    m.np = type(stand_in)("rebound")
    results.append(factory(None))
    del m.np
    try:
        factory(None)
    except NameError as error:
        results.append(str(error))
    builtins.np = type(stand_in)("builtins")
    results.append(factory(None))
    print(json.dumps({
        "host np": type(stand_in).__name__,
        "reads at import": reads_at_import,
        "shapes": [repr(s) for s in stand_in.shapes],
        "types": [[k.__name__, [[r.name, spell(r.type)] for r in rows]]
                  for k, rows in m.REPLICATED_PROPERTIES_TABLE.items()],
        "results": results,
    }))
"""


@pytest.mark.parametrize("relpath, exported", [
    (LAYERS + "/__init__.py", "__all__.append('np')\n"),
    (LAYERS + "/replicas.py", ""),
], ids=["layers-with-all", "replicas-without-all"])
def test_host_that_rebinds_np(host, relpath, exported):
    host.append(relpath, STAND_IN_NUMPY + exported)
    report = json.loads(host.run(USE_STAND_IN).strip().split("\n")[-1])
    assert report["host np"] == "_StandInNumpy"

    # Every row takes its numpy classes from the rebound np, read once per member per row.
    expected_types = [[key, [[name, list(t) if isinstance(t, tuple) else t]
                             for name, t, _ in EXPECTED_ROWS[key]]] for key in KEY_NAMES]
    assert report["types"] == expected_types
    members = [m for rows in EXPECTED_ROWS.values() for _, t, _ in rows
               if isinstance(t, tuple) for m in t]
    assert report["reads at import"] == {"float32": members.count("np.float32"),
                                         "ndarray": members.count("np.ndarray"),
                                         "empty": 0}

    # The numpy factories find np when they are called, in the module and then the builtins.
    assert report["shapes"] == ["()"]
    assert report["results"] == ["empty from host", "empty from rebound",
                                 "name 'np' is not defined", "empty from builtins"]
