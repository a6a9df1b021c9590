#include "class_lookup.hpp"

#include "compat.hpp"
#include "support.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace replication {
namespace {

/// A class whose own dict was found to hold exact-str keys only, under its version tag then.
/// A tag is never given to another class of the interpreter, and any change of the class (or
/// of a base) replaces it, so an entry can only go stale by no longer matching. Threads of a
/// free-threaded build read and write the fields at once, each field on its own: since no two
/// classes share a tag, fields of different writes seen together never vouch for a class that
/// no write vouched for.
struct CheckedClass {
    std::atomic<PyTypeObject*> type{nullptr};  ///< not a reference: compared, never followed
    std::atomic<unsigned int> version{0};      ///< its own dict holds exact-str keys only, or 0
    std::atomic<unsigned int> code_free{0};    ///< every dict of its MRO does, or 0

    bool is(const PyTypeObject* of) const { return type.load(std::memory_order_relaxed) == of; }
    unsigned int own_dict_version() const { return version.load(std::memory_order_relaxed); }
    unsigned int code_free_version() const { return code_free.load(std::memory_order_relaxed); }
    void set(PyTypeObject* of, unsigned int own, unsigned int mro) {
        type.store(of, std::memory_order_relaxed);
        version.store(own, std::memory_order_relaxed);
        code_free.store(mro, std::memory_order_relaxed);
    }
    void set_code_free(unsigned int mro) { code_free.store(mro, std::memory_order_relaxed); }
};
constexpr std::size_t kClassSlots = 64;  // a host has a few dozen classes
constexpr std::size_t kProbes = 8;
CheckedClass g_classes[kClassSlots];

/// A class's version tag and an immortal name under which its MRO holds an exact property.
/// A tag is its class's alone and an immortal name is never freed, so the pair can only go
/// stale by the class's change, which gives it another tag. Both fields are read and written
/// together under a sequence count, odd while a write is under way: a reader that sees the
/// count change retries nothing and takes the entry for empty, and a writer that finds
/// another writer at work leaves the entry to it.
struct RememberedProperty {
    std::atomic<unsigned int> sequence{0};
    std::atomic<unsigned int> version{0};
    std::atomic<PyObject*> name{nullptr};  ///< not a reference: the object is immortal

