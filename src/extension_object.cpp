// The extension object's own state: the constructor that seeds the
// candidate index from the graph, the `config` getter, registration in the
// index, and forgetting node ids.
#include "host_calls.hpp"
#include "members.hpp"
#include "interpreter_state.hpp"

namespace tresk {

// Puts node.id into self._candidate_ids, then maps that id to the node in self._node_lookup. Both
// containers are read through read_state at each call. node.id is read again for each use rather
// than kept. A repeated id leaves the set unchanged and replaces the earlier node in the lookup.
// If the lookup step fails, the id stays in the set.
bool register_candidate(PyObject* self, PyObject* node) {
    State& st = state();
    const Names& n = st.names;
    Ref ids = read_state(st, self, n._candidate_ids);
    if (!ids) {
        return false;
    }
    // For an exact set the id goes straight in. For anything else, `add` is read before node.id,
    // so the two attribute reads keep that order.
    if (PySet_CheckExact(ids.get())) {
        Ref id = getattr(st, node, n.id);
        if (!id || PySet_Add(ids.get(), id.get()) < 0) {
            return false;
        }
    } else {
        Ref add = getattr(st, ids.get(), n.add);
        if (!add) {
            return false;
        }
        Ref id = getattr(st, node, n.id);
        if (!id || !call(add.get(), id.get())) {
            return false;
        }
    }
    ids.reset();
    Ref lookup = read_state(st, self, n._node_lookup);
    if (!lookup) {
        return false;
    }
    // With a dict lookup, registering the same id twice keeps only the node given last.
    Ref id = getattr(st, node, n.id);
    return id && PyObject_SetItem(lookup.get(), id.get(), node) == 0;
}

// Registers each node yielded by `nodes` whose content_embedding is not None. Only the identity
// check against None counts, so any other value registers. Ends with !PyErr_Occurred() so that an
// error raised by the iterator is told apart from plain exhaustion. Nodes registered before a
// failure stay registered.
bool register_embedded(PyObject* self, PyObject* nodes, TakenNodes* taken) {
    State& st = state();
    const Names& n = st.names;
    Ref iterator = Ref::steal(PyObject_GetIter(nodes));
    if (!iterator) {
        return false;
    }
    if (taken != nullptr) {
        // A generator returns itself from iter(), so one_shot is true and every node it yields is
        // kept. A list gives a new iterator, so taken is dropped and nothing is kept.
        taken->one_shot = iterator.get() == nodes;
        if (!taken->one_shot) {
            taken = nullptr;  // it can be iterated again
        }
    }
    while (Ref node = Ref::steal(PyIter_Next(iterator.get()))) {
        if (taken != nullptr) {
            // Nodes are kept before the embedding check, so the later pass also sees nodes that
            // were not registered.
            taken->nodes.push_back(Ref::borrow(node.get()));
        }
        Ref embedding = getattr(st, node.get(), n.content_embedding);
        if (!embedding) {
            return false;
        }
        if (embedding.get() == Py_None) {
            continue;
        }
        embedding.reset();
        if (!register_candidate(self, node.get())) {
            return false;
        }
    }
    return !PyErr_Occurred();
}

// Sets _service, _config and _last_id, plus a fresh set and dict, before seeding.
// register_embedded reads the set and dict through read_state, so they must exist first.
PyObject* extension_init(NativeFunction* function, PyObject* const* args) {
    State& st = state();
    const Names& n = st.names;
    PyObject* self = args[0];
    PyObject* service = args[1];
    PyObject* graph = args[2];
    PyObject* config = args[3];

    if (PyObject_SetAttr(self, n._service, service) < 0) {
        return nullptr;
    }
    // This is a truth test, not a None test: any falsy config is replaced by a new TreskConfig().
    const int given = truth(config);
    if (given < 0) {
        return nullptr;
    }
    Ref configuration;
    if (given) {
        configuration = Ref::borrow(config);
    } else {
        // Every extension built without a configuration gets its own.
        Ref config_class = lookup_global(st, function->globals, n.TreskConfig);
        if (!config_class) {
            return nullptr;
        }
        configuration = call(config_class.get());
        if (!configuration) {
            return nullptr;
        }
    }
    if (PyObject_SetAttr(self, n._config, configuration.get()) < 0 ||
        PyObject_SetAttr(self, n._last_id, Py_None) < 0) {
        return nullptr;
    }
    configuration.reset();
    Ref ids = Ref::steal(PySet_New(nullptr));
    if (!ids || PyObject_SetAttr(self, n._candidate_ids, ids.get()) < 0) {
        return nullptr;
    }
    ids.reset();
    Ref lookup = Ref::steal(PyDict_New());
    if (!lookup || PyObject_SetAttr(self, n._node_lookup, lookup.get()) < 0) {
        return nullptr;
    }
    lookup.reset();

    // Seed the index from the nodes the graph already holds, once.
    Ref all_nodes = getattr(st, graph, n.all_nodes);
    if (!all_nodes) {
        return nullptr;
    }
    Ref nodes = call(all_nodes.get());
    if (!nodes) {
        return nullptr;
    }
    all_nodes.reset();
    // Passing null keeps no nodes. A one-shot result from all_nodes() is consumed here and not
    // needed again.
    if (!register_embedded(self, nodes.get(), nullptr)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* extension_config(NativeFunction*, PyObject* const* args) {
    return PyObject_GetAttr(args[0], names()._config);
}

// For each id, drops it from the candidate set and the lookup, then clears _last_id if it compares
// equal. The three pieces of state are read again for every id.
PyObject* extension_on_forget(NativeFunction*, PyObject* const* args) {
    State& st = state();
    const Names& n = st.names;
    PyObject* self = args[0];
    Ref iterator = Ref::steal(PyObject_GetIter(args[1]));
    if (!iterator) {
        return nullptr;
    }
    while (Ref node_id = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref ids = read_state(st, self, n._candidate_ids);
        if (!ids) {
            return nullptr;
        }
        // A plain set's `discard` of an id that is not itself a set is
        // PySet_Discard; for a set-valued id it retries with the frozenset
        // of its items, so that case goes through the method.
        if (PySet_CheckExact(ids.get()) && !PySet_Check(node_id.get())) {
            if (PySet_Discard(ids.get(), node_id.get()) < 0) {
                return nullptr;
            }
        } else if (!call_method(ids.get(), n.discard, node_id.get())) {
            return nullptr;
        }
        ids.reset();

        Ref lookup = read_state(st, self, n._node_lookup);
        if (!lookup) {
            return nullptr;
        }
        if (PyDict_CheckExact(lookup.get())) {
            // With no result pointer, a missing key returns 0 with no error, so unknown ids are
            // passed over.
            if (PyDict_Pop(lookup.get(), node_id.get(), nullptr) < 0) {
                return nullptr;
            }
        } else if (!call_method(lookup.get(), n.pop, node_id.get(), Py_None)) {
            return nullptr;
        }
        lookup.reset();

        Ref last_id = read_state(st, self, n._last_id);
        if (!last_id) {
            return nullptr;
        }
        const int same = compare(last_id.get(), node_id.get(), Py_EQ);
        if (same < 0) {
            return nullptr;
        }
        if (same && PyObject_SetAttr(self, n._last_id, Py_None) < 0) {
            return nullptr;
        }
    }
    // Tells an exception raised by the iterator apart from the ordinary end of node_ids.
    if (PyErr_Occurred()) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace tresk
