// Where a branch step is entered and left in the graph. The steps that wire
// branches (conditional and parallel steps) resolve node names only through
// these functions, and each step kind states its own layout here (entries,
// exits, what it runs), so a step laid out over several nodes has a single
// place to say which ones.
#pragma once

#include <cstddef>
#include <vector>

#include "../../runtime/common.hpp"

namespace zp {

// The graph nodes through which `step` is entered: where a route into the
// step goes and where the edges from the steps before it lead. A step with a
// node of its own is entered by that node, [step.name]. A step laid out over
// several nodes (with no node of its own) resolves to its own entry points
// here.
py::list step_entry_nodes(py::handle step);

// True when `step` is a parallel step laid out expanded: it has no node of
// its own, only its branches' nodes and its join node.
bool is_expanded_parallel(py::handle step);

// True when `step` is a terminator step: it ends its path.
bool is_terminator(py::handle step);

// The join node of a parallel step laid out expanded, where its branches
// meet and from which whatever follows it is linked: the step's name followed
// by "_merger".
py::object expanded_parallel_join(py::handle step);

// The graph nodes from which whatever follows `step` is linked, once `step`
// is in the graph: [step.name] for a step with a node of its own, nothing
// for a terminator step, and for a conditional step the exits of the
// branches it wires, resolved at any depth (its own node is never an exit:
// the run leaves it only by its routing command). A step laid out over
// several nodes resolves to its own exit points here.
py::list step_exit_nodes(py::handle step);

// ---- what a step kind states of its layout ----

class Survey;

// What the exits of a step are resolved with: the list they go to, and the
// conditional steps being resolved (a branch that leads back into one of
// them is a loop, not a way out).
struct ExitWalk {
    py::list& out;
    std::vector<PyObject*> resolving;
};

// One step kind's layout, defined beside the kind. A step that keeps its
// kind's own wiring is laid out as its kind says; a subclass that wires
// itself otherwise is of a layout not known here.
struct StepLayout {
    const char* module;  // where the kind's class is, imported on first use
    const char* cls;
    py::list (*entries)(py::handle step);
    void (*exits)(py::handle step, ExitWalk& walk);
    // What the step runs, told to `survey`: its nodes, whether a run may end
    // its path inside it, and the branches wired after it.
    void (*survey)(py::handle step, Survey& survey);
    // Whether the step keeps the kind's own wiring.
    bool (*own_wiring)(py::handle step);
};

// The layouts, each defined by its kind's module.
extern const StepLayout base_step_layout;
extern const StepLayout terminator_step_layout;
extern const StepLayout conditional_step_layout;
extern const StepLayout parallel_step_layout;

// [step.name]: a step entered, or left, by a node of its own.
py::list own_node(py::handle step);

// The exits of one branch as it is wired into `walk` (used by the kinds'
// exit functions): a list ends at its first terminator step (the steps after
// it are never linked), so such a branch leaves nothing open.
void branch_exits_into(py::handle branch, ExitWalk& walk);
void step_exits_into(py::handle step, ExitWalk& walk);

// A walk over the steps that some branches wire, at any depth, asking each
// step's kind what it runs. It keeps every node name met (a name met twice
// is a node that may run more than once), the places where a run may end
// its path, and the steps whose layout is not known. The expanded parallel
// steps met open a region each, so that what was met inside one can be told
// apart.
class Survey {
  public:
    explicit Survey(py::handle graph) : graph_(graph) {}

    // Walks `step` as its kind lays it out.
    void step(py::handle step);
    // One branch: a step, or a list of steps walked up to its first
    // terminator step (nothing after it is linked).
    void branch(py::handle branch);

    // What a kind's survey function tells of its step.
    void node(py::handle name);
    void ends_path();
    // Branches of which a run takes one (a conditional step's): a node met
    // in several of them runs once.
    void one_of(const py::list& branches);

