"""Tests for ``ParallelStep``: branches run concurrently in one node (squashed) or as graph paths
that meet in a join node (expanded)."""

import asyncio
import copy
import inspect
import threading

import pytest
from langgraph.graph import END, START
from langgraph.types import RetryPolicy

from zorvik_core.event import EventEmitter
from zorvik_core.utils.retry import RetryConfig
from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.pipeline.states import RAGStateModel
from zorvik_pipeline.steps.conditional_step import DEFAULT_BRANCH, ConditionalStep
from zorvik_pipeline.steps.log_step import LogStep
from zorvik_pipeline.steps.parallel_step import ParallelStep
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep
from zorvik_pipeline.steps.step_error_handler import FallbackStepErrorHandler
from zorvik_pipeline.steps.terminator_step import TerminatorStep
from zorvik_pipeline.utils.error_handling import ValidationError
from zorvik_pipeline.utils.has_inputs_mixin import HasInputsMixin

from helpers import (
    INPUT_STEP_FIELDS,
    CancellationProbe,
    DrawingStep,
    cancel_once_started,
    joined_lines,
    run_step,
    tasks_left,
)

CONFIG = {"configurable": {}}


class SlowStep(BasePipelineStep):
    """Sleeps ``delay`` seconds, records that it finished, then returns ``update``."""

    def __init__(self, name, delay, update=None, finished=None):
        super().__init__(name)
        self.delay, self.update, self.finished = delay, update, finished

    async def execute(self, state, config):
        await asyncio.sleep(self.delay)
        if self.finished is not None:
            self.finished.append(self.name)
        return self.update


# --- construction -----------------------------------------------------------------------------


def test_class_layout_and_package_export():
    import zorvik_pipeline.steps as steps

    assert ParallelStep.__bases__ == (BasePipelineStep, HasInputsMixin)
    assert steps.ParallelStep is ParallelStep and "ParallelStep" in steps.__all__


def test_positional_arguments_and_fields(make_step):
    branches = [make_step("a"), [make_step("b")]]
    runtime_map, fixed = {"t": "temp"}, {"k": 1}

    step = ParallelStep("par", branches, ["x", "y", "x"], False, runtime_map, fixed, RetryConfig(max_retries=2))

    assert list(vars(step)) == [*INPUT_STEP_FIELDS, "branches", "squash"]
    assert step.input_state_map == {"x": "x", "y": "y"}
    assert step.runtime_config_map is runtime_map and step.fixed_args is fixed
    assert step.branches is branches and step.squash is False
    assert step.retry_policy.max_attempts == 3
    assert type(step.error_handler).__name__ == "RaiseStepErrorHandler"


def test_defaults():
    step = ParallelStep("par", [])

    assert step.squash is True and step.retry_policy is None
    assert step.input_state_map == {} and step.runtime_config_map == {} and step.fixed_args == {}


# --- squashed execution -----------------------------------------------------------------------


def test_single_and_list_branches_merge_in_branch_order(make_step):
    # The second branch finishes first, but the later branch wins on a shared key.
    slow = SlowStep("slow", 0.02, {"response": "first branch", "context": "slow"})
    fast = make_step("fast", update={"response": "second branch"})
    chained_a = make_step("chained_a", update={"queries": ["q1"]})
    chained_b = make_step("chained_b", update=lambda state, config: {"chunks": list(state["queries"])})

    step = ParallelStep("par", [slow, fast, [chained_a, chained_b]])

    assert run_step(step, {"user_query": "q"}) == {
        "response": "second branch",
        "context": "slow",
        "queries": ["q1"],
        "chunks": ["q1"],
    }


@pytest.mark.parametrize(
    "branches",
    [
        pytest.param(lambda make_step: [], id="no-branches"),
        pytest.param(lambda make_step: [[], []], id="empty-lists"),
        pytest.param(lambda make_step: [make_step("a"), make_step("b", update={})], id="none-and-empty"),
        pytest.param(lambda make_step: [[make_step("a"), make_step("b")]], id="list-changing-nothing"),
    ],
)
def test_nothing_changed_gives_none(make_step, branches):
    assert run_step(ParallelStep("par", branches(make_step)), {"user_query": "q"}) is None


