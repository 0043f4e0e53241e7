"""Messages, optionally templated with state variables, sent through an event emitter."""

from __future__ import annotations

import re
from collections.abc import Mapping
from typing import Any

from zorvik_core.event.event_emitter import EventEmitter

# Tokens of a template: escaped braces, a brace pair with its content, or a lone brace.
_TOKEN = re.compile(r"\{\{|\}\}|\{([^{}]*)\}|[{}]")


def _parse_template(message: str) -> list[str | tuple[str]]:
    """Split a template into literal text and ``(key,)`` placeholder parts.

    Only ``{identifier}`` placeholders are allowed. Anything that str.format
    would treat as attribute/index access, a format spec or a conversion is
    rejected, so a state value can only ever be rendered with ``str()``.
    """
    parts: list[str | tuple[str]] = []
    literal: list[str] = []
    pos = 0
    for match in _TOKEN.finditer(message):
        literal.append(message[pos : match.start()])
        pos = match.end()
        token = match.group(0)
        if token == "{{":
            literal.append("{")
        elif token == "}}":
            literal.append("}")
        elif token in ("{", "}"):
            raise ValueError(
                f"Unmatched {token!r} at position {match.start()} in message template {message!r}; "
                "use '{{' or '}}' for a literal brace"
            )
        else:
            key = match.group(1)
            if not key.isidentifier():
                raise ValueError(
                    f"Invalid placeholder {token!r} in message template {message!r}: only plain "
                    "'{name}' placeholders with an identifier name are allowed (no attribute or "
                    "index access, format specs, conversions or empty braces)"
                )
            parts.append("".join(literal))
            literal = []
            parts.append((key,))
    literal.append(message[pos:])
    parts.append("".join(literal))
    return [part for part in parts if part != ""]


class Messenger:
    """Sends a fixed or templated message through an event emitter."""

    def __init__(self, message: str, is_template: bool = True) -> None:
        if not isinstance(message, str):
            raise TypeError(f"message must be a str, not {type(message).__name__}")
        self.message = message
        self.is_template = bool(is_template)
        if self.is_template:
            self._parts = _parse_template(message)
            keys = [part[0] for part in self._parts if isinstance(part, tuple)]
            self.variable_keys: list[str] = list(dict.fromkeys(keys))
        else:
            self._parts = [message]
            self.variable_keys = []

    def render(self, state_variables: Mapping[str, Any] | None = None) -> str:
        """Return the message text with placeholders replaced by ``str()`` of the state values."""
        if not self.is_template:
            return self.message
        state_variables = state_variables if state_variables is not None else {}
        chunks: list[str] = []
        for part in self._parts:
            if isinstance(part, tuple):
                key = part[0]
                if key not in state_variables:
                    raise KeyError(key)
                chunks.append(str(state_variables[key]))
            else:
                chunks.append(part)
        return "".join(chunks)

    async def run(
        self,
        event_emitter: EventEmitter | None = None,
        state_variables: Mapping[str, Any] | None = None,
        emit_kwargs: Mapping[str, Any] | None = None,
    ) -> None:
        # Render first so a missing variable fails even when nothing would be emitted.
        text = self.render(state_variables)
        if event_emitter is not None:
            await event_emitter.emit(text, **(emit_kwargs or {}))

    def __repr__(self) -> str:
        return f"{type(self).__name__}(message={self.message!r}, is_template={self.is_template!r})"
