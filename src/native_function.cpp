/*
 * Implements a heap type whose instances pass for Python functions while running a C++ body named
 * by a FunctionDef. new_native_function turns the definition into interned parameter names, an
 * annotations dict, a tuple of None defaults and a code object with the matching signature, and
 * stores them in the object. Every call goes through function_vectorcall, which binds positional,
 * keyword and default arguments into one array per parameter. On any binding failure it replays
 * the call on a real Python function over the same code object, so the interpreter raises its own
 * TypeError. make_native_function_type must have filled state().function_type before any function
 * is made, because allocation goes through that type.
 */
#include "native_function.hpp"

#include "interpreter_state.hpp"

#include <cstddef>
#include <cstring>

namespace tresk {

namespace {

// Valid only for objects of the native function type, whose layout begins with PyObject_HEAD.
NativeFunction* as_function(PyObject* self) { return reinterpret_cast<NativeFunction*>(self); }

// Argument errors are rare, and their messages must be exactly the
// interpreter's (including its "Did you mean" hints).  So on a failed binding
// we let the interpreter bind the same arguments against an equivalent Python
// function over our code object: it raises its own TypeError before any
// bytecode runs.
PyObject* raise_binding_error(NativeFunction* f, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    // The twin shares our code object, globals and qualified name, so the interpreter's error
    // names the same function and lists the same parameters.
    Ref twin = Ref::steal(PyFunction_NewWithQualName(f->code, f->globals, f->qualname));
    if (!twin) {
        return nullptr;
    }
    // Without the defaults, a call that only omitted defaulted parameters would fail on the twin
    // for a different reason than it failed in our binder.
    if (f->defaults != nullptr && PyFunction_SetDefaults(twin.get(), f->defaults) < 0) {
        return nullptr;
    }
    // The arguments go through exactly as received, kwnames included, so the twin binds the same
    // call that failed here.
    Ref result = Ref::steal(PyObject_Vectorcall(twin.get(), args, nargsf, kwnames));
    if (result) {
        // Cannot happen: our binder and the interpreter's follow the same rules.
        PyErr_Format(PyExc_SystemError, "%U(): argument binding disagreed", f->qualname);
    }
    return nullptr;
}

// Gives the parameter's position for a keyword name, or -1 when no parameter has that name.
Py_ssize_t keyword_index(NativeFunction* f, PyObject* key) {
    const Py_ssize_t n = f->parameter_count;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Parameter names are interned, so a keyword written at a call site usually matches here
        // by pointer alone.
        if (PyTuple_GET_ITEM(f->parameters, i) == key) {
            return i;
        }
    }
    // Keys built at run time (from a ** mapping) are not interned.
    for (Py_ssize_t i = 0; i < n; ++i) {
        int equal = PyUnicode_Compare(PyTuple_GET_ITEM(f->parameters, i), key);
        if (equal == 0) {
            return i;
        }
        // A failed comparison counts as no match, which leads to the binding-error path rather
        // than leaking a stray exception.
        if (equal == -1 && PyErr_Occurred()) {
            PyErr_Clear();
        }
    }
    return -1;
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    // A null from enter_state ends the call before anything is bound.
    if (enter_state() == nullptr) {
        return nullptr;
    }
    NativeFunction* f = as_function(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t n = f->parameter_count;
    // Exactly one positional argument per parameter needs no binding: for a three-parameter
    // function called as f(a, b, c), the body reads args[0..2] directly.
    if (kwnames == nullptr && nargs == n) {
        return f->def->body(f, args);
    }
    // Too many positional arguments can never bind.
    if (nargs > n) {
        return raise_binding_error(f, args, nargsf, kwnames);
    }
    // parameter_count is never above max_parameters, because new_native_function stops counting
    // there. A null slot marks a parameter not yet bound.
    PyObject* bound[max_parameters] = {};
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        bound[i] = args[i];
    }
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            Py_ssize_t i = keyword_index(f, PyTuple_GET_ITEM(kwnames, k));
            // An unknown keyword, or one naming a parameter already filled positionally or by an
            // earlier keyword, is a binding error.
            if (i < 0 || bound[i] != nullptr) {
                return raise_binding_error(f, args, nargsf, kwnames);
            }
            // In a vectorcall, the keyword values follow the positional ones in args, in kwnames
            // order.
            bound[i] = args[nargs + k];
        }
    }
    const Py_ssize_t ndefaults = f->defaults == nullptr ? 0 : PyTuple_GET_SIZE(f->defaults);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (bound[i] != nullptr) {
            continue;
        }
        // The defaults cover the last ndefaults parameters. With n = 4 and two defaults, i = 1
        // gives d = -1, a missing required argument, and i = 3 gives d = 1.
        const Py_ssize_t d = i - (n - ndefaults);
        if (d < 0) {
            return raise_binding_error(f, args, nargsf, kwnames);
        }
        // A borrowed pointer is enough, because __defaults__ has no setter and the tuple therefore
        // stays held by f.
        bound[i] = PyTuple_GET_ITEM(f->defaults, d);
    }
    return f->def->body(f, bound);
}