    // An expanded parallel step's region: what is met between opening and
    // closing it lies inside the step.
    struct Region {
        PyObject* step;
        std::size_t parent;      // the enclosing region, or npos
        std::size_t begin, end;  // its nodes: the names met from begin up to end
        bool ends_path = false;  // a run may end its path in it, outside any region nested in it
        bool unknown = false;    // it holds a step of an unknown layout, outside any region nested in it
    };
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::size_t open_region(py::handle step);
    void close_region(std::size_t region);
    const std::vector<Region>& regions() const { return regions_; }

    // Whether a node among the names met from `begin` up to `end` may run
    // more than once: met twice, or already in the graph.
    bool repeats(std::size_t begin, std::size_t end);

  private:
    py::handle graph_;
    py::list names_;
    py::dict counts_;
    std::vector<Region> regions_;
    std::vector<std::size_t> open_;
    std::vector<PyObject*> walking_;  // steps being walked: one met again inside itself is a loop
};

// ---- where a path that ends inside a branch goes ----

// While an expanded parallel step wires one of its branches into a graph,
// the paths that end inside that branch (a terminator, a route to the end)
// end at the branch's done point instead of the graph's end, so that the
// step's join still runs once. Kept per graph, never on a step: one step
// object may be wired into several graphs.
class BranchEnds {
  public:
    // `target` is the node a route to the end goes to instead.
    BranchEnds(py::handle graph, py::handle target);
    ~BranchEnds();
    BranchEnds(const BranchEnds&) = delete;
    BranchEnds& operator=(const BranchEnds&) = delete;

    // The nodes that end the branch's paths, in wiring order.
    const py::list& ended() const { return ended_; }
    // Whether some node routes to the target.
    bool routed() const { return routed_; }

  private:
    friend void end_path_at(py::handle, py::handle);
    friend void end_path_again_at(py::handle, py::handle);
    friend py::object route_end_to(py::handle);
    PyObject* graph_;
    py::object target_;
    py::list ended_;
    bool routed_ = false;
};

// Ends the run's path at `node` (a terminator's): an edge to END at the top
// of the graph; inside a branch, `node` is left for the branch's parallel
// step to lead on to its done point.
void end_path_at(py::handle graph, py::handle node);

// The same for a node that ends its path, wired before and met again: inside
// a branch, it ends that branch's path too; at the top, its edge to END is
// already there.
void end_path_again_at(py::handle graph, py::handle node);

// The node a route to the end goes to from a node being wired (a
// conditional's): null at the top of the graph (END itself); inside a branch,
// its done point, which the branch's parallel step then adds.
py::object route_end_to(py::handle graph);

// ---- node ownership ----

// Which step object each node of a graph was added for. A step is recognised
// in a graph by its node name when a second branch meets it again; the record
// tells the very same object (wired once, only linked again) from another step
// that merely has the same name. It is kept per graph, outside the steps: one
// step object may be wired into several graphs.

// Records that `node` was added to `graph` for `step` (its own node, or a
// node its layout adds, such as the join of an expanded parallel step).
void note_step_node(py::handle graph, py::handle node, py::handle step);

// Runs `add`, the graph's add_node call for `node`, a node of `step`. When the
// graph refuses the node (LangGraph refuses a name holding ':' or '|' without
// naming the node), the error gets a note naming the node and its step.
void note_node_step(py::error_already_set& error, py::handle node, py::handle step);
template <class Add>
void add_node_of_step(py::handle node, py::handle step, Add&& add) {
    try {
        add();
    } catch (py::error_already_set& error) {
        note_node_step(error, node, step);
        throw;
    }
}

// Refuses to treat `node`, already in `graph`, as `step`'s when it was added
// for another step object: the ValueError LangGraph raises for a node added
// twice. A node with no record (added by other code) is taken as the step's.
void require_own_node(py::handle graph, py::handle node, py::handle step);

}  // namespace zp
