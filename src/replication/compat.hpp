// Version and ABI switches only: each place where the supported CPython versions (3.6 on) or
// a build against the limited API (Py_LIMITED_API, one abi3 binary for 3.12 and later) differ,
// as a small named function or constant. What the code does with them lives elsewhere.
#pragma once

#include "ref.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef Py_LIMITED_API
#define REPLICATION_LIMITED_API 1
#else
#define REPLICATION_LIMITED_API 0
#endif

// PyMODINIT_FUNC carries no export attribute before 3.9, and the build hides every symbol.
#define REPLICATION_EXPORT __attribute__((visibility("default")))

// Vectorcall (3.8+) lets the interpreter call native functions without packing a tuple.
#if PY_VERSION_HEX >= 0x03080000
#define REPLICATION_HAS_VECTORCALL 1
#else
#define REPLICATION_HAS_VECTORCALL 0
#endif

// Before 3.10 a heap type cannot be made immutable, so the function type is a static type
// there; from 3.10 on (and in the limited API, built from 3.12 on) it is an immutable heap type.
#if PY_VERSION_HEX < 0x030A0000 && !REPLICATION_LIMITED_API
#define REPLICATION_STATIC_FUNCTION_TYPE 1
#else
#define REPLICATION_STATIC_FUNCTION_TYPE 0
#endif

// A free-threaded build (3.13+, Py_GIL_DISABLED): threads run Python code in parallel.
#ifdef Py_GIL_DISABLED
#define REPLICATION_FREE_THREADED 1
#else
#define REPLICATION_FREE_THREADED 0
#endif

// 3.12+ refuses the module in subinterpreters itself when the module says so. A free-threaded
// build enforces that for every subinterpreter, so there the module leaves it unsaid and
// refuses them with its own ImportError, as the other builds do for the ones that do not.
#if PY_VERSION_HEX >= 0x030C0000 && !REPLICATION_FREE_THREADED
#define REPLICATION_HAS_MULTIPLE_INTERPRETERS_SLOT 1
#else
#define REPLICATION_HAS_MULTIPLE_INTERPRETERS_SLOT 0
#endif

// A free-threaded build would turn the GIL on for a module that does not declare it can run
// without it (3.13+).
#if REPLICATION_FREE_THREADED
#define REPLICATION_DECLARES_NO_GIL 1
#else
#define REPLICATION_DECLARES_NO_GIL 0
#endif

// The object's critical section (3.13+; nothing where a GIL serialises the threads): another
// thread's change of a list, dict or function waits while it is held. Only for code that runs
// no Python code and blocks on nothing in between.
#if PY_VERSION_HEX >= 0x030D0000 && !REPLICATION_LIMITED_API
#define REPLICATION_BEGIN_CRITICAL_SECTION(object) Py_BEGIN_CRITICAL_SECTION(object)
#define REPLICATION_END_CRITICAL_SECTION() Py_END_CRITICAL_SECTION()
#else
#define REPLICATION_BEGIN_CRITICAL_SECTION(object) {
#define REPLICATION_END_CRITICAL_SECTION() }
#endif

