"""A small event emitter that records events and forwards them to handlers."""

from __future__ import annotations

import inspect
from collections.abc import Callable, Iterable
from typing import Any

EventHandler = Callable[[dict[str, Any]], Any]


class EventEmitter:
    """Records emitted events in ``events`` and forwards each one to the handlers.

    Handlers may be plain callables or coroutine functions; they are called in
    order with the event dict, and awaitable results are awaited. An exception
    raised by a handler propagates to the caller of ``emit`` (the event is
    already recorded at that point).
    """

    def __init__(self, handlers: Iterable[EventHandler] | None = None, name: str = "event_emitter") -> None:
        self.name = name
        self.handlers: list[EventHandler] = list(handlers) if handlers is not None else []
        for handler in self.handlers:
            if not callable(handler):
                raise TypeError(f"Event handler {handler!r} is not callable")
        self.events: list[dict[str, Any]] = []

    async def emit(self, value: Any, event_type: str = "status", **kwargs: Any) -> None:
        for reserved in ("value", "type"):
            if reserved in kwargs:
                raise TypeError(f"emit() got a conflicting event field {reserved!r}; pass it as value/event_type")
        event = {"value": value, "type": event_type, **kwargs}
        self.events.append(event)
        for handler in self.handlers:
            result = handler(event)
            if inspect.isawaitable(result):
                await result

    # An emitter is always usable, even before anything was emitted, so
    # `if event_emitter:` must not depend on how many events it holds.
    def __bool__(self) -> bool:
        return True

    def __repr__(self) -> str:
        return f"{type(self).__name__}(name={self.name!r}, events={len(self.events)}, handlers={len(self.handlers)})"

    __str__ = __repr__
