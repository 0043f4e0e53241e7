"""Tests for ``SubgraphStep``: a whole pipeline run as one step, with state mapped both ways."""

import asyncio
import logging

import pytest

from zorvik_core.utils.retry import RetryConfig
from zorvik_datastore.cache import InMemoryCache
from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.pipeline.states import RAGStateModel
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep
from zorvik_pipeline.steps.step_error_handler import KeepStepErrorHandler, RaiseStepErrorHandler
from zorvik_pipeline.steps.subgraph_step import SubgraphStep
from zorvik_pipeline.utils.has_inputs_mixin import HasInputsMixin

from helpers import INPUT_STEP_FIELDS, CollectingHandler, run_step


class FakeChild:
    """Stands in for the child pipeline: records what ``invoke`` is given and returns ``final``.

    ``final`` may be a callable of the initial state.
    """

    def __init__(self, final=None, steps=()):
        self.steps = list(steps)
        self.final = final
        self.calls = []

    async def invoke(self, initial_state, config=None):
        self.calls.append((initial_state, config))
        return self.final(initial_state) if callable(self.final) else self.final


def _failure_text(step_name, failed, error):
    return (
        f"Error in SubgraphStep '{step_name}' during subgraph execution. Failed step: {failed}. "
        f"Error type: {type(error).__name__}. Original error: {error}"
    )


# --- construction -------------------------------------------------------------------------------


def test_class_layout_and_package_export():
    import zorvik_pipeline.steps as steps

    assert SubgraphStep.__bases__ == (BasePipelineStep, HasInputsMixin)
    assert steps.SubgraphStep is SubgraphStep


def test_positional_arguments_and_fields():
    child = FakeChild()
    input_map, output_map, runtime_map, fixed = {"q": "user_query"}, {"response": "a"}, {"t": "temp"}, {"k": 1}

    step = SubgraphStep("sub", child, input_map, output_map, runtime_map, fixed, RetryConfig(max_retries=2))

    assert list(vars(step)) == [*INPUT_STEP_FIELDS, "subgraph", "output_state_map"]
    assert step.name == "sub" and step.subgraph is child and step.retry_policy.max_attempts == 3
    assert step.input_state_map is input_map and step.output_state_map is output_map
    assert step.runtime_config_map is runtime_map and step.fixed_args is fixed
    assert type(step.error_handler) is RaiseStepErrorHandler


def test_defaults_and_no_error_handler_parameter():
    step = SubgraphStep("sub", FakeChild())

    assert (step.input_state_map, step.runtime_config_map, step.fixed_args) == ({}, {}, {})
    assert step.output_state_map is None and step.retry_policy is None
    with pytest.raises(TypeError):
        SubgraphStep("sub", FakeChild(), error_handler=KeepStepErrorHandler())


def test_node_carries_the_retry_policy(recording_graph):
    step = SubgraphStep("sub", FakeChild(), retry_config=RetryConfig(max_retries=1))

    assert step.add_to_graph(recording_graph, ["__start__"]) == ["sub"]
    assert recording_graph.node_kwargs("sub")["retry_policy"] is step.retry_policy


# --- the child's initial state -------------------------------------------------------------------


STATE = {"q": "from state", "shared": "state", "everywhere": "state"}
CONFIGURABLE = {"shared": "config", "everywhere": "config", "c": 1}
FIXED = {"everywhere": "fixed"}


