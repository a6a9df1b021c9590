// The registry's consistency checks: module functions that raise ValueError at the first
// violation, run at import (the first two) or by the host (the third).
#pragma once

#include "native_function.hpp"

namespace replication {

/// _assert_subclasses_come_first(class_list, list_name)
extern const FunctionSpec kSubclassesComeFirst;
/// _assert_base_classes_have_all_properties(base_to_replica_map, replicated_properties_table)
extern const FunctionSpec kBaseClassesHaveAllProperties;
/// _assert_replica_classes_have_all_arguments(base_to_replica_map, replicated_properties_table)
extern const FunctionSpec kReplicaClassesHaveAllArguments;

}  // namespace replication
