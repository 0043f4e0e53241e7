"""Tests for turning a ``RetryConfig`` into LangGraph's node ``RetryPolicy``."""

import asyncio
import itertools
import types
from typing import TypedDict

import pytest
from langgraph.graph import END, START, StateGraph
from langgraph.types import RetryPolicy

from zorvik_core.utils.retry import RetryConfig
from zorvik_pipeline.utils.retry_converter import retry_config_to_langgraph_policy

_POLICY_FIELDS = ("initial_interval", "backoff_factor", "max_interval", "max_attempts", "jitter")


def _plain_config(**overrides):
    """A bare object with the configuration's fields, for values RetryConfig may refuse."""
    fields = {
        "max_retries": 3,
        "base_delay": 1.0,
        "exponential_base": 2.0,
        "max_delay": 10.0,
        "jitter": True,
        "retry_on_exceptions": (Exception,),
        "timeout": None,
    }
    fields.update(overrides)
    return types.SimpleNamespace(**fields)


def _fields(policy):
    return {name: getattr(policy, name) for name in _POLICY_FIELDS}


def _chain(*errors):
    """Link each error's ``__cause__`` to the next one and return the first."""
    for error, cause in itertools.pairwise(errors):
        error.__cause__ = cause
    return errors[0]


def test_no_config_gives_no_policy():
    assert retry_config_to_langgraph_policy(None) is None


@pytest.mark.parametrize(
    ("config", "expected"),
    [
        pytest.param(
            RetryConfig(max_retries=3, base_delay=1.0, exponential_base=2.0, max_delay=10.0, jitter=True),
            dict(initial_interval=1.0, backoff_factor=2.0, max_interval=10.0, max_attempts=4, jitter=True),
            id="three-retries",
        ),
        pytest.param(
            RetryConfig(max_retries=1, base_delay=0.5, exponential_base=3.0, max_delay=30.0, jitter=False),
            dict(initial_interval=0.5, backoff_factor=3.0, max_interval=30.0, max_attempts=2, jitter=False),
            id="one-retry-base-3",
        ),
        pytest.param(
            RetryConfig(max_retries=0, base_delay=2.0, exponential_base=2.0, max_delay=5.0, jitter=True),
            dict(initial_interval=2.0, backoff_factor=2.0, max_interval=5.0, max_attempts=1, jitter=True),
            id="zero-retries",
        ),
        pytest.param(
            _plain_config(max_retries=-1, base_delay=0.0, exponential_base=0.5, max_delay=0.0, jitter=False),
            dict(initial_interval=0.0, backoff_factor=0.5, max_interval=0.0, max_attempts=1, jitter=False),
            id="negative-retries",
        ),
        pytest.param(
            _plain_config(max_retries=-5),
            dict(initial_interval=1.0, backoff_factor=2.0, max_interval=10.0, max_attempts=1, jitter=True),
            id="very-negative-retries",
        ),
    ],
)
def test_fields_are_converted(config, expected):
    policy = retry_config_to_langgraph_policy(config)

    assert isinstance(policy, RetryPolicy)
    assert _fields(policy) == expected


def test_timeout_is_ignored():
    kwargs = dict(max_retries=2, base_delay=0.1, exponential_base=2.0, max_delay=1.0, jitter=False)
    with_timeout = retry_config_to_langgraph_policy(RetryConfig(timeout=5.0, **kwargs))
    without_timeout = retry_config_to_langgraph_policy(RetryConfig(**kwargs))

    assert _fields(with_timeout) == _fields(without_timeout)


def test_each_call_builds_a_new_policy():
    config = RetryConfig(max_retries=2)
    first = retry_config_to_langgraph_policy(config)
    second = retry_config_to_langgraph_policy(config)

    assert first is not second
    assert _fields(first) == _fields(second)


