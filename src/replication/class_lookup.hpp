// Finding a name in a class's MRO dictionaries without running Python code, for the fast paths
// that read classes directly instead of asking for their attributes.
#pragma once

#include "compat.hpp"

namespace replication {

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

/// Forgets every class found so: a runtime's end starts the tags again. Calls no Python API.
void forget_code_free_lookups() noexcept;

}  // namespace replication
