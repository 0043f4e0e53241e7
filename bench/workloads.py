"""The work each benchmark runs, written three or four ways.

* ``ours``: a zorvik_pipeline ``Pipeline`` of steps.
* ``langgraph``: the same node work as plain ``async def`` nodes on a ``StateGraph`` over the same
  TypedDict, in the same shape as the graph our pipeline builds (a conditional is a node routing
  with ``Command``, an expanded parallel joins in a deferred node), compiled once and run with the
  call our ``Pipeline.invoke`` makes
  (``ainvoke(state, config={"configurable": {}, "recursion_limit": N}, stream_mode=["values"])``,
  keeping the last "values" payload).
* ``user``: where a LangGraph user would write the graph differently, the form they would write
  (conditional edges, a waiting edge, a component called without the event emitter), doing the
  same work and run the same way. Absent where that form is the ``langgraph`` graph itself.
* ``runnable``: a LangChain ``RunnableLambda`` chain ``r1 | r2 | ...`` of async functions over a
  dict, run with ``await chain.ainvoke(state)``.

"The same node work" means that every side calls the same user function (the operation of a
``StateOperatorStep`` or the ``run`` of a component) with the same arguments; what differs is the
machinery around it. Each ``make_*`` function returns a ``Workload``: one ``run(state)`` coroutine
function per side and a ``new_state()`` that makes a fresh initial state (outside the timed part).
"""

from __future__ import annotations

import asyncio
import functools
import itertools
import operator
from collections.abc import Awaitable, Callable
from dataclasses import dataclass, field
from typing import Any

from langchain_core.runnables import RunnableLambda
from langgraph.graph import END, START, StateGraph
from langgraph.types import Command

from zorvik_core.event import EventEmitter
from zorvik_core.schema import Component
from zorvik_pipeline.pipeline import Pipeline, RAGState
from zorvik_pipeline.steps import (
    ComponentStep,
    ConditionalStep,
    LogStep,
    MapReduceStep,
    NoOpStep,
    ParallelStep,
    StateOperatorStep,
    guard,
    if_else,
    log,
    parallel,
    step,
    subgraph,
    transform,
)
from zorvik_pipeline.steps.conditional_step import DEFAULT_BRANCH
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep

SIDES = ("ours", "langgraph", "user", "runnable")
RECURSION_LIMIT = 30


@dataclass
class Workload:
    """Runnable sides of one scenario over one initial-state factory."""

    new_state: Callable[[], dict[str, Any]]
    runs: dict[str, Callable[[dict[str, Any]], Awaitable[Any]]] = field(default_factory=dict)
    recursion_limit: int = RECURSION_LIMIT


# --- shared helpers ----------------------------------------------------------------------------


def compile_linear_graph(state_type, nodes):
    """A compiled StateGraph START -> nodes[0] -> ... -> nodes[-1] -> END; ``nodes`` is (name, fn) pairs."""
    graph = StateGraph(state_type)
    previous = START
    for name, fn in nodes:
        graph.add_node(name, fn)
        graph.add_edge(previous, name)
        previous = name
    graph.add_edge(previous, END)
    return graph.compile()


def graph_runner(app, recursion_limit=RECURSION_LIMIT):
    """Run a compiled graph exactly as ``Pipeline.invoke`` does and return the final state."""

    async def run(state):
        chunks = await app.ainvoke(
            state,
            config={"configurable": {}, "recursion_limit": recursion_limit},
            stream_mode=["values"],
        )
        values = [chunk for chunk in chunks if chunk[0] == "values"]
        return values[-1][1]

    return run


def chain_of(functions):
    """``RunnableLambda(f1) | RunnableLambda(f2) | ...``."""
    return functools.reduce(operator.or_, [RunnableLambda(fn) for fn in functions])


def pipeline_runner(pipeline):
    async def run(state):
        return await pipeline.invoke(state)

    return run


# --- scenarios 1, 2 and 5: appending to a string key --------------------------------------------


async def append_async(inputs):
    """Async operation: the input text with one more character."""
    return inputs["context"] + "x"


def append_sync(inputs):
    """Plain operation (runs on a worker thread): the input text with one more character."""
    return inputs["context"] + "x"


def _append_state():
    return {"user_query": "what is retrieval-augmented generation?", "context": ""}


def make_append_chain(steps, sync=False):
    """``steps`` StateOperatorSteps over RAGState, each appending to "context"."""
    op = append_sync if sync else append_async
    pipeline = Pipeline(
        [StateOperatorStep(f"step_{i}", ["context"], "context", op) for i in range(steps)],
        state_type=RAGState,
        recursion_limit=RECURSION_LIMIT,
    )

    if sync:

        async def node(state):
            return {"context": await asyncio.to_thread(append_sync, {"context": state["context"]})}

        async def link(state):
            return {**state, "context": await asyncio.to_thread(append_sync, {"context": state["context"]})}

    else:

        async def node(state):
            return {"context": await append_async({"context": state["context"]})}

        async def link(state):
            return {**state, "context": await append_async({"context": state["context"]})}

    app = compile_linear_graph(RAGState, [(f"step_{i}", node) for i in range(steps)])
    chain = chain_of([link] * steps)
    return Workload(
        new_state=_append_state,
        runs={
            "ours": pipeline_runner(pipeline),
            "langgraph": graph_runner(app),
            "runnable": chain.ainvoke,
        },
    )


