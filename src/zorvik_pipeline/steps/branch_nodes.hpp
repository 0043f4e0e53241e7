// How a list of steps is laid out in a graph, and every face that reads that
// layout without laying anything out: where a path ends, what each use of a
// step is named, how the joins of expanded parallel steps wait, how a list
// runs outside the graph, and the names the drawing gives each use.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "../../runtime/common.hpp"
#include "../../runtime/function.hpp"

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

// The join node of a parallel step laid out expanded, where its branches
// meet and from which whatever follows it is linked: the step's name followed
// by "_merger".
py::object expanded_parallel_join(py::handle step);
// The join node of the use `use` of an expanded parallel step.
py::object join_name(py::handle use);
// The same for the use of the step being laid out in `graph`.
py::object expanded_parallel_join(py::handle graph, py::handle step);

// ---- laying out a list of steps ----
//
// One walker lays out every list of steps: a pipeline's, a parallel step's
// branch, a conditional step's arm. It holds the two rules of a list:
// - a path ends at the first step that leaves nothing open (ends_path below):
//   the steps written after it never run, so they are not laid out;
// - a step object used again runs once per use: each further use is laid out
//   under a name of its own, "<name>#<k>", with the same action, so what
//   follows each use is what was written after it. A conditional or expanded
//   parallel step used again is laid out again, its branch steps under their
//   further names. Uses are numbered in the order written, the uses inside a
//   squashed parallel step's node counted too, so that a use has the same
//   name in either layout. A step whose class lays it out itself can stand in
//   one place only; a second use is refused.
// Two exceptions: a step met again inside itself (a conditional step whose
// arm leads back to it: a retry loop) is a loop back to its node, and the
// same step last in several branches of one expanded parallel step is one
// node, reached from each of those branches.

// What a list was laid out as: the nodes a route into it goes to, and the
// nodes it is left by (none when every path through it ends inside it).
struct WiredList {
    py::list entries;
    py::list exits;
    // For an expanded parallel step's branch that ends in a step it shares
    // with its siblings (one node, which waits until nothing else is left to
    // run): that step. `exits` are then the nodes that lead into it in this
    // branch, none when it is the branch's first step.
    py::object shared_tail;
};

// The steps that stand last in several branches of one expanded parallel
// step, and the node each was laid out as once the first such branch is.
class SharedEnds {
  public:
    // Finds them among `branches`.
    explicit SharedEnds(const py::list& branches);
    bool empty() const { return steps_.empty(); }
    bool holds(py::handle step) const;
    // The node `step` was laid out as, or null before its first branch.
    py::object node(py::handle step) const;
    void set_node(py::handle step, py::handle node);

  private:
    std::vector<py::object> steps_;
    std::vector<py::object> nodes_;
};

// Lays out `branch` (a step, or a list of steps) in `graph` after the nodes
// `previous`, each step through its own add_to_graph. `owner` is the step
// whose branch it is (None for a pipeline's own steps); `shared`, for an
// expanded parallel step's branch, the steps it shares with its siblings.
WiredList wire_steps(py::handle graph, py::handle branch, py::handle previous, py::handle policy, py::handle owner,
                     SharedEnds* shared = nullptr);

// What the layout of one graph keeps while the graph is built (defined
// beside the walker).
struct GraphWiring;

// Holds the wiring of `graph` open: what the walker knows of it (how often
// each step was used, what is being laid out) lasts from one call to the
// next while a graph is laid out a step at a time.
class WiringScope {
  public:
    explicit WiringScope(py::handle graph);
    ~WiringScope();
    WiringScope(const WiringScope&) = delete;
    WiringScope& operator=(const WiringScope&) = delete;
    GraphWiring& wiring() const { return *wiring_; }
    // Notes whether `steps`, the list about to be laid out in the graph, use
    // a step more than once: where none does, no route needs to learn the
    // further names its arms were laid out as.
    void note_steps(py::handle steps);

  private:
    PyObject* graph_;
    GraphWiring* wiring_;
};

// The node name of `step` in the use of it being laid out in `graph`: its
// name, or a name derived from it for a further use.
py::object node_name(py::handle graph, py::handle step);

