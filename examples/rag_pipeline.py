"""A small retrieval-augmented generation pipeline built with zorvik_pipeline's step builders.

It answers questions about the water cycle from the passages in corpus.json:

    guard: an empty question ends the run, with a request for a question
    -> retrieve in parallel: BM25 over the passages, and a match on their titles
    -> merge the two rankings -> log how many passages were found
    -> if something relevant was found: the answering pipeline, nested as one step:
           build the context -> compose an answer with references -> log that it is done
       otherwise: say that the corpus has nothing on the question

Everything runs offline and deterministically: the retrievers rank passages
by shared words and the generator answers extractively, quoting the retrieved
sentences that best match the question. To use a language model instead,
replace AnswerGenerator with a Component that sends the "context" to it.

    python examples/rag_pipeline.py                        # three sample questions
    python examples/rag_pipeline.py "How do clouds form?"  # one question
"""

import asyncio
import json
import math
import re
import sys
from collections import Counter
from pathlib import Path

from zorvik_core.event import EventEmitter
from zorvik_core.schema import Component
from zorvik_pipeline.pipeline import Pipeline, RAGState
from zorvik_pipeline.steps import guard, if_else, log, parallel, step, subgraph, transform

CORPUS_PATH = Path(__file__).with_name("corpus.json")
SAMPLE_QUESTIONS = ["How do clouds form?", "What is the capital of France?", ""]
TOP_K = 3
NO_QUESTION = "Please ask a question about the water cycle."
NO_PASSAGE = "The corpus has no passage about that question."
STOP_WORDS = {
    "a",
    "an",
    "and",
    "are",
    "as",
    "at",
    "be",
    "by",
    "can",
    "do",
    "does",
    "for",
    "from",
    "how",
    "in",
    "is",
    "it",
    "of",
    "on",
    "or",
    "so",
    "that",
    "the",
    "this",
    "to",
    "what",
    "when",
    "where",
    "which",
    "who",
    "why",
    "with",
}


def tokenize(text):
    """Lower-cased words without stop words, with a plural "s" dropped ("clouds" -> "cloud")."""
    words = [w for w in re.findall(r"[a-z0-9]+", text.lower()) if w not in STOP_WORDS]
    return [w[:-1] if len(w) > 3 and w.endswith("s") and not w.endswith("ss") else w for w in words]


class BM25Retriever(Component):
    """Ranks passages against a query with BM25 and returns the best ``top_k``."""

    def __init__(self, passages, k1=1.5, b=0.75):
        self.passages = passages
        self.k1, self.b = k1, b
        self.doc_terms = [Counter(tokenize(p["title"] + " " + p["text"])) for p in passages]
        self.avg_length = sum(sum(terms.values()) for terms in self.doc_terms) / len(passages)
        doc_freq = Counter(term for terms in self.doc_terms for term in terms)
        n = len(passages)
        self.idf = {term: math.log(1 + (n - df + 0.5) / (df + 0.5)) for term, df in doc_freq.items()}

    def score(self, query_terms, terms):
        length_norm = self.k1 * (1 - self.b + self.b * sum(terms.values()) / self.avg_length)
        return sum(self.idf[t] * terms[t] * (self.k1 + 1) / (terms[t] + length_norm) for t in query_terms if t in terms)

    async def _run(self, query, top_k=TOP_K):
        query_terms = set(tokenize(query))
        scores = [self.score(query_terms, terms) for terms in self.doc_terms]
        # Highest score first; ties keep corpus order. Passages sharing no word with the query are left out.
        ranked = sorted(range(len(self.passages)), key=lambda i: -scores[i])
        return [self.passages[i] for i in ranked[:top_k] if scores[i] > 0]


class AnswerGenerator(Component):
    """Answers with the retrieved sentences that share the most words with the query.

    Returns ``(response, references)``; passage n of ``chunks`` is cited as [n].
    """

    async def _run(self, query, chunks, max_sentences=3):
        query_terms = set(tokenize(query))
        candidates = []  # (overlap, passage number, position in passage, sentence)
        for number, chunk in enumerate(chunks, start=1):
            for position, sentence in enumerate(re.split(r"(?<=[.!?])\s+", chunk["text"])):
                overlap = len(query_terms & set(tokenize(sentence)))
                if overlap:
                    candidates.append((overlap, number, position, sentence))
        best = sorted(candidates, key=lambda c: (-c[0], c[1], c[2]))[:max_sentences]
        if not best:
            return NO_PASSAGE, []
        best.sort(key=lambda c: (c[1], c[2]))  # back into reading order
        parts = []
        for _, number, _, sentence in best:
            body = sentence.rstrip(".!?")
            parts.append(f"{body} [{number}]{sentence[len(body) :] or '.'}")
        cited = sorted({number for _, number, _, _ in best})
        references = [f"[{n}] {chunks[n - 1]['title']} ({chunks[n - 1]['id']})" for n in cited]
        return " ".join(parts), references


