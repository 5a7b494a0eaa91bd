// The body of `velmo_tresk.former`: what it imports from the host, its
// logger, its constants, the two records and the extension class, bound in
// this order.
#include "host_calls.hpp"
#include "members.hpp"
#include "interpreter_state.hpp"
#include "namespace_cache.hpp"
#include "native_function.hpp"

namespace tresk {

namespace {

// -- The members of TreskExtension ------------------------------------------

const FunctionDef init_def = {
    "__init__", "TreskExtension.__init__",
    {"self", "service", "graph", "config"},
    {"service", "Any", "graph", "Any", "config", "Optional[TreskConfig]", "return", "None",
     nullptr},
    1, extension_init,
};
// make_extension_class wraps this in property, so `config` is read as an attribute without a call.
const FunctionDef config_def = {
    "config", "TreskExtension.config",
    {"self"},
    {"return", "TreskConfig", nullptr},
    0, extension_config,
};
// on_ingest_batch looks this up through self at every node, so an override in a subclass is what
// runs.
const FunctionDef on_ingest_def = {
    "on_ingest", "TreskExtension.on_ingest",
    {"self", "graph", "node"},
    {"graph", "Any", "node", "Any", "return", "TreskIngestResult", nullptr},
    0, extension_on_ingest,
};
// The annotation entries are flat name/type pairs, with "return" last and a null entry at the end.
const FunctionDef on_ingest_batch_def = {
    "on_ingest_batch", "TreskExtension.on_ingest_batch",
    {"self", "graph", "nodes"},
    {"graph", "Any", "nodes", "list[Any]", "return", "TreskIngestResult", nullptr},
    0, extension_on_ingest_batch,
};
// The node_ids parameter is iterated once. Ids that were never registered cause no error.
const FunctionDef on_forget_def = {
    "on_forget", "TreskExtension.on_forget",
    {"self", "node_ids"},
    {"node_ids", "list[str]", "return", "None", nullptr},
    0, extension_on_forget,
};
const FunctionDef retrieval_context_def = {
    "retrieval_context", "TreskExtension.retrieval_context",
    {"self", "max_results"},
    {"max_results", "int", "return", "Any", nullptr},
    0, extension_retrieval_context,
};
// There is no self parameter, and the staticmethod wrapper keeps an instance call from passing
// one, so args[0] is the graph.
const FunctionDef are_connected_def = {
    "_are_connected", "TreskExtension._are_connected",
    {"graph", "a_id", "b_id"},
    {"graph", "Any", "a_id", "str", "b_id", "str", "return", "bool", nullptr},
    0, extension_are_connected,
};
// make_extension_class stores the weakest_key function as this function's context.
// extension_enforce_cap passes that context to make_room as the `key` given to the host's min.
const FunctionDef enforce_cap_def = {
    "_enforce_cap", "TreskExtension._enforce_cap",
    {"self", "graph", "a_id", "b_id", "similarity", "result"},
    {"graph", "Any", "a_id", "str", "b_id", "str", "similarity", "float", "result",
     "TreskIngestResult", "return", "bool", nullptr},
    0, extension_enforce_cap,
};
// The key by which the cap picks the weakest edge.
const FunctionDef weakest_key_def = {
    "<lambda>", "TreskExtension._enforce_cap.<locals>.<lambda>",
    {"e"},
    {nullptr},
    0, weakest_key,
};

// -- Steps of the body --------------------------------------------------------

bool bind(PyObject* ns, PyObject* name, PyObject* value) {
    // Returns false with the exception left set when the dict insert fails.
    return PyDict_SetItem(ns, name, value) == 0;
}

// __import__(module_name, ns, None, names, 0), then each name taken and bound
// before the next is taken.
bool import_names(PyObject* ns, PyObject* module_name, std::initializer_list<PyObject*> wanted) {
    // PyTuple_SET_ITEM takes over the new reference made by Py_NewRef for each name.
    Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(wanted.size())));
    if (!fromlist) {
        return false;
    }
    Py_ssize_t i = 0;
    for (PyObject* name : wanted) {
        PyTuple_SET_ITEM(fromlist.get(), i++, Py_NewRef(name));
    }
    Ref module = import_module(module_name, ns, fromlist.get());
    if (!module) {
        return false;
    }
    for (PyObject* name : wanted) {
        // Because each name is bound before the next is taken, a failure leaves the earlier names
        // already in the namespace.
        Ref value = take_name(module.get(), name);
        if (!value || !bind(ns, name, value.get())) {
            return false;
        }
    }
    return true;
}

