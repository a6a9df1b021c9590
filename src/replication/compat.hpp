// The few places where the supported CPython versions (3.6 on) differ, and where a build
// against the limited API (Py_LIMITED_API, one abi3 binary for 3.12 and later) must use
// functions instead of the full API's macros and private calls.
#pragma once

#include "ref.hpp"

#include <structmember.h>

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
#define REPLICATION_TPFLAGS_METHOD_DESCRIPTOR Py_TPFLAGS_METHOD_DESCRIPTOR
#else
#define REPLICATION_HAS_VECTORCALL 0
#define REPLICATION_TPFLAGS_METHOD_DESCRIPTOR 0
#endif

// The native function type is a heap type made by PyType_FromSpec on every version, the
// only kind of type the limited API can make. Where its instances keep their vectorcall
// pointer: the limited API can tell PyType_FromSpec only through a member of a reserved name
// (which also shows as a read-only attribute); the full API sets the offset and the flag on
// the type once made (complete_function_type), on every version alike.
#if REPLICATION_LIMITED_API
#define REPLICATION_LAYOUT_MEMBER(name, offset) \
    {const_cast<char*>(name), T_PYSSIZET, offset, READONLY, nullptr},
#define REPLICATION_SPEC_TPFLAGS_VECTORCALL Py_TPFLAGS_HAVE_VECTORCALL
#else
#define REPLICATION_LAYOUT_MEMBER(name, offset)
#define REPLICATION_SPEC_TPFLAGS_VECTORCALL 0
#endif

// Like a static type, the function type is immutable and cannot be instantiated from Python:
// flags from 3.10 on; before, complete_function_type removes the inherited tp_new, and the
// type stays mutable.
#if PY_VERSION_HEX >= 0x030A0000
#define REPLICATION_TPFLAGS_IMMUTABLE_UNINSTANTIABLE \
    (Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION)
#else
#define REPLICATION_TPFLAGS_IMMUTABLE_UNINSTANTIABLE 0
#endif

// 3.12+ refuses the module in subinterpreters itself when the module says so.
#if PY_VERSION_HEX >= 0x030C0000
#define REPLICATION_HAS_MULTIPLE_INTERPRETERS_SLOT 1
#else
#define REPLICATION_HAS_MULTIPLE_INTERPRETERS_SLOT 0
#endif

namespace replication::compat {

#if REPLICATION_HAS_VECTORCALL
using VectorcallFunction = vectorcallfunc;
#else
using VectorcallFunction = void*;  // nothing calls through it before 3.8
#endif

/// Where a heap type's instances keep their vectorcall pointer, attribute dict and weak
/// reference list.
struct InstanceLayout {
    Py_ssize_t vectorcall_offset;
    Py_ssize_t dict_offset;
    Py_ssize_t weaklist_offset;
};

/// Sets on the function type, once made, what its spec cannot say outside the limited API or
/// on older versions; -1 with an exception set on failure.
inline int complete_function_type(PyTypeObject* type, const InstanceLayout& layout) {
#if PY_VERSION_HEX < 0x03090000
    // PyType_FromSpec binds the type's own __module__ over the instances' __module__ member;
    // the member goes back, as 3.9+ leaves it.
    for (PyMemberDef* member = type->tp_members; member != nullptr && member->name != nullptr;
         ++member) {
        if (std::strcmp(member->name, "__module__") == 0) {
            Ref descriptor = Ref::steal(PyDescr_NewMember(type, member));
            if (!descriptor || PyDict_SetItemString(type->tp_dict, "__module__", descriptor.get()) < 0) {
                return -1;
            }
            PyType_Modified(type);
        }
    }
#endif
#if PY_VERSION_HEX < 0x030A0000
    type->tp_new = nullptr;  // a heap type inherits object's, and instances need their spec
#endif
#if !REPLICATION_LIMITED_API
    type->tp_dictoffset = layout.dict_offset;
    type->tp_weaklistoffset = layout.weaklist_offset;
#endif
#if REPLICATION_HAS_VECTORCALL && !REPLICATION_LIMITED_API
    type->tp_vectorcall_offset = layout.vectorcall_offset;
#if PY_VERSION_HEX >= 0x03090000
    type->tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
#else
    type->tp_flags |= _Py_TPFLAGS_HAVE_VECTORCALL;  // the provisional name of 3.8
#endif
#endif
    static_cast<void>(type);
    static_cast<void>(layout);
    return 0;
}

/// An instance of a heap type owns a reference to its type. PyObject_GC_New takes it from
/// 3.8 on; before, the allocating code does. Deallocation drops it on every version.
inline void own_type_reference(PyTypeObject* type) {
#if PY_VERSION_HEX < 0x03080000
    Py_INCREF(type);
#else
    static_cast<void>(type);
#endif
}

/// Which interpreter the module lives in, in a form no other interpreter of the same runtime
/// can share. 3.7+ numbers interpreters and never reuses a number within a runtime. 3.6 has
/// no numbers, and a new interpreter may get an ended one's state at the same address, so
/// there the identity is the interpreter's sys.modules dict, which the reference held here
/// keeps from being freed and its address reused. Nothing here is ever released: the
/// identity lasts as long as the runtime, and once that has ended no Python API may be called,
/// so forgetting it only drops the pointer.
class InterpreterIdentity {
public:
    bool known() const noexcept { return known_; }

