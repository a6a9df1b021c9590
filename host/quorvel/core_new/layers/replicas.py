"""Replicas: immutable snapshots of layer objects.

The deployed core reads the replicated properties of each layer and builds one
replica per layer; the replicas are serialised with the graph code and sent to
the main core, which works with them in place of the live layers. A replica
class is named after its layer base class with the suffix ``Replica``, and its
constructor takes each replicated property as a positional argument of the same
name, stored as a read-only attribute.
"""


class LayerReplica(object):
    """Base of the replica classes: attributes are fixed once the constructor is done."""

    _frozen = False

    def _snapshot(self, values):
        """Store ``values`` (the constructor's ``locals()``) as attributes and freeze."""
        for name, value in values.items():
            if name != 'self':
                object.__setattr__(self, name, value)
        object.__setattr__(self, '_frozen', True)

    def __setattr__(self, name, value):
        if self._frozen:
            raise AttributeError('{} is read-only'.format(type(self).__name__))
        object.__setattr__(self, name, value)

    def __delattr__(self, name):
        if self._frozen:
            raise AttributeError('{} is read-only'.format(type(self).__name__))
        object.__delattr__(self, name)


class ClassificationLayerReplica(LayerReplica):
    def __init__(self, sample, size_training, size_validation, size_testing, epoch,
                 variables, accuracy_training, accuracy_validation,
                 accuracy_testing, loss_training, loss_validation, loss_testing,
                 auc_training, auc_validation, status, layer_gradients,
                 layer_weights, layer_biases, layer_outputs, batch_size,
                 training_iteration, validation_iteration, testing_iteration,
                 progress, export_modes, columns):
        self._snapshot(locals())


class ObjectDetectionLayerReplica(LayerReplica):
    def __init__(self, sample, size_training, size_validation, size_testing, epoch,
                 variables, accuracy_training, accuracy_validation,
                 accuracy_testing, image_accuracy, loss_training,
                 loss_validation, loss_testing, loss_classification_training,
                 loss_classification_validation, loss_classification_testing,
                 loss_bbox_training, loss_bbox_validation, loss_bbox_testing,
                 get_predicted_objects, get_predicted_classes,
                 get_predicted_normalized_boxes, grid_size, num_class, num_box,
                 classes, lambdaclass, lambdanoobj, get_input_data_node, status,
                 layer_gradients, layer_weights, layer_biases, layer_outputs,
                 batch_size, training_iteration, validation_iteration,
                 testing_iteration, progress, export_modes, columns):
        self._snapshot(locals())


class RegressionLayerReplica(LayerReplica):
    def __init__(self, epoch, squared_error_training, squared_error_validation,
                 squared_error_testing, squared_variance_training,
                 squared_variance_validation, squared_variance_testing,
                 r_squared_training, r_squared_validation, r_squared_testing,
                 status, layer_gradients, training_iteration,
                 validation_iteration, sample, size_training, size_validation,
                 size_testing, testing_iteration, progress, export_modes,
                 columns, loss_training, loss_validation, loss_testing,
                 layer_weights, layer_biases, layer_outputs, batch_size,
                 variables):
        self._snapshot(locals())


class RLLayerReplica(LayerReplica):
    def __init__(self, sample, reward, action_space, n_actions, n_episodes, episode,
                 gamma, replay_memory_size, transition, n_steps_max,
                 step_counter, history_length, variables, loss_training,
                 loss_validation, loss_testing, status, layer_gradients,
                 layer_weights, layer_biases, layer_outputs, batch_size,
                 progress, export_modes):
        self._snapshot(locals())


class GANLayerReplica(LayerReplica):
    def __init__(self, sample, size_training, size_validation, size_testing, epoch,
                 variables, get_switch_layer_id, generator_loss_training,
                 generator_loss_validation, generator_loss_testing,
                 discriminator_loss_training, discriminator_loss_validation,
                 discriminator_loss_testing, status, layer_gradients,
                 layer_weights, layer_biases, layer_outputs,
                 generator_layer_outputs, real_layer_outputs, batch_size,
                 training_iteration, validation_iteration, testing_iteration,
                 progress, export_modes, columns):
        self._snapshot(locals())


class _PartitionedDataReplica(LayerReplica):
    """Shared constructor of the data layers that read partitioned data."""

    def __init__(self, sample, columns, size_training, size_validation, size_testing,
                 variables):
        self._snapshot(locals())


class DataRandomReplica(_PartitionedDataReplica):
    pass


class DataSupervisedReplica(_PartitionedDataReplica):
    pass


class DataReinforceReplica(LayerReplica):
    def __init__(self, sample, action_space, variables):
        self._snapshot(locals())


class DataLayerReplica(LayerReplica):
    def __init__(self, sample, variables):
        self._snapshot(locals())


class InnerLayerReplica(LayerReplica):
    def __init__(self, variables):
        self._snapshot(locals())


class Tf1xLayerReplica(InnerLayerReplica):
    pass
