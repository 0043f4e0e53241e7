"""Mistakes the stubs must let type checkers catch, one on each line whose comment says error."""

import asyncio
from typing import Any

from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.steps import (
    LogStep,
    StateOperatorStep,
    guard,
    if_else,
    map_reduce,
    no_op,
    parallel,
    subgraph,
    switch,
    transform,
)
from zorvik_pipeline.steps.step_error_handler import FallbackStepErrorHandler

shout = StateOperatorStep("shout", ["user_query"], "response", str.upper)  # error: the operation takes the mapping
Pipeline([shout], recursion_limt=5)  # error: misspelt keyword
Pipeline([shout], recursion_limit="5")  # error: not an int
LogStep("log")  # error: the message is missing
state = asyncio.run(Pipeline([shout]).invoke({"user_query": "hello"}))
count: int = state  # error: the final state is a dict
diagram: bytes = Pipeline([shout]).get_mermaid_diagram()  # error: the diagram is text
Pipeline([shout]).invoke({}, {}, {})  # error: too many arguments
guard(lambda s: True)  # error: the branch to run is missing
parallel(no_op())  # error: the branches are a list
parallel([(no_op(), no_op())])  # error: a branch of several steps is a list
if_else(lambda s: True, (no_op(), no_op()), no_op())  # error: a branch of several steps is a list
Pipeline((no_op(), no_op()))  # error: the steps are a list
subgraph([no_op()])  # error: a pipeline, not a list of steps
transform(lambda d: d, "user_query", "out")  # error: the input keys are a list, not one text
switch(lambda s: "x", [no_op()])  # error: the routes are a mapping
map_reduce({"x": "items"}, ["a"], lambda d: d)  # error: the output is one key
joined: Pipeline = Pipeline([shout]) | 42  # error: `|` with anything but a step or a pipeline gives None


def first_two(error: BaseException, state: dict[str, Any]) -> dict[str, Any]:
    return {}


def answers_text(error: BaseException, state: Any, config: Any, context: Any) -> str:
    return ""


FallbackStepErrorHandler(first_two)  # error: the fallback is called with four arguments
FallbackStepErrorHandler(answers_text)  # error: the fallback returns a state update