# --- scenarios 3 and 6: retrieval-style pipeline ------------------------------------------------

PASSAGES = [
    "Retrieval-augmented generation grounds answers in retrieved passages.",
    "A retriever ranks passages by how well they match the query.",
    "Dense retrievers embed queries and passages in one vector space.",
    "Sparse retrievers such as BM25 weigh matching terms.",
    "A generator writes the answer from the query and the context.",
    "Chunking splits long documents into passages of a few sentences.",
    "Rerankers reorder the retrieved passages with a stronger model.",
    "The context window limits how many passages fit into a prompt.",
    "Citations point the reader to the passages behind an answer.",
    "Query rewriting turns a conversational question into a search query.",
    "Hybrid retrieval mixes dense and sparse scores.",
    "An index stores passage vectors for fast nearest-neighbour search.",
    "Evaluation compares generated answers with reference answers.",
    "Caching repeated queries saves retrieval and generation time.",
    "Guardrails filter unsafe questions before retrieval.",
    "Metadata filters narrow retrieval to a subset of documents.",
    "Long answers can be streamed token by token to the user.",
    "Pipelines chain retrieval, context building and generation steps.",
    "Event emitters report the progress of each pipeline step.",
    "Knowledge bases are refreshed when source documents change.",
]


def _words(text):
    return {w.strip(".,?!-").lower() for w in text.split()}


class TinyRetriever(Component):
    """Returns the ``top_k`` passages sharing the most words with the query."""

    def __init__(self, passages, top_k=3):
        self.passages = list(passages)
        self.passage_words = [_words(p) for p in self.passages]
        self.top_k = top_k

    async def _run(self, query):
        query_words = _words(query)
        scored = sorted(
            range(len(self.passages)),
            key=lambda i: -len(query_words & self.passage_words[i]),
        )
        return [self.passages[i] for i in scored[: self.top_k]]


class TinyGenerator(Component):
    """Answers with the query and the first words of each chunk."""

    async def _run(self, query, chunks):
        return f"Answer to {query!r}: " + " / ".join(chunk.split(".")[0] for chunk in chunks)


def build_context(inputs):
    """Plain operation (worker thread): numbered context text from the chunks."""
    return "\n".join(f"[{n}] {chunk}" for n, chunk in enumerate(inputs["chunks"], 1))


LOG_TEMPLATE = "answered: {user_query}"


def _retrieval_state():
    return {"user_query": "how does a retriever rank passages?", "event_emitter": EventEmitter()}


def make_retrieval(with_context_step=False):
    """retrieve -> [build context on a worker thread] -> generate -> log.

    Without ``with_context_step`` it is the three-step pipeline of scenario 3: two ComponentSteps
    and a LogStep with an EventEmitter in the state.
    """
    retriever = TinyRetriever(PASSAGES)
    generator = TinyGenerator()

    steps = [ComponentStep("retrieve", retriever, input_state_map={"query": "user_query"}, output_state="chunks")]
    if with_context_step:
        steps.append(StateOperatorStep("build_context", ["chunks"], "context", build_context))
    steps.append(
        ComponentStep(
            "generate", generator, input_state_map={"query": "user_query", "chunks": "chunks"}, output_state="response"
        )
    )
    steps.append(LogStep("log", LOG_TEMPLATE))
    pipeline = Pipeline(steps, state_type=RAGState, recursion_limit=RECURSION_LIMIT)

    # The hand-written nodes make the call our ComponentStep makes: the mapped inputs and the
    # state's event emitter (which the component's run drops, since its _run does not take one).
    async def retrieve(state):
        return {"chunks": await retriever.run(query=state["user_query"], event_emitter=state["event_emitter"])}

    async def context(state):
        return {"context": await asyncio.to_thread(build_context, {"chunks": state["chunks"]})}

    async def generate(state):
        return {
            "response": await generator.run(
                query=state["user_query"], chunks=state["chunks"], event_emitter=state["event_emitter"]
            )
        }

    async def log(state):
        await state["event_emitter"].emit(LOG_TEMPLATE.format(user_query=state["user_query"]))

    nodes = [("retrieve", retrieve)]
    if with_context_step:
        nodes.append(("build_context", context))
    nodes += [("generate", generate), ("log", log)]
    app = compile_linear_graph(RAGState, nodes)

    # A LangGraph user calls the components with their own arguments only.
    async def user_retrieve(state):
        return {"chunks": await retriever.run(query=state["user_query"])}

    async def user_generate(state):
        return {"response": await generator.run(query=state["user_query"], chunks=state["chunks"])}

    user_nodes = [("retrieve", user_retrieve)]
    if with_context_step:
        user_nodes.append(("build_context", context))
    user_nodes += [("generate", user_generate), ("log", log)]
    user_app = compile_linear_graph(RAGState, user_nodes)

    async def retrieve_link(d):
        return {**d, "chunks": await retriever.run(query=d["user_query"], event_emitter=d["event_emitter"])}

    async def context_link(d):
        return {**d, "context": await asyncio.to_thread(build_context, {"chunks": d["chunks"]})}

    async def generate_link(d):
        return {
            **d,
            "response": await generator.run(
                query=d["user_query"], chunks=d["chunks"], event_emitter=d["event_emitter"]
            ),
        }

    async def log_link(d):
        await d["event_emitter"].emit(LOG_TEMPLATE.format(user_query=d["user_query"]))
        return d

    links = [retrieve_link] + ([context_link] if with_context_step else []) + [generate_link, log_link]
    chain = chain_of(links)
    return Workload(
        new_state=_retrieval_state,
        runs={
            "ours": pipeline_runner(pipeline),
            "langgraph": graph_runner(app),
            "user": graph_runner(user_app),
            "runnable": chain.ainvoke,
        },
    )


