/* An application that embeds the interpreter, for the tests of the module's lifecycle across
 * runtimes and interpreters. Each argument is one step, run in order:
 *
 *   init        Py_Initialize()
 *   fini        Py_FinalizeEx()
 *   run:CODE    runs CODE in the current interpreter
 *   sub:CODE    runs CODE in a new subinterpreter, then ends it
 *
 * An exception in CODE is printed and the steps go on; the exit status is 0 when every step
 * could be taken. The tests build it against the interpreter they run under.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdio.h>
#include <string.h>

static int starts_with(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

/* Runs code, then flushes the interpreter's own sys.stdout and sys.stderr, so the lines of
 * every step appear in the order of the steps (3.6 buffers them in an embedded runtime). */
static void run(const char* code) {
    PyRun_SimpleString(code);
    const char* streams[] = {"stdout", "stderr"};
    for (int i = 0; i < 2; ++i) {
        PyObject* stream = PySys_GetObject(streams[i]);
        PyObject* result = stream ? PyObject_CallMethod(stream, "flush", NULL) : NULL;
        Py_XDECREF(result);
        PyErr_Clear();
    }
}

static int run_in_subinterpreter(const char* code) {
    PyThreadState* main_thread = PyThreadState_Get();
    PyThreadState* sub = Py_NewInterpreter();
    if (sub == NULL) {
        fprintf(stderr, "embedding_host: no subinterpreter\n");
        return -1;
    }
    run(code);
    Py_EndInterpreter(sub);
    PyThreadState_Swap(main_thread);
    return 0;
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* step = argv[i];
        if (strcmp(step, "init") == 0) {
            Py_Initialize();
        } else if (strcmp(step, "fini") == 0) {
            if (Py_FinalizeEx() < 0) {
                fprintf(stderr, "embedding_host: Py_FinalizeEx failed\n");
                return 2;
            }
        } else if (starts_with(step, "run:")) {
            run(step + strlen("run:"));
        } else if (starts_with(step, "sub:")) {
            if (run_in_subinterpreter(step + strlen("sub:")) < 0) {
                return 3;
            }
        } else {
            fprintf(stderr, "embedding_host: unknown step %s\n", step);
            return 1;
        }
        fflush(stdout);
    }
    return 0;
}
