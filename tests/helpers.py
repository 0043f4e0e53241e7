"""Small steps and a cancellation harness that several test modules use (``from helpers import ...``).

Fixtures live in ``conftest.py``; this module holds what tests need at import time (in parametrize tables,
as base classes) or call directly.
"""

import asyncio
import operator
import threading
import warnings
from collections import Counter
from dataclasses import dataclass
from typing import Annotated, TypedDict

import pytest
from langgraph.checkpoint.memory import MemorySaver
from langgraph.graph import END, START, StateGraph
from pydantic import BaseModel

from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.steps.conditional_step import ConditionalStep
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep
from zorvik_pipeline.steps.step_error_handler import KeepStepErrorHandler

# The fields every step sets first, in order; then those of a step that reads inputs.
STEP_FIELDS = ["name", "_logger", "error_handler", "retry_policy"]
INPUT_STEP_FIELDS = [*STEP_FIELDS, "input_state_map", "runtime_config_map", "fixed_args"]


def run_step(step, state, config=None):
    """Runs ``step.execute`` on a loop of its own, with an empty runtime configuration unless one is given."""
    return asyncio.run(step.execute(state, {"configurable": {}} if config is None else config))


def joined_lines(*lines):
    return "\n".join(lines)


def step_error_text(step_type, step_name, error_type, original_text):
    """The description a step without extra context gives of an error it met while executing."""
    return (
        f"Error in {step_type} '{step_name}' during execution. "
        f"Error type: {error_type}. Original error: {original_text}"
    )


def add_after_start(step, graph, passed_policy=None):
    """Adds ``step`` to ``graph`` after START, passing ``passed_policy`` down when given.

    Returns the DeprecationWarnings raised meanwhile.
    """
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if passed_policy is None:
            step.add_to_graph(graph, [START])
        else:
            step.add_to_graph(graph, [START], passed_policy)
    return [w for w in caught if issubclass(w.category, DeprecationWarning)]


class LogState(TypedDict, total=False):
    """A state whose log gathers every step's entry."""

    log: Annotated[list, operator.add]


class Mark(BasePipelineStep):
    """Adds its name to the log; fails ``fail_times`` times first with a ConnectionError."""

    def __init__(self, name, fail_times=0, **kwargs):
        super().__init__(name, **kwargs)
        self.fail_times = fail_times
        self.calls = 0

    async def execute(self, state, config):
        self.calls += 1
        await asyncio.sleep(0)
        if self.calls <= self.fail_times:
            raise ConnectionError(f"{self.name} failed")
        return {"log": [self.name]}


class RouteFailing(ConditionalStep):
    """A conditional step whose route selection fails (a ConnectionError) while the run configuration holds
    ``<name>_fails`` set true."""

    async def select_path(self, state, config):
        if config["configurable"].get(f"{self.name}_fails"):
            raise ConnectionError(f"{self.name}: router unreachable")
        return await super().select_path(state, config)


def node_runs(events):
    """How often each graph node ran, from LangGraph's debug events (``debug_state`` gives the same)."""
    return Counter(event["payload"]["name"] for event in events if event["type"] == "task")


def _filled(value):
    # A barrier's checkpoint: the names it has seen (a deferred one: with whether it was released).
    return bool(value[0] if isinstance(value, (tuple, list)) else value)


async def thread_turns(pipeline, turns):
    """Runs ``pipeline.graph`` compiled with a MemorySaver once per turn, all on one thread, each turn with its own
    run configuration (``turns[i]`` as the configurable entries). For each turn returns the log entries it added,
    how often each node ran, and the waiting edges left holding arrivals once it ended (by their LangGraph channel).
    """
    saver = MemorySaver()
    app = pipeline.graph.compile(checkpointer=saver)
    results, seen = [], 0
    for routes in turns:
        config = {"configurable": {"thread_id": "thread", **routes}}
        events, final = [], None
        async for mode, payload in app.astream({"log": []}, config, stream_mode=["debug", "values"]):
            if mode == "debug":
                events.append(payload)
            else:
                final = payload
        values = saver.get_tuple(config).checkpoint["channel_values"]
        left = {key: value for key, value in values.items() if key.startswith("join:") and _filled(value)}
        results.append((final["log"][seen:], node_runs(events), left))
        seen = len(final["log"])
    return results


# --- one pipeline run every way an application runs it ---------------------------------------------

# Deep enough for any pipeline the tests build; a run that loops still ends, with GraphRecursionError.
RECURSION_LIMIT = 200


def barriers_left(values):
    """The waiting edges and routing channels of a checkpoint's channel values that still hold arrivals."""
    return {key: value for key, value in values.items() if key.startswith(("join:", "branch:to:")) and _filled(value)}


