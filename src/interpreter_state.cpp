#include "interpreter_state.hpp"

#include "namespace_cache.hpp"
#include "native_function.hpp"

#include <new>

namespace tresk {

namespace {

constexpr const char* capsule_name = "velmo_tresk.State";

// The key under which this copy of the library keeps its state in the
// interpreter's dictionary.  It names an address of this library, so a
// second copy loaded from another file keeps a state of its own.
Ref state_key() {
    static const char here = 0;
    return Ref::steal(PyUnicode_FromFormat("velmo_tresk.state.%p", static_cast<const void*>(&here)));
}

void release_state(State* state) {
    stop_watching_namespaces(*state);
    release_names(state->names, state->kwnames);
    Py_CLEAR(state->builtins);
    Py_CLEAR(state->builtins_module);
    PyObject* type = reinterpret_cast<PyObject*>(state->function_type);
    state->function_type = nullptr;
    Py_XDECREF(type);
    delete state;
}

// Runs when the interpreter's dictionary is cleared, at its finalisation.
void destroy_state(PyObject* capsule) {
    auto* state = static_cast<State*>(PyCapsule_GetPointer(capsule, capsule_name));
    if (state == nullptr) {
        PyErr_Clear();
        return;
    }
    if (state == detail::memo_state) {
        detail::memo_interpreter = nullptr;
        detail::memo_state = nullptr;
    }
    release_state(state);
}

// The interpreter's builtins module, as its import system knows it.
bool find_builtins(State& state) {
    Ref name = Ref::steal(PyUnicode_FromString("builtins"));
    if (!name) {
        return false;
    }
    Ref module = Ref::steal(PyImport_GetModule(name.get()));
    if (!module) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "velmo_tresk: the builtins module is not loaded");
        }
        return false;
    }
    PyObject* dict = PyModule_Check(module.get()) ? PyModule_GetDict(module.get()) : nullptr;
    if (dict == nullptr) {
        PyErr_SetString(PyExc_ImportError, "velmo_tresk: sys.modules['builtins'] is not a module");
        return false;
    }
    state.builtins = Py_NewRef(dict);
    state.builtins_module = module.release();
    return true;
}

State* make_state(PyObject* interpreter_dict, PyObject* key) {
    auto* state = new (std::nothrow) State();
    if (state == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    state->interpreter = PyInterpreterState_Get();
    if (!make_names(state->names, state->kwnames) || !find_builtins(*state) ||
        (state->function_type = make_native_function_type()) == nullptr ||
        !start_watching_namespaces(*state)) {
        release_state(state);
        return nullptr;
    }
    Ref capsule = Ref::steal(PyCapsule_New(state, capsule_name, destroy_state));
    if (!capsule) {
        release_state(state);
        return nullptr;
    }
    // From here the capsule owns the state.
    if (PyDict_SetItem(interpreter_dict, key, capsule.get()) < 0) {
        return nullptr;
    }
    return state;
}

// The calling interpreter's state; made when `make` and it has none.
// Null: with an exception set when it failed, without when it is absent.
State* find_state(bool make) {
    PyObject* interpreter_dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (interpreter_dict == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_RuntimeError, "velmo_tresk: no interpreter state dictionary");
        }
        return nullptr;
    }
    Ref key = state_key();
    if (!key) {
        return nullptr;
    }
    PyObject* found = nullptr;
    const int present = PyDict_GetItemRef(interpreter_dict, key.get(), &found);
    Ref capsule = Ref::steal(found);
    if (present < 0) {
        return nullptr;
    }
    if (present == 0) {
        return make ? make_state(interpreter_dict, key.get()) : nullptr;
    }
    return static_cast<State*>(PyCapsule_GetPointer(capsule.get(), capsule_name));
}

void remember(PyInterpreterState* interpreter, State* state) {
    detail::memo_interpreter = interpreter;
    detail::memo_state = state;
}

}  // namespace

State* enter_state() {
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    if (interpreter == detail::memo_interpreter) {
        return detail::memo_state;
    }
    State* state = find_state(true);
    if (state != nullptr) {
        remember(interpreter, state);
    }
    return state;
}

State* existing_state() {
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    if (interpreter == detail::memo_interpreter) {
        return detail::memo_state;
    }
    Ref pending = Ref::steal(PyErr_GetRaisedException());
    State* state = find_state(false);
    PyErr_Clear();
    PyErr_SetRaisedException(pending.release());
    return state;
}

State& detail::state_after_switch(PyInterpreterState* interpreter) {
    // Every way into the module goes through enter_state first, in this
    // interpreter, and a state lives as long as its interpreter.
    Ref pending = Ref::steal(PyErr_GetRaisedException());
    State* state = find_state(false);
    if (state == nullptr) {
        Py_FatalError("velmo_tresk: module state used in an interpreter that has none");
    }
    PyErr_SetRaisedException(pending.release());
    remember(interpreter, state);
    return *state;
}

}  // namespace tresk
