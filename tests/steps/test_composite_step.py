"""Tests for ``BaseCompositeStep``: entry node then children, diagram assembly and failure description."""

import pytest
from langgraph.graph import START
from langgraph.types import RetryPolicy

from zorvik_core.utils.retry import RetryConfig
from zorvik_pipeline.steps.composite_step import BaseCompositeStep
from zorvik_pipeline.utils.error_handling import ErrorContext

from helpers import DrawingStep


class Composite(BaseCompositeStep):
    """A concrete composite that records how it is asked to wire its children."""

    def __init__(self, name, children=(), exits=None, **kwargs):
        super().__init__(name, **kwargs)
        self.children = list(children)
        self.exits = ["exit"] if exits is None else exits
        self.children_calls = []

    async def execute(self, state, config):
        return None

    def _get_child_steps(self):
        return self.children

    def _get_base_diagram(self):
        return "graph TD;\nsubgraph " + self.name + "\nend"

    def _add_children_to_graph(self, graph, previous_endpoints, retry_policy):
        self.children_calls.append((previous_endpoints, retry_policy))
        return self.exits


def test_is_abstract_until_all_four_operations_exist():
    with pytest.raises(TypeError):
        BaseCompositeStep("c")

    class NoChildren(BaseCompositeStep):
        async def execute(self, state, config):
            return None

        def _get_base_diagram(self):
            return ""

        def _add_children_to_graph(self, graph, previous_endpoints, retry_policy):
            return []

    with pytest.raises(TypeError):
        NoChildren("c")


@pytest.mark.parametrize(
    "call",
    [
        lambda s: BaseCompositeStep._get_child_steps(s),
        lambda s: BaseCompositeStep._get_base_diagram(s),
        lambda s: BaseCompositeStep._add_children_to_graph(s, None, [], None),
    ],
    ids=["child-steps", "base-diagram", "add-children"],
)
def test_abstract_bodies_raise_bare_not_implemented(call):
    with pytest.raises(NotImplementedError) as info:
        call(Composite("c"))
    assert info.value.args == ()


def test_constructor_sets_the_step_base_fields():
    step = Composite("c", retry_config=RetryConfig(max_retries=2))

    assert step.name == "c"
    assert isinstance(step.retry_policy, RetryPolicy)
    assert type(step.error_handler).__name__ == "RaiseStepErrorHandler"


PASSED = RetryPolicy(max_attempts=7)


@pytest.mark.parametrize(
    ("own", "passed", "expected"),
    [
        pytest.param(True, PASSED, "passed", id="passed-wins"),
        pytest.param(True, None, "own", id="own-when-none-passed"),
        pytest.param(False, None, None, id="neither"),
    ],
)
def test_effective_policy_goes_to_entry_node_and_children(recording_graph, own, passed, expected):
    step = Composite("c", retry_config=RetryConfig(max_retries=1) if own else None)
    expected = {"passed": PASSED, "own": step.retry_policy, None: None}[expected]
    previous = [START, "x"]
    recording_graph.add_node("x", lambda s: s)

    exits = step.add_to_graph(recording_graph, previous, passed)

    assert exits is step.exits
    assert recording_graph.node_kwargs("c")["retry_policy"] == expected
    assert recording_graph.edge_calls() == [(START, "c"), ("x", "c")]
    ((children_endpoints, children_policy),) = step.children_calls
    assert children_endpoints == ["c"] and children_endpoints is not previous
    assert children_policy == expected


def test_no_previous_endpoints_adds_the_entry_node_without_edges(recording_graph):
    Composite("c").add_to_graph(recording_graph, [])

    assert "c" in recording_graph.nodes
    assert recording_graph.edge_calls() == []


@pytest.mark.parametrize(
    ("children", "expected"),
    [
        pytest.param([DrawingStep("a"), DrawingStep("b")], "graph TD;\nsubgraph c\nend", id="children-draw-nothing"),
        pytest.param(
            [DrawingStep("a", "graph TD;\nsubgraph a\n    x\nend"), DrawingStep("b")],
            "graph TD;\nsubgraph c\nend\nsubgraph a\n    x\nend",
            id="header-dropped",
        ),
        pytest.param(
            [DrawingStep("a", "p --> q"), DrawingStep("b", "r\ns")],
            "graph TD;\nsubgraph c\nend\np --> q\nr\ns",
            id="fragments-whole",
        ),
    ],
)
def test_diagram_is_own_structure_then_children(children, expected):
    step = Composite("c", children)

    assert step.get_mermaid_diagram() == expected
    assert step._get_child_diagrams() == expected.partition("\nend")[2].lstrip("\n")


@pytest.mark.parametrize(
    ("children", "error", "names", "failed"),
    [
        pytest.param([], ValueError("boom"), "[]", "unknown", id="no-children"),
        pytest.param(["a", "b", "a"], ValueError("in b"), "['a', 'b', 'a']", "b", id="duplicates-counted"),
        pytest.param(["ab", "a"], KeyError("a and ab"), "['ab', 'a']", "ab", id="first-in-list-wins"),
        pytest.param(["x"], RuntimeError("nothing"), "['x']", "unknown", id="none-named"),
        pytest.param(["", "x"], RuntimeError("x failed"), "['', 'x']", "unknown", id="empty-name-first"),
    ],
)
def test_error_context_names_children_and_the_failed_one(children, error, names, failed):
    step = Composite("comp", [DrawingStep(n) for n in children])
    state = {"k": 1}

    context = step._get_error_context(error, state)

    assert isinstance(context, ErrorContext)
    assert context.exception is error and context.state is state
    assert (context.step_name, context.step_type, context.operation) == ("comp", "Composite", "execution")
    total = len(children)
    assert context.additional_context == (
        f"Child steps: {names}. Total child steps: {total}. Failed step: {failed}. "
        f"Error type: {type(error).__name__}. Original error: {error}"
    )
    assert str(context).startswith("Error in Composite 'comp' during execution. Child steps: ")


def test_failed_child_is_looked_up_through_the_instance():
    class Picky(Composite):
        def _identify_failed_child_step(self, exception, child_steps):
            return child_steps[-1].name

    context = Picky("p", [DrawingStep("a"), DrawingStep("b")])._get_error_context(ValueError("a"), {})

    assert "Failed step: b." in context.additional_context
