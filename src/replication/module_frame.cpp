// The module's entry point, its creation and execution, and the import-time sequence that
// binds numpy and the host's classes, builds the registry and runs the checks.
#include "checks.hpp"
#include "class_lookup.hpp"
#include "compat.hpp"
#include "lifecycle.hpp"
#include "native_function.hpp"
#include "properties_table.hpp"
#include "record_and_maps.hpp"
#include "support.hpp"

#include <utility>

namespace replication {
namespace {

// PyInit_replication hands the interpreter a definition whose slots do the work in order:
// create_module claims the running interpreter and supplies the module object, then exec_module
// fills its dict through run_import_sequence. Both rely on lifecycle, which records the one
// executed module and calls back through kSharedObjects to make, release or forget what the
// functions share. Steps report failure as -1 or an empty Ref with a Python exception pending, and
// when the import sequence fails, exec_module undoes its records before passing that exception on.
constexpr const char kModuleDoc[] =
    "The purpose of replication:\n"
    "\n"
    "    *The deployed core contains all the values and parameters associated with the current "
    "training session.\n"
    "    *A subset of these values will be visualized by the frontend.\n"
    "    *That subset will be sent from the deployed core to the main core in the form of "
    "replica classes.\n"
    "\n"
    "Each replica is an immutable and serializable snapshot of a layer class running on the "
    "deployed core. These are serialized together with a graph code, enabling the main core to "
    "work with snapshots of the evolving trainin graph over the course of the training.\n";

// ---- what the module's functions share ------------------------------------------------------

int make_shared_objects() {
    // begin_execution() calls this for every execution it newly records, so a retry after a failed
    // import may find objects already made.
    return init_interned_names() < 0 || ready_native_function_type() < 0 ? -1 : 0;
}

void release_shared_objects() {
    release_interned_names();
    release_native_function_type();
}

void forget_shared_objects() noexcept {
    forget_interned_names();
    forget_native_function_type();
    forget_code_free_lookups();
    forget_record_class();
}

// lifecycle stores this object's address for the whole runtime, so it needs static storage.
constexpr lifecycle::SharedObjects kSharedObjects = {
    make_shared_objects,
    release_shared_objects,
    forget_shared_objects,
};

// ---- import and star import ---------------------------------------------------------------

int bind(PyObject* globals, const char* name, PyObject* value) {
    // The dict takes its own reference, so callers keep theirs and a Ref may drop it afterwards.
    return PyDict_SetItemString(globals, name, value);
}

/// The names `from <module> import *` takes: __all__ as listed, else the public keys of
/// __dict__.
Ref star_import_names(PyObject* module, bool& skip_private) {
    Ref all = Ref::steal(PyObject_GetAttr(module, names().dunder_all));
    if (all || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        // Also reached with an empty Ref when reading __all__ failed with something other than
        // AttributeError; that exception stays pending for the caller.
        skip_private = false;
        return all;
    }
    PyErr_Clear();
    Ref dict = Ref::steal(PyObject_GetAttr(module, names().dunder_dict));
    if (!dict) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_SetString(PyExc_ImportError, "from-import-* object has no __dict__ and no __all__");
        }
        return {};
    }
    skip_private = true;
    // The keys are a snapshot, so attribute lookups that add to the module's dict cannot disturb
    // the caller's loop.
    return Ref::steal(PyMapping_Keys(dict.get()));
}

// A key that is not a str counts as private. The length test must precede the read of character 0:
// "" and "_x" give false, "x" gives true.
bool is_public_name(PyObject* name) {
    return PyUnicode_Check(name) && compat::str_length(name) > 0 &&
           compat::str_char(name, 0) != '_';
}