// Whether the node of `step` being laid out in `graph` waits until nothing
// else is left to run (a step shared by several branches of one parallel
// step: it then runs once per entry into that step, whenever its branches
// reach it).
bool deferred_node(py::handle graph, py::handle step);

// The entries of an expanded parallel step as it was just laid out (its
// branches' entries may be further uses of their steps), kept for the walker.
void note_wired_entries(py::handle graph, py::handle step, py::handle entries);

// Counts the uses that a squashed parallel step's node runs inside it, as
// the walker would lay them out expanded, so that the uses after it are
// named alike in both layouts.
void count_uses_inside(py::handle graph, py::handle step);

// The routes of a conditional step while its add_to_graph lays it out (on
// the C stack of that call): its node's action routes by `table`, each route
// key's entry nodes as its branches were laid out, when a branch step may be
// used again elsewhere; `destinations`, the node's declared destinations, is
// completed once they are.
struct RouteScope {
    RouteScope(py::handle graph, py::handle step);
    ~RouteScope();
    RouteScope(const RouteScope&) = delete;
    RouteScope& operator=(const RouteScope&) = delete;
    // The scope of `step` being laid out in `graph`, or null.
    static RouteScope* find(py::handle graph, py::handle step);

    PyObject* graph;
    PyObject* step;
    py::object table;         // route key -> entry node(s); null while the node routes by name
    py::object destinations;  // the list handed to add_node
    py::object end;           // where a route can end, when one can
};

// Whether laying out what `step` (a conditional step) holds may lay a step
// out under a further name: a step in it was used already in `graph`, or
// stands in it twice.
bool may_lay_out_again(py::handle graph, py::handle step);

// ---- where a path ends ----
//
// The one rule, read by the walker's faces that do not lay anything out (a
// squashed parallel step's node, a list run directly, the walks over the
// step tree below):
// a list ends when one of its steps does; a terminator step always ends;
// a parallel step when it has a branch to enter and every such branch ends;
// a conditional step when every arm it can enter ends (a route into no arm
// ends there); a step met again inside itself leads back into it, so it is
// no way out; a step of a layout not known here never ends.

// True when a path through `branch` (a step or a list) always ends inside it.
bool ends_path(py::handle branch);

// The arms of a conditional step that a route can enter (a step, or a list
// with a step in it), each branch object once, in branch order.
py::list entered_arms(py::handle step);

// ---- running a list of steps outside the graph ----

// A coroutine running the steps of a list one after another, each on the
// state the earlier ones left, until one ends its path (the same rule as the
// walker's, decided at run time: a terminator, a conditional step's route
// into no arm, a parallel step whose every branch ends); it gives
// (update, ended).
py::object start_steps_direct(py::handle steps, py::handle state, py::handle config);

// ---- what a step kind states of its layout ----

// One step kind's layout, defined beside the kind. A step that keeps its
// kind's own wiring is laid out as its kind says; a subclass that wires
// itself otherwise is of a layout not known here.
struct StepLayout {
    const char* module;  // where the kind's class is, imported on first use
    const char* cls;
    py::list (*entries)(py::handle step);
    // Whether the step keeps the kind's own wiring.
    bool (*own_wiring)(py::handle step);
    // Run directly, (step, state, config) -> (update, ended): whether the run
    // ended its path depends on what the step chose (a conditional step's
    // route). Null for a kind whose path end is known before it runs.
    zr::AsyncImpl run_direct;
};

// The layout of `step`'s kind; null for an object that is no step.
const StepLayout* layout_of(py::handle step);

// The layout of `step` when it keeps its kind's own wiring; null for a step
// that lays itself out (or an object that is no step).
const StepLayout* known_layout(py::handle step);

// Whether running `step` (of layout `kind`) directly always ends its path.
bool ends_when_run(py::handle step, const StepLayout* kind);

// The coroutine function (step, state, config) -> (update, ended) of a kind
// whose run tells where its path ended, or null. Called rather than run
// inline, so that a long list awaits each step as a Python awaitable and
// never nests one step's frame in another's.
py::object direct_run_of(const StepLayout* kind);

