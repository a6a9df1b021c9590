"""Layer base classes of the training core.

Every layer of a model graph derives from one of these classes. A layer keeps its
values in private attributes that the running core updates; the read-only
properties below are what the rest of the application reads, among them the
values that travel to the main core inside a replica (see ``replicas``).
"""

__all__ = [
    'ClassificationLayer',
    'ObjectDetectionLayer',
    'RegressionLayer',
    'RLLayer',
    'GANLayer',
    'DataRandom',
    'DataSupervised',
    'DataReinforce',
    'DataLayer',
    'Tf1xLayer',
    'InnerLayer',
]


class InnerLayer(object):
    """Any layer of the graph: an id and the variables of its last run."""

    def __init__(self, layer_id=None):
        self._layer_id = layer_id
        self._variables = {}

    @property
    def layer_id(self):
        return self._layer_id

    @property
    def variables(self):
        return self._variables


class Tf1xLayer(InnerLayer):
    """A layer computed by a TensorFlow 1.x graph, with per-layer tensors."""

    def __init__(self, layer_id=None):
        super().__init__(layer_id)
        self._layer_weights = {}
        self._layer_biases = {}
        self._layer_gradients = {}
        self._layer_outputs = {}

    @property
    def layer_weights(self):
        return self._layer_weights

    @property
    def layer_biases(self):
        return self._layer_biases

    @property
    def layer_gradients(self):
        return self._layer_gradients

    @property
    def layer_outputs(self):
        return self._layer_outputs


