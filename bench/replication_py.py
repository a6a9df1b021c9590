# The replication registry written as a plain Python module: the comparator that the
# extension is measured against, imported from the pure-Python source and, compiled by
# Cython, as a second comparator. It does what the extension does, in the same order:
#
#   * every import is tried relative to this package first and absolutely only after an
#     ImportError, and the host modules are star-imported by hand, so the import-time work
#     is the same as the extension's;
#   * the same two class maps, the same `ReplicatedProperty` class, the same 167 rows
#     (lambdas as default factories, one fresh dict or list per shared default);
#   * the same three checks, the first two run at import.
#
# The module docstring below is the registry's own and must stay first.
"""The purpose of replication:

    *The deployed core contains all the values and parameters associated with the current training session.
    *A subset of these values will be visualized by the frontend.
    *That subset will be sent from the deployed core to the main core in the form of replica classes.

Each replica is an immutable and serializable snapshot of a layer class running on the deployed core. These are serialized together with a graph code, enabling the main core to work with snapshots of the evolving trainin graph over the course of the training.
"""


def _import(name, fromlist):
    """Imports `name` relative to this package, or absolutely when that raises ImportError."""
    try:
        return __import__(name, globals(), {}, fromlist, 1)
    except ImportError:
        pass  # leave the handler first, so a failure below carries no chained context
    return __import__(name, globals(), {}, fromlist, 0)


def _star_import(name):
    """`from <name> import *` under the import rule above."""
    module = _import(name, ["*"])
    try:
        names = module.__all__
    except AttributeError:
        try:
            names = [key for key in module.__dict__
                     if isinstance(key, str) and key and key[0] != "_"]
        except AttributeError:
            raise ImportError("from-import-* object has no __dict__ and no __all__") from None
    taken = {key: getattr(module, key) for key in names}
    globals().update(taken)


np = _import("numpy", [])
try:
    namedtuple = _import("collections", ["namedtuple"]).namedtuple
except AttributeError:
    raise ImportError("cannot import name %r" % ("namedtuple",)) from None
_star_import("quorvel.core_new.layers")
_star_import("quorvel.core_new.layers.replicas")
# The helpers are not part of the module's namespace.
del _import, _star_import


BASE_TO_REPLICA_MAP = {
    ClassificationLayer: ClassificationLayerReplica,
    ObjectDetectionLayer: ObjectDetectionLayerReplica,
    RegressionLayer: RegressionLayerReplica,
    RLLayer: RLLayerReplica,
    GANLayer: GANLayerReplica,
    DataRandom: DataRandomReplica,
    DataSupervised: DataSupervisedReplica,
    DataReinforce: DataReinforceReplica,
    DataLayer: DataLayerReplica,
    Tf1xLayer: Tf1xLayerReplica,
    InnerLayer: InnerLayerReplica,
}

REPLICA_TO_BASE_MAP = {replica_class.__name__: base_class
                       for base_class, replica_class in BASE_TO_REPLICA_MAP.items()}


class ReplicatedProperty:
    """Specifies how a property is replicated."""

    def __init__(self, name, type, default):
        ("        \n"
         "        Args:\n"
         "            name: a string matching the property name of a base class and a"
         " constructor argument of a replica class.\n"
         "            type: an object or a tuple of objects. In the case of a tuple, either"
         " will be considered a valid return value during replication.\n"
         "            default: a primitive value or a callable. Callables are called with a"
         " 'None' argument and are expected to return a default value (useful for"
         " by-reference default values).\n"
         "        ")
        self.name = name
        self.type = type
        self.default = default


