#include "native_function.hpp"

#include "compat.hpp"
#include "interpreter_messages.hpp"
#include "lifecycle.hpp"
#include "support.hpp"

#include <structmember.h>

#include <cstddef>
#include <utility>

namespace replication {
namespace {

#if REPLICATION_HAS_VECTORCALL
using VectorcallFunction = vectorcallfunc;
#else
using VectorcallFunction = void*;  // nothing calls through it before 3.8
#endif

struct NativeFunction {
    PyObject_HEAD
    VectorcallFunction vectorcall;
    const FunctionSpec* spec;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* globals;      ///< the module's namespace; always a dict
    PyObject* annotations;  ///< __annotations__, made empty (or by __annotate__) on first read
    PyObject* annotate;     ///< __annotate__ where functions have it; null reads as None
    PyObject* dict;         ///< attribute dict (__dict__), made on first use
    PyObject* weakrefs;     ///< weak reference list
    PyObject* shared;       ///< the owner of the interned names and types the function uses
};

NativeFunction* as_function(PyObject* self) { return reinterpret_cast<NativeFunction*>(self); }

/// The function's field `field`, as a new reference (null stays null). Read under the
/// function's critical section: another thread may replace the field and free what it held.
Ref read_field(PyObject* self, PyObject* NativeFunction::*field) {
    Ref value;
    REPLICATION_BEGIN_CRITICAL_SECTION(self);
    value = Ref::borrow(as_function(self)->*field);
    REPLICATION_END_CRITICAL_SECTION();
    return value;
}

/// Stores `value` (a reference it takes over, or null) in the function's field `field`; what
/// the field held is dropped once the critical section is left, as its release may run code.
void replace_field(PyObject* self, PyObject* NativeFunction::*field, PyObject* value) {
    PyObject* previous;
    REPLICATION_BEGIN_CRITICAL_SECTION(self);
    previous = std::exchange(as_function(self)->*field, value);
    REPLICATION_END_CRITICAL_SECTION();
    Py_XDECREF(previous);
}

/// Stores two fields at once, as one change that no other thread sees half made (a Python
/// function's __annotations__ and __annotate__ change together so), taking both references.
void replace_fields(PyObject* self, PyObject* NativeFunction::*first, PyObject* first_value,
                    PyObject* NativeFunction::*second, PyObject* second_value) {
    PyObject* first_previous;
    PyObject* second_previous;
    REPLICATION_BEGIN_CRITICAL_SECTION(self);
    first_previous = std::exchange(as_function(self)->*first, first_value);
    second_previous = std::exchange(as_function(self)->*second, second_value);
    REPLICATION_END_CRITICAL_SECTION();
    Py_XDECREF(first_previous);
    Py_XDECREF(second_previous);
}

/// The type, made once per runtime on first use (before 3.10, once per process); it belongs
/// to the shared objects.
PyTypeObject* g_native_function_type = nullptr;
/// types.MethodType, where the build binds methods through it.
PyObject* g_method_type = nullptr;

// ---- argument binding, with the messages Python gives for a bad call -------------------

/// The name argument errors give the function, held while the message is made.
Ref error_name(const NativeFunction* function) {
    auto* self = reinterpret_cast<PyObject*>(const_cast<NativeFunction*>(function));
    return read_field(self, messages::kArgumentErrorsUseQualname ? &NativeFunction::qualname
                                                                 : &NativeFunction::name);
}

int too_many_positional(const NativeFunction* function, Py_ssize_t given) {
    const Py_ssize_t expected = function->spec->parameter_count;
    PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given",
                 error_name(function).get(), expected, expected == 1 ? "" : "s", given,
                 given == 1 ? "was" : "were");
    return -1;
}

int missing_arguments(const NativeFunction* function, PyObject* const* bound) {
    const FunctionSpec& spec = *function->spec;
    const char* missing[kMaxParameters];
    Py_ssize_t count = 0;
    for (Py_ssize_t i = 0; i < spec.parameter_count; ++i) {
        if (bound[i] == nullptr) {
            missing[count++] = spec.parameters[i];
        }
    }
    // Python lists them as 'a', 'a' and 'b', or 'a', 'b', and 'c'.
    Ref list = Ref::steal(PyUnicode_FromString(""));
    for (Py_ssize_t i = 0; list && i < count; ++i) {
        const char* separator = i == 0 ? "" : (i + 1 < count ? ", " : (count == 2 ? " and " : ", and "));
        Ref piece = Ref::steal(PyUnicode_FromFormat("%s'%s'", separator, missing[i]));
        list = piece ? Ref::steal(PyUnicode_Concat(list.get(), piece.get())) : Ref();
    }
    if (list) {
        PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U",
                     error_name(function).get(), count, count == 1 ? "" : "s", list.get());
    }
    return -1;
}

