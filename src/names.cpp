/*
 * Interns every name listed by TRESK_NAMES into a Names, and builds each keyword-name tuple of a
 * KeywordNames from one table. make_names and release_names walk the same macro list and the same
 * table, so an entry added to keyword_entries is both made and released. On failure make_names
 * returns false with a Python exception set, leaving what it already made for release_names to
 * clear.
 */
#include "names.hpp"

#include <initializer_list>

namespace tresk {

namespace {

// Builds a tuple of interned strings in the order given; on failure the Ref drops the partial
// tuple, whose unfilled slots are still null.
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
        // PyTuple_SET_ITEM steals `s`, so from here the tuple owns each string.
        PyTuple_SET_ITEM(tuple.get(), i++, s);
    }
    return tuple.release();
}

// Pairs a member pointer into KeywordNames with the strings of its tuple, so one loop can fill or
// clear every member.
struct KeywordEntry {
    PyObject* KeywordNames::*slot;
    std::initializer_list<const char*> items;
};

const KeywordEntry keyword_entries[] = {
    {&KeywordNames::service_graph_config, {"service", "graph", "config"}},
    {&KeywordNames::chain_relationship, {"type", "subtype", "description"}},
    {&KeywordNames::semantic_relationship, {"type", "subtype", "bidirectional"}},
    {&KeywordNames::chain_edge, {"source_node", "target_node", "relationship"}},
    {&KeywordNames::semantic_edge, {"source_node", "target_node", "relationship", "weight"}},
    {&KeywordNames::weight, {"current", "initial"}},
    {&KeywordNames::find_similar,
     {"top_k", "threshold", "exclude_self", "candidate_ids", "node_lookup"}},
    {&KeywordNames::exc_info, {"exc_info"}},
    {&KeywordNames::key, {"key"}},
    {&KeywordNames::default_factory, {"default_factory"}},
    {&KeywordNames::retrieval_context,
     {"seed_count", "max_iterations", "max_results", "degree_normalization",
      "use_volume_termination", "strengthen_on_retrieval", "coverage_harvest",
      "coverage_gossip_weight"}},
    {&KeywordNames::retriever_fromlist,
     {"MAX_RESULTS_CEILING", "SEED_COUNT_CEILING", "RetrievalContext"}},
};

}  // namespace

bool make_names(Names& names, KeywordNames& kwnames) {
#define TRESK_INTERN_NAME(ident, text)                                 \
    if ((names.ident = PyUnicode_InternFromString(text)) == nullptr) { \
        return false;                                                  \
    }
    TRESK_NAMES(TRESK_INTERN_NAME)
#undef TRESK_INTERN_NAME
    for (const KeywordEntry& entry : keyword_entries) {
        if ((kwnames.*entry.slot = intern_tuple(entry.items)) == nullptr) {
            return false;
        }
    }
    return true;
}

// Py_CLEAR skips null slots, so this also serves a State whose make_names stopped part way, as
// release_state calls it.
void release_names(Names& names, KeywordNames& kwnames) {
#define TRESK_RELEASE_NAME(ident, text) Py_CLEAR(names.ident);
    TRESK_NAMES(TRESK_RELEASE_NAME)
#undef TRESK_RELEASE_NAME
    for (const KeywordEntry& entry : keyword_entries) {
        Py_CLEAR(kwnames.*entry.slot);
    }
}

}  // namespace tresk
