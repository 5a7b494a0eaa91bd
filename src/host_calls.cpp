#include "host_calls.hpp"

#include "interpreter_state.hpp"
#include "namespace_cache.hpp"

#include <cstring>

namespace tresk {

Ref call_with_keywords(PyObject* callable, std::initializer_list<PyObject*> positional,
                       std::initializer_list<PyObject*> keyword_values, PyObject* keywords) {
    constexpr size_t capacity = 16;
    PyObject* stack[capacity + 1];
    size_t n = 1;
    for (PyObject* arg : positional) {
        stack[n++] = arg;
    }
    for (PyObject* arg : keyword_values) {
        stack[n++] = arg;
    }
    return Ref::steal(PyObject_Vectorcall(
        callable, stack + 1, positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords));
}

namespace {

// A __slots__ member holding an object, when `descriptor` (found on `type`)
// is one: the generic lookup would call it, and all it would do is check
// that the object is of the class the member belongs to (a member can be
// copied into another class) and read the value at the member's offset.
bool is_object_member(PyTypeObject* type, PyObject* descriptor) {
    if (descriptor == nullptr || !Py_IS_TYPE(descriptor, &PyMemberDescr_Type)) {
        return false;
    }
    auto* member_descriptor = reinterpret_cast<PyMemberDescrObject*>(descriptor);
    const PyMemberDef* member = member_descriptor->d_member;
    return member->type == Py_T_OBJECT_EX && (member->flags & Py_AUDIT_READ) == 0 &&
           PyType_IsSubtype(type, PyDescr_TYPE(member_descriptor));
}

// What the type lookup answered, and the table entry that remembers it
// (null when the type has no version tag to key it by).  Good only until
// host code runs.
struct TypeLookup {
    PyObject* descriptor;
    bool object_member;
    TypeAttribute* entry;
};

// The type lookup, answered from the interpreter's own table while the
// type's version tag holds.
inline TypeLookup look_up_type(State& st, PyTypeObject* type, PyObject* name) {
    TypeAttribute* table = st.type_attributes;
    const auto key = (reinterpret_cast<uintptr_t>(type) >> 4) ^ (reinterpret_cast<uintptr_t>(name) >> 3);
    TypeAttribute& entry = table[key % type_attribute_slots];
    if (entry.type == type && entry.name == name && entry.version == type->tp_version_tag &&
        entry.version != 0) {
        return {entry.descriptor, entry.object_member, &entry};
    }
    PyObject* descriptor = _PyType_Lookup(type, name);  // assigns the version tag when it can
    const bool object_member = is_object_member(type, descriptor);
    if (type->tp_version_tag == 0) {
        return {descriptor, object_member, nullptr};
    }
    entry = TypeAttribute{type, name, type->tp_version_tag, descriptor, object_member, -1};
    return {descriptor, object_member, &entry};
}

// What the interpreter adds to an AttributeError that leaves an attribute
// lookup: the name and the object, for its "Did you mean" suggestions.
void add_attribute_error_context(PyObject* object, PyObject* name) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return;
    }
    Ref error = take_raised();
    auto* attribute_error = reinterpret_cast<PyAttributeErrorObject*>(error.get());
    if (PyErr_GivenExceptionMatches(error.get(), PyExc_AttributeError) &&
        attribute_error->name == nullptr && attribute_error->obj == nullptr) {
        if (PyObject_SetAttrString(error.get(), "name", name) < 0 ||
            PyObject_SetAttrString(error.get(), "obj", object) < 0) {
            return;  // that failure replaces the AttributeError, as it would there
        }
    }
    raise_again(std::move(error));
}

// Whether `dict` is a split table: an instance dictionary sharing its
// class's keys.  Such a table holds exact strings only, so the entry that
// holds the very key object looked for is the one any lookup finds, and
// finding it runs no host code.
bool is_split_table(PyObject* dict) {
    return PyDict_Check(dict) && reinterpret_cast<PyDictObject*>(dict)->ma_values != nullptr;
}