# --- scenario 7: a branching pipeline -----------------------------------------------------------


def appender(char):
    async def append(inputs):
        return inputs["context"] + char

    return append


async def pick_branch(inputs):
    """The condition: the left branch for even-length queries, the right one otherwise."""
    return "left" if len(inputs["user_query"]) % 2 == 0 else "right"


BRANCH_QUERIES = ("what is retrieval-augmented generation?", "what is a retriever?")


def _alternating_states(queries, sides, **extra):
    """A ``new_state`` giving each query for ``sides`` states in a row: every side of one interleaved
    round (and of the equivalence check) takes the same path, and rounds alternate. ``extra`` maps
    further keys to factories of their initial values."""
    cycle = itertools.cycle([q for q in queries for _ in range(sides)])
    return lambda: {"user_query": next(cycle), **{key: make() for key, make in extra.items()}}


def _branching_states(sides=None):
    sides = len(SIDES) if sides is None else sides
    return _alternating_states(BRANCH_QUERIES, sides, context=str)


def make_branching():
    """a -> conditional (left: l1, l2 | right: r1, r2) -> z; every step appends one character.

    Successive rounds alternate between the two branches. The hand-written graph routes
    with a node that awaits the same condition and returns ``Command(goto=...)``; the branch and
    tail nodes are linked by static edges, as ours are.
    """
    ops = {name: appender(name[0]) for name in ("a", "l1", "l2", "r1", "r2", "z")}

    def step(name):
        return StateOperatorStep(name, ["context"], "context", ops[name])

    left = [step("l1"), step("l2")]
    route = ConditionalStep(
        "route", {"left": left, "right": [step("r1"), step("r2")], DEFAULT_BRANCH: left}, pick_branch
    )
    pipeline = Pipeline([step("a"), route, step("z")], state_type=RAGState, recursion_limit=RECURSION_LIMIT)

    def node(name):
        op = ops[name]

        async def run(state):
            return {"context": await op({"context": state["context"]})}

        return run

    async def router(state):
        choice = await pick_branch(dict(state))
        return Command(goto="l1" if choice == "left" else "r1")

    graph = StateGraph(RAGState)
    for name in ops:
        graph.add_node(name, node(name))
    graph.add_node("route", router, destinations=("l1", "r1"))
    for source, target in (
        (START, "a"),
        ("a", "route"),
        ("l1", "l2"),
        ("r1", "r2"),
        ("l2", "z"),
        ("r2", "z"),
        ("z", END),
    ):
        graph.add_edge(source, target)
    app = graph.compile()

    # As a LangGraph user writes it: the same condition on a conditional edge out of "a".
    async def route_after_a(state):
        return await pick_branch(dict(state))

    user_graph = StateGraph(RAGState)
    for name in ops:
        user_graph.add_node(name, node(name))
    user_graph.add_conditional_edges("a", route_after_a, {"left": "l1", "right": "r1"})
    for source, target in ((START, "a"), ("l1", "l2"), ("r1", "r2"), ("l2", "z"), ("r2", "z"), ("z", END)):
        user_graph.add_edge(source, target)
    user_app = user_graph.compile()

    def link(name):
        op = ops[name]

        async def run(d):
            return {**d, "context": await op({"context": d["context"]})}

        return run

    left_chain, right_chain = chain_of([link("l1"), link("l2")]), chain_of([link("r1"), link("r2")])

    async def branch_link(d):
        choice = await pick_branch(dict(d))
        return await (left_chain if choice == "left" else right_chain).ainvoke(d)

    chain = chain_of([link("a"), branch_link, link("z")])
    return Workload(
        new_state=_branching_states(),
        runs={
            "ours": pipeline_runner(pipeline),
            "langgraph": graph_runner(app),
            "user": graph_runner(user_app),
            "runnable": chain.ainvoke,
        },
    )