# Default factories take their one argument by position only, as the extension's do.
REPLICATED_PROPERTIES_TABLE = {
    ClassificationLayer: [
        ReplicatedProperty('sample', dict, lambda _, /: {}),
        ReplicatedProperty('size_training', int, -1),
        ReplicatedProperty('size_validation', int, -1),
        ReplicatedProperty('size_testing', int, -1),
        ReplicatedProperty('epoch', int, -1),
        ReplicatedProperty('variables', dict, lambda _, /: {}),
        ReplicatedProperty('accuracy_training', (np.float32, float), -1),
        ReplicatedProperty('accuracy_validation', (np.float32, float), -1),
        ReplicatedProperty('accuracy_testing', (np.float32, float), -1),
        ReplicatedProperty('loss_training', (np.float32, float), -1),
        ReplicatedProperty('loss_validation', (np.float32, float), -1),
        ReplicatedProperty('loss_testing', (np.float32, float), -1),
        ReplicatedProperty('auc_training', (np.float32, float), -1),
        ReplicatedProperty('auc_validation', (np.float32, float), -1),
        ReplicatedProperty('status', str, '<none>'),
        ReplicatedProperty('layer_gradients', dict, {}),
        ReplicatedProperty('layer_weights', dict, lambda _, /: {}),
        ReplicatedProperty('layer_biases', dict, lambda _, /: {}),
        ReplicatedProperty('layer_outputs', dict, lambda _, /: {}),
        ReplicatedProperty('batch_size', int, -1),
        ReplicatedProperty('training_iteration', int, -1),
        ReplicatedProperty('validation_iteration', int, -1),
        ReplicatedProperty('testing_iteration', int, -1),
        ReplicatedProperty('progress', (np.float32, float), -1),
        ReplicatedProperty('export_modes', list, []),
        ReplicatedProperty('columns', list, []),
    ],
    ObjectDetectionLayer: [
        ReplicatedProperty('sample', dict, lambda _, /: dict),
        ReplicatedProperty('size_training', int, -1),
        ReplicatedProperty('size_validation', int, -1),
        ReplicatedProperty('size_testing', int, -1),
        ReplicatedProperty('epoch', int, -1),
        ReplicatedProperty('variables', dict, lambda _, /: {}),
        ReplicatedProperty('accuracy_training', (np.float32, float), -1),
        ReplicatedProperty('accuracy_validation', (np.float32, float), -1),
        ReplicatedProperty('accuracy_testing', (np.float32, float), -1),
        ReplicatedProperty('image_accuracy', (np.float32, float), -1),
        ReplicatedProperty('loss_training', (np.float32, float), -1),
        ReplicatedProperty('loss_validation', (np.float32, float), -1),
        ReplicatedProperty('loss_testing', (np.float32, float), -1),
        ReplicatedProperty('loss_classification_training', (np.float32, float), -1),
        ReplicatedProperty('loss_classification_validation', (np.float32, float), -1),
        ReplicatedProperty('loss_classification_testing', (np.float32, float), -1),
        ReplicatedProperty('loss_bbox_training', (np.float32, float), -1),
        ReplicatedProperty('loss_bbox_validation', (np.float32, float), -1),
        ReplicatedProperty('loss_bbox_testing', (np.float32, float), -1),
        ReplicatedProperty('get_predicted_objects', (np.float32, np.ndarray), lambda _, /: np.empty(())),
        ReplicatedProperty('get_predicted_classes', (np.float32, np.ndarray), lambda _, /: np.empty(())),
        ReplicatedProperty('get_predicted_normalized_boxes', (np.float32, np.ndarray), lambda _, /: np.empty(())),
        ReplicatedProperty('grid_size', int, 7),
        ReplicatedProperty('num_class', int, 3),
        ReplicatedProperty('num_box', int, 2),
        ReplicatedProperty('classes', list, []),
        ReplicatedProperty('lambdaclass', (np.float32, float), 0.5),
        ReplicatedProperty('lambdanoobj', (np.float32, float), 0.5),
        ReplicatedProperty('get_input_data_node', str, ''),
        ReplicatedProperty('status', str, '<none>'),
        ReplicatedProperty('layer_gradients', dict, lambda _, /: {}),
        ReplicatedProperty('layer_weights', dict, lambda _, /: {}),
        ReplicatedProperty('layer_biases', dict, lambda _, /: {}),
        ReplicatedProperty('layer_outputs', dict, lambda _, /: {}),
        ReplicatedProperty('batch_size', int, -1),
        ReplicatedProperty('training_iteration', int, -1),
        ReplicatedProperty('validation_iteration', int, -1),
        ReplicatedProperty('testing_iteration', int, -1),
        ReplicatedProperty('progress', (np.float32, float), -1),
        ReplicatedProperty('export_modes', list, []),
        ReplicatedProperty('columns', list, []),
    ],
    RegressionLayer: [
        ReplicatedProperty('epoch', int, -1),
        ReplicatedProperty('squared_error_training', (np.float32, float), -1),
        ReplicatedProperty('squared_error_validation', (np.float32, float), -1),
        ReplicatedProperty('squared_error_testing', (np.float32, float), -1),
        ReplicatedProperty('squared_variance_training', (np.float32, float), -1),
        ReplicatedProperty('squared_variance_validation', (np.float32, float), -1),
        ReplicatedProperty('squared_variance_testing', (np.float32, float), -1),
        ReplicatedProperty('r_squared_training', (np.float32, float), -1),
        ReplicatedProperty('r_squared_validation', (np.float32, float), -1),
        ReplicatedProperty('r_squared_testing', (np.float32, float), -1),
        ReplicatedProperty('status', str, '<none>'),
        ReplicatedProperty('layer_gradients', dict, lambda _, /: {}),
        ReplicatedProperty('training_iteration', int, -1),
        ReplicatedProperty('validation_iteration', int, -1),
        ReplicatedProperty('sample', dict, lambda _, /: dict),
        ReplicatedProperty('size_training', int, -1),
        ReplicatedProperty('size_validation', int, -1),
        ReplicatedProperty('size_testing', int, -1),
        ReplicatedProperty('testing_iteration', int, -1),
        ReplicatedProperty('progress', (np.float32, float), -1),
        ReplicatedProperty('export_modes', list, []),
        ReplicatedProperty('columns', list, []),
        ReplicatedProperty('loss_training', (np.float32, float), -1),
        ReplicatedProperty('loss_validation', (np.float32, float), -1),
        ReplicatedProperty('loss_testing', (np.float32, float), -1),
        ReplicatedProperty('layer_weights', dict, lambda _, /: {}),
        ReplicatedProperty('layer_biases', dict, lambda _, /: {}),
        ReplicatedProperty('layer_outputs', dict, lambda _, /: {}),
        ReplicatedProperty('batch_size', int, -1),
        ReplicatedProperty('variables', dict, lambda _, /: {}),
    ],
    RLLayer: [
        ReplicatedProperty('sample', dict, lambda _, /: {}),
        ReplicatedProperty('reward', (np.float32, float), -1),
        ReplicatedProperty('action_space', list, []),
        ReplicatedProperty('n_actions', int, -1),
        ReplicatedProperty('n_episodes', int, -1),
        ReplicatedProperty('episode', int, -1),
        ReplicatedProperty('gamma', (np.float32, float), -1),
        ReplicatedProperty('replay_memory_size', int, -1),
        ReplicatedProperty('transition', dict, {}),
        ReplicatedProperty('n_steps_max', int, -1),
        ReplicatedProperty('step_counter', int, -1),
        ReplicatedProperty('history_length', int, -1),
        ReplicatedProperty('variables', dict, lambda _, /: {}),
        ReplicatedProperty('loss_training', (np.float32, float), -1),
        ReplicatedProperty('loss_validation', (np.float32, float), -1),
        ReplicatedProperty('loss_testing', (np.float32, float), -1),
        ReplicatedProperty('status', str, '<none>'),
        ReplicatedProperty('layer_gradients', dict, {}),
        ReplicatedProperty('layer_weights', dict, lambda _, /: {}),
        ReplicatedProperty('layer_biases', dict, lambda _, /: {}),
        ReplicatedProperty('layer_outputs', dict, lambda _, /: {}),
        ReplicatedProperty('batch_size', int, -1),
        ReplicatedProperty('progress', (np.float32, float), -1),
        ReplicatedProperty('export_modes', list, []),
    ],
    GANLayer: [
        ReplicatedProperty('sample', dict, lambda _, /: dict),
        ReplicatedProperty('size_training', int, -1),
        ReplicatedProperty('size_validation', int, -1),
        ReplicatedProperty('size_testing', int, -1),
        ReplicatedProperty('epoch', int, -1),
        ReplicatedProperty('variables', dict, lambda _, /: {}),
        ReplicatedProperty('get_switch_layer_id', str, ' '),
        ReplicatedProperty('generator_loss_training', (np.float32, float), -1),
        ReplicatedProperty('generator_loss_validation', (np.float32, float), -1),
        ReplicatedProperty('generator_loss_testing', (np.float32, float), -1),
        ReplicatedProperty('discriminator_loss_training', (np.float32, float), -1),
        ReplicatedProperty('discriminator_loss_validation', (np.float32, float), -1),
        ReplicatedProperty('discriminator_loss_testing', (np.float32, float), -1),
        ReplicatedProperty('status', str, '<none>'),
        ReplicatedProperty('layer_gradients', dict, {}),
        ReplicatedProperty('layer_weights', dict, lambda _, /: {}),
        ReplicatedProperty('layer_biases', dict, lambda _, /: {}),
        ReplicatedProperty('layer_outputs', dict, lambda _, /: {}),
        ReplicatedProperty('generator_layer_outputs', dict, lambda _, /: {}),
        ReplicatedProperty('real_layer_outputs', dict, lambda _, /: {}),
        ReplicatedProperty('batch_size', int, -1),
        ReplicatedProperty('training_iteration', int, -1),
        ReplicatedProperty('validation_iteration', int, -1),
        ReplicatedProperty('testing_iteration', int, -1),
        ReplicatedProperty('progress', (np.float32, float), -1),
        ReplicatedProperty('export_modes', list, []),
        ReplicatedProperty('columns', list, []),
    ],
    DataRandom: [
        ReplicatedProperty('sample', dict, lambda _, /: dict),
        ReplicatedProperty('columns', list, []),
        ReplicatedProperty('size_training', int, -1),
        ReplicatedProperty('size_validation', int, -1),
        ReplicatedProperty('size_testing', int, -1),
        ReplicatedProperty('variables', dict, lambda _, /: {}),
    ],
    DataSupervised: [
        ReplicatedProperty('sample', dict, lambda _, /: {}),
        ReplicatedProperty('columns', list, []),
        ReplicatedProperty('size_training', int, -1),
        ReplicatedProperty('size_validation', int, -1),
        ReplicatedProperty('size_testing', int, -1),
        ReplicatedProperty('variables', dict, lambda _, /: {}),
    ],
    DataReinforce: [
        ReplicatedProperty('sample', dict, lambda _, /: dict),
        ReplicatedProperty('action_space', list, []),
        ReplicatedProperty('variables', dict, lambda _, /: {}),
    ],
    DataLayer: [
        ReplicatedProperty('sample', dict, lambda _, /: dict),
        ReplicatedProperty('variables', dict, lambda _, /: {}),
    ],
    Tf1xLayer: [
        ReplicatedProperty('variables', dict, lambda _, /: {}),
    ],
    InnerLayer: [
        ReplicatedProperty('variables', dict, lambda _, /: {}),
    ],
}


