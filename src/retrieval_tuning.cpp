// The retrieval tuning handed to the host's gossip retriever: the
// configuration's values held within the ceilings that the retriever module
// publishes, which is imported afresh at every call.
#include "host_calls.hpp"
#include "members.hpp"
#include "interpreter_state.hpp"

namespace tresk {

namespace {

// min(value, ceiling) with the host's built-in `min`.
Ref bounded(PyObject* value, PyObject* ceiling) {
    Ref builtin_min = lookup_builtin(names().builtin_min);
    if (!builtin_min) {
        return {};
    }
    return call(builtin_min.get(), value, ceiling);
}

Ref config_field(PyObject* self, PyObject* field) {
    Ref config = read_state(self, names()._config);
    if (!config) {
        return {};
    }
    return getattr(config.get(), field);
}

}  // namespace

PyObject* extension_retrieval_context(NativeFunction* function, PyObject* const* args) {
    State& st = state();
    const Names& n = st.names;
    const KeywordNames& kw = kwnames();
    PyObject* const self = args[0];
    PyObject* const max_results = args[1];

    // The retriever is imported only here, so the package works without it.
    Ref retriever = import_module(n.text_retriever_module, function->globals,
                                  kw.retriever_fromlist);
    if (!retriever) {
        return nullptr;
    }
    Ref results_ceiling = take_name(retriever.get(), n.MAX_RESULTS_CEILING);
    if (!results_ceiling) {
        return nullptr;
    }
    Ref seed_ceiling = take_name(retriever.get(), n.SEED_COUNT_CEILING);
    if (!seed_ceiling) {
        return nullptr;
    }
    Ref retrieval_context = take_name(retriever.get(), n.RetrievalContext);
    if (!retrieval_context) {
        return nullptr;
    }
    retriever.reset();

    Ref configured_seeds = config_field(self, n.seed_count);
    if (!configured_seeds) {
        return nullptr;
    }
    Ref seed_count = bounded(configured_seeds.get(), seed_ceiling.get());
    if (!seed_count) {
        return nullptr;
    }
    configured_seeds.reset();
    Ref max_iterations = config_field(self, n.max_iterations);
    if (!max_iterations) {
        return nullptr;
    }

    // int(max_results), at least 1, at most the ceiling.
    Ref requested = Ref::steal(PyNumber_Long(max_results));
    if (!requested) {
        return nullptr;
    }
    Ref builtin_max = lookup_builtin(n.builtin_max);
    if (!builtin_max) {
        return nullptr;
    }
    Ref one = Ref::steal(PyLong_FromLong(1));
    if (!one) {
        return nullptr;
    }
    Ref at_least_one = call(builtin_max.get(), requested.get(), one.get());
    if (!at_least_one) {
        return nullptr;
    }
    Ref result_count = bounded(at_least_one.get(), results_ceiling.get());
    if (!result_count) {
        return nullptr;
    }

    Ref gossip_weight = config_field(self, n.coverage_gossip_weight);
    if (!gossip_weight) {
        return nullptr;
    }
    return call_with_keywords(retrieval_context.get(), {},
                              {seed_count.get(), max_iterations.get(), result_count.get(), Py_False,
                               Py_False, Py_False, Py_True, gossip_weight.get()},
                              kw.retrieval_context)
        .release();
}

}  // namespace tresk
