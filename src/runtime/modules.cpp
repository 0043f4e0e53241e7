/*
 * Puts a C finder type on sys.meta_path that answers imports for the names in a ModuleEntry table
 * ending in a null name. install_module_finder keeps the table and the top package's __file__ in
 * globals, creates the type once, and inserts one instance at the front. The interpreter then
 * calls find_spec, which builds a ModuleSpec naming the finder as loader. create_module returns
 * None, so default module creation applies. exec_module finds the entry again by the spec's name,
 * sets __doc__ and runs the entry's exec function.
 */
#include "modules.hpp"

#include <cstring>

namespace zr {

namespace {

const ModuleEntry* g_entries = nullptr;
PyObject* g_origin = nullptr;  // path of the shared object
PyTypeObject* g_finder_type = nullptr;

// Linear scan of the table. A non-str name, a name that cannot be encoded as UTF-8, or no table
// yet each give null with no error left set.
const ModuleEntry* lookup(PyObject* fullname) {
    if (!g_entries || !PyUnicode_Check(fullname)) return nullptr;
    const char* name = PyUnicode_AsUTF8(fullname);
    if (!name) {
        PyErr_Clear();
        return nullptr;
    }
    for (const ModuleEntry* e = g_entries; e->name; ++e)
        if (std::strcmp(e->name, name) == 0) return e;
    return nullptr;
}

// The finder is a small C type rather than a class of ours: importing the
// top-level package must not load anything (not even inspect, which building
// our functions' signatures needs).

// find_spec(fullname, path=None, target=None)
PyObject* find_spec(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"fullname", "path", "target", nullptr};
    PyObject *fullname, *path = Py_None, *target = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:find_spec", const_cast<char**>(kwlist), &fullname, &path,
                                     &target))
        return nullptr;
    const ModuleEntry* e = lookup(fullname);
    // None tells the import system to ask the next finder on sys.meta_path.
    if (!e) Py_RETURN_NONE;
    try {
        // The import system's own ModuleSpec (always loaded).
        py::object bootstrap = py::module_::import("_frozen_importlib");
        py::dict kw;
        kw["origin"] = borrow(g_origin);
        kw["is_package"] = py::bool_(e->is_package);
        py::object spec = bootstrap.attr("ModuleSpec")(*py::make_tuple(borrow(fullname), borrow(self)), **kw);
        // g_origin is None when the top package had no __file__, and has_location is set only when
        // there is a real path.
        if (g_origin != Py_None) spec.attr("has_location") = py::bool_(true);
        return spec.release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// create_module(spec): default module creation
PyObject* create_module(PyObject*, PyObject*) { Py_RETURN_NONE; }

// exec_module(module)
PyObject* exec_module(PyObject*, PyObject* module) {
    try {
        py::object name = py::reinterpret_borrow<py::object>(module).attr("__spec__").attr("name");
        const ModuleEntry* e = lookup(name.ptr());
        // Reached when a module whose loader is our finder has a spec name missing from the table.
        if (!e) throw py::import_error("no built-in module named " + py::str(name).cast<std::string>());
        py::module_ m = py::reinterpret_borrow<py::module_>(module);
        if (e->doc) m.attr("__doc__") = py::str(e->doc);
        if (e->exec) e->exec(m);
        Py_RETURN_NONE;
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

PyMethodDef finder_methods[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(find_spec)), METH_VARARGS | METH_KEYWORDS,
     "Find where a module of zorvik_pipeline comes from."},
    {"create_module", create_module, METH_O, "Create the module (the default module object)."},
    {"exec_module", exec_module, METH_O, "Execute a module of zorvik_pipeline."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot finder_slots[] = {
    {Py_tp_methods, finder_methods},
    {Py_tp_doc, const_cast<char*>("Finds and loads the modules of zorvik_pipeline from the package's shared object.")},
    {0, nullptr},
};

PyType_Spec finder_spec = {"zorvik_pipeline._ModuleFinder", 0, 0, Py_TPFLAGS_DEFAULT, finder_slots};

}  // namespace

void install_module_finder(py::module_ top, const ModuleEntry* entries) {
    g_entries = entries;
    // The origin and the type are made only on the first call; a later call only replaces the
    // table.
    if (!g_origin) {
        py::object file = py::getattr(top, "__file__", py::none());
        g_origin = file.release().ptr();
    }
    if (!g_finder_type) {
        g_finder_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&finder_spec));
        if (!g_finder_type) throw py::error_already_set();
    }
    py::object sys = py::module_::import("sys");
    py::list meta_path = sys.attr("meta_path");
    // Scanning for an instance of our type keeps a second install from adding a second finder.
    for (auto f : meta_path)
        if (Py_TYPE(f.ptr()) == g_finder_type) return;  // the package was executed again
    // Index 0 puts our finder ahead of every finder already on the list.
    meta_path.insert(0, steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(g_finder_type))));
}

}  // namespace zr
