// Helpers shared by every unit: interned names, name resolution, the import rule, messages.
#pragma once

#include "ref.hpp"

#include <initializer_list>

namespace replication {

/// The module's full name: its functions' and class's __module__ and its sys.modules key.
inline constexpr const char kModuleName[] = "quorvel.core_new.layers.replication";

// Two kinds of interned strings. names(): the attribute and module names the code itself
// uses, made together before the import sequence starts, so hot paths read them without an
// error check. interned(): any other literal (class and row names, message pieces), made on
// first use. Both belong to the objects the module's functions share (see lifecycle.hpp).

#define REPLICATION_INTERNED_NAMES(X) \
    X(np, "np") \
    X(numpy, "numpy") \
    X(collections, "collections") \
    X(namedtuple, "namedtuple") \
    X(float32, "float32") \
    X(ndarray, "ndarray") \
    X(empty, "empty") \
    X(keys, "keys") \
    X(get, "get") \
    X(items, "items") \
    X(name, "name") \
    X(type, "type") \
    X(default_, "default") \
    X(args, "args") \
    X(inspect, "inspect") \
    X(getargspec, "getargspec") \
    X(getfullargspec, "getfullargspec") \
    X(kwonlyargs, "kwonlyargs") \
    X(annotations, "annotations") \
    X(dunder_name, "__name__") \
    X(dunder_init, "__init__") \
    X(dunder_all, "__all__") \
    X(dunder_dict, "__dict__") \
    X(dunder_builtins, "__builtins__") \
    X(dunder_module, "__module__") \
    X(dunder_qualname, "__qualname__") \
    X(dunder_doc, "__doc__") \
    X(dunder_test, "__test__") \
    X(replicated_property, "ReplicatedProperty") \
    X(empty_str, "")

struct InternedNames {
#define REPLICATION_DECLARE_NAME(id, text) PyObject* id = nullptr;
    REPLICATION_INTERNED_NAMES(REPLICATION_DECLARE_NAME)
#undef REPLICATION_DECLARE_NAME
};

/// Creates the interned names on first use; -1 with an exception set on failure.
int init_interned_names();
/// The interned names (read inline: the hot paths use them on every call).
inline InternedNames g_interned_names;
/// The interned names; valid once init_interned_names() has succeeded.
inline const InternedNames& names() { return g_interned_names; }

/// Releases every interned string (names() and interned()) once nothing uses them; any later
/// use makes them anew.
void release_interned_names();
/// Forgets them once the runtime that made them has ended, where they could not be released;
/// a later runtime makes its own. Calls no Python API.
void forget_interned_names() noexcept;

/// The interned str for a string literal, made once per runtime and kept: the module's
/// names, labels and row names are built from a fixed set of literals.
Ref interned(const char* literal);

/// A module-level name as Python code in the module sees it: the namespace, then the
/// module's own __builtins__ (a module or any mapping); NameError when neither binds it.
Ref lookup_global(PyObject* globals, PyObject* name);
Ref lookup_global(PyObject* globals, const char* name);

/// Imports `name` relative to the module's package (level 1) and, only after an ImportError,
/// absolutely. `fromlist` may be null for an empty from-list.
Ref import_relative_then_absolute(PyObject* globals, PyObject* name, PyObject* fromlist);

/// A new tuple, or list, of `count` items that are all made already. The items are moved in
/// before anything else runs, so the collector never finds the container with an empty slot
/// (as it would if the items were made, running Python code, after the container).
Ref tuple_of(Ref* items, Py_ssize_t count);
Ref list_of(Ref* items, Py_ssize_t count);

/// format(value, '') for each piece, concatenated in order.
Ref format_and_join(std::initializer_list<PyObject*> pieces);

/// The __name__ attribute of a class (or of anything else that offers one).
Ref name_of(PyObject* object);

/// Unpacks `item` into exactly two values as `a, b = item` does; -1 with Python's error.
int unpack_pair(PyObject* item, Ref& first, Ref& second);

/// Calls `callable` with the given positional arguments.
Ref call(PyObject* callable, std::initializer_list<PyObject*> arguments);

/// Upper bound on the positional arguments call_method passes.
inline constexpr Py_ssize_t kMaxMethodArguments = 2;

/// Calls the method `name` of `object` with at most kMaxMethodArguments positional arguments.
Ref call_method(PyObject* object, PyObject* name, std::initializer_list<PyObject*> arguments);

/// Raises ValueError(message) and returns null, for `return raise_value_error(...)`.
PyObject* raise_value_error(Ref message);

/// The import system's lock of the module's name, held from acquire() to the end of the
/// scope. The import system holds it while it loads the module; taking it makes any other
/// loader wait for that execution as an import waits, and a wait that would never end (the
/// holder waits for this thread) raises the import system's deadlock error instead. It is
/// re-entrant within a thread. Where the import system offers no such lock, nothing is held.
class ImportLock {
public:
    ImportLock() = default;
    ImportLock(const ImportLock&) = delete;
    ImportLock& operator=(const ImportLock&) = delete;
    /// Lets go of the lock, keeping any pending exception.
    ~ImportLock();

    /// Takes the lock once its holder lets go; -1 with the exception set.
    int acquire();

private:
    Ref lock_;  ///< the lock while held, else null
};

}  // namespace replication
