#include "modules.hpp"

#include <cstring>

#include "function.hpp"

namespace zr {

namespace {

const ModuleEntry* g_entries = nullptr;
PyObject* g_origin = nullptr;  // path of the shared object

const ModuleEntry* lookup(py::handle fullname) {
    if (!g_entries || !PyUnicode_Check(fullname.ptr())) return nullptr;
    const char* name = PyUnicode_AsUTF8(fullname.ptr());
    if (!name) {
        PyErr_Clear();
        return nullptr;
    }
    for (const ModuleEntry* e = g_entries; e->name; ++e)
        if (std::strcmp(e->name, name) == 0) return e;
    return nullptr;
}

// find_spec(self, fullname, path=None, target=None)
py::object find_spec(Args& a) {
    const ModuleEntry* e = lookup(a[1]);
    if (!e) return py::none();
    py::object machinery = py::module_::import("importlib.machinery");
    py::dict kw;
    kw["origin"] = py::reinterpret_borrow<py::object>(g_origin);
    kw["is_package"] = py::bool_(e->is_package);
    py::object spec = machinery.attr("ModuleSpec")(*py::make_tuple(a[1], a[0]), **kw);
    if (g_origin != Py_None) spec.attr("has_location") = py::bool_(true);
    return spec;
}

// create_module(self, spec): default module creation
py::object create_module(Args&) { return py::none(); }

// exec_module(self, module)
py::object exec_module(Args& a) {
    py::object name = a[1].attr("__spec__").attr("name");
    const ModuleEntry* e = lookup(name);
    if (!e) throw py::import_error("no built-in module named " + py::str(name).cast<std::string>());
    py::module_ m = py::reinterpret_borrow<py::module_>(a[1]);
    if (e->doc) m.attr("__doc__") = py::str(e->doc);
    if (e->exec) e->exec(m);
    return py::none();
}

}  // namespace

void install_module_finder(py::module_ top, const ModuleEntry* entries) {
    g_entries = entries;
    if (!g_origin) {
        py::object file = py::getattr(top, "__file__", py::none());
        g_origin = file.release().ptr();
    }
    py::object sys = py::module_::import("sys");
    py::list meta_path = sys.attr("meta_path");
    for (auto f : meta_path)
        if (py::getattr(f, "_zorvik_pipeline_finder", py::bool_(false)).cast<bool>()) return;  // re-executed

    ClassBuilder cb(top, "_ModuleFinder");
    cb.doc("Finds and loads the modules of zorvik_pipeline from the package's shared object.");
    cb.method("find_spec", "(self, fullname, path=None, target=None)", find_spec);
    cb.method("create_module", "(self, spec)", create_module);
    cb.method("exec_module", "(self, module)", exec_module);
    cb.attr("_zorvik_pipeline_finder", py::bool_(true));
    py::object cls = cb.build(py::module_::import("builtins").attr("type"), py::make_tuple());
    meta_path.insert(0, cls());
}

}  // namespace zr
