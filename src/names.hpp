// Interned attribute, global and keyword names.
//
// Interned strings belong to one interpreter and die with it, so each
// interpreter that loads the module gets its own tables (interpreter_state).
#pragma once

#include "refs.hpp"

namespace tresk {

// Each X(ident, text) entry pairs a field of Names with the text it stands for, and the list is
// expanded with whatever X the caller defines, so one entry yields one field. The dunder_ and
// text_ identifiers exist because a C++ identifier cannot contain spaces or dots, and names
// containing a double underscore are reserved. Each identifier must be unique, or Names declares
// the same field twice and fails to compile.
#define TRESK_NAMES(X)                                                  \
    /* extension state and members */                                  \
    X(_service, "_service")                                             \
    X(_config, "_config")                                               \
    X(_last_id, "_last_id")                                             \
    X(_candidate_ids, "_candidate_ids")                                 \
    X(_node_lookup, "_node_lookup")                                     \
    X(_are_connected, "_are_connected")                                 \
    X(_enforce_cap, "_enforce_cap")                                     \
    X(on_ingest, "on_ingest")                                           \
    /* configuration fields */                                          \
    X(similarity_threshold, "similarity_threshold")                     \
    X(max_semantic_edges_per_node, "max_semantic_edges_per_node")       \
    X(temporal_chain, "temporal_chain")                                 \
    X(seed_count, "seed_count")                                         \
    X(max_iterations, "max_iterations")                                 \
    X(coverage_gossip_weight, "coverage_gossip_weight")                 \
    /* host objects */                                                  \
    X(id, "id")                                                         \
    X(content_embedding, "content_embedding")                           \
    X(all_nodes, "all_nodes")                                           \
    X(has_node, "has_node")                                             \
    X(add_edge, "add_edge")                                             \
    X(get_edge_between, "get_edge_between")                             \
    X(get_edges_for_node, "get_edges_for_node")                         \
    X(remove_edge, "remove_edge")                                       \
    X(find_similar, "find_similar")                                     \
    X(relationship, "relationship")                                     \
    X(type, "type")                                                     \
    X(subtype, "subtype")                                               \
    X(weight, "weight")                                                 \
    X(current, "current")                                               \
    X(TEMPORAL, "TEMPORAL")                                             \
    X(SEMANTIC, "SEMANTIC")                                             \
    X(created, "created")                                               \
    X(evicted_edge_ids, "evicted_edge_ids")                             \
    X(append, "append")                                                 \
    X(extend, "extend")                                                 \
    X(add, "add")                                                       \
    X(discard, "discard")                                               \
    X(pop, "pop")                                                       \
    X(startswith, "startswith")                                         \
    X(debug, "debug")                                                   \
    X(warning, "warning")                                               \
    X(getLogger, "getLogger")                                           \
    /* former module globals */                                         \
    X(TreskConfig, "TreskConfig")                                       \
    X(TreskIngestResult, "TreskIngestResult")                           \
    X(TreskExtension, "TreskExtension")                                 \
    X(MemoryEdge, "MemoryEdge")                                         \
    X(RelationshipMetadata, "RelationshipMetadata")                     \
    X(RelationshipType, "RelationshipType")                             \
    X(WeightMetadata, "WeightMetadata")                                 \
    X(share_edge_fields_set, "share_edge_fields_set")                   \
    X(SEMANTIC_SUBTYPE, "SEMANTIC_SUBTYPE")                             \
    X(CHAIN_SUBTYPE, "CHAIN_SUBTYPE")                                   \
    X(logger, "logger")                                                 \
    X(logging, "logging")                                               \
    X(dataclass, "dataclass")                                           \
    X(field, "field")                                                   \
    X(Any, "Any")                                                       \
    X(Optional, "Optional")                                             \
    X(annotations, "annotations")                                       \
    X(DEFAULT_SIMILARITY_THRESHOLD, "DEFAULT_SIMILARITY_THRESHOLD")     \
    X(DEFAULT_MAX_SEMANTIC_EDGES_PER_NODE,                              \
      "DEFAULT_MAX_SEMANTIC_EDGES_PER_NODE")                            \
    X(DEFAULT_SEED_COUNT, "DEFAULT_SEED_COUNT")                         \
    X(DEFAULT_MAX_ITERATIONS, "DEFAULT_MAX_ITERATIONS")                 \
    X(MAX_RESULTS_CEILING, "MAX_RESULTS_CEILING")                       \
    X(SEED_COUNT_CEILING, "SEED_COUNT_CEILING")                         \
    X(RetrievalContext, "RetrievalContext")                             \
    X(config, "config")                                                 \
    /* dunders and built-ins */                                         \
    X(dunder_name, "__name__")                                          \
    X(dunder_file, "__file__")                                          \
    X(dunder_import, "__import__")                                      \
    X(dunder_package, "__package__")                                    \
    X(dunder_doc, "__doc__")                                            \
    X(dunder_path, "__path__")                                          \
    X(dunder_all, "__all__")                                            \
    X(dunder_module, "__module__")                                      \
    X(dunder_qualname, "__qualname__")                                  \
    X(dunder_annotations, "__annotations__")                            \
    X(dunder_init, "__init__")                                          \
    X(dunder_builtins, "__builtins__")                                          \
    X(builtin_min, "min")                                               \
    X(builtin_max, "max")                                               \
    X(name, "name")                                                     \
    /* texts: log messages, module names, fixed values */                \
    X(text_chain_rejected, "tresk: chain edge rejected")                \
    X(text_search_failed, "tresk: similarity search failed")            \
    X(text_semantic_rejected, "tresk: semantic edge rejected")          \
    X(text_batch_failed, "tresk: batched formation failed for %s")      \
    X(text_adjacent_ingest_order, "adjacent ingest order")              \
    X(text_auto_discovered, "auto_discovered")                          \
    X(text_auto_chain, "auto_chain")                                    \
    X(text_velmo_tresk, "velmo_tresk")                                  \
    X(text_former, "velmo_tresk.former")                                \
    X(text_edge_module, "velmo.core.edge")                              \
    X(text_retriever_module, "velmo.agents.gossip_retriever")           \
    X(text_future, "__future__")                                        \
    X(text_dataclasses, "dataclasses")                                  \
    X(text_typing, "typing")                                            \
    X(text_build_extension, "build_extension")

// Holds one PyObject* per TRESK_NAMES entry, all null until make_names fills them. Because each
// field starts null, release_names can drop whatever a failed make_names got to and skip the rest.
struct Names {
// Expands each entry to a null-initialised pointer field named by its identifier. The macro is
// undefined right after, so its name stays free for other expansions.
#define TRESK_DECLARE_NAME(ident, text) PyObject* ident = nullptr;
    // Field order follows the list order, and each text becomes a field reachable as names.ident.
    TRESK_NAMES(TRESK_DECLARE_NAME)
#undef TRESK_DECLARE_NAME
};

// Keyword-name tuples for the keyword calls this module makes, so that no call
// builds a dict or a tuple of names at run time.
struct KeywordNames {
    // Each field is a tuple of keyword names in the order a vectorcall expects them: the call
    // passes its keyword values after its positional ones, position for position with the tuple.
    PyObject* service_graph_config = nullptr;
    PyObject* chain_relationship = nullptr;     // type, subtype, description
    PyObject* semantic_relationship = nullptr;  // type, subtype, bidirectional
    PyObject* chain_edge = nullptr;             // source_node, target_node, relationship
    // Four names: source_node, target_node, relationship and then weight.
    PyObject* semantic_edge = nullptr;          // ... and weight
    PyObject* weight = nullptr;                 // current, initial
    // Five names, so every find_similar call passes exactly five keyword values in this order.
    PyObject* find_similar = nullptr;           // top_k, threshold, exclude_self, candidate_ids, node_lookup
    PyObject* exc_info = nullptr;
    PyObject* key = nullptr;
    PyObject* default_factory = nullptr;
    // retrieval_tuning passes eight values against this tuple: seed_count, max_iterations,
    // result_count, three False, one True and the gossip weight, matched to the names by position.
    PyObject* retrieval_context = nullptr;      // the eight tuning keywords
    // Passed as the fromlist to import_module. The three names are MAX_RESULTS_CEILING,
    // SEED_COUNT_CEILING and RetrievalContext, which retrieval_tuning then reads off the imported
    // module with take_name.
    PyObject* retriever_fromlist = nullptr;     // the three names taken from the retriever module
};

// Fills both tables; on failure, what was made is left for release_names.
bool make_names(Names& names, KeywordNames& kwnames);
// Drops every reference the tables hold.
void release_names(Names& names, KeywordNames& kwnames);

}  // namespace tresk