def test_branches_work_on_one_deep_copy_and_never_see_each_other(make_step):
    seen = {}

    def mutate(state, config):
        state["chunks"].append("written in place")
        return None

    def record(name):
        def update(state, config):
            seen[name] = copy.deepcopy(dict(state))
            return None

        return update

    state = {"user_query": "q", "chunks": ["original"]}
    step = ParallelStep(
        "par",
        [
            [make_step("writer", update={"response": "from writer"}), make_step("after_writer", update=record("own"))],
            [make_step("mutator", update=mutate)],
            make_step("reader", update=record("other")),
        ],
    )

    update = run_step(step, state)

    # The caller's state is untouched; an in-place change stays in the copy.
    assert state == {"user_query": "q", "chunks": ["original"]}
    assert update == {"response": "from writer"}
    # A list branch sees its own earlier updates; no other branch does.
    assert seen["own"]["response"] == "from writer"
    assert "response" not in seen["other"]


def test_one_copy_per_run_shared_by_every_branch(make_step):
    received = []
    branches = [make_step(n, update=lambda s, c: received.append(s)) for n in ("a", "b", "c")]
    state = {"user_query": "q", "chunks": ["c"]}

    run_step(ParallelStep("par", branches), state)

    assert len(received) == 3 and all(r is received[0] for r in received)
    assert received[0] == state and received[0] is not state
    assert received[0]["chunks"] is not state["chunks"]


class Text(str):
    """A str subclass: deepcopy copies it through its reduce protocol, unlike a plain str."""


def _shared_list_state():
    shared = ["x", 1]
    return {"a": shared, "b": shared, "c": ("t", 2.5, None, b"b", True)}


@pytest.mark.parametrize(
    "make_state",
    [
        pytest.param(lambda: {"user_query": "q", "n": 3, "f": 0.5, "ok": False, "none": None}, id="atoms"),
        pytest.param(lambda: {"chunks": ["c1", "c2"], "pair": ("p", 1)}, id="flat-lists-and-tuples"),
        pytest.param(_shared_list_state, id="one-list-under-two-keys"),
        pytest.param(lambda: {"nested": [["x"]], "d": {"k": [1]}, "t": ("a", ["b"])}, id="nested"),
        pytest.param(lambda: {"text": Text("q"), 1: "int key"}, id="str-subclass"),
        pytest.param(lambda: {"user_query": "q", "event_emitter": EventEmitter()}, id="emitter"),
    ],
)
def test_branch_copy_matches_deepcopy_with_shared_emitters(make_step, make_state):
    # Whatever the state holds, branches get what deepcopy gives: equal values, new containers
    # (a list held twice stays one copy), the same immutable objects, the caller's emitter itself.
    received = []
    state = make_state()
    emitters = {id(v): v for v in state.values() if isinstance(v, EventEmitter)}
    expected = copy.deepcopy(state, dict(emitters))

    run_step(ParallelStep("par", [make_step("a", update=lambda s, c: received.append(s))]), state)

    (got,) = received
    assert got == expected and list(got) == list(expected) and got is not state

    def shape(value, seen):
        # identity pattern of a copied value, relative to the original and to other copied values
        if id(value) not in seen:
            seen[id(value)] = len(seen)
        inner = (
            [shape(v, seen) for v in (value.values() if isinstance(value, dict) else value)]
            if isinstance(value, (list, tuple, dict))
            else []
        )
        return (type(value), seen[id(value)], inner)

    originals = {id(v): k for k, v in state.items()}
    for key, value in got.items():
        assert type(value) is type(expected[key])
        # a new object exactly where deepcopy makes one
        assert (value is state[key]) == (expected[key] is state[key]), key
        assert originals.get(id(value), key) == key
    assert shape(got, {}) == shape(expected, {})