class _PartitionsMixin(object):
    """Column names and the sizes of the training, validation and testing partitions."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._columns = []
        self._size_training = 0
        self._size_validation = 0
        self._size_testing = 0

    @property
    def columns(self):
        return self._columns

    @property
    def size_training(self):
        return self._size_training

    @property
    def size_validation(self):
        return self._size_validation

    @property
    def size_testing(self):
        return self._size_testing


# Data layers

class DataLayer(InnerLayer):
    """A layer that feeds data into the graph; ``sample`` is its latest sample."""

    def __init__(self, layer_id=None):
        super().__init__(layer_id)
        self._sample = {}

    @property
    def sample(self):
        return self._sample


class DataRandom(_PartitionsMixin, DataLayer):
    """A data layer that draws random samples."""


class DataSupervised(_PartitionsMixin, DataLayer):
    """A data layer that reads a labelled data set."""


class DataReinforce(DataLayer):
    """A data layer that samples an environment for reinforcement learning."""

    def __init__(self, layer_id=None):
        super().__init__(layer_id)
        self._action_space = []

    @property
    def action_space(self):
        return self._action_space


# Training layers

class _TrainingLayer(Tf1xLayer):
    """A layer that runs the training loop of its graph and reports on it."""

    def __init__(self, layer_id=None):
        super().__init__(layer_id)
        self._sample = {}
        self._status = 'created'
        self._batch_size = 0
        self._progress = 0.0
        self._export_modes = []
        self._loss_training = 0.0
        self._loss_validation = 0.0
        self._loss_testing = 0.0

    @property
    def sample(self):
        return self._sample

    @property
    def status(self):
        return self._status

    @property
    def batch_size(self):
        return self._batch_size

    @property
    def progress(self):
        return self._progress

    @property
    def export_modes(self):
        return self._export_modes

    @property
    def loss_training(self):
        return self._loss_training

    @property
    def loss_validation(self):
        return self._loss_validation

    @property
    def loss_testing(self):
        return self._loss_testing


class _EpochTrainingLayer(_PartitionsMixin, _TrainingLayer):
    """A training layer that runs in epochs over partitioned data."""

    def __init__(self, layer_id=None):
        super().__init__(layer_id)
        self._epoch = 0
        self._training_iteration = 0
        self._validation_iteration = 0
        self._testing_iteration = 0

    @property
    def epoch(self):
        return self._epoch

    @property
    def training_iteration(self):
        return self._training_iteration

    @property
    def validation_iteration(self):
        return self._validation_iteration

    @property
    def testing_iteration(self):
        return self._testing_iteration


class _ClassifyingLayer(_EpochTrainingLayer):
    """A training layer whose predictions are scored by accuracy."""

    def __init__(self, layer_id=None):
        super().__init__(layer_id)
        self._accuracy_training = 0.0
        self._accuracy_validation = 0.0
        self._accuracy_testing = 0.0

    @property
    def accuracy_training(self):
        return self._accuracy_training

    @property
    def accuracy_validation(self):
        return self._accuracy_validation

    @property
    def accuracy_testing(self):
        return self._accuracy_testing


class ClassificationLayer(_ClassifyingLayer):
    """Trains a classifier."""

    def __init__(self, layer_id=None):
        super().__init__(layer_id)
        self._auc_training = 0.0
        self._auc_validation = 0.0

    @property
    def auc_training(self):
        return self._auc_training

    @property
    def auc_validation(self):
        return self._auc_validation


class ObjectDetectionLayer(_ClassifyingLayer):
    """Trains a grid-based (YOLO-style) object detector."""

    def __init__(self, layer_id=None, grid_size=7, num_class=3, num_box=2,
                 lambdaclass=0.5, lambdanoobj=0.5):
        super().__init__(layer_id)
        self._grid_size = grid_size
        self._num_class = num_class
        self._num_box = num_box
        self._lambdaclass = lambdaclass
        self._lambdanoobj = lambdanoobj
        self._classes = []
        self._image_accuracy = 0.0
        self._loss_classification_training = 0.0
        self._loss_classification_validation = 0.0
        self._loss_classification_testing = 0.0
        self._loss_bbox_training = 0.0
        self._loss_bbox_validation = 0.0
        self._loss_bbox_testing = 0.0
        # No predictions exist before the first batch has run.
        self._predicted_objects = None
        self._predicted_classes = None
        self._predicted_normalized_boxes = None
        self._input_data_node = ''

    @property
    def grid_size(self):
        return self._grid_size

    @property
    def num_class(self):
        return self._num_class

    @property
    def num_box(self):
        return self._num_box

    @property
    def lambdaclass(self):
        return self._lambdaclass

    @property
    def lambdanoobj(self):
        return self._lambdanoobj

    @property
    def classes(self):
        return self._classes

    @property
    def image_accuracy(self):
        return self._image_accuracy

    @property
    def loss_classification_training(self):
        return self._loss_classification_training

    @property
    def loss_classification_validation(self):
        return self._loss_classification_validation

    @property
    def loss_classification_testing(self):
        return self._loss_classification_testing

    @property
    def loss_bbox_training(self):
        return self._loss_bbox_training

    @property
    def loss_bbox_validation(self):
        return self._loss_bbox_validation

    @property
    def loss_bbox_testing(self):
        return self._loss_bbox_testing

    @property
    def get_predicted_objects(self):
        return self._predicted_objects

    @property
    def get_predicted_classes(self):
        return self._predicted_classes

    @property
    def get_predicted_normalized_boxes(self):
        return self._predicted_normalized_boxes

    @property
    def get_input_data_node(self):
        return self._input_data_node


class RegressionLayer(_EpochTrainingLayer):
    """Trains a regression model."""

    def __init__(self, layer_id=None):
        super().__init__(layer_id)
        self._squared_error_training = 0.0
        self._squared_error_validation = 0.0
        self._squared_error_testing = 0.0
        self._squared_variance_training = 0.0
        self._squared_variance_validation = 0.0
        self._squared_variance_testing = 0.0
        self._r_squared_training = 0.0
        self._r_squared_validation = 0.0
        self._r_squared_testing = 0.0

    @property
    def squared_error_training(self):
        return self._squared_error_training

    @property
    def squared_error_validation(self):
        return self._squared_error_validation

    @property
    def squared_error_testing(self):
        return self._squared_error_testing

    @property
    def squared_variance_training(self):
        return self._squared_variance_training

    @property
    def squared_variance_validation(self):
        return self._squared_variance_validation

    @property
    def squared_variance_testing(self):
        return self._squared_variance_testing

    @property
    def r_squared_training(self):
        return self._r_squared_training

    @property
    def r_squared_validation(self):
        return self._r_squared_validation

    @property
    def r_squared_testing(self):
        return self._r_squared_testing


class RLLayer(_TrainingLayer):
    """Trains an agent by Q-learning with a replay memory."""

    def __init__(self, layer_id=None, n_episodes=100, gamma=0.99,
                 replay_memory_size=10000, n_steps_max=1000, history_length=1):
        super().__init__(layer_id)
        self._n_episodes = n_episodes
        self._gamma = gamma
        self._replay_memory_size = replay_memory_size
        self._n_steps_max = n_steps_max
        self._history_length = history_length
        self._action_space = []
        self._n_actions = 0
        self._episode = 0
        self._step_counter = 0
        self._reward = 0.0
        self._transition = {}

    @property
    def reward(self):
        return self._reward

    @property
    def action_space(self):
        return self._action_space

    @property
    def n_actions(self):
        return self._n_actions

    @property
    def n_episodes(self):
        return self._n_episodes

    @property
    def episode(self):
        return self._episode

    @property
    def gamma(self):
        return self._gamma

    @property
    def replay_memory_size(self):
        return self._replay_memory_size

    @property
    def transition(self):
        return self._transition

    @property
    def n_steps_max(self):
        return self._n_steps_max

    @property
    def step_counter(self):
        return self._step_counter

    @property
    def history_length(self):
        return self._history_length


class GANLayer(_EpochTrainingLayer):
    """Trains a generator against a discriminator."""

    def __init__(self, layer_id=None, switch_layer_id=''):
        super().__init__(layer_id)
        self._switch_layer_id = switch_layer_id
        self._generator_loss_training = 0.0
        self._generator_loss_validation = 0.0
        self._generator_loss_testing = 0.0
        self._discriminator_loss_training = 0.0
        self._discriminator_loss_validation = 0.0
        self._discriminator_loss_testing = 0.0
        self._generator_layer_outputs = {}
        self._real_layer_outputs = {}

    @property
    def get_switch_layer_id(self):
        return self._switch_layer_id

    @property
    def generator_loss_training(self):
        return self._generator_loss_training

    @property
    def generator_loss_validation(self):
        return self._generator_loss_validation

    @property
    def generator_loss_testing(self):
        return self._generator_loss_testing

    @property
    def discriminator_loss_training(self):
        return self._discriminator_loss_training

    @property
    def discriminator_loss_validation(self):
        return self._discriminator_loss_validation

    @property
    def discriminator_loss_testing(self):
        return self._discriminator_loss_testing

    @property
    def generator_layer_outputs(self):
        return self._generator_layer_outputs

    @property
    def real_layer_outputs(self):
        return self._real_layer_outputs
