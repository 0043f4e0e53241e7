"""The README's example: it runs end to end, takes every path, and its retrievers find the obvious passage."""

import asyncio
import re
import runpy
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLE = Path(__file__).parents[2] / "examples" / "rag_pipeline.py"
REFERENCE_LINE = re.compile(r"^\s*\[(\d+)\] .+ \((wc-\d+)\)$", re.MULTILINE)


def run_example(*args):
    result = subprocess.run([sys.executable, str(EXAMPLE), *args], capture_output=True, text=True, cwd=EXAMPLE.parent)
    assert result.returncode == 0, result.stderr
    return result.stdout


def sections(out):
    """The output of each question, by question."""
    parts = re.split(r"^=== Question: ?(.*)$", out, flags=re.MULTILINE)[1:]
    return dict(zip(parts[::2], parts[1::2]))


@pytest.fixture(scope="module")
def example():
    return runpy.run_path(str(EXAMPLE))


def check_answered(section, question, expected_id):
    assert f"· question: {question}" in section
    assert re.search(r"· retrieved [1-9]\d* passages", section)
    assert "· answer ready" in section
    answer = re.search(r"^Answer: (.+)$", section, re.MULTILINE).group(1)
    cited = set(re.findall(r"\[(\d+)\]", answer))
    assert cited, answer
    references = dict(REFERENCE_LINE.findall(section.split("References:", 1)[1]))
    # Every marker in the answer has its reference line, and the best passage is cited first.
    assert set(references) == cited
    assert references["1"] == expected_id


def test_script_answers_declines_and_asks_for_a_question(example):
    out = sections(run_example())

    assert list(out) == example["SAMPLE_QUESTIONS"]
    check_answered(out["How do clouds form?"], "How do clouds form?", "wc-11")

    declined = out["What is the capital of France?"]
    assert "· retrieved 0 passages" in declined
    assert f"Answer: {example['NO_PASSAGE']}" in declined
    assert "answer ready" not in declined and "References:" not in declined

    # An empty question ends the run at the guard: nothing is retrieved.
    empty = out[""]
    assert "· no question given" in empty
    assert f"Answer: {example['NO_QUESTION']}" in empty
    assert "retrieved" not in empty and "References:" not in empty


def test_script_answers_the_question_it_is_given():
    out = sections(run_example("Why", "is", "the", "sea", "salty?"))

    assert list(out) == ["Why is the sea salty?"]
    check_answered(out["Why is the sea salty?"], "Why is the sea salty?", "wc-27")


def test_retrievers_rank_the_matching_passage_first(example):
    passages = [
        {"id": "p1", "title": "Evaporation", "text": "Liquid water turns into vapour when it is heated."},
        {
            "id": "p2",
            "title": "Transpiration",
            "text": "Plants release water vapour through the pores of their leaves.",
        },
        {"id": "p3", "title": "Runoff", "text": "Rain that does not soak in flows over the land into rivers."},
    ]
    text_retriever = example["BM25Retriever"](passages)
    title_retriever = example["TitleRetriever"](passages)

    ranked = asyncio.run(text_retriever.run(query="How do leaves of plants release water?", top_k=2))
    assert [p["id"] for p in ranked] == ["p2", "p1"]
    assert asyncio.run(text_retriever.run(query="volcanoes", top_k=2)) == []
    assert [p["id"] for p in asyncio.run(title_retriever.run(query="What is runoff?", top_k=2))] == ["p3"]


def test_merge_keeps_the_text_ranking_and_adds_new_title_matches(example):
    a, b, c = ({"id": name} for name in "abc")

    assert example["merge_chunks"]({"text_chunks": [a, b], "title_chunks": [c, a]}) == ([a, b, c], 3)
    assert example["merge_chunks"]({"text_chunks": [], "title_chunks": []}) == ([], 0)


def test_pipeline_state_holds_numbered_context_and_cited_references(example, capsys):
    state = asyncio.run(example["answer"]("What is transpiration?", top_k=2))

    assert [chunk["id"] for chunk in state["chunks"]] == ["wc-05", "wc-06"]
    assert [chunk["id"] for chunk in state["title_chunks"]] == ["wc-05"]
    assert state["context"].startswith("[1] Transpiration\n")
    assert "\n\n[2] " in state["context"]
    assert "[1]" in state["response"]
    assert state["references"][0] == "[1] Transpiration (wc-05)"
    assert "· retrieved 2 passages" in capsys.readouterr().out


def test_pipeline_is_written_with_the_builders(example):
    pipeline = example["build_pipeline"]([{"id": "p", "title": "t", "text": "x"}])
    kinds = [type(s).__name__ for s in pipeline.steps]

    assert kinds == ["GuardStep", "ParallelStep", "StateOperatorStep", "LogStep", "ConditionalStep"]
    nested = pipeline.steps[-1].branches["true"]
    assert type(nested).__name__ == "SubgraphStep" and nested.subgraph.name == "answer"
    assert "subgraph answer" in pipeline.get_mermaid_diagram()


def test_readme_first_snippet_prints_what_its_comments_say():
    readme = (Path(__file__).parents[2] / "README.md").read_text(encoding="utf-8")
    snippet = re.search(r"```python\n(.*?)```", readme, re.DOTALL).group(1)
    expected = [line.rsplit("# ", 1)[1] for line in snippet.splitlines() if line.startswith("print(")]

    result = subprocess.run([sys.executable, "-c", snippet], capture_output=True, text=True)

    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == expected