/// Imports `module_name` with the from-list ["*"] and binds what it offers in `globals`.
int star_import(PyObject* globals, const char* module_name) {
    // Each step runs only if the one before it produced an object, so the single test of
    // `collected` below catches a failure in any of them.
    Ref name = interned(module_name);
    Ref fromlist = Ref::steal(Py_BuildValue("[s]", "*"));
    Ref module = name && fromlist
                     ? import_relative_then_absolute(globals, name.get(), fromlist.get())
                     : Ref();
    bool skip_private = false;
    Ref taken = module ? star_import_names(module.get(), skip_private) : Ref();
    Ref iterator = taken ? Ref::steal(PyObject_GetIter(taken.get())) : Ref();
    // Values are gathered here first, so a failing attribute lookup leaves `globals` without any
    // name from this module.
    Ref collected = iterator ? Ref::steal(PyDict_New()) : Ref();
    if (!collected) {
        return -1;
    }
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        if (skip_private && !is_public_name(item.get())) {
            continue;
        }
        // A name listed in __all__ that the module lacks fails the whole star import.
        Ref value = Ref::steal(PyObject_GetAttr(module.get(), item.get()));
        if (!value || PyDict_SetItem(collected.get(), item.get(), value.get()) < 0) {
            return -1;
        }
    }
    // PyIter_Next returns null both at the end and on an error; only the pending exception tells
    // them apart.
    if (PyErr_Occurred()) {
        return -1;
    }
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(collected.get(), &position, &key, &value)) {
        // Replaces an existing entry of the same name, so a later star import wins over an earlier
        // one.
        if (PyDict_SetItem(globals, key, value) < 0) {
            return -1;
        }
    }
    return 0;
}

int import_numpy(PyObject* globals) {
    Ref numpy = import_relative_then_absolute(globals, names().numpy, nullptr);
    return numpy ? bind(globals, "np", numpy.get()) : -1;
}

int import_namedtuple(PyObject* globals) {
    Ref fromlist = Ref::steal(PyList_New(1));
    if (!fromlist) {
        return -1;
    }
    // The new list's slot is null until filled, so this must come before the list reaches other
    // code.
    compat::list_fill(fromlist.get(), 0, new_reference(names().namedtuple));
    Ref collections = import_relative_then_absolute(globals, names().collections, fromlist.get());
    if (!collections) {
        return -1;
    }
    Ref namedtuple = Ref::steal(PyObject_GetAttr(collections.get(), names().namedtuple));
    if (!namedtuple) {
        // A missing name becomes an ImportError, as in a from-import; any other error passes
        // unchanged.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Format(PyExc_ImportError, "cannot import name %S", names().namedtuple);
        }
        return -1;
    }
    return bind(globals, "namedtuple", namedtuple.get());
}

// ---- the checks ----------------------------------------------------------------------------

int define(PyObject* globals, const FunctionSpec& spec) {
    Ref function = make_native_function(spec, globals);
    return function ? bind(globals, spec.name, function.get()) : -1;
}

/// Calls the module function `function_name`, resolved by name now, with two arguments.
int run_check(PyObject* globals, const char* function_name, PyObject* first, PyObject* second) {
    // The lookup goes through `globals`, so define() must have bound the check first. Only an
    // exception fails the import: the returned value is dropped, even if it is False.
    Ref check = lookup_global(globals, function_name);
    return check && call(check.get(), {first, second}) ? 0 : -1;
}

/// list(mapping.keys()) of the module-level mapping `name`.
Ref keys_of(PyObject* globals, const char* name) {
    Ref mapping = lookup_global(globals, name);
    Ref keys = mapping ? call_method(mapping.get(), names().keys, {}) : Ref();
    return keys ? Ref::steal(PySequence_List(keys.get())) : Ref();
}

// `label` is the text handed to the check and may differ from the mapping's name:
// BASE_TO_REPLICA_MAP is checked under "BASE_TO_REPLICA_CLASS".
int check_key_order(PyObject* globals, const char* mapping_name, const char* label) {
    Ref keys = keys_of(globals, mapping_name);
    Ref list_name = keys ? interned(label) : Ref();
    return list_name ? run_check(globals, kSubclassesComeFirst.name, keys.get(), list_name.get())
                     : -1;
}