// Field name object paired with its annotation text. make_record turns the text into a str, so
// every annotation stays a string.
struct FieldDef {
    PyObject* name;
    const char* annotation;
};

// A record class: type(name, (), namespace) with its fields' defaults and
// string annotations, then passed through the host's `dataclass`.
// `default_of(i)` gives the default of field i, looked up as it is entered.
template <class DefaultOf>
bool make_record(PyObject* ns, PyObject* class_name, std::initializer_list<FieldDef> fields,
                 DefaultOf&& default_of) {
    // dataclass is looked up before anything is built. Without it the record is never created.
    Ref dataclass = lookup_global(ns, names().dataclass);
    if (!dataclass) {
        return false;
    }
    Ref class_ns = Ref::steal(PyDict_New());
    if (!class_ns) {
        return false;
    }
    // __module__ comes from the module's __name__ and __qualname__ is the bare class name, so the
    // record looks like a top-level class of this module.
    Ref module_name = lookup_global(ns, names().dunder_name);
    if (!module_name || !bind(class_ns.get(), names().dunder_module, module_name.get()) ||
        !bind(class_ns.get(), names().dunder_qualname, class_name)) {
        return false;
    }
    // The annotations dict is bound first and then filled in field order. dataclass takes that
    // order as the field order.
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations || !bind(class_ns.get(), names().dunder_annotations, annotations.get())) {
        return false;
    }
    int i = 0;
    for (const FieldDef& field : fields) {
        // default_of receives 0-based indexes in the same order as `fields`.
        Ref value = default_of(i++);
        if (!value || !bind(class_ns.get(), field.name, value.get())) {
            return false;
        }
        Ref annotation = Ref::steal(PyUnicode_FromString(field.annotation));
        if (!annotation || !bind(annotations.get(), field.name, annotation.get())) {
            return false;
        }
    }
    Ref bases = Ref::steal(PyTuple_New(0));
    if (!bases) {
        return false;
    }
    // type(name, (), class_ns): an empty bases tuple gives a class that derives only from object.
    Ref record = call(reinterpret_cast<PyObject*>(&PyType_Type), class_name, bases.get(),
                      class_ns.get());
    if (!record) {
        return false;
    }
    // dataclass's result, not the plain class, is bound under class_name.
    Ref made = call(dataclass.get(), record.get());
    return made && bind(ns, class_name, made.get());
}

bool make_config_record(PyObject* ns) {
    State& st = state();
    const Names& n = st.names;
    Ref coverage_weight = Ref::steal(PyFloat_FromDouble(0.25));
    if (!coverage_weight) {
        return false;
    }
    // These are parallel six-entry tables in field order, and each index uses a lookup or a
    // literal. For example, index 1 reads DEFAULT_MAX_SEMANTIC_EDGES_PER_NODE (8, bound in step 7)
    // while the class is built, and index 2 has no lookup, so temporal_chain defaults to True.
    PyObject* const lookups[] = {n.DEFAULT_SIMILARITY_THRESHOLD,
                                 n.DEFAULT_MAX_SEMANTIC_EDGES_PER_NODE, nullptr,
                                 n.DEFAULT_SEED_COUNT, n.DEFAULT_MAX_ITERATIONS, nullptr};
    PyObject* const literals[] = {nullptr, nullptr, Py_True, nullptr, nullptr,
                                  coverage_weight.get()};
    return make_record(ns, n.TreskConfig,
                       {{n.similarity_threshold, "float"},
                        {n.max_semantic_edges_per_node, "int"},
                        {n.temporal_chain, "bool"},
                        {n.seed_count, "int"},
                        {n.max_iterations, "int"},
                        {n.coverage_gossip_weight, "float"}},
                       [&](int i) {
                           // Lookups read the module namespace at class creation, so the constants
                           // must already be bound.
                           return lookups[i] != nullptr ? lookup_global(st, ns, lookups[i])
                                                        : Ref::borrow(literals[i]);
                       });
}

