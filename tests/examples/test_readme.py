"""The README's section on running a pipeline's graph inside LangGraph: its code runs as printed."""

import asyncio
import contextlib
import io
import re
from pathlib import Path

import pytest

README = Path(__file__).parents[2] / "README.md"
SECTION = "## In a LangGraph graph"


def section_code():
    """The Python blocks of the section, in order, as one script."""
    text = README.read_text(encoding="utf-8")
    start = text.index(f"\n{SECTION}\n")
    end = text.find("\n## ", start + 1)
    blocks = re.findall(r"```python\n(.*?)```", text[start : end if end >= 0 else None], re.DOTALL)
    assert blocks
    return "\n".join(blocks)


@pytest.fixture(scope="module")
def readme():
    """The section's code, run: its variables and the lines it printed."""
    namespace = {"__name__": "readme_section"}
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(section_code(), str(README), "exec"), namespace)
    return namespace, out.getvalue().splitlines()


def test_the_nested_pipeline_streams_pauses_before_record_and_resumes(readme):
    namespace, lines = readme

    assert lines == [
        "{'answer': {'user_query': 'tides', 'context': 'Tides', 'response': 'About Tides'}}",
        "{'__interrupt__': ()}",
        "('record',)",
        "{'record': {'transcript': ['About Tides']}}",
        "[{'value': 'answering: tides', 'type': 'status'}]",
    ]
    # The log step found the emitter in the configuration, not in the state.
    state = asyncio.run(namespace["app"].aget_state(namespace["config"]))
    assert "event_emitter" not in state.values
    assert state.values["transcript"] == ["About Tides"] and state.next == ()


def test_the_checkpointed_thread_keeps_its_transcript_across_turns(readme):
    namespace, _ = readme
    app, emitter = namespace["app"], namespace["emitter"]
    config = {"configurable": {"thread_id": "chat-2", "event_emitter": emitter}}

    async def turn(query):
        await app.ainvoke({"user_query": query}, config)
        assert (await app.aget_state(config)).next == ("record",)
        await app.ainvoke(None, config)
        return (await app.aget_state(config)).values["transcript"]

    async def two_turns():
        return [await turn("moon"), await turn("stars")]

    assert asyncio.run(two_turns()) == [["About Moon"], ["About Moon", "About Stars"]]


def test_an_emitter_in_the_state_cannot_be_checkpointed(readme):
    namespace, _ = readme
    app = namespace["app"]
    state = {"user_query": "tides", "event_emitter": namespace["EventEmitter"]()}

    with pytest.raises(TypeError, match=r"^Type is not msgpack serializable: EventEmitter"):
        asyncio.run(app.ainvoke(state, {"configurable": {"thread_id": "chat-3"}}))