/// Places one keyword argument; -1 with Python's TypeError for an unknown or repeated name.
int bind_keyword(const NativeFunction* function, PyObject* keyword, PyObject* value,
                 PyObject** bound) {
    const FunctionSpec& spec = *function->spec;
    if (!PyUnicode_Check(keyword)) {
        if (messages::kNonStrKeywordErrorNamesTheFunction) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings",
                         error_name(function).get());
        } else {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        }
        return -1;
    }
    for (Py_ssize_t i = 0; i < spec.parameter_count; ++i) {
        if (PyUnicode_CompareWithASCIIString(keyword, spec.parameters[i]) != 0) {
            continue;
        }
        if (spec.positional_only) {
            PyErr_Format(PyExc_TypeError,
                         "%U() got some positional-only arguments passed as keyword arguments: "
                         "'%s'",
                         error_name(function).get(), spec.parameters[i]);
            return -1;
        }
        if (bound[i] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%s'",
                         error_name(function).get(), spec.parameters[i]);
            return -1;
        }
        bound[i] = value;
        return 0;
    }
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'",
                 error_name(function).get(), keyword);
    return -1;
}

/// Binds positional arguments and then the keywords that `for_each_keyword` visits, and
/// runs the body. Keywords are checked first, then the positional count, as Python does.
template <typename KeywordVisitor>
PyObject* bind_and_run(NativeFunction* function, PyObject* const* positional, Py_ssize_t nargs,
                       KeywordVisitor for_each_keyword) {
    const FunctionSpec& spec = *function->spec;
    PyObject* bound[kMaxParameters] = {};
    for (Py_ssize_t i = 0; i < nargs && i < spec.parameter_count; ++i) {
        bound[i] = positional[i];
    }
    if (for_each_keyword([&](PyObject* keyword, PyObject* value) {
            return bind_keyword(function, keyword, value, bound);
        }) < 0) {
        return nullptr;
    }
    if (nargs > spec.parameter_count) {
        too_many_positional(function, nargs);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < spec.parameter_count; ++i) {
        if (bound[i] == nullptr) {
            missing_arguments(function, bound);
            return nullptr;
        }
    }
    return spec.body(function->globals, bound);
}

PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    NativeFunction* function = as_function(self);
    // Binding reads at most kMaxParameters positional arguments; more are only counted.
    const Py_ssize_t nargs = compat::tuple_size(args);
    PyObject* positional[kMaxParameters] = {};
    for (Py_ssize_t i = 0; i < nargs && i < kMaxParameters; ++i) {
        positional[i] = compat::tuple_item(args, i);
    }
    if ((kwargs == nullptr || PyDict_Size(kwargs) == 0) &&
        nargs == function->spec->parameter_count) {
        return function->spec->body(function->globals, positional);
    }
    return bind_and_run(function, positional, nargs,
                        [&](auto&& bind) {
                            Py_ssize_t position = 0;
                            PyObject* keyword;
                            PyObject* value;
                            while (kwargs != nullptr &&
                                   PyDict_Next(kwargs, &position, &keyword, &value)) {
                                if (bind(keyword, value) < 0) {
                                    return -1;
                                }
                            }
                            return 0;
                        });
}

