// State keys declared with a reducer (`Annotated[list, operator.add]`,
// `add_messages`), in the updates the library merges itself: a squashed
// parallel step's branches and a list of steps run in sequence, inside one
// graph node.
//
// LangGraph reduces every write of such a key, one at a time, into the value
// it holds. So a merge never folds two writes together: it hands each write
// back to the graph as a write of its own, in order, and the graph applies the
// reducer (and the Overwrite rules) itself. The writes of one node are handed
// over as a list of Command(update=...), which LangGraph applies in order.
//
// Which keys have reducers is known when the node is wired: the node of a
// step that merges, in a graph with reducer keys, makes that graph's reducer
// channels current for its own run (see node_action in pipeline_step.hpp).
// Everything the node runs (its branches, the steps of a list) finds them by
// the run configuration the node was given, so a graph run from inside the
// node, whose nodes have configurations of their own, never takes them for its
// own. Outside such a node no reducer is known, and the merges replace values
// as dict.update does.
#pragma once

#include "../../runtime/coro.hpp"

namespace zp {

// Looks up what the merges use of LangGraph, its private helpers included:
// raises ImportError, naming the helper and the installed LangGraph, when one
// is missing. Called when the step modules load.
void resolve_langgraph_helpers();

// Key -> channel of `graph`'s state keys that have a reducer, or null when it
// has none (or is no StateGraph).
py::object reducer_channels(py::handle graph);

// Makes `channels` current for the node run whose configuration is `config`.
// Returns the token that restores the previous ones.
py::object enter_node_channels(py::handle config, py::handle channels);

// Restores what `token` replaced. Never raises: a run finished in another
// context leaves that context as it is.
void leave_node_channels(py::handle token) noexcept;

// The reducer channels the running node made current for `config`, or None.
py::object node_channels(py::handle config);

// The writes of step results gathered in order, and made into one update.
// A key without a reducer keeps its last value, as dict.update does; every
// write of a key with a reducer is kept. With `channels` None every key is
// taken as one without a reducer. Declared in a coroutine body, like the
// class below, its objects are seen by the collector.
class MergedWrites {
  public:
    explicit MergedWrites(py::handle channels);

    // Every write of `result`, in order: the items of a mapping, the updates
    // of a list of Commands (as LangGraph reads a node's result), or the pairs
    // dict.update takes. None adds nothing.
    void add_result(py::handle result);
    void add(py::handle key, py::handle value);

    // How many writes of `key` were gathered (a key without a reducer counts once).
    Py_ssize_t count(py::handle key) const;

    // The writes of `key` from the `index`-th on become one Overwrite(value).
    void overwrite_from(py::handle key, Py_ssize_t index, py::handle value);

    // None when nothing was written; the mapping of the writes when no key
    // with a reducer was written twice; otherwise a list of
    // Command(update=...): the first holds every key's (first) write, the
    // k-th the k-th writes of the keys written k times or more.
    py::object update() const;

  private:
    zr::Local<> channels_;
    zr::Local<py::dict> merged_;
    // Key with a reducer -> every write of it, for the keys written more than
    // once; made when the first is.
    zr::Local<> repeated_;

    // The writes of `key` when it was written more than once, else null (borrowed).
    PyObject* repeated_writes(py::handle key) const;
};

// What the steps of a list run in sequence see of the writes before them, and
// what they hand back to the graph: each step sees a key with a reducer as
// its channel holds it once the earlier steps' writes are applied, one step's
// writes in one go, as the graph applies the writes of one step. The channel
// is the graph's own (a fresh copy), so the reducer, Overwrite and the default
// of a key not in the state are LangGraph's.
class SequentialWrites {
  public:
    SequentialWrites(py::handle channels, py::handle working);

    // Applies one step's result to the working state and gathers its writes.
    void add_step_result(py::handle result);

    // The update of the whole sequence (as MergedWrites::update). A key
    // overwritten by a step and written again by a later one is handed back as
    // one Overwrite of the value the steps leave it with: in one node's writes
    // the graph drops what follows an Overwrite, where steps run one after
    // another add to it.
    py::object update();

  private:
    zr::Local<> channels_;
    zr::Local<> working_;
    MergedWrites writes_;
    // Key with a reducer -> index of its first Overwrite among its writes;
    // made when the first is.
    zr::Local<> overwritten_;

    // Sets each key without a reducer in the working state; returns the
    // writes of each key with one, grouped by key in order.
    py::dict set_plain_keys(const py::list& writes);

    // Applies one step's writes of each key with a reducer together, through
    // a fresh copy of its channel, as the graph applies the writes of one step.
    void apply_reducer_writes(const py::dict& grouped);
};

}  // namespace zp
