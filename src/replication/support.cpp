#include "support.hpp"

#include "compat.hpp"
#include "interpreter_messages.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace replication {
namespace {

bool g_names_ready = false;

struct NameText {
    PyObject* InternedNames::*member;
    const char* text;
};

constexpr NameText kNameTexts[] = {
#define REPLICATION_NAME_TEXT(id, text) {&InternedNames::id, text},
    REPLICATION_INTERNED_NAMES(REPLICATION_NAME_TEXT)
#undef REPLICATION_NAME_TEXT
};

/// PyUnicode_InternFromString(literal); ASCII text, which every literal of the module is,
/// goes into the new str directly.
PyObject* intern_literal(const char* literal) {
    Py_ssize_t length = 0;
    unsigned char high_bits = 0;
    for (; literal[length] != '\0'; ++length) {
        high_bits |= static_cast<unsigned char>(literal[length]);
    }
    if (high_bits >= 0x80) {
        return PyUnicode_InternFromString(literal);
    }
    PyObject* text = compat::new_ascii_str(literal, length);
    if (text != nullptr) {
        PyUnicode_InternInPlace(&text);
    }
    return text;
}

}  // namespace

int init_interned_names() {
    if (g_names_ready) {
        return 0;
    }
    for (const NameText& entry : kNameTexts) {
        PyObject*& slot = g_interned_names.*entry.member;
        if (slot == nullptr) {
            slot = intern_literal(entry.text);
            if (slot == nullptr) {
                return -1;
            }
        }
    }
    g_names_ready = true;
    return 0;
}


namespace {

// Open addressing on the literal's address; literals live as long as the module's code.
struct InternedLiteral {
    const char* literal;
    PyObject* text;
};
constexpr std::size_t kLiteralSlots = 256;  // the module interns about 150 literals
// Kept with the initialised data rather than in the zero-filled tail: the tail then fits in
// the object's last file page, so loading the object maps one region less.
__attribute__((section(".data"))) InternedLiteral g_literals[kLiteralSlots];
compat::Mutex g_literals_mutex;

}  // namespace

void release_interned_names() {
    for (const NameText& entry : kNameTexts) {
        Py_CLEAR(g_interned_names.*entry.member);
    }
    for (InternedLiteral& slot : g_literals) {
        Py_CLEAR(slot.text);
    }
    forget_interned_names();
}

void forget_interned_names() noexcept {
    g_interned_names = InternedNames{};
    g_names_ready = false;
    for (InternedLiteral& slot : g_literals) {
        slot = {};
    }
}

Ref interned(const char* literal) {
    // Threads of a free-threaded build may fill the cache at once; interning runs no Python code.
    compat::MutexLock hold(g_literals_mutex);
    const auto address = reinterpret_cast<std::uintptr_t>(literal);
    for (std::size_t probe = 0; probe < kLiteralSlots; ++probe) {
        InternedLiteral& slot = g_literals[(address / 8 + probe) % kLiteralSlots];
        if (slot.literal == literal) {
            return Ref::borrow(slot.text);
        }
        if (slot.literal == nullptr) {
            PyObject* text = intern_literal(literal);
            if (text == nullptr) {
                return {};
            }
            slot = {literal, text};
            return Ref::borrow(text);
        }
    }
    return Ref::steal(intern_literal(literal));  // table full: stay correct
}

namespace {

/// The builtins a Python function of the module sees: its namespace's __builtins__, a module
/// standing for its dict and anything else used as a mapping. Without one, the caller's
/// builtins, as a function made in such a namespace gets them.
Ref builtins_of(PyObject* globals) {
    PyObject* builtins = nullptr;
    const int found = compat::dict_get_ref(globals, names().dunder_builtins, &builtins);
    if (found <= 0) {
        return found < 0 ? Ref() : Ref::borrow(PyEval_GetBuiltins());
    }
    Ref held = Ref::steal(builtins);
    return PyModule_Check(builtins) ? Ref::borrow(PyModule_GetDict(builtins)) : std::move(held);
}

/// builtins[name], or null with no exception set when the name is not there. A dict is read
/// directly; any other mapping through its own __getitem__, a KeyError meaning absent.
Ref find_builtin(PyObject* builtins, PyObject* name) {
    if (PyDict_CheckExact(builtins)) {
        PyObject* value = nullptr;
        compat::dict_get_ref(builtins, name, &value);
        return Ref::steal(value);
    }
    Ref value = Ref::steal(PyObject_GetItem(builtins, name));
    if (!value && PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
    }
    return value;
}

}  // namespace

Ref lookup_global(PyObject* globals, PyObject* name) {
    PyObject* value = nullptr;
    const int found = compat::dict_get_ref(globals, name, &value);
    if (found != 0) {
        return Ref::steal(value);
    }
    Ref builtins = builtins_of(globals);
    Ref builtin = builtins ? find_builtin(builtins.get(), name) : Ref();
    if (!builtin && !PyErr_Occurred()) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return builtin;
}

Ref lookup_global(PyObject* globals, const char* name) {
    Ref key = interned(name);
    return key ? lookup_global(globals, key.get()) : Ref();
}

