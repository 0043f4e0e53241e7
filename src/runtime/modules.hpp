// The module table: every module of the package lives in this one shared
// object. A finder of ours on sys.meta_path answers for the names in the
// table, so the interpreter's import rules (parents first, once, placed in
// sys.modules before executing) apply unchanged.
#pragma once

#include "common.hpp"

namespace zr {

using ModuleExec = void (*)(py::module_);

struct ModuleEntry {
    const char* name;
    bool is_package;
    const char* doc;
    ModuleExec exec;
};

// Installs the finder for `entries` (a static array ending with a null name).
void install_module_finder(py::module_ top, const ModuleEntry* entries);

}  // namespace zr
