// Reading an object's own fields (entries of its instance __dict__) without
// the class lookup getattr makes first.
//
// getattr(obj, name) asks the class (its whole MRO) before the instance
// __dict__, because a data descriptor there (a property, say) would win. That
// lookup is cached by the interpreter, but amid a graph run its cache is often
// cold and each field read walks the MRO. Whether a class has such a
// descriptor for some names, and keeps the generic attribute lookup, is
// worked out once per class here (keyed on the type version tag, see
// own_methods.hpp); while it has none, a field is read from the instance
// __dict__ directly. A name missing there is looked up as getattr would.
#pragma once

#include <initializer_list>
#include <vector>

#include "own_methods.hpp"

namespace zr {

class InstanceAttrs {
  public:
    void init(std::initializer_list<const char*> names);
    // getattr(obj, name) for one of the names given to init().
    py::object get(py::handle obj, PyObject* name);

  private:
    std::vector<PyObject*> names_;  // interned
    detail::ClassCache cache_;
};

}  // namespace zr
