// The replicated-property record and the maps between layer base classes and replica classes.
#pragma once

#include "class_lookup.hpp"

namespace replication {

/// Builds BASE_TO_REPLICA_MAP and then REPLICA_TO_BASE_MAP in the namespace `globals`;
/// -1 with an exception set on failure.
int bind_class_maps(PyObject* globals);

/// Creates the class ReplicatedProperty and binds it in `globals`.
int bind_replicated_property(PyObject* globals);

/// record_class(name, type, default): a new record; null with an exception set on failure.
/// `lookups` remembers what was found of the record class from one record to the next.
Ref make_record(PyObject* record_class, PyObject* name, PyObject* type, PyObject* default_,
                CodeFreeLookups& lookups);

/// Forgets the record class found to be made by the module's constructor, once the runtime
/// that made it has ended. Calls no Python API.
void forget_record_class() noexcept;

}  // namespace replication
