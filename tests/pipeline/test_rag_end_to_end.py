"""A retrieval-augmented generation pipeline over ``RAGState``: retrieve, build context, generate, log."""

import asyncio

from zorvik_core.event import EventEmitter
from zorvik_core.schema import Component
from zorvik_pipeline.pipeline import Pipeline, RAGState
from zorvik_pipeline.steps import ComponentStep, LogStep, NoOpStep, StateOperatorStep

DOCUMENTS = {
    "langgraph": "LangGraph runs state graphs.",
    "rag": "RAG retrieves chunks before generating.",
    "pydantic": "Pydantic validates models.",
}


class KeywordRetriever(Component):
    """Returns the documents whose key occurs in the query, at most ``top_k``."""

    def __init__(self):
        self.queries = []

    async def _run(self, query, top_k):
        self.queries.append((query, top_k))
        await asyncio.sleep(0)
        return [text for key, text in DOCUMENTS.items() if key in query.lower()][:top_k]


class TemplateGenerator(Component):
    """Answers from the context and reports progress through the run's event emitter."""

    async def _run(self, query, context, model, **kwargs):
        await kwargs["event_emitter"].emit(f"generating with {model}", event_type="progress")
        sources = context.count("\n") + 1 if context else 0
        return f"Answer to '{query}' from {sources} sources.", [f"doc-{i}" for i in range(sources)]


def _build_context(inputs):
    return "\n".join(f"[{i}] {chunk}" for i, chunk in enumerate(inputs["chunks"]))


def _pipeline(retriever):
    return Pipeline(
        [
            ComponentStep(
                "retrieve", retriever, {"query": "user_query"}, "chunks", runtime_config_map={"top_k": "top_k"}
            ),
            StateOperatorStep("build_context", ["chunks"], "context", _build_context),
            NoOpStep("checkpoint"),
            ComponentStep(
                "generate",
                TemplateGenerator(),
                {"query": "user_query", "context": "context"},
                ["response", "references"],
                fixed_args={"model": "tiny-llm"},
            ),
            LogStep("report", "Answered '{user_query}' with {references}", emit_kwargs={"event_type": "log"}),
        ],
        state_type=RAGState,
    )


def test_rag_pipeline_end_to_end():
    emitter = EventEmitter()
    retriever = KeywordRetriever()
    initial = {"user_query": "How does RAG use LangGraph?", "event_emitter": emitter}

    result = asyncio.run(_pipeline(retriever).invoke(initial, {"top_k": 2}))

    context = "[0] LangGraph runs state graphs.\n[1] RAG retrieves chunks before generating."
    assert result == {
        "user_query": "How does RAG use LangGraph?",
        "event_emitter": emitter,
        "chunks": ["LangGraph runs state graphs.", "RAG retrieves chunks before generating."],
        "context": context,
        "response": "Answer to 'How does RAG use LangGraph?' from 2 sources.",
        "references": ["doc-0", "doc-1"],
    }
    assert retriever.queries == [("How does RAG use LangGraph?", 2)]
    assert emitter.events == [
        {"value": "generating with tiny-llm", "type": "progress"},
        {"value": "Answered 'How does RAG use LangGraph?' with ['doc-0', 'doc-1']", "type": "log"},
    ]


def test_one_pipeline_serves_concurrent_runs():
    pipeline = _pipeline(KeywordRetriever())
    emitters = [EventEmitter(name=str(i)) for i in range(3)]
    queries = ["What is pydantic?", "Explain RAG", "Nothing relevant"]

    async def main():
        return await asyncio.gather(
            *(
                pipeline.invoke({"user_query": query, "event_emitter": emitter}, {"top_k": 1})
                for query, emitter in zip(queries, emitters)
            )
        )

    results = asyncio.run(main())

    assert [r["chunks"] for r in results] == [
        ["Pydantic validates models."],
        ["RAG retrieves chunks before generating."],
        [],
    ]
    assert [r["references"] for r in results] == [["doc-0"], ["doc-0"], []]
    for query, emitter, result in zip(queries, emitters, results):
        assert result["event_emitter"] is emitter
        assert [e["type"] for e in emitter.events] == ["progress", "log"]
        assert emitter.events[1]["value"] == f"Answered '{query}' with {result['references']}"