@pytest.mark.parametrize(
    ("input_map", "runtime_map", "expected"),
    [
        pytest.param(None, None, {"q": "from state", "shared": "config", "everywhere": "fixed", "c": 1}, id="no-maps"),
        pytest.param(
            {"query": "q", "gone": "absent"},
            None,
            {"query": "from state", "shared": "config", "everywhere": "fixed", "c": 1},
            id="input-map",
        ),
        pytest.param(
            None,
            {"temp": "c", "nothing": "absent"},
            {"q": "from state", "shared": "state", "everywhere": "fixed", "temp": 1, "nothing": None},
            id="runtime-map",
        ),
        pytest.param(
            {"query": "q"}, {"temp": "c"}, {"query": "from state", "temp": 1, "everywhere": "fixed"}, id="both-maps"
        ),
    ],
)
def test_initial_state_of_the_child(input_map, runtime_map, expected):
    child = FakeChild(final={})
    state, configurable = dict(STATE), dict(CONFIGURABLE)
    step = SubgraphStep("sub", child, input_map, runtime_config_map=runtime_map, fixed_args=dict(FIXED))

    run_step(step, state, {"configurable": configurable})

    ((initial, config),) = child.calls
    assert initial == expected
    # The child runs with the user configuration itself; nothing the step adds reaches the caller's mappings.
    assert config is configurable
    assert state == STATE and configurable == CONFIGURABLE


def test_model_state_is_dumped_for_the_child():
    child = FakeChild(final={})
    state = RAGStateModel(user_query="q", context="c")

    run_step(SubgraphStep("sub", child), state)

    ((initial, _),) = child.calls
    assert initial == state.model_dump()


def test_configuration_without_configurable_fails_before_the_child_runs():
    child = FakeChild(final={})
    step = SubgraphStep("sub", child)

    with pytest.raises(RuntimeError) as excinfo:
        asyncio.run(step.execute_direct({"q": 1}, {}))

    assert child.calls == []
    assert isinstance(excinfo.value.__cause__, KeyError)
    assert str(excinfo.value).startswith(
        "Error in SubgraphStep 'sub' during subgraph execution. Failed step: unknown. Error type: KeyError"
    )


# --- the update for the parent -------------------------------------------------------------------


@pytest.mark.parametrize("output_map", [None, {}], ids=["none", "empty"])
def test_without_output_map_the_update_is_the_childs_final_state(output_map):
    final = {"response": "r", "extra": 1}

    assert run_step(SubgraphStep("sub", FakeChild(final=final), output_state_map=output_map), {}) is final
    assert run_step(SubgraphStep("sub", FakeChild(final=None), output_state_map=output_map), {}) is None


def test_output_map_reads_child_keys_into_parent_keys():
    step = SubgraphStep(
        "sub",
        FakeChild(final={"response": "r", "unmapped": 2}),
        output_state_map={"answer": "response", "copy": "response", "lost": "missing"},
    )

    assert run_step(step, {}) == {"answer": "r", "copy": "r", "lost": None}


def test_output_map_needs_a_final_state_that_answers_get():
    step = SubgraphStep("sub", FakeChild(final=RAGStateModel(user_query="q")), output_state_map={"a": "user_query"})

    with pytest.raises(AttributeError):
        run_step(step, {})


# --- with real child pipelines -------------------------------------------------------------------


def test_child_pipeline_runs_inside_a_parent_graph(make_step):
    seen = []
    inner = make_step(
        "inner", update=lambda state, config: seen.append(dict(state)) or {"response": state["user_query"].upper()}
    )
    child = Pipeline([inner], name="child")
    parent = Pipeline([SubgraphStep("sub", child, {"user_query": "user_query"}, {"context": "response"})])

    final = asyncio.run(parent.invoke({"user_query": "hi"}, {"tenant": "t1"}))

    assert final == {"user_query": "hi", "context": "HI"}
    # No runtime map: the user configuration entered the child's state too (keys outside RAGState are dropped).
    assert seen == [{"user_query": "hi"}]
    assert inner.calls[0][1]["configurable"]["tenant"] == "t1"


def test_child_without_steps_returns_the_initial_state_built_for_it(caplog):
    step = SubgraphStep("sub", Pipeline([]), fixed_args={"response": "fixed"})

    with caplog.at_level(logging.WARNING):
        update = run_step(step, {"user_query": "q"}, {"configurable": {"tenant": "t"}})

    assert update == {"user_query": "q", "tenant": "t", "response": "fixed"}
    assert "Pipeline has no steps, returning initial state unchanged." in caplog.text