int check_base_class_properties(PyObject* globals) {
    Ref map = lookup_global(globals, "BASE_TO_REPLICA_MAP");
    Ref table = map ? lookup_global(globals, "REPLICATED_PROPERTIES_TABLE") : Ref();
    return table ? run_check(globals, kBaseClassesHaveAllProperties.name, map.get(), table.get())
                 : -1;
}

int bind_empty_test_dict(PyObject* globals) {
    Ref test = Ref::steal(PyDict_New());
    return test ? PyDict_SetItem(globals, names().dunder_test, test.get()) : -1;
}

/// The import-time sequence: each step runs only when every earlier one succeeded, and the
/// first failure reaches the importer unchanged.
int run_import_sequence(PyObject* globals) {
    // Order matters: each check is defined before it is run by name, and the second star import
    // overrides names shared with the first. kReplicaClassesHaveAllArguments is bound but not run
    // here.
    return import_numpy(globals) < 0 || import_namedtuple(globals) < 0 ||
                   star_import(globals, "quorvel.core_new.layers") < 0 ||
                   star_import(globals, "quorvel.core_new.layers.replicas") < 0 ||
                   bind_class_maps(globals) < 0 || bind_replicated_property(globals) < 0 ||
                   bind_properties_table(globals) < 0 ||
                   define(globals, kSubclassesComeFirst) < 0 ||
                   check_key_order(globals, "BASE_TO_REPLICA_MAP", "BASE_TO_REPLICA_CLASS") < 0 ||
                   check_key_order(globals, "REPLICATED_PROPERTIES_TABLE",
                                   "REPLICATED_PROPERTIES_TABLE") < 0 ||
                   define(globals, kBaseClassesHaveAllProperties) < 0 ||
                   check_base_class_properties(globals) < 0 ||
                   define(globals, kReplicaClassesHaveAllArguments) < 0 ||
                   bind_empty_test_dict(globals) < 0
               ? -1
               : 0;
}

// ---- module lifecycle ---------------------------------------------------------------------

PyObject* create_module(PyObject* spec, PyModuleDef* /*definition*/) {
    if (lifecycle::claim_for_current_interpreter(kSharedObjects) < 0) {
        return nullptr;
    }
    Ref existing;
    if (lifecycle::executed_module(existing) < 0) {
        return nullptr;
    }
    if (existing) {
        return existing.release();
    }
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    return name ? PyModule_NewObject(name.get()) : nullptr;
}

/// Enters the module into sys.modules unless an entry of its name exists; `entered` tells
/// whether this call made the entry.
int enter_sys_modules(PyObject* module, bool& entered) {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* existing = PyDict_GetItemString(modules, kModuleName);
    if (existing != nullptr) {
        return 0;
    }
    // Set before the insertion, so it is true even if that fails; forget_module() compares the
    // entry with the module before deleting it.
    entered = true;
    return PyDict_SetItemString(modules, kModuleName, module);
}

/// Forgets a module whose execution failed, keeping the pending exception.
void forget_module(PyObject* module, bool entered_sys_modules) {
    PyObject *type, *value, *traceback;
    // Sets the original error aside, because the dict calls below must not run with an exception
    // pending.
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* modules = PyImport_GetModuleDict();
    // An entry that was there before, or that has since been replaced by another object, is left
    // alone.
    if (entered_sys_modules && PyDict_GetItemString(modules, kModuleName) == module &&
        PyDict_DelItemString(modules, kModuleName) < 0) {
        PyErr_Clear();
    }
    // Clears only the module record. The keeper stays, so a later import reuses the shared
    // objects.
    lifecycle::forget_failed_execution();
    PyErr_Restore(type, value, traceback);
}

