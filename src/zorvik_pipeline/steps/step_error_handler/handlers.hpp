#pragma once

#include "../../../runtime/common.hpp"

namespace zp {

// Binds the names every handler module imports.
void init_handler_module(py::module_ m);

}  // namespace zp
