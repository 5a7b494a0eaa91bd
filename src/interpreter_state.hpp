// What the module keeps, kept once per interpreter.
//
// Interned names, the native function type and the host's built-ins are
// objects of one interpreter: shared-GIL subinterpreters load this library
// too, and an embedding host may finalise the interpreter and start another
// while the library stays loaded.  So each interpreter gets its own State,
// owned by that interpreter's state dictionary and released with it.
#pragma once

#include "names.hpp"

#include <cstddef>

namespace tresk {

// What the type lookup answered for one (type, name) pair while the type
// had version tag `version`.  Any change to the type or its bases gives it a
// new tag, and an interpreter never hands out a tag twice, so while the tag
// holds the descriptor is still where it was found and still alive.
struct TypeAttribute {
    PyTypeObject* type = nullptr;
    PyObject* name = nullptr;
    unsigned int version = 0;
    PyObject* descriptor = nullptr;  // borrowed from the type's dictionaries, or null
    bool object_member = false;      // a __slots__ member holding an object, of a class
                                     // the type derives from
    Py_ssize_t hint = -1;            // where `name` last stood in an instance's split dict
};

constexpr std::size_t type_attribute_slots = 256;

// A namespace (a module's or the built-ins') whose changes a dict watcher
// reports, so that lookups in it can be answered from global_entries.
struct WatchedNamespace {
    PyObject* dict = nullptr;     // borrowed: forgotten when the dict reports its end
    uint64_t checked_epoch = 0;   // when its keys were last found to be all exact strs
    bool string_keys = false;
};

// One module-name lookup's answer, good while no watched namespace has
// changed since (`epoch`).  `value` is borrowed from one of the namespaces.
struct GlobalEntry {
    PyObject* globals = nullptr;
    PyObject* name = nullptr;
    uint64_t epoch = 0;
    PyObject* value = nullptr;
};

constexpr std::size_t watched_namespace_slots = 8;
constexpr std::size_t global_entry_slots = 128;

struct State {
    Names names;
    KeywordNames kwnames;
    // The interpreter's `builtins` module and its namespace: where module
    // names fall back to and where min, max and __import__ come from,
    // whichever frame calls in.
    PyObject* builtins_module = nullptr;
    PyObject* builtins = nullptr;
    PyTypeObject* function_type = nullptr;
    bool finder_registered = false;  // the finder for velmo_tresk.former
    TypeAttribute type_attributes[type_attribute_slots];
    // The interpreter's own dict watcher (-1: none to be had), and the
    // namespaces it watches.  Any change to any of them moves the epoch on.
    PyInterpreterState* interpreter = nullptr;
    int namespace_watcher = -1;
    uint64_t namespace_epoch = 1;
    WatchedNamespace watched[watched_namespace_slots];
    GlobalEntry global_entries[global_entry_slots];
};

// For the module's entry points (its execution step, the finder, the native
// functions): the calling interpreter's state, made on first use.  Null with
// an exception set when it cannot be made.
State* enter_state();

// The calling interpreter's state if it has one, without making it; never
// raises (an exception already set stays set).
State* existing_state();

namespace detail {
// Which interpreter asked last, and its state.  Only a memo: it is cleared
// when that state is released, so an interpreter made later at the same
// address never sees it.
inline PyInterpreterState* memo_interpreter = nullptr;
inline State* memo_state = nullptr;
State& state_after_switch(PyInterpreterState* interpreter);
}  // namespace detail

// The calling interpreter's state, which an entry point has already made.
// A host callback may have run code of another interpreter on this thread
// since, so the interpreter is asked again at each use.
inline State& state() {
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    if (interpreter == detail::memo_interpreter) {
        return *detail::memo_state;
    }
    return detail::state_after_switch(interpreter);
}

inline Names& names() { return state().names; }
inline KeywordNames& kwnames() { return state().kwnames; }

}  // namespace tresk