/// What the import system holds while it executes a module it loads, held for an execution
/// of this module that it does not run (a loader's exec_module called by hand): the import
/// lock of the module's name, and the module's spec marked as initialising. A thread that
/// imports the module meanwhile then waits for the execution, as it waits for any module being
/// imported, instead of taking it from sys.modules half executed.
class HeldAsTheImportSystemHoldsIt {
public:
    HeldAsTheImportSystemHoldsIt() = default;
    HeldAsTheImportSystemHoldsIt(const HeldAsTheImportSystemHoldsIt&) = delete;
    HeldAsTheImportSystemHoldsIt& operator=(const HeldAsTheImportSystemHoldsIt&) = delete;
    /// Clears the mark (the import system clears it after a failure too), then the lock goes.
    ~HeldAsTheImportSystemHoldsIt() {
        if (!marked_spec_) {
            return;
        }
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        if (PyObject_SetAttr(marked_spec_.get(), initializing_.get(), Py_False) < 0) {
            PyErr_WriteUnraisable(marked_spec_.get());
        }
        PyErr_Restore(type, value, traceback);
    }

    /// Takes both, unless its __spec__ is marked already: then the import system is executing the
    /// module and holds the lock. A module without a spec gets the lock alone. -1 with the
    /// exception set.
    int take(PyObject* module) {
        Ref spec_name = interned("__spec__");
        initializing_ = interned("_initializing");
        if (!spec_name || !initializing_) {
            return -1;
        }
        PyObject* found = nullptr;
        if (compat::lookup_optional_attribute(module, spec_name.get(), &found) < 0) {
            return -1;
        }
        Ref spec = Ref::steal(found);
        if (spec && spec.get() != Py_None) {
            const int initializing = compat::lookup_optional_attribute(spec.get(),
                                                                       initializing_.get(), &found);
            Ref mark = Ref::steal(found);
            const int marked = initializing > 0 ? PyObject_IsTrue(mark.get()) : initializing;
            if (marked != 0) {
                return marked < 0 ? -1 : 0;
            }
        }
        if (lock_.acquire() < 0) {
            return -1;
        }
        if (spec && spec.get() != Py_None) {
            if (PyObject_SetAttr(spec.get(), initializing_.get(), Py_True) < 0) {
                return -1;
            }
            marked_spec_ = std::move(spec);
        }
        return 0;
    }

private:
    ImportLock lock_;
    Ref initializing_;
    Ref marked_spec_;  ///< the __spec__ marked here, else null
};

int exec_module(PyObject* module) {
    HeldAsTheImportSystemHoldsIt held;
    if (held.take(module) < 0) {
        return -1;
    }
    bool entered_sys_modules = false;
    const int begun = lifecycle::begin_execution(module);
    if (begun != 0) {
        if (begun == -2) {
            forget_module(module, entered_sys_modules);
        }
        return begun == 1 ? 0 : -1;
    }
    PyObject* globals = PyModule_GetDict(module);
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (globals != nullptr && builtins &&
        PyDict_SetItem(globals, names().dunder_builtins, builtins.get()) == 0 &&
        enter_sys_modules(module, entered_sys_modules) == 0 && run_import_sequence(globals) == 0) {
        lifecycle::end_execution();
        return 0;
    }
    forget_module(module, entered_sys_modules);
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if REPLICATION_HAS_MULTIPLE_INTERPRETERS_SLOT
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#if REPLICATION_DECLARES_NO_GIL
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},  // every piece of shared state is guarded (see compat.hpp)
#endif
    {0, nullptr},
};

PyModuleDef module_definition = [] {
    PyModuleDef definition{};
    definition.m_base = PyModuleDef_HEAD_INIT;
    definition.m_name = "replication";
    definition.m_doc = kModuleDoc;
    // No per-module state: it lives in lifecycle and the shared units. A negative size would be
    // refused with slot-based initialisation.
    definition.m_size = 0;
    definition.m_methods = nullptr;
    definition.m_slots = module_slots;
    return definition;
}();

// The release this binary was built from, kept in its read-only data for tools that read the
// file (the report tool shows it): a host that vendors the project can tell what it ships, and
// the module's namespace gains nothing.
[[gnu::used]] constexpr char kReleaseMark[] = "quorvel-replication version " REPLICATION_VERSION;

}  // namespace
}  // namespace replication

// Returns the definition, not a module, so nothing is claimed or created until the import
// machinery runs the slots.
extern "C" REPLICATION_EXPORT PyObject* PyInit_replication() {
    return PyModuleDef_Init(&replication::module_definition);
}