# --- scenario 4: building a long pipeline --------------------------------------------------------


def make_steps(count):
    return [StateOperatorStep(f"step_{i}", ["context"], "context", append_async) for i in range(count)]


def make_node_functions(count):
    def make_node():
        async def node(state):
            return {"context": await append_async({"context": state["context"]})}

        return node

    return [make_node() for _ in range(count)]


def build_ours(steps):
    """Construct the Pipeline and build + compile its graph (the first-invoke cost)."""
    pipeline = Pipeline(steps, state_type=RAGState, recursion_limit=len(steps) + 10)
    pipeline.build_graph()
    return pipeline


def build_langgraph(node_functions):
    """Build and compile the equivalent StateGraph."""
    return compile_linear_graph(RAGState, [(f"step_{i}", fn) for i, fn in enumerate(node_functions)])


# --- scenarios 10 to 13: fan-out -------------------------------------------------------------------

FANOUT_KEYS = ("queries", "context", "response", "references")


def _fanout_op(key):
    """Async operation of one branch: a value derived from the query, different per branch."""

    async def op(inputs):
        await asyncio.sleep(0)
        query = inputs["user_query"]
        return [query, key] if key in ("queries", "references") else f"{key}: {query}"

    return op


FANOUT_OPS = {key: _fanout_op(key) for key in FANOUT_KEYS}


def _fanout_state():
    return {"user_query": "how does a retriever rank passages?"}


def make_squashed_fanout():
    """A squashed ParallelStep of 4 single-step branches, each a StateOperatorStep with an async
    operation; LangGraph: one node that awaits ``asyncio.gather`` of the same 4 operations."""
    branches = [StateOperatorStep(f"branch_{key}", ["user_query"], key, FANOUT_OPS[key]) for key in FANOUT_KEYS]
    pipeline = Pipeline([ParallelStep("fanout", branches)], state_type=RAGState, recursion_limit=RECURSION_LIMIT)

    async def node(state):
        results = await asyncio.gather(*(FANOUT_OPS[key]({"user_query": state["user_query"]}) for key in FANOUT_KEYS))
        return dict(zip(FANOUT_KEYS, results))

    app = compile_linear_graph(RAGState, [("fanout", node)])

    async def link(d):
        results = await asyncio.gather(*(FANOUT_OPS[key]({"user_query": d["user_query"]}) for key in FANOUT_KEYS))
        return {**d, **dict(zip(FANOUT_KEYS, results))}

    return Workload(
        new_state=_fanout_state,
        runs={
            "ours": pipeline_runner(pipeline),
            "langgraph": graph_runner(app),
            "runnable": RunnableLambda(link).ainvoke,
        },
    )


def _join(state):
    """The hand-written join: changes nothing."""
    return None


def make_expanded_fanout():
    """An expanded ParallelStep of 4 single-step branches (the same StateOperatorSteps), then one
    more step; LangGraph: the same fan-out by hand, four nodes joined by a deferred join node that
    runs once, then the last node."""
    branches = [StateOperatorStep(f"branch_{key}", ["user_query"], key, FANOUT_OPS[key]) for key in FANOUT_KEYS]
    after = StateOperatorStep("after", ["context"], "context", append_async)
    pipeline = Pipeline(
        [ParallelStep("fanout", branches, squash=False), after], state_type=RAGState, recursion_limit=RECURSION_LIMIT
    )

    def branch_node(key):
        async def node(state):
            return {key: await FANOUT_OPS[key]({"user_query": state["user_query"]})}

        return node

    async def after_node(state):
        return {"context": await append_async({"context": state["context"]})}

    graph = StateGraph(RAGState)
    for key in FANOUT_KEYS:
        graph.add_node(f"branch_{key}", branch_node(key))
    graph.add_node("fanout_merger", _join, defer=True)
    graph.add_node("after", after_node)
    for key in FANOUT_KEYS:
        graph.add_edge(START, f"branch_{key}")
        graph.add_edge(f"branch_{key}", "fanout_merger")
    graph.add_edge("fanout_merger", "after")
    graph.add_edge("after", END)
    app = graph.compile()

    # As a LangGraph user writes it: one waiting edge from the four branches to the last node.
    branch_names = [f"branch_{key}" for key in FANOUT_KEYS]
    user_graph = StateGraph(RAGState)
    for key in FANOUT_KEYS:
        user_graph.add_node(f"branch_{key}", branch_node(key))
        user_graph.add_edge(START, f"branch_{key}")
    user_graph.add_node("after", after_node)
    user_graph.add_edge(branch_names, "after")
    user_graph.add_edge("after", END)
    user_app = user_graph.compile()
    return Workload(
        new_state=_fanout_state,
        runs={"ours": pipeline_runner(pipeline), "langgraph": graph_runner(app), "user": graph_runner(user_app)},
    )


