from typing import Any, TypedDict
from pydantic import BaseModel
from zorvik_core.event import EventEmitter


class RAGState(TypedDict):
    """A TypedDict representing the state of a Retrieval-Augmented Generation (RAG) pipeline.

    Attributes:
        user_query (str): The original query from the user.
        queries (list[str]): The queries generated for retrieval.
        retrieval_params (dict[str, Any]): The parameters of the retrieval.
        chunks (list[Any]): The chunks retrieved from the knowledge base.
        history (list[Any]): The history of the conversation or interaction.
        context (str): The context information used for generating responses.
        response_synthesis_bundle (dict[str, Any]): The data used for synthesizing the final response.
        response (str): The generated response to the user's query.
        references (str | list[str]): The references or sources used in generating the response.
        event_emitter (EventEmitter): The event emitter, for logging purposes.

    Example:
        state: RAGState = {
            "user_query": "What is machine learning?",
            "queries": ["machine learning definition"],
            "retrieval_params": {"top_k": 5},
            "chunks": [],
            "history": [],
            "context": "",
            "response_synthesis_bundle": {},
            "response": "",
            "references": [],
            "event_emitter": EventEmitter(),
        }
    """
    user_query: str
    queries: list[str]
    retrieval_params: dict[str, Any]
    chunks: list[Any]
    history: list[Any]
    context: str
    response_synthesis_bundle: dict[str, Any]
    response: str
    references: str | list[str]
    event_emitter: EventEmitter

class RAGStateModel(BaseModel):
    """A Pydantic BaseModel representing the state of a Retrieval-Augmented Generation (RAG) pipeline.

    Attributes:
        user_query (str): The original query from the user. Required.
        queries (list[str]): The queries generated for retrieval. Defaults to an empty list.
        retrieval_params (dict[str, Any]): The parameters of the retrieval. Defaults to an empty dict.
        chunks (list[Any]): The chunks retrieved from the knowledge base. Defaults to an empty list.
        history (list[Any]): The history of the conversation or interaction. Defaults to an empty list.
        context (str): The context information used for generating responses. Defaults to "".
        response_synthesis_bundle (dict[str, Any]): The data used for synthesizing the final response.
            Defaults to an empty dict.
        response (str): The generated response to the user's query. Defaults to "".
        references (str | list[str]): The references or sources used in generating the response.
            Defaults to an empty list.
        event_emitter (EventEmitter | None): The event emitter, for logging purposes. Defaults to None.

    Example:
        state = RAGStateModel(user_query="What is machine learning?", retrieval_params={"top_k": 5})
    """
    user_query: str
    queries: list[str] = ...
    retrieval_params: dict[str, Any] = ...
    chunks: list[Any] = ...
    history: list[Any] = ...
    context: str = ...
    response_synthesis_bundle: dict[str, Any] = ...
    response: str = ...
    references: str | list[str] = ...
    event_emitter: EventEmitter | None = ...
    class Config:
        """Pydantic configuration."""
        arbitrary_types_allowed: bool
