"""Inference-side helpers for the zorvik packages."""

__version__ = "0.1.0"
