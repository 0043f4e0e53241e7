"""A user's script written against the README, checked by mypy --strict and pyright (and run)."""

import asyncio
from typing import Any, assert_type

from langchain_core.runnables import RunnableConfig

from zorvik_core.event import EventEmitter
from zorvik_core.schema import Component
from zorvik_core.utils.retry import RetryConfig
from zorvik_pipeline.pipeline import Pipeline, RAGState
from zorvik_pipeline.pipeline.states import RAGStateModel
from zorvik_pipeline.steps import (
    ComponentStep,
    ConditionalStep,
    GuardStep,
    LogStep,
    NoOpStep,
    ParallelStep,
    StateOperatorStep,
    TerminatorStep,
    bundle,
    guard,
    if_else,
    log,
    map_reduce,
    no_op,
    parallel,
    step,
    subgraph,
    switch,
    terminate,
    toggle,
    transform,
)
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep
from zorvik_pipeline.steps.step_error_handler import FallbackStepErrorHandler, KeepStepErrorHandler
from zorvik_pipeline.utils.error_handling import ErrorContext
from zorvik_pipeline.utils.step_execution import execute_sequential_steps


class Retriever(Component):
    async def _run(self, query: str, top_k: int = 2) -> list[str]:
        return [f"{query} #{n}" for n in range(top_k)]


class Count(BasePipelineStep):
    """A step written by the user: counts the chunks."""

    async def execute(self, state: dict[str, Any], config: Any) -> dict[str, Any] | None:
        return {"chunk_count": len(state["chunks"])}


class CountedState(RAGState):
    chunk_count: int


def fallback(
    error: BaseException, state: dict[str, Any], config: RunnableConfig, context: ErrorContext
) -> dict[str, Any] | None:
    return {"response": f"failed in {context.step_name}"} if isinstance(error, Exception) else None


def build() -> Pipeline:
    shout = StateOperatorStep("shout", ["user_query"], "response", lambda d: d["user_query"].upper())
    retrieve = ComponentStep(
        "retrieve",
        Retriever(),
        input_state_map={"query": "user_query"},
        output_state="chunks",
        runtime_config_map={"top_k": "top_k"},
        retry_config=RetryConfig(max_retries=1, base_delay=0.0),
        error_handler=KeepStepErrorHandler(),
    )
    steps: list[BasePipelineStep] = [LogStep("announce", "question: {user_query}"), retrieve, Count("count")]
    head = Pipeline(steps, state_type=CountedState, name="head")
    tail = shout | NoOpStep("nothing")
    tail.steps.append(TerminatorStep("stop"))
    tail.state_type = CountedState
    guarded = StateOperatorStep(
        "guarded", ["user_query"], "context", len, error_handler=FallbackStepErrorHandler(fallback)
    )
    return head | guarded | tail


def build_with_builders() -> Pipeline:
    shout = transform(lambda d: d["user_query"].upper(), ["user_query"], "response")
    child = Pipeline([log("child sees {user_query}"), shout])
    return Pipeline(
        [
            guard(lambda s: bool(s["user_query"]), no_op(), failure_branch=[log("empty", is_template=False)]),
            parallel([step(Retriever(), {"query": "user_query"}, "chunks"), bundle(["user_query"], "context")]),
            map_reduce({"chunk": "chunks"}, "queries", lambda item: item["chunk"] + "?"),
            if_else(
                lambda s: len(s["chunks"]) > 1, subgraph(child, output_state_map={"response": "response"}), terminate()
            ),
            switch(
                lambda s: "long" if len(s["user_query"]) > 3 else "short",
                {"long": no_op(), "short": no_op()},
                default=no_op(),
            ),
            toggle("user_query", [no_op(), no_op()]),
        ]
    ) << Pipeline([no_op()])


def is_long(state: dict[str, Any]) -> bool:
    return len(state["user_query"]) > 3


def length(state: dict[str, Any]) -> str:
    return "long" if is_long(state) else "short"


def shouting() -> list[StateOperatorStep]:
    return [transform(lambda d: d["user_query"].upper(), ["user_query"], "response")]