def _assert_subclasses_come_first(class_list, list_name):
    for idx, c1 in enumerate(class_list[:-1]):
        for c2 in class_list[idx + 1:]:
            if issubclass(c2, c1):
                message = (f"Class {c2.__name__} is a subclass of {c1.__name__} "
                           f"but appears later in {list_name}")
                raise ValueError(message)


_assert_subclasses_come_first(list(BASE_TO_REPLICA_MAP.keys()), "BASE_TO_REPLICA_CLASS")
_assert_subclasses_come_first(list(REPLICATED_PROPERTIES_TABLE.keys()), "REPLICATED_PROPERTIES_TABLE")


def _assert_base_classes_have_all_properties(base_to_replica_map, replicated_properties_table):
    for base_class in base_to_replica_map.keys():
        replicated_properties = replicated_properties_table.get(base_class, [])
        for repl_prop in replicated_properties:
            # A lookup that fails in any way counts as a missing attribute; only a name
            # that is not a str is an error of its own, as hasattr reports it.
            try:
                found = hasattr(base_class, repl_prop.name)
            except Exception:
                if not isinstance(repl_prop.name, str):
                    raise
                found = False
            if not found or not isinstance(getattr(base_class, repl_prop.name), property):
                raise ValueError(f"Base class {base_class.__name__} has no property "
                                 f"named '{repl_prop.name}'")


_assert_base_classes_have_all_properties(BASE_TO_REPLICA_MAP, REPLICATED_PROPERTIES_TABLE)


def _assert_replica_classes_have_all_arguments(base_to_replica_map, replicated_properties_table):
    try:
        inspect = __import__("inspect", globals(), {}, [], 1)
    except ImportError:
        inspect = None
    if inspect is None:
        inspect = __import__("inspect", globals(), {}, [], 0)
    for base_class, replica_class in base_to_replica_map.items():
        replicated_properties = replicated_properties_table.get(base_class, [])
        if hasattr(inspect, "getargspec"):
            existing_args = inspect.getargspec(replica_class.__init__).args
        else:
            # inspect dropped getargspec in 3.11: the same list from getfullargspec,
            # refusing what getargspec refused.
            full = inspect.getfullargspec(replica_class.__init__)
            if full.kwonlyargs or full.annotations:
                raise ValueError("Function has keyword-only parameters or annotations, "
                                 "use inspect.signature() API which can support them")
            existing_args = full.args
        for repl_prop in replicated_properties:
            if repl_prop.name not in existing_args:
                raise ValueError(f"Replica class {replica_class.__name__} constructor has no "
                                 f"positional argument named '{repl_prop.name}'")


__test__ = {}