bool make_result_record(PyObject* ns) {
    State& st = state();
    const Names& n = st.names;
    // Each field gets its own field(default_factory=list) call, so every record instance starts
    // with fresh, unshared lists.
    return make_record(ns, n.TreskIngestResult,
                       {{n.created, "list[MemoryEdge]"},
                        {n.evicted_edge_ids, "list[str]"}},
                       [&](int) {
                           // `field` is looked up again for every field as its default is made.
                           Ref field = lookup_global(st, ns, n.field);
                           if (!field) {
                               return Ref();
                           }
                           return call_with_keywords(field.get(), {},
                                                     {reinterpret_cast<PyObject*>(&PyList_Type)},
                                                     kwnames().default_factory);
                       });
}

// Builds TreskExtension by calling type() on a namespace holding eight members in the order of
// `members`. The entries of the class dict follow that order.
bool make_extension_class(PyObject* ns, PyObject* filename) {
    State& st = state();
    const Names& n = st.names;
    Ref class_ns = Ref::steal(PyDict_New());
    if (!class_ns) {
        return false;
    }
    Ref module_name = lookup_global(st, ns, n.dunder_name);
    if (!module_name || !bind(class_ns.get(), n.dunder_module, module_name.get()) ||
        !bind(class_ns.get(), n.dunder_qualname, n.TreskExtension)) {
        return false;
    }
    // Every method gets the module namespace as its globals, and also the module name and the file
    // used in its code object.
    auto function = [&](const FunctionDef& def) {
        return new_native_function(def, ns, module_name.get(), filename);
    };
    struct Member {
        const FunctionDef* def;
        PyTypeObject* wrapper;  // property or staticmethod, else null
    };
    const Member members[] = {
        {&init_def, nullptr},
        {&config_def, &PyProperty_Type},
        {&on_ingest_def, nullptr},
        {&on_ingest_batch_def, nullptr},
        {&on_forget_def, nullptr},
        {&retrieval_context_def, nullptr},
        {&are_connected_def, &PyStaticMethod_Type},
        {&enforce_cap_def, nullptr},
    };
    for (const Member& member : members) {
        Ref value = function(*member.def);
        if (!value) {
            return false;
        }
        // Only _enforce_cap gets a key function. release() hands that reference over to the
        // function's context.
        if (member.def == &enforce_cap_def) {
            Ref key = function(weakest_key_def);
            if (!key) {
                return false;
            }
            reinterpret_cast<NativeFunction*>(value.get())->context = key.release();
        }
        // The wrapper is applied last, so the context is set on the bare function that the
        // property or staticmethod then holds.
        if (member.wrapper != nullptr) {
            value = call(reinterpret_cast<PyObject*>(member.wrapper), value.get());
            if (!value) {
                return false;
            }
        }
        Ref member_name = Ref::steal(PyUnicode_InternFromString(member.def->name));
        if (!member_name || !bind(class_ns.get(), member_name.get(), value.get())) {
            return false;
        }
    }
    Ref bases = Ref::steal(PyTuple_New(0));
    if (!bases) {
        return false;
    }
    Ref extension_class = call(reinterpret_cast<PyObject*>(&PyType_Type), n.TreskExtension,
                               bases.get(), class_ns.get());
    return extension_class && bind(ns, n.TreskExtension, extension_class.get());
}

}  // namespace

