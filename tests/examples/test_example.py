"""The README's example: it runs end to end, and its retriever finds the obvious passage."""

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


@pytest.fixture(scope="module")
def example():
    return runpy.run_path(str(EXAMPLE))


@pytest.mark.parametrize(
    ("args", "question", "expected_id"),
    [((), "How do clouds form?", "wc-11"), (("Why", "is", "the", "sea", "salty?"), "Why is the sea salty?", "wc-27")],
)
def test_script_prints_progress_answer_and_references(args, question, expected_id):
    out = run_example(*args)

    assert f"· question: {question}" in out
    assert "· retrieved 3 passages" in out
    assert f"Question: {question}" in out
    answer = re.search(r"^Answer: (.+)$", out, re.MULTILINE).group(1)
    cited = set(re.findall(r"\[(\d+)\]", answer))
    assert cited, answer
    references = dict(REFERENCE_LINE.findall(out.split("References:", 1)[1]))
    # Every marker in the answer has its reference line, and the best passage is cited first.
    assert set(references) == cited
    assert references["1"] == expected_id


def test_retriever_ranks_the_matching_passage_first(example):
    passages = [
        {"id": "p1", "title": "Evaporation", "text": "Liquid water turns into vapour when it is heated."},
        {"id": "p2", "title": "Transpiration", "text": "Plants release water vapour through the pores of their leaves."},
        {"id": "p3", "title": "Runoff", "text": "Rain that does not soak in flows over the land into rivers."},
    ]
    retriever = example["BM25Retriever"](passages)

    ranked = asyncio.run(retriever.run(query="How do leaves of plants release water?", top_k=2))
    assert [p["id"] for p in ranked] == ["p2", "p1"]
    assert asyncio.run(retriever.run(query="volcanoes", top_k=2)) == []


def test_pipeline_state_holds_numbered_context_and_cited_references(example, capsys):
    state = asyncio.run(example["answer"]("What is transpiration?", top_k=2))

    assert [chunk["id"] for chunk in state["chunks"]][0] == "wc-05"
    assert len(state["chunks"]) == 2
    assert state["context"].startswith("[1] Transpiration\n")
    assert "\n\n[2] " in state["context"]
    assert "[1]" in state["response"]
    assert state["references"][0] == "[1] Transpiration (wc-05)"
    assert "· retrieved 2 passages" in capsys.readouterr().out