// The layouts, each defined by its kind's module.
extern const StepLayout base_step_layout;
extern const StepLayout terminator_step_layout;
extern const StepLayout conditional_step_layout;
extern const StepLayout parallel_step_layout;

// [step.name]: a step entered by a node of its own.
py::list own_node(py::handle step);

// The expanded parallel steps that `step` (an expanded parallel step) lays
// out, itself first, each after the one it stands in, found by the walker's
// rules (a list stops where its path ends; a step met again inside itself is
// not walked again); for each, whether a step of a layout not known here
// stands in it, outside any expanded parallel step nested in it. Empty when
// `step` itself lays out otherwise than its kind does.
struct SurveyedParallel {
    PyObject* step;
    std::size_t parent;   // the one it stands in, or kNoParent
    bool shares = false;  // a step stands last in several of its branches
    bool unknown = false;
};
inline constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);
std::vector<SurveyedParallel> survey_parallels(py::handle graph, py::handle step);

// ---- the names a drawing gives each use ----
//
// While a pipeline draws its steps, each use of a step is drawn under the
// name the walker gives it: the name of its node, or, for a use that runs
// inside a squashed parallel step's node, the name its count reserved, which
// no node and no other box has. A use not laid out at all (after the end of
// its path) gets a further name of its own.

// Open while the steps of one graph's list are drawn (a pipeline's, or the
// child pipeline a subgraph step draws).
class DrawingScope {
  public:
    explicit DrawingScope(py::handle steps);
    ~DrawingScope();
    DrawingScope(const DrawingScope&) = delete;
    DrawingScope& operator=(const DrawingScope&) = delete;
};

// The names under which `steps` are drawn, when they are what the step being
// drawn holds (in the order of its branches, a list branch's steps in turn)
// or the scope's own list; empty otherwise, or outside a scope.
std::vector<py::object> drawn_uses(py::handle steps);

// While `step` is drawn as the use `name` (inside a drawing scope).
class DrawnUse {
  public:
    DrawnUse(py::handle step, py::handle name);
    ~DrawnUse();
    DrawnUse(const DrawnUse&) = delete;
    DrawnUse& operator=(const DrawnUse&) = delete;
};

// The name `step` is drawn under: its use's while it is drawn, else its name.
py::object drawn_name(py::handle step);

// The name under which `owner`, being drawn, draws `step`, at `index` of its
// branch `branch`.
py::object drawn_child_name(py::handle owner, py::handle branch, Py_ssize_t index, py::handle step);

// ---- where a path that ends inside a branch goes ----

// While an expanded parallel step wires one of its branches into a graph,
// the paths that end inside that branch (a terminator, a route to the end)
// end at the branch's done point instead of the graph's end, so that the
// step's join still runs once. Kept with the graph's wiring, never on a
// step: one step object may be wired into several graphs.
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

// The node a route to the end goes to from a node being wired (a
// conditional's): null at the top of the graph (END itself); inside a branch,
// its done point, which the branch's parallel step then adds.
py::object route_end_to(py::handle graph);

// ---- how the joins of expanded parallel steps wait ----

// The join of each expanded parallel step inside the outermost one being
// laid out in a graph, decided once from a survey of the whole (a mode of
// the parallel step's own), and how deep the wiring is inside expanded
// branches.
struct JoinPlan {
    int nesting = 0;
    std::vector<std::pair<PyObject*, int>> joins;
};

// The plan of `graph` while an expanded parallel step is laid out in it:
// opened by the outermost one, closed with it.
class NestedWiring {
  public:
    explicit NestedWiring(py::handle graph);
    ~NestedWiring();
    NestedWiring(const NestedWiring&) = delete;
    NestedWiring& operator=(const NestedWiring&) = delete;
    JoinPlan& plan() { return *plan_; }

  private:
    PyObject* graph_;
    JoinPlan* plan_;
};

// ---- node ownership ----

// Which step object each node of a graph was added for: the walker tells a
// step's first use laid out before (the very same object) from another step
// that merely has its name, and a failure to add a node names its step. It is
// kept per graph, outside the steps: one step object may be laid out in
// several graphs.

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

}  // namespace zp
