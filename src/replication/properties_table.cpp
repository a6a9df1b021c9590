/*
 * Turns constant tables of replicated properties into the dict bound as
 * REPLICATED_PROPERTIES_TABLE, whose keys are layer classes and whose values are lists of
 * ReplicatedProperty records. The tables hold only C++ constants; Python objects come into being
 * when bind_properties_table() walks them, going from each key through build_rows() and
 * build_record() to make_record(). Class names, the record class and np are resolved in the
 * module's namespace, so those names must be bound before the call. A failure at any depth travels
 * up as an empty Ref with the Python exception still set, and the table is bound only after the
 * last key is in.
 */
#include "properties_table.hpp"

#include "compat.hpp"
#include "native_function.hpp"
#include "record_and_maps.hpp"
#include "support.hpp"

namespace replication {
namespace {

// ---- how a row reads ----------------------------------------------------------------------

/// The class or classes a replicated value may be an instance of.
enum class Accepts : unsigned char { Int, Str, Dict, List, Float32OrFloat, Float32OrNdarray };

// The kinds differ in what the record ends up holding: the first five put a plain value in it, the
// last three a function object that the record's user has to call with one argument. The record
// constructor stores either without calling it, so the choice made here decides whether users
// share one object or get a result per call.
enum class DefaultKind : unsigned char {
    Integer,      // constant int
    Real,         // constant float
    Text,         // constant str
    SharedDict,   // one empty dict made with the row, returned by every use
    SharedList,   // one empty list made with the row, returned by every use
    NewDict,      // factory: a new empty dict per call
    DictType,     // factory: the dict type itself
    NumpyEmpty,   // factory: np.empty(()) with np looked up at each call
};

// A plain tagged value, so that the rows can be compile-time constants and need no interpreter.
// `kind` decides which of the other fields default_value() reads; the rest are fillers.
struct Default {
    DefaultKind kind;
    long integer;
    double real;
    const char* text;
};

// The literal's own type picks the overload, not the row's accepted classes: constant(-1) in an
// F32OrFloat row gives the Python int -1, while constant(0.5) gives a float. Writing -1.0 instead
// would change the type of the default that users see.
constexpr Default constant(int value) { return {DefaultKind::Integer, value, 0.0, nullptr}; }
constexpr Default constant(double value) { return {DefaultKind::Real, 0, value, nullptr}; }
constexpr Default constant(const char* value) { return {DefaultKind::Text, 0, 0.0, value}; }
// Names a kind and holds no object: default_value() makes the container once for each row. Two
// rows that both say kSharedDict therefore get two separate dicts, and sharing is limited to the
// users of one record.
constexpr Default kSharedDict{DefaultKind::SharedDict, 0, 0.0, nullptr};
constexpr Default kSharedList{DefaultKind::SharedList, 0, 0.0, nullptr};
constexpr Default kNewDict{DefaultKind::NewDict, 0, 0.0, nullptr};
constexpr Default kDictType{DefaultKind::DictType, 0, 0.0, nullptr};
constexpr Default kNumpyEmpty{DefaultKind::NumpyEmpty, 0, 0.0, nullptr};

// The fields follow the order of the record constructor's arguments: name, type, default. `name`
// reaches Python as an interned string.
struct Row {
    const char* name;
    Accepts accepts;
    Default fallback;
};

// Short aliases that keep each table row on one line.
constexpr Accepts Int = Accepts::Int;
constexpr Accepts Str = Accepts::Str;
constexpr Accepts Dict = Accepts::Dict;
constexpr Accepts List = Accepts::List;
constexpr Accepts F32OrFloat = Accepts::Float32OrFloat;
constexpr Accepts F32OrNdarray = Accepts::Float32OrNdarray;

// ---- the rows, one key at a time, in row order ----------------------------------------------

constexpr Row kClassificationLayerRows[] = {
    {"sample", Dict, kNewDict},
    {"size_training", Int, constant(-1)},
    {"size_validation", Int, constant(-1)},
    {"size_testing", Int, constant(-1)},
    {"epoch", Int, constant(-1)},
    {"variables", Dict, kNewDict},
    {"accuracy_training", F32OrFloat, constant(-1)},
    {"accuracy_validation", F32OrFloat, constant(-1)},
    {"accuracy_testing", F32OrFloat, constant(-1)},
    {"loss_training", F32OrFloat, constant(-1)},
    {"loss_validation", F32OrFloat, constant(-1)},
    {"loss_testing", F32OrFloat, constant(-1)},
    {"auc_training", F32OrFloat, constant(-1)},
    {"auc_validation", F32OrFloat, constant(-1)},
    {"status", Str, constant("<none>")},
    {"layer_gradients", Dict, kSharedDict},
    {"layer_weights", Dict, kNewDict},
    {"layer_biases", Dict, kNewDict},
    {"layer_outputs", Dict, kNewDict},
    {"batch_size", Int, constant(-1)},
    {"training_iteration", Int, constant(-1)},
    {"validation_iteration", Int, constant(-1)},
    {"testing_iteration", Int, constant(-1)},
    {"progress", F32OrFloat, constant(-1)},
    {"export_modes", List, kSharedList},
    {"columns", List, kSharedList},
};

// The default of `sample` is a factory returning the dict class, where ClassificationLayer's
// returns an empty dict; `layer_gradients` gets a new dict per call here but a shared one there.
// Rows with the same name are independent between classes, so a change to one does not carry over
// to the others.
constexpr Row kObjectDetectionLayerRows[] = {
    {"sample", Dict, kDictType},
    {"size_training", Int, constant(-1)},
    {"size_validation", Int, constant(-1)},
    {"size_testing", Int, constant(-1)},
    {"epoch", Int, constant(-1)},
    {"variables", Dict, kNewDict},
    {"accuracy_training", F32OrFloat, constant(-1)},
    {"accuracy_validation", F32OrFloat, constant(-1)},
    {"accuracy_testing", F32OrFloat, constant(-1)},
    {"image_accuracy", F32OrFloat, constant(-1)},
    {"loss_training", F32OrFloat, constant(-1)},
    {"loss_validation", F32OrFloat, constant(-1)},
    {"loss_testing", F32OrFloat, constant(-1)},
    {"loss_classification_training", F32OrFloat, constant(-1)},
    {"loss_classification_validation", F32OrFloat, constant(-1)},
    {"loss_classification_testing", F32OrFloat, constant(-1)},
    {"loss_bbox_training", F32OrFloat, constant(-1)},
    {"loss_bbox_validation", F32OrFloat, constant(-1)},
    {"loss_bbox_testing", F32OrFloat, constant(-1)},
    {"get_predicted_objects", F32OrNdarray, kNumpyEmpty},
    {"get_predicted_classes", F32OrNdarray, kNumpyEmpty},
    {"get_predicted_normalized_boxes", F32OrNdarray, kNumpyEmpty},
    {"grid_size", Int, constant(7)},
    {"num_class", Int, constant(3)},
    {"num_box", Int, constant(2)},
    {"classes", List, kSharedList},
    {"lambdaclass", F32OrFloat, constant(0.5)},
    {"lambdanoobj", F32OrFloat, constant(0.5)},
    {"get_input_data_node", Str, constant("")},
    {"status", Str, constant("<none>")},
    {"layer_gradients", Dict, kNewDict},
    {"layer_weights", Dict, kNewDict},
    {"layer_biases", Dict, kNewDict},
    {"layer_outputs", Dict, kNewDict},
    {"batch_size", Int, constant(-1)},
    {"training_iteration", Int, constant(-1)},
    {"validation_iteration", Int, constant(-1)},
    {"testing_iteration", Int, constant(-1)},
    {"progress", F32OrFloat, constant(-1)},
    {"export_modes", List, kSharedList},
    {"columns", List, kSharedList},
};

// The order differs from the other layers, with `epoch` first and `variables` last. It is carried
// unchanged into the Python list, so sorting these rows would be visible to whoever iterates over
// it.
constexpr Row kRegressionLayerRows[] = {
    {"epoch", Int, constant(-1)},
    {"squared_error_training", F32OrFloat, constant(-1)},
    {"squared_error_validation", F32OrFloat, constant(-1)},
    {"squared_error_testing", F32OrFloat, constant(-1)},
    {"squared_variance_training", F32OrFloat, constant(-1)},
    {"squared_variance_validation", F32OrFloat, constant(-1)},
    {"squared_variance_testing", F32OrFloat, constant(-1)},
    {"r_squared_training", F32OrFloat, constant(-1)},
    {"r_squared_validation", F32OrFloat, constant(-1)},
    {"r_squared_testing", F32OrFloat, constant(-1)},
    {"status", Str, constant("<none>")},
    {"layer_gradients", Dict, kNewDict},
    {"training_iteration", Int, constant(-1)},
    {"validation_iteration", Int, constant(-1)},
    {"sample", Dict, kDictType},
    {"size_training", Int, constant(-1)},
    {"size_validation", Int, constant(-1)},
    {"size_testing", Int, constant(-1)},
    {"testing_iteration", Int, constant(-1)},
    {"progress", F32OrFloat, constant(-1)},
    {"export_modes", List, kSharedList},
    {"columns", List, kSharedList},
    {"loss_training", F32OrFloat, constant(-1)},
    {"loss_validation", F32OrFloat, constant(-1)},
    {"loss_testing", F32OrFloat, constant(-1)},
    {"layer_weights", Dict, kNewDict},
    {"layer_biases", Dict, kNewDict},
    {"layer_outputs", Dict, kNewDict},
    {"batch_size", Int, constant(-1)},
    {"variables", Dict, kNewDict},
};

// `transition` and `layer_gradients` are both shared dicts, yet two different objects: a change
// made in place to one default does not show in the other, but does show to every later user of
// the same record.
constexpr Row kRLLayerRows[] = {
    {"sample", Dict, kNewDict},
    {"reward", F32OrFloat, constant(-1)},
    {"action_space", List, kSharedList},
    {"n_actions", Int, constant(-1)},
    {"n_episodes", Int, constant(-1)},
    {"episode", Int, constant(-1)},
    {"gamma", F32OrFloat, constant(-1)},
    {"replay_memory_size", Int, constant(-1)},
    {"transition", Dict, kSharedDict},
    {"n_steps_max", Int, constant(-1)},
    {"step_counter", Int, constant(-1)},
    {"history_length", Int, constant(-1)},
    {"variables", Dict, kNewDict},
    {"loss_training", F32OrFloat, constant(-1)},
    {"loss_validation", F32OrFloat, constant(-1)},
    {"loss_testing", F32OrFloat, constant(-1)},
    {"status", Str, constant("<none>")},
    {"layer_gradients", Dict, kSharedDict},
    {"layer_weights", Dict, kNewDict},
    {"layer_biases", Dict, kNewDict},
    {"layer_outputs", Dict, kNewDict},
    {"batch_size", Int, constant(-1)},
    {"progress", F32OrFloat, constant(-1)},
    {"export_modes", List, kSharedList},
};

// `get_switch_layer_id` falls back to a single space, which Python treats as true in a condition.
constexpr Row kGANLayerRows[] = {
    {"sample", Dict, kDictType},
    {"size_training", Int, constant(-1)},
    {"size_validation", Int, constant(-1)},
    {"size_testing", Int, constant(-1)},
    {"epoch", Int, constant(-1)},
    {"variables", Dict, kNewDict},
    {"get_switch_layer_id", Str, constant(" ")},
    {"generator_loss_training", F32OrFloat, constant(-1)},
    {"generator_loss_validation", F32OrFloat, constant(-1)},
    {"generator_loss_testing", F32OrFloat, constant(-1)},
    {"discriminator_loss_training", F32OrFloat, constant(-1)},
    {"discriminator_loss_validation", F32OrFloat, constant(-1)},
    {"discriminator_loss_testing", F32OrFloat, constant(-1)},
    {"status", Str, constant("<none>")},
    {"layer_gradients", Dict, kSharedDict},
    {"layer_weights", Dict, kNewDict},
    {"layer_biases", Dict, kNewDict},
    {"layer_outputs", Dict, kNewDict},
    {"generator_layer_outputs", Dict, kNewDict},
    {"real_layer_outputs", Dict, kNewDict},
    {"batch_size", Int, constant(-1)},
    {"training_iteration", Int, constant(-1)},
    {"validation_iteration", Int, constant(-1)},
    {"testing_iteration", Int, constant(-1)},
    {"progress", F32OrFloat, constant(-1)},
    {"export_modes", List, kSharedList},
    {"columns", List, kSharedList},
};

constexpr Row kDataRandomRows[] = {
    {"sample", Dict, kDictType},
    {"columns", List, kSharedList},
    {"size_training", Int, constant(-1)},
    {"size_validation", Int, constant(-1)},
    {"size_testing", Int, constant(-1)},
    {"variables", Dict, kNewDict},
};

// Differs from the DataRandom rows only in `sample`: calling this default gives an empty dict,
// calling that one gives the dict class.
constexpr Row kDataSupervisedRows[] = {
    {"sample", Dict, kNewDict},
    {"columns", List, kSharedList},
    {"size_training", Int, constant(-1)},
    {"size_validation", Int, constant(-1)},
    {"size_testing", Int, constant(-1)},
    {"variables", Dict, kNewDict},
};

constexpr Row kDataReinforceRows[] = {
    {"sample", Dict, kDictType},
    {"action_space", List, kSharedList},
    {"variables", Dict, kNewDict},
};

constexpr Row kDataLayerRows[] = {
    {"sample", Dict, kDictType},
    {"variables", Dict, kNewDict},
};

constexpr Row kTf1xLayerRows[] = {
    {"variables", Dict, kNewDict},
};

constexpr Row kInnerLayerRows[] = {
    {"variables", Dict, kNewDict},
};

// Pairs the global name of a class with its rows. It points into the arrays above and owns
// nothing, so those arrays need static storage.
struct Entry {
    const char* class_name;
    const Row* rows;
    Py_ssize_t row_count;
};

// Taking the array by reference lets the compiler deduce N, so the count follows the rows when one
// is added or removed. A plain pointer parameter would lose the length.
template <Py_ssize_t N>
constexpr Entry entry(const char* class_name, const Row (&rows)[N]) {
    return {class_name, rows, N};
}

// Keys in table order: each class before its superclasses.
constexpr Entry kTable[] = {
    entry("ClassificationLayer", kClassificationLayerRows),
    entry("ObjectDetectionLayer", kObjectDetectionLayerRows),
    entry("RegressionLayer", kRegressionLayerRows),
    entry("RLLayer", kRLLayerRows),
    entry("GANLayer", kGANLayerRows),
    entry("DataRandom", kDataRandomRows),
    entry("DataSupervised", kDataSupervisedRows),
    entry("DataReinforce", kDataReinforceRows),
    entry("DataLayer", kDataLayerRows),
    entry("Tf1xLayer", kTf1xLayerRows),
    entry("InnerLayer", kInnerLayerRows),
};
// Serves as the size hint for the new dict.
constexpr Py_ssize_t kKeyCount = sizeof(kTable) / sizeof(kTable[0]);

// Evaluated at compile time, because the result sizes the array in build_rows(). With the present
// tables it is 41, from ObjectDetectionLayer; a longer table raises it without further edits.
constexpr Py_ssize_t max_rows_per_key() {
    Py_ssize_t most = 0;
    for (const Entry& entry : kTable) {
        most = entry.row_count > most ? entry.row_count : most;
    }
    return most;
}
constexpr Py_ssize_t kMaxRowsPerKey = max_rows_per_key();

// ---- default factories ----------------------------------------------------------------------

constexpr const char* kFactoryParameters[] = {"_"};

// The single argument has been bound by the caller and is ignored. Each call hands out a fresh
// dict, so callers can change theirs without affecting one another.
PyObject* new_empty_dict(PyObject* /*globals*/, PyObject* const* /*arguments*/) {
    return PyDict_New();
}

// The result is the class, not an instance; a caller wanting a dict has to call once more. The
// added reference is needed because a function body must return one that its caller will own.
PyObject* dict_type(PyObject* /*globals*/, PyObject* const* /*arguments*/) {
    return new_reference(reinterpret_cast<PyObject*>(&PyDict_Type));
}

// np is looked up at each call, so a rebinding of the module's np is seen.
PyObject* numpy_empty_scalar(PyObject* globals, PyObject* const* /*arguments*/) {
    // Each step runs only if the one before it succeeded, so the first exception is left untouched
    // and null is returned.
    Ref np = lookup_global(globals, names().np);
    Ref empty = np ? Ref::steal(PyObject_GetAttr(np.get(), names().empty)) : Ref();
    Ref shape = empty ? Ref::steal(PyTuple_New(0)) : Ref();
    // The empty tuple is the shape argument, giving a zero-dimensional array whose single element
    // NumPy leaves uninitialised; its value must not be relied on. release() passes ownership to
    // the caller, as the body contract requires.
    return shape ? call(empty.get(), {shape.get()}).release() : nullptr;
}

// Makes the factories look like Python lambdas with one positional-only parameter `_`. The count
// of 1 must match the length of kFactoryParameters.
constexpr FunctionSpec factory(PyObject* (*body)(PyObject*, PyObject* const*)) {
    return {"<lambda>", "<lambda>", nullptr, kFactoryParameters, 1, true, body};
}
// The specs are namespace-scope constants because a FunctionSpec has to live in static storage.
constexpr FunctionSpec kNewDictFactory = factory(new_empty_dict);
constexpr FunctionSpec kDictTypeFactory = factory(dict_type);
constexpr FunctionSpec kNumpyEmptyFactory = factory(numpy_empty_scalar);

// ---- building ------------------------------------------------------------------------------

Ref numpy_class(PyObject* globals, PyObject* attribute) {
    // Resolved when the table is built, so the record keeps the class np offered then; this
    // differs from numpy_empty_scalar(), which looks again at each call.
    Ref np = lookup_global(globals, names().np);
    return np ? Ref::steal(PyObject_GetAttr(np.get(), attribute)) : Ref();
}

// Gives a single class or a pair of classes, both forms that isinstance() takes as its second
// argument. An empty Ref means a NumPy lookup or the tuple's allocation failed.
Ref accepted_types(PyObject* globals, Accepts accepts) {
    switch (accepts) {
        // The built-in type objects are not owned here, so borrow() adds the reference that the
        // returned Ref will later drop; steal() would take one too many away.
        case Accepts::Int: return Ref::borrow(reinterpret_cast<PyObject*>(&PyLong_Type));
        case Accepts::Str: return Ref::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type));
        case Accepts::Dict: return Ref::borrow(reinterpret_cast<PyObject*>(&PyDict_Type));
        case Accepts::List: return Ref::borrow(reinterpret_cast<PyObject*>(&PyList_Type));
        case Accepts::Float32OrFloat:
        case Accepts::Float32OrNdarray: {
            Ref float32 = numpy_class(globals, names().float32);
            if (!float32) {
                return {};
            }
            // float32 comes first in both pairs and only the second class varies: F32OrFloat gives
            // (np.float32, float), F32OrNdarray gives (np.float32, np.ndarray).
            Ref second = accepts == Accepts::Float32OrFloat
                             ? Ref::borrow(reinterpret_cast<PyObject*>(&PyFloat_Type))
                             : numpy_class(globals, names().ndarray);
            // PyTuple_Pack takes references of its own, so both local Refs can drop theirs on
            // return.
            return second ? Ref::steal(PyTuple_Pack(2, float32.get(), second.get())) : Ref();
        }
    }
    return {};
}

