// Finding a name in a class's MRO dictionaries without running Python code, for the fast paths
// that read classes directly instead of asking for their attributes.
#pragma once

#include "compat.hpp"

namespace replication {

/// Whether the version tags remembered here are still the ones the interpreter gave: false
/// once the type cache has been cleared where that makes tags be given out again (before
/// 3.11), and then everything remembered is forgotten. Always true from 3.11 on.
bool version_tags_unchanged();

/// Whether `accepts` holds for every key of `type`'s own dict, an exact dict, read while
/// another thread's change of it waits; false for a class without one. `accepts` runs no
/// Python code.
bool every_own_key(PyTypeObject* type, bool (*accepts)(PyObject* key));

/// Remembers that looking an exact str up in a class's MRO runs no Python code, for as long as
/// the class keeps the version tag it had when that was found. Such a lookup can then be made
/// more or fewer times than attribute lookup makes it without anyone seeing the difference.
/// Never holds where compat::kCanWalkTypeDicts is false.
class CodeFreeLookups {
public:
    /// Whether a lookup in `type`'s MRO runs no Python code now. Cheap while it is asked of
    /// the same class, unchanged since the last call; otherwise it looks at the class again.
    bool hold(PyTypeObject* type) {
        if (!compat::kCanWalkTypeDicts) {
            return false;
        }
        if (compat::kClearingTheTypeCacheReusesTags && !version_tags_unchanged()) {
            type_ = nullptr;
        }
        return (type == type_ && compat::type_version(type) == version_) || look_again(type);
    }

private:
    bool look_again(PyTypeObject* type);

    PyTypeObject* type_ = nullptr;  ///< the class it holds for; compared, never followed
    unsigned int version_ = 0;      ///< the version tag under which it holds
};

/// The attribute `name`, an exact str, as the classes of `type`'s MRO hold it, or null when
/// none does. Only where CodeFreeLookups(type).hold() is true.
inline Ref find_in_mro(PyTypeObject* type, PyObject* name) {
    return compat::find_in_mro(type, name);
}

/// Remembers that the MRO of the class with version tag `version` holds an exact property
/// under `name`, an immortal exact str: as true as when it was found for as long as that class
/// keeps the tag. Only where compat::kCanTellImmortalObjects and the tag is not 0; anything
/// else is not remembered.
void remember_exact_property(unsigned int version, PyObject* name);
/// Whether that was remembered of `type` under the tag it has now and of `name`.
bool remembers_exact_property(PyTypeObject* type, PyObject* name);

/// Makes what telling reused version tags apart needs (before 3.11: a class of the module's
/// own); -1 with an exception set.
int ready_code_free_lookups();
/// Releases it and forgets every class found so, the C API still usable.
void release_code_free_lookups();
/// Forgets all of it once the runtime that made it has ended. Calls no Python API.
void forget_code_free_lookups() noexcept;

}  // namespace replication
