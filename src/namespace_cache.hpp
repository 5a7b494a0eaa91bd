// Module-name lookups answered from the interpreter's own table while the
// namespaces they read are unchanged.  A dict watcher of that interpreter
// reports every change to a watched namespace, and only namespaces whose
// keys are all exact strings are answered from the table: a lookup in them
// runs no host code, so not making it changes nothing but the time taken.
#pragma once

#include "interpreter_state.hpp"

#include <cstdint>

namespace tresk {

// Gets the interpreter a dict watcher of its own and watches its built-ins.
// Without a watcher to be had, every lookup simply probes.  false with an
// exception set on failure.
bool start_watching_namespaces(State& st);

// Gives the watcher back, when the state goes with its interpreter.
void stop_watching_namespaces(State& st);

// Lets lookups in `dict` (a module namespace) be answered from the table.
bool watch_namespace(State& st, PyObject* dict);

// The value remembered for `name` in `globals` (then the built-ins), borrowed;
// null when there is none to trust.
PyObject* remembered_global(State& st, PyObject* globals, PyObject* name);

// Remembers what a lookup that began at `epoch` found, when it may.
void remember_global(State& st, PyObject* globals, PyObject* name, PyObject* value,
                     std::uint64_t epoch);

}  // namespace tresk
