"""Functions with C++ bodies seen as Python functions: introspection, binding, and LangGraph's use."""

import asyncio
import ctypes
import functools
import gc
import inspect
import operator
import types
import weakref
from typing import Annotated, TypedDict

import pytest
from langgraph.graph import END, START, StateGraph

from zorvik_pipeline.pipeline.pipeline import Pipeline
from zorvik_pipeline.steps._func import parallel, transform
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep
from zorvik_pipeline.utils.async_utils import execute_callable
from zorvik_pipeline.utils.step_execution import execute_sequential_steps

STEP_MODULE = "zorvik_pipeline.steps.pipeline_step"


class ReducerState(TypedDict, total=False):
    log: Annotated[list[str], operator.add]
    x: int


def _squashed_parallel_with_reducers():
    """A squashed parallel step wired into a graph with a reducer key, and its node's action: a
    closure over the step's guarded execution and the graph's channels."""
    branches = [transform(lambda d: ["a"], ["x"], "log", name="a"), transform(lambda d: ["b"], ["x"], "log", name="b")]
    step = parallel(branches, name="par")
    pipeline = Pipeline([step], state_type=ReducerState)
    return step, pipeline.graph.nodes["par"].runnable.afunc


class RecordingStep(BasePipelineStep):
    def __init__(self, name):
        super().__init__(name)
        self.calls = []

    async def execute(self, state, config):
        self.calls.append((state, config))
        await asyncio.sleep(0)
        return {"response": state["user_query"].upper()}


@pytest.fixture
def step():
    return RecordingStep("recorder")


# subject id -> (getter, is coroutine function, signature, __name__, __qualname__, __module__)
SUBJECTS = {
    "bound-coroutine-method": (
        lambda step: step._execute_with_error_handling,
        True,
        "(state, config)",
        "_execute_with_error_handling",
        "BasePipelineStep._execute_with_error_handling",
        STEP_MODULE,
    ),
    "bound-direct-execution": (
        lambda step: step.execute_direct,
        True,
        "(state, config)",
        "execute_direct",
        "BasePipelineStep.execute_direct",
        STEP_MODULE,
    ),
    "class-attribute": (
        lambda step: BasePipelineStep._execute_with_error_handling,
        True,
        "(self, state, config)",
        "_execute_with_error_handling",
        "BasePipelineStep._execute_with_error_handling",
        STEP_MODULE,
    ),
    "abstract-method": (
        lambda step: BasePipelineStep.execute,
        True,
        "(self, state, config)",
        "execute",
        "BasePipelineStep.execute",
        STEP_MODULE,
    ),
    "module-function": (
        lambda step: execute_callable,
        True,
        "(func, *args, **kwargs)",
        "execute_callable",
        "execute_callable",
        "zorvik_pipeline.utils.async_utils",
    ),
    "module-function-cpp-awaiting-cpp": (
        lambda step: execute_sequential_steps,
        True,
        "(steps, state, config)",
        "execute_sequential_steps",
        "execute_sequential_steps",
        "zorvik_pipeline.utils.step_execution",
    ),
    "closure-over-several-values": (
        lambda step: _squashed_parallel_with_reducers()[1],
        True,
        "(state, config)",
        "node_with_reducers",
        "node_with_reducers",
        STEP_MODULE,
    ),
    "plain-method-no-arguments": (
        lambda step: step.get_mermaid_diagram,
        False,
        "()",
        "get_mermaid_diagram",
        "BasePipelineStep.get_mermaid_diagram",
        STEP_MODULE,
    ),
    "plain-method-with-default": (
        lambda step: step.add_to_graph,
        False,
        "(graph, previous_endpoints, retry_policy=None)",
        "add_to_graph",
        "BasePipelineStep.add_to_graph",
        STEP_MODULE,
    ),
}


