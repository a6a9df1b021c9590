#include "class_lookup.hpp"

#include "compat.hpp"
#include "support.hpp"

#include <cstddef>
#include <cstdint>

namespace replication {
namespace {

/// A heap class whose own dict was found to hold exact-str keys only, under its version tag
/// then. A tag is never given to another class of the interpreter, and any change of the class
/// (or of a base) replaces it, so an entry can only go stale by no longer matching.
struct CheckedClass {
    PyTypeObject* type;     ///< not a reference: compared, never followed
    unsigned int version;   ///< under which its own dict holds exact-str keys only, or 0
    unsigned int code_free; ///< under which every dict of its MRO does, or 0
};
constexpr std::size_t kClassSlots = 64;  // a host has a few dozen classes
constexpr std::size_t kProbes = 8;
CheckedClass g_classes[kClassSlots];

/// The entry of `type`, or where to put it: open addressing on the address, a few probes,
/// and the home slot taken over once they are all in use.
CheckedClass& slot_of(PyTypeObject* type) {
    const std::size_t home = (reinterpret_cast<std::uintptr_t>(type) >> 4) % kClassSlots;
    for (std::size_t probe = 0; probe < kProbes; ++probe) {
        CheckedClass& slot = g_classes[(home + probe) % kClassSlots];
        if (slot.type == type || slot.type == nullptr) {
            return slot;
        }
    }
    return g_classes[home];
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

/// The version tag of `type`, a class of an MRO, if its own dict holds exact-str keys only;
/// 0 otherwise, or when it has no tag to remember that by. A static type's dict is filled from
/// its C tables and cannot be changed from Python: its keys are strs.
unsigned int own_dict_version(PyTypeObject* type) {
    unsigned int version = compat::type_version(type);
    if ((PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE) == 0) {
        return version != 0 ? version : 1;
    }
    CheckedClass& slot = slot_of(type);
    if (version != 0 && slot.type == type && slot.version == version) {
        return version;
    }
    PyObject* dict = compat::type_dict(type);
    if (dict == nullptr || !PyDict_CheckExact(dict) || !has_only_exact_str_keys(dict)) {
        return 0;
    }
    if (version == 0) {
        // The interpreter gives a class its tag at its first cached lookup; this one runs no
        // code, as just seen, and ends in the class's own dict, where every class statement
        // puts __module__.
        static_cast<void>(compat::find_in_mro(type, names().dunder_module));
        version = compat::type_version(type);
    }
    if (version != 0) {
        slot = {type, version, slot.type == type ? slot.code_free : 0};
    }
    return version;
}

/// The version tag under which `type`'s MRO lookups run no Python code: every dict the walk
/// reads holds exact-str keys only. 0 when they may.
unsigned int code_free_version(PyTypeObject* type) {
    const unsigned int version = compat::type_version(type);
    CheckedClass* slot = &slot_of(type);
    if (version != 0 && slot->type == type && slot->code_free == version) {
        return version;
    }
    PyObject* mro = compat::type_mro(type);
    if (mro == nullptr || !PyTuple_CheckExact(mro)) {
        return 0;
    }
    for (Py_ssize_t i = compat::tuple_size(mro) - 1; i >= 0; --i) {  // bases first
        PyObject* base = compat::tuple_item(mro, i);
        if (!PyType_Check(base) || own_dict_version(reinterpret_cast<PyTypeObject*>(base)) == 0) {
            return 0;
        }
    }
    const unsigned int checked = compat::type_version(type);
    slot = &slot_of(type);  // the walk may have filled or taken over the slot
    if (checked != 0 && slot->type == type) {
        slot->code_free = checked;
    }
    return checked;
}

}  // namespace

bool CodeFreeLookups::look_again(PyTypeObject* type) {
    version_ = code_free_version(type);
    type_ = version_ != 0 ? type : nullptr;  // a tag of 0 is no version: hold() then asks again
    return version_ != 0;
}

void forget_code_free_classes() noexcept {
    for (CheckedClass& entry : g_classes) {
        entry = {};
    }
}

}  // namespace replication
