// Bodies of the native functions that the former module and the package
// publish.  Each receives its function object (for its globals) and one
// argument per parameter, `self` first for methods.
#pragma once

#include "native_function.hpp"

#include <vector>

namespace tresk {

// extension_object.cpp
PyObject* extension_init(NativeFunction* function, PyObject* const* args);
PyObject* extension_config(NativeFunction* function, PyObject* const* args);
PyObject* extension_on_forget(NativeFunction* function, PyObject* const* args);
// Enters `node` in the extension's candidate index: the id set first, then
// the id-to-node mapping, reading `node.id` afresh for each.
bool register_candidate(PyObject* self, PyObject* node);
// Registers every node that `nodes` yields whose content_embedding is not
// None, in order.  When `taken` is given and `nodes` is its own iterator (it
// cannot be walked twice), every node it yielded is kept there, in order.
struct TakenNodes {
    bool one_shot = false;
    std::vector<Ref> nodes;
};
bool register_embedded(PyObject* self, PyObject* nodes, TakenNodes* taken);

// ingest.cpp
PyObject* extension_on_ingest(NativeFunction* function, PyObject* const* args);

// admission_cap.cpp
PyObject* extension_are_connected(NativeFunction* function, PyObject* const* args);
PyObject* extension_enforce_cap(NativeFunction* function, PyObject* const* args);
PyObject* weakest_key(NativeFunction* function, PyObject* const* args);

// batch_ingest.cpp
PyObject* extension_on_ingest_batch(NativeFunction* function, PyObject* const* args);

// retrieval_tuning.cpp
PyObject* extension_retrieval_context(NativeFunction* function, PyObject* const* args);

// former_module.cpp: runs the body of `velmo_tresk.former` in `module`.
bool run_former_body(PyObject* module);

}  // namespace tresk
