// A function type for the module's own functions: the record's constructor, the checks and
// the default factories. They must look and bind like Python functions (settable
// __qualname__, method binding through __get__, inspect.signature), which built-in
// function objects do not.
#pragma once

#include "ref.hpp"

namespace replication {

/// Upper bound on a native function's parameter count.
inline constexpr Py_ssize_t kMaxParameters = 4;

/// What a native function is: its names, parameters and body. Lives in static storage.
struct FunctionSpec {
    const char* name;                  ///< __name__
    const char* qualname;              ///< __qualname__
    const char* doc;                   ///< __doc__, or nullptr for None
    const char* const* parameters;     ///< names, in declaration order
    Py_ssize_t parameter_count;        ///< at most kMaxParameters
    bool positional_only;              ///< parameters cannot be passed by keyword
    /// The body: receives the function's globals and exactly parameter_count bound arguments;
    /// returns a new reference, or null with an exception set.
    PyObject* (*body)(PyObject* globals, PyObject* const* arguments);
};

/// Readies the function type and what binding its functions as methods needs; -1 with an
/// exception set on failure. Idempotent within a runtime.
int ready_native_function_type();

/// Releases what ready_native_function_type() made, once no function uses it.
void release_native_function_type();
/// Forgets the function type once the runtime it was readied in has ended, so the next runtime
/// readies its own. Calls no Python API.
void forget_native_function_type() noexcept;

/// A new function object for `spec` whose globals are `globals` (the module's namespace); it
/// holds the owner of the shared objects, so it can be called for as long as it lives.
Ref make_native_function(const FunctionSpec& spec, PyObject* globals);

/// Whether `object` is one of the module's function objects made for `spec`.
bool is_native_function_for(PyObject* object, const FunctionSpec& spec);

}  // namespace replication