// Reached from a class (no instance, or None) it returns itself; reached from an instance it
// returns a bound method, as a Python function does.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

// The type is visited because each instance of a heap type holds a reference to it.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    NativeFunction* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->parameters);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->code);
    Py_VISIT(f->defaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->globals);
    Py_VISIT(f->context);
    return PyObject_VisitManagedDict(self, visit, arg);
}

// Py_CLEAR nulls each field before dropping it, and get_slot then reports a cleared field as None.
int function_clear(PyObject* self) {
    NativeFunction* f = as_function(self);
    Py_CLEAR(f->parameters);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->code);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->context);
    PyObject_ClearManagedDict(self);
    return 0;
}

// It untracks before clearing so the collector never sees a half-cleared object. The type
// reference is dropped only after tp_free, since the instance owned one.
void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Attribute access that mirrors a Python function's: names must stay strings,
// the rest may be replaced, and nothing may be deleted out from under a body.
template <std::size_t Offset>
PyObject* get_slot(PyObject* self, void*) {
    // A null slot reads as None. Functions with no None defaults have null defaults, so their
    // __defaults__ reads None, as for a Python function with none.
    PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
    return Py_NewRef(value != nullptr ? value : Py_None);
}

// The closure carries the attribute's name for the message, and deletion (a null value) is refused
// like any non-string.
template <std::size_t Offset>
int set_string_slot(PyObject* self, PyObject* value, void* closure) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object",
                     static_cast<const char*>(closure));
        return -1;
    }
    PyObject** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}

template <std::size_t Offset>
int set_any_slot(PyObject* self, PyObject* value, void*) {
    // Deletion stores None rather than leaving a null field.
    PyObject** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
    Py_XSETREF(*slot, Py_NewRef(value != nullptr ? value : Py_None));
    return 0;
}

// `__module__` is answered here rather than by a descriptor in the type's
// dictionary: that dictionary's `__module__` is what the type itself reports
// as its module, and must stay the string the type was made with.
bool is_module_name(PyObject* name) {
    return PyUnicode_Check(name) && PyUnicode_EqualToUTF8(name, "__module__");
}

PyObject* function_getattro(PyObject* self, PyObject* name) {
    if (is_module_name(name)) {
        return Py_NewRef(as_function(self)->module);
    }
    return PyObject_GenericGetAttr(self, name);
}

int function_setattro(PyObject* self, PyObject* name, PyObject* value) {
    if (is_module_name(name)) {
        // Deleting it leaves None, as for a Python function.
        Py_XSETREF(as_function(self)->module, Py_NewRef(value != nullptr ? value : Py_None));
        return 0;
    }
    return PyObject_GenericSetAttr(self, name, value);
}

// Always None, because these functions have no keyword-only defaults and no closure cells.
PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_closure(PyObject*, void*) { Py_RETURN_NONE; }

#define TRESK_SLOT(member) offsetof(NativeFunction, member)