namespace replication::compat {

constexpr bool kLimitedApi = REPLICATION_LIMITED_API != 0;
constexpr bool kFreeThreaded = REPLICATION_FREE_THREADED != 0;

/// The interpreter's version where the binary runs: a limited-API binary serves releases newer
/// than the headers it was built with, so it asks the running interpreter.
inline unsigned long running_version() {
#if REPLICATION_LIMITED_API
    return Py_Version;
#else
    return PY_VERSION_HEX;
#endif
}

// ---- interpreters -------------------------------------------------------------------------

/// 3.7+ numbers interpreters and never reuses a number within a runtime; 3.6 has no numbers.
constexpr bool kInterpretersHaveIds = PY_VERSION_HEX >= 0x03070000;

/// The running interpreter's number; only where kInterpretersHaveIds.
inline std::int64_t current_interpreter_id() {
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_GetID(PyInterpreterState_Get());
#elif PY_VERSION_HEX >= 0x03070000
    return PyInterpreterState_GetID(PyThreadState_Get()->interp);
#else
    return -1;
#endif
}

/// The running interpreter's own dict, which it clears after its modules (3.8+, in the
/// limited API too), borrowed; null where there is none.
inline PyObject* interpreter_dict() {
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_GetDict(PyInterpreterState_Get());
#elif PY_VERSION_HEX >= 0x03080000
    return PyInterpreterState_GetDict(PyThreadState_Get()->interp);
#else
    return nullptr;
#endif
}

// ---- tuples, lists and str: macros in the full API, functions in the limited API -------------
// The callers have checked the type (exact tuple or list, str) and the index.

/// The size of a tuple.
inline Py_ssize_t tuple_size(PyObject* tuple) {
#if REPLICATION_LIMITED_API
    return PyTuple_Size(tuple);
#else
    return PyTuple_GET_SIZE(tuple);
#endif
}

/// Item `index` of a tuple, borrowed.
inline PyObject* tuple_item(PyObject* tuple, Py_ssize_t index) {
#if REPLICATION_LIMITED_API
    return PyTuple_GetItem(tuple, index);
#else
    return PyTuple_GET_ITEM(tuple, index);
#endif
}

/// Fills the empty slot `index` of a tuple just made with `item`, taking its reference.
inline void tuple_fill(PyObject* tuple, Py_ssize_t index, PyObject* item) {
#if REPLICATION_LIMITED_API
    PyTuple_SetItem(tuple, index, item);  // cannot fail on an index inside a new tuple
#else
    PyTuple_SET_ITEM(tuple, index, item);
#endif
}

/// The size of a list.
inline Py_ssize_t list_size(PyObject* list) {
#if REPLICATION_LIMITED_API
    return PyList_Size(list);
#else
    return PyList_GET_SIZE(list);
#endif
}

/// Item `index` of a list as a new reference, or null (no exception) past its end. Where
/// another thread may replace the item and free it, the list hands out the reference itself.
inline PyObject* list_item_ref(PyObject* list, Py_ssize_t index) {
#if REPLICATION_FREE_THREADED
    PyObject* item = PyList_GetItemRef(list, index);
    if (item == nullptr) {
        PyErr_Clear();  // only an index past the end, which another thread may have made
    }
    return item;
#elif REPLICATION_LIMITED_API
    PyObject* item = index < PyList_Size(list) ? PyList_GetItem(list, index) : nullptr;
    Py_XINCREF(item);
    return item;
#else
    if (index >= PyList_GET_SIZE(list)) {
        return nullptr;
    }
    return new_reference(PyList_GET_ITEM(list, index));
#endif
}

/// Item `index` of a list, borrowed; only where the list cannot change meanwhile (its own
/// critical section held, or a GIL).
inline PyObject* list_item(PyObject* list, Py_ssize_t index) {
#if REPLICATION_LIMITED_API
    return PyList_GetItem(list, index);
#else
    return PyList_GET_ITEM(list, index);
#endif
}

/// Fills the empty slot `index` of a list just made with `item`, taking its reference.
inline void list_fill(PyObject* list, Py_ssize_t index, PyObject* item) {
#if REPLICATION_LIMITED_API
    PyList_SetItem(list, index, item);  // cannot fail on an index inside a new list
#else
    PyList_SET_ITEM(list, index, item);
#endif
}

/// The length of a str, in code points.
inline Py_ssize_t str_length(PyObject* text) {
#if REPLICATION_LIMITED_API
    return PyUnicode_GetLength(text);
#else
    return PyUnicode_GET_LENGTH(text);
#endif
}

/// Code point `index` of a str.
inline Py_UCS4 str_char(PyObject* text, Py_ssize_t index) {
#if REPLICATION_LIMITED_API
    return PyUnicode_ReadChar(text, index);
#else
    return PyUnicode_READ_CHAR(text, index);
#endif
}

/// A new str holding the `length` ASCII characters at `text`: copied straight into a new
/// compact str where the layout is known, skipping the UTF-8 decoder.
inline PyObject* new_ascii_str(const char* text, Py_ssize_t length) {
#if REPLICATION_LIMITED_API
    return PyUnicode_FromStringAndSize(text, length);
#else
    PyObject* result = PyUnicode_New(length, 127);
    if (result != nullptr && length > 0) {
        std::memcpy(PyUnicode_1BYTE_DATA(result), text, static_cast<std::size_t>(length));
    }
    return result;
#endif
}

/// A dict with room for `size` entries. The presizing call is private (present in every
/// version, outside the limited API, where a dict grows as it fills).
inline PyObject* new_dict_with_room(Py_ssize_t size) {
#if REPLICATION_LIMITED_API
    static_cast<void>(size);
    return PyDict_New();
#else
    return _PyDict_NewPresized(size);
#endif
}

/// dict[key] as a new reference: 1 found, 0 absent (null, no exception), -1 with an exception.
/// Where another thread may replace the value and free it, the dict hands out the reference.
inline int dict_get_ref(PyObject* dict, PyObject* key, PyObject** result) {
#if REPLICATION_FREE_THREADED
    return PyDict_GetItemRef(dict, key, result);
#else
    *result = PyDict_GetItemWithError(dict, key);
    if (*result != nullptr) {
        Py_INCREF(*result);
        return 1;
    }
    return PyErr_Occurred() ? -1 : 0;
#endif
}

/// A lock for state filled lazily that several threads may fill at once; nothing where the GIL
/// serialises them. Never held across code that may run Python code.
class Mutex {
public:
    void lock() {
#if REPLICATION_FREE_THREADED
        PyMutex_Lock(&mutex_);
#endif
    }
    void unlock() {
#if REPLICATION_FREE_THREADED
        PyMutex_Unlock(&mutex_);
#endif
    }

private:
#if REPLICATION_FREE_THREADED
    PyMutex mutex_ = {0};
#endif
};

/// Holds a Mutex for a scope.
class MutexLock {
public:
    explicit MutexLock(Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;
    ~MutexLock() { mutex_.unlock(); }

private:
    Mutex& mutex_;
};

// ---- a class's slots -----------------------------------------------------------------------

/// The class's attribute-assignment slot.
inline setattrofunc setattro_slot(PyTypeObject* type) {
#if REPLICATION_LIMITED_API
    return reinterpret_cast<setattrofunc>(PyType_GetSlot(type, Py_tp_setattro));
#else
    return type->tp_setattro;
#endif
}

/// The class's __new__ slot.
inline newfunc new_slot(PyTypeObject* type) {
#if REPLICATION_LIMITED_API
    return reinterpret_cast<newfunc>(PyType_GetSlot(type, Py_tp_new));
#else
    return type->tp_new;
#endif
}

/// The class's __init__ slot.
inline initproc init_slot(PyTypeObject* type) {
#if REPLICATION_LIMITED_API
    return reinterpret_cast<initproc>(PyType_GetSlot(type, Py_tp_init));
#else
    return type->tp_init;
#endif
}

/// The class's __iter__ slot.
inline getiterfunc iter_slot(PyTypeObject* type) {
#if REPLICATION_LIMITED_API
    return reinterpret_cast<getiterfunc>(PyType_GetSlot(type, Py_tp_iter));
#else
    return type->tp_iter;
#endif
}

/// A heap type made from `spec`, or null with the exception set: 3.11 to 3.13 return null
/// without one when they cannot allocate the copy of the type's name, a MemoryError here.
inline PyObject* type_from_spec(PyType_Spec* spec) {
    PyObject* type = PyType_FromSpec(spec);
    if (type == nullptr && !PyErr_Occurred()) {
        PyErr_NoMemory();
    }
    return type;
}

// ---- a class's dictionaries ----------------------------------------------------------------

/// Whether a version tag names one state of one class for the life of the interpreter (3.11+).
/// Before 3.11, sys._clear_type_cache() starts the count again, and any code's lookups can then
/// steer a changed class (or any other) back to a tag it had before: there a tag vouches for
/// nothing.
constexpr bool kVersionTagsAreNeverGivenOutAgain = PY_VERSION_HEX >= 0x030B0000;

/// Whether the build reads a class's MRO dictionaries itself and remembers what it found under
/// the class's version tag: the private walk of attribute lookup and the tag are outside the
/// limited API, a tag must never be given out again, and a free-threaded build needs the
/// walk's strong result (3.14+), since another thread may free a borrowed one.
constexpr bool kCanWalkTypeDicts = !kLimitedApi && kVersionTagsAreNeverGivenOutAgain &&
                                   (!kFreeThreaded || PY_VERSION_HEX >= 0x030E0000);

/// The attribute `name` (an exact str) as the classes of `type`'s MRO hold it, or null when
/// none does: the dictionary walk of attribute lookup. Only where kCanWalkTypeDicts.
inline Ref find_in_mro(PyTypeObject* type, PyObject* name) {
#if REPLICATION_LIMITED_API
    static_cast<void>(type);
    static_cast<void>(name);
    return {};
#elif REPLICATION_FREE_THREADED && PY_VERSION_HEX >= 0x030E0000
    return Ref::steal(_PyType_LookupRef(type, name));
#else
    return Ref::borrow(_PyType_Lookup(type, name));
#endif
}

/// The class's own dict, or null. From 3.12 on a static builtin type keeps its dict in the
/// interpreter rather than in tp_dict, and PyType_GetDict reaches both kinds. Only where
/// kCanWalkTypeDicts.
inline Ref type_dict(PyTypeObject* type) {
#if REPLICATION_LIMITED_API
    static_cast<void>(type);
    return {};
#elif PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyType_GetDict(type));
#else
    return Ref::borrow(type->tp_dict);
#endif
}

/// The class's MRO tuple (null before the class is ready). Held: a free-threaded build can
/// replace and free it once this thread waits on a lock. Only where kCanWalkTypeDicts.
inline Ref type_mro(PyTypeObject* type) {
#if REPLICATION_LIMITED_API
    static_cast<void>(type);
    return {};
#else
    return Ref::borrow(type->tp_mro);
#endif
}

/// The class's version tag: a number that changes whenever the class or a class of its MRO is
/// changed and is never given to another class of the interpreter; 0 where it has none that
/// is valid (before 3.13 a flag says so). Only where kCanWalkTypeDicts.
inline unsigned int type_version(PyTypeObject* type) {
#if REPLICATION_LIMITED_API
    static_cast<void>(type);
    return 0;
#elif PY_VERSION_HEX >= 0x030D0000
    return __atomic_load_n(&type->tp_version_tag, __ATOMIC_RELAXED);  // other threads set it
#else
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0 ? type->tp_version_tag : 0;
#endif
}

/// Gives the class a version tag without a lookup (3.12+): whether it has one now. Where that
/// is not offered, a lookup gives it one (see class_lookup.cpp).
constexpr bool kCanAssignVersionTags = !kLimitedApi && PY_VERSION_HEX >= 0x030C0000;
inline bool assign_version_tag(PyTypeObject* type) {
#if !REPLICATION_LIMITED_API && PY_VERSION_HEX >= 0x030C0000
    return PyUnstable_Type_AssignVersionTag(type) != 0;
#else
    static_cast<void>(type);
    return false;
#endif
}

/// Whether the build can tell an immortal object, which the interpreter frees only when it
/// ends (3.14+, outside the limited API): until then its address names it alone.
constexpr bool kCanTellImmortalObjects = !kLimitedApi && PY_VERSION_HEX >= 0x030E0000;
inline bool is_immortal(PyObject* object) {
#if !REPLICATION_LIMITED_API && PY_VERSION_HEX >= 0x030E0000
    return PyUnstable_IsImmortal(object) != 0;
#else
    static_cast<void>(object);
    return false;
#endif
}

// ---- calls ---------------------------------------------------------------------------------

/// A class can have a call of its own (its tp_vectorcall slot), which calling the class takes
/// instead of its metaclass's call slot, type.__call__: from 3.9 on, outside the limited API.
constexpr bool kClassesTakeTheirOwnCall = !kLimitedApi && PY_VERSION_HEX >= 0x03090000;

/// The signature of such a call: the vectorcall protocol's.
using ClassCall = PyObject* (*)(PyObject* callable, PyObject* const* args, size_t nargsf,
                                PyObject* kwnames);

/// Gives the class `type` the call `own`, where kClassesTakeTheirOwnCall; else does nothing.
inline void set_class_call(PyTypeObject* type, ClassCall own) {
#if !REPLICATION_LIMITED_API && PY_VERSION_HEX >= 0x03090000
    type->tp_vectorcall = own;
#else
    static_cast<void>(type);
    static_cast<void>(own);
#endif
}

/// What calling `callable` does without a call of its own: its type's call slot, with the
/// arguments packed. Only where kClassesTakeTheirOwnCall.
inline PyObject* call_slot_of_type(PyObject* callable, PyObject* args, PyObject* kwargs) {
#if !REPLICATION_LIMITED_API
    return Py_TYPE(callable)->tp_call(callable, args, kwargs);
#else
    static_cast<void>(callable);
    static_cast<void>(args);
    static_cast<void>(kwargs);
    return nullptr;
#endif
}

/// The positional argument count of a vectorcall's nargsf (its flag bit taken off).
constexpr Py_ssize_t vectorcall_nargs(size_t nargsf) {
    return static_cast<Py_ssize_t>(nargsf & ~(size_t{1} << (8 * sizeof(size_t) - 1)));
}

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
        tuple_fill(tuple, i, new_reference(args[i]));
    }
    PyObject* result = PyObject_Call(callable, tuple, nullptr);
    Py_DECREF(tuple);
    return result;
#endif
}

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

