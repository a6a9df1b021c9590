#include "checks.hpp"

#include "class_lookup.hpp"
#include "compat.hpp"
#include "interpreter_messages.hpp"
#include "support.hpp"

#include <atomic>
#include <utility>

namespace replication {
namespace {

/// sequence[start:] (start >= 0), or sequence[:-1] when `all_but_last`. Exact lists and
/// tuples are sliced directly; anything else goes through its own __getitem__ with a slice.
Ref slice(PyObject* sequence, Py_ssize_t start, bool all_but_last) {
    const Py_ssize_t stop = all_but_last ? -1 : PY_SSIZE_T_MAX;
    if (PyList_CheckExact(sequence)) {
        const Py_ssize_t size = compat::list_size(sequence);
        return Ref::steal(PyList_GetSlice(sequence, start, stop < 0 ? size - 1 : stop));
    }
    if (PyTuple_CheckExact(sequence)) {
        const Py_ssize_t size = compat::tuple_size(sequence);
        return Ref::steal(PyTuple_GetSlice(sequence, start, stop < 0 ? size - 1 : stop));
    }
    Ref bound = Ref::steal(PyLong_FromSsize_t(all_but_last ? -1 : start));
    if (!bound) {
        return {};
    }
    Ref bounds = Ref::steal(all_but_last ? PySlice_New(Py_None, bound.get(), nullptr)
                                         : PySlice_New(bound.get(), Py_None, nullptr));
    return bounds ? Ref::steal(PyObject_GetItem(sequence, bounds.get())) : Ref();
}

/// Walks the items of an iterable. Exact lists and tuples are read by index, re-reading the
/// size at each step as their iterators do; anything else goes through its iterator. An
/// error while walking ends it like the end does, so callers test PyErr_Occurred() after.
class Walk {
public:
    explicit Walk(Ref iterable) : iterable_(std::move(iterable)) {
        if (iterable_ && !PyList_CheckExact(iterable_.get()) && !PyTuple_CheckExact(iterable_.get())) {
            iterator_ = Ref::steal(PyObject_GetIter(iterable_.get()));
            iterable_ = Ref();
        }
    }
    /// False when the walk could not start (the exception is set).
    explicit operator bool() const { return iterable_ || iterator_; }

