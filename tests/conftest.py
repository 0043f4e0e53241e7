"""Shared fixtures: scripted steps written in Python and a graph builder that records its calls.

Steps and helpers that tests import by name (in parametrize tables, as base classes) are in ``helpers.py``.
"""

import asyncio
import functools
import inspect
from typing import TypedDict

import pytest


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem):
    """Runs ``async def`` tests on a fresh event loop of their own."""
    if not inspect.iscoroutinefunction(pyfuncitem.obj):
        return None
    args = {name: pyfuncitem.funcargs[name] for name in pyfuncitem._fixtureinfo.argnames}
    asyncio.run(pyfuncitem.obj(**args))
    return True


@functools.cache
def _scripted_step_class():
    # Imported lazily so that the tests of the sibling stand-ins do not depend on the library.
    from zorvik_pipeline.steps.pipeline_step import BasePipelineStep

    class ScriptedStep(BasePipelineStep):
        """A step whose ``execute`` records each call, then raises ``error`` or returns ``update``.

        ``update`` may be a callable ``(state, config) -> update``.
        """

        def __init__(self, name, update=None, error=None, **kwargs):
            super().__init__(name, **kwargs)
            self.update = update
            self.error = error
            self.calls = []

        async def execute(self, state, config):
            self.calls.append((state, config))
            await asyncio.sleep(0)
            if self.error is not None:
                raise self.error
            return self.update(state, config) if callable(self.update) else self.update

    return ScriptedStep


@functools.cache
def _recording_graph_class():
    from langgraph.graph import StateGraph

    class RecordingGraph(StateGraph):
        """A real ``StateGraph`` that also keeps the ``add_node``/``add_edge`` calls made on it, in order."""

        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.calls = []

        def add_node(self, *args, **kwargs):
            self.calls.append(("add_node", args, kwargs))
            return super().add_node(*args, **kwargs)

        def add_edge(self, *args, **kwargs):
            self.calls.append(("add_edge", args, kwargs))
            return super().add_edge(*args, **kwargs)

        def edge_calls(self):
            return [args for kind, args, _ in self.calls if kind == "add_edge"]

        def node_kwargs(self, name):
            (kwargs,) = [kw for kind, args, kw in self.calls if kind == "add_node" and args[0] == name]
            return kwargs

    return RecordingGraph


@pytest.fixture
def make_step():
    """Factory of scripted steps: ``make_step(name, update=None, error=None, **step_kwargs)``."""
    return _scripted_step_class()


class GraphState(TypedDict):
    user_query: str
    response: str


@pytest.fixture
def recording_graph():
    """A fresh recording ``StateGraph`` over a small state type."""
    return _recording_graph_class()(GraphState)


class _RecordingLogger:
    """Stands in for a step's logger: keeps each ``warning`` call; anything else goes to the real logger."""

    def __init__(self, real):
        self._real = real
        self.calls = []

    def warning(self, *args, **kwargs):
        self.calls.append((args, kwargs))

    def __getattr__(self, name):
        return getattr(self._real, name)

    @property
    def messages(self):
        return [args[0] for args, _ in self.calls]


@pytest.fixture
def step_warnings(monkeypatch):
    """The warnings logged by the steps built while the fixture is active, with their keyword arguments.

    Steps take the library's default logger when they are built; that logger is replaced by a recorder.
    """
    from zorvik_core.utils.logger_manager import LoggerManager

    original = LoggerManager.get_logger
    recorder = _RecordingLogger(original(LoggerManager()))

    def get_logger(self, name=None):
        return recorder if name is None else original(self, name)

    monkeypatch.setattr(LoggerManager, "get_logger", get_logger)
    return recorder


@pytest.fixture(scope="session")
def mermaid():
    """Mermaid's own parser (``MermaidParser`` in helpers.py); the tests that use it skip without node."""
    import shutil

    from helpers import MermaidParser

    node = shutil.which("node")
    if node is None:
        pytest.skip("node is not installed: Mermaid's own parser runs on it")
    parser = MermaidParser(node)
    yield parser
    parser.close()