#if REPLICATION_HAS_VECTORCALL
/// Any call other than all arguments by position: kept out of line, so that the usual call
/// sets up nothing for it.
__attribute__((noinline)) PyObject* bind_vectorcall_and_run(NativeFunction* function,
                                                            PyObject* const* args,
                                                            Py_ssize_t nargs, PyObject* kwnames) {
    return bind_and_run(function, args, nargs, [&](auto&& bind) {
        const Py_ssize_t count = kwnames == nullptr ? 0 : compat::tuple_size(kwnames);
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (bind(compat::tuple_item(kwnames, i), args[nargs + i]) < 0) {
                return -1;
            }
        }
        return 0;
    });
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    NativeFunction* function = as_function(self);
    if (kwnames == nullptr && nargs == function->spec->parameter_count) {
        return function->spec->body(function->globals, args);  // the usual call: all positional
    }
    return bind_vectorcall_and_run(function, args, nargs, kwnames);
}
#endif

// ---- object protocol --------------------------------------------------------------------

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    NativeFunction* function = as_function(self);
    Py_VISIT(Py_TYPE(self));  // every instance holds a reference to the heap type
    Py_VISIT(function->name);
    Py_VISIT(function->qualname);
    Py_VISIT(function->module);
    Py_VISIT(function->doc);
    Py_VISIT(function->globals);
    Py_VISIT(function->annotations);
    Py_VISIT(function->annotate);
    Py_VISIT(function->dict);
    Py_VISIT(function->shared);
    return 0;
}

// Like CPython's function type, the names become empty strings rather than null, so a
// function still reachable while a cycle is cleared keeps attributes that read and print.
// The globals stay: they are always a dict, whose own clear breaks any cycle through them,
// and a call during collection then finds no names instead of a null namespace. The shared
// objects stay too: they hold nothing that leads back to a function.
int function_clear(PyObject* self) {
    NativeFunction* function = as_function(self);
    Py_CLEAR(function->module);
    Py_CLEAR(function->doc);
    Py_CLEAR(function->annotations);
    Py_CLEAR(function->annotate);
    Py_CLEAR(function->dict);
    // The interpreter's empty str is a singleton made at start-up; this only adds a reference.
    PyObject* empty = PyUnicode_FromStringAndSize("", 0);
    if (empty == nullptr) {
        PyErr_Clear();  // cannot happen; the names then stay as they are
        return 0;
    }
    replace_reference(function->name, new_reference(empty));
    replace_reference(function->qualname, empty);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    NativeFunction* function = as_function(self);
    if (function->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    Py_CLEAR(function->name);
    Py_CLEAR(function->qualname);
    Py_CLEAR(function->module);
    Py_CLEAR(function->doc);
    Py_CLEAR(function->globals);
    Py_CLEAR(function->annotations);
    Py_CLEAR(function->annotate);
    Py_CLEAR(function->dict);
    Py_CLEAR(function->shared);  // last: its release may run
    PyObject_GC_Del(self);
    if (!REPLICATION_STATIC_FUNCTION_TYPE) {
        Py_DECREF(type);  // an instance of a heap type holds a reference to it
    }
}

PyObject* function_repr(PyObject* self) {
    Ref qualname = read_field(self, &NativeFunction::qualname);
    return PyUnicode_FromFormat("<function %U at %p>", qualname.get(), self);
}

// Binds to an instance as a method, like a Python function.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject* /*owner*/) {
    if (instance == nullptr || instance == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return compat::new_bound_method(self, instance, g_method_type);
}

/// The signature in the text form inspect.signature() reads for callables without code.
PyObject* get_text_signature(PyObject* self, void* /*closure*/) {
    const FunctionSpec& spec = *as_function(self)->spec;
    Ref text = Ref::steal(PyUnicode_FromString("("));
    for (Py_ssize_t i = 0; text && i < spec.parameter_count; ++i) {
        Ref piece = Ref::steal(PyUnicode_FromFormat("%s%s", i == 0 ? "" : ", ", spec.parameters[i]));
        text = piece ? Ref::steal(PyUnicode_Concat(text.get(), piece.get())) : Ref();
    }
    if (!text) {
        return nullptr;
    }
    const char* tail = spec.positional_only && spec.parameter_count > 0 ? ", /)" : ")";
    Ref closing = Ref::steal(PyUnicode_FromString(tail));
    return closing ? PyUnicode_Concat(text.get(), closing.get()) : nullptr;
}

// The getset closure names the field: a pointer to one of these member pointers.
using StringField = PyObject* NativeFunction::*;
const StringField kNameField = &NativeFunction::name;
const StringField kQualnameField = &NativeFunction::qualname;

StringField string_field(void* closure) { return *static_cast<const StringField*>(closure); }

PyObject* get_string_field(PyObject* self, void* closure) {
    return read_field(self, string_field(closure)).release();
}

// __name__ and __qualname__ take only strings, as on Python functions.
int set_string_field(PyObject* self, PyObject* value, void* closure) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ and __qualname__ must be set to a string object");
        return -1;
    }
    replace_field(self, string_field(closure), new_reference(value));
    return 0;
}