@pytest.mark.parametrize("subject", list(SUBJECTS))
def test_introspection(step, subject):
    get, is_coroutine_function, signature, name, qualname, module = SUBJECTS[subject]
    func = get(step)

    assert inspect.iscoroutinefunction(func) is is_coroutine_function
    assert asyncio.iscoroutinefunction(func) is is_coroutine_function
    assert str(inspect.signature(func)) == signature
    assert (func.__name__, func.__qualname__, func.__module__) == (name, qualname, module)
    assert isinstance(func.__doc__, str) and func.__doc__
    underlying = getattr(func, "__func__", func)
    assert type(underlying).__name__ == "cpp_function"
    assert type(underlying).__module__ == "zorvik_pipeline"
    assert repr(underlying).startswith(f"<function {qualname} at 0x")


def test_methods_bind_like_python_functions(step):
    raw = BasePipelineStep.__dict__["_execute_with_error_handling"]
    bound = step._execute_with_error_handling

    assert type(BasePipelineStep.__dict__["execute"]).__name__ == "cpp_function"
    assert type(bound) is types.MethodType
    assert bound.__func__ is raw and bound.__self__ is step
    assert BasePipelineStep._execute_with_error_handling is raw
    assert inspect.ismethod(bound) and not inspect.ismethod(raw)
    assert weakref.ref(raw)() is raw


def test_abstract_marker():
    assert BasePipelineStep.execute.__isabstractmethod__ is True
    assert BasePipelineStep.__abstractmethods__ == frozenset({"execute"})
    assert not getattr(BasePipelineStep._execute_with_error_handling, "__isabstractmethod__", False)


def test_closure_is_collected_in_a_cycle_through_its_captured_values():
    step, action = _squashed_parallel_with_reducers()
    # step -> action -> its captured values -> the step's bound guarded execution -> step
    step.action = action
    step_alive, action_alive = weakref.ref(step), weakref.ref(action)
    del step, action
    gc.collect()

    assert step_alive() is None and action_alive() is None


def test_partial_of_a_coroutine_function_is_one():
    assert inspect.iscoroutinefunction(functools.partial(execute_callable, print))


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda step, state, config: step._execute_with_error_handling(state, config), id="positional"),
        pytest.param(
            lambda step, state, config: step._execute_with_error_handling(config=config, state=state), id="keywords"
        ),
        pytest.param(
            lambda step, state, config: BasePipelineStep._execute_with_error_handling(step, state, config),
            id="through-the-class",
        ),
        pytest.param(
            lambda step, state, config: BasePipelineStep._execute_with_error_handling(
                self=step, state=state, config=config
            ),
            id="self-by-keyword",
        ),
    ],
)
def test_calls_bind_arguments_to_the_right_parameters(step, call):
    state, config = {"user_query": "q"}, {"configurable": {}}

    assert asyncio.run(call(step, state, config)) == {"response": "Q"}
    ((seen_state, seen_config),) = step.calls
    assert seen_state is state and seen_config is config


def _python_twin(func):
    """A Python function with the same signature and qualified name, to learn Python's own wording."""
    underlying = getattr(func, "__func__", func)
    namespace = {}
    exec(f"def twin{inspect.signature(underlying)}: pass", namespace)
    twin = namespace["twin"]
    twin.__qualname__ = underlying.__qualname__
    return types.MethodType(twin, func.__self__) if inspect.ismethod(func) else twin


