/* The instruction-count mode's marker: callgrind runs with collection off and toggles it on
 * entry to and exit from replication_bench_region, and dumps the counts when it returns, so
 * each call of measure() yields one profile that holds exactly the calls it made. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* Not static, not inlined: callgrind finds it by this name in the symbol table. */
__attribute__((noinline, used, visibility("default"))) PyObject*
replication_bench_region(PyObject* callable, Py_ssize_t number) {
    for (Py_ssize_t i = 0; i < number; ++i) {
        PyObject* result = PyObject_CallObject(callable, NULL);
        if (result == NULL) {
            return NULL;
        }
        Py_DECREF(result);
    }
    Py_RETURN_NONE;
}

static PyObject* measure(PyObject* self, PyObject* args) {
    (void)self;
    PyObject* callable;
    Py_ssize_t number = 1;
    if (!PyArg_ParseTuple(args, "O|n:measure", &callable, &number)) {
        return NULL;
    }
    return replication_bench_region(callable, number);
}

static PyMethodDef methods[] = {
    {"measure", measure, METH_VARARGS,
     "measure(callable, number=1): calls callable() number times inside the marked region."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "region_marker", NULL, 0, methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_region_marker(void) { return PyModule_Create(&module_definition); }