// __annotations__ as on a Python function: an empty dict made on first read; a dict, None
// or deletion may be set, and the next read after None or deletion makes a new empty dict.
PyObject* get_annotations(PyObject* self, void* /*closure*/) {
    NativeFunction* function = as_function(self);
    Ref annotations;
    Ref annotate;  // held through the call, which may replace the function's __annotate__
    REPLICATION_BEGIN_CRITICAL_SECTION(self);
    annotations = Ref::borrow(function->annotations);
    if (!annotations) {
        annotate = Ref::borrow(function->annotate);
    }
    REPLICATION_END_CRITICAL_SECTION();
    if (annotations) {
        return annotations.release();
    }
    if (annotate) {
        PyObject* made = PyObject_CallFunction(annotate.get(), "i", 1);  // VALUE format
        if (made != nullptr && !PyDict_Check(made)) {
            messages::raise_annotate_non_dict(made);
            Py_CLEAR(made);
        }
        if (made != nullptr) {
            // __annotate__ may itself have set __annotations__: what it returned replaces that.
            replace_field(self, &NativeFunction::annotations, new_reference(made));
        }
        return made;
    }
    Ref fresh = Ref::steal(PyDict_New());
    if (!fresh) {
        return nullptr;
    }
    // Another thread may have made them meanwhile: the first one stays.
    REPLICATION_BEGIN_CRITICAL_SECTION(self);
    if (function->annotations == nullptr) {
        function->annotations = new_reference(fresh.get());
    }
    annotations = Ref::borrow(function->annotations);
    REPLICATION_END_CRITICAL_SECTION();
    return annotations.release();
}

int set_annotations(PyObject* self, PyObject* value, void* /*closure*/) {
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    // Setting __annotations__ drops __annotate__, as on Python functions.
    replace_fields(self, &NativeFunction::annotations, value, &NativeFunction::annotate, nullptr);
    return 0;
}

// __annotate__ as on a Python function: None or a callable; setting a callable drops the
// annotations made so far, so the next read of __annotations__ asks it.
PyObject* get_annotate(PyObject* self, void* /*closure*/) {
    Ref annotate = read_field(self, &NativeFunction::annotate);
    return annotate ? annotate.release() : new_reference(Py_None);
}

int set_annotate(PyObject* self, PyObject* value, void* /*closure*/) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
        return -1;
    }
    if (value == Py_None) {
        replace_field(self, &NativeFunction::annotate, nullptr);
        return 0;
    }
    if (!PyCallable_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
        return -1;
    }
    replace_fields(self, &NativeFunction::annotate, new_reference(value),
                   &NativeFunction::annotations, nullptr);
    return 0;
}

// Like Python functions: copies are the function itself, and pickling stores a reference
// to it by qualified name (which, as for a lambda, fails for the default factories).
PyObject* function_copy(PyObject* self, PyObject* /*unused*/) { return new_reference(self); }

PyObject* function_reduce(PyObject* self, PyObject* /*unused*/) {
    return read_field(self, &NativeFunction::qualname).release();
}

// ---- the type's shape: members, getset entries, slots and flags, by version and ABI ------------