def test_a_replaced_deepcopy_is_the_one_used(make_step, monkeypatch):
    import zorvik_pipeline.steps.parallel_step as module

    calls = []

    def spy(value, memo=None):
        calls.append(value)
        return copy.deepcopy(value, memo)

    monkeypatch.setattr(module, "deepcopy", spy)
    state = {"user_query": "q"}

    run_step(ParallelStep("par", [make_step("a")]), state)

    assert calls == [state]


@pytest.mark.parametrize("input_states", [None, []], ids=["none", "empty-list"])
def test_without_input_states_branches_get_the_whole_state_only(make_step, input_states):
    branch = make_step("b")
    step = ParallelStep("par", [branch], input_states, runtime_config_map={"t": "temp"}, fixed_args={"k": 1})

    run_step(step, {"user_query": "q", "context": "c"}, {"configurable": {"temp": 0.5}})

    ((received, _),) = branch.calls
    assert received == {"user_query": "q", "context": "c"}


def test_input_states_limit_what_branches_get_with_runtime_and_fixed_inputs(make_step):
    branch = make_step("b")
    step = ParallelStep(
        "par",
        [branch],
        ["user_query", "model", "top_k"],
        runtime_config_map={"model": "model_name", "top_k": "k"},
        fixed_args={"top_k": 3},
    )
    state = {"user_query": "q", "model": "from-state", "top_k": 1, "context": "not listed"}

    run_step(step, state, {"configurable": {"model_name": "from-config", "k": 2}})

    ((received, _),) = branch.calls
    assert received == {"user_query": "q", "model": "from-config", "top_k": 3}


def test_model_state_is_dumped_before_use(make_step):
    branch = make_step("b")

    run_step(ParallelStep("par", [branch], ["user_query"]), RAGStateModel(user_query="q"))

    assert branch.calls[0][0] == {"user_query": "q"}


def test_state_that_is_not_a_mapping_is_still_copied_whole(make_step):
    # Only mappings can hold an emitter to share; anything else is just deep-copied.
    branch = make_step("b")
    state = [["q"]]

    run_step(ParallelStep("par", [branch]), state)

    received = branch.calls[0][0]
    assert received == state and received is not state and received[0] is not state[0]


def test_event_emitter_is_shared_not_copied():
    class LockedEmitter(EventEmitter):
        """An emitter that cannot be deep-copied (it holds a lock)."""

        def __init__(self):
            super().__init__()
            self.lock = threading.Lock()

    emitter = LockedEmitter()
    step = ParallelStep("par", [LogStep("log_a", "from a"), [LogStep("log_b", "from b")]])

    assert run_step(step, {"user_query": "q", "event_emitter": emitter, "chunks": ["x"]}) is None

    assert sorted(event["value"] for event in emitter.events) == ["from a", "from b"]


def test_event_emitter_among_listed_inputs_is_shared():
    emitter = EventEmitter()
    step = ParallelStep("par", [LogStep("log", "hello {user_query}")], ["user_query", "event_emitter"])

    run_step(step, {"user_query": "q", "event_emitter": emitter})

    assert [event["value"] for event in emitter.events] == ["hello q"]


# --- input check -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("input_states", "runtime_config_map", "config", "cause_type", "original"),
    [
        pytest.param(
            ["user_query", "chunks"],
            None,
            CONFIG,
            KeyError,
            "\"Missing required keys in state: ['chunks']\"",
            id="state-key",
        ),
        pytest.param(
            None, {"t": "temp"}, CONFIG, KeyError, "\"Missing required keys in config: ['temp']\"", id="config-key"
        ),
        pytest.param(None, {"t": "temp"}, {}, KeyError, "'configurable'", id="no-configurable"),
    ],
)
def test_failed_input_check_raises_validation_error_before_any_branch(
    make_step, input_states, runtime_config_map, config, cause_type, original
):
    branch = make_step("b")
    step = ParallelStep("par", [branch, [branch]], input_states, runtime_config_map=runtime_config_map)

    with pytest.raises(ValidationError) as info:
        run_step(step, {"user_query": "q"}, config)

    expected = (
        "Error in ParallelStep 'par' during state validation. Branches count: 2. Squashed: True. "
        f"Error type: {cause_type.__name__}. Original error: {original}"
    )
    assert str(info.value) == info.value.message == expected
    assert type(info.value.__cause__) is cause_type
    assert branch.calls == []


