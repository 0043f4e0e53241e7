// The reducers of the running pipeline's state keys. LangGraph folds every
// node's write of a key declared with a reducer (`Annotated[list, operator.add]`,
// `add_messages`) through that reducer; the merges the library makes itself
// (a squashed parallel step's branches, a list of steps run in sequence) must
// fold their values the same way, or all but the last value are lost.
//
// Pipeline.invoke makes its compiled graph's reducers the current ones around
// the graph run, in a context variable: the graph's node tasks and the
// gathered branches copy the context, so every merge of the run sees them,
// and a nested pipeline's run sees its own. Outside a pipeline run there are
// none, and the merges replace values as dict.update does.
#pragma once

#include "../../runtime/common.hpp"

namespace zp {

// Key -> reducer of the compiled graph's state keys that have one, or None
// when none has; worked out once per compiled graph.
py::object graph_reducers(py::handle app);

// Makes `reducers` the current ones. Returns the token that restores the
// previous ones, or null when they already are the current ones.
py::object enter_reducers(py::handle reducers);

// Restores the reducers `token` replaced (nothing for a null token). Never
// raises: a run finished in another context leaves that context as it is.
void leave_reducers(py::handle token) noexcept;

// The current reducers (a dict), or None outside a pipeline run and for a
// state without any.
py::object current_reducers();

// target.update(update), except that a key with a reducer that `target`
// already holds gets reducer(target[key], value). `update` is a mapping or
// an iterable of pairs, as dict.update takes it. An Overwrite value replaces
// the key's value: a `state` target (the state a later step sees) gets the
// value it wraps, an update target the Overwrite itself, and a later value
// then folds into it.
void fold_update(py::handle reducers, py::handle target, py::handle update, bool state);

}  // namespace zp
