#include "interpreter_messages.hpp"

#include "compat.hpp"

namespace replication::messages {
namespace {

/// Unpacking a non-iterable names the type from 3.7 on; 3.6 says the object is not iterable.
constexpr const char* kUnpackNonIterableFormat =
    PY_VERSION_HEX >= 0x03070000 ? "cannot unpack non-iterable %.200s object"
                                 : "'%.200s' object is not iterable";

/// hasattr()'s error for a name that is not a str; from 3.11 on it names the type.
constexpr const char* kHasattrNonStrFormat =
    PY_VERSION_HEX >= 0x030B0000 ? "attribute name must be string, not '%.200s'"
                                 : "hasattr(): attribute name must be string";

}  // namespace

void reword_unpack_error(PyObject* item) {
    PyTypeObject* type = Py_TYPE(item);
    if (!PyErr_ExceptionMatches(PyExc_TypeError) || compat::iter_slot(type) != nullptr ||
        PySequence_Check(item)) {
        return;
    }
#if REPLICATION_LIMITED_API
    // The type's C name is out of this build's reach, but the interpreter's own error for
    // exactly this case, "'<name>' object is not iterable", holds it.
    constexpr const char kPrefix[] = "'";
    constexpr const char kSuffix[] = "' object is not iterable";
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
    static_cast<void>(kUnpackNonIterableFormat);
#else
    PyErr_Format(PyExc_TypeError, kUnpackNonIterableFormat, type->tp_name);
#endif
}

void raise_too_many_values_to_unpack(PyObject* item) {
    // From 3.14 on the message names the length of an exact tuple, list or dict.
    Py_ssize_t length = -1;
    if (compat::running_version() >= 0x030E0000) {
        if (PyTuple_CheckExact(item)) {
            length = compat::tuple_size(item);
        } else if (PyList_CheckExact(item)) {
            length = compat::list_size(item);
        } else if (PyDict_CheckExact(item)) {
            length = PyDict_Size(item);
        }
    }
    if (length > 2) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)", length);
    } else {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
}

void raise_attribute_name_not_str(PyObject* name) {
#if REPLICATION_LIMITED_API
    // From 3.11 on, every attribute lookup refuses such a name with hasattr's own error, and
    // only the interpreter can name the type as that error does.
    static_cast<void>(kHasattrNonStrFormat);
    Py_XDECREF(PyObject_GetAttr(Py_None, name));
#else
    PyErr_Format(PyExc_TypeError, kHasattrNonStrFormat, Py_TYPE(name)->tp_name);
#endif
}

void name_the_attribute_error(PyObject* object, PyObject* name) {
#if !REPLICATION_LIMITED_API && PY_VERSION_HEX >= 0x030E0000
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return;
    }
    PyObject* raised = PyErr_GetRaisedException();
    const auto* error = reinterpret_cast<PyAttributeErrorObject*>(raised);
    // One that names an attribute already (a getter's own error) is left as it is.
    if (PyErr_GivenExceptionMatches(raised, PyExc_AttributeError) && error->name == nullptr &&
        error->obj == nullptr &&
        (PyObject_SetAttrString(raised, "name", name) < 0 ||
         PyObject_SetAttrString(raised, "obj", object) < 0)) {
        Py_DECREF(raised);  // the failure to set them is the error now
        return;
    }
    PyErr_SetRaisedException(raised);
#else
    static_cast<void>(object);
    static_cast<void>(name);
#endif
}

void raise_annotate_non_dict(PyObject* made) {
    PyTypeObject* type = Py_TYPE(made);
    // 3.15 rewords it and names the type module-qualified (%T, which 3.13+ formats).
    if (compat::running_version() >= 0x030F0000) {
        PyErr_Format(PyExc_TypeError, "__annotate__() must return a dict, not %T", made);
        return;
    }
#if REPLICATION_LIMITED_API
    // The running interpreter formats %T: the module-qualified name, which is a static type's
    // C name; a class's C name is its __name__.
    if (!(PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE)) {
        PyErr_Format(PyExc_TypeError, "__annotate__ returned non-dict of type '%T'", made);
        return;
    }
    Ref name = Ref::steal(PyType_GetName(type));
    if (name) {
        PyErr_Format(PyExc_TypeError, "__annotate__ returned non-dict of type '%U'", name.get());
    }
#else
    PyErr_Format(PyExc_TypeError, "__annotate__ returned non-dict of type '%.100s'",
                 type->tp_name);
#endif
}

}  // namespace replication::messages