@pytest.mark.parametrize(
    ("get", "args", "kwargs", "expected"),
    [
        pytest.param(
            lambda step: step._execute_with_error_handling,
            (),
            {},
            "missing 2 required positional arguments: 'state' and 'config'",
            id="missing-two",
        ),
        pytest.param(
            lambda step: step._execute_with_error_handling,
            ({},),
            {},
            "missing 1 required positional argument: 'config'",
            id="missing-one",
        ),
        pytest.param(
            lambda step: BasePipelineStep._execute_with_error_handling,
            (),
            {},
            "missing 3 required positional arguments: 'self', 'state', and 'config'",
            id="missing-three-unbound",
        ),
        pytest.param(
            lambda step: step._execute_with_error_handling,
            ({}, {}),
            {"user": "x"},
            "got an unexpected keyword argument 'user'",
            id="unexpected-keyword",
        ),
        pytest.param(
            lambda step: step._execute_with_error_handling,
            ({}, {}, {}),
            {},
            "takes 3 positional arguments but 4 were given",
            id="too-many-positional",
        ),
        pytest.param(
            lambda step: step._execute_with_error_handling,
            ({},),
            {"state": {}},
            "got multiple values for argument 'state'",
            id="multiple-values",
        ),
        pytest.param(
            lambda step: execute_callable,
            (print,),
            {"func": print},
            "got multiple values for argument 'func'",
            id="multiple-values-module-function",
        ),
        pytest.param(
            lambda step: execute_callable, (), {}, "missing 1 required positional argument: 'func'", id="no-callable"
        ),
        pytest.param(
            lambda step: step.get_mermaid_diagram,
            (1,),
            {},
            "takes 1 positional argument but 2 were given",
            id="too-many-plain-method",
        ),
        pytest.param(
            lambda step: step.add_to_graph,
            ("graph", [], None, "extra"),
            {},
            "takes from 3 to 4 positional arguments but 5 were given",
            id="too-many-with-a-default",
        ),
        pytest.param(
            lambda step: step._execute_with_error_handling,
            ({}, {}, {}),
            {"user": "x"},
            "got an unexpected keyword argument 'user'",
            id="keyword-error-reported-first",
        ),
    ],
)
def test_binding_errors_read_like_python(step, get, args, kwargs, expected):
    func = get(step)
    with pytest.raises(TypeError) as ours:
        func(*args, **kwargs)
    with pytest.raises(TypeError) as pythons:
        _python_twin(func)(*args, **kwargs)

    assert str(pythons.value) == f"{func.__qualname__}() {expected}"
    assert str(ours.value) == str(pythons.value)


class GraphState(TypedDict):
    user_query: str
    response: str


@pytest.mark.parametrize("action", ["_execute_with_error_handling", "execute_direct"])
def test_bound_coroutine_method_as_a_langgraph_node(step, action):
    graph = StateGraph(GraphState)
    graph.add_node("recorder", getattr(step, action))
    graph.add_edge(START, "recorder")
    graph.add_edge("recorder", END)
    app = graph.compile()

    result = asyncio.run(app.ainvoke({"user_query": "what is rag?"}, config={"configurable": {"top_k": 3}}))

    assert result == {"user_query": "what is rag?", "response": "WHAT IS RAG?"}
    ((state, config),) = step.calls
    assert state == {"user_query": "what is rag?"}
    # LangGraph saw a "config" parameter in the signature and handed the run configuration over.
    assert "configurable" in config
    assert config["configurable"]["top_k"] == 3


def _vectorcall(func, args, kwnames=()):
    """Calls ``func`` as the interpreter and LangGraph do: ``args`` holds the positional values, then
    one value per name in ``kwnames`` (which, unlike a call written in Python, may repeat a name)."""
    call = ctypes.pythonapi.PyObject_Vectorcall
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.py_object]
    values = (ctypes.py_object * max(1, len(args)))(*args)
    nargs = len(args) - len(kwnames)
    if not kwnames:
        call.argtypes[3] = ctypes.c_void_p
        return call(func, values, nargs, None)
    return call(func, values, nargs, tuple(kwnames))


def _recording_twin(func):
    """A Python function with ``func``'s signature (defaults included) and qualified name that
    returns what it bound, by parameter name."""
    signature = inspect.signature(func)
    defaults = {f"_d{i}": p.default for i, p in enumerate(signature.parameters.values())}
    params = [
        p.name if p.default is inspect.Parameter.empty else f"{p.name}=_d{i}"
        for i, p in enumerate(signature.parameters.values())
    ]
    namespace = dict(defaults)
    names = ", ".join(f"{p!r}: {p}" for p in signature.parameters)
    exec(f"def twin({', '.join(params)}): return {{{names}}}", namespace)
    twin = namespace["twin"]
    twin.__qualname__ = func.__qualname__
    return twin


