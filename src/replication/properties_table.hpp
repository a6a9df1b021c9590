// REPLICATED_PROPERTIES_TABLE: the replicated properties of each layer base class.
#pragma once

#include "ref.hpp"

namespace replication {

/// Builds the table through the bound ReplicatedProperty and binds it in `globals` once all
/// keys are in; -1 with an exception set (and nothing bound) on failure.
int bind_properties_table(PyObject* globals);

}  // namespace replication