class TitleRetriever(Component):
    """Returns the ``top_k`` passages whose titles share the most words with the query."""

    def __init__(self, passages):
        self.passages = passages
        self.title_terms = [set(tokenize(p["title"])) for p in passages]

    async def _run(self, query, top_k=TOP_K):
        query_terms = set(tokenize(query))
        scores = [len(query_terms & terms) for terms in self.title_terms]
        ranked = sorted(range(len(self.passages)), key=lambda i: -scores[i])
        return [self.passages[i] for i in ranked[:top_k] if scores[i] > 0]


class ExampleState(RAGState):
    """RAGState plus each retriever's passages and their merged count, for the progress message."""

    text_chunks: list
    title_chunks: list
    passage_count: int


def has_question(inputs):
    return bool(inputs["user_query"].strip())


def found_passages(inputs):
    return bool(inputs["chunks"])


def merge_chunks(inputs):
    """The text ranking first, then the title matches it lacks; returns (chunks, count)."""
    chunks = list(inputs["text_chunks"])
    seen = {chunk["id"] for chunk in chunks}
    chunks += [chunk for chunk in inputs["title_chunks"] if chunk["id"] not in seen]
    return chunks, len(chunks)


def build_context(inputs):
    """Numbered context text, the input a language-model generator would be given."""
    return "\n\n".join(f"[{n}] {chunk['title']}\n{chunk['text']}" for n, chunk in enumerate(inputs["chunks"], 1))


def build_answering_pipeline():
    """Context, answer and references from the retrieved chunks: run as one step of the main pipeline."""
    return Pipeline(
        [
            transform(build_context, ["chunks"], "context"),
            step(
                AnswerGenerator(),
                {"query": "user_query", "chunks": "chunks"},
                ["response", "references"],
                name="generate",
            ),
            log("answer ready", is_template=False, name="finish"),
        ],
        state_type=ExampleState,
        name="answer",
    )


def build_pipeline(passages):
    retrieve = parallel(
        [
            step(
                BM25Retriever(passages),
                {"query": "user_query"},
                "text_chunks",
                runtime_config_map={"top_k": "top_k"},
                name="retrieve_text",
            ),
            step(
                TitleRetriever(passages),
                {"query": "user_query"},
                "title_chunks",
                runtime_config_map={"top_k": "top_k"},
                name="retrieve_titles",
            ),
        ],
        name="retrieve",
    )
    return Pipeline(
        [
            guard(
                has_question,
                log("question: {user_query}", name="announce_query"),
                failure_branch=[
                    log("no question given", is_template=False, name="report_no_question"),
                    transform(lambda _: NO_QUESTION, ["user_query"], "response", name="ask_for_one"),
                ],
                name="check_question",
            ),
            retrieve,
            transform(merge_chunks, ["text_chunks", "title_chunks"], ["chunks", "passage_count"]),
            log("retrieved {passage_count} passages", name="report_retrieval"),
            if_else(
                found_passages,
                subgraph(build_answering_pipeline(), name="answer"),
                transform(lambda _: (NO_PASSAGE, []), ["chunks"], ["response", "references"], name="decline"),
                name="answer_or_decline",
            ),
        ],
        state_type=ExampleState,
        name="water_cycle_rag",
    )


def print_progress(event):
    print(f"· {event['value']}")


async def answer(question, top_k=TOP_K):
    passages = json.loads(CORPUS_PATH.read_text(encoding="utf-8"))
    pipeline = build_pipeline(passages)
    state = {"user_query": question, "event_emitter": EventEmitter(handlers=[print_progress])}
    return await pipeline.invoke(state, config={"top_k": top_k})


def main(argv):
    questions = [" ".join(argv)] if argv else SAMPLE_QUESTIONS
    for question in questions:
        print(f"=== Question: {question}")
        result = asyncio.run(answer(question))
        print(f"\nAnswer: {result['response']}\n")
        if result.get("references"):
            print("References:")
            for reference in result["references"]:
                print(f"  {reference}")
            print()


if __name__ == "__main__":
    main(sys.argv[1:])