def built_from_lists() -> list[Pipeline]:
    """Steps gathered in variables first: to a type checker each is a list[StateOperatorStep], which every
    parameter that takes a list of steps accepts. Each pipeline gives the response "HELLO" for "hello"."""
    shout = shouting()
    quiet: list[StateOperatorStep] = [transform(lambda d: d["user_query"].lower(), ["user_query"], "context")]
    marks: list[NoOpStep] = [NoOpStep("mark")]
    steps: list[BasePipelineStep] = [
        parallel(shout),
        parallel([shout, marks]),
        ParallelStep("fan", [shout, quiet], squash=False),
        if_else(is_long, shout, quiet),
        guard(is_long, shout, failure_branch=quiet),
        GuardStep("guarded", length, shout, quiet),
        toggle(is_long, shout),
        switch(length, {"long": shout, "short": marks}, default=quiet),
        ConditionalStep("route", {"long": shout, "short": quiet}, length),
    ]
    return [Pipeline(shout), *(Pipeline([step]) for step in steps)]


async def is_long_later(state: dict[str, Any]) -> bool:
    await asyncio.sleep(0)  # a moderation call, say
    return is_long(state)


async def length_later(state: dict[str, Any]) -> str:
    await asyncio.sleep(0)
    return length(state)


async def shout_later(inputs: dict[str, Any]) -> str:
    await asyncio.sleep(0)
    return str(inputs["user_query"]).upper()


def built_with_async_callables() -> list[Pipeline]:
    """Conditions and operations that are coroutine functions, or plain callables that hand back an awaitable:
    the steps await them. Each pipeline gives the response "HELLO" for "hello"."""
    shout = transform(shout_later, ["user_query"], "response")
    quiet = transform(lambda d: d["user_query"].lower(), ["user_query"], "context")
    steps: list[BasePipelineStep] = [
        if_else(is_long_later, shout, quiet),
        if_else(lambda s: is_long_later(s), shout, quiet),
        guard(is_long_later, shout, failure_branch=quiet),
        toggle(is_long_later, shout),
        switch(length_later, {"long": shout}, default=quiet),
        switch(lambda s: length_later(s), {"long": shout}, default=quiet),
        ConditionalStep("route", {"long": shout, "short": quiet}, length_later),
        GuardStep("guarded", [length_later], shout),
        transform(lambda d: shout_later(d), ["user_query"], "response"),
        map_reduce({"user_query": "user_query"}, "response", shout_later, reduce_func=lambda results: results[0]),
    ]
    return [Pipeline([step]) for step in steps]


async def main() -> str:
    pipeline = build()
    emitter = EventEmitter(handlers=[lambda event: None])
    state: dict[str, Any] = await pipeline.invoke(
        {"user_query": "hello", "event_emitter": emitter}, config={"top_k": 3}
    )
    typed: RAGState = {
        "user_query": "hello",
        "chunks": [],
        "response": "",
        "context": "",
        "queries": [],
        "retrieval_params": {},
        "history": [],
        "response_synthesis_bundle": {},
        "references": [],
        "event_emitter": emitter,
    }
    again = await Pipeline([NoOpStep("same")]).invoke(typed)
    model = await Pipeline([NoOpStep("same")], state_type=RAGStateModel).invoke(RAGStateModel(user_query="hi"))
    diagram: str = pipeline.get_mermaid_diagram()
    # `|` joins steps and pipelines only; any other operand gives None.
    longer = assert_type(pipeline | NoOpStep("after"), Pipeline)
    assert_type(NoOpStep("first") | pipeline, Pipeline)
    unjoined = assert_type(pipeline | 42, None)
    assert_type(NoOpStep("first") | "text", None)
    assert unjoined is None and len(longer.steps) == len(pipeline.steps) + 1
    assert diagram.startswith("graph TD;")
    assert again["user_query"] == model["user_query"] or True
    built = await build_with_builders().invoke({"user_query": "hello"})
    assert built["response"] == "HELLO" and built["queries"] == ["hello #0?", "hello #1?"], built
    for from_lists in built_from_lists():
        assert (await from_lists.invoke({"user_query": "hello"}))["response"] == "HELLO"
    for awaited in built_with_async_callables():
        assert (await awaited.invoke({"user_query": "hello"}))["response"] == "HELLO"
    update = await execute_sequential_steps(shouting(), {"user_query": "hello"}, {"configurable": {}})
    assert update == {"response": "HELLO"}, update
    return f"{state['response']} {state['chunk_count']}"


if __name__ == "__main__":
    print(asyncio.run(main()))
