// Candidate admission: whether two nodes are already connected, and the
// per-node cap on semantic edges, which evicts the weakest edge of the
// extension's own subtype to make room or declines the new edge.
#include "host_calls.hpp"
#include "members.hpp"
#include "interpreter_state.hpp"

#include <vector>

namespace tresk {

namespace {

using EdgeList = std::vector<Ref>;

// The node's semantic edges (type == RelationshipType.SEMANTIC, whatever the
// subtype), in the order the graph yields them.  RelationshipType and its
// member are looked up again for every edge.
bool semantic_edges(PyObject* globals, PyObject* graph, PyObject* node_id, EdgeList& out) {
    State& st = state();
    const Names& n = st.names;
    Ref edges = call_method(graph, n.get_edges_for_node, node_id);
    if (!edges) {
        return false;
    }
    out.reserve(PyList_CheckExact(edges.get()) ? static_cast<size_t>(PyList_GET_SIZE(edges.get()))
                                                : 16);
    Ref iterator = Ref::steal(PyObject_GetIter(edges.get()));
    if (!iterator) {
        return false;
    }
    edges.reset();
    while (Ref edge = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref relationship = getattr(st, edge.get(), n.relationship);
        if (!relationship) {
            return false;
        }
        Ref type = getattr(st, relationship.get(), n.type);
        if (!type) {
            return false;
        }
        relationship.reset();
        Ref relationship_type = lookup_global(st, globals, n.RelationshipType);
        if (!relationship_type) {
            return false;
        }
        Ref semantic = getattr(st, relationship_type.get(), n.SEMANTIC);
        if (!semantic) {
            return false;
        }
        const int is_semantic = compare(type.get(), semantic.get(), Py_EQ);
        if (is_semantic < 0) {
            return false;
        }
        if (is_semantic) {
            out.push_back(std::move(edge));
        }
    }
    return !PyErr_Occurred();
}

// The evictable edges among `semantic`: those whose subtype (a false one
// taken as "") starts with SEMANTIC_SUBTYPE, looked up for every edge.
bool evictable_edges(PyObject* globals, const EdgeList& semantic, EdgeList& out) {
    State& st = state();
    const Names& n = st.names;
    out.reserve(semantic.size());
    for (const Ref& edge : semantic) {
        Ref relationship = getattr(st, edge.get(), n.relationship);
        if (!relationship) {
            return false;
        }
        Ref subtype = getattr(st, relationship.get(), n.subtype);
        if (!subtype) {
            return false;
        }
        relationship.reset();
        const int named = truth(subtype.get());
        if (named < 0) {
            return false;
        }
        if (!named) {
            subtype = Ref::steal(PyUnicode_FromStringAndSize("", 0));
            if (!subtype) {
                return false;
            }
        }
        int evictable;
        if (PyUnicode_CheckExact(subtype.get())) {
            // Reading a plain string's method has no effect of its own, so
            // the call can be made without building a bound method first.
            Ref prefix = lookup_global(st, globals, n.SEMANTIC_SUBTYPE);
            if (!prefix) {
                return false;
            }
            if (PyUnicode_CheckExact(prefix.get())) {
                evictable = static_cast<int>(
                    PyUnicode_Tailmatch(subtype.get(), prefix.get(), 0, PY_SSIZE_T_MAX, -1));
            } else {
                Ref outcome = call_method(subtype.get(), n.startswith, prefix.get());
                evictable = outcome ? truth(outcome.get()) : -1;
            }
        } else {
            Ref startswith = getattr(st, subtype.get(), n.startswith);
            if (!startswith) {
                return false;
            }
            Ref prefix = lookup_global(st, globals, n.SEMANTIC_SUBTYPE);
            if (!prefix) {
                return false;
            }
            Ref outcome = call(startswith.get(), prefix.get());
            evictable = outcome ? truth(outcome.get()) : -1;
        }
        if (evictable < 0) {
            return false;
        }
        if (evictable) {
            out.push_back(Ref::borrow(edge.get()));
        }
    }
    return true;
}

Ref current_weight(PyObject* edge);

// min(prunable, key=<lambda e: e.weight.current>) with the host's built-in
// `min`: the first of equal weights wins.  When `min` is the interpreter's
// own, its loop is run here: one key per edge in order, and a later edge
// takes over only when its key compares strictly less.
Ref weakest_of(const EdgeList& prunable, PyObject* key) {
    State& st = state();
    const Names& n = st.names;
    const KeywordNames& kw = kwnames();
    Ref builtin_min = lookup_builtin(n.builtin_min);
    if (!builtin_min) {
        return {};
    }
    if (is_builtin_function(builtin_min.get(), "min")) {
        PyObject* weakest = nullptr;
        Ref weakest_key;
        for (const Ref& edge : prunable) {
            Ref edge_key = current_weight(edge.get());
            if (!edge_key) {
                return {};
            }
            int lower = 1;
            if (weakest != nullptr) {
                lower = PyObject_RichCompareBool(edge_key.get(), weakest_key.get(), Py_LT);
                if (lower < 0) {
                    return {};
                }
            }
            if (lower) {
                weakest = edge.get();
                weakest_key = std::move(edge_key);
            }
        }
        return Ref::borrow(weakest);
    }
    Ref candidates = Ref::steal(PyList_New(static_cast<Py_ssize_t>(prunable.size())));
    if (!candidates) {
        return {};
    }
    for (size_t i = 0; i < prunable.size(); ++i) {
        PyList_SET_ITEM(candidates.get(), static_cast<Py_ssize_t>(i),
                        Py_NewRef(prunable[i].get()));
    }
    return call_with_keywords(builtin_min.get(), {candidates.get()}, {key}, kw.key);
}

Ref current_weight(PyObject* edge) {
    State& st = state();
    const Names& n = st.names;
    Ref weight = getattr(st, edge, n.weight);
    if (!weight) {
        return {};
    }
    return getattr(st, weight.get(), n.current);
}

// Removes `weakest` from the graph, then records its id.
bool evict(PyObject* graph, PyObject* weakest, PyObject* result) {
    State& st = state();
    const Names& n = st.names;
    Ref remove_edge = getattr(st, graph, n.remove_edge);
    if (!remove_edge) {
        return false;
    }
    Ref id = getattr(st, weakest, n.id);
    if (!id) {
        return false;
    }
    if (!call(remove_edge.get(), id.get())) {
        return false;
    }
    Ref evicted = getattr(st, result, n.evicted_edge_ids);
    if (!evicted) {
        return false;
    }
    if (PyList_CheckExact(evicted.get())) {
        id = getattr(st, weakest, n.id);
        return id && PyList_Append(evicted.get(), id.get()) == 0;
    }
    Ref append = getattr(st, evicted.get(), n.append);
    if (!append) {
        return false;
    }
    id = getattr(st, weakest, n.id);
    return id && call(append.get(), id.get());
}

// The same list less every entry whose id != weakest.id does not hold.
bool without_evicted(const EdgeList& semantic, PyObject* weakest, EdgeList& out) {
    State& st = state();
    const Names& n = st.names;
    out.reserve(semantic.size());
    for (const Ref& edge : semantic) {
        Ref edge_id = getattr(st, edge.get(), n.id);
        if (!edge_id) {
            return false;
        }
        Ref weakest_id = getattr(st, weakest, n.id);
        if (!weakest_id) {
            return false;
        }
        const int keep = compare(edge_id.get(), weakest_id.get(), Py_NE);
        if (keep < 0) {
            return false;
        }
        if (keep) {
            out.push_back(Ref::borrow(edge.get()));
        }
    }
    return true;
}

enum class Room { error, declined, made };

// Makes room at one endpoint.  The graph is asked once; evictions are then
// followed in the local list.
Room make_room(PyObject* globals, PyObject* key, PyObject* graph, PyObject* node_id,
               PyObject* cap, PyObject* similarity, PyObject* result) {
    EdgeList semantic;
    if (!semantic_edges(globals, graph, node_id, semantic)) {
        return Room::error;
    }
    // `len(semantic) >= cap`; an int cap that fits is compared as a number,
    // which is what int's own comparison would answer.
    Py_ssize_t whole_cap = -1;
    if (PyLong_CheckExact(cap)) {
        whole_cap = PyLong_AsSsize_t(cap);
        if (whole_cap == -1 && PyErr_Occurred()) {
            PyErr_Clear();
        }
    }
    for (;;) {
        int full;
        if (whole_cap >= 0) {
            full = static_cast<Py_ssize_t>(semantic.size()) >= whole_cap;
        } else {
            Ref count = Ref::steal(PyLong_FromSize_t(semantic.size()));
            if (!count) {
                return Room::error;
            }
            full = compare(count.get(), cap, Py_GE);
        }
        if (full < 0) {
            return Room::error;
        }
        if (!full) {
            return Room::made;
        }
        EdgeList prunable;
        if (!evictable_edges(globals, semantic, prunable)) {
            return Room::error;
        }
        if (prunable.empty()) {
            return Room::declined;
        }
        Ref weakest = weakest_of(prunable, key);
        if (!weakest) {
            return Room::error;
        }
        prunable.clear();
        Ref weight = current_weight(weakest.get());
        if (!weight) {
            return Room::error;
        }
        // Equal weights decline: the new edge must be strictly stronger.
        const int strong_enough = compare(weight.get(), similarity, Py_GE);
        if (strong_enough < 0) {
            return Room::error;
        }
        if (strong_enough) {
            return Room::declined;
        }
        weight.reset();
        if (!evict(graph, weakest.get(), result)) {
            return Room::error;
        }
        EdgeList remaining;
        if (!without_evicted(semantic, weakest.get(), remaining)) {
            return Room::error;
        }
        semantic = std::move(remaining);
    }
}

}  // namespace

PyObject* extension_are_connected(NativeFunction*, PyObject* const* args) {
    State& st = state();
    const Names& n = st.names;
    PyObject* const graph = args[0];
    PyObject* const a_id = args[1];
    PyObject* const b_id = args[2];
    Ref forward = call_method(graph, n.get_edge_between, a_id, b_id);
    if (!forward) {
        return nullptr;
    }
    if (forward.get() != Py_None) {
        Py_RETURN_TRUE;
    }
    forward.reset();
    Ref backward = call_method(graph, n.get_edge_between, b_id, a_id);
    if (!backward) {
        return nullptr;
    }
    return Py_NewRef(backward.get() != Py_None ? Py_True : Py_False);
}

PyObject* extension_enforce_cap(NativeFunction* function, PyObject* const* args) {
    State& st = state();
    const Names& n = st.names;
    PyObject* const self = args[0];
    PyObject* const graph = args[1];
    PyObject* const similarity = args[4];
    PyObject* const result = args[5];

    Ref config = read_state(st, self, n._config);
    if (!config) {
        return nullptr;
    }
    Ref cap = getattr(st, config.get(), n.max_semantic_edges_per_node);
    if (!cap) {
        return nullptr;
    }
    config.reset();
    if (cap.get() == Py_None) {
        Py_RETURN_TRUE;
    }
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero) {
        return nullptr;
    }
    const int uncapped = compare(cap.get(), zero.get(), Py_LE);
    if (uncapped < 0) {
        return nullptr;
    }
    if (uncapped) {
        Py_RETURN_TRUE;
    }
    for (PyObject* node_id : {args[2], args[3]}) {
        switch (make_room(function->globals, function->context, graph, node_id, cap.get(),
                          similarity, result)) {
            case Room::error:
                return nullptr;
            case Room::declined:
                Py_RETURN_FALSE;
            case Room::made:
                break;
        }
    }
    Py_RETURN_TRUE;
}

PyObject* weakest_key(NativeFunction*, PyObject* const* args) {
    return current_weight(args[0]).release();
}

}  // namespace tresk