// Runs once for each row, which is what makes the shared kinds shared: the one container created
// here is stored in the record. The factory kinds store a function bound to `globals` instead.
Ref default_value(PyObject* globals, const Default& fallback) {
    switch (fallback.kind) {
        case DefaultKind::Integer: return Ref::steal(PyLong_FromLong(fallback.integer));
        case DefaultKind::Real: return Ref::steal(PyFloat_FromDouble(fallback.real));
        case DefaultKind::Text: return interned(fallback.text);
        case DefaultKind::SharedDict: return Ref::steal(PyDict_New());
        case DefaultKind::SharedList: return Ref::steal(PyList_New(0));
        case DefaultKind::NewDict: return make_native_function(kNewDictFactory, globals);
        case DefaultKind::DictType: return make_native_function(kDictTypeFactory, globals);
        case DefaultKind::NumpyEmpty: return make_native_function(kNumpyEmptyFactory, globals);
    }
    return {};
}

// The chain stops at the first empty Ref, so no later call runs with an exception pending. The
// record class is looked up again for each row, while `lookups` carries what was learnt about it
// from one row to the next.
Ref build_record(PyObject* globals, const Row& row, CodeFreeLookups& lookups) {
    Ref record_class = lookup_global(globals, names().replicated_property);
    Ref name = record_class ? interned(row.name) : Ref();
    Ref types = name ? accepted_types(globals, row.accepts) : Ref();
    Ref fallback = types ? default_value(globals, row.fallback) : Ref();
    return fallback ? make_record(record_class.get(), name.get(), types.get(), fallback.get(),
                                  lookups)
                    : Ref();
}