def test_validation_error_through_the_step_handler(make_step):
    step = ParallelStep("par", [make_step("b")], ["missing"])

    with pytest.raises(RuntimeError) as info:
        asyncio.run(step.execute_direct({"user_query": "q"}, CONFIG))

    assert str(info.value).startswith(
        "Error in ParallelStep 'par' during execution. Processing 1 branches. Squashed: True. "
        "Error type: ValidationError. Original error: Error in ParallelStep 'par' during state validation."
    )
    assert isinstance(info.value.__cause__, ValidationError)


# --- failures ------------------------------------------------------------------------------------


def test_failing_branch_fails_the_step_once_the_others_are_cancelled(make_step):
    finished = []

    async def main():
        step = ParallelStep(
            "par", [SlowStep("slow", 0.03, {"context": "late"}, finished), make_step("bad", error=ValueError("boom"))]
        )
        with pytest.raises(RuntimeError) as info:
            await step.execute_direct({"user_query": "q"}, CONFIG)
        assert finished == []
        assert asyncio.all_tasks() == {asyncio.current_task()}
        await asyncio.sleep(0.06)
        return info.value

    error = asyncio.run(main())

    branch_text = "Error in ScriptedStep 'bad' during execution. Error type: ValueError. Original error: boom"
    assert str(error) == (
        "Error in ParallelStep 'par' during execution. Processing 2 branches. Squashed: True. "
        f"Error type: RuntimeError. Original error: {branch_text}"
    )
    assert str(error.__cause__) == branch_text
    assert finished == []


def test_branch_handler_that_absorbs_a_failure_contributes_its_result(make_step):
    handler = FallbackStepErrorHandler(lambda error, state, config, context: {"response": "fallback"})
    step = ParallelStep("par", [make_step("bad", error=ValueError("boom"), error_handler=handler)])

    assert run_step(step, {"user_query": "q"}) == {"response": "fallback"}


def test_branch_without_execute_direct_fails_before_any_branch_starts(make_step):
    first = make_step("first")
    step = ParallelStep("par", [first, make_step("second")])
    step.branches[1] = object()  # refused when built; the list is the caller's, changed afterwards

    with pytest.raises(AttributeError):
        run_step(step, {"user_query": "q"})

    assert first.calls == []


@pytest.mark.parametrize("entry", ["step", "pipeline"])
def test_cancelling_a_run_cancels_every_branch_and_leaves_no_task(entry):
    probe = CancellationProbe()

    class Waiting(BasePipelineStep):
        async def execute(self, state, config):
            await probe.wait(self.name)

    step = ParallelStep("par", [Waiting("a"), [Waiting("b"), Waiting("never")]])

    async def main():
        if entry == "step":
            run = step.execute_direct({"user_query": "q"}, CONFIG)
        else:
            run = Pipeline([step]).invoke({"user_query": "q"})
        await cancel_once_started(run, lambda: len(probe.started) >= 2)
        return await tasks_left()

    assert asyncio.run(main()) == []
    assert sorted(probe.cancelled) == ["a", "b"] and "never" not in probe.started


def test_error_context_describes_the_step(make_step):
    state = RAGStateModel(user_query="q")
    step = ParallelStep("par", [make_step("a"), make_step("b"), []], squash=False)
    error = KeyError("k")

    context = step._get_error_context(error, state)

    assert context.state is state and context.operation == "execution" and context.exception is error
    assert str(context) == (
        "Error in ParallelStep 'par' during execution. Processing 3 branches. Squashed: False. "
        "Error type: KeyError. Original error: 'k'"
    )


# --- an expanded step run directly ---------------------------------------------------------------


def test_expanded_step_run_directly_runs_its_branches(make_step):
    inner = ParallelStep(
        "inner", [make_step("a", update={"context": "a"}), [make_step("b", update={"response": "b"})]], squash=False
    )
    outer = ParallelStep("outer", [inner, make_step("c", update={"queries": ["c"]})])

    assert run_step(outer, {"user_query": "q"}) == {"context": "a", "response": "b", "queries": ["c"]}
    assert asyncio.run(inner.execute_direct({"user_query": "q"}, CONFIG)) == {"context": "a", "response": "b"}


