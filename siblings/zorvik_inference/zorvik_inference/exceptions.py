"""Exceptions raised by invokers.

These are plain exception classes: the message lives in ``args`` only, so a
caller may rewrite ``args`` (for example to add context) and ``str()`` follows.
"""


class BaseInvokerError(Exception):
    """Base class for errors raised while invoking a model."""


class InvokerRuntimeError(BaseInvokerError):
    """The invocation failed while running."""


class InvokerTimeoutError(BaseInvokerError, TimeoutError):
    """The invocation did not finish in time."""


__all__ = ["BaseInvokerError", "InvokerRuntimeError", "InvokerTimeoutError"]
