"""Access to the library's loggers."""

from __future__ import annotations

import logging

DEFAULT_LOGGER_NAME = "zorvik"


class LoggerManager:
    """Hands out standard ``logging.Logger`` objects. There is a single shared instance."""

    _instance: LoggerManager | None = None

    def __new__(cls) -> LoggerManager:
        if cls._instance is None:
            cls._instance = super().__new__(cls)
            # Libraries should not print unless the application configures logging.
            logging.getLogger(DEFAULT_LOGGER_NAME).addHandler(logging.NullHandler())
        return cls._instance

    def get_logger(self, name: str | None = None) -> logging.Logger:
        return logging.getLogger(DEFAULT_LOGGER_NAME if name is None else name)
