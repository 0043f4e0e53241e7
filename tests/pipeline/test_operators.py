"""Tests for the composition operators ``|``, ``<<`` and ``>>`` on pipelines and steps."""

import asyncio
import re
import subprocess
import sys
import textwrap
from types import SimpleNamespace
from typing import TypedDict

import pydantic
import pytest

from zorvik_datastore.cache import InMemoryCache
from zorvik_pipeline.pipeline import Pipeline, RAGState
from zorvik_pipeline.pipeline.states import RAGStateModel
from zorvik_pipeline.steps.subgraph_step import SubgraphStep

DIFFERENT_STATE_TYPES = "Cannot combine pipelines with different state types."


class QAState(TypedDict):
    question: str
    answer: str


class QAStateTwin(TypedDict):
    """Declares the same keys as ``QAState`` but is a different class."""

    question: str
    answer: str


class QAModel(pydantic.BaseModel):
    question: str
    answer: str = ""


class DerivedPipeline(Pipeline):
    pass


@pytest.fixture
def ops(make_step):
    """Steps a, b, c, s1, s2, s3 and pipelines p1 = [a, b], p2 = [c] (both built) and an empty seed pipeline."""
    ns = SimpleNamespace(**{name: make_step(name) for name in ["a", "b", "c", "s1", "s2", "s3"]})
    ns.p1 = Pipeline([ns.a, ns.b], state_type=QAState, recursion_limit=7, name="left")
    ns.p2 = Pipeline([ns.c], state_type=QAState, recursion_limit=9, name="right")
    ns.seed = Pipeline([], state_type=QAState, recursion_limit=5, name="seed")
    ns.p1.build_graph()
    ns.p2.build_graph()
    return ns


def _pipelines(ops):
    return [ops.p1, ops.p2, ops.seed]


def _snapshot(pipeline):
    return (
        id(pipeline.steps),
        list(pipeline.steps),
        pipeline._state_type,
        pipeline.recursion_limit,
        pipeline.name,
        id(pipeline._graph),
        id(pipeline._app),
    )


# --- results ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("combine", "steps", "state_type", "recursion_limit", "name"),
    [
        pytest.param(lambda o: o.p1 | o.p2, ["a", "b", "c"], QAState, 30, None, id="pipeline|pipeline"),
        pytest.param(lambda o: o.p1 | o.s1, ["a", "b", "s1"], QAState, 30, None, id="pipeline|step"),
        pytest.param(lambda o: o.p1 << o.s1, ["a", "b", "s1"], QAState, 7, "left", id="pipeline<<step"),
        pytest.param(lambda o: o.s1 | o.s2, ["s1", "s2"], RAGState, 30, None, id="step|step"),
        pytest.param(lambda o: o.s1 | o.p1, ["s1", "a", "b"], RAGState, 30, None, id="step|pipeline"),
        pytest.param(lambda o: o.s1 << o.s2, ["s1", "s2"], RAGState, 30, None, id="step<<step"),
        pytest.param(lambda o: o.s1 >> o.s2, ["s2", "s1"], RAGState, 30, None, id="step>>step"),
        pytest.param(lambda o: o.s1 | o.s2 | o.s3, ["s1", "s2", "s3"], RAGState, 30, None, id="step-chain"),
        pytest.param(lambda o: o.seed | o.s1 | o.s2, ["s1", "s2"], QAState, 30, None, id="empty-pipeline-sets-type"),
        pytest.param(lambda o: o.seed << o.s1 << o.s2, ["s1", "s2"], QAState, 5, "seed", id="append-chain-keeps-all"),
        pytest.param(lambda o: o.p1 | o.p1, ["a", "b", "a", "b"], QAState, 30, None, id="pipeline-with-itself"),
    ],
)
def test_operator_result(ops, combine, steps, state_type, recursion_limit, name):
    before = [_snapshot(p) for p in _pipelines(ops)]

    result = combine(ops)

    assert isinstance(result, Pipeline)
    assert result not in _pipelines(ops)
    # The very step objects, in order, in a list of the result's own.
    assert len(result.steps) == len(steps)
    assert all(got is getattr(ops, want) for got, want in zip(result.steps, steps))
    assert all(result.steps is not p.steps for p in _pipelines(ops))
    assert result.state_type is state_type
    assert result.recursion_limit == recursion_limit
    assert result.name == name
    assert (result._graph, result._app) == (None, None)
    assert [_snapshot(p) for p in _pipelines(ops)] == before


def test_result_does_not_follow_later_changes_of_an_operand(ops, make_step):
    result = ops.p1 | ops.s1

    ops.p1.steps.append(make_step("late"))
    ops.p1.recursion_limit = 99

    assert [s.name for s in result.steps] == ["a", "b", "s1"]
    assert result.recursion_limit == 30


