"""Steps nested thousands deep: wiring, drawing and running them meets the interpreter's recursion limit.

Each nesting is made in a child interpreter, so that a C stack overflow shows as a failed case instead of taking
the test run down.
"""

import os
import subprocess
import sys
import textwrap

import pytest

DEPTH = 10_000

CHILD = """
    import asyncio, logging, sys
    from typing import TypedDict

    from zorvik_pipeline.pipeline import Pipeline
    from zorvik_pipeline.steps import guard, if_else, no_op, parallel, subgraph, switch, toggle, transform

    logging.disable(logging.CRITICAL)

    class State(TypedDict, total=False):
        x: int

    async def increment(inputs):
        return inputs["x"] + 1

    NEST = {
        "if_else": lambda inner: if_else(lambda state: True, inner, no_op()),
        "switch": lambda inner: switch(lambda state: "a", {"a": inner}),
        "guard": lambda inner: guard(lambda state: True, inner),
        "toggle": lambda inner: toggle(lambda state: True, inner),
        "squashed": lambda inner: parallel([inner]),
        "expanded": lambda inner: parallel([inner], squash=False),
        "subgraph": lambda inner: subgraph(Pipeline([inner], state_type=State)),
    }

    def run_direct(step, pipeline):
        return asyncio.run(step.execute_direct({"x": 0}, {"configurable": {}}))

    OPERATIONS = {
        "build": lambda step, pipeline: pipeline.graph,
        "draw": lambda step, pipeline: pipeline.get_mermaid_diagram(),
        "direct": run_direct,
        "run": lambda step, pipeline: asyncio.run(pipeline.invoke({"x": 0})),
    }

    def root_cause(error):
        while error.__cause__ is not None:
            error = error.__cause__
        return error

    kind, depth, names = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    step = transform(increment, ["x"], "x")
    for _ in range(depth):
        step = NEST[kind](step)
    pipeline = Pipeline([step], state_type=State)
    for name in names:
        try:
            OPERATIONS[name](step, pipeline)
            outcome = "completed"
        except Exception as error:
            outcome = type(root_cause(error)).__name__
        print(name, outcome, flush=True)
"""

CONDITIONALS = ["if_else", "switch", "guard", "toggle"]
RECURSIVE = [
    *[(kind, operation) for kind in CONDITIONALS for operation in ("build", "draw", "direct", "run")],
    ("squashed", "draw"),
    *[("expanded", operation) for operation in ("build", "draw", "run")],
    ("subgraph", "draw"),
]
# These run every level in a task of its own, or wire one node, so depth alone never fails them. (A subgraph's
# nested runs complete too, but take far longer at this depth.)
FLAT = [
    ("squashed", "build"),
    ("squashed", "direct"),
    ("squashed", "run"),
    ("expanded", "direct"),
    ("subgraph", "build"),
]

_outcomes = {}


def outcome(kind, operation):
    """How ``operation`` ended on ``kind`` nested DEPTH deep; one child interpreter per kind runs its operations."""
    if kind not in _outcomes:
        operations = [op for k, op in FLAT + RECURSIVE if k == kind]
        done = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(CHILD), kind, str(DEPTH), *operations],
            capture_output=True,
            text=True,
            timeout=600,
        )
        lines = dict(line.split(" ", 1) for line in done.stdout.splitlines())
        _outcomes[kind] = (lines, done.returncode, done.stderr[-600:])
    lines, returncode, stderr = _outcomes[kind]
    assert operation in lines, f"child ended with status {returncode} before {operation}: {stderr}"
    return lines[operation]


@pytest.mark.parametrize(("kind", "operation"), RECURSIVE)
def test_nesting_too_deep_raises_recursion_error(kind, operation):
    assert outcome(kind, operation) == "RecursionError"


@pytest.mark.parametrize(("kind", "operation"), FLAT)
def test_deep_nesting_without_recursion_completes(kind, operation):
    assert outcome(kind, operation) == "completed"


# Before wiring anything, the build surveys the nesting for the joins it must place. The survey is a tight C++
# recursion: on a small thread stack only its own depth check stands between a deep nesting and a crash.
SMALL_STACK_CHILD = """
    import sys, threading
    from typing import TypedDict

    from zorvik_pipeline.pipeline import Pipeline
    from zorvik_pipeline.steps import parallel, transform

    class State(TypedDict, total=False):
        x: int

    step = transform(lambda inputs: inputs["x"] + 1, ["x"], "x")
    for _ in range(int(sys.argv[1])):
        step = parallel([step], squash=False)
    outcome = []

    def build():
        try:
            Pipeline([step], state_type=State).graph
            outcome.append("completed")
        except RecursionError as error:
            outcome.append(f"RecursionError: {error}")

    threading.stack_size(int(sys.argv[2]))
    thread = threading.Thread(target=build)
    thread.start()
    thread.join()
    print(outcome[0])
"""


# AddressSanitizer's frames are several times larger: the stack stays small next to what the nesting would need.
STACK_SIZE = (8192 if "libasan" in os.environ.get("LD_PRELOAD", "") else 256) * 1024


def test_wiring_on_a_small_thread_stack_raises_recursion_error():
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(SMALL_STACK_CHILD), "3000", str(STACK_SIZE)],
        capture_output=True,
        text=True,
        timeout=600,
    )

    assert done.returncode == 0, f"child ended with status {done.returncode}: {done.stderr[-600:]}"
    assert done.stdout.strip() == "RecursionError: maximum recursion depth exceeded while wiring a pipeline graph"