def test_expanded_step_in_a_sequential_list_runs_its_branches(make_step):
    from zorvik_pipeline.utils.step_execution import execute_sequential_steps

    inner = ParallelStep("inner", [make_step("a", update={"context": "a"})], squash=False)
    after = make_step("after", update=lambda state, config: {"response": state["context"] + "!"})

    update = asyncio.run(execute_sequential_steps([inner, after], {"user_query": "q"}, CONFIG))

    assert update == {"context": "a", "response": "a!"}


def test_branching_steps_inside_a_squashed_step_run_their_chosen_branch(make_step):
    from zorvik_pipeline.steps.conditional_step import ConditionalStep
    from zorvik_pipeline.steps.guard_step import GuardStep

    route = ConditionalStep(
        "route",
        {"x": make_step("x", update={"context": "x"}), "y": [make_step("y", update={"context": "y"})]},
        lambda merged: merged["which"],
    )
    guard = GuardStep(
        "guard",
        lambda merged: merged["allowed"],
        make_step("ok", update={"response": "ok"}),
        make_step("refuse", update={"response": "refused"}),
    )
    step = ParallelStep("par", [route, [guard]])

    assert run_step(step, {"user_query": "q"}, {"configurable": {"which": "y", "allowed": False}}) == {
        "context": "y",
        "response": "refused",
    }


def test_expanded_step_as_a_directly_run_conditional_branch_runs_its_branches(make_step):
    from zorvik_pipeline.steps.conditional_step import ConditionalStep

    inner = ParallelStep(
        "inner", [make_step("a", update={"context": "a"}), make_step("b", update={"response": "b"})], squash=False
    )
    route = ConditionalStep("route", {"x": inner}, lambda merged: "x")

    assert asyncio.run(route.execute_direct({"user_query": "q"}, CONFIG)) == {"context": "a", "response": "b"}


def test_a_route_into_an_expanded_step_goes_to_its_branch_entry_points(make_step):
    from zorvik_pipeline.steps.conditional_step import ConditionalStep

    inner = ParallelStep("inner", [make_step("a"), [make_step("b"), make_step("c")]], squash=False)
    route = ConditionalStep("route", {"x": [inner, make_step("after")]}, lambda merged: "x")

    command = asyncio.run(route.execute({"user_query": "q"}, CONFIG))

    assert command.goto == ["a", "b"]


# --- graph wiring ---------------------------------------------------------------------------------


def _policy(n):
    return RetryPolicy(max_attempts=n)


@pytest.mark.parametrize(
    ("own", "passed", "expected"),
    [(3, 5, 3), (None, 5, 5), (None, None, None), (3, None, 3)],
    ids=["own-wins", "passed-down", "neither", "own-only"],
)
def test_squashed_node_prefers_its_own_policy(recording_graph, make_step, own, passed, expected):
    step = ParallelStep("par", [make_step("a")])
    step.retry_policy = own and _policy(own)

    exits = step.add_to_graph(recording_graph, [START], passed and _policy(passed))

    assert exits == ["par"]
    assert list(recording_graph.nodes) == ["par"]
    assert recording_graph.node_kwargs("par") == {"retry_policy": expected and _policy(expected)}
    assert recording_graph.edge_calls() == [(START, "par")]


@pytest.mark.parametrize(
    ("own", "passed", "expected"),
    [(3, 5, 5), (3, None, 3), (None, None, None)],
    ids=["passed-wins", "own-passed-down", "neither"],
)
def test_expanded_passes_its_effective_policy_down(recording_graph, make_step, own, passed, expected):
    a, b = make_step("a"), make_step("b")
    step = ParallelStep("par", [a, [b]], squash=False)
    step.retry_policy = own and _policy(own)

    step.add_to_graph(recording_graph, [START], passed and _policy(passed))

    for name in ("a", "b"):
        assert recording_graph.node_kwargs(name) == {"retry_policy": expected and _policy(expected)}
    # The join never carries a policy.
    assert recording_graph.node_kwargs("par_merger") == {}


