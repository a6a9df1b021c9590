// Finding a name in a class's MRO dictionaries without running Python code, for the fast paths
// that read classes directly instead of asking for their attributes.
#pragma once

#include "ref.hpp"

namespace replication {

/// Remembers that looking an exact str up in a class's MRO runs no Python code, for as long as
/// the class keeps the version tag it had when that was found. Such a lookup can then be made
/// more or fewer times than attribute lookup makes it without anyone seeing the difference.
/// Never holds where compat::kCanWalkTypeDicts is false.
class CodeFreeLookups {
public:
    explicit CodeFreeLookups(PyTypeObject* type) : type_(type) {}

    /// Whether a lookup in the class's MRO runs no Python code now. Cheap while the class is
    /// unchanged since the last call; after any change it looks at the class again.
    bool hold();

private:
    PyTypeObject* type_;
    unsigned int version_ = 0;  ///< the version tag under which it holds; 0: not known to
};

/// The attribute `name`, an exact str, as the classes of `type`'s MRO hold it, borrowed, or
/// null when none does. Only where CodeFreeLookups(type).hold() is true.
PyObject* find_in_mro(PyTypeObject* type, PyObject* name);

/// Forgets every class found so, with the interpreter whose classes they are. Calls no
/// Python API.
void forget_code_free_classes() noexcept;

}  // namespace replication