async def score_passage(item):
    """Async map function: how many words of the query a passage holds."""
    await asyncio.sleep(0)
    return len(_words(item["passage"]) & _words(item["query"]))


def best_score(scores):
    return max(scores)


def make_map_reduce(items=100):
    """A MapReduceStep scoring 100 passages with an async map function and a plain reduce; LangGraph:
    one node that awaits ``asyncio.gather`` of the map function over the same items, then reduces."""

    def new_state():
        return {"user_query": "how does a retriever rank passages?", "chunks": (PASSAGES * (items // 20 + 1))[:items]}

    step = MapReduceStep(
        "score", {"passage": "chunks", "query": "user_query"}, "context", score_passage, reduce_func=best_score
    )
    pipeline = Pipeline([step], state_type=RAGState, recursion_limit=RECURSION_LIMIT)

    async def node(state):
        query = state["user_query"]
        scores = await asyncio.gather(*(score_passage({"passage": p, "query": query}) for p in state["chunks"]))
        return {"context": best_score(scores)}

    app = compile_linear_graph(RAGState, [("score", node)])

    async def link(d):
        scores = await asyncio.gather(*(score_passage({"passage": p, "query": d["user_query"]}) for p in d["chunks"]))
        return {**d, "context": best_score(scores)}

    return Workload(
        new_state=new_state,
        runs={
            "ours": pipeline_runner(pipeline),
            "langgraph": graph_runner(app),
            "runnable": RunnableLambda(link).ainvoke,
        },
    )


# --- scenario 8: a conditional as a routing node or as a conditional edge -----------------------


def make_routing(conditionals=10):
    """a, then ``conditionals`` two-way conditionals in a row, each choosing one single-step branch
    (every step appends one character); successive rounds alternate between the branches.

    Ours: ConditionalSteps with the async condition of scenario 7. LangGraph in our shape: each
    conditional a node that awaits the condition and returns ``Command(goto=...)``. As a user writes
    it: the same condition on conditional edges out of the step before. The two LangGraph graphs run
    the same nodes and the same condition; the routing node is one more superstep per conditional.
    """
    names = ["a"] + [f"{side}{i}" for i in range(conditionals) for side in ("l", "r")]
    ops = {name: appender(name[0]) for name in names}

    def step(name):
        return StateOperatorStep(name, ["context"], "context", ops[name])

    steps = [step("a")]
    for i in range(conditionals):
        left = [step(f"l{i}")]
        steps.append(
            ConditionalStep(f"route{i}", {"left": left, "right": [step(f"r{i}")], DEFAULT_BRANCH: left}, pick_branch)
        )
    pipeline = Pipeline(steps, state_type=RAGState, recursion_limit=4 * conditionals + 10)

    def node(name):
        op = ops[name]

        async def run(state):
            return {"context": await op({"context": state["context"]})}

        return run

    async def route(state):
        return await pick_branch(dict(state))

    def router(i):
        targets = {"left": f"l{i}", "right": f"r{i}"}

        async def run(state):
            return Command(goto=targets[await route(state)])

        return run

    def exits(i):  # the nodes a conditional's path starts from
        return ["a"] if i == 0 else [f"l{i - 1}", f"r{i - 1}"]

    graph = StateGraph(RAGState)
    user_graph = StateGraph(RAGState)
    for name in names:
        graph.add_node(name, node(name))
        user_graph.add_node(name, node(name))
    graph.add_edge(START, "a")
    user_graph.add_edge(START, "a")
    for i in range(conditionals):
        graph.add_node(f"route{i}", router(i), destinations=(f"l{i}", f"r{i}"))
        for source in exits(i):
            graph.add_edge(source, f"route{i}")
            user_graph.add_conditional_edges(source, route, {"left": f"l{i}", "right": f"r{i}"})
    for source in exits(conditionals):
        graph.add_edge(source, END)
        user_graph.add_edge(source, END)
    limit = 4 * conditionals + 10
    return Workload(
        new_state=_branching_states(3),
        runs={
            "ours": pipeline_runner(pipeline),
            "langgraph": graph_runner(graph.compile(), limit),
            "user": graph_runner(user_graph.compile(), limit),
        },
        recursion_limit=limit,
    )


# --- scenario 25: a retrieval pipeline as a user writes it ---------------------------------------


class AskState(RAGState):
    """RAGState with one key per retriever."""

    text_chunks: list
    title_chunks: list
    fact_chunks: list


class SliceRetriever(Component):
    """Up to ``top_k`` passages of its own slice of the corpus that share a word with the query, best
    first, after ``delay`` seconds of (simulated) I/O."""

    def __init__(self, passages, delay=0.0, top_k=2):
        self.passages = list(passages)
        self.passage_words = [_words(p) for p in self.passages]
        self.delay = delay
        self.top_k = top_k

    async def _run(self, query):
        if self.delay:
            await asyncio.sleep(self.delay)
        query_words = _words(query)
        overlap = [len(query_words & words) for words in self.passage_words]
        ranked = sorted((i for i, n in enumerate(overlap) if n), key=lambda i: -overlap[i])
        return [self.passages[i] for i in ranked[: self.top_k]]


class ContextGenerator(Component):
    """Answers from the context text, after ``delay`` seconds of (simulated) I/O."""

    def __init__(self, delay=0.0):
        self.delay = delay

    async def _run(self, query, context):
        if self.delay:
            await asyncio.sleep(self.delay)
        return f"Answer to {query!r} from {context.count(chr(10)) + 1} passages"


async def has_question(inputs):
    return bool(inputs["user_query"].strip())


async def merge_retrieved(inputs):
    """The three retrievers' passages in order, without repeats."""
    return list(dict.fromkeys([*inputs["text_chunks"], *inputs["title_chunks"], *inputs["fact_chunks"]]))


async def found_passages(inputs):
    return bool(inputs["chunks"])


async def numbered_context(inputs):
    return "\n".join(f"[{n}] {chunk}" for n, chunk in enumerate(inputs["chunks"], 1))


async def decline(inputs):
    return "No passage matches the question."


# One question the corpus answers, one it does not (the if_else takes the decline step).
ASK_QUERIES = ("how does a retriever rank passages?", "zebra migration routes")
RETRIEVER_KEYS = ("text_chunks", "title_chunks", "fact_chunks")


def make_realistic(delay=0.0, query=ASK_QUERIES[0], nested="subgraph"):
    """guard on the question -> parallel of 3 async retrievers -> merge -> if_else(a 2-step pipeline
    nested with ``subgraph`` | a decline step) -> log, every user function a coroutine function and
    ``delay`` seconds of I/O in each retriever and in the generator. Every run asks ``query``: the
    first of ``ASK_QUERIES`` takes the nested pipeline, the second the decline step.

    Ours: written with the builders as a user of the library would, by default: the parallel is
    squashed, and it is the guard's success branch. ``user``: the natural LangGraph graph, with the
    guard and the if_else as conditional edges, the three retrievers as nodes fanned out from the
    guard's edge and joined by a waiting edge into the merge node, and the nested pipeline as a
    compiled two-node graph added as a node (``nested="subgraph"``) or as its two nodes in the
    graph itself (``nested="inline"``). ``langgraph``: our graph's shape by hand (routing nodes
    returning ``Command``, one node gathering the three retrievers, the nested pipeline awaited with
    ``ainvoke`` inside a node, components given the state's event emitter).
    """
    corpus = [PASSAGES[0:7], PASSAGES[7:14], PASSAGES[14:20]]
    retrievers = dict(zip(RETRIEVER_KEYS, (SliceRetriever(part, delay) for part in corpus)))
    generator = ContextGenerator(delay)

    retrieve = parallel(
        [step(retrievers[key], {"query": "user_query"}, key, name=f"retrieve_{key}") for key in RETRIEVER_KEYS],
        name="retrieve",
    )
    answer = Pipeline(
        [
            transform(numbered_context, ["chunks"], "context", name="build_context"),
            step(generator, {"query": "user_query", "context": "context"}, "response", name="generate"),
        ],
        state_type=AskState,
        recursion_limit=RECURSION_LIMIT,
        name="answer",
    )
    pipeline = Pipeline(
        [
            guard(has_question, retrieve, name="check_question"),
            transform(merge_retrieved, list(RETRIEVER_KEYS), "chunks", name="merge"),
            if_else(
                found_passages,
                subgraph(answer, name="answer"),
                transform(decline, ["chunks"], "response", name="decline"),
                name="answer_or_decline",
            ),
            log(LOG_TEMPLATE, name="log"),
        ],
        state_type=AskState,
        recursion_limit=RECURSION_LIMIT,
    )

    async def merge_node(state):
        return {"chunks": await merge_retrieved(state)}

    async def decline_node(state):
        return {"response": await decline(state)}

    async def log_node(state):
        await state["event_emitter"].emit(LOG_TEMPLATE.format(user_query=state["user_query"]))

    async def context_node(state):
        return {"context": await numbered_context(state)}

    # As a LangGraph user writes it.
    def user_retrieve(key):
        retriever = retrievers[key]

        async def run(state):
            return {key: await retriever.run(query=state["user_query"])}

        return run

    async def user_generate(state):
        return {"response": await generator.run(query=state["user_query"], context=state["context"])}

    retrieve_nodes = [f"retrieve_{key}" for key in RETRIEVER_KEYS]

    async def route_question(state):
        return retrieve_nodes if await has_question(state) else END

    async def route_answer(state):
        return "answer" if await found_passages(state) else "decline"

    child = StateGraph(AskState)
    child.add_node("build_context", context_node)
    child.add_node("generate", user_generate)
    child.add_edge(START, "build_context")
    child.add_edge("build_context", "generate")
    child.add_edge("generate", END)
    user = StateGraph(AskState)
    for key, name in zip(RETRIEVER_KEYS, retrieve_nodes):
        user.add_node(name, user_retrieve(key))
    user.add_node("merge", merge_node)
    if nested == "inline":
        user.add_node("answer", context_node)  # the nested pipeline's first node, then its second
        user.add_node("generate", user_generate)
        user.add_edge("answer", "generate")
        user.add_edge("generate", "log")
    else:
        user.add_node("answer", child.compile())
        user.add_edge("answer", "log")
    user.add_node("decline", decline_node)
    user.add_node("log", log_node)
    user.add_conditional_edges(START, route_question, [*retrieve_nodes, END])
    user.add_edge(retrieve_nodes, "merge")
    user.add_conditional_edges("merge", route_answer, ["answer", "decline"])
    user.add_edge("decline", "log")
    user.add_edge("log", END)

    # Our graph's shape by hand.
    async def check_question(state):
        return Command(goto="retrieve" if await has_question(dict(state)) else "check_question_terminator")

    async def terminator(state):
        return None

    async def gather_retrievers(state):
        query, emitter = state["user_query"], state["event_emitter"]
        found = await asyncio.gather(
            *(retrievers[key].run(query=query, event_emitter=emitter) for key in RETRIEVER_KEYS)
        )
        return dict(zip(RETRIEVER_KEYS, found))

    async def generate_node(state):
        return {
            "response": await generator.run(
                query=state["user_query"], context=state["context"], event_emitter=state["event_emitter"]
            )
        }

    run_child = graph_runner(
        compile_linear_graph(AskState, [("build_context", context_node), ("generate", generate_node)])
    )

    async def answer_node(state):
        return await run_child(dict(state))

    async def answer_or_decline(state):
        return Command(goto="answer" if await found_passages(dict(state)) else "decline")

    shaped = StateGraph(AskState)
    shaped.add_node("check_question", check_question, destinations=("retrieve", "check_question_terminator"))
    shaped.add_node("check_question_terminator", terminator)
    shaped.add_node("retrieve", gather_retrievers)
    shaped.add_node("merge", merge_node)
    shaped.add_node("answer_or_decline", answer_or_decline, destinations=("answer", "decline"))
    shaped.add_node("answer", answer_node)
    shaped.add_node("decline", decline_node)
    shaped.add_node("log", log_node)
    for source, target in (
        (START, "check_question"),
        ("check_question_terminator", END),
        ("retrieve", "merge"),
        ("merge", "answer_or_decline"),
        ("answer", "log"),
        ("decline", "log"),
        ("log", END),
    ):
        shaped.add_edge(source, target)

    return Workload(
        new_state=lambda: {"user_query": query, "event_emitter": EventEmitter()},
        runs={
            "ours": pipeline_runner(pipeline),
            "langgraph": graph_runner(shaped.compile()),
            "user": graph_runner(user.compile()),
        },
    )


# Workloads a child process of the runner can build by name.
CHILD_WORKLOADS = {
    "append3": lambda: make_append_chain(3),
    "squashed_fanout": make_squashed_fanout,
    "expanded_fanout": make_expanded_fanout,
    "realistic_io": lambda: make_realistic(0.001),
    "realistic_io_inline": lambda: make_realistic(0.001, nested="inline"),
}


# --- scenario 20: a nested pipeline --------------------------------------------------------------


def make_nested(child_steps=3):
    """A pipeline whose one step runs a ``child_steps``-step child pipeline (scenario 1's step).

    Ours nests the child with the ``subgraph`` builder (no maps: the whole state goes in and the
    child's whole final state comes back). The hand-written side has one node that awaits the
    compiled child graph's ``ainvoke`` with the call ``Pipeline.invoke`` makes and returns the
    child's final state; the runnable side has one link that awaits the child chain.
    """
    child = Pipeline(
        [StateOperatorStep(f"child_{i}", ["context"], "context", append_async) for i in range(child_steps)],
        state_type=RAGState,
        recursion_limit=RECURSION_LIMIT,
    )
    pipeline = Pipeline([subgraph(child, name="nested")], state_type=RAGState, recursion_limit=RECURSION_LIMIT)

    async def child_node(state):
        return {"context": await append_async({"context": state["context"]})}

    child_app = compile_linear_graph(RAGState, [(f"child_{i}", child_node) for i in range(child_steps)])
    run_child = graph_runner(child_app)

    async def nested(state):
        return await run_child(dict(state))

    app = compile_linear_graph(RAGState, [("nested", nested)])

    async def link(d):
        return {**d, "context": await append_async({"context": d["context"]})}

    child_chain = chain_of([link] * child_steps)

    async def nested_link(d):
        return await child_chain.ainvoke(d)

    chain = chain_of([nested_link])
    return Workload(
        new_state=_append_state,
        runs={
            "ours": pipeline_runner(pipeline),
            "langgraph": graph_runner(app),
            "runnable": chain.ainvoke,
        },
    )


# --- scenario 21: drawing a long pipeline --------------------------------------------------------


def _has_even_length(inputs):
    return len(inputs["context"]) % 2 == 0


def make_diagram_pipeline(count=300):
    """``count`` steps for ``get_mermaid_diagram()``: every fifth step (from the second) a two-way
    conditional, every fifth (from the fourth) a parallel step of a one-step and a two-step branch,
    squashed and expanded in turn, and the rest StateOperatorSteps."""

    def op(name):
        return transform(append_async, ["context"], "context", name=name)

    steps = []
    for i in range(count):
        if i % 5 == 1:
            steps.append(if_else(_has_even_length, op(f"even_{i}"), op(f"odd_{i}"), name=f"choose_{i}"))
        elif i % 5 == 3:
            branches = [op(f"left_{i}"), [op(f"right_{i}_a"), op(f"right_{i}_b")]]
            steps.append(parallel(branches, squash=i % 10 == 3, name=f"fan_{i}"))
        else:
            steps.append(op(f"step_{i}"))
    return Pipeline(steps, state_type=RAGState, recursion_limit=4 * count)


# --- scenario 15: the cost of one step, by kind ----------------------------------------------------


class EchoComponent(Component):
    """A trivial component: the context with one more character."""

    async def _run(self, context):
        return context + "x"


class AppendStep(BasePipelineStep):
    """A step written in Python: its ``execute`` does the node's work."""

    async def execute(self, state, config):
        return {"context": await append_async({"context": state["context"]})}


def _append_state_with_emitter():
    return {**_append_state(), "event_emitter": EventEmitter()}


def _per_step_kind(kind):
    """(make_step(i), the hand-written node doing the same user call, new_state) for one step kind."""
    if kind == "sos_async":

        async def node(state):
            return {"context": await append_async({"context": state["context"]})}

        return (lambda i: StateOperatorStep(f"s{i}", ["context"], "context", append_async)), node, _append_state
    if kind == "sos_sync":

        async def node(state):
            return {"context": await asyncio.to_thread(append_sync, {"context": state["context"]})}

        return (lambda i: StateOperatorStep(f"s{i}", ["context"], "context", append_sync)), node, _append_state
    if kind in ("component", "component_emitter"):
        component = EchoComponent()

        async def node(state):
            return {"context": await component.run(context=state["context"])}

        async def node_emitter(state):
            # As our step does, the component gets the state's event emitter.
            return {"context": await component.run(context=state["context"], event_emitter=state["event_emitter"])}

        def make(i):
            return ComponentStep(f"s{i}", component, input_state_map={"context": "context"}, output_state="context")

        if kind == "component_emitter":
            return make, node_emitter, _append_state_with_emitter
        return make, node, _append_state
    if kind == "log":

        async def node(state):
            await state["event_emitter"].emit(LOG_TEMPLATE.format(user_query=state["user_query"]))

        return (lambda i: LogStep(f"s{i}", LOG_TEMPLATE)), node, _append_state_with_emitter
    if kind == "noop":

        async def node(state):
            return None

        return (lambda i: NoOpStep(f"s{i}")), node, _append_state
    if kind == "python_step":

        async def node(state):
            return {"context": await append_async({"context": state["context"]})}

        return (lambda i: AppendStep(f"s{i}")), node, _append_state
    raise ValueError(f"unknown step kind {kind!r}")


# (kind, title) in the order scenario 15 reports them.
PER_STEP_KINDS = (
    ("sos_async", "StateOperatorStep, async operation"),
    ("sos_sync", "StateOperatorStep, sync operation (thread)"),
    ("component", "ComponentStep"),
    ("component_emitter", "ComponentStep, emitter in the state"),
    ("log", "LogStep (template, emitter in the state)"),
    ("noop", "NoOpStep"),
    ("python_step", "Python subclass of BasePipelineStep"),
)


def make_per_step(kind, steps):
    """``steps`` steps of one kind in a linear pipeline, against as many hand-written nodes doing the
    same user call (no runnable side)."""
    make_step, node, new_state = _per_step_kind(kind)
    limit = steps + 10
    pipeline = Pipeline([make_step(i) for i in range(steps)], state_type=RAGState, recursion_limit=limit)
    app = compile_linear_graph(RAGState, [(f"s{i}", node) for i in range(steps)])
    return Workload(
        new_state=new_state,
        runs={"ours": pipeline_runner(pipeline), "langgraph": graph_runner(app, limit)},
        recursion_limit=limit,
    )


def check_equivalence(workload):
    """Run every side once and return their final states (the caller compares them)."""

    async def main():
        results = {}
        for side, run in workload.runs.items():
            results[side] = await run(workload.new_state())
        return results

    return asyncio.run(main())
