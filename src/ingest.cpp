// Ingest of one node: the temporal chain edge, the similarity search, the
// semantic edges to admitted candidates, registration, and the previous node.
#include "host_calls.hpp"
#include "members.hpp"
#include "interpreter_state.hpp"

namespace tresk {

namespace {

// Everything one call works with.  The references are the caller's
// arguments, alive for the whole call.
struct Ingest {
    // `globals` is the module namespace that every lookup_global and the logger lookup resolve
    // names in. `self`, `graph` and `node` are args[0], args[1] and args[2]. `result` is the fresh
    // result object, whose `created` list receives each edge that is added.
    PyObject* globals;
    PyObject* self;
    PyObject* graph;
    PyObject* node;
    PyObject* result;
};

// The chain test: each condition is tested only when the ones before hold,
// and `_last_id` is read afresh for each.  -1 on error.
int chain_wanted(const Ingest& in) {
    // The tests run in this order: config.temporal_chain is truthy, _last_id is not None, _last_id
    // != node.id, then graph.has_node(_last_id). Each returns 0 as soon as it fails, so later
    // attributes are never read.
    State& st = state();
    const Names& n = st.names;
    Ref config = read_state(st, in.self, n._config);
    if (!config) {
        return -1;
    }
    Ref temporal_chain = getattr(st, config.get(), n.temporal_chain);
    if (!temporal_chain) {
        return -1;
    }
    config.reset();
    int holds = truth(temporal_chain.get());
    if (holds <= 0) {
        return holds;
    }
    temporal_chain.reset();

    Ref last_id = read_state(st, in.self, n._last_id);
    if (!last_id) {
        return -1;
    }
    // This is an identity test, as `is None` would be, so it runs no host code and cannot fail.
    if (last_id.get() == Py_None) {
        return 0;
    }
    last_id = read_state(st, in.self, n._last_id);
    if (!last_id) {
        return -1;
    }
    Ref node_id = getattr(st, in.node, n.id);
    if (!node_id) {
        return -1;
    }
    // compare asks the objects even when both are the same object. Two plain strings are answered
    // without a call; other ids run their own __ne__.
    holds = compare(last_id.get(), node_id.get(), Py_NE);
    if (holds <= 0) {
        return holds;
    }
    last_id.reset();
    node_id.reset();

    // The bound has_node is read before _last_id is read the third time. The call then gets that
    // last id, not the one compared above.
    Ref has_node = getattr(st, in.graph, n.has_node);
    if (!has_node) {
        return -1;
    }
    last_id = read_state(st, in.self, n._last_id);
    if (!last_id) {
        return -1;
    }
    // The result is taken by truth, so a non-bool answer such as 0 also means no chain.
    Ref present = call(has_node.get(), last_id.get());
    return present ? truth(present.get()) : -1;
}

// Adds `edge` to the graph and lists it in `created`.  A value or key error
// from either means the graph rejected it: logged at debug level with its
// traceback, and the ingest goes on.
bool add_edge_or_log(const Ingest& in, PyObject* edge, PyObject* rejected_text) {
    // Success needs both add_edge and the append to result.created. A ValueError or KeyError from
    // reading `created` or from the append is caught and logged the same way as a rejection.
    State& st = state();
    const Names& n = st.names;
    bool added = false;
    if (Ref ignored = call_method(in.graph, n.add_edge, edge)) {
        ignored.reset();
        Ref created = getattr(st, in.result, n.created);
        added = created && append_to(created.get(), edge);
    }
    if (added) {
        return true;
    }
    // Any other exception stays raised, and false ends the ingest.
    Ref caught = catch_raised(PyExc_ValueError, PyExc_KeyError);
    if (!caught) {
        return false;
    }
    // This returns the log call's own outcome. A failing logger ends the ingest with the logger's
    // error, which gets `caught` as its context.
    return handle_exception(std::move(caught), [&] {
        return log_with_traceback(in.globals, n.debug, rejected_text);
    });
}

// What building either edge begins with, in this order: look up
// share_edge_fields_set and MemoryEdge, read the source id and the target
// id, look up RelationshipMetadata and RelationshipType, read the
// relationship member, look up the subtype constant, then make the
// relationship record.
struct EdgeStart {
    // These are owned references, kept until the caller builds the MemoryEdge record from them.
    Ref share;
    Ref memory_edge;
    Ref source;
    Ref target;
    Ref relationship;
};

// `relationship_keywords` names the three keyword values given to RelationshipMetadata, in order:
// type, subtype, then the third value.
struct EdgeKind {
    PyObject* member;               // RelationshipType.TEMPORAL or .SEMANTIC
    PyObject* subtype_name;         // CHAIN_SUBTYPE or SEMANTIC_SUBTYPE
    PyObject* third_value;          // the description, or bidirectional=True
    PyObject* relationship_keywords;
};

// `read_source` decides the source id: the chain edge reads self._last_id and the semantic edge
// reads node.id. On false an exception is set and `edge` may be partly filled.
bool start_edge(const Ingest& in, Ref (*read_source)(const Ingest&), PyObject* target_owner,
                const EdgeKind& kind, EdgeStart& edge) {
    State& st = state();
    const Names& n = st.names;
    edge.share = lookup_global(st, in.globals, n.share_edge_fields_set);
    if (!edge.share) {
        return false;
    }
    edge.memory_edge = lookup_global(st, in.globals, n.MemoryEdge);
    if (!edge.memory_edge) {
        return false;
    }
    edge.source = read_source(in);
    if (!edge.source) {
        return false;
    }
    edge.target = getattr(st, target_owner, n.id);
    if (!edge.target) {
        return false;
    }
    Ref relationship_metadata = lookup_global(st, in.globals, n.RelationshipMetadata);
    if (!relationship_metadata) {
        return false;
    }
    Ref relationship_type = lookup_global(st, in.globals, n.RelationshipType);
    if (!relationship_type) {
        return false;
    }
    Ref type = getattr(st, relationship_type.get(), kind.member);
    if (!type) {
        return false;
    }
    // Only the member is needed from here on, so the type's reference is dropped.
    relationship_type.reset();
    Ref subtype = lookup_global(st, in.globals, kind.subtype_name);
    if (!subtype) {
        return false;
    }
    // The values go in the same order as the keyword tuple: type, subtype, then the description or
    // bidirectional=True.
    edge.relationship = call_with_keywords(relationship_metadata.get(), {},
                                           {type.get(), subtype.get(), kind.third_value},
                                           kind.relationship_keywords);
    return static_cast<bool>(edge.relationship);
}

// share_edge_fields_set(MemoryEdge(source_node=_last_id, target_node=node.id,
// relationship=RelationshipMetadata(type=TEMPORAL, subtype=CHAIN_SUBTYPE,
// description=...))).
Ref build_chain_edge(const Ingest& in) {
    State& st = state();
    const Names& n = st.names;
    const KeywordNames& kw = kwnames();
    const EdgeKind chain{n.TEMPORAL, n.CHAIN_SUBTYPE, n.text_adjacent_ingest_order,
                         kw.chain_relationship};
    EdgeStart edge;
    // The capture-less lambda converts to the function pointer. It reads _last_id once more, after
    // chain_wanted's reads.
    if (!start_edge(in, [](const Ingest& at) { return read_state(at.self, names()._last_id); },
                    in.node, chain, edge)) {
        return {};
    }
    // The three values match the keyword tuple: source_node, target_node, relationship.
    // share_edge_fields_set's return value is what gets added to the graph.
    Ref record = call_with_keywords(edge.memory_edge.get(), {},
                                    {edge.source.get(), edge.target.get(), edge.relationship.get()},
                                    kw.chain_edge);
    if (!record) {
        return {};
    }
    return call(edge.share.get(), record.get());
}

// service.find_similar(node, [], top_k=..., threshold=..., exclude_self=True,
// candidate_ids=<the live set>, node_lookup=<the live dict>).
Ref find_similar(const Ingest& in) {
    // The bound find_similar is read before any setting. config is read once for each setting, and
    // the candidate ids and node lookup are passed as the objects self holds.
    State& st = state();
    const Names& n = st.names;
    Ref service = read_state(st, in.self, n._service);
    if (!service) {
        return {};
    }
    Ref search = getattr(st, service.get(), n.find_similar);
    if (!search) {
        return {};
    }
    service.reset();
    // A new empty list is made for each call and passed as the second positional argument.
    Ref memories = Ref::steal(PyList_New(0));
    if (!memories) {
        return {};
    }
    Ref config = read_state(st, in.self, n._config);
    if (!config) {
        return {};
    }
    Ref top_k = getattr(st, config.get(), n.max_semantic_edges_per_node);
    if (!top_k) {
        return {};
    }
    config = read_state(st, in.self, n._config);
    if (!config) {
        return {};
    }
    Ref threshold = getattr(st, config.get(), n.similarity_threshold);
    if (!threshold) {
        return {};
    }
    config.reset();
    Ref ids = read_state(st, in.self, n._candidate_ids);
    if (!ids) {
        return {};
    }
    Ref lookup = read_state(st, in.self, n._node_lookup);
    if (!lookup) {
        return {};
    }
    return call_with_keywords(
        search.get(), {in.node, memories.get()},
        {top_k.get(), threshold.get(), Py_True, ids.get(), lookup.get()}, kwnames().find_similar);
}

// The search under its handler: any Exception counts as no results, logged
// at warning level with its traceback.
Ref search_or_log(const Ingest& in) {
    // Only Exception is caught, so KeyboardInterrupt or SystemExit stay raised and end the ingest.
    State& st = state();
    const Names& n = st.names;
    if (Ref similar = find_similar(in)) {
        return similar;
    }
    Ref caught = catch_raised(PyExc_Exception);
    if (!caught) {
        return {};
    }
    if (!handle_exception(std::move(caught), [&] {
            return log_with_traceback(in.globals, n.warning, n.text_search_failed);
        })) {
        return {};
    }
    // After a logged failure, an empty list makes the caller's loop link nothing.
    return Ref::steal(PyList_New(0));
}

// `candidate, similarity = item`, with the interpreter's own messages.
bool unpack_pair(PyObject* item, Ref& first, Ref& second) {
    // An exact tuple or list of two items is read directly. Any other length or type goes through
    // iteration so the interpreter's messages come out; a 3-tuple, for example, gives "too many
    // values to unpack (expected 2)".
    if ((PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) ||
        (PyList_CheckExact(item) && PyList_GET_SIZE(item) == 2)) {
        PyObject* const* values = PyTuple_CheckExact(item)
                                      ? &PyTuple_GET_ITEM(item, 0)
                                      : reinterpret_cast<PyListObject*>(item)->ob_item;
        first = Ref::borrow(values[0]);
        second = Ref::borrow(values[1]);
        return true;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(item));
    if (!iterator) {
        // The message is rewritten only for items with neither __iter__ nor sequence support, e.g.
        // an int gives "cannot unpack non-iterable int object". A TypeError raised inside an
        // __iter__ is kept.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(item)->tp_iter == nullptr &&
            !PySequence_Check(item)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(item)->tp_name);
        }
        return false;
    }
    Ref* slots[] = {&first, &second};
    // `i` counts the values got so far. An iterator with one value fails at i = 1 and reports "got
    // 1".
    for (int i = 0; i < 2; ++i) {
        *slots[i] = Ref::steal(PyIter_Next(iterator.get()));
        if (!*slots[i]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError,
                             "not enough values to unpack (expected 2, got %d)", i);
            }
            return false;
        }
    }
    // A third value is fetched only to detect an excess.
    if (Ref extra = Ref::steal(PyIter_Next(iterator.get()))) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return false;
    }
    // When the extra fetch returned nothing, this tells exhaustion from an error raised by the
    // iterator.
    return !PyErr_Occurred();
}

