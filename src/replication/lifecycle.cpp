#include "lifecycle.hpp"

#include "compat.hpp"
#include "support.hpp"

#include <pythread.h>  // Python.h includes it only from 3.7 on

#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

namespace replication::lifecycle {
namespace {

/// Which interpreter the module lives in, in a form no other interpreter of the same runtime
/// can share: its number where interpreters have one, which is never reused within a runtime.
/// On 3.6 a new interpreter may get an ended one's state at the same address, so there the
/// identity is the interpreter's sys.modules dict, which the reference held here keeps from
/// being freed and its address reused. That reference lasts as long as the runtime, and once
/// that has ended no Python API may be called, so forgetting it only drops the pointer.
class InterpreterIdentity {
public:
    bool known() const noexcept { return known_; }

    /// Remembers the running interpreter; -1 with an exception set on failure.
    int take_current() {
        if (compat::kInterpretersHaveIds) {
            id_ = compat::current_interpreter_id();
            if (id_ == -1) {
                return -1;
            }
        } else {
            modules_ = new_reference(PyImport_GetModuleDict());
        }
        known_ = true;
        return 0;
    }

    /// Whether the running interpreter is the one remembered.
    bool is_current() const {
        if (compat::kInterpretersHaveIds) {
            return known_ && compat::current_interpreter_id() == id_;
        }
        return known_ && PyImport_GetModuleDict() == modules_;
    }

private:
    std::int64_t id_ = 0;
    PyObject* modules_ = nullptr;  ///< strong, and never released (see above)
    bool known_ = false;
};

/// What the owning interpreter holds.
struct OwnerState {
    PyObject* module = nullptr;  ///< its executed module object (strong)
    PyObject* keeper = nullptr;  ///< the owner of the shared objects (strong)
};

/// What the process holds for the life of one runtime (Py_Initialize to Py_Finalize).
struct ProcessState {
    bool reset_when_the_runtime_ends = false;  ///< forget_the_ended_runtime is registered
    InterpreterIdentity owner;                 ///< the only interpreter the module may live in
    OwnerState owner_state;                    ///< what that interpreter holds
    const SharedObjects* shared = nullptr;     ///< how the shared objects are made and released
    /// The keeper alive in this runtime, borrowed: the owner's, or one that functions still
    /// hold after the owner let go of it, which a later execution takes up again.
    PyObject* live_keeper = nullptr;
    /// The thread executing the owner's module now; 0 when no execution is under way.
    unsigned long executing_thread = 0;
};
ProcessState g_process;
/// Held while the process state changes: threads of a free-threaded build may create and
/// execute module objects at once. Never held across Python code.
compat::Mutex g_process_mutex;

/// The keeper's destructor: the last function (or the owner) let go of the shared objects.
/// The owner holds the keeper until its interpreter is cleared, and no module executes in
/// this runtime after that, so nothing makes shared objects while they are released here.
/// Releasing them can run Python code (a weak reference's callback on the function type),
/// so it happens outside the lock.
void release_shared_objects(PyObject* keeper) {
    {
        compat::MutexLock hold(g_process_mutex);
        if (keeper != g_process.live_keeper) {
            return;  // a keeper of an ended runtime, whose objects were forgotten with it
        }
        g_process.live_keeper = nullptr;
    }
    g_process.shared->release();
}

/// Run while the owning interpreter is cleared (at the end of the runtime for the main one),
/// with the C API still usable: drops the module and the owner's hold on the shared objects,
/// which go as soon as no function holds them either. The owner stays known, so no other
/// interpreter of the runtime takes the module over.
void release_the_owners_objects() {
    Py_CLEAR(g_process.owner_state.module);
    Py_CLEAR(g_process.owner_state.keeper);
}

/// Run by the runtime once Py_Finalize has torn it down, so that a re-initialised runtime
/// builds the module afresh. No Python API may be called any more: whatever could not be
/// released (where nothing runs while the owner is cleared, or what functions still held)
/// died with the old runtime, and its pointers are dropped.
void forget_the_ended_runtime() {
    const SharedObjects* shared = g_process.shared;
    g_process = ProcessState{};
    if (shared != nullptr) {
        shared->forget();
    }
}

/// Has release_the_owners_objects run while the running interpreter is cleared: from a capsule
/// in the interpreter's own dict, which it clears after its modules. Where there is no such
/// dict (3.6, 3.7) it never runs, and the runtime's end forgets instead.
/// A process may hold several copies of this binary (a wheel's beside a host's own build, or
/// one loaded from another path), each with its own process state, so the capsule's key names
/// this copy's state by its address. It is only ever added, never replaced, so no destructor
/// runs here; nothing made here is tracked by the collector, so no collection runs either.
int release_when_the_owner_is_cleared() {
    PyObject* dict = compat::interpreter_dict();  // borrowed
    if (dict == nullptr) {
        return 0;
    }
    Ref key = Ref::steal(PyUnicode_FromFormat("%s.release_when_cleared.%p", kModuleName,
                                              static_cast<void*>(&g_process)));
    if (!key) {
        return -1;
    }
    if (PyDict_GetItemWithError(dict, key.get()) != nullptr) {
        return 0;
    }
    if (PyErr_Occurred()) {
        return -1;
    }
    Ref capsule = Ref::steal(PyCapsule_New(&g_process, kModuleName, [](PyObject* /*capsule*/) {
        release_the_owners_objects();
    }));
    return capsule ? PyDict_SetItem(dict, key.get(), capsule.get()) : -1;
}

constexpr const char kKeeperName[] = "quorvel.core_new.layers.replication.shared_objects";

}  // namespace

int claim_for_current_interpreter(const SharedObjects& shared) {
    compat::MutexLock hold(g_process_mutex);
    if (g_process.owner.known()) {
        if (g_process.owner.is_current()) {
            return 0;
        }
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return -1;
    }
    if (!g_process.reset_when_the_runtime_ends) {
        if (Py_AtExit(forget_the_ended_runtime) < 0) {
            PyErr_SetString(PyExc_ImportError,
                            "cannot register the module's clean-up: the interpreter's table of "
                            "exit functions is full");
            return -1;
        }
        g_process.reset_when_the_runtime_ends = true;
    }
    g_process.shared = &shared;
    if (release_when_the_owner_is_cleared() < 0) {
        return -1;
    }
    return g_process.owner.take_current();
}

namespace {

/// Waits for the execution under way in another thread: for the import lock of the module's
/// name, which an execution holds, then a while longer where the import system offers no such
/// lock. -1 with the exception of a signal handler that raised, or the import system's
/// deadlock error where the executing thread waits for this one.
int pause_for_the_execution(int round) {
    {
        ImportLock held_by_the_execution;
        if (held_by_the_execution.acquire() < 0) {
            return -1;
        }
    }
    const auto pause = std::chrono::microseconds(round < 10 ? 1000 : 10000);
    Py_BEGIN_ALLOW_THREADS
    std::this_thread::sleep_for(pause);
    Py_END_ALLOW_THREADS
    return PyErr_CheckSignals();
}

/// Runs `step` under the process lock once no other thread is executing the owner's module,
/// and returns what it returns: the import system hands the module object out as soon as it
/// is made, and a loader must not get it before it is complete. -1 with the ImportError when
/// this very thread is executing it, or with the exception of a signal handler.
template <typename Step>
int once_no_execution_is_under_way(Step step) {
    const unsigned long this_thread = PyThread_get_thread_ident();
    for (int round = 0;; ++round) {
        {
            compat::MutexLock hold(g_process_mutex);
            if (g_process.executing_thread == 0) {
                return step();
            }
            if (g_process.executing_thread == this_thread) {
                PyErr_SetString(PyExc_ImportError,
                                "Module 'replication' is still being executed by this thread; it "
                                "cannot be loaded again until that has finished.");
                return -1;
            }
        }
        if (pause_for_the_execution(round) < 0) {
            return -1;
        }
    }
}

}  // namespace

int executed_module(Ref& module) {
    return once_no_execution_is_under_way([&module] {
        module = Ref::borrow(g_process.owner_state.module);
        return 0;
    });
}

int begin_execution(PyObject* module) {
    const int recorded = once_no_execution_is_under_way([module] {
        OwnerState& held = g_process.owner_state;
        if (held.module != nullptr) {
            if (held.module == module) {
                return 1;
            }
            PyErr_SetString(PyExc_RuntimeError,
                            "Module 'replication' has already been imported. Re-initialisation "
                            "is not supported.");
            return -1;
        }
        held.module = new_reference(module);
        g_process.executing_thread = PyThread_get_thread_ident();
        if (held.keeper == nullptr) {
            if (g_process.live_keeper != nullptr) {
                held.keeper = new_reference(g_process.live_keeper);
            } else {
                held.keeper = PyCapsule_New(&g_process, kKeeperName, release_shared_objects);
                if (held.keeper == nullptr) {
                    return -2;
                }
                g_process.live_keeper = held.keeper;
            }
        }
        return 0;
    });
    if (recorded != 0) {
        return recorded;
    }
    // Only the thread that recorded the module gets here, and functions of an earlier failed
    // execution hold the keeper, so what they use exists and is not written again.
    return g_process.shared->make() < 0 ? -2 : 0;
}

void end_execution() {
    compat::MutexLock hold(g_process_mutex);
    g_process.executing_thread = 0;
}

void forget_failed_execution() {
    PyObject* module;
    {
        compat::MutexLock hold(g_process_mutex);
        module = std::exchange(g_process.owner_state.module, nullptr);
        g_process.executing_thread = 0;
    }
    Py_XDECREF(module);
}

PyObject* shared_objects_owner() {
    compat::MutexLock hold(g_process_mutex);
    return g_process.live_keeper;
}

}  // namespace replication::lifecycle