def test_result_runs_as_an_ordinary_pipeline(make_step):
    first = make_step("first", update=lambda state, config: {"answer": state["question"] + "?"})
    second = make_step("second", update=lambda state, config: {"answer": state["answer"] + "!"})

    combined = Pipeline([], state_type=QAState) | first | second
    final = asyncio.run(combined.invoke({"question": "why"}))

    assert final == {"question": "why", "answer": "why?!"}


def test_derived_pipeline_counts_as_a_pipeline(ops):
    derived = DerivedPipeline([ops.c], state_type=QAState)

    assert [s.name for s in (ops.s1 | derived).steps] == ["s1", "c"]
    assert [s.name for s in (ops.p1 | derived).steps] == ["a", "b", "c"]


@pytest.mark.parametrize(
    "combine",
    [
        pytest.param(lambda o, cached: cached | o.p2, id="cached|pipeline"),
        pytest.param(lambda o, cached: o.p2 | cached, id="pipeline|cached"),
        pytest.param(lambda o, cached: cached | o.s1, id="cached|step"),
        pytest.param(lambda o, cached: cached << o.s1, id="cached<<step"),
        pytest.param(lambda o, cached: o.s1 | cached, id="step|cached"),
    ],
)
def test_result_carries_no_cache(ops, combine):
    cached = Pipeline([ops.s3], state_type=QAState, name="cached", cache_store=InMemoryCache())

    result = combine(ops, cached)

    assert "invoke" not in vars(result)
    assert "_original_invoke" not in vars(result)
    assert "invoke" in vars(cached)


def test_appended_pipeline_runs_uncached(make_step):
    step = make_step("answer", update=lambda state, config: {"answer": "ok"})
    cached = Pipeline([step], state_type=QAState, name="cached", cache_store=InMemoryCache())
    combined = cached << make_step("tail")

    async def main():
        await combined.invoke({"question": "q"})
        await combined.invoke({"question": "q"})

    asyncio.run(main())

    assert len(step.calls) == 2


def test_in_place_forms_make_new_pipelines(ops):
    alias = ops.p1
    alias |= ops.s1
    assert alias is not ops.p1

    alias = ops.p1
    alias <<= ops.s1
    assert alias is not ops.p1

    alias = ops.s1
    alias <<= ops.s2
    assert isinstance(alias, Pipeline) and [s.name for s in alias.steps] == ["s1", "s2"]

    assert [s.name for s in ops.p1.steps] == ["a", "b"]


# --- state types --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "other_type",
    [
        pytest.param(RAGState, id="default-state"),
        pytest.param(QAStateTwin, id="same-keys-other-class"),
        pytest.param(QAModel, id="model-class"),
    ],
)
@pytest.mark.parametrize("other_steps", [["c"], []], ids=["with-steps", "empty"])
def test_pipelines_of_different_state_types_cannot_be_chained(ops, other_type, other_steps):
    other = Pipeline([getattr(ops, n) for n in other_steps], state_type=other_type)

    with pytest.raises(ValueError) as excinfo:
        ops.p1 | other

    assert str(excinfo.value) == DIFFERENT_STATE_TYPES
    assert excinfo.value.__cause__ is None
    assert [s.name for s in ops.p1.steps] == ["a", "b"]


# --- other operands -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "combine",
    [
        pytest.param(lambda o: o.s1 | 3, id="step|number"),
        pytest.param(lambda o: o.s1 | "text", id="step|text"),
        pytest.param(lambda o: o.s1 | None, id="step|none"),
        pytest.param(lambda o: o.s1 | [o.s2], id="step|list"),
        pytest.param(lambda o: o.p1 | 3, id="pipeline|number"),
        pytest.param(lambda o: o.p1 | "text", id="pipeline|text"),
        pytest.param(lambda o: o.p1 | None, id="pipeline|none"),
    ],
)
def test_chaining_with_anything_else_gives_none(ops, combine):
    before = [_snapshot(p) for p in _pipelines(ops)]

    assert combine(ops) is None
    assert [_snapshot(p) for p in _pipelines(ops)] == before