// share_edge_fields_set(MemoryEdge(source_node=node.id,
// target_node=candidate.id, relationship=RelationshipMetadata(type=SEMANTIC,
// subtype=SEMANTIC_SUBTYPE, bidirectional=True),
// weight=WeightMetadata(current=sim, initial=sim))).
Ref build_semantic_edge(const Ingest& in, PyObject* candidate, PyObject* sim) {
    // The same `sim` float goes in as both current and initial weight.
    State& st = state();
    const Names& n = st.names;
    const KeywordNames& kw = kwnames();
    const EdgeKind semantic{n.SEMANTIC, n.SEMANTIC_SUBTYPE, Py_True,
                            kw.semantic_relationship};
    EdgeStart edge;
    if (!start_edge(in, [](const Ingest& at) { return getattr(at.node, names().id); }, candidate,
                    semantic, edge)) {
        return {};
    }
    Ref weight_metadata = lookup_global(st, in.globals, n.WeightMetadata);
    if (!weight_metadata) {
        return {};
    }
    Ref weight = call_with_keywords(weight_metadata.get(), {}, {sim, sim}, kw.weight);
    if (!weight) {
        return {};
    }
    Ref record = call_with_keywords(
        edge.memory_edge.get(), {},
        {edge.source.get(), edge.target.get(), edge.relationship.get(), weight.get()},
        kw.semantic_edge);
    if (!record) {
        return {};
    }
    return call(edge.share.get(), record.get());
}