def test_expanded_wiring_of_single_and_list_branches(recording_graph, make_step):
    step = ParallelStep("P", [make_step("B"), [make_step("C"), make_step("D")]], squash=False)

    exits = step.add_to_graph(recording_graph, ["A0", "A1"])

    assert exits == ["P_merger"]
    assert "P" not in recording_graph.nodes
    assert [args[0] for kind, args, _ in recording_graph.calls if kind == "add_node"] == ["B", "C", "D", "P_merger"]
    assert recording_graph.edge_calls() == [
        ("C", "D"),
        ("A0", "B"),
        ("A0", "C"),
        ("A1", "B"),
        ("A1", "C"),
        (["B", "D"], "P_merger"),
    ]


def test_join_action_is_a_plain_one_argument_function_that_changes_nothing(recording_graph, make_step):
    ParallelStep("P", [make_step("a")], squash=False).add_to_graph(recording_graph, [START])

    ((_, action),) = [args for kind, args, _ in recording_graph.calls if kind == "add_node" and args[0] == "P_merger"]
    assert not inspect.iscoroutinefunction(action)
    assert str(inspect.signature(action)) == "(state)"
    assert action({"user_query": "q"}) is None


def test_step_last_in_two_branches_is_one_deferred_node_reached_from_each(recording_graph, make_step):
    s, b = make_step("S"), make_step("B")
    step = ParallelStep("P", [s, [b, s]], squash=False)

    step.add_to_graph(recording_graph, [START])

    # S runs once, when nothing else is left, and the join waits as long. Each branch is done once the nodes
    # leading into S are (the first, whose first step S is, as it is entered): S's one run is no branch's own.
    assert [args[0] for kind, args, _ in recording_graph.calls if kind == "add_node"] == [
        "S",
        "B",
        "P_merger",
        "P_branch1_done",
    ]
    assert recording_graph.edge_calls() == [
        ("B", "S"),
        (START, "S"),
        (START, "P_branch1_done"),
        (START, "B"),
        (["P_branch1_done", "B"], "P_merger"),
    ]
    assert recording_graph.node_kwargs("S")["defer"] is True
    assert recording_graph.node_kwargs("P_merger") == {"defer": True}


def test_steps_already_in_the_graph_are_used_again_as_nodes_of_their_own(recording_graph, make_step):
    first, later = make_step("first"), make_step("later")
    first.add_to_graph(recording_graph, [START])
    later.add_to_graph(recording_graph, [])
    step = ParallelStep("P", [first, [later, make_step("new")]], squash=False)

    step.add_to_graph(recording_graph, ["X"])

    added = [args[0] for kind, args, _ in recording_graph.calls if kind == "add_node"]
    assert added == ["first", "later", "first#2", "later#2", "new", "P_merger"]
    assert recording_graph.edge_calls()[1:] == [
        ("later#2", "new"),
        ("X", "first#2"),
        ("X", "later#2"),
        (["first#2", "new"], "P_merger"),
    ]


def test_terminators_in_branches(recording_graph, make_step):
    stop = TerminatorStep("stop")
    step = ParallelStep("P", [stop, [make_step("b"), TerminatorStep("end_b"), make_step("c")]], squash=False)

    step.add_to_graph(recording_graph, [START])

    edges = recording_graph.edge_calls()
    # "c" follows a terminator: never reached, so not laid out. Each terminator ends its branch at the
    # join, which then ends the path: every branch ends inside.
    assert "c" not in recording_graph.nodes
    assert ("b", "end_b") in edges and not [e for e in edges if e[0] in ("stop", "end_b")]
    assert [e for e in edges if e[1] == "P_merger"] == [(["stop", "end_b"], "P_merger")]
    assert ("P_merger", END) in edges


