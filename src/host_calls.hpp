// How this module talks to host objects: calls, truth tests, module-global
// name resolution, imports as the interpreter's statements do them, and
// running a logging handler the way an `except` block would.
#pragma once

#include "interpreter_state.hpp"
#include "refs.hpp"

#include <initializer_list>

namespace tresk {

// `object.<name>`, exactly as the interpreter reads it.  `st` is the
// calling interpreter's state, for callers that already hold it.
Ref getattr(State& st, PyObject* object, PyObject* name);
inline Ref getattr(PyObject* object, PyObject* name) { return getattr(state(), object, name); }

// `self.<name>` for the extension's own state: the same read, but the
// long-lived extension object is given its attribute dictionary once, so
// that later reads can look where the name stood last time.
Ref read_state(State& st, PyObject* self, PyObject* name);
inline Ref read_state(PyObject* self, PyObject* name) { return read_state(state(), self, name); }

// Positional call through vectorcall; the spare slot in front lets a bound
// method prepend its instance without copying.
template <class... Args>
Ref call(PyObject* callable, Args... args) {
    PyObject* stack[] = {nullptr, args...};
    return Ref::steal(PyObject_Vectorcall(callable, stack + 1,
                                          sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          nullptr));
}

// `self.<name>(args...)`: the attribute read and the call as one step, for
// places where nothing is read between the two.
template <class... Args>
Ref call_method(PyObject* self, PyObject* name, Args... args) {
    PyObject* stack[] = {self, args...};
    return Ref::steal(PyObject_VectorcallMethod(name, stack, 1 + sizeof...(Args), nullptr));
}

// Call with `positional` first, then one value per name of the interned
// keyword tuple `keywords`, in that order.
Ref call_with_keywords(PyObject* callable, std::initializer_list<PyObject*> positional,
                       std::initializer_list<PyObject*> keyword_values, PyObject* keywords);

// -1 with an exception set, else 0 or 1.
inline int truth(PyObject* object) { return PyObject_IsTrue(object); }

// `left <op> right` with the interpreter's operator, its result taken by
// truth.  Unlike PyObject_RichCompareBool there is no identity shortcut:
// `==` on the same object still asks the object.
int compare(PyObject* left, PyObject* right, int op);

// `target.append(item)`; a plain list is appended to directly, since reading
// `append` from it can have no effect of its own.
bool append_to(PyObject* target, PyObject* item);

// A module-level name at this moment: the module's namespace first, then the
// interpreter's built-ins (never the calling frame's), else the
// interpreter's NameError.
Ref lookup_global(State& st, PyObject* globals, PyObject* name);
inline Ref lookup_global(PyObject* globals, PyObject* name) {
    return lookup_global(state(), globals, name);
}

// Whether `candidate` is the interpreter's own built-in function `name`,
// not a replacement bound in the built-ins.
bool is_builtin_function(PyObject* candidate, const char* name);

// One of the interpreter's built-ins, never the module's rebinding of it.
Ref lookup_builtin(PyObject* name);

// builtins.__import__(name, globals, None, fromlist, 0).
Ref import_module(PyObject* name, PyObject* globals, PyObject* fromlist);

// Takes `name` from a module that an import with a from-list returned, as
// `from module import name` does: the attribute, else the submodule of that
// name from sys.modules, else ImportError.
Ref take_name(PyObject* module, PyObject* name);

// The exception just raised, taken out of the "raised" state.
inline Ref take_raised() { return Ref::steal(PyErr_GetRaisedException()); }
inline void raise_again(Ref exception) { PyErr_SetRaisedException(exception.release()); }

// After a failed call, as an `except kind:` clause: takes the raised
// exception when it is an instance of `kind` or of `other_kind` (may be
// null), else leaves it raised and returns nothing.
inline Ref catch_raised(PyObject* kind, PyObject* other_kind = nullptr) {
    Ref caught = take_raised();
    if (PyErr_GivenExceptionMatches(caught.get(), kind) ||
        (other_kind != nullptr && PyErr_GivenExceptionMatches(caught.get(), other_kind))) {
        return caught;
    }
    raise_again(std::move(caught));
    return {};
}

// Runs `handler` while `caught` is the exception being handled, as in the
// body of an `except` clause: a log call with exc_info=True then attaches it,
// and an exception that the handler raises gets it as its context.  The
// exception handled before is restored whether or not the handler succeeds.
template <class Handler>
bool handle_exception(Ref caught, Handler&& handler) {
    Ref previous = Ref::steal(PyErr_GetHandledException());
    PyErr_SetHandledException(caught.get());
    const bool ok = handler();
    PyErr_SetHandledException(previous.get());
    return ok;
}

// logger.<level>(message, exc_info=True), with `logger` looked up in
// `globals` now.
bool log_with_traceback(PyObject* globals, PyObject* level, PyObject* message);

}  // namespace tresk
