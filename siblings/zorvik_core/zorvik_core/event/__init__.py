"""Event emission for components."""

from zorvik_core.event.event_emitter import EventEmitter

__all__ = ["EventEmitter"]