@pytest.mark.parametrize("branches", [pytest.param([], id="no-branches"), pytest.param([[], []], id="empty-lists")])
def test_no_branch_to_enter_links_previous_endpoints_to_the_join(recording_graph, branches):
    step = ParallelStep("P", branches, squash=False)

    assert step.add_to_graph(recording_graph, [START, "X"]) == ["P_merger"]

    assert list(recording_graph.nodes) == ["P_merger"]
    assert recording_graph.edge_calls() == [(START, "P_merger"), ("X", "P_merger")]


def test_nested_expanded_step_is_entered_through_its_own_branches(recording_graph, make_step):
    inner = ParallelStep("Q", [make_step("q1"), [make_step("r1"), make_step("r2")]], squash=False)
    empty = ParallelStep("E", [], squash=False)
    outer = ParallelStep("P", [inner, [empty, make_step("t")], make_step("s")], squash=False)

    outer.add_to_graph(recording_graph, [START])

    assert outer._get_branch_entry_points() == ["q1", "r1", "E_merger", "s"]
    edges = recording_graph.edge_calls()
    assert [e for e in edges if e[0] == START] == [(START, "q1"), (START, "r1"), (START, "E_merger"), (START, "s")]
    # Every edge ends at a node.
    assert all(target in recording_graph.nodes for _, target in edges)
    # Each join waits for one exit of each of its branches (every branch here reaches its exit).
    assert (["q1", "r2"], "Q_merger") in edges
    assert (["Q_merger", "t", "s"], "P_merger") in edges
    assert recording_graph.node_kwargs("Q_merger") == {}
    assert recording_graph.node_kwargs("P_merger") == {}


def test_nested_join_waits_once_for_each_branch(recording_graph, make_step):
    arms = ConditionalStep("k", {"x": make_step("x"), DEFAULT_BRANCH: make_step("y")}, lambda merged: "x")
    ended = [make_step("w"), TerminatorStep("t")]
    inner = ParallelStep("Q", [arms, [make_step("u"), make_step("v")], ended], squash=False)
    outer = ParallelStep("P", [inner], squash=False)

    outer.add_to_graph(recording_graph, [START])

    edges = recording_graph.edge_calls()
    # The arms of the conditional meet in a node of their branch; a branch left by one node (its exit,
    # or the terminator that ends it, leading nowhere else) is waited for at that node.
    assert [e for e in edges if e[1] == "Q_merger"] == [(["Q_branch1_done", "v", "t"], "Q_merger")]
    assert [e for e in edges if e[1] == "Q_branch1_done"] == [("x", "Q_branch1_done"), ("y", "Q_branch1_done")]
    assert not [e for e in edges if e[0] == "t" and e[1] != "Q_merger"]
    assert recording_graph.node_kwargs("Q_merger") == {}


class TwoExits(BasePipelineStep):
    """A step that wires its own nodes, with two exit points: where its paths end is not known."""

    def add_to_graph(self, graph, previous_endpoints, retry_policy=None):
        for name in ("x", "y"):
            graph.add_node(name, lambda state: None)
            for endpoint in previous_endpoints:
                graph.add_edge(endpoint, name)
        return ["x", "y"]

    async def execute(self, state, config):
        return None


def test_nested_join_beside_a_step_wiring_its_own_nodes_runs_once_on_any_arrival(recording_graph, make_step):
    inner = ParallelStep("Q", [TwoExits("two"), [make_step("u"), make_step("v")]], squash=False)
    outer = ParallelStep("P", [[inner, make_step("after")], make_step("s")], squash=False)

    outer.add_to_graph(recording_graph, [START])

    edges = recording_graph.edge_calls()
    # Deferred, the inner join runs once whichever exits are reached; the outer one, deferred too,
    # waits for the inner tail, so the two are never released together.
    assert [e for e in edges if e[1] == "Q_merger"] == [("x", "Q_merger"), ("y", "Q_merger"), ("v", "Q_merger")]
    assert recording_graph.node_kwargs("Q_merger") == {"defer": True}
    assert [e for e in edges if e[1] == "P_merger"] == [(["after", "s"], "P_merger")]
    assert recording_graph.node_kwargs("P_merger") == {"defer": True}