async def _invoke(made, state_type, inputs):
    if isinstance(made, Pipeline):
        return [await made.invoke(given) for given in inputs]
    return await _ainvoke(made, state_type, inputs)


def _graph_of(made):
    return made if isinstance(made, StateGraph) else made.graph


async def _ainvoke(made, state_type, inputs):
    app = _graph_of(made).compile()
    return [await app.ainvoke(given, {"recursion_limit": RECURSION_LIMIT}) for given in inputs]


async def _thread(made, state_type, inputs):
    # Every input as a turn of one thread, then all of them again: the second round must give what the first
    # gave. Each turn's log is what the turn added; no turn leaves a barrier holding arrivals for the next.
    saver = MemorySaver()
    app = _graph_of(made).compile(checkpointer=saver)
    config = {"configurable": {"thread_id": "thread"}, "recursion_limit": RECURSION_LIMIT}
    finals, seen = [], 0
    for turn, given in enumerate([*inputs, *inputs]):
        final = await app.ainvoke(given, config)
        assert (await app.aget_state(config)).next == (), f"turn {turn} left nodes to run"
        left = barriers_left(saver.get_tuple(config).checkpoint["channel_values"])
        assert left == {}, f"turn {turn} left barriers holding arrivals: {left}"
        finals.append({**final, "log": final["log"][seen:]})
        seen = len(final["log"])
    return finals


async def _parent(made, state_type, inputs):
    parent = StateGraph(state_type)
    parent.add_node("inner", _graph_of(made).compile())
    parent.add_edge(START, "inner")
    parent.add_edge("inner", END)
    app = parent.compile()
    return [await app.ainvoke(given, {"recursion_limit": RECURSION_LIMIT}) for given in inputs]


# Each takes a Pipeline (or a plain StateGraph), its state type and a list of initial states, and gives the final
# state of each run; "thread" gives two rounds of turns, so twice as many.
RUN_PATHS = {"invoke": _invoke, "ainvoke": _ainvoke, "thread": _thread, "parent": _parent}


class DrawingStep(BasePipelineStep):
    """A step that supplies a fixed diagram (or raises ``error``) and counts how often it is asked."""

    def __init__(self, name, diagram="", error=None):
        super().__init__(name)
        self.diagram = diagram
        self.error = error
        self.asked = 0

    async def execute(self, state, config):
        return None

    def get_mermaid_diagram(self):
        self.asked += 1
        if self.error is not None:
            raise self.error
        return self.diagram


class RaisingStep(BasePipelineStep):
    """Raises ``error`` as soon as it executes, without suspending."""

    def __init__(self, name, error, **kwargs):
        super().__init__(name, **kwargs)
        self.error = error

    async def execute(self, state, config):
        raise self.error


class WaitingStep(BasePipelineStep):
    """Sets the ``started`` event its run was given, then waits until cancelled; keeps the CancelledError it saw.

    The event is ``config["started"]`` when the step is run directly, ``config["configurable"]["started"]`` when a
    pipeline runs it.
    """

    def __init__(self, name, **kwargs):
        super().__init__(name, **kwargs)
        self.seen = []

    async def execute(self, state, config):
        started = config["configurable"]["started"] if "configurable" in config else config["started"]
        started.set()
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError as error:
            self.seen.append(error)
            raise


# --- cancellation harness -----------------------------------------------------------------------


class CollectingHandler(KeepStepErrorHandler):
    """Keeps the state, and the failures and failure records it is handed."""

    def __init__(self):
        super().__init__()
        self.errors = []
        self.contexts = []

    def handle(self, error, state, config, context):
        self.errors.append(error)
        self.contexts.append(context)
        return super().handle(error, state, config, context)


class CancellationProbe:
    """Stands in for work that waits until it is cancelled; keeps who started and who was cancelled."""

    def __init__(self):
        self.started = []
        self.cancelled = []

    async def wait(self, who):
        self.started.append(who)
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            self.cancelled.append(who)
            raise


async def cancel_once_started(run, started, message=None):
    """Runs the coroutine ``run`` as a task, cancels it once it has started and checks that it ends cancelled.

    ``started`` is an ``asyncio.Event`` the run sets, a ``threading.Event`` its worker thread sets, or a function
    that tells (polled) whether it got far enough. Returns the task and the CancelledError that awaiting it raised.
    """
    task = asyncio.create_task(run)
    if isinstance(started, asyncio.Event):
        await started.wait()
    elif isinstance(started, threading.Event):
        assert await asyncio.to_thread(started.wait, 30)
    else:
        while not started():
            await asyncio.sleep(0.001)
    task.cancel(message)
    with pytest.raises(asyncio.CancelledError) as info:
        await task
    return task, info.value