// Where `name` stands in `dict`, for a split table small enough to scan.
Py_ssize_t position_of(PyObject* dict, PyObject* name) {
    if (!is_split_table(dict) || PyDict_GET_SIZE(dict) > 16) {
        return -1;
    }
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (Py_ssize_t at = 0; PyDict_Next(dict, &position, &key, &value); at = position) {
        if (key == name) {
            return at;
        }
    }
    return -1;
}

// The rest of the generic lookup when the object's dictionary has no such
// entry: the type's non-data descriptor (its __get__ as found before the
// dictionary was asked, as the generic lookup does) or plain value, else
// AttributeError.
Ref not_in_dict(PyObject* object, PyObject* name, PyObject* descriptor, descrgetfunc get) {
    if (get != nullptr) {
        Ref value = Ref::steal(get(descriptor, object, reinterpret_cast<PyObject*>(Py_TYPE(object))));
        if (!value) {
            add_attribute_error_context(object, name);
        }
        return value;
    }
    if (descriptor != nullptr) {
        return Ref::borrow(descriptor);
    }
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(object)->tp_name,
                 name);
    add_attribute_error_context(object, name);
    return {};
}

// The generic lookup, step by step, once the type is known to have no data
// descriptor of that name (`descriptor` is held by the caller): the
// object's dictionary `dict` (may be null), then what not_in_dict does.
// Done here so that a miss does not ask the dictionary twice: a key's
// __eq__ could notice.  A position found in a split table goes to `entry`.
inline Ref read_through_dict(PyObject* object, PyObject* name, PyObject* dict,
                             PyObject* descriptor, TypeAttribute* entry) {
    descrgetfunc get = descriptor != nullptr ? Py_TYPE(descriptor)->tp_descr_get : nullptr;
    if (dict != nullptr) {
        Ref held = Ref::borrow(dict);  // a key's __eq__ could replace it
        PyObject* value = nullptr;
        if (const int found = PyDict_GetItemRef(held.get(), name, &value); found != 0) {
            if (found < 0) {
                add_attribute_error_context(object, name);
            } else if (entry != nullptr && entry->type == Py_TYPE(object) && entry->name == name) {
                // Host code may have run since the type lookup (making the
                // dictionary can collect garbage), and given the entry to
                // another type or name: only a position for ours goes there.
                entry->hint = position_of(held.get(), name);
            }
            return Ref::steal(value);
        }
    }
    return not_in_dict(object, name, descriptor, get);
}

bool is_data_descriptor(PyObject* descriptor) {
    // Asked at each use: a descriptor's class can gain __set__, or the
    // descriptor another class, without the holding type noticing.
    return descriptor != nullptr && Py_TYPE(descriptor)->tp_descr_get != nullptr &&
           Py_TYPE(descriptor)->tp_descr_set != nullptr;
}

}  // namespace

Ref getattr(State& st, PyObject* object, PyObject* name) {
    PyTypeObject* type = Py_TYPE(object);
    const bool slots_only =
        type->tp_dictoffset == 0 && (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) == 0;
    // Instances that keep their attributes inline (most Python classes)
    // have no cheaper way in than the generic lookup itself.
    if (type->tp_getattro == PyObject_GenericGetAttr && (slots_only || type->tp_dictoffset > 0)) {
        const TypeLookup known = look_up_type(st, type, name);
        if (is_data_descriptor(known.descriptor)) {
            if (known.object_member) {
                const PyMemberDef* member =
                    reinterpret_cast<PyMemberDescrObject*>(known.descriptor)->d_member;
                if (PyObject* value = *reinterpret_cast<PyObject**>(
                        reinterpret_cast<char*>(object) + member->offset)) {
                    return Ref::borrow(value);
                }
                // unset: the generic lookup raises the member's own AttributeError
            }
        } else if (!slots_only) {
            // Held: the dictionary lookup can run host code.
            Ref descriptor = Ref::borrow(known.descriptor);
            PyObject* dict =
                *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(object) + type->tp_dictoffset);
            return read_through_dict(object, name, dict, descriptor.get(), nullptr);
        }
    }
    return Ref::steal(PyObject_GetAttr(object, name));
}