def test_child_invoke_is_read_at_every_run_and_its_graph_kept(make_step):
    child = Pipeline([make_step("inner", update={"response": "real"})])
    step = SubgraphStep("sub", child)

    assert run_step(step, {"user_query": "q"})["response"] == "real"
    app = child._app

    async def replaced(initial_state, config=None):
        return {"response": "replaced"}

    child.invoke = replaced
    assert run_step(step, {"user_query": "q"}) == {"response": "replaced"}
    del child.invoke
    assert run_step(step, {"user_query": "q"})["response"] == "real"
    assert child._app is app


def test_one_step_serves_concurrent_runs(make_step):
    child = Pipeline([make_step("echo", update=lambda state, config: {"response": state["user_query"] * 2})])
    parent = Pipeline([SubgraphStep("sub", child)])

    async def main():
        return await asyncio.gather(*(parent.invoke({"user_query": q}) for q in "abc"))

    assert [final["response"] for final in asyncio.run(main())] == ["aa", "bb", "cc"]


def test_nesting_three_levels_deep(make_step):
    leaf = make_step("leaf", update=lambda state, config: {"response": state["user_query"] + "!"})
    level3 = Pipeline([leaf])
    level2 = Pipeline([SubgraphStep("level3", level3)])
    level1 = Pipeline([SubgraphStep("level2", level2)])
    top = Pipeline([make_step("first"), SubgraphStep("level1", level1)])

    final = asyncio.run(top.invoke({"user_query": "deep"}, {"tenant": "t"}))

    assert final == {"user_query": "deep", "response": "deep!"}
    assert leaf.calls[0][1]["configurable"]["tenant"] == "t"


# --- LangGraph's own configuration stays with the parent ----------------------------------------


INTERNAL = ("checkpoint_id", "checkpoint_ns", "checkpoint_map")


def _is_internal(key):
    return key.startswith("__pregel_") or key in INTERNAL


def test_node_configuration_reaches_the_child_without_langgraphs_entries():
    child = FakeChild(final={})
    parent = Pipeline([SubgraphStep("sub", child)])
    parent_seen = []

    original = SubgraphStep.execute

    async def spy(self, state, config):
        parent_seen.append(dict(config["configurable"]))
        return await original(self, state, config)

    step = parent.steps[0]
    step.execute = spy.__get__(step)

    asyncio.run(parent.invoke({"user_query": "q"}, {"tenant": "t"}))

    # LangGraph did hand the node its own entries; none of them went on.
    assert any(_is_internal(key) for key in parent_seen[0])
    ((initial, config),) = child.calls
    assert config == {"tenant": "t"}
    assert initial == {"user_query": "q", "tenant": "t"}


def test_runtime_map_reads_from_the_same_cleaned_configuration():
    child = FakeChild(final={})
    step = SubgraphStep("sub", child, runtime_config_map={"ns": "checkpoint_ns", "t": "tenant"})
    configurable = {"tenant": "t", "checkpoint_ns": "parent:1", "__pregel_runtime": object()}

    run_step(step, {}, {"configurable": configurable, "recursion_limit": 5})

    ((initial, config),) = child.calls
    assert initial == {"ns": None, "t": "t"}
    assert config == {"tenant": "t"}
    assert "checkpoint_ns" in configurable  # the caller's mapping is left alone


def test_child_with_a_cache_store_runs_and_caches_inside_a_graph(make_step):
    inner = make_step("inner", update=lambda state, config: {"response": "answer to " + state["user_query"]})
    child = Pipeline([inner], name="cached_child", cache_store=InMemoryCache())
    parent = Pipeline([SubgraphStep("sub", child)])

    async def main():
        return [await parent.invoke({"user_query": "q"}, {"tenant": "t"}) for _ in range(2)]

    first, second = asyncio.run(main())

    assert first == second == {"user_query": "q", "response": "answer to q"}
    assert len(inner.calls) == 1