def _outcome(func, args, kwnames):
    try:
        return _vectorcall(func, args, kwnames)
    except TypeError as e:
        return str(e)


# A call giving its positional values first, then keywords that name the next parameters in order
# (how LangGraph calls a node action), binds on a short path; any other shape takes the general one.
# Either way the binding, and every error's wording, must be Python's own.
PIPELINE_INIT_CALLS = [
    pytest.param((), ("recursion_limit",), id="keyword-after-positionals-skips-defaults"),
    pytest.param((), ("state_type", "recursion_limit"), id="keywords-in-order"),
    pytest.param((), ("name", "recursion_limit"), id="keywords-out-of-order"),
    pytest.param((), (), id="defaults-only"),
    pytest.param(("state_type",), ("name",), id="positional-default-then-keyword"),
    pytest.param((), ("name", "name"), id="duplicate-keyword"),
    pytest.param((), ("recursion_limit", "recursion_limit"), id="duplicate-keyword-in-order"),
    pytest.param((), ("recursion_limit", "user"), id="unknown-keyword-after-a-match"),
    pytest.param((), ("user",), id="unknown-keyword"),
    pytest.param(("state_type",), ("state_type",), id="keyword-also-given-positionally"),
    pytest.param(("state_type",) + ("user",) * 5, ("name",), id="too-many-positional-with-a-keyword"),
]


@pytest.mark.parametrize(("extra", "kwnames"), PIPELINE_INIT_CALLS)
def test_keyword_calls_bind_like_python(extra, kwnames):
    from zorvik_pipeline.pipeline import Pipeline, RAGState

    values = {"state_type": RAGState, "recursion_limit": 12, "name": "named", "user": "x"}
    init = Pipeline.__init__
    twin = _recording_twin(init)
    steps = [RecordingStep("a")]
    pipeline = Pipeline.__new__(Pipeline)
    args = (pipeline, steps, *(values[k] for k in extra), *(values[k] for k in kwnames))

    expected = _outcome(twin, args, kwnames)
    got = _outcome(init, args, kwnames)

    if isinstance(expected, str):
        assert got == expected
        return
    assert got is None
    assert pipeline.steps is steps
    assert (pipeline.state_type, pipeline.recursion_limit, pipeline.name) == (
        expected["state_type"],
        expected["recursion_limit"],
        expected["name"],
    )


@pytest.mark.parametrize(
    ("args", "kwnames"),
    [
        pytest.param(("s", "c"), ("config",), id="config-by-keyword"),
        pytest.param(("c", "s"), ("config", "state"), id="both-by-keyword-reordered"),
        pytest.param(("s",), ("config",), id="config-missing"),
        pytest.param(("s", "c", "c2"), ("config", "config"), id="duplicate-config"),
        pytest.param(("s", "c", "c2"), ("config",), id="config-also-given-positionally"),
        pytest.param(("s", "x"), ("user",), id="unknown-keyword"),
    ],
)
def test_node_action_call_binds_like_python(step, args, kwnames):
    action = step._execute_with_error_handling
    twin = types.MethodType(_recording_twin(BasePipelineStep._execute_with_error_handling), step)
    real = {"s": {"user_query": "q"}, "c": {"configurable": {}}, "c2": {"configurable": {"x": 1}}, "x": 1}
    values = tuple(real[a] for a in args)

    expected = _outcome(twin, values, kwnames)
    got = _outcome(action, values, kwnames)

    if isinstance(expected, str):
        assert got == expected
        return
    assert asyncio.run(got) == {"response": "Q"}
    ((state, config),) = step.calls
    assert state is expected["state"] and config is expected["config"]
