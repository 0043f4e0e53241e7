"""Tests for the preset state types ``RAGState`` and ``RAGStateModel``."""

import json
import subprocess
import sys
import typing

import pydantic
import pytest
from pydantic.json_schema import GenerateJsonSchema

from zorvik_core.event.event_emitter import EventEmitter
from zorvik_pipeline.pipeline.states import RAGState, RAGStateModel

STATE_KEYS = [
    "user_query",
    "queries",
    "retrieval_params",
    "chunks",
    "history",
    "context",
    "response_synthesis_bundle",
    "response",
    "references",
    "event_emitter",
]

DESCRIPTIONS = {
    "user_query": "The original query from the user",
    "queries": "A list of queries generated for retrieval",
    "retrieval_params": "Parameters used for the retrieval process",
    "chunks": "A list of chunks retrieved from the knowledge base",
    "history": "The history of the conversation or interaction",
    "context": "The context information used for generating responses",
    "response_synthesis_bundle": "Data used for synthesizing the final response. Defaults to empty dict.",
    "response": "The generated response to the user's query",
    "references": "References or sources used in generating the response. Defaults to empty list.",
    "event_emitter": "An event emitter instance for logging purposes",
}

MUTABLE_DEFAULTS = ["queries", "retrieval_params", "chunks", "history", "response_synthesis_bundle", "references"]


class _SilentEmitter(EventEmitter):
    def __bool__(self):
        return False


class _SchemaWithOpaqueTypes(GenerateJsonSchema):
    """Renders fields of arbitrary classes (the emitter) as an open schema."""

    def is_instance_schema(self, schema):
        return {}


def test_rag_state_is_a_total_typed_dict_with_ordered_keys():
    assert typing.is_typeddict(RAGState)
    assert list(RAGState.__annotations__) == STATE_KEYS
    assert RAGState.__required_keys__ == frozenset(STATE_KEYS)
    assert RAGState.__optional_keys__ == frozenset()


def test_rag_state_value_types():
    hints = typing.get_type_hints(RAGState)

    assert hints["user_query"] is str
    assert hints["queries"] == list[str]
    assert hints["retrieval_params"] == dict[str, typing.Any]
    assert typing.get_args(hints["references"]) == (str, list[str])
    assert hints["event_emitter"] is EventEmitter


def test_model_fields_follow_the_state_keys():
    assert list(RAGStateModel.model_fields) == STATE_KEYS


def test_model_defaults():
    model = RAGStateModel(user_query="what is rag?")

    assert model.user_query == "what is rag?"
    assert model.queries == []
    assert model.retrieval_params == {}
    assert model.chunks == []
    assert model.history == []
    assert model.context == ""
    assert model.response_synthesis_bundle == {}
    assert model.response == ""
    assert model.references == []
    assert model.event_emitter is None


@pytest.mark.parametrize("field", MUTABLE_DEFAULTS)
def test_mutable_defaults_are_not_shared(field):
    first = RAGStateModel(user_query="a")
    second = RAGStateModel(user_query="b")

    assert getattr(first, field) is not getattr(second, field)
    container = getattr(first, field)
    if isinstance(container, list):
        container.append("item")
    else:
        container["key"] = "value"
    assert getattr(second, field) in ([], {})


@pytest.mark.parametrize(
    "fields",
    [
        pytest.param({}, id="missing-user-query"),
        pytest.param({"queries": ["q"]}, id="only-other-fields"),
        pytest.param({"user_query": None}, id="user-query-none"),
        pytest.param({"user_query": "q", "queries": "not a list"}, id="queries-text"),
        pytest.param({"user_query": "q", "references": 5}, id="references-int"),
        pytest.param({"user_query": "q", "event_emitter": "emitter"}, id="emitter-text"),
    ],
)
def test_invalid_model_raises_pydantic_validation_error(fields):
    with pytest.raises(pydantic.ValidationError):
        RAGStateModel(**fields)