// Fills the module's dict in numbered steps. Each step needs the names bound before it: dataclass
// and field come before the records, the constants before TreskConfig, and RelationshipType and
// the others before any method runs.
bool run_former_body(PyObject* module) {
    State& st = state();
    const Names& n = st.names;
    Ref ns = Ref::borrow(PyModule_GetDict(module));
    if (!ns) {
        return false;
    }
    // Like any imported module's body, ours runs with the interpreter's
    // built-ins namespace bound first, so the names below follow one another
    // after the module's standard entries (dataclass would otherwise add
    // __builtins__ in their midst).
    if (PyDict_SetDefaultRef(ns.get(), n.dunder_builtins, state().builtins, nullptr) < 0 ||
        !watch_namespace(state(), ns.get())) {
        return false;
    }
    // 1. Every annotation here is a string, as under `from __future__ import annotations`.
    if (!import_names(ns.get(), n.text_future, {n.annotations})) {
        return false;
    }
    // 2. logging
    Ref logging = import_module(n.logging, ns.get(), Py_None);
    if (!logging || !bind(ns.get(), n.logging, logging.get())) {
        return false;
    }
    // 3-5. dataclasses, typing, and the host's edge names.
    if (!import_names(ns.get(), n.text_dataclasses, {n.dataclass, n.field}) ||
        !import_names(ns.get(), n.text_typing, {n.Any, n.Optional}) ||
        !import_names(ns.get(), n.text_edge_module,
                      {n.MemoryEdge, n.RelationshipMetadata, n.RelationshipType,
                       n.WeightMetadata, n.share_edge_fields_set})) {
        return false;
    }
    // 6. The logger keeps this fixed name whatever the module is called.
    Ref logging_module = lookup_global(st, ns.get(), n.logging);
    if (!logging_module) {
        return false;
    }
    Ref get_logger = getattr(st, logging_module.get(), n.getLogger);
    if (!get_logger) {
        return false;
    }
    Ref logger = call(get_logger.get(), n.text_former);
    if (!logger || !bind(ns.get(), n.logger, logger.get())) {
        return false;
    }
    // 7. Constants.
    Ref threshold = Ref::steal(PyFloat_FromDouble(0.7));
    Ref max_edges = Ref::steal(PyLong_FromLong(8));
    Ref seed_count = Ref::steal(PyLong_FromLong(5));
    Ref max_iterations = Ref::steal(PyLong_FromLong(3));
    if (!threshold || !max_edges || !seed_count || !max_iterations ||
        !bind(ns.get(), n.DEFAULT_SIMILARITY_THRESHOLD, threshold.get()) ||
        !bind(ns.get(), n.DEFAULT_MAX_SEMANTIC_EDGES_PER_NODE, max_edges.get()) ||
        !bind(ns.get(), n.DEFAULT_SEED_COUNT, seed_count.get()) ||
        !bind(ns.get(), n.DEFAULT_MAX_ITERATIONS, max_iterations.get()) ||
        !bind(ns.get(), n.SEMANTIC_SUBTYPE, n.text_auto_discovered) ||
        !bind(ns.get(), n.CHAIN_SUBTYPE, n.text_auto_chain)) {
        return false;
    }
    // 8-10. The records and the extension class.  Code objects name the
    // library file when the import system gave the module one.
    PyObject* raw_file = nullptr;
    // A missing __file__ leaves raw_file null with no error. The fallback then uses the logger's
    // fixed name.
    if (PyDict_GetItemRef(ns.get(), n.dunder_file, &raw_file) < 0) {
        return false;
    }
    Ref file = Ref::steal(raw_file);
    Ref filename = file && PyUnicode_Check(file.get()) ? std::move(file)
                                                       : Ref::borrow(n.text_former);
    // The steps short-circuit in order: config record, result record, then the class. A failure
    // stops the later ones.
    return make_config_record(ns.get()) && make_result_record(ns.get()) &&
           make_extension_class(ns.get(), filename.get());
}

}  // namespace tresk
