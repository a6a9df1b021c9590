#include "class_lookup.hpp"

#include "compat.hpp"
#include "support.hpp"

#include <cstddef>
#include <cstdint>

namespace replication {
namespace {

/// A class whose MRO lookups were found to run no Python code, under its version tag then.
/// A tag is never given to another class of the interpreter, so an entry can only go stale
/// by its class changing, which changes the tag.
struct CodeFreeClass {
    PyTypeObject* type;  ///< not a reference: compared, never followed
    unsigned int version;
};
constexpr std::size_t kClassSlots = 64;  // direct-mapped by address; a host has a few dozen
CodeFreeClass g_classes[kClassSlots];

CodeFreeClass& slot_of(PyTypeObject* type) {
    return g_classes[(reinterpret_cast<std::uintptr_t>(type) / 64) % kClassSlots];
}

/// Whether every key of `dict` is an exact str: a lookup of an exact str compares it only with
/// keys of the same hash, and only a key of another type runs code (its __eq__) doing so.
bool has_only_exact_str_keys(PyObject* dict) {
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}

/// Whether the walk of `type`'s MRO reads only dicts whose keys are exact strs. A static type's
/// dict is filled from its C tables and cannot be changed from Python, so only the heap types
/// of the MRO are read.
bool mro_dicts_have_only_exact_str_keys(PyTypeObject* type) {
    PyObject* mro = compat::type_mro(type);
    if (mro == nullptr || !PyTuple_CheckExact(mro)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < compat::tuple_size(mro); ++i) {
        PyObject* base = compat::tuple_item(mro, i);
        if (!PyType_Check(base)) {
            return false;
        }
        auto* base_type = reinterpret_cast<PyTypeObject*>(base);
        if ((PyType_GetFlags(base_type) & Py_TPFLAGS_HEAPTYPE) == 0) {
            continue;
        }
        PyObject* dict = compat::type_dict(base_type);
        if (dict == nullptr || !PyDict_CheckExact(dict) || !has_only_exact_str_keys(dict)) {
            return false;
        }
    }
    return true;
}

/// The version tag under which `type`'s MRO lookups run no Python code, or 0 when they may
/// (or the class has no tag to remember it by).
unsigned int code_free_version(PyTypeObject* type) {
    unsigned int version = compat::type_version(type);
    CodeFreeClass& slot = slot_of(type);
    if (version != 0 && slot.type == type && slot.version == version) {
        return version;
    }
    if (!mro_dicts_have_only_exact_str_keys(type)) {
        return 0;
    }
    if (version == 0) {
        // The interpreter gives a class its tag at its first cached lookup; this one runs no
        // code, as just seen.
        static_cast<void>(compat::find_in_mro(type, names().dunder_init));
        version = compat::type_version(type);
    }
    if (version != 0) {
        slot = {type, version};
    }
    return version;
}

}  // namespace

bool CodeFreeLookups::hold() {
    if (!compat::kCanWalkTypeDicts) {
        return false;
    }
    if (version_ == 0 || compat::type_version(type_) != version_) {
        version_ = code_free_version(type_);
    }
    return version_ != 0;
}

PyObject* find_in_mro(PyTypeObject* type, PyObject* name) { return compat::find_in_mro(type, name); }

void forget_code_free_classes() noexcept {
    for (CodeFreeClass& entry : g_classes) {
        entry = {};
    }
}

}  // namespace replication
