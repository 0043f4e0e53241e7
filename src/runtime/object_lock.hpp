// A re-entrant lock per object, for work that must be done once per object
// even when several threads ask for it at the same moment (building a
// pipeline's graph on its first use).
//
// The lock lives beside the object, in a table keyed by its address, and
// leaves with it (a weak reference's callback removes the entry when the
// object dies, before its address can be reused). Nothing is stored on the
// object, so its __dict__, its copies and its pickles stay as they were. An
// object that cannot be weakly referenced shares one process-wide lock.
//
// Taking the lock is for the slow path only: callers check, without it,
// whether the work is done already, and check again once they hold it.
#pragma once

#include "common.hpp"

namespace zr {

// Holds `obj`'s lock while it exists. Waiting for the lock releases the GIL
// (it is a threading.RLock), so the thread holding it can finish; the thread
// holding it may take it again (the work may need the same object's lock).
class ObjectLock {
  public:
    explicit ObjectLock(py::handle obj);
    ~ObjectLock();
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

  private:
    py::object lock_;
};

}  // namespace zr
