#include "host_calls.hpp"

#include "names.hpp"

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

// What we learnt of one (type, name) pair at type version `version`:
// whether the type defines no data descriptor `name` (then an entry in an
// instance's dictionary is what the generic lookup returns).
// Version tags are never reused, and any change to the type or its bases
// clears its tag, so a stale entry can only miss.
struct TypeAttribute {
    PyTypeObject* type;
    PyObject* name;
    unsigned int version;
    bool plain;
    bool inline_values;      // instances keep attributes inline until asked for a dict
    Py_ssize_t slot_offset;  // where a __slots__ member keeps its value, else -1
    Py_ssize_t hint;         // where `name` last stood in such an instance's dict, else -1
};

TypeAttribute type_attributes[512];

TypeAttribute* learn(PyTypeObject* type, PyObject* name) {
    const auto key = (reinterpret_cast<uintptr_t>(type) >> 4) ^ (reinterpret_cast<uintptr_t>(name) >> 3);
    TypeAttribute& slot = type_attributes[key % (sizeof type_attributes / sizeof type_attributes[0])];
    if (slot.type == type && slot.name == name && slot.version == type->tp_version_tag) {
        return &slot;
    }
    PyObject* descriptor = _PyType_Lookup(type, name);  // borrowed; also assigns the version tag
    if (type->tp_version_tag == 0) {
        return nullptr;
    }
    const bool has_dict = (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) != 0 || type->tp_dictoffset != 0;
    const bool data_descriptor = descriptor != nullptr && Py_TYPE(descriptor)->tp_descr_set != nullptr;
    // A __slots__ member holding an object: the value sits at a fixed offset
    // in the instance, as the member descriptor itself would read it.
    Py_ssize_t slot_offset = -1;
    if (descriptor != nullptr && Py_IS_TYPE(descriptor, &PyMemberDescr_Type)) {
        const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descriptor)->d_member;
        if (member->type == Py_T_OBJECT_EX && (member->flags & Py_AUDIT_READ) == 0) {
            slot_offset = member->offset;
        }
    }
    slot = TypeAttribute{type,
                         name,
                         type->tp_version_tag,
                         has_dict && !data_descriptor,
                         (type->tp_flags & Py_TPFLAGS_INLINE_VALUES) != 0,
                         slot_offset,
                         -1};
    return &slot;
}

// 1 with `*value` set when the object's own dictionary holds `name`, 0 when
// it has none or no such entry, -1 on error.  Instances of one type tend to
// keep their attributes in the same order, so the entry where `name` stood
// last time is looked at first: an entry holding this very key object can
// only be the dict's entry for `name`.
int instance_entry(PyObject* object, PyObject* name, PyObject** value, TypeAttribute& known) {
    PyObject** dict_slot = _PyObject_GetDictPtr(object);
    if (dict_slot == nullptr || *dict_slot == nullptr) {
        return 0;
    }
    PyObject* key = nullptr;
    PyObject* entry = nullptr;
    Py_ssize_t position = known.hint;
    if (position >= 0 && PyDict_Next(*dict_slot, &position, &key, &entry) && key == name) {
        *value = Py_NewRef(entry);
        return 1;
    }
    // Held while we look: a key's __eq__ could replace the dict.
    Ref dict = Ref::borrow(*dict_slot);
    const int found = PyDict_GetItemRef(dict.get(), name, value);
    if (found > 0 && PyDict_GET_SIZE(dict.get()) <= 16) {
        position = 0;
        while (PyDict_Next(dict.get(), &position, &key, &entry)) {
            if (key == name) {
                known.hint = position - 1;
                break;
            }
        }
    }
    return found;
}

}  // namespace

namespace {

Ref read_attribute(PyObject* object, PyObject* name, bool own_state) {
    PyTypeObject* type = Py_TYPE(object);
    if (type->tp_getattro == PyObject_GenericGetAttr) {
        TypeAttribute* known = learn(type, name);
        if (known != nullptr && known->slot_offset >= 0) {
            PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(object) +
                                                            known->slot_offset);
            if (value != nullptr) {
                return Ref::borrow(value);
            }
            // unset: the generic lookup raises the member's own AttributeError
        } else if (known != nullptr && known->plain && (own_state || !known->inline_values)) {
            // Objects that keep their attributes inline (instances of most
            // Python classes, often short-lived host records) are left to
            // the generic lookup: asking them for a dict makes them build one.
            PyObject* value = nullptr;
            if (instance_entry(object, name, &value, *known) != 0) {
                return Ref::steal(value);  // found, or an error from a key's __eq__
            }
        }
    }
    return Ref::steal(PyObject_GetAttr(object, name));
}

}  // namespace

Ref getattr(PyObject* object, PyObject* name) { return read_attribute(object, name, false); }

Ref read_state(PyObject* self, PyObject* name) { return read_attribute(self, name, true); }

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
    return static_cast<bool>(call_method(target, names.append, item));
}

