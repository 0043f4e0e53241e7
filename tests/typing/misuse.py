"""Mistakes the stubs must let type checkers catch, one on each line whose comment says error."""

import asyncio

from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.steps import LogStep, StateOperatorStep, guard, no_op, parallel, subgraph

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
subgraph([no_op()])  # error: a pipeline, not a list of steps