@pytest.mark.parametrize("references", ["doc-1", ["doc-1", "doc-2"], []], ids=["text", "list", "empty-list"])
def test_references_accept_text_or_list_of_text(references):
    assert RAGStateModel(user_query="q", references=references).references == references


def test_emitter_is_kept_as_object_outside_json():
    emitter = EventEmitter(name="state-test")
    model = RAGStateModel(user_query="q", event_emitter=emitter)

    assert model.event_emitter is emitter
    assert model.model_dump()["event_emitter"] is emitter


@pytest.mark.parametrize(
    ("emitter", "written_as_text"),
    [
        pytest.param(None, False, id="none"),
        pytest.param(EventEmitter(name="state-test"), True, id="emitter"),
        pytest.param(_SilentEmitter(name="silent"), False, id="falsy-emitter"),
    ],
)
def test_json_writes_emitter_as_text_or_null(emitter, written_as_text):
    model = RAGStateModel(user_query="q", references="doc-1", event_emitter=emitter)

    data = json.loads(model.model_dump_json())

    assert data["event_emitter"] == (str(emitter) if written_as_text else None)
    assert data["user_query"] == "q"
    assert data["references"] == "doc-1"


def test_schema_carries_field_descriptions():
    schema = RAGStateModel.model_json_schema(schema_generator=_SchemaWithOpaqueTypes)

    assert list(schema["properties"]) == STATE_KEYS
    assert {name: prop["description"] for name, prop in schema["properties"].items()} == DESCRIPTIONS
    assert schema["required"] == ["user_query"]
    assert schema["description"].startswith(
        "A Pydantic BaseModel representing the state of a Retrieval-Augmented Generation (RAG) pipeline."
    )


EMITTER_SCHEMA = {
    "anyOf": [{"type": "string"}, {"type": "null"}],
    "default": None,
    "description": "An event emitter instance for logging purposes",
    "title": "Event Emitter",
}


def _langgraph_input_schema():
    from zorvik_pipeline.pipeline import Pipeline
    from zorvik_pipeline.steps.no_op_step import NoOpStep

    return Pipeline([NoOpStep("noop")], state_type=RAGStateModel).graph.compile().get_input_jsonschema()


@pytest.mark.parametrize(
    "schema_of",
    [
        pytest.param(lambda: RAGStateModel.model_json_schema(), id="validation"),
        pytest.param(lambda: RAGStateModel.model_json_schema(mode="serialization"), id="serialization"),
        pytest.param(_langgraph_input_schema, id="langgraph-export"),
    ],
)
def test_json_schema_describes_the_emitter_as_text_or_null(schema_of):
    schema = schema_of()

    assert schema["properties"]["event_emitter"] == EMITTER_SCHEMA
    assert schema["required"] == ["user_query"]


def test_model_field_keeps_the_emitter_type():
    assert RAGStateModel.model_fields["event_emitter"].annotation == EventEmitter | None
    assert RAGStateModel(user_query="q", event_emitter=None).event_emitter is None
    with pytest.raises(pydantic.ValidationError):
        RAGStateModel(user_query="q", event_emitter="not an emitter")


_SUBCLASS_AND_DUMP = """
import json
from zorvik_core.event.event_emitter import EventEmitter
from zorvik_pipeline.pipeline.states import RAGStateModel

class MyState(RAGStateModel):
    answer: str = ""

state = MyState(user_query="q", answer="a", event_emitter=EventEmitter(name="e"))
data = json.loads(state.model_dump_json())
assert data["event_emitter"] == str(state.event_emitter), data
assert data["answer"] == "a"
assert MyState.model_json_schema()["properties"]["event_emitter"]["anyOf"] == [{"type": "string"}, {"type": "null"}]
"""


def test_subclassing_and_dumping_the_model_warns_nothing():
    # A fresh interpreter with every warning an error, as a user's strict test run would have it.
    run = subprocess.run(
        [sys.executable, "-W", "error", "-c", _SUBCLASS_AND_DUMP], capture_output=True, text=True, timeout=120
    )

    assert run.returncode == 0, run.stderr
