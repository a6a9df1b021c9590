// The few places where the supported CPython versions (3.6 to 3.13) differ.
#pragma once

#include "ref.hpp"

#include <cstdint>

// PyMODINIT_FUNC carries no export attribute before 3.9, and the build hides every symbol.
#define REPLICATION_EXPORT __attribute__((visibility("default")))

// Vectorcall (3.8+) lets the interpreter call native functions without packing a tuple.
#if PY_VERSION_HEX >= 0x03080000
#define REPLICATION_HAS_VECTORCALL 1
#if PY_VERSION_HEX >= 0x03090000
#define REPLICATION_TPFLAGS_VECTORCALL Py_TPFLAGS_HAVE_VECTORCALL
#else
#define REPLICATION_TPFLAGS_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL
#endif
#define REPLICATION_TPFLAGS_METHOD_DESCRIPTOR Py_TPFLAGS_METHOD_DESCRIPTOR
#else
#define REPLICATION_HAS_VECTORCALL 0
#define REPLICATION_TPFLAGS_VECTORCALL 0
#define REPLICATION_TPFLAGS_METHOD_DESCRIPTOR 0
#endif

// 3.12+ refuses the module in subinterpreters itself when the module says so.
#if PY_VERSION_HEX >= 0x030C0000
#define REPLICATION_HAS_MULTIPLE_INTERPRETERS_SLOT 1
#else
#define REPLICATION_HAS_MULTIPLE_INTERPRETERS_SLOT 0
#endif

namespace replication::compat {

/// Identifies the running interpreter; 3.6 has no interpreter IDs, so it uses the state's address.
inline std::int64_t current_interpreter_id() {
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_GetID(PyInterpreterState_Get());
#elif PY_VERSION_HEX >= 0x03070000
    return PyInterpreterState_GetID(PyThreadState_Get()->interp);
#else
    return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(PyThreadState_Get()->interp));
#endif
}

/// A dict with room for `size` entries. The presizing call is private but present in every
/// supported version.
inline PyObject* new_dict_with_room(Py_ssize_t size) { return _PyDict_NewPresized(size); }

/// Unpacking a non-iterable names the type from 3.7 on; 3.6 says the object is not iterable.
constexpr const char* kUnpackNonIterableFormat =
    PY_VERSION_HEX >= 0x03070000 ? "cannot unpack non-iterable %.200s object"
                                 : "'%.200s' object is not iterable";

/// Calls `callable` with `nargs` positional arguments, without a tuple where the
/// interpreter can (3.8+).
inline PyObject* call_positional(PyObject* callable, PyObject* const* args, Py_ssize_t nargs) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(callable, args, static_cast<size_t>(nargs), nullptr);
#elif PY_VERSION_HEX >= 0x03080000
    return _PyObject_Vectorcall(callable, args, static_cast<size_t>(nargs), nullptr);
#else
    PyObject* tuple = PyTuple_New(nargs);
    if (tuple == nullptr) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple, i, args[i]);
    }
    PyObject* result = PyObject_Call(callable, tuple, nullptr);
    Py_DECREF(tuple);
    return result;
#endif
}

/// hasattr()'s error for a name that is not a str; from 3.11 on it names the type.
constexpr const char* kHasattrNonStrFormat =
    PY_VERSION_HEX >= 0x030B0000 ? "attribute name must be string, not '%.200s'"
                                 : "hasattr(): attribute name must be string";

/// Calls the method `name` of `self` with `nargs` further positional arguments, which follow
/// `self` in `args`; 3.9+ does it without a bound-method object.
inline PyObject* call_method_positional(PyObject* name, PyObject* const* args, Py_ssize_t nargs) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_VectorcallMethod(name, args, static_cast<size_t>(nargs + 1), nullptr);
#else
    PyObject* method = PyObject_GetAttr(args[0], name);
    if (method == nullptr) {
        return nullptr;
    }
    PyObject* result = call_positional(method, args + 1, nargs);
    Py_DECREF(method);
    return result;
#endif
}

/// Argument errors name the function by its qualified name from 3.10 on, as Python functions do.
constexpr bool kArgumentErrorsUseQualname = PY_VERSION_HEX >= 0x030A0000;

}  // namespace replication::compat
