#include "record_and_maps.hpp"

#include "class_lookup.hpp"
#include "compat.hpp"
#include "native_function.hpp"
#include "support.hpp"

#include <atomic>
#include <utility>

namespace replication {
namespace {

struct ClassPair {
    const char* base;
    const char* replica;
};

// Every layer base class with the replica class that carries its snapshot. A class always
// comes before its superclasses; the import checks that order against the host's classes.
constexpr ClassPair kClassPairs[] = {
    {"ClassificationLayer", "ClassificationLayerReplica"},
    {"ObjectDetectionLayer", "ObjectDetectionLayerReplica"},
    {"RegressionLayer", "RegressionLayerReplica"},
    {"RLLayer", "RLLayerReplica"},
    {"GANLayer", "GANLayerReplica"},
    {"DataRandom", "DataRandomReplica"},
    {"DataSupervised", "DataSupervisedReplica"},
    {"DataReinforce", "DataReinforceReplica"},
    {"DataLayer", "DataLayerReplica"},
    {"Tf1xLayer", "Tf1xLayerReplica"},
    {"InnerLayer", "InnerLayerReplica"},
};
constexpr Py_ssize_t kClassPairCount = sizeof(kClassPairs) / sizeof(kClassPairs[0]);

int build_base_to_replica_map(PyObject* globals) {
    Ref map = Ref::steal(compat::new_dict_with_room(kClassPairCount));
    if (!map) {
        return -1;
    }
    for (const ClassPair& pair : kClassPairs) {
        Ref base = lookup_global(globals, pair.base);
        Ref replica = base ? lookup_global(globals, pair.replica) : Ref();
        if (!replica || PyDict_SetItem(map.get(), base.get(), replica.get()) < 0) {
            return -1;
        }
    }
    return PyDict_SetItemString(globals, "BASE_TO_REPLICA_MAP", map.get());
}

// Keyed by the replica class's __name__, so a holder of the name finds the base class.
int build_replica_to_base_map(PyObject* globals) {
    Ref map = Ref::steal(PyDict_New());
    Ref forward = map ? lookup_global(globals, "BASE_TO_REPLICA_MAP") : Ref();
    Ref items = forward ? call_method(forward.get(), names().items, {}) : Ref();
    Ref iterator = items ? Ref::steal(PyObject_GetIter(items.get())) : Ref();
    if (!iterator) {
        return -1;
    }
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref base, replica;
        if (unpack_pair(item.get(), base, replica) < 0) {
            return -1;
        }
        Ref replica_name = name_of(replica.get());
        if (!replica_name || PyDict_SetItem(map.get(), replica_name.get(), base.get()) < 0) {
            return -1;
        }
    }
    if (PyErr_Occurred()) {
        return -1;
    }
    return PyDict_SetItemString(globals, "REPLICA_TO_BASE_MAP", map.get());
}

// ---- ReplicatedProperty ------------------------------------------------------------------

constexpr const char kRecordDoc[] = "Specifies how a property is replicated.";

constexpr const char kRecordInitDoc[] =
    "        \n"
    "        Args:\n"
    "            name: a string matching the property name of a base class and a constructor "
    "argument of a replica class.\n"
    "            type: an object or a tuple of objects. In the case of a tuple, either will be "
    "considered a valid return value during replication.\n"
    "            default: a primitive value or a callable. Callables are called with a 'None' "
    "argument and are expected to return a default value (useful for by-reference default "
    "values).\n"
    "        ";

constexpr const char* kRecordInitParameters[] = {"self", "name", "type", "default"};

/// self.<name> = value for an interned `name`: the class's own setter, which is what
/// PyObject_SetAttr runs once it has interned the name.
int set_field(PyObject* self, PyObject* name, PyObject* value) {
    setattrofunc setter = compat::setattro_slot(Py_TYPE(self));
    return setter != nullptr ? setter(self, name, value) : PyObject_SetAttr(self, name, value);
}

// Stores the three objects as given: nothing is checked, converted, copied or called.
PyObject* record_init(PyObject* /*globals*/, PyObject* const* arguments) {
    PyObject* self = arguments[0];
    if (set_field(self, names().name, arguments[1]) < 0 ||
        set_field(self, names().type, arguments[2]) < 0 ||
        set_field(self, names().default_, arguments[3]) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

constexpr FunctionSpec kRecordInit = {
    "__init__", "ReplicatedProperty.__init__", kRecordInitDoc, kRecordInitParameters, 4, false,
    record_init,
};

/// Whether the class's __init__, looked up in its MRO, is the module's constructor, and the
/// lookup runs no Python code.
bool inits_with_the_modules_constructor(PyTypeObject* type, CodeFreeLookups& lookups) {
    if (!lookups.hold(type)) {
        return false;
    }
    const Ref init = find_in_mro(type, names().dunder_init);
    return init && is_native_function_for(init.get(), kRecordInit);
}

/// The record class as last found to be made by the module's constructor, and the version tag
/// it had then. While the class keeps that tag nothing of it or of its bases has changed (any
/// change replaces the tag, and no other class is given it), so the finding holds without
/// looking again. Threads of a free-threaded build read and write the fields at once, each on
/// its own: a tag seen beside a class is one that a write gave with that class or another, and
/// a class never has another class's tag.
struct MadeByTheConstructor {
    std::atomic<PyTypeObject*> type{nullptr};  ///< not a reference: compared, never followed
    std::atomic<unsigned int> version{0};

    bool holds_for(const PyTypeObject* of, unsigned int tag) const {
        return tag != 0 && type.load(std::memory_order_relaxed) == of &&
               version.load(std::memory_order_relaxed) == tag;
    }
    void remember(PyTypeObject* of, unsigned int tag) {
        type.store(of, std::memory_order_relaxed);
        version.store(tag, std::memory_order_relaxed);
    }
};
MadeByTheConstructor g_made_by_the_constructor;

/// Whether calling `record_class` is, at this moment, type.__call__ running object.__new__ and
/// then the module's own constructor, and nothing in finding that out runs Python code: its
/// metaclass is exactly type, its __new__ is object's, and its __init__ is the module's. Where
/// the build cannot walk a class's dicts, this is never so.
bool is_made_by_the_modules_constructor(PyObject* record_class, CodeFreeLookups& lookups) {
    if (!compat::kCanWalkTypeDicts || Py_TYPE(record_class) != &PyType_Type) {
        return false;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(record_class);
    const unsigned int tag = compat::type_version(type);
    if (g_made_by_the_constructor.holds_for(type, tag)) {
        return true;
    }
    const bool made = compat::new_slot(type) == compat::new_slot(&PyBaseObject_Type) &&
                      inits_with_the_modules_constructor(type, lookups);
    // Remembered under a tag the class had all along: another thread may change it meanwhile.
    if (made && tag != 0 && compat::type_version(type) == tag) {
        g_made_by_the_constructor.remember(type, tag);
    }
    return made;
}

Ref construct_record(PyObject* record_class, PyObject* name, PyObject* type, PyObject* default_,
                     CodeFreeLookups& lookups);

/// The record class's own call (where classes can have one): a call with the three fields
/// as positional arguments makes the record as make_record does; any other call, or a class
/// that has changed, gets what type.__call__ gives.
PyObject* call_record_class(PyObject* record_class, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) {
    const Py_ssize_t nargs = compat::vectorcall_nargs(nargsf);
    CodeFreeLookups lookups;
    if (nargs == 3 && kwnames == nullptr &&
        is_made_by_the_modules_constructor(record_class, lookups)) {
        return construct_record(record_class, args[0], args[1], args[2], lookups).release();
    }
    const Py_ssize_t keyword_count = kwnames != nullptr ? compat::tuple_size(kwnames) : 0;
    Ref positional = Ref::steal(PyTuple_New(nargs));
    Ref keywords = keyword_count > 0 ? Ref::steal(PyDict_New()) : Ref();
    if (!positional || (keyword_count > 0 && !keywords)) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        compat::tuple_fill(positional.get(), i, new_reference(args[i]));
    }
    for (Py_ssize_t i = 0; i < keyword_count; ++i) {
        if (PyDict_SetItem(keywords.get(), compat::tuple_item(kwnames, i), args[nargs + i]) < 0) {
            return nullptr;
        }
    }
    if (Py_EnterRecursiveCall(" while calling a Python object") != 0) {  // as a class call does
        return nullptr;
    }
    PyObject* result = compat::call_slot_of_type(record_class, positional.get(), keywords.get());
    Py_LeaveRecursiveCall();
    return result;
}

/// What type.__call__ does for a record class made by the module's constructor, without
/// packing the arguments: object.__new__, then __init__ as the class holds it once the
/// instance exists.
Ref construct_record(PyObject* record_class, PyObject* name, PyObject* type, PyObject* default_,
                     CodeFreeLookups& lookups) {
    if (Py_EnterRecursiveCall(" while calling a Python object") != 0) {  // as a class call does
        return {};
    }
    auto* record_type = reinterpret_cast<PyTypeObject*>(record_class);
    Ref no_arguments = Ref::steal(PyTuple_New(0));
    Ref record = no_arguments ? Ref::steal(compat::new_slot(record_type)(
                                    record_type, no_arguments.get(), nullptr))
                              : Ref();
    // The __init__ half of the guard is asked again here, after the allocation, because
    // allocating can run the collector's callbacks, which may change the class (its __init__,
    // its bases): type.__call__ too looks __init__ up only now. While it is still the module's
    // constructor it runs directly; otherwise the class's init slot runs whatever the class holds.
    bool made = false;
    if (record && (g_made_by_the_constructor.holds_for(record_type,
                                                       compat::type_version(record_type)) ||
                   inits_with_the_modules_constructor(record_type, lookups))) {
        PyObject* const arguments[] = {record.get(), name, type, default_};
        made = static_cast<bool>(Ref::steal(record_init(nullptr, arguments)));
    } else if (record) {
        Ref packed = Ref::steal(PyTuple_Pack(3, name, type, default_));
        made = packed && compat::init_slot(Py_TYPE(record.get()))(record.get(), packed.get(),
                                                                   nullptr) == 0;
    }
    Py_LeaveRecursiveCall();
    return made ? std::move(record) : Ref();
}

}  // namespace

Ref make_record(PyObject* record_class, PyObject* name, PyObject* type, PyObject* default_,
                CodeFreeLookups& lookups) {
    if (!is_made_by_the_modules_constructor(record_class, lookups)) {
        return call(record_class, {name, type, default_});
    }
    return construct_record(record_class, name, type, default_, lookups);
}

void forget_record_class() noexcept {
    g_made_by_the_constructor.remember(nullptr, 0);
}

int bind_class_maps(PyObject* globals) {
    if (build_base_to_replica_map(globals) < 0) {
        return -1;
    }
    return build_replica_to_base_map(globals);
}

int bind_replicated_property(PyObject* globals) {
    Ref class_name = interned("ReplicatedProperty");
    Ref module_name = interned(kModuleName);
    Ref doc = Ref::steal(PyUnicode_FromString(kRecordDoc));
    Ref init = make_native_function(kRecordInit, globals);
    Ref namespace_ = Ref::steal(PyDict_New());
    Ref bases = Ref::steal(PyTuple_New(0));
    if (!class_name || !module_name || !doc || !init || !namespace_ || !bases ||
        PyDict_SetItem(namespace_.get(), names().dunder_module, module_name.get()) < 0 ||
        PyDict_SetItem(namespace_.get(), names().dunder_qualname, class_name.get()) < 0 ||
        PyDict_SetItem(namespace_.get(), names().dunder_doc, doc.get()) < 0 ||
        PyDict_SetItem(namespace_.get(), names().dunder_init, init.get()) < 0) {
        return -1;
    }
    Ref record_class = call(reinterpret_cast<PyObject*>(&PyType_Type),
                            {class_name.get(), bases.get(), namespace_.get()});
    if (!record_class) {
        return -1;
    }
    // Calls of the class skip type.__call__'s packing and lookups while it is as made here.
    if (compat::kClassesTakeTheirOwnCall && compat::kCanWalkTypeDicts) {
        compat::set_class_call(reinterpret_cast<PyTypeObject*>(record_class.get()),
                               call_record_class);
    }
    return PyDict_SetItem(globals, class_name.get(), record_class.get());
}

}  // namespace replication
