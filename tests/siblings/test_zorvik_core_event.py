import asyncio

import pytest

import zorvik_core.event
import zorvik_core.event.event_emitter
from zorvik_core.event import EventEmitter
from zorvik_core.event.messenger import Messenger


def test_emitter_importable_from_both_paths():
    assert zorvik_core.event.EventEmitter is zorvik_core.event.event_emitter.EventEmitter


def test_emit_records_and_forwards_to_sync_and_async_handlers():
    seen = []

    def sync_handler(event):
        seen.append(("sync", event))

    async def async_handler(event):
        await asyncio.sleep(0)
        seen.append(("async", event))

    emitter = EventEmitter(handlers=[sync_handler, async_handler])
    result = asyncio.run(emitter.emit("working", step=2))

    event = {"value": "working", "type": "status", "step": 2}
    assert result is None
    assert emitter.events == [event]
    assert seen == [("sync", event), ("async", event)]


def test_emit_event_type_and_conflicting_fields():
    emitter = EventEmitter()
    asyncio.run(emitter.emit("done", event_type="response"))
    assert emitter.events == [{"value": "done", "type": "response"}]
    with pytest.raises(TypeError, match="'type'"):
        asyncio.run(emitter.emit("x", type="other"))


def test_emitter_text_form_and_truthiness():
    emitter = EventEmitter(name="progress")
    assert bool(emitter) is True  # no events yet, still truthy
    asyncio.run(emitter.emit("a"))
    asyncio.run(emitter.emit("b"))
    for text in (str(emitter), repr(emitter)):
        assert "progress" in text and "events=2" in text


class TestMessenger:
    @pytest.fixture
    def emitter(self):
        return EventEmitter()

    def test_template_substitutes_str_of_state_values(self, emitter):
        messenger = Messenger("Found {count} docs for {query} ({count})", True)
        assert messenger.variable_keys == ["count", "query"]
        asyncio.run(messenger.run(emitter, {"count": 3, "query": ["a", "b"], "unused": object()}))
        assert emitter.events[0]["value"] == "Found 3 docs for ['a', 'b'] (3)"

    @pytest.mark.parametrize(
        ("template", "expected"),
        [
            ("{{literal}} {x}", "{literal} 1"),
            ("{{{x}}}", "{1}"),
            ("no placeholders", "no placeholders"),
            ("", ""),
        ],
    )
    def test_escaped_braces_are_literal(self, emitter, template, expected):
        asyncio.run(Messenger(template).run(emitter, {"x": 1}))
        assert emitter.events[0]["value"] == expected

    def test_state_values_are_not_reinterpreted_as_templates(self, emitter):
        asyncio.run(Messenger("{a}").run(emitter, {"a": "{b}", "b": "leak"}))
        assert emitter.events[0]["value"] == "{b}"

    def test_non_template_is_sent_unchanged(self, emitter):
        messenger = Messenger("Progress: {x.y} {0}", is_template=False)
        assert messenger.variable_keys == []
        asyncio.run(messenger.run(emitter, {"x": 1}))
        assert emitter.events[0]["value"] == "Progress: {x.y} {0}"

    @pytest.mark.parametrize(
        "template",
        [
            "{user.__class__}",  # attribute access
            "{items[0]}",  # index access
            "{name:>10}",  # format spec
            "{name!r}",  # conversion
            "{}",  # empty / positional
            "{0}",  # positional index
            "{ name }",  # not an identifier
            "open { only",  # unmatched brace
            "close } only",
        ],
    )
    def test_unsafe_or_malformed_placeholders_rejected_at_construction(self, template):
        with pytest.raises(ValueError):
            Messenger(template)

    def test_missing_state_variable_names_key_and_emits_nothing(self, emitter):
        with pytest.raises(KeyError, match="query"):
            asyncio.run(Messenger("{query}").run(emitter, {"other": 1}))
        with pytest.raises(KeyError, match="query"):
            asyncio.run(Messenger("{query}").run(emitter))
        assert emitter.events == []

    def test_emit_kwargs_are_forwarded(self, emitter):
        asyncio.run(Messenger("hi").run(emitter, emit_kwargs={"event_type": "response", "node": "n1"}))
        assert emitter.events == [{"value": "hi", "type": "response", "node": "n1"}]

    def test_without_emitter_runs_quietly(self):
        assert asyncio.run(Messenger("{x}").run(None, {"x": 1})) is None