PyMemberDef function_members[] = {
    {const_cast<char*>("__module__"), T_OBJECT, offsetof(NativeFunction, module), 0, nullptr},
    {const_cast<char*>("__doc__"), T_OBJECT, offsetof(NativeFunction, doc), 0, nullptr},
    {const_cast<char*>("__globals__"), T_OBJECT, offsetof(NativeFunction, globals), READONLY,
     nullptr},
#if REPLICATION_LIMITED_API
    // The limited API can tell PyType_FromSpec where instances keep their vectorcall pointer,
    // attribute dict and weak references only through members of these reserved names. The
    // type takes the last two in; the first stays a read-only attribute, which reads the
    // vectorcall pointer itself. The full API sets the offsets on the type.
    {const_cast<char*>("__vectorcalloffset__"), T_PYSSIZET, offsetof(NativeFunction, vectorcall),
     READONLY, nullptr},
    {const_cast<char*>("__dictoffset__"), T_PYSSIZET, offsetof(NativeFunction, dict), READONLY,
     nullptr},
    {const_cast<char*>("__weaklistoffset__"), T_PYSSIZET, offsetof(NativeFunction, weakrefs),
     READONLY, nullptr},
#endif
    {nullptr, 0, 0, 0, nullptr},
};

// Two getset tables: __annotate__ is there where the running interpreter's functions have it.
#define REPLICATION_FUNCTION_GETSET_ENTRIES                                                      \
    {const_cast<char*>("__name__"), get_string_field, set_string_field, nullptr,                 \
     const_cast<StringField*>(&kNameField)},                                                     \
        {const_cast<char*>("__qualname__"), get_string_field, set_string_field, nullptr,         \
         const_cast<StringField*>(&kQualnameField)},                                             \
        {const_cast<char*>("__text_signature__"), get_text_signature, nullptr, nullptr, nullptr}, \
        {const_cast<char*>("__annotations__"), get_annotations, set_annotations, nullptr,        \
         nullptr},                                                                               \
        {const_cast<char*>("__dict__"), PyObject_GenericGetDict, PyObject_GenericSetDict,        \
         nullptr, nullptr},

