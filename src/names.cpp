#include "names.hpp"

#include <initializer_list>

namespace tresk {

Names names;
KeywordNames kwnames;

namespace {

bool names_ready = false;

PyObject* intern_tuple(std::initializer_list<const char*> items) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!tuple) {
        return nullptr;
    }
    Py_ssize_t i = 0;
    for (const char* item : items) {
        PyObject* s = PyUnicode_InternFromString(item);
        if (s == nullptr) {
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple.get(), i++, s);
    }
    return tuple.release();
}

}  // namespace

bool init_names() {
    if (names_ready) {
        return true;
    }
#define TRESK_INTERN_NAME(ident, text)                             \
    if ((names.ident = PyUnicode_InternFromString(text)) == nullptr) { \
        return false;                                              \
    }
    TRESK_NAMES(TRESK_INTERN_NAME)
#undef TRESK_INTERN_NAME

    struct Entry {
        PyObject** slot;
        std::initializer_list<const char*> items;
    };
    const Entry entries[] = {
        {&kwnames.service_graph_config, {"service", "graph", "config"}},
        {&kwnames.chain_relationship, {"type", "subtype", "description"}},
        {&kwnames.semantic_relationship, {"type", "subtype", "bidirectional"}},
        {&kwnames.chain_edge, {"source_node", "target_node", "relationship"}},
        {&kwnames.semantic_edge, {"source_node", "target_node", "relationship", "weight"}},
        {&kwnames.weight, {"current", "initial"}},
        {&kwnames.find_similar,
         {"top_k", "threshold", "exclude_self", "candidate_ids", "node_lookup"}},
        {&kwnames.exc_info, {"exc_info"}},
        {&kwnames.key, {"key"}},
        {&kwnames.default_factory, {"default_factory"}},
        {&kwnames.retrieval_context,
         {"seed_count", "max_iterations", "max_results", "degree_normalization",
          "use_volume_termination", "strengthen_on_retrieval", "coverage_harvest",
          "coverage_gossip_weight"}},
        {&kwnames.retriever_fromlist,
         {"MAX_RESULTS_CEILING", "SEED_COUNT_CEILING", "RetrievalContext"}},
    };
    for (const Entry& entry : entries) {
        if ((*entry.slot = intern_tuple(entry.items)) == nullptr) {
            return false;
        }
    }
    names_ready = true;
    return true;
}

}  // namespace tresk