@pytest.mark.parametrize(
    ("combine", "error"),
    [
        # No reflected forms: Python finds nothing to call on the right operand.
        pytest.param(lambda o: 3 | o.s1, TypeError, id="number|step"),
        pytest.param(lambda o: "text" | o.p1, TypeError, id="text|pipeline"),
        # The operand is taken as a pipeline and its state type is read.
        pytest.param(lambda o: o.s1 << 3, AttributeError, id="step<<number"),
        pytest.param(lambda o: o.s1 >> 3, AttributeError, id="step>>number"),
        pytest.param(lambda o: o.s1 >> "text", AttributeError, id="step>>text"),
        # The operand's own << is used; an int's gives NotImplemented and Python gives up.
        pytest.param(lambda o: o.p1 >> 3, TypeError, id="pipeline>>number"),
        pytest.param(lambda o: o.p1 >> "text", AttributeError, id="pipeline>>text-without-lshift"),
        pytest.param(lambda o: o.p1 >> object(), AttributeError, id="pipeline>>object-without-lshift"),
        # The subgraph builder is loaded, then the operand's state type is read.
        pytest.param(lambda o: o.p1 << 3, AttributeError, id="pipeline<<number"),
    ],
)
def test_other_operands_fail(ops, combine, error):
    before = [_snapshot(p) for p in _pipelines(ops)]

    with pytest.raises(error):
        combine(ops)

    assert [_snapshot(p) for p in _pipelines(ops)] == before


def test_pipeline_rshift_hands_itself_to_the_operands_lshift(ops):
    class Collector:
        def __init__(self):
            self.received = []

        def __lshift__(self, other):
            self.received.append(other)
            return "collected"

    collector = Collector()

    assert (ops.p1 >> collector) == "collected"
    assert collector.received == [ops.p1]


# --- nesting a pipeline -------------------------------------------------------------------------

GENERATED_SUBGRAPH_NAME = re.compile(r"Subgraph__[a-z0-9]{6}")


def _nested_child(step):
    assert type(step) is SubgraphStep
    return step.subgraph


@pytest.mark.parametrize(
    ("combine", "leading", "child", "state_type", "recursion_limit", "name"),
    [
        pytest.param(lambda o: o.p1 << o.p2, ["a", "b"], lambda o: o.p2, QAState, 7, "left", id="pipeline<<pipeline"),
        pytest.param(lambda o: o.p1 << o.p1, ["a", "b"], lambda o: o.p1, QAState, 7, "left", id="pipeline<<itself"),
        pytest.param(lambda o: o.p1 >> o.p2, ["c"], lambda o: o.p1, QAState, 9, "right", id="pipeline>>pipeline"),
        pytest.param(lambda o: o.p1 >> o.s1, ["s1"], lambda o: o.p1, QAState, 7, None, id="pipeline>>step"),
        pytest.param(lambda o: o.s1 << o.p1, ["s1"], lambda o: o.p1, QAState, 30, None, id="step<<pipeline"),
        pytest.param(lambda o: o.seed << o.p2, [], lambda o: o.p2, QAState, 5, "seed", id="empty<<pipeline"),
    ],
)
def test_nesting_forms(ops, combine, leading, child, state_type, recursion_limit, name):
    before = [_snapshot(p) for p in _pipelines(ops)]

    result = combine(ops)

    *front, nested = result.steps
    assert [s.name for s in front] == leading
    assert all(got is getattr(ops, want) for got, want in zip(front, leading))
    assert _nested_child(nested) is child(ops)
    assert nested.name == child(ops).name
    assert (result.state_type, result.recursion_limit, result.name) == (state_type, recursion_limit, name)
    assert (result._graph, result._app) == (None, None)
    assert [_snapshot(p) for p in _pipelines(ops)] == before


def test_step_rshift_pipeline_nests_the_step_in_a_pipeline_of_its_own(ops):
    result = ops.s1 >> ops.p1

    *front, nested = result.steps
    assert front == [ops.a, ops.b]
    inner = _nested_child(nested)
    assert inner not in _pipelines(ops)
    assert inner.steps == [ops.s1]
    assert (inner.state_type, inner.recursion_limit, inner.name) == (QAState, 30, None)
    assert GENERATED_SUBGRAPH_NAME.fullmatch(nested.name)
    assert (result.state_type, result.recursion_limit, result.name) == (QAState, 7, "left")


def test_pipeline_rshift_step_and_step_lshift_pipeline_differ_only_in_the_limit(ops):
    first, second = ops.p1 >> ops.s1, ops.s1 << ops.p1

    assert [s.name for s in first.steps][:1] == [s.name for s in second.steps][:1] == ["s1"]
    assert _nested_child(first.steps[1]) is _nested_child(second.steps[1]) is ops.p1
    assert first.state_type is second.state_type is QAState
    assert (first.recursion_limit, second.recursion_limit) == (7, 30)


def test_nested_step_maps_the_shared_keys_both_ways(ops):
    nested = (ops.p1 << ops.p2).steps[-1]

    assert nested.input_state_map == {"question": "question", "answer": "answer"}
    assert nested.output_state_map == nested.input_state_map
    assert nested.output_state_map is not nested.input_state_map
    assert (nested.runtime_config_map, nested.fixed_args, nested.retry_policy) == ({}, {}, None)


class DisjointState(TypedDict):
    other: str


class TenantModel(RAGStateModel):
    """Inherits every field of the model form of RAGState and adds one."""

    tenant: str = ""


