// The module's lifecycle: which interpreter owns the module in this runtime, what that
// interpreter holds (the executed module object and the owner of the objects the module's
// functions share), their release while the owner is cleared, and the reset once the runtime
// has ended.
#pragma once

#include "ref.hpp"

namespace replication::lifecycle {

/// The objects the module's functions share (interned names, the function type, ...), made by
/// the units that use them and released together once nothing uses them any more.
struct SharedObjects {
    int (*make)();              ///< makes whatever is missing; -1 with an exception set
    void (*release)();          ///< releases them all, the C API still usable
    void (*forget)() noexcept;  ///< drops every pointer once the runtime has ended; no C API
};

/// Makes the running interpreter the module's owner for this runtime, or checks that it is
/// (ImportError for any other interpreter); the first call of a runtime registers what runs
/// when the owner and the runtime end. -1 with an exception set on failure.
int claim_for_current_interpreter(const SharedObjects& shared);

/// The module object executed in this runtime, or null, in `module`: once another thread's
/// execution of it has ended. -1 with the ImportError when this thread is executing it.
int executed_module(Ref& module);

/// Records `module` as the executed module and makes the shared objects, once another thread's
/// execution has ended: 0 when the import sequence is to run; 1 when `module` is the one
/// executed already (nothing is to run); -1 with the RuntimeError for another module object,
/// which leaves the executed one untouched, or with the ImportError for the thread executing
/// it; -2 with an exception set on a failure after the record, which forget_failed_execution()
/// undoes.
int begin_execution(PyObject* module);

/// Marks the execution begun as finished: the module is complete.
void end_execution();

/// Forgets the module whose execution failed, so that a later import starts over.
void forget_failed_execution();

/// The object that owns the shared objects, borrowed; valid from begin_execution() on. Every
/// function holds a reference to it, so that what a function uses lives as long as it does,
/// whenever it is called.
PyObject* shared_objects_owner();

}  // namespace replication::lifecycle