Ref build_rows(PyObject* globals, const Entry& entry, CodeFreeLookups& lookups) {
    // The records are made (running Python code) before the list that holds them exists.
    Ref records[kMaxRowsPerKey];
    // Slots not yet filled hold null, so returning early releases exactly the records made so far.
    for (Py_ssize_t i = 0; i < entry.row_count; ++i) {
        records[i] = build_record(globals, entry.rows[i], lookups);
        if (!records[i]) {
            return {};
        }
    }
    // The array is sized for the longest table, so the count must be passed along: InnerLayer
    // fills one slot and the rest stay null.
    return list_of(records, entry.row_count);
}

}  // namespace

// Returns 0 on success. The table stays local until the end, so a failure midway discards it and
// leaves any earlier binding of the name as it was.
int bind_properties_table(PyObject* globals) {
    Ref table = Ref::steal(compat::new_dict_with_room(kKeyCount));
    if (!table) {
        return -1;
    }
    // Lives across all keys, not one per key, so that what is found about the record class is
    // reused for every record in the table.
    CodeFreeLookups record_class_lookups;
    for (const Entry& entry : kTable) {
        // The key is the class object itself, not its name. If two of the names were bound to the
        // same class, the later entry's list would replace the earlier one.
        Ref key = lookup_global(globals, entry.class_name);
        Ref rows = key ? build_rows(globals, entry, record_class_lookups) : Ref();
        // An empty `key` leaves `rows` empty too, so one test covers both lookups before the
        // insertion. The dict adds its own references and the Refs release theirs at the end of
        // each pass.
        if (!rows || PyDict_SetItem(table.get(), key.get(), rows.get()) < 0) {
            return -1;
        }
    }
    return PyDict_SetItemString(globals, "REPLICATED_PROPERTIES_TABLE", table.get());
}

}  // namespace replication
