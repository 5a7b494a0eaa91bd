// The native function type: a callable that the interpreter's tools take for
// a Python function (name, qualified name, module, code object, defaults,
// string annotations, binding to instances) while its body is C++.
#pragma once

#include "refs.hpp"

namespace tresk {

struct NativeFunction;

// The body receives exactly one argument per parameter, defaults filled in,
// in parameter order.  It returns a new reference, or null with an exception.
using FunctionBody = PyObject* (*)(NativeFunction* function, PyObject* const* args);

constexpr int max_parameters = 6;

struct FunctionDef {
    const char* name;
    const char* qualname;
    const char* parameters[max_parameters];  // null-terminated when shorter
    // (parameter, annotation) pairs in order, the return annotation last
    // under the key "return"; null-terminated.
    const char* annotations[2 * (max_parameters + 1) + 1];
    int none_defaults;  // how many trailing parameters default to None
    FunctionBody body;
};

struct NativeFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionDef* def;
    Py_ssize_t parameter_count;
    PyObject* parameters;   // tuple of interned parameter names
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* code;
    PyObject* defaults;     // tuple or null
    PyObject* annotations;  // dict
    PyObject* globals;      // the namespace its names resolve in
    PyObject* context;      // an object the body needs besides its globals, or null
};

// Creates a function of `def` whose globals are `globals` and whose
// `__module__` is `module`.  `filename` names it in its code object.
Ref new_native_function(const FunctionDef& def, PyObject* globals, PyObject* module,
                        PyObject* filename);

// A new native function type, for one interpreter's state.
PyTypeObject* make_native_function_type();

}  // namespace tresk