    /// Remembers the running interpreter; -1 with an exception set on failure.
    int take_current() {
#if PY_VERSION_HEX >= 0x03070000
        const std::int64_t id = current_id();
        if (id == -1) {
            return -1;
        }
        id_ = id;
#else
        modules_ = new_reference(PyImport_GetModuleDict());
#endif
        known_ = true;
        return 0;
    }

    /// Whether the running interpreter is the one remembered.
    bool is_current() const {
#if PY_VERSION_HEX >= 0x03070000
        return known_ && current_id() == id_;
#else
        return known_ && PyImport_GetModuleDict() == modules_;
#endif
    }

private:
#if PY_VERSION_HEX >= 0x03070000
    static std::int64_t current_id() {
#if PY_VERSION_HEX >= 0x03090000
        return PyInterpreterState_GetID(PyInterpreterState_Get());
#else
        return PyInterpreterState_GetID(PyThreadState_Get()->interp);
#endif
    }
    std::int64_t id_ = 0;
#else
    PyObject* modules_ = nullptr;  ///< strong, and never released (see above)
#endif
    bool known_ = false;
};

/// Has `release` run while the running interpreter is cleared, with the C API still usable: from
/// a capsule stored under `key` in the interpreter's own dict, which the interpreter clears
/// after its modules (3.8+, full API). 3.6, 3.7 and the limited API offer no such place, and
/// there `release` never runs: what it would release is dropped with the runtime instead.
/// -1 with an exception set on failure.
inline int release_when_interpreter_is_cleared(const char* key, void (*release)()) {
#if PY_VERSION_HEX >= 0x03080000 && !REPLICATION_LIMITED_API
    struct Release {
        void (*function)();
    };
    static Release registered{nullptr};
    registered.function = release;
    PyObject* dict = PyInterpreterState_GetDict(PyThreadState_Get()->interp);  // borrowed
    if (dict == nullptr) {
        return 0;  // this interpreter keeps no dict: as on older versions
    }
    PyCapsule_Destructor run_release = [](PyObject* /*capsule*/) {
        if (registered.function != nullptr) {
            registered.function();
        }
    };
    Ref capsule = Ref::steal(PyCapsule_New(&registered, key, run_release));
    return capsule ? PyDict_SetItemString(dict, key, capsule.get()) : -1;
#else
    static_cast<void>(key);
    static_cast<void>(release);
    return 0;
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

/// Item `index` of a list, borrowed.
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

/// The class's attribute-assignment slot.
inline setattrofunc setattro_slot(PyTypeObject* type) {
#if REPLICATION_LIMITED_API
    return reinterpret_cast<setattrofunc>(PyType_GetSlot(type, Py_tp_setattro));
#else
    return type->tp_setattro;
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

/// Unpacking a non-iterable names the type from 3.7 on; 3.6 says the object is not iterable.
constexpr const char* kUnpackNonIterableFormat =
    PY_VERSION_HEX >= 0x03070000 ? "cannot unpack non-iterable %.200s object"
                                 : "'%.200s' object is not iterable";

/// After PyObject_GetIter(item) failed, gives the error that `a, b = item` raises instead:
/// for an object with neither __iter__ nor the sequence protocol, unpacking's own TypeError
/// naming the type; any other error stays as it is.
inline void reword_unpack_error(PyObject* item) {
    PyTypeObject* type = Py_TYPE(item);
#if REPLICATION_LIMITED_API
    // The type's C name is out of reach here, but the interpreter's own error for exactly
    // this case, "'<name>' object is not iterable", holds it.
    constexpr const char kPrefix[] = "'";
    constexpr const char kSuffix[] = "' object is not iterable";
    if (!PyErr_ExceptionMatches(PyExc_TypeError) || PyType_GetSlot(type, Py_tp_iter) != nullptr ||
        PySequence_Check(item)) {
        return;
    }
    PyObject* raised = PyErr_GetRaisedException();
    Ref text = Ref::steal(PyObject_Str(raised));
    Ref prefix = text ? Ref::steal(PyUnicode_FromString(kPrefix)) : Ref();
    Ref suffix = prefix ? Ref::steal(PyUnicode_FromString(kSuffix)) : Ref();
    const Py_ssize_t length = suffix ? PyUnicode_GetLength(text.get()) : -1;
    const Py_ssize_t name_end = length - static_cast<Py_ssize_t>(sizeof(kSuffix) - 1);
    if (name_end > 0 && PyUnicode_Tailmatch(text.get(), prefix.get(), 0, 1, -1) == 1 &&
        PyUnicode_Tailmatch(text.get(), suffix.get(), name_end, length, 1) == 1) {
        Ref name = Ref::steal(PyUnicode_Substring(text.get(), 1, name_end));
        if (name) {
            Py_DECREF(raised);
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %U object", name.get());
            return;
        }
    }
    PyErr_Clear();  // any failure above keeps the interpreter's own error
    PyErr_SetRaisedException(raised);
#else
    if (PyErr_ExceptionMatches(PyExc_TypeError) && type->tp_iter == nullptr &&
        !PySequence_Check(item)) {
        PyErr_Format(PyExc_TypeError, kUnpackNonIterableFormat, type->tp_name);
    }
#endif
}

/// The length that "too many values to unpack (expected 2, got N)" names: from 3.14 on, that
/// of an exact tuple, list or dict; -1 where the message names none. A limited-API binary
/// asks the running interpreter, which may be newer than the headers it was built with.
inline Py_ssize_t unpacked_length_to_report(PyObject* item) {
#if REPLICATION_LIMITED_API
    const bool names_length = Py_Version >= 0x030E0000;
#else
    constexpr bool names_length = PY_VERSION_HEX >= 0x030E0000;
#endif
    if (!names_length) {
        return -1;
    }
    if (PyTuple_CheckExact(item)) {
        return tuple_size(item);
    }
    if (PyList_CheckExact(item)) {
        return list_size(item);
    }
    if (PyDict_CheckExact(item)) {
        return PyDict_Size(item);
    }
    return -1;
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

/// hasattr()'s error for a name that is not a str; from 3.11 on it names the type.
constexpr const char* kHasattrNonStrFormat =
    PY_VERSION_HEX >= 0x030B0000 ? "attribute name must be string, not '%.200s'"
                                 : "hasattr(): attribute name must be string";

/// Raises hasattr()'s TypeError for `name`, which is not a str.
inline void raise_attribute_name_not_str(PyObject* name) {
#if REPLICATION_LIMITED_API
    // From 3.11 on, every attribute lookup refuses such a name with hasattr's own error, and
    // only the interpreter can name the type as that error does.
    Py_XDECREF(PyObject_GetAttr(Py_None, name));
#else
    PyErr_Format(PyExc_TypeError, kHasattrNonStrFormat, Py_TYPE(name)->tp_name);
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

/// `function` bound to `instance`, the method object a Python function's __get__ makes.
inline PyObject* new_bound_method(PyObject* function, PyObject* instance) {
#if REPLICATION_LIMITED_API
    // The method type is reachable only from Python: types.MethodType.
    Ref types = Ref::steal(PyImport_ImportModule("types"));
    Ref method_type = types ? Ref::steal(PyObject_GetAttrString(types.get(), "MethodType")) : Ref();
    PyObject* arguments[] = {function, instance};
    return method_type ? call_positional(method_type.get(), arguments, 2) : nullptr;
#else
    return PyMethod_New(function, instance);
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

// ---- what the fast paths read of a class -------------------------------------------------

/// The attribute `name` (a str) as the classes of `type`'s MRO hold it, borrowed, or null when
/// none does: the dictionary walk of attribute lookup, which runs no Python code and raises
/// nothing. The private call is present in every supported version; a limited-API build has
/// no such walk and always gets null, so the fast paths that rely on it are never taken.
inline PyObject* find_in_mro(PyTypeObject* type, PyObject* name) {
#if REPLICATION_LIMITED_API
    static_cast<void>(type);
    static_cast<void>(name);
    return nullptr;
#else
    return _PyType_Lookup(type, name);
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

/// Python functions have __annotate__, which makes __annotations__ on demand, from 3.14 on.
/// REPLICATION_HAS_ANNOTATE: the binary may run where they do (built for 3.14+, or for the
/// limited API, which serves every later release too); functions_have_annotate(): they do
/// where it runs, which a limited-API binary asks the running interpreter.
#if PY_VERSION_HEX >= 0x030E0000 || REPLICATION_LIMITED_API
#define REPLICATION_HAS_ANNOTATE 1
#else
#define REPLICATION_HAS_ANNOTATE 0
#endif

inline bool functions_have_annotate() {
#if REPLICATION_LIMITED_API
    return Py_Version >= 0x030E0000;
#else
    return REPLICATION_HAS_ANNOTATE != 0;
#endif
}

/// The error for an __annotate__ that returns `made`, which is no dict; 3.15 rewords it and
/// names the type module-qualified (%T).
inline void raise_annotate_non_dict(PyObject* made) {
    PyTypeObject* type = Py_TYPE(made);
#if REPLICATION_LIMITED_API
    // The running interpreter formats %T (3.13+): the module-qualified name, which is a static
    // type's C name; a class's C name is its __name__.
    if (Py_Version >= 0x030F0000) {
        PyErr_Format(PyExc_TypeError, "__annotate__() must return a dict, not %T", made);
    } else if (!(PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE)) {
        PyErr_Format(PyExc_TypeError, "__annotate__ returned non-dict of type '%T'", made);
    } else {
        Ref name = Ref::steal(PyType_GetName(type));
        if (name) {
            PyErr_Format(PyExc_TypeError, "__annotate__ returned non-dict of type '%U'",
                         name.get());
        }
    }
#elif PY_VERSION_HEX >= 0x030F0000
    static_cast<void>(type);
    PyErr_Format(PyExc_TypeError, "__annotate__() must return a dict, not %T", made);
#else
    PyErr_Format(PyExc_TypeError, "__annotate__ returned non-dict of type '%.100s'",
                 type->tp_name);
#endif
}

/// Argument errors name the function by its qualified name from 3.10 on, as Python functions do.
constexpr bool kArgumentErrorsUseQualname = PY_VERSION_HEX >= 0x030A0000;

}  // namespace replication::compat