PyGetSetDef function_getset[] = {
    REPLICATION_FUNCTION_GETSET_ENTRIES
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef function_getset_with_annotate[] = {
    REPLICATION_FUNCTION_GETSET_ENTRIES
    {const_cast<char*>("__annotate__"), get_annotate, set_annotate, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef REPLICATION_FUNCTION_GETSET_ENTRIES

PyGetSetDef* getset_where_it_runs() {
    return compat::functions_have_annotate() ? function_getset_with_annotate : function_getset;
}

PyMethodDef function_methods[] = {
    {"__copy__", function_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", function_copy, METH_O, nullptr},
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kFunctionTypeName[] = "quorvel.core_new.layers.replication.native_function";

// Like the interpreter's own function type, it makes no instances from Python (no __new__),
// allows no subclasses and cannot be changed: only the module makes its functions, and an
// instance made otherwise would have no body.
#if REPLICATION_STATIC_FUNCTION_TYPE
// Before 3.10 only a static type is immutable. It is readied once per process and outlives
// every runtime, as the interpreter's own static types do.
PyTypeObject g_static_function_type{};

PyTypeObject* make_function_type() {
    PyTypeObject& type = g_static_function_type;
    if ((type.tp_flags & Py_TPFLAGS_READY) == 0) {
        type.ob_base.ob_base.ob_refcnt = 1;  // PyType_Ready sets its type, as for object's
        type.tp_name = kFunctionTypeName;
        type.tp_basicsize = static_cast<Py_ssize_t>(sizeof(NativeFunction));
        type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
#if PY_VERSION_HEX >= 0x03090000
        type.tp_flags |= Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL;
#elif PY_VERSION_HEX >= 0x03080000
        type.tp_flags |= Py_TPFLAGS_METHOD_DESCRIPTOR | _Py_TPFLAGS_HAVE_VECTORCALL;
#endif
#if REPLICATION_HAS_VECTORCALL
        type.tp_vectorcall_offset = offsetof(NativeFunction, vectorcall);
#endif
        type.tp_dealloc = function_dealloc;
        type.tp_repr = function_repr;
        type.tp_call = function_call;
        type.tp_traverse = function_traverse;
        type.tp_clear = function_clear;
        type.tp_getset = getset_where_it_runs();
        type.tp_members = function_members;
        type.tp_methods = function_methods;
        type.tp_descr_get = function_descr_get;
        type.tp_dictoffset = offsetof(NativeFunction, dict);
        type.tp_weaklistoffset = offsetof(NativeFunction, weakrefs);
        if (PyType_Ready(&type) < 0) {
            return nullptr;
        }
    }
    return &type;
}
#else
// From 3.10 on a heap type, the only kind the limited API can make, flagged immutable.
template <typename Function>
void* slot(Function function) {
    return reinterpret_cast<void*>(function);
}

PyTypeObject* make_function_type() {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, slot(function_dealloc)},
        {Py_tp_repr, slot(function_repr)},
        {Py_tp_call, slot(function_call)},
        {Py_tp_traverse, slot(function_traverse)},
        {Py_tp_clear, slot(function_clear)},
        {Py_tp_getset, getset_where_it_runs()},
        {Py_tp_members, function_members},
        {Py_tp_methods, function_methods},
        {Py_tp_descr_get, slot(function_descr_get)},
        {0, nullptr},
    };
    PyType_Spec spec = {
        kFunctionTypeName,
        static_cast<int>(sizeof(NativeFunction)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
            Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION |
            (REPLICATION_LIMITED_API ? Py_TPFLAGS_HAVE_VECTORCALL : 0),
        slots,
    };
    auto* type = reinterpret_cast<PyTypeObject*>(compat::type_from_spec(&spec));
#if !REPLICATION_LIMITED_API
    if (type != nullptr) {
        type->tp_dictoffset = offsetof(NativeFunction, dict);
        type->tp_weaklistoffset = offsetof(NativeFunction, weakrefs);
        type->tp_vectorcall_offset = offsetof(NativeFunction, vectorcall);
        type->tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
    }
#endif
    return type;
}
#endif

}  // namespace

int ready_native_function_type() {
    if (g_native_function_type == nullptr) {
        g_native_function_type = make_function_type();
        if (g_native_function_type == nullptr) {
            return -1;
        }
    }
    if (compat::kBindsThroughMethodType && g_method_type == nullptr) {
        Ref types = Ref::steal(PyImport_ImportModule("types"));
        g_method_type = types ? PyObject_GetAttrString(types.get(), "MethodType") : nullptr;
        if (g_method_type == nullptr) {
            return -1;
        }
    }
    return 0;
}

void release_native_function_type() {
    // Functions still alive keep the type alive through their own references.
    PyObject* type = reinterpret_cast<PyObject*>(g_native_function_type);
    g_native_function_type = nullptr;
    if (!REPLICATION_STATIC_FUNCTION_TYPE) {
        Py_XDECREF(type);
    }
    Py_CLEAR(g_method_type);
}

void forget_native_function_type() noexcept {
    g_native_function_type = nullptr;
    g_method_type = nullptr;
}

Ref make_native_function(const FunctionSpec& spec, PyObject* globals) {
    Ref name = interned(spec.name);
    Ref qualname = name ? interned(spec.qualname) : Ref();
    Ref module = qualname ? interned(kModuleName) : Ref();
    Ref doc = !module          ? Ref()
              : spec.doc != nullptr ? Ref::steal(PyUnicode_FromString(spec.doc))
                                    : Ref::borrow(Py_None);
    NativeFunction* function =
        doc ? PyObject_GC_New(NativeFunction, g_native_function_type) : nullptr;
    if (function == nullptr) {
        return {};
    }
#if REPLICATION_HAS_VECTORCALL
    function->vectorcall = function_vectorcall;
#endif
    function->spec = &spec;
    function->name = name.release();
    function->qualname = qualname.release();
    function->module = module.release();
    function->doc = doc.release();
    function->globals = new_reference(globals);
    function->annotations = nullptr;
    function->annotate = nullptr;
    function->dict = nullptr;
    function->weakrefs = nullptr;
    function->shared = new_reference(lifecycle::shared_objects_owner());
    PyObject* self = reinterpret_cast<PyObject*>(function);
    PyObject_GC_Track(self);  // every field is set: nothing the collector visits is half-made
    // Every thread calls the same few functions: as for Python's own functions, calls then
    // write no shared reference count (the collector frees them instead).
    compat::use_deferred_reference_counting(self);
    return Ref::steal(self);
}

bool is_native_function_for(PyObject* object, const FunctionSpec& spec) {
    return Py_TYPE(object) == g_native_function_type && as_function(object)->spec == &spec;
}

}  // namespace replication
