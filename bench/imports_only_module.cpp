// An extension module that makes the replication module's imports and nothing else, built like
// it: the floor that any faithful module pays. numpy as np, namedtuple from collections, and the
// star imports of the host's two modules, each tried relative to the package first and
// absolutely only after an ImportError.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

// Returns a new reference, or null with the exception set. Only an ImportError from the first
// attempt leads to the second; anything else a module raises while loading goes straight to the
// caller.
PyObject* import_relative_then_absolute(PyObject* globals, const char* name, PyObject* fromlist) {
    PyObject* module_name = PyUnicode_InternFromString(name);
    PyObject* locals = module_name != nullptr ? PyDict_New() : nullptr;
    PyObject* module = nullptr;
    if (locals != nullptr) {
        // Level 1 resolves the name against the package recorded in globals, so globals must be
        // the importing module's own dict.
        module = PyImport_ImportModuleLevelObject(module_name, globals, locals, fromlist, 1);
        if (module == nullptr && PyErr_ExceptionMatches(PyExc_ImportError)) {
            // The pending ImportError has to go before the second import, which must not start
            // with an exception set.
            PyErr_Clear();
            module = PyImport_ImportModuleLevelObject(module_name, globals, locals, fromlist, 0);
        }
    }
    Py_XDECREF(locals);
    Py_XDECREF(module_name);
    return module;
}

int bind_attribute(PyObject* globals, PyObject* module, const char* attribute) {
    PyObject* value = PyObject_GetAttrString(module, attribute);
    const int status = value != nullptr ? PyDict_SetItemString(globals, attribute, value) : -1;
    Py_XDECREF(value);
    return status;
}

// Binds __all__'s names, or the public keys of __dict__ when there is no __all__.
int bind_star(PyObject* globals, PyObject* module) {
    PyObject* names = PyObject_GetAttrString(module, "__all__");
    bool skip_private = false;
    if (names == nullptr) {
        // Only a missing __all__ selects the fallback; another error from the lookup is passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
        // The keys come back as a separate list, so the loop does not iterate over the live dict.
        names = PyMapping_Keys(PyModule_GetDict(module));
        skip_private = true;
    }
    PyObject* iterator = names != nullptr ? PyObject_GetIter(names) : nullptr;
    Py_XDECREF(names);
    if (iterator == nullptr) {
        return -1;
    }
    int status = 0;
    while (PyObject* name = PyIter_Next(iterator)) {
        // The underscore filter applies to dict keys alone: "_x" listed in __all__ is bound, while
        // "_x" found in __dict__ is skipped, as are empty and non-str keys.
        if (!skip_private ||
            (PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) > 0 &&
             PyUnicode_READ_CHAR(name, 0) != '_')) {
            PyObject* value = PyObject_GetAttr(module, name);
            status = value != nullptr ? PyDict_SetItem(globals, name, value) : -1;
            Py_XDECREF(value);
        }
        Py_DECREF(name);
        if (status < 0) {
            break;
        }
    }
    Py_DECREF(iterator);
    // PyIter_Next returns null both at the end and on an error, so the pending exception tells
    // them apart.
    return status < 0 || PyErr_Occurred() ? -1 : 0;
}

// A null bound_name means a star import, a null fromlist_entry binds the module itself, and
// otherwise the attribute called bound_name is copied from it. Returns 0, or -1 with an exception
// set.
int import_into(PyObject* globals, const char* name, const char* fromlist_entry,
                const char* bound_name) {
    // A non-empty fromlist makes the import of a dotted name return the last module, not the
    // top-level package.
    PyObject* fromlist =
        fromlist_entry != nullptr ? Py_BuildValue("[s]", fromlist_entry) : PyList_New(0);
    PyObject* module =
        fromlist != nullptr ? import_relative_then_absolute(globals, name, fromlist) : nullptr;
    Py_XDECREF(fromlist);
    if (module == nullptr) {
        return -1;
    }
    int status;
    if (bound_name == nullptr) {
        status = bind_star(globals, module);
    } else if (fromlist_entry == nullptr) {
        status = PyDict_SetItemString(globals, bound_name, module);
    } else {
        status = bind_attribute(globals, module, bound_name);
    }
    Py_DECREF(module);
    return status;
}

int exec_module(PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);
    // The first failure stops the chain. Order matters: a later star import overwrites equal names
    // bound earlier.
    return import_into(globals, "numpy", nullptr, "np") < 0 ||
                   import_into(globals, "collections", "namedtuple", "namedtuple") < 0 ||
                   import_into(globals, "quorvel.core_new.layers", "*", nullptr) < 0 ||
                   import_into(globals, "quorvel.core_new.layers.replicas", "*", nullptr) < 0
               ? -1
               : 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_definition = [] {
    PyModuleDef definition{};
    definition.m_base = PyModuleDef_HEAD_INIT;
    definition.m_name = "imports_only_module";
    definition.m_doc = nullptr;
    definition.m_size = 0;
    definition.m_methods = nullptr;
    definition.m_slots = module_slots;
    return definition;
}();

}  // namespace

// Returns the definition, not a module: the interpreter creates the module from it and then runs
// exec_module.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_imports_only_module() {
    return PyModuleDef_Init(&module_definition);
}
