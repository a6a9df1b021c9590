// Errors worded as the running interpreter words them, for the places where the module does
// what a Python statement or function would and must fail the way it fails.
#pragma once

#include "ref.hpp"

namespace replication::messages {

/// Argument errors name the function by its qualified name from 3.10 on, as Python functions do.
constexpr bool kArgumentErrorsUseQualname = PY_VERSION_HEX >= 0x030A0000;

/// A keyword that is not a str: before 3.9 the call names the function; from 3.9 on the
/// interpreter refuses it while unpacking the call's keywords, without the name.
constexpr bool kNonStrKeywordErrorNamesTheFunction = PY_VERSION_HEX < 0x03090000;

/// After PyObject_GetIter(item) failed, gives the error that `a, b = item` raises instead:
/// for an object with neither __iter__ nor the sequence protocol, unpacking's own TypeError
/// naming the type; any other error stays as it is.
void reword_unpack_error(PyObject* item);

/// Raises the ValueError of `a, b = item` for an `item` that yields more than two values.
void raise_too_many_values_to_unpack(PyObject* item);

/// Raises hasattr()'s TypeError for `name`, which is not a str.
void raise_attribute_name_not_str(PyObject* name);

/// Gives a pending AttributeError that names no attribute yet the `name` and `object` that
/// getattr(object, name) gives it (3.10+; only needed where compat::takes_the_generic_lookup).
void name_the_attribute_error(PyObject* object, PyObject* name);

/// Raises the TypeError for an __annotate__ that returned `made`, which is no dict.
void raise_annotate_non_dict(PyObject* made);

}  // namespace replication::messages
