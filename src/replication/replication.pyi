"""Types of the replication registry: the record, the class maps, the table and the checks."""

from collections import namedtuple as namedtuple
from typing import Any, Dict, Iterable, List, Mapping, Sequence, Tuple, Union

import numpy

from . import ClassificationLayer as ClassificationLayer
from . import ObjectDetectionLayer as ObjectDetectionLayer
from . import RegressionLayer as RegressionLayer
from . import RLLayer as RLLayer
from . import GANLayer as GANLayer
from . import DataRandom as DataRandom
from . import DataSupervised as DataSupervised
from . import DataReinforce as DataReinforce
from . import DataLayer as DataLayer
from . import Tf1xLayer as Tf1xLayer
from . import InnerLayer as InnerLayer
from .replicas import LayerReplica as LayerReplica
from .replicas import ClassificationLayerReplica as ClassificationLayerReplica
from .replicas import ObjectDetectionLayerReplica as ObjectDetectionLayerReplica
from .replicas import RegressionLayerReplica as RegressionLayerReplica
from .replicas import RLLayerReplica as RLLayerReplica
from .replicas import GANLayerReplica as GANLayerReplica
from .replicas import DataRandomReplica as DataRandomReplica
from .replicas import DataSupervisedReplica as DataSupervisedReplica
from .replicas import DataReinforceReplica as DataReinforceReplica
from .replicas import DataLayerReplica as DataLayerReplica
from .replicas import Tf1xLayerReplica as Tf1xLayerReplica
from .replicas import InnerLayerReplica as InnerLayerReplica

# The module binds numpy under this name; an assignment makes it an exported module alias.
np = numpy

# A row's accepted types: one class, or a tuple of classes of which any member is accepted.
_TypeSpec = Union[type, Tuple[type, ...]]

class ReplicatedProperty:
    """Specifies how a property is replicated."""

    name: str
    type: _TypeSpec
    # A constant, a shared empty dict or list, or a factory that is called with None.
    default: Any
    def __init__(self, name: str, type: _TypeSpec, default: Any) -> None: ...

BASE_TO_REPLICA_MAP: Dict[type, type]
REPLICA_TO_BASE_MAP: Dict[str, type]
REPLICATED_PROPERTIES_TABLE: Dict[type, List[ReplicatedProperty]]

def _assert_subclasses_come_first(class_list: Sequence[type], list_name: object) -> None: ...
def _assert_base_classes_have_all_properties(
    base_to_replica_map: Mapping[type, object],
    replicated_properties_table: Mapping[type, Iterable[ReplicatedProperty]],
) -> None: ...
def _assert_replica_classes_have_all_arguments(
    base_to_replica_map: Mapping[type, type],
    replicated_properties_table: Mapping[type, Iterable[ReplicatedProperty]],
) -> None: ...

__test__: Dict[str, Any]
