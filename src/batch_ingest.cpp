// Batch ingest: every embedded node of the batch is registered first, then
// each node has its turn through `self.on_ingest`; a turn that fails with an
// ordinary exception is logged and passed over, and the turns' results are
// merged into one.
#include "host_calls.hpp"
#include "members.hpp"
#include "interpreter_state.hpp"

namespace tresk {

namespace {

// batch.<field>.extend(per_node.<field>), read in that order.
bool merge_field(PyObject* batch, PyObject* per_node, PyObject* field) {
    Ref target = getattr(batch, field);
    if (!target) {
        return false;
    }
    if (PyList_CheckExact(target.get())) {
        Ref items = getattr(per_node, field);
        return items && PyList_Extend(target.get(), items.get()) == 0;
    }
    Ref extend = getattr(target.get(), names().extend);
    if (!extend) {
        return false;
    }
    Ref items = getattr(per_node, field);
    return items && call(extend.get(), items.get());
}

// logger.warning("tresk: batched formation failed for %s", node.id, exc_info=True)
bool log_failed_turn(PyObject* globals, PyObject* node) {
    State& st = state();
    const Names& n = st.names;
    Ref logger = lookup_global(st, globals, n.logger);
    if (!logger) {
        return false;
    }
    Ref warning = getattr(st, logger.get(), n.warning);
    if (!warning) {
        return false;
    }
    Ref node_id = getattr(st, node, n.id);
    if (!node_id) {
        return false;
    }
    return static_cast<bool>(call_with_keywords(
        warning.get(), {n.text_batch_failed, node_id.get()}, {Py_True}, kwnames().exc_info));
}

}  // namespace

PyObject* extension_on_ingest_batch(NativeFunction* function, PyObject* const* args) {
    State& st = state();
    const Names& n = st.names;
    PyObject* const self = args[0];
    PyObject* const graph = args[1];
    PyObject* const nodes = args[2];

    Ref result_class = lookup_global(st, function->globals, n.TreskIngestResult);
    if (!result_class) {
        return nullptr;
    }
    Ref batch = call(result_class.get());
    if (!batch) {
        return nullptr;
    }
    result_class.reset();

    // Registration pass: the whole batch is searchable before any turn.  A
    // batch that is its own iterator is used up by this pass, so the nodes
    // it yields are kept for the ingest pass.
    TakenNodes taken;
    if (!register_embedded(self, nodes, &taken)) {
        return nullptr;
    }
    const bool one_shot = taken.one_shot;

    // Ingest pass, over a fresh iterator or the kept nodes.
    Ref iterator;
    if (!one_shot) {
        iterator = Ref::steal(PyObject_GetIter(nodes));
        if (!iterator) {
            return nullptr;
        }
    }
    size_t next = 0;
    for (;;) {
        Ref node = one_shot ? (next < taken.nodes.size() ? Ref::borrow(taken.nodes[next++].get()) : Ref())
                            : Ref::steal(PyIter_Next(iterator.get()));
        if (!node) {
            break;
        }
        // `self.on_ingest` is read at every node, so an override is what runs.
        Ref per_node = call_method(self, n.on_ingest, graph, node.get());
        if (!per_node) {
            Ref caught = catch_raised(PyExc_Exception);
            if (!caught) {
                return nullptr;
            }
            if (!handle_exception(std::move(caught),
                                  [&] { return log_failed_turn(function->globals, node.get()); })) {
                return nullptr;
            }
            continue;
        }
        if (!merge_field(batch.get(), per_node.get(), n.created) ||
            !merge_field(batch.get(), per_node.get(), n.evicted_edge_ids)) {
            return nullptr;
        }
    }
    if (PyErr_Occurred()) {
        return nullptr;
    }
    return batch.release();
}

}  // namespace tresk