class TenantState(RAGState, total=False):
    tenant: str


RAG_KEYS = set(RAGState.__annotations__)


@pytest.mark.parametrize(
    ("parent_type", "child_type", "keys"),
    [
        pytest.param(RAGState, RAGState, RAG_KEYS, id="same-type"),
        pytest.param(QAState, DisjointState, set(), id="no-shared-key"),
        pytest.param(RAGState, TenantModel, RAG_KEYS, id="child-model-inherits-fields"),
        pytest.param(TenantModel, RAGState, RAG_KEYS, id="parent-model-inherits-fields"),
        pytest.param(TenantModel, TenantState, RAG_KEYS | {"tenant"}, id="model-and-typeddict-subclasses"),
        pytest.param(QAModel, QAState, {"question", "answer"}, id="model-without-inheritance"),
    ],
)
def test_nested_step_maps_the_keys_both_state_types_declare(make_step, parent_type, child_type, keys):
    parent = Pipeline([make_step("p")], state_type=parent_type)
    child = Pipeline([make_step("c")], state_type=child_type)

    nested = (parent << child).steps[-1]

    assert type(nested.input_state_map) is dict and type(nested.output_state_map) is dict
    assert nested.input_state_map == {key: key for key in keys}
    assert nested.output_state_map == nested.input_state_map


def test_nested_names_repeat_for_a_named_pipeline_and_are_drawn_for_an_unnamed_one(ops):
    named = ops.seed << ops.p2 << ops.p2
    unnamed_child = Pipeline([ops.c], state_type=QAState)
    unnamed = ops.seed << unnamed_child << unnamed_child

    assert [s.name for s in named.steps] == ["right", "right"]
    first, second = (s.name for s in unnamed.steps)
    assert GENERATED_SUBGRAPH_NAME.fullmatch(first) and GENERATED_SUBGRAPH_NAME.fullmatch(second)


def test_nested_pipeline_runs_as_one_step(make_step):
    seen = []
    ask = make_step("ask", update=lambda state, config: {"question": state["question"] + "?"})
    answer = make_step(
        "answer", update=lambda state, config: seen.append(dict(state)) or {"answer": "re: " + state["question"]}
    )
    child = Pipeline([answer], state_type=QAState, name="child")

    for combined in (Pipeline([ask], state_type=QAState) << child, child >> ask):
        seen.clear()
        final = asyncio.run(combined.invoke({"question": "why"}))
        assert final == {"question": "why?", "answer": "re: why?"}
        assert seen == [{"question": "why?"}]


def test_nested_pipeline_keeps_its_cache(make_step):
    answer = make_step("answer", update=lambda state, config: {"answer": "ok"})
    cached = Pipeline([answer], state_type=QAState, name="cached", cache_store=InMemoryCache())
    combined = Pipeline([], state_type=QAState) << cached

    async def main():
        first = await combined.invoke({"question": "q"})
        second = await combined.invoke({"question": "q"})
        return first, second

    first, second = asyncio.run(main())

    assert first == second == {"question": "q", "answer": "ok"}
    assert len(answer.calls) == 1
    assert "invoke" not in vars(combined)
    assert _nested_child(combined.steps[0]) is cached


def test_nesting_a_pipeline_into_itself_makes_no_cycle(ops):
    result = ops.p1 << ops.p1

    assert [s.name for s in ops.p1.steps] == ["a", "b"]
    # Every shared key is mapped back, a key the child's final state lacks as None.
    assert asyncio.run(result.invoke({"question": "q"})) == {"question": "q", "answer": None}


def test_nesting_loads_the_subgraph_builder_when_used(ops, monkeypatch):
    from zorvik_pipeline.steps import _func

    calls = []
    real = _func.subgraph

    def recording(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(_func, "subgraph", recording)

    ops.p1 << ops.p2

    ((args, kwargs),) = calls
    assert args == (ops.p2,)
    assert sorted(kwargs) == ["input_state_map", "name", "output_state_map"]
    assert kwargs["name"] == "right"


# --- loading ------------------------------------------------------------------------------------


def test_step_operators_load_the_pipeline_class_when_used(tmp_path):
    script = textwrap.dedent(
        """
        import sys

        from zorvik_pipeline.steps.pipeline_step import BasePipelineStep


        class Step(BasePipelineStep):
            async def execute(self, state, config):
                return None


        first, second = Step("first"), Step("second")
        assert first | 3 is None
        combined = first | second
        assert "zorvik_pipeline.pipeline.pipeline" in sys.modules
        from zorvik_pipeline.pipeline.pipeline import Pipeline

        assert type(combined) is Pipeline
        assert combined.steps == [first, second]
        """
    )

    result = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True)

    assert result.returncode == 0, result.stderr