Ref read_state(State& st, PyObject* self, PyObject* name) {
    PyTypeObject* type = Py_TYPE(self);
    if (type->tp_getattro != PyObject_GenericGetAttr ||
        (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) == 0) {
        return getattr(st, self, name);
    }
    const TypeLookup known = look_up_type(st, type, name);
    Ref descriptor = Ref::borrow(known.descriptor);
    TypeAttribute* entry = known.entry;
    const Py_ssize_t hint = entry != nullptr ? entry->hint : -1;
    if (is_data_descriptor(descriptor.get())) {
        return Ref::steal(PyObject_GetAttr(self, name));
    }
    // The extension object is read on every call and lives long: it is
    // given its dictionary once (sharing the storage the attributes already
    // have), so that its entries can be found where they stood last time.
    PyObject** dict_slot = _PyObject_GetDictPtr(self);
    if (dict_slot == nullptr || *dict_slot == nullptr) {
        return Ref::steal(PyObject_GetAttr(self, name));
    }
    PyObject* dict = *dict_slot;
    if (hint >= 0 && is_split_table(dict)) {
        Py_ssize_t position = hint;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        if (PyDict_Next(dict, &position, &key, &value) && key == name) {
            return Ref::borrow(value);
        }
    }
    return read_through_dict(self, name, dict, descriptor.get(), entry);
}

namespace {

bool uses_identity_equality(PyTypeObject* type) {
    return type->tp_richcompare == PyBaseObject_Type.tp_richcompare;
}

}  // namespace

int compare(PyObject* left, PyObject* right, int op) {
    if (op == Py_EQ || op == Py_NE) {
        // Where the interpreter's answer can be known without running
        // anything (two plain strings; two objects with object's own
        // equality, which comes down to identity), give it directly.
        int equal = -1;
        if (PyUnicode_CheckExact(left) && PyUnicode_CheckExact(right)) {
            equal = left == right || PyUnicode_Compare(left, right) == 0;
        } else if (uses_identity_equality(Py_TYPE(left)) && uses_identity_equality(Py_TYPE(right))) {
            equal = left == right;
        }
        if (equal >= 0) {
            return op == Py_EQ ? equal : !equal;
        }
    }
    Ref outcome = Ref::steal(PyObject_RichCompare(left, right, op));
    return outcome ? truth(outcome.get()) : -1;
}

bool append_to(PyObject* target, PyObject* item) {
    if (PyList_CheckExact(target)) {
        return PyList_Append(target, item) == 0;
    }
    return static_cast<bool>(call_method(target, names().append, item));
}