namespace {

// Module-global lookups are answered from a small cache while the module's
// namespace and the built-ins are unchanged.  A dict watcher on both tells
// us of any change (a rebinding, a deletion, the dict's end), so a cached
// answer is always the one a fresh lookup would give.
int namespace_watcher = -1;  // -1: not made yet; -2: the interpreter had none to give
uint64_t namespace_epoch = 1;
PyObject* watched_namespaces[16];

int namespace_changed(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) {
    ++namespace_epoch;
    if (event == PyDict_EVENT_DEALLOCATED) {
        for (PyObject*& watched : watched_namespaces) {
            if (watched == dict) {
                watched = nullptr;
            }
        }
    }
    return 0;
}

bool is_watched(PyObject* dict) {
    for (PyObject* watched : watched_namespaces) {
        if (watched == dict) {
            return true;
        }
    }
    return false;
}

struct GlobalEntry {
    PyObject* globals;
    PyObject* builtins;
    PyObject* name;
    uint64_t epoch;
    PyObject* value;  // owned by one of the two dicts while the epoch holds
};

GlobalEntry global_entries[256];

GlobalEntry& global_entry(PyObject* globals, PyObject* name) {
    const auto key = (reinterpret_cast<uintptr_t>(globals) >> 4) ^ (reinterpret_cast<uintptr_t>(name) >> 3);
    return global_entries[key % (sizeof global_entries / sizeof global_entries[0])];
}

}  // namespace

bool watch_namespace(PyObject* dict) {
    if (namespace_watcher == -1) {
        namespace_watcher = PyDict_AddWatcher(namespace_changed);
        if (namespace_watcher < 0) {
            PyErr_Clear();  // without a watcher every lookup simply probes
            namespace_watcher = -2;
        }
    }
    if (namespace_watcher < 0 || is_watched(dict)) {
        return true;
    }
    for (PyObject*& watched : watched_namespaces) {
        if (watched == nullptr) {
            if (PyDict_Watch(namespace_watcher, dict) < 0) {
                return false;
            }
            watched = dict;
            return true;
        }
    }
    return true;  // no room: lookups in this namespace probe every time
}

Ref lookup_global(PyObject* globals, PyObject* name) {
    PyObject* builtins = PyEval_GetBuiltins();
    GlobalEntry& entry = global_entry(globals, name);
    if (entry.epoch == namespace_epoch && entry.globals == globals && entry.name == name &&
        entry.builtins == builtins) {
        return Ref::borrow(entry.value);
    }
    // Taken before probing: a key's __eq__ that changes a namespace during
    // the probe leaves the entry stale.
    const uint64_t epoch = namespace_epoch;
    PyObject* value = nullptr;
    int found = PyDict_GetItemRef(globals, name, &value);
    if (found == 0) {
        found = PyDict_GetItemRef(builtins, name, &value);
    }
    if (found > 0) {
        if (is_watched(globals) && is_watched(builtins)) {
            entry = GlobalEntry{globals, builtins, name, epoch, value};
        }
        return Ref::steal(value);
    }
    if (found < 0) {
        return {};
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    // The interpreter's own NameError carries the missing name.
    Ref error = take_raised();
    if (PyObject_SetAttr(error.get(), names.name, name) < 0) {
        PyErr_Clear();
    }
    raise_again(std::move(error));
    return {};
}

Ref lookup_builtin(PyObject* name) {
    PyObject* value = nullptr;
    int found = PyDict_GetItemRef(PyEval_GetBuiltins(), name, &value);
    if (found == 0) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return Ref::steal(value);
}

namespace {

// The host's import function, as the interpreter's import statement finds it.
Ref builtin_import() {
    PyObject* import = nullptr;
    if (PyDict_GetItemRef(PyEval_GetBuiltins(), names.dunder_import, &import) == 0) {
        PyErr_SetString(PyExc_ImportError, "__import__ not found");
    }
    return Ref::steal(import);
}

}  // namespace

bool is_builtin_function(PyObject* candidate, const char* name) {
    if (!PyCFunction_Check(candidate)) {
        return false;
    }
    PyObject* owner = PyCFunction_GET_SELF(candidate);
    const char* module_name = owner != nullptr && PyModule_Check(owner) ? PyModule_GetName(owner) : nullptr;
    if (module_name == nullptr) {
        PyErr_Clear();
        return false;
    }
    return std::strcmp(reinterpret_cast<PyCFunctionObject*>(candidate)->m_ml->ml_name, name) == 0 &&
           std::strcmp(module_name, "builtins") == 0;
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
    if (PyObject_GetOptionalAttr(module, names.dunder_name, &raw_package) < 0) {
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
    Ref logger = lookup_global(globals, names.logger);
    if (!logger) {
        return false;
    }
    Ref log = getattr(logger.get(), level);
    if (!log) {
        return false;
    }
    return static_cast<bool>(call_with_keywords(log.get(), {message}, {Py_True}, kwnames.exc_info));
}

}  // namespace tresk
