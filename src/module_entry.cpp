// The package entry: the module definition, its execution step (which turns
// the module into the package and runs the package body), `build_extension`,
// and the finder that serves `velmo_tresk.former` from this same library.
#include "host_calls.hpp"
#include "members.hpp"
#include "interpreter_state.hpp"
#include "namespace_cache.hpp"
#include "native_function.hpp"

namespace tresk {

namespace {

// ---------------------------------------------------------------------------
// The finder.  There is no file on disk for the submodule, so a meta-path
// finder ahead of the path-based search answers for that one name.

struct FormerFinder {
    PyObject_HEAD
    PyObject* origin;       // the library file, shown as the submodule's origin
    PyObject* module_spec;  // the import system's ModuleSpec class
};

FormerFinder* as_finder(PyObject* self) { return reinterpret_cast<FormerFinder*>(self); }

PyObject* finder_find_spec(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (enter_state() == nullptr) {
        return nullptr;
    }
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "find_spec expected 1 to 3 arguments, got %zd", nargs);
        return nullptr;
    }
    if (!PyUnicode_Check(args[0]) || PyUnicode_Compare(args[0], names().text_former) != 0) {
        if (PyErr_Occurred()) {
            return nullptr;
        }
        Py_RETURN_NONE;
    }
    FormerFinder* finder = as_finder(self);
    Ref spec = call(finder->module_spec, args[0], self);
    if (!spec) {
        return nullptr;
    }
    if (PyObject_SetAttrString(spec.get(), "origin", finder->origin) < 0 ||
        PyObject_SetAttrString(spec.get(), "has_location", Py_True) < 0) {
        return nullptr;
    }
    return spec.release();
}

PyObject* finder_create_module(PyObject*, PyObject*) {
    Py_RETURN_NONE;  // the import system's default module object will do
}

PyObject* finder_exec_module(PyObject*, PyObject* module) {
    if (enter_state() == nullptr) {
        return nullptr;
    }
    if (!run_former_body(module)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

int finder_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_finder(self)->origin);
    Py_VISIT(as_finder(self)->module_spec);
    return 0;
}

int finder_clear(PyObject* self) {
    Py_CLEAR(as_finder(self)->origin);
    Py_CLEAR(as_finder(self)->module_spec);
    return 0;
}