Ref lookup_global(State& st, PyObject* globals, PyObject* name) {
    if (PyObject* remembered = remembered_global(st, globals, name)) {
        return Ref::borrow(remembered);
    }
    const std::uint64_t epoch = st.namespace_epoch;
    PyObject* value = nullptr;
    int found = PyDict_GetItemRef(globals, name, &value);
    if (found == 0) {
        found = PyDict_GetItemRef(st.builtins, name, &value);
    }
    if (found > 0) {
        remember_global(st, globals, name, value, epoch);
        return Ref::steal(value);
    }
    if (found < 0) {
        return {};
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    // The interpreter's own NameError carries the missing name.
    Ref error = take_raised();
    if (PyObject_SetAttr(error.get(), st.names.name, name) < 0) {
        PyErr_Clear();
    }
    raise_again(std::move(error));
    return {};
}

namespace {

// builtins[name]: 1 with `*value` set, 0 when absent, -1 on error.
int find_builtin(State& st, PyObject* name, PyObject** value) {
    if (PyObject* remembered = remembered_global(st, st.builtins, name)) {
        *value = Py_NewRef(remembered);
        return 1;
    }
    const std::uint64_t epoch = st.namespace_epoch;
    const int found = PyDict_GetItemRef(st.builtins, name, value);
    if (found > 0) {
        remember_global(st, st.builtins, name, *value, epoch);
    }
    return found;
}

}  // namespace

Ref lookup_builtin(PyObject* name) {
    PyObject* value = nullptr;
    if (find_builtin(state(), name, &value) == 0) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return Ref::steal(value);
}

namespace {

// The host's import function, as the interpreter's import statement finds it.
Ref builtin_import() {
    PyObject* import = nullptr;
    State& st = state();
    if (find_builtin(st, st.names.dunder_import, &import) == 0) {
        PyErr_SetString(PyExc_ImportError, "__import__ not found");
    }
    return Ref::steal(import);
}

}  // namespace

bool is_builtin_function(PyObject* candidate, const char* name) {
    // The interpreter's built-in functions are bound to its builtins module,
    // and no Python code can make a function so bound.
    return PyCFunction_Check(candidate) &&
           PyCFunction_GET_SELF(candidate) == state().builtins_module &&
           std::strcmp(reinterpret_cast<PyCFunctionObject*>(candidate)->m_ml->ml_name, name) == 0;
}

Ref import_module(PyObject* name, PyObject* globals, PyObject* fromlist) {
    Ref import_function = builtin_import();
    if (!import_function) {
        return {};
    }
    if (is_builtin_function(import_function.get(), "__import__")) {
        // What the interpreter's own import statement does when nobody has
        // replaced __import__: the same import, without the call's
        // argument parsing.
        return Ref::steal(PyImport_ImportModuleLevelObject(name, globals, Py_None, fromlist, 0));
    }
    Ref level = Ref::steal(PyLong_FromLong(0));
    if (!level) {
        return {};
    }
    return call(import_function.get(), name, globals, Py_None, fromlist, level.get());
}

Ref take_name(PyObject* module, PyObject* name) {
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttr(module, name, &value) != 0) {
        return Ref::steal(value);  // found, or an error other than AttributeError
    }
    PyObject* raw_package = nullptr;
    if (PyObject_GetOptionalAttr(module, names().dunder_name, &raw_package) < 0) {
        return {};
    }
    Ref package = Ref::steal(raw_package);
    if (package && PyUnicode_Check(package.get())) {
        Ref full_name = Ref::steal(PyUnicode_FromFormat("%U.%U", package.get(), name));
        if (!full_name) {
            return {};
        }
        // The import with a from-list has already tried the submodule, as
        // for the interpreter's from-import; here it is only looked up.
        Ref submodule = Ref::steal(PyImport_GetModule(full_name.get()));
        if (submodule || PyErr_Occurred()) {
            return submodule;
        }
    } else {
        package.reset();
    }
    Ref shown_package = package ? Ref::borrow(package.get())
                                : Ref::steal(PyUnicode_FromString("<unknown module name>"));
    if (!shown_package) {
        return {};
    }
    Ref path = Ref::steal(PyModule_GetFilenameObject(module));
    Ref message;
    if (path && PyUnicode_Check(path.get())) {
        message = Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name,
                                                  shown_package.get(), path.get()));
    } else {
        PyErr_Clear();
        path.reset();
        message = Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                                  name, shown_package.get()));
    }
    if (!message) {
        return {};
    }
    PyErr_SetImportError(message.get(), package.get(), path.get());
    // As the interpreter's from-import does, the error names what was wanted
    // (its traceback printer offers close names from it).
    Ref error = take_raised();
    if (PyObject_SetAttrString(error.get(), "name_from", name) < 0) {
        PyErr_Clear();
    }
    raise_again(std::move(error));
    return {};
}

bool log_with_traceback(PyObject* globals, PyObject* level, PyObject* message) {
    Ref logger = lookup_global(globals, names().logger);
    if (!logger) {
        return false;
    }
    Ref log = getattr(logger.get(), level);
    if (!log) {
        return false;
    }
    return static_cast<bool>(call_with_keywords(log.get(), {message}, {Py_True}, kwnames().exc_info));
}

}  // namespace tresk