// `self.<method>(graph, node.id, candidate.id, *rest)`: the method is read
// from the instance first, so an override is what runs, then both ids.
Ref call_admission(const Ingest& in, PyObject* method_name, PyObject* candidate, PyObject* sim) {
    // With `sim` null, three arguments are passed, as for _are_connected. Otherwise five are
    // passed, adding sim and result, as for _enforce_cap.
    State& st = state();
    const Names& n = st.names;
    Ref method = getattr(st, in.self, method_name);
    if (!method) {
        return {};
    }
    Ref node_id = getattr(st, in.node, n.id);
    if (!node_id) {
        return {};
    }
    Ref candidate_id = getattr(st, candidate, n.id);
    if (!candidate_id) {
        return {};
    }
    if (sim == nullptr) {
        return call(method.get(), in.graph, node_id.get(), candidate_id.get());
    }
    return call(method.get(), in.graph, node_id.get(), candidate_id.get(), sim, in.result);
}

// One item of the search result.  false with an exception set ends the call.
bool link_candidate(const Ingest& in, PyObject* item) {
    // true means go on with the next item, whether the candidate was skipped, linked or rejected
    // and logged.
    State& st = state();
    const Names& n = st.names;
    Ref candidate;
    Ref similarity;
    if (!unpack_pair(item, candidate, similarity)) {
        return false;
    }
    {
        Ref candidate_id = getattr(st, candidate.get(), n.id);
        if (!candidate_id) {
            return false;
        }
        Ref node_id = getattr(st, in.node, n.id);
        if (!node_id) {
            return false;
        }
        // A candidate whose id equals the node's is skipped (true). A failed comparison returns
        // false.
        const int itself = compare(candidate_id.get(), node_id.get(), Py_EQ);
        if (itself != 0) {
            return itself > 0;
        }
    }
    {
        Ref connected = call_admission(in, n._are_connected, candidate.get(), nullptr);
        const int skip = connected ? truth(connected.get()) : -1;
        // A connected pair is skipped (skip 1 gives true), and an error (-1) gives false.
        if (skip != 0) {
            return skip > 0;
        }
    }
    // The conversion happens only after the connection check, so an unconvertible similarity
    // raises only for unconnected candidates.
    Ref sim = Ref::steal(PyNumber_Float(similarity.get()));
    if (!sim) {
        return false;
    }
    similarity.reset();
    {
        Ref room = call_admission(in, n._enforce_cap, candidate.get(), sim.get());
        const int admitted = room ? truth(room.get()) : -1;
        // A refusal (0) skips the candidate and goes on, while an error (-1) ends the call.
        if (admitted <= 0) {
            return admitted == 0;
        }
    }
    Ref edge = build_semantic_edge(in, candidate.get(), sim.get());
    if (!edge) {
        return false;
    }
    return add_edge_or_log(in, edge.get(), n.text_semantic_rejected);
}

}  // namespace