    Ref next() {
        if (iterator_) {
            return Ref::steal(PyIter_Next(iterator_.get()));
        }
        PyObject* items = iterable_.get();
        const bool list = PyList_CheckExact(items);
        if (index_ >= (list ? compat::list_size(items) : compat::tuple_size(items))) {
            return {};
        }
        const Py_ssize_t at = index_++;
        return list ? Ref::steal(compat::list_item_ref(items, at))
                    : Ref::borrow(compat::tuple_item(items, at));
    }

private:
    Ref iterable_;  ///< the list or tuple read by index, or null
    Ref iterator_;  ///< the iterator of anything else, or null
    Py_ssize_t index_ = 0;
};

/// getattr(row, "name"). Where the row's class takes the generic lookup, that lookup is called
/// directly, and its AttributeError named as getattr names it.
Ref row_name(PyObject* row) {
    if (compat::takes_the_generic_lookup(row)) {
        Ref name = Ref::steal(PyObject_GenericGetAttr(row, names().name));
        if (!name) {
            messages::name_the_attribute_error(row, names().name);
        }
        return name;
    }
    return Ref::steal(PyObject_GetAttr(row, names().name));
}

PyObject* finish_walk() {
    if (PyErr_Occurred()) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

/// replicated_properties_table.get(base_class, []): a class without an entry has no rows.
Ref rows_of(PyObject* table, PyObject* base_class) {
    // An exact dict's get is dict.get, which hashes and compares the key just like this.
    if (PyDict_CheckExact(table)) {
        PyObject* rows = nullptr;
        const int found = compat::dict_get_ref(table, base_class, &rows);
        return found != 0 ? Ref::steal(rows) : Ref::steal(PyList_New(0));
    }
    Ref no_rows = Ref::steal(PyList_New(0));
    return no_rows ? call_method(table, names().get, {base_class, no_rows.get()}) : Ref();
}

// ---- every class before its superclasses -------------------------------------------------

PyObject* raise_subclass_after_base(PyObject* c2, PyObject* c1, PyObject* list_name) {
    Ref later_name = name_of(c2);
    Ref earlier_name = later_name ? name_of(c1) : Ref();
    if (!earlier_name) {
        return nullptr;
    }
    Ref text_class = interned("Class ");
    Ref text_subclass = interned(" is a subclass of ");
    Ref text_later = interned(" but appears later in ");
    if (!text_class || !text_subclass || !text_later) {
        return nullptr;
    }
    return raise_value_error(format_and_join({text_class.get(), later_name.get(),
                                              text_subclass.get(), earlier_name.get(),
                                              text_later.get(), list_name}));
}

/// The items of an exact list or tuple, read in place: only while no other thread can change
/// them (the list's critical section held, or a GIL).
class ExactItems {
public:
    explicit ExactItems(PyObject* sequence)
        : sequence_(sequence), list_(PyList_CheckExact(sequence)) {}
    Py_ssize_t size() const {
        return list_ ? compat::list_size(sequence_) : compat::tuple_size(sequence_);
    }
    PyObject* operator[](Py_ssize_t index) const {
        return list_ ? compat::list_item(sequence_, index) : compat::tuple_item(sequence_, index);
    }

private:
    PyObject* sequence_;
    bool list_;
};

/// Whether `sequence` is an exact list or tuple and every item a class whose metaclass is
/// exactly type: then the subclass tests run no Python code, nothing can change the
/// sequence while it is walked (another thread waits for its critical section), and its slices
/// hold what it holds.
bool is_exact_sequence_of_plain_classes(PyObject* sequence) {
    if (!PyList_CheckExact(sequence) && !PyTuple_CheckExact(sequence)) {
        return false;
    }
    const ExactItems items(sequence);
    for (Py_ssize_t i = 0; i < items.size(); ++i) {
        if (Py_TYPE(items[i]) != &PyType_Type) {
            return false;
        }
    }
    return true;
}

/// The order check over an exact sequence of plain classes, read in place: false where that
/// does not apply; else true, with the first pair found out of order in `later` and `earlier`
/// (both null when there is none). issubclass with such a class as its second argument is the
/// test of the first's MRO. Only while nothing can change the sequence.
bool find_plain_classes_out_of_order_in_place(PyObject* sequence, Ref& later, Ref& earlier) {
    if (!is_exact_sequence_of_plain_classes(sequence)) {
        return false;
    }
    const ExactItems items(sequence);
    const Py_ssize_t size = items.size();
    for (Py_ssize_t idx = 0; !later && idx + 1 < size; ++idx) {
        auto* c1 = reinterpret_cast<PyTypeObject*>(items[idx]);
        for (Py_ssize_t next = idx + 1; next < size; ++next) {
            if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(items[next]), c1)) {
                later = Ref::borrow(items[next]);
                earlier = Ref::borrow(items[idx]);
                break;
            }
        }
    }
    return true;
}

/// The same, for any sequence: a list is read under its critical section, where another
/// thread's change waits; a tuple cannot change, so threads without a GIL read it at once.
bool find_plain_classes_out_of_order(PyObject* sequence, Ref& later, Ref& earlier) {
    if (compat::kFreeThreaded && PyTuple_CheckExact(sequence)) {
        return find_plain_classes_out_of_order_in_place(sequence, later, earlier);
    }
    bool taken = false;
    REPLICATION_BEGIN_CRITICAL_SECTION(sequence);
    taken = find_plain_classes_out_of_order_in_place(sequence, later, earlier);
    REPLICATION_END_CRITICAL_SECTION();
    return taken;
}

PyObject* subclasses_come_first(PyObject* /*globals*/, PyObject* const* arguments) {
    PyObject* class_list = arguments[0];
    PyObject* list_name = arguments[1];
    Ref c2, c1;
    if (find_plain_classes_out_of_order(class_list, c2, c1)) {
        if (c2) {
            return raise_subclass_after_base(c2.get(), c1.get(), list_name);
        }
        Py_RETURN_NONE;
    }
    Walk earlier(slice(class_list, 0, true));
    if (!earlier) {
        return nullptr;
    }
    for (Py_ssize_t idx = 0; Ref c1 = earlier.next(); ++idx) {
        Walk later(slice(class_list, idx + 1, false));
        if (!later) {
            return nullptr;
        }
        while (Ref c2 = later.next()) {
            const int is_subclass = PyObject_IsSubclass(c2.get(), c1.get());
            if (is_subclass < 0) {
                return nullptr;
            }
            if (is_subclass) {
                return raise_subclass_after_base(c2.get(), c1.get(), list_name);
            }
        }
        if (PyErr_Occurred()) {
            return nullptr;
        }
    }
    return finish_walk();
}

// ---- every row a property of its base class ------------------------------------------------

/// hasattr(base_class, name), except that any lookup error (not only AttributeError) means
/// the attribute is missing. Only a name that is not a str is an error, as in hasattr.
int has_attribute(PyObject* base_class, PyObject* name) {
    if (!PyUnicode_Check(name)) {
        messages::raise_attribute_name_not_str(name);
        return -1;
    }
    Ref value = Ref::steal(PyObject_GetAttr(base_class, name));
    if (!value) {
        PyErr_Clear();
        return 0;
    }
    return 1;
}

/// ValueError(head + named_class.__name__ + middle + property_name + "'"), the property
/// name between single quotes; a failure to build the message replaces the ValueError.
PyObject* raise_missing(PyObject* named_class, const char* head, const char* middle,
                        PyObject* property_name) {
    Ref class_name = name_of(named_class);
    Ref head_text = interned(head);
    Ref middle_text = interned(middle);
    Ref quote = interned("'");
    if (!class_name || !head_text || !middle_text || !quote) {
        return nullptr;
    }
    return raise_value_error(format_and_join(
        {head_text.get(), class_name.get(), middle_text.get(), property_name, quote.get()}));
}

PyObject* missing_property(PyObject* base_class, PyObject* property_name) {
    return raise_missing(base_class, "Base class ", " has no property named '", property_name);
}

/// The version tags of type and object under which their dicts were found to hold, besides
/// dunder names, "mro" alone. Any change of either class replaces its tag, and no other class
/// is given it. Threads of a free-threaded build read and write the fields each on its own:
/// both only ever hold tags of these two classes.
std::atomic<unsigned int> g_plain_type_tag{0};
std::atomic<unsigned int> g_plain_object_tag{0};

/// Whether the exact str `name` neither starts with an underscore nor is "mro".
bool is_plain_name_other_than_mro(PyObject* name) {
    const Py_ssize_t length = compat::str_length(name);
    if (length == 0 || compat::str_char(name, 0) == '_') {
        return false;
    }
    return length != 3 || compat::str_char(name, 0) != 'm' || compat::str_char(name, 1) != 'r' ||
           compat::str_char(name, 2) != 'o';
}

/// Whether every key of `type`'s own dict is an exact str that starts with an underscore or is
/// "mro".
bool holds_dunders_and_mro_alone(PyTypeObject* type) {
    return every_own_key(type, [](PyObject* key) {
        return PyUnicode_CheckExact(key) && !is_plain_name_other_than_mro(key);
    });
}

/// Whether type and object still hold, besides dunder names, "mro" alone under the tags they
/// were found to hold that with.
bool type_and_object_hold_plain_names_as_found() {
    const unsigned int type_tag = compat::type_version(&PyType_Type);
    const unsigned int object_tag = compat::type_version(&PyBaseObject_Type);
    return type_tag != 0 && object_tag != 0 &&
           g_plain_type_tag.load(std::memory_order_relaxed) == type_tag &&
           g_plain_object_tag.load(std::memory_order_relaxed) == object_tag;
}

/// Whether neither type nor object has an attribute `name`, an exact str, known without a
/// lookup: a name that does not start with an underscore and is not "mro", while both classes
/// hold such names alone. False: look it up.
bool type_surely_lacks(PyObject* name) {
    if (!is_plain_name_other_than_mro(name)) {
        return false;
    }
    if (type_and_object_hold_plain_names_as_found()) {
        return true;
    }
    const unsigned int type_tag = compat::type_version(&PyType_Type);
    const unsigned int object_tag = compat::type_version(&PyBaseObject_Type);
    if (type_tag == 0 || object_tag == 0 ||
        !holds_dunders_and_mro_alone(&PyType_Type) ||
        !holds_dunders_and_mro_alone(&PyBaseObject_Type) ||
        compat::type_version(&PyType_Type) != type_tag ||
        compat::type_version(&PyBaseObject_Type) != object_tag) {
        return false;
    }
    g_plain_type_tag.store(type_tag, std::memory_order_relaxed);
    g_plain_object_tag.store(object_tag, std::memory_order_relaxed);
    return true;
}

/// The class's tag now, where findings about classes are remembered; 0 elsewhere.
unsigned int tag_to_remember_findings_under(PyTypeObject* type) {
    return compat::kCanTellImmortalObjects ? compat::type_version(type) : 0;
}

/// Whether hasattr and getattr on `base_class` would both find an exact property under
/// `name` without running any Python code: the class's metaclass is exactly type, type
/// itself has no attribute of that name (it would come first if it were a data descriptor),
/// the lookups in the class's MRO run no code, and its MRO holds an exact property there,
/// whose __get__ on a class returns it. The lookups in type's own MRO (type, object) run no
/// code: those are static types. Where the build cannot walk a class's dicts, this is never so.
///
/// A plain name found so is remembered under the class's tag: while the class keeps it and
/// type and object hold what they held, the same lookups would find the same property.
bool is_exact_property_of_plain_class(PyObject* base_class, PyObject* name,
                                      CodeFreeLookups& lookups) {
    if (!compat::kCanWalkTypeDicts || Py_TYPE(base_class) != &PyType_Type ||
        !PyUnicode_CheckExact(name)) {
        return false;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(base_class);
    if (compat::kCanTellImmortalObjects && remembers_exact_property(type, name) &&
        type_and_object_hold_plain_names_as_found()) {
        return true;
    }
    if (!lookups.hold(type)) {
        return false;
    }
    const unsigned int version = tag_to_remember_findings_under(type);
    const bool plain = type_surely_lacks(name);
    if (!plain && find_in_mro(&PyType_Type, name)) {
        return false;
    }
    const Ref found = find_in_mro(type, name);
    if (!found || Py_TYPE(found.get()) != &PyProperty_Type) {
        return false;
    }
    if (version != 0 && plain && compat::type_version(type) == version) {
        remember_exact_property(version, name);
    }
    return true;
}

PyObject* base_classes_have_all_properties(PyObject* /*globals*/, PyObject* const* arguments) {
    PyObject* base_to_replica_map = arguments[0];
    PyObject* replicated_properties_table = arguments[1];
    Walk base_classes(call_method(base_to_replica_map, names().keys, {}));
    if (!base_classes) {
        return nullptr;
    }
    CodeFreeLookups lookups;
    while (Ref base_class = base_classes.next()) {
        Walk replicated_properties(rows_of(replicated_properties_table, base_class.get()));
        if (!replicated_properties) {
            return nullptr;
        }
        while (Ref repl_prop = replicated_properties.next()) {
            Ref name = row_name(repl_prop.get());
            if (!name) {
                return nullptr;
            }
            if (is_exact_property_of_plain_class(base_class.get(), name.get(), lookups)) {
                continue;
            }
            const int found = has_attribute(base_class.get(), name.get());
            if (found < 0) {
                return nullptr;
            }
            if (!found) {
                return missing_property(base_class.get(), name.get());
            }
            Ref value = Ref::steal(PyObject_GetAttr(base_class.get(), name.get()));
            if (!value) {
                return nullptr;
            }
            const int is_property =
                PyObject_IsInstance(value.get(), reinterpret_cast<PyObject*>(&PyProperty_Type));
            if (is_property < 0) {
                return nullptr;
            }
            if (!is_property) {
                return missing_property(base_class.get(), name.get());
            }
        }
        if (PyErr_Occurred()) {
            return nullptr;
        }
    }
    return finish_walk();
}

// ---- every row a constructor argument of the replica class ---------------------------------

constexpr const char kKeywordOnlyOrAnnotations[] =
    "Function has keyword-only parameters or annotations, use inspect.signature() API which "
    "can support them";

/// inspect.getargspec(function).args. Where inspect no longer has getargspec (3.11+), the
/// same list from getfullargspec, refusing what getargspec refused.
Ref positional_parameters(PyObject* inspect, PyObject* function) {
    PyObject* found = nullptr;
    const int has_getargspec =
        compat::lookup_optional_attribute(inspect, names().getargspec, &found);
    Ref getargspec = Ref::steal(found);
    if (has_getargspec != 0) {
        Ref spec = getargspec ? call(getargspec.get(), {function}) : Ref();
        return spec ? Ref::steal(PyObject_GetAttr(spec.get(), names().args)) : Ref();
    }
    Ref spec = call_method(inspect, names().getfullargspec, {function});
    if (!spec) {
        return {};
    }
    for (PyObject* refused : {names().kwonlyargs, names().annotations}) {
        Ref value = Ref::steal(PyObject_GetAttr(spec.get(), refused));
        const int present = value ? PyObject_IsTrue(value.get()) : -1;
        if (present != 0) {
            if (present > 0) {
                PyErr_SetString(PyExc_ValueError, kKeywordOnlyOrAnnotations);
            }
            return {};
        }
    }
    return Ref::steal(PyObject_GetAttr(spec.get(), names().args));
}

/// Whether `name` is one of the items of an exact list of exact strs: str equality runs no
/// code, so the answer of `name in items` is then decided by the name itself standing in
/// the list, however many equal strs stand before it.
bool is_itself_in_list_of_strs(PyObject* items, PyObject* name) {
    if (!PyList_CheckExact(items) || !PyUnicode_CheckExact(name)) {
        return false;
    }
    bool found = false;
    bool all_exact_strs = true;
    REPLICATION_BEGIN_CRITICAL_SECTION(items);
    for (Py_ssize_t i = 0; all_exact_strs && i < compat::list_size(items); ++i) {
        PyObject* item = compat::list_item(items, i);
        all_exact_strs = PyUnicode_CheckExact(item);
        found = found || item == name;
    }
    REPLICATION_END_CRITICAL_SECTION();
    return all_exact_strs && found;
}

/// `name in existing_args`.
int is_in(PyObject* existing_args, PyObject* name) {
    if (is_itself_in_list_of_strs(existing_args, name)) {
        return 1;
    }
    return PySequence_Contains(existing_args, name);
}

PyObject* missing_argument(PyObject* replica_class, PyObject* property_name) {
    return raise_missing(replica_class, "Replica class ",
                         " constructor has no positional argument named '", property_name);
}

PyObject* replica_classes_have_all_arguments(PyObject* globals, PyObject* const* arguments) {
    PyObject* base_to_replica_map = arguments[0];
    PyObject* replicated_properties_table = arguments[1];
    Ref inspect = import_relative_then_absolute(globals, names().inspect, nullptr);
    Walk pairs(inspect ? call_method(base_to_replica_map, names().items, {}) : Ref());
    if (!pairs) {
        return nullptr;
    }
    while (Ref pair = pairs.next()) {
        Ref base_class, replica_class;
        if (unpack_pair(pair.get(), base_class, replica_class) < 0) {
            return nullptr;
        }
        Ref replicated_properties = rows_of(replicated_properties_table, base_class.get());
        Ref init = replicated_properties
                       ? Ref::steal(PyObject_GetAttr(replica_class.get(), names().dunder_init))
                       : Ref();
        // The constructor is examined before the rows are walked, also for a class without rows.
        Ref existing_args = init ? positional_parameters(inspect.get(), init.get()) : Ref();
        Walk rows(existing_args ? std::move(replicated_properties) : Ref());
        if (!rows) {
            return nullptr;
        }
        while (Ref repl_prop = rows.next()) {
            Ref name = row_name(repl_prop.get());
            const int found = name ? is_in(existing_args.get(), name.get()) : -1;
            if (found < 0) {
                return nullptr;
            }
            if (!found) {
                return missing_argument(replica_class.get(), name.get());
            }
        }
        if (PyErr_Occurred()) {
            return nullptr;
        }
    }
    return finish_walk();
}

constexpr const char* kClassListParameters[] = {"class_list", "list_name"};
constexpr const char* kMapAndTableParameters[] = {"base_to_replica_map",
                                                  "replicated_properties_table"};

}  // namespace

const FunctionSpec kSubclassesComeFirst = {
    "_assert_subclasses_come_first", "_assert_subclasses_come_first", nullptr,
    kClassListParameters, 2, false, subclasses_come_first,
};

const FunctionSpec kBaseClassesHaveAllProperties = {
    "_assert_base_classes_have_all_properties", "_assert_base_classes_have_all_properties",
    nullptr, kMapAndTableParameters, 2, false, base_classes_have_all_properties,
};

const FunctionSpec kReplicaClassesHaveAllArguments = {
    "_assert_replica_classes_have_all_arguments", "_assert_replica_classes_have_all_arguments",
    nullptr, kMapAndTableParameters, 2, false, replica_classes_have_all_arguments,
};

}  // namespace replication