def test_wiring_the_same_step_into_two_graphs_keeps_each_outermost(make_step):
    from conftest import GraphState, _recording_graph_class

    # Every branch ends in a terminator: an outermost join of these leads to the end, a nested one to
    # the done point of the branch it stands in.
    step = ParallelStep(
        "P", [[make_step("a"), TerminatorStep("t")], [make_step("b"), TerminatorStep("t2")]], squash=False
    )
    graph_cls = _recording_graph_class()

    class BuildsAnother(BasePipelineStep):
        def add_to_graph(self, graph, previous_endpoints, retry_policy=None):
            other = graph_cls(GraphState)
            step.add_to_graph(other, [START])
            self.other = other
            return super().add_to_graph(graph, previous_endpoints, retry_policy)

        async def execute(self, state, config):
            return None

    builder = BuildsAnother("builds")
    outer = ParallelStep("O", [builder], squash=False)
    graph = graph_cls(GraphState)
    outer.add_to_graph(graph, [START])

    assert ("P_merger", END) in builder.other.edge_calls()
    assert [e for e in graph.edge_calls() if e[1] == "O_merger"] == [("builds", "O_merger")]


# --- diagrams ------------------------------------------------------------------------------------


def test_squashed_base_diagram(make_step):
    step = ParallelStep("par", [make_step("step_a"), [make_step("step_b"), make_step("step_c")], []])

    assert step.get_mermaid_diagram() == joined_lines(
        "subgraph par",
        '    par_merger["par_merger"]',
        '    step_a["step_a"]',
        "    step_a --> par_merger",
        '    step_b["step_b"]',
        '    step_c["step_c"]',
        "    step_b --> step_c",
        "    step_c --> par_merger",
        "end",
    )


def test_squashed_diagram_with_no_branches_and_one_step_list(make_step):
    assert ParallelStep("par", []).get_mermaid_diagram() == joined_lines(
        "subgraph par", '    par_merger["par_merger"]', "end"
    )
    assert ParallelStep("par", [[make_step("only")]]).get_mermaid_diagram() == joined_lines(
        "subgraph par", '    par_merger["par_merger"]', '    only["only"]', "    only --> par_merger", "end"
    )


def test_branch_steps_that_draw_themselves(make_step):
    drawn = DrawingStep("router", "graph TD;\n    router --> x\n    router --> y")
    fragment = DrawingStep("frag", "subgraph frag\nend")
    branches = [drawn, [make_step("plain"), fragment]]

    assert ParallelStep("par", branches, squash=False).get_mermaid_diagram() == joined_lines(
        "", "    router --> x", "    router --> y", "subgraph frag", "end"
    )
    assert (
        ParallelStep("par", branches)
        .get_mermaid_diagram()
        .endswith(joined_lines("end", "    router --> x", "    router --> y", "subgraph frag", "end"))
    )


def test_expanded_step_that_draws_nothing_gives_the_empty_text(make_step):
    assert ParallelStep("par", [make_step("a"), [make_step("b")]], squash=False).get_mermaid_diagram() == ""


def test_pipeline_diagram_with_both_forms(make_step):
    def pipeline(squash):
        branches = [make_step("a"), [make_step("b"), make_step("c")]]
        return Pipeline([make_step("first"), ParallelStep("par", branches, squash=squash), make_step("last")])

    assert pipeline(True).get_mermaid_diagram() == joined_lines(
        "graph TD;",
        START,
        "first",
        "par",
        "last",
        END,
        f"{START} --> first",
        "first --> par",
        "par --> last",
        f"last --> {END}",
        "subgraph par",
        '    par_merger["par_merger"]',
        '    a["a"]',
        "    a --> par_merger",
        '    b["b"]',
        '    c["c"]',
        "    b --> c",
        "    c --> par_merger",
        "end",
    )
    assert pipeline(False).get_mermaid_diagram() == joined_lines(
        "graph TD;",
        START,
        "first",
        "a",
        "b",
        "c",
        "par_merger",
        "last",
        END,
        f"{START} --> first",
        "a --> par_merger",
        "b --> c",
        "c --> par_merger",
        "first --> a",
        "first --> b",
        "par_merger --> last",
        f"last --> {END}",
    )