// Steps: make the result, maybe add the chain edge, search and link if the node has an embedding,
// register, then record _last_id. Returns a new reference or null with an exception set.
PyObject* extension_on_ingest(NativeFunction* function, PyObject* const* args) {
    State& st = state();
    const Names& n = st.names;
    PyObject* const self = args[0];
    PyObject* const node = args[2];
    // The result exists before any edge, so each added edge can be appended to its `created` list.
    Ref result_class = lookup_global(st, function->globals, n.TreskIngestResult);
    if (!result_class) {
        return nullptr;
    }
    Ref result = call(result_class.get());
    if (!result) {
        return nullptr;
    }
    result_class.reset();
    const Ingest in{function->globals, self, args[1], node, result.get()};

    const int chain = chain_wanted(in);
    if (chain < 0) {
        return nullptr;
    }
    if (chain) {
        Ref chain_edge = build_chain_edge(in);
        // add_edge_or_log returns false only with an exception left raised.
        if (!chain_edge || !add_edge_or_log(in, chain_edge.get(), n.text_chain_rejected)) {
            return nullptr;
        }
    }

    Ref embedding = getattr(st, node, n.content_embedding);
    if (!embedding) {
        return nullptr;
    }
    // The search needs an embedding and a truthy candidate set. An empty set skips it.
    if (embedding.get() != Py_None) {
        embedding.reset();
        Ref ids = read_state(st, self, n._candidate_ids);
        if (!ids) {
            return nullptr;
        }
        const int searchable = truth(ids.get());
        if (searchable < 0) {
            return nullptr;
        }
        ids.reset();
        if (searchable) {
            Ref similar = search_or_log(in);
            if (!similar) {
                return nullptr;
            }
            Ref iterator = Ref::steal(PyObject_GetIter(similar.get()));
            if (!iterator) {
                return nullptr;
            }
            similar.reset();
            // The loop ends on exhaustion or on an error. The check below tells the two apart.
            while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
                if (!link_candidate(in, item.get())) {
                    return nullptr;
                }
            }
            if (PyErr_Occurred()) {
                return nullptr;
            }
        }
    }
    embedding.reset();

    // Registration comes after the node's own search, so that search never
    // finds the node through this call.
    embedding = getattr(st, node, n.content_embedding);
    if (!embedding) {
        return nullptr;
    }
    // The embedding is read again after the search and linking, which ran host code. Only a node
    // that has one at this point is registered.
    if (embedding.get() != Py_None) {
        embedding.reset();
        if (!register_candidate(self, node)) {
            return nullptr;
        }
    }
    embedding.reset();

    Ref node_id = getattr(st, node, n.id);
    // _last_id is written last, so the next ingest chains from this node only after this one fully
    // succeeded.
    if (!node_id || PyObject_SetAttr(self, n._last_id, node_id.get()) < 0) {
        return nullptr;
    }
    // Ownership of the result passes to the caller.
    return result.release();
}

}  // namespace tresk