void finder_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    finder_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef finder_methods[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(finder_find_spec)),
     METH_FASTCALL, nullptr},
    {"create_module", finder_create_module, METH_O, nullptr},
    {"exec_module", finder_exec_module, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot finder_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(finder_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(finder_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(finder_clear)},
    {Py_tp_methods, finder_methods},
    {0, nullptr},
};

PyType_Spec finder_spec = {
    "velmo_tresk.FormerFinder",
    sizeof(FormerFinder),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    finder_slots,
};

bool register_finder(PyObject* origin) {
    Ref type = Ref::steal(PyType_FromSpec(&finder_spec));
    if (!type) {
        return false;
    }
    Ref bootstrap = Ref::steal(PyImport_ImportModule("_frozen_importlib"));
    if (!bootstrap) {
        return false;
    }
    Ref module_spec = Ref::steal(PyObject_GetAttrString(bootstrap.get(), "ModuleSpec"));
    if (!module_spec) {
        return false;
    }
    PyTypeObject* finder_type = reinterpret_cast<PyTypeObject*>(type.get());
    Ref finder = Ref::steal(finder_type->tp_alloc(finder_type, 0));
    if (!finder) {
        return false;
    }
    as_finder(finder.get())->origin = Py_NewRef(origin);
    as_finder(finder.get())->module_spec = module_spec.release();
    PyObject* meta_path = PySys_GetObject("meta_path");  // borrowed, used at once
    if (meta_path == nullptr || !PyList_Check(meta_path)) {
        PyErr_SetString(PyExc_ImportError, "sys.meta_path is not a list");
        return false;
    }
    return PyList_Insert(meta_path, 0, finder.get()) == 0;
}

// ---------------------------------------------------------------------------
// build_extension

const FunctionDef build_extension_def = {
    "build_extension",
    "build_extension",
    {"service", "graph", "config"},
    {nullptr},
    1,
    [](NativeFunction* function, PyObject* const* args) -> PyObject* {
        // Looked up at every call, so rebinding the package's name takes effect.
        Ref extension_class = lookup_global(function->globals, names().TreskExtension);
        if (!extension_class) {
            return nullptr;
        }
        return call_with_keywords(extension_class.get(), {}, {args[0], args[1], args[2]},
                                  kwnames().service_graph_config)
            .release();
    },
};

// ---------------------------------------------------------------------------
// The execution step

bool set_item(PyObject* namespace_, PyObject* name, PyObject* value) {
    return PyDict_SetItem(namespace_, name, value) == 0;
}

bool run_package_body(PyObject* module, PyObject* namespace_) {
    const Names& n = names();
    // 1. The submodule, by its full dotted name; a non-empty from-list makes
    //    __import__ return the submodule itself.
    Ref fromlist = Ref::steal(
        PyTuple_Pack(3, n.TreskConfig, n.TreskExtension, n.TreskIngestResult));
    if (!fromlist) {
        return false;
    }
    Ref former = import_module(n.text_former, namespace_, fromlist.get());
    if (!former) {
        return false;
    }
    // 2. The three classes, each bound before the next is taken.
    for (PyObject* name : {n.TreskConfig, n.TreskExtension, n.TreskIngestResult}) {
        Ref value = take_name(former.get(), name);
        if (!value || !set_item(namespace_, name, value.get())) {
            return false;
        }
    }
    // 3. A new __all__ per module object.
    Ref all = Ref::steal(PyList_New(0));
    if (!all) {
        return false;
    }
    for (PyObject* name : {n.TreskConfig, n.TreskExtension, n.TreskIngestResult,
                           n.text_build_extension}) {
        if (PyList_Append(all.get(), name) < 0) {
            return false;
        }
    }
    if (!set_item(namespace_, n.dunder_all, all.get())) {
        return false;
    }
    // 4. build_extension.
    Ref package_name = Ref::steal(PyModule_GetNameObject(module));
    PyObject* raw_file = nullptr;
    if (!package_name || PyDict_GetItemRef(namespace_, n.dunder_file, &raw_file) < 0) {
        return false;
    }
    Ref file = Ref::steal(raw_file);
    Ref filename = file && PyUnicode_Check(file.get()) ? std::move(file)
                                                       : Ref::borrow(n.text_velmo_tresk);
    Ref factory = new_native_function(build_extension_def, namespace_, package_name.get(),
                                      filename.get());
    return factory && set_item(namespace_, n.text_build_extension, factory.get());
}

int exec_package(PyObject* module) {
    State* state = enter_state();
    if (state == nullptr) {
        return 1;
    }
    const Names& n = state->names;
    Ref namespace_ = Ref::borrow(PyModule_GetDict(module));
    if (!watch_namespace(*state, namespace_.get())) {
        return 1;
    }
    PyObject* raw_file = nullptr;
    if (PyDict_GetItemRef(namespace_.get(), n.dunder_file, &raw_file) < 0) {
        return 1;
    }
    Ref file = Ref::steal(raw_file);
    if (!file) {
        file = Ref::steal(PyUnicode_FromString(""));
        if (!file) {
            return 1;
        }
    }
    // Once per interpreter (each has its own sys.meta_path): the finder
    // stays even if this first run fails later.
    if (!state->finder_registered) {
        if (!register_finder(file.get())) {
            return 1;
        }
        state->finder_registered = true;
    }
    Ref name = Ref::steal(PyModule_GetNameObject(module));
    if (!name || !set_item(namespace_.get(), n.dunder_package, name.get()) ||
        !set_item(namespace_.get(), n.dunder_doc, Py_None)) {
        return 1;
    }
    // __path__: one entry, the library's directory joined with the package
    // name.  The directory need not exist; it only makes this a package.
    Ref os_path = Ref::steal(PyImport_ImportModule("os.path"));
    if (!os_path) {
        return 1;
    }
    Ref directory = Ref::steal(PyObject_CallMethod(os_path.get(), "dirname", "O", file.get()));
    if (!directory) {
        return 1;
    }
    Ref entry = Ref::steal(
        PyObject_CallMethod(os_path.get(), "join", "OO", directory.get(), n.text_velmo_tresk));
    if (!entry) {
        return 1;
    }
    Ref path = Ref::steal(PyList_New(1));
    if (!path) {
        return 1;
    }
    PyList_SET_ITEM(path.get(), 0, entry.release());
    if (!set_item(namespace_.get(), n.dunder_path, path.get())) {
        return 1;
    }
    return run_package_body(module, namespace_.get()) ? 0 : 1;
}

PyModuleDef_Slot package_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_package)},
    {0, nullptr},
};

PyModuleDef package_def = {
    PyModuleDef_HEAD_INIT,
    "velmo_tresk",
    nullptr,  // no docstring
    0,        // no per-module state
    nullptr,  // no methods: build_extension is made by the execution step
    package_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace tresk

PyMODINIT_FUNC PyInit_velmo_tresk(void) { return PyModuleDef_Init(&tresk::package_def); }
