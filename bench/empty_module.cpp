// An extension module that does nothing, built like the replication module: the floor that
// loading any multi-phase extension costs (dlopen, creation, an exec step with no work).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

int exec_module(PyObject* /*module*/) { return 0; }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_definition = [] {
    PyModuleDef definition{};
    definition.m_base = PyModuleDef_HEAD_INIT;
    definition.m_name = "empty_module";
    definition.m_doc = nullptr;
    definition.m_size = 0;
    definition.m_methods = nullptr;
    definition.m_slots = module_slots;
    return definition;
}();

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_empty_module() {
    return PyModuleDef_Init(&module_definition);
}