@pytest.mark.parametrize(
    ("retry_on_exceptions", "error", "expected"),
    [
        pytest.param((ConnectionError,), ConnectionError("reset"), True, id="direct-instance"),
        pytest.param((ConnectionError,), ConnectionRefusedError(), True, id="subclass"),
        pytest.param((ConnectionError, TimeoutError), TimeoutError(), True, id="second-class"),
        pytest.param(
            (ConnectionError,),
            _chain(RuntimeError("step failed"), ConnectionError("reset")),
            True,
            id="direct-cause",
        ),
        pytest.param(
            (ConnectionError,),
            _chain(RuntimeError("step failed"), ValueError("bad reply"), ConnectionResetError()),
            True,
            id="cause-depth-2",
        ),
        pytest.param((ConnectionError,), RuntimeError("step failed"), False, id="unrelated"),
        pytest.param(
            (ConnectionError,),
            _chain(RuntimeError("step failed"), ValueError("bad reply")),
            False,
            id="unrelated-cause",
        ),
        pytest.param((ValueError,), _chain(ConnectionError(), ValueError()), True, id="outer-unrelated"),
        pytest.param((Exception,), KeyError("query"), True, id="default-catch-all"),
    ],
)
def test_retry_on_matches_error_or_its_causes(retry_on_exceptions, error, expected):
    policy = retry_config_to_langgraph_policy(RetryConfig(retry_on_exceptions=retry_on_exceptions))

    assert callable(policy.retry_on)
    assert bool(policy.retry_on(error)) is expected


@pytest.mark.parametrize(
    ("error", "expected"),
    [
        (ConnectionError("reset"), True),
        (_chain(RuntimeError("step failed"), ConnectionError("reset")), True),
        (RuntimeError("step failed"), False),
    ],
    ids=["instance", "cause", "unrelated"],
)
def test_retry_on_single_class(error, expected):
    policy = retry_config_to_langgraph_policy(_plain_config(retry_on_exceptions=ConnectionError))

    assert bool(policy.retry_on(error)) is expected


def test_callable_retry_on_keeps_its_meaning():
    seen = []

    def should_retry(error):
        seen.append(error)
        return error.args == ("retry me",)

    policy = retry_config_to_langgraph_policy(_plain_config(retry_on_exceptions=should_retry))
    wanted = ValueError("retry me")
    unwanted = ValueError("give up")

    assert bool(policy.retry_on(wanted)) is True
    assert bool(policy.retry_on(unwanted)) is False
    assert seen[0] is wanted
    assert seen[-1] is unwanted


class _FlakyState(TypedDict):
    attempts: int
    result: str


def _connection_policy():
    return retry_config_to_langgraph_policy(
        RetryConfig(
            max_retries=3,
            base_delay=0.0,
            max_delay=0.0,
            jitter=False,
            retry_on_exceptions=(ConnectionError,),
        )
    )


def _run_single_node_graph(node):
    graph = StateGraph(_FlakyState)
    graph.add_node("flaky", node, retry_policy=_connection_policy())
    graph.add_edge(START, "flaky")
    graph.add_edge("flaky", END)
    return asyncio.run(graph.compile().ainvoke({"attempts": 0, "result": ""}))


def test_graph_node_retries_failures_caused_by_configured_error():
    calls = []

    async def flaky(state):
        calls.append(state["attempts"])
        if len(calls) < 3:
            raise RuntimeError("step failed") from ConnectionError("connection reset")
        return {"attempts": len(calls), "result": "ok"}

    final = _run_single_node_graph(flaky)

    assert final == {"attempts": 3, "result": "ok"}
    assert len(calls) == 3


def test_graph_node_gives_up_after_max_attempts():
    calls = []

    async def always_failing(state):
        calls.append(state["attempts"])
        raise RuntimeError("step failed") from ConnectionError("connection reset")

    with pytest.raises(RuntimeError, match="step failed"):
        _run_single_node_graph(always_failing)

    assert len(calls) == 4


def test_graph_node_does_not_retry_failure_without_matching_cause():
    calls = []

    async def broken(state):
        calls.append(state["attempts"])
        raise RuntimeError("step failed")

    with pytest.raises(RuntimeError, match="step failed"):
        _run_single_node_graph(broken)

    assert len(calls) == 1