Ref import_relative_then_absolute(PyObject* globals, PyObject* name, PyObject* fromlist) {
    Ref empty_fromlist;
    if (fromlist == nullptr) {
        empty_fromlist = Ref::steal(PyList_New(0));
        if (!empty_fromlist) {
            return {};
        }
        fromlist = empty_fromlist.get();
    }
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) {
        return {};
    }
    Ref module =
        Ref::steal(PyImport_ImportModuleLevelObject(name, globals, locals.get(), fromlist, 1));
    if (!module && PyErr_ExceptionMatches(PyExc_ImportError)) {
        PyErr_Clear();
        module =
            Ref::steal(PyImport_ImportModuleLevelObject(name, globals, locals.get(), fromlist, 0));
    }
    return module;
}

Ref tuple_of(Ref* items, Py_ssize_t count) {
    Ref tuple = Ref::steal(PyTuple_New(count));
    for (Py_ssize_t i = 0; tuple && i < count; ++i) {
        compat::tuple_fill(tuple.get(), i, items[i].release());
    }
    return tuple;
}

Ref list_of(Ref* items, Py_ssize_t count) {
    Ref list = Ref::steal(PyList_New(count));
    for (Py_ssize_t i = 0; list && i < count; ++i) {
        compat::list_fill(list.get(), i, items[i].release());
    }
    return list;
}

Ref format_and_join(std::initializer_list<PyObject*> pieces) {
    constexpr std::size_t kMaxPieces = 8;
    if (pieces.size() > kMaxPieces) {
        PyErr_SetString(PyExc_SystemError, "format_and_join: too many pieces");
        return {};
    }
    // Every piece is formatted (which may run Python code) before the tuple exists.
    Ref formatted[kMaxPieces];
    Py_ssize_t count = 0;
    for (PyObject* piece : pieces) {
        formatted[count] = Ref::steal(PyObject_Format(piece, names().empty_str));
        if (!formatted[count++]) {
            return {};
        }
    }
    Ref joined = tuple_of(formatted, count);
    return joined ? Ref::steal(PyUnicode_Join(names().empty_str, joined.get())) : Ref();
}

Ref name_of(PyObject* object) {
    return Ref::steal(PyObject_GetAttr(object, names().dunder_name));
}

int unpack_pair(PyObject* item, Ref& first, Ref& second) {
    if (PyTuple_CheckExact(item) && compat::tuple_size(item) == 2) {
        first = Ref::borrow(compat::tuple_item(item, 0));
        second = Ref::borrow(compat::tuple_item(item, 1));
        return 0;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(item));
    if (!iterator) {
        messages::reword_unpack_error(item);
        return -1;
    }
    Ref values[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        values[i] = Ref::steal(PyIter_Next(iterator.get()));
        if (!values[i]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)",
                             i);
            }
            return -1;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) {
        messages::raise_too_many_values_to_unpack(item);
        return -1;
    }
    if (PyErr_Occurred()) {
        return -1;
    }
    first = std::move(values[0]);
    second = std::move(values[1]);
    return 0;
}

Ref call(PyObject* callable, std::initializer_list<PyObject*> arguments) {
    return Ref::steal(compat::call_positional(callable, arguments.begin(),
                                              static_cast<Py_ssize_t>(arguments.size())));
}

Ref call_method(PyObject* object, PyObject* name, std::initializer_list<PyObject*> arguments) {
    if (arguments.size() > static_cast<std::size_t>(kMaxMethodArguments)) {
        PyErr_SetString(PyExc_SystemError, "call_method: too many arguments");
        return {};
    }
    PyObject* stack[kMaxMethodArguments + 1] = {object};
    Py_ssize_t count = 0;
    for (PyObject* argument : arguments) {
        stack[1 + count++] = argument;
    }
    return Ref::steal(compat::call_method_positional(name, stack, count));
}

PyObject* raise_value_error(Ref message) {
    if (message) {
        PyErr_SetObject(PyExc_ValueError, message.get());
    }
    return nullptr;
}

int ImportLock::acquire() {
    // The import system's own module (importlib._bootstrap), as sys.modules holds it: no
    // import is made for it, so an __import__ replaced by the host is not asked.
    Ref key = Ref::steal(PyUnicode_FromString("_frozen_importlib"));
    if (!key) {
        return -1;
    }
    PyObject* found = nullptr;
    const int has_bootstrap = compat::dict_get_ref(PyImport_GetModuleDict(), key.get(), &found);
    Ref bootstrap = Ref::steal(found);
    if (has_bootstrap <= 0) {
        return has_bootstrap;
    }
    Ref lock =
        Ref::steal(PyObject_CallMethod(bootstrap.get(), "_get_module_lock", "s", kModuleName));
    if (!lock) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();  // an import system without module locks: nothing to wait on
        return 0;
    }
    if (!Ref::steal(PyObject_CallMethod(lock.get(), "acquire", nullptr))) {
        return -1;
    }
    lock_ = std::move(lock);
    return 0;
}

ImportLock::~ImportLock() {
    if (!lock_) {
        return;
    }
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (!Ref::steal(PyObject_CallMethod(lock_.get(), "release", nullptr))) {
        PyErr_WriteUnraisable(lock_.get());
    }
    PyErr_Restore(type, value, traceback);
}

}  // namespace replication