def test_two_children_run_concurrently_inside_a_squashed_parallel(make_step):
    from zorvik_pipeline.steps import parallel

    both_started = asyncio.Event()
    started = []

    def child(key, cache_store=None):
        async def work(state, config):
            started.append(key)
            if len(started) == 2:
                both_started.set()
            await asyncio.wait_for(both_started.wait(), 5)  # each waits for the other: truly concurrent
            return {key: f"{key} for {state['user_query']}"}

        step = make_step(f"inner_{key}", update=None)
        step.execute = work
        return Pipeline([step], cache_store=cache_store)

    fan = parallel(
        [
            SubgraphStep("left", child("context"), output_state_map={"context": "context"}),
            SubgraphStep("right", child("response", InMemoryCache()), output_state_map={"response": "response"}),
        ],
        name="fan",
    )
    parent = Pipeline([fan])

    final = asyncio.run(parent.invoke({"user_query": "q"}, {"tenant": "t"}))

    assert final == {"user_query": "q", "context": "context for q", "response": "response for q"}
    assert sorted(started) == ["context", "response"]


def test_child_applies_its_own_configuration_checks(make_step):
    never = make_step("never")
    step = SubgraphStep("sub", Pipeline([never]))

    with pytest.raises(RuntimeError) as excinfo:
        asyncio.run(step.execute_direct({}, {"configurable": {"langgraph_step": 1}}))

    cause = excinfo.value.__cause__
    assert type(cause) is ValueError
    assert str(cause) == "User-defined config cannot have 'langgraph_' prefix: ['langgraph_step']"
    assert str(excinfo.value) == _failure_text("sub", "unknown", cause)
    assert never.calls == []


# --- failures name the child step ----------------------------------------------------------------


def test_failing_child_step_is_named(make_step):
    boom = ValueError("boom")
    child = Pipeline([make_step("fine"), make_step("bad", error=boom), make_step("never")])
    parent = Pipeline([SubgraphStep("sub", child)])

    with pytest.raises(RuntimeError) as excinfo:
        asyncio.run(parent.invoke({"user_query": "q"}))

    handled = excinfo.value.__cause__  # raised by the subgraph step's handler
    child_error = handled.__cause__  # the child's "Error executing pipeline: ..."
    assert str(excinfo.value) == f"Error executing pipeline: {handled}"
    assert str(child_error).startswith(
        "Error executing pipeline: Error in ScriptedStep 'bad' during execution. Error type: ValueError."
    )
    assert str(handled) == _failure_text("sub", "bad", child_error)


def test_outer_step_names_the_nested_subgraph_step(make_step):
    innermost = Pipeline([make_step("leaf", error=ValueError("deep failure"))])
    middle = Pipeline([make_step("before"), SubgraphStep("inner_sub", innermost)])
    handler = CollectingHandler()
    outer = SubgraphStep("outer_sub", middle)
    outer.error_handler = handler

    asyncio.run(outer.execute_direct({"user_query": "q"}, {"configurable": {}}))

    (context,) = handler.contexts
    assert context.additional_context.startswith("Failed step: inner_sub. Error type: RuntimeError.")
    assert context.operation == "subgraph execution" and context.step_name == "outer_sub"


def test_failure_context_receives_the_model_state(make_step):
    handler = CollectingHandler()
    step = SubgraphStep("sub", Pipeline([make_step("bad", error=ValueError("x"))]))
    step.error_handler = handler
    state = RAGStateModel(user_query="q")

    assert asyncio.run(step.execute_direct(state, {"configurable": {}})) is None

    (context,) = handler.contexts
    assert context.state is state
    assert context.step_type == "SubgraphStep"


CHILD_NAMES = ["a", "b"]


@pytest.mark.parametrize(
    ("message", "found"),
    [
        pytest.param("Error in ScriptedStep 'b' during execution", "b", id="context-text"),
        pytest.param("Error in X 'grandchild' ... then Error in ScriptedStep 'a'", "a", id="grandchild-first"),
        pytest.param("Error in SomeType: 'b' happened", "b", id="colon-after-type"),
        pytest.param('Error in SomeType "a"', "a", id="double-quotes"),
        pytest.param("Error in SomeType 'a\"", "a", id="mixed-quotes"),
        pytest.param("Error in SomeType 'A'", None, id="case-matters"),
        pytest.param("Error in ParentStep 'outer' and Error in X 'other'", None, id="no-child-named"),
        pytest.param("Error in Some Type 'a'", None, id="type-with-a-space"),
        pytest.param("no failure text at all", None, id="no-match"),
    ],
)
def test_failed_step_search_in_a_message(message, found):
    step = SubgraphStep("sub", FakeChild(steps=[SubgraphStep(name, FakeChild()) for name in CHILD_NAMES]))

    assert step._find_failed_step_in_error_message(message) == found