// Only the names and __doc__ are writable. The code object, defaults, annotations and globals are
// read-only.
PyGetSetDef function_getset[] = {
    {"__name__", get_slot<TRESK_SLOT(name)>, set_string_slot<TRESK_SLOT(name)>, nullptr,
     const_cast<char*>("__name__")},
    {"__qualname__", get_slot<TRESK_SLOT(qualname)>, set_string_slot<TRESK_SLOT(qualname)>,
     nullptr, const_cast<char*>("__qualname__")},
    {"__doc__", get_slot<TRESK_SLOT(doc)>, set_any_slot<TRESK_SLOT(doc)>, nullptr, nullptr},
    {"__code__", get_slot<TRESK_SLOT(code)>, nullptr, nullptr, nullptr},
    {"__defaults__", get_slot<TRESK_SLOT(defaults)>, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_slot<TRESK_SLOT(annotations)>, nullptr, nullptr, nullptr},
    {"__globals__", get_slot<TRESK_SLOT(globals)>, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// With Py_TPFLAGS_HAVE_VECTORCALL, a type made from a spec learns where each instance keeps its
// vectorcall pointer from this member.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, TRESK_SLOT(vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

#undef TRESK_SLOT

// Calls that arrive with a tuple and a dict go through PyVectorcall_Call, which forwards them to
// the same vectorcall pointer.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getattro, reinterpret_cast<void*>(function_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(function_setattro)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// Instances cannot be made by calling the type, so each one comes from new_native_function with
// every field set.
PyType_Spec function_spec = {
    "velmo_tresk.function",
    sizeof(NativeFunction),
    0,
    // A method descriptor: `obj.method(...)` calls us with obj prepended
    // instead of building a bound method first.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_MANAGED_WEAKREF |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

// A code object with our parameters, so that `inspect` and the interpreter
// see the same signature a Python function would have.
Ref make_code(const FunctionDef& def, PyObject* parameters, PyObject* qualname,
              PyObject* filename) {
    const char* file = PyUnicode_AsUTF8(filename);
    if (file == nullptr) {
        return {};
    }
    // A blank code object, edited below, because no other part of the C API builds one.
    Ref empty = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, def.name, 1)));
    if (!empty) {
        return {};
    }
    // The signature lives in co_argcount, co_varnames and co_nlocals. For parameters ("self",
    // "max_results"), both counts become 2 and the names become that tuple.
    Ref replace = Ref::steal(PyObject_GetAttrString(empty.get(), "replace"));
    if (!replace) {
        return {};
    }
    Ref count = Ref::steal(PyLong_FromSsize_t(PyTuple_GET_SIZE(parameters)));
    if (!count) {
        return {};
    }
    Ref kwargs = Ref::steal(Py_BuildValue("{sOsOsOsO}", "co_argcount", count.get(),
                                          "co_varnames", parameters, "co_nlocals", count.get(),
                                          "co_qualname", qualname));
    if (!kwargs) {
        return {};
    }
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) {
        return {};
    }
    return Ref::steal(PyObject_Call(replace.get(), no_args.get(), kwargs.get()));
}

}  // namespace

// Each interpreter's state gets its own type, stored as state().function_type.
PyTypeObject* make_native_function_type() {
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_spec));
}

Ref new_native_function(const FunctionDef& def, PyObject* globals, PyObject* module,
                        PyObject* filename) {
    Py_ssize_t count = 0;
    // Counting stops at the first null entry or at max_parameters, whichever comes first.
    while (count < max_parameters && def.parameters[count] != nullptr) {
        ++count;
    }
    Ref parameters = Ref::steal(PyTuple_New(count));
    if (!parameters) {
        return {};
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        // Interning lets keyword_index match most keywords by pointer.
        PyObject* s = PyUnicode_InternFromString(def.parameters[i]);
        if (s == nullptr) {
            return {};
        }
        PyTuple_SET_ITEM(parameters.get(), i, s);
    }
    Ref name = Ref::steal(PyUnicode_InternFromString(def.name));
    Ref qualname = Ref::steal(PyUnicode_FromString(def.qualname));
    Ref annotations = Ref::steal(PyDict_New());
    if (!name || !qualname || !annotations) {
        return {};
    }
    // The annotations array alternates keys and values and ends at a null key, so every key must
    // be followed by its value.
    for (int i = 0; def.annotations[i] != nullptr; i += 2) {
        Ref value = Ref::steal(PyUnicode_FromString(def.annotations[i + 1]));
        if (!value || PyDict_SetItemString(annotations.get(), def.annotations[i], value.get()) < 0) {
            return {};
        }
    }
    Ref defaults;
    // With no None defaults the field stays null and reads as None.
    if (def.none_defaults > 0) {
        defaults = Ref::steal(PyTuple_New(def.none_defaults));
        if (!defaults) {
            return {};
        }
        for (int i = 0; i < def.none_defaults; ++i) {
            PyTuple_SET_ITEM(defaults.get(), i, Py_None);  // immortal
        }
    }
    Ref code = make_code(def, parameters.get(), qualname.get(), filename);
    if (!code) {
        return {};
    }
    // The generic allocator zeroes the object, takes the reference that a
    // heap-type instance holds on its type, and starts tracking it.
    PyTypeObject* function_type = state().function_type;
    Ref object = Ref::steal(function_type->tp_alloc(function_type, 0));
    if (!object) {
        return {};
    }
    NativeFunction* f = as_function(object.get());
    f->vectorcall = function_vectorcall;
    // Kept by address: the FunctionDef must outlive every function made from it.
    f->def = &def;
    f->parameter_count = count;
    // Ownership moves into the object only here, after every step that could fail. An earlier
    // failure returns after the Refs have dropped what they held.
    f->parameters = parameters.release();
    f->name = name.release();
    f->qualname = qualname.release();
    f->module = Py_NewRef(module);
    f->doc = Py_NewRef(Py_None);
    f->code = code.release();
    f->defaults = defaults.release();
    f->annotations = annotations.release();
    f->globals = Py_NewRef(globals);
    return object;
}

}  // namespace tresk