/// The limited API reaches the bound-method type only from Python, as types.MethodType.
constexpr bool kBindsThroughMethodType = kLimitedApi;

/// `function` bound to `instance`, the method object a Python function's __get__ makes.
/// `method_type` is types.MethodType where kBindsThroughMethodType, else unused.
inline PyObject* new_bound_method(PyObject* function, PyObject* instance, PyObject* method_type) {
#if REPLICATION_LIMITED_API
    PyObject* arguments[] = {function, instance};
    return call_positional(method_type, arguments, 2);
#else
    static_cast<void>(method_type);
    return PyMethod_New(function, instance);
#endif
}

/// Whether the object's class takes the generic attribute lookup, and the build calls that
/// lookup directly for it (3.14+, outside the limited API), skipping PyObject_GetAttr's
/// dispatch. A failure's AttributeError then lacks the name and object that PyObject_GetAttr
/// gives it, which the caller adds.
inline bool takes_the_generic_lookup(PyObject* object) {
#if !REPLICATION_LIMITED_API && PY_VERSION_HEX >= 0x030E0000
    return Py_TYPE(object)->tp_getattro == PyObject_GenericGetAttr;
#else
    static_cast<void>(object);
    return false;
#endif
}

/// getattr(object, name) where a missing attribute is no error: 1 with a new reference in
/// `result`; 0 with null and no exception where getattr would raise AttributeError; -1 with
/// any other exception. The interpreter's own call (3.7+) skips making the AttributeError.
inline int lookup_optional_attribute(PyObject* object, PyObject* name, PyObject** result) {
#if !REPLICATION_LIMITED_API && PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(object, name, result);
#elif !REPLICATION_LIMITED_API && PY_VERSION_HEX >= 0x03070000
    return _PyObject_LookupAttr(object, name, result);
#else
    *result = PyObject_GetAttr(object, name);
    if (*result != nullptr) {
        return 1;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return -1;
    }
    PyErr_Clear();
    return 0;
#endif
}

/// Lets the interpreter leave the reference count of an object alone where it can (a
/// free-threaded 3.14 or later): the object is then freed by the collector alone. A tracked
/// object only.
inline void use_deferred_reference_counting(PyObject* object) {
#if REPLICATION_FREE_THREADED && PY_VERSION_HEX >= 0x030E0000 && !REPLICATION_LIMITED_API
    static_cast<void>(PyUnstable_Object_EnableDeferredRefcount(object));
#else
    static_cast<void>(object);
#endif
}

// ---- what Python functions offer where the binary runs ----------------------------------------

/// Python functions have __annotate__, which makes __annotations__ on demand, from 3.14 on.
inline bool functions_have_annotate() { return running_version() >= 0x030E0000; }

}  // namespace replication::compat
