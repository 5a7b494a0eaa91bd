#include "namespace_cache.hpp"

namespace tresk {

namespace {

// Called by the interpreter before any change to a watched namespace takes
// effect, in the interpreter that owns the watcher.
int namespace_changed(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) {
    State* st = existing_state();
    if (st == nullptr) {
        return 0;
    }
    ++st->namespace_epoch;
    if (event == PyDict_EVENT_DEALLOCATED) {
        for (WatchedNamespace& watched : st->watched) {
            if (watched.dict == dict) {
                watched = WatchedNamespace{};
            }
        }
    }
    return 0;
}

WatchedNamespace* watched_entry(State& st, PyObject* dict) {
    for (WatchedNamespace& watched : st.watched) {
        if (watched.dict == dict) {
            return &watched;
        }
    }
    return nullptr;
}

// Whether every key of the watched namespace is an exact str, found out once
// per epoch.
bool has_string_keys(State& st, WatchedNamespace& watched) {
    if (watched.checked_epoch != st.namespace_epoch) {
        bool strings = true;
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (strings && PyDict_Next(watched.dict, &position, &key, &value)) {
            strings = PyUnicode_CheckExact(key);
        }
        watched.string_keys = strings;
        watched.checked_epoch = st.namespace_epoch;
    }
    return watched.string_keys;
}

GlobalEntry& entry_for(State& st, PyObject* globals, PyObject* name) {
    const auto key = (reinterpret_cast<uintptr_t>(globals) >> 4) ^ (reinterpret_cast<uintptr_t>(name) >> 3);
    return st.global_entries[key % global_entry_slots];
}

}  // namespace

bool start_watching_namespaces(State& st) {
    st.namespace_watcher = PyDict_AddWatcher(namespace_changed);
    if (st.namespace_watcher < 0) {
        PyErr_Clear();  // the interpreter has none left to give
        st.namespace_watcher = -1;
        return true;
    }
    return watch_namespace(st, st.builtins);
}

void stop_watching_namespaces(State& st) {
    if (st.namespace_watcher < 0) {
        return;
    }
    // Watcher ids are the interpreter's own: only give it back from there.
    PyThreadState* thread = PyThreadState_GetUnchecked();
    if (thread != nullptr && PyThreadState_GetInterpreter(thread) == st.interpreter) {
        // The namespaces are not unwatched one by one: at this point some
        // may be gone already.  A watcher later given the same id would at
        // worst hear of changes it did not ask about.
        PyObject* pending = PyErr_GetRaisedException();
        if (PyDict_ClearWatcher(st.namespace_watcher) < 0) {
            PyErr_Clear();
        }
        PyErr_SetRaisedException(pending);
    }
    for (WatchedNamespace& watched : st.watched) {
        watched = WatchedNamespace{};
    }
    st.namespace_watcher = -1;
}

bool watch_namespace(State& st, PyObject* dict) {
    if (st.namespace_watcher < 0 || watched_entry(st, dict) != nullptr) {
        return true;
    }
    WatchedNamespace* free_slot = watched_entry(st, nullptr);
    if (free_slot == nullptr) {
        return true;  // no room: lookups in this namespace probe every time
    }
    if (PyDict_Watch(st.namespace_watcher, dict) < 0) {
        return false;
    }
    *free_slot = WatchedNamespace{dict, 0, false};
    return true;
}

PyObject* remembered_global(State& st, PyObject* globals, PyObject* name) {
    const GlobalEntry& entry = entry_for(st, globals, name);
    if (entry.epoch == st.namespace_epoch && entry.globals == globals && entry.name == name) {
        return entry.value;
    }
    return nullptr;
}

void remember_global(State& st, PyObject* globals, PyObject* name, PyObject* value,
                     std::uint64_t epoch) {
    if (epoch != st.namespace_epoch) {
        return;  // a namespace changed while the lookup ran
    }
    WatchedNamespace* module = watched_entry(st, globals);
    WatchedNamespace* builtins = watched_entry(st, st.builtins);
    if (module == nullptr || builtins == nullptr || !has_string_keys(st, *module) ||
        !has_string_keys(st, *builtins)) {
        return;
    }
    entry_for(st, globals, name) = GlobalEntry{globals, name, epoch, value};
}

}  // namespace tresk
