"""Retry configuration."""

from __future__ import annotations

import math
from dataclasses import dataclass


def _check_number(name: str, value: object) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    if math.isnan(value):
        raise ValueError(f"{name} must not be NaN")
    return value


@dataclass(kw_only=True)
class RetryConfig:
    """How often and how long to retry a failing call.

    Values are validated when the config is created.
    """

    max_retries: int = 3
    base_delay: float = 1.0
    exponential_base: float = 2.0
    max_delay: float = 10.0
    jitter: bool = True
    retry_on_exceptions: tuple[type[BaseException], ...] = (Exception,)
    timeout: float | None = None

    def __post_init__(self) -> None:
        if isinstance(self.max_retries, bool) or not isinstance(self.max_retries, int):
            raise TypeError(f"max_retries must be an int, not {type(self.max_retries).__name__}")
        if self.max_retries < 0:
            raise ValueError(f"max_retries must be >= 0, got {self.max_retries}")
        for name in ("base_delay", "max_delay"):
            if _check_number(name, getattr(self, name)) < 0:
                raise ValueError(f"{name} must be >= 0, got {getattr(self, name)}")
        if _check_number("exponential_base", self.exponential_base) < 1:
            raise ValueError(f"exponential_base must be >= 1, got {self.exponential_base}")
        if self.timeout is not None and _check_number("timeout", self.timeout) <= 0:
            raise ValueError(f"timeout must be None or > 0, got {self.timeout}")
        self.retry_on_exceptions = self._check_exceptions(self.retry_on_exceptions)

    @staticmethod
    def _check_exceptions(value: object) -> tuple[type[BaseException], ...]:
        if value is None:
            raise TypeError("retry_on_exceptions must be a tuple of exception classes, not None")
        if isinstance(value, type):
            value = (value,)
        if not isinstance(value, (tuple, list)):
            raise TypeError(f"retry_on_exceptions must be a tuple of exception classes, not {type(value).__name__}")
        for item in value:
            if not (isinstance(item, type) and issubclass(item, BaseException)):
                raise TypeError(f"retry_on_exceptions entries must be exception classes, got {item!r}")
        return tuple(value)