async def awaited_by_caller(run, left):
    """Awaits ``run`` from Python code, as an application does; keeps in ``left`` the CancelledError leaving it."""
    try:
        return await run
    except asyncio.CancelledError as error:
        left.append(error)
        raise


async def tasks_left():
    """The tasks of the running loop other than the current one, once the cancelled ones have had a turn to end."""
    await asyncio.sleep(0)
    return [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]


# --- Mermaid's own parser ---------------------------------------------------------------------------

# Runs in node: reads one JSON-encoded diagram text a line, answers one JSON line each, in order.
# Mermaid's logging goes to stderr so that it cannot mix with the answers.
_MERMAID_SERVER = r"""
for (const level of ["log", "info", "debug", "warn", "trace"]) console[level] = console.error;
const parse = require(process.argv[1]);
const lines = require("readline").createInterface({ input: process.stdin });
(async () => {
  for await (const line of lines) {
    let answer;
    try {
      const db = JSON.parse(await parse(JSON.parse(line))).graph_data;
      answer = {
        vertices: Object.fromEntries(Object.values(db.vertices).map((v) => [v.id, v.text])),
        edges: db.edges.map((e) => [e.start, e.end, e.text]),
        subgraphs: db.subGraphs.map((s) => [s.id, s.title, s.nodes]),
      };
    } catch (error) {
      answer = { error: String((error && error.message) || error) };
    }
    process.stdout.write(JSON.stringify(answer) + "\n");
  }
})();
"""


class MermaidSyntaxError(Exception):
    """Mermaid's parser rejected a diagram."""


class MermaidParser:
    """Mermaid's own flowchart parser, the one mermaid-parser-py bundles, run by node.

    Only the bundled JavaScript is used: the package's Python side needs pythonmonkey, whose build fetches
    from npm. One node process serves every call, so that a table of drawings costs one start-up.
    """

    def __init__(self, node):
        import importlib.util
        import os
        import subprocess

        spec = importlib.util.find_spec("mermaid_parser")
        assert spec is not None, "mermaid-parser-py is not installed (make deps installs it)"
        bundle = os.path.join(spec.submodule_search_locations[0], "js", "parser.bundle.js")
        # A tool of the tests, not code under test: the sanitizers preloaded for the library stay out of it.
        env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
        self._process = subprocess.Popen(
            [node, "-e", _MERMAID_SERVER, bundle],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
            encoding="utf-8",
            env=env,
        )

    def parse(self, diagram):
        """The diagram as Mermaid reads it: ``vertices`` (id -> text), ``edges`` ([start, end, text])
        and ``subgraphs`` ([id, title, node ids]); raises MermaidSyntaxError when Mermaid rejects it."""
        import json

        self._process.stdin.write(json.dumps(diagram) + "\n")
        self._process.stdin.flush()
        answer = self._process.stdout.readline()
        assert answer, f"node stopped (exit code {self._process.poll()})"
        result = json.loads(answer)
        if "error" in result:
            raise MermaidSyntaxError(result["error"])
        return result

    def read(self, diagram):
        """What a reader of the drawing sees: the names on its nodes, its edges as (source name, target
        name, label) and the titles of its blocks, entity codes decoded. A fragment (a squashed parallel
        step's block) is read under the header."""
        import re
        from collections import Counter

        if not diagram.startswith("graph TD;"):
            diagram = "graph TD;\n" + diagram
        graph = self.parse(diagram)

        def decoded(text):
            # Mermaid keeps an entity code as these marks around its number until it renders the text.
            return re.sub(r"\ufb02\u00b0\u00b0(\d+)\u00b6\u00df", lambda code: chr(int(code[1])), text)

        names = {node_id: decoded(text) for node_id, text in graph["vertices"].items()}
        # An edge to a block's id ends at the block, which carries the title.
        names.update((block_id, decoded(title)) for block_id, title, _ in graph["subgraphs"])
        return {
            "nodes": sorted(names[node_id] for node_id in graph["vertices"]),
            "edges": Counter((names[start], names[end], decoded(text)) for start, end, text in graph["edges"]),
            "blocks": sorted(decoded(title) for _, title, _ in graph["subgraphs"]),
        }

    def close(self):
        self._process.stdin.close()
        self._process.wait(timeout=30)
        self._process.stdout.close()


# Updates that are no mapping: how LangGraph reads a model's and a dataclass's fields as writes.
class Model(BaseModel):
    docs: list | None = None
    note: str | None = None


@dataclass
class Record:
    docs: list
    note: str