    bool holds(unsigned int of, const PyObject* named) const {
        const unsigned int before = sequence.load(std::memory_order_acquire);
        const bool same = version.load(std::memory_order_relaxed) == of &&
                          name.load(std::memory_order_relaxed) == named;
        std::atomic_thread_fence(std::memory_order_acquire);
        return same && (before & 1U) == 0 && sequence.load(std::memory_order_relaxed) == before;
    }
    bool is_empty() const { return version.load(std::memory_order_relaxed) == 0; }
    void set(unsigned int of, PyObject* named) {
        unsigned int before = sequence.load(std::memory_order_relaxed);
        if ((before & 1U) != 0 ||
            !sequence.compare_exchange_strong(before, before + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
            return;
        }
        std::atomic_thread_fence(std::memory_order_release);
        version.store(of, std::memory_order_relaxed);
        name.store(named, std::memory_order_relaxed);
        sequence.store(before + 2, std::memory_order_release);
    }
};
// Two entries a bucket: a table of property rows (a few hundred) rarely has three pairs that
// share one, which would take the place of each other at every check.
constexpr std::size_t kPropertyBuckets = 512;
RememberedProperty g_properties[kPropertyBuckets][2];

RememberedProperty* bucket_of(unsigned int version, const PyObject* name) {
    static_assert(kPropertyBuckets == 512, "the bucket takes the top 9 bits of the product");
    const std::uint64_t key =
        reinterpret_cast<std::uintptr_t>(name) ^ (static_cast<std::uint64_t>(version) << 32);
    return g_properties[(key * 0x9E3779B97F4A7C15ULL) >> 55];
}

void forget_classes() noexcept {
    for (CheckedClass& entry : g_classes) {
        entry.set(nullptr, 0, 0);
    }
    for (RememberedProperty(&bucket)[2] : g_properties) {
        bucket[0].set(0, nullptr);
        bucket[1].set(0, nullptr);
    }
}

/// The entry of `type`, or where to put it: open addressing on the address, a few probes,
/// and the home slot taken over once they are all in use. The address is mixed by Fibonacci
/// hashing: allocators place classes at even strides (1 KiB apart under mimalloc), which
/// its low bits alone would send to one home slot.
CheckedClass& slot_of(PyTypeObject* type) {
    static_assert(kClassSlots == 64, "the home slot takes the top 6 bits of the product");
    const std::uint64_t address = reinterpret_cast<std::uintptr_t>(type);
    const std::size_t home = static_cast<std::size_t>((address * 0x9E3779B97F4A7C15ULL) >> 58);
    for (std::size_t probe = 0; probe < kProbes; ++probe) {
        CheckedClass& slot = g_classes[(home + probe) % kClassSlots];
        if (slot.is(type) || slot.is(nullptr)) {
            return slot;
        }
    }
    return g_classes[home];
}

/// Whether every key of `type`'s own dict is an exact str: a lookup of an exact str compares it
/// only with keys of the same hash, and only a key of another type runs code (its __eq__)
/// doing so. Static types are no exception: C code can put any key in their dicts.
bool has_only_exact_str_keys(PyTypeObject* type) {
    return every_own_key(type, [](PyObject* key) { return PyUnicode_CheckExact(key) != 0; });
}

/// Whether `type`'s own dict holds exact-str keys only: as remembered under its tag, or as
/// read now.
bool is_known_to_have_only_exact_str_keys(PyTypeObject* type) {
    const unsigned int version = compat::type_version(type);
    const CheckedClass& slot = slot_of(type);
    return (version != 0 && slot.is(type) && slot.own_dict_version() == version) ||
           has_only_exact_str_keys(type);
}

/// Gives `type`, whose own dict holds exact-str keys only, a version tag and returns it (0
/// when it still has none): directly where the interpreter offers that, else as the
/// interpreter does, at a cached lookup, and only where that lookup runs no Python code: it
/// walks the class's own MRO, which a metaclass's mro() can make hold classes that an MRO
/// being checked does not.
unsigned int assign_version_tag(PyTypeObject* type) {
    if (compat::kCanAssignVersionTags) {
        return compat::assign_version_tag(type) ? compat::type_version(type) : 0;
    }
    const Ref mro = compat::type_mro(type);
    if (!mro || !PyTuple_CheckExact(mro.get())) {
        return 0;
    }
    for (Py_ssize_t i = 0; i < compat::tuple_size(mro.get()); ++i) {
        PyObject* base = compat::tuple_item(mro.get(), i);
        if (!PyType_Check(base) ||
            (base != reinterpret_cast<PyObject*>(type) &&
             !is_known_to_have_only_exact_str_keys(reinterpret_cast<PyTypeObject*>(base)))) {
            return 0;
        }
    }
    static_cast<void>(compat::find_in_mro(type, names().dunder_module));
    return compat::type_version(type);
}

/// The version tag of `type`, a class of an MRO, if its own dict holds exact-str keys only;
/// 0 otherwise, or when it has no tag to remember that by.
unsigned int own_dict_version(PyTypeObject* type) {
    unsigned int version = compat::type_version(type);
    CheckedClass& slot = slot_of(type);
    if (version != 0 && slot.is(type) && slot.own_dict_version() == version) {
        return version;
    }
    // The tag is taken before the dict is read, so that a change made meanwhile (which takes
    // the tag away) is seen after it. Only a lookup can give a tag before 3.12, and only a
    // GIL build reads dicts there: nothing changes the class between the read and that lookup.
    if (version == 0 && compat::kCanAssignVersionTags) {
        version = assign_version_tag(type);
        if (version == 0) {
            return 0;
        }
    }
    if (!has_only_exact_str_keys(type)) {
        return 0;
    }
    if (version == 0) {
        version = assign_version_tag(type);
    } else if (compat::type_version(type) != version) {
        return 0;  // another thread changed the class meanwhile: what was read may be stale
    }
    if (version != 0) {
        slot.set(type, version, slot.is(type) ? slot.code_free_version() : 0);
    }
    return version;
}

/// The version tag under which `type`'s MRO lookups run no Python code: every dict the walk
/// reads holds exact-str keys only. 0 when they may. The walk itself runs none.
unsigned int code_free_version(PyTypeObject* type) {
    unsigned int version = compat::type_version(type);
    CheckedClass* slot = &slot_of(type);
    if (version != 0 && slot->is(type) && slot->code_free_version() == version) {
        return version;
    }
    // The tag is taken before the MRO is read and must be the same after the walk: another
    // thread may replace the MRO (or change a base) while the walk waits for a dict, and the
    // verdict then holds for an MRO that the class no longer has. Where only a lookup gives a
    // tag (3.11, GIL builds only), the walk gives it, and nothing changes the class meanwhile.
    if (version == 0 && compat::kCanAssignVersionTags) {
        version = assign_version_tag(type);
        if (version == 0) {
            return 0;
        }
    }
    const Ref mro = compat::type_mro(type);
    if (!mro || !PyTuple_CheckExact(mro.get())) {
        return 0;
    }
    for (Py_ssize_t i = compat::tuple_size(mro.get()) - 1; i >= 0; --i) {  // bases first
        PyObject* base = compat::tuple_item(mro.get(), i);
        if (!PyType_Check(base) || own_dict_version(reinterpret_cast<PyTypeObject*>(base)) == 0) {
            return 0;
        }
    }
    const unsigned int checked = compat::type_version(type);
    if (checked == 0 || (version != 0 && checked != version)) {
        return 0;
    }
    slot = &slot_of(type);  // the walk may have filled or taken over the slot
    if (slot->is(type)) {
        slot->set_code_free(checked);
    }
    return checked;
}

}  // namespace

bool every_own_key(PyTypeObject* type, bool (*accepts)(PyObject* key)) {
    const Ref dict = compat::type_dict(type);
    if (!dict || !PyDict_CheckExact(dict.get())) {
        return false;
    }
    bool accepted = true;
    REPLICATION_BEGIN_CRITICAL_SECTION(dict.get());
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (accepted && PyDict_Next(dict.get(), &position, &key, &value)) {
        accepted = accepts(key);
    }
    REPLICATION_END_CRITICAL_SECTION();
    return accepted;
}

void remember_exact_property(unsigned int version, PyObject* name) {
    if (!compat::kCanTellImmortalObjects || version == 0 || !compat::is_immortal(name)) {
        return;
    }
    RememberedProperty* bucket = bucket_of(version, name);
    if (bucket[0].holds(version, name) || bucket[1].holds(version, name)) {
        return;
    }
    // An empty entry first; else the one the name's address picks, so that two pairs that
    // meet in a bucket of two full ones do not both take the same entry.
    const std::size_t at = bucket[0].is_empty()   ? 0
                           : bucket[1].is_empty() ? 1
                                                  : (reinterpret_cast<std::uintptr_t>(name) >> 4) & 1U;
    bucket[at].set(version, name);
}

bool remembers_exact_property(PyTypeObject* type, PyObject* name) {
    if (!compat::kCanTellImmortalObjects) {
        return false;
    }
    const unsigned int version = compat::type_version(type);
    if (version == 0) {
        return false;
    }
    const RememberedProperty* bucket = bucket_of(version, name);
    return bucket[0].holds(version, name) || bucket[1].holds(version, name);
}

bool CodeFreeLookups::look_again(PyTypeObject* type) {
    version_ = code_free_version(type);
    type_ = version_ != 0 ? type : nullptr;  // a tag of 0 is no version: hold() then asks again
    return version_ != 0;
}

void forget_code_free_lookups() noexcept {
    forget_classes();
}

}  // namespace replication