def _chained(own, cause=None, cause_of_cause=None):
    error = RuntimeError(own)
    if cause is not None:
        error.__cause__ = ValueError(cause)
        if cause_of_cause is not None:
            error.__cause__.__cause__ = KeyError(cause_of_cause)
    return error


@pytest.mark.parametrize(
    ("error", "found"),
    [
        pytest.param(_chained("Error in T 'a'", "Error in T 'b'"), "a", id="own-text-first"),
        pytest.param(_chained("Error in T 'x'", "Error in T 'b'"), "b", id="then-the-cause"),
        pytest.param(_chained("nothing", "nothing", "Error in T 'b'"), "b", id="then-the-report"),
        pytest.param(_chained("nothing", "nothing", "nothing"), None, id="nowhere"),
    ],
)
def test_failed_step_search_order(error, found):
    step = SubgraphStep("sub", FakeChild(steps=[SubgraphStep(name, FakeChild()) for name in CHILD_NAMES]))

    assert step._find_failed_step(error) == found
    assert step._find_failed_step_in_cause(RuntimeError("no cause")) is None
    expected = "unknown" if found is None else found
    assert step._get_error_context(error, {}).additional_context.startswith(f"Failed step: {expected}. ")


# --- Mermaid -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("names", "lines"),
    [
        pytest.param([], [], id="no-steps"),
        pytest.param(["one"], ["    one"], id="one-step"),
        pytest.param(["a", "b", "c"], ["    a", "    b", "    c", "    a --> b", "    b --> c"], id="three-steps"),
    ],
)
def test_diagram_is_the_childs_chain_as_a_block(make_step, names, lines):
    step = SubgraphStep("sub", Pipeline([make_step(name) for name in names]))

    assert step.get_mermaid_diagram() == "\n".join(["graph TD;", "subgraph sub", *lines, "end"])


def test_diagram_draws_nested_blocks_after_its_own(make_step):
    inner = SubgraphStep("inner", Pipeline([make_step("x"), make_step("y")]))
    outer = SubgraphStep("outer", Pipeline([make_step("first"), inner]))

    assert outer.get_mermaid_diagram() == "\n".join(
        [
            "graph TD;",
            "subgraph outer",
            "    first",
            "    inner",
            "    first --> inner",
            "end",
            "subgraph inner",
            "    x",
            "    y",
            "    x --> y",
            "end",
        ]
    )
    pipeline_diagram = Pipeline([outer]).get_mermaid_diagram()
    assert pipeline_diagram.endswith(
        "\nsubgraph outer\n    first\n    inner\n    first --> inner\nend\nsubgraph inner\n"
        "    x\n    y\n    x --> y\nend"
    )
    assert pipeline_diagram.count("graph TD;") == 1


def test_failure_in_a_branch_of_the_child_names_no_step(make_step):
    from zorvik_pipeline.steps import if_else

    branch = make_step("in_branch", error=ValueError("x"))
    child = Pipeline([make_step("first"), if_else(lambda state: True, branch, make_step("other"), name="choose")])
    handler = CollectingHandler()
    step = SubgraphStep("sub", child)
    step.error_handler = handler

    asyncio.run(step.execute_direct({"user_query": "q"}, {"configurable": {}}))

    # The branch step is a node of the child's graph, but not one of the child's own steps.
    (context,) = handler.contexts
    assert "Error in ScriptedStep 'in_branch'" in str(context.exception)
    assert context.additional_context.startswith("Failed step: unknown. ")
