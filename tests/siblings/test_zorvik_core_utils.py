import logging
import re

import pytest

from zorvik_core.utils.imports import check_optional_packages
from zorvik_core.utils.logger_manager import LoggerManager
from zorvik_core.utils.retry import RetryConfig


class TestRetryConfig:
    def test_defaults(self):
        config = RetryConfig()
        assert (config.max_retries, config.base_delay, config.exponential_base, config.max_delay) == (3, 1.0, 2.0, 10.0)
        assert config.jitter is True
        assert config.retry_on_exceptions == (Exception,)
        assert config.timeout is None

    def test_keyword_only_and_boundaries_accepted(self):
        config = RetryConfig(max_retries=0, base_delay=0, max_delay=0, exponential_base=1, timeout=0.5)
        assert (config.max_retries, config.timeout) == (0, 0.5)
        with pytest.raises(TypeError):
            RetryConfig(5)

    def test_exception_classes_normalised_to_tuple(self):
        assert RetryConfig(retry_on_exceptions=[ValueError, KeyError]).retry_on_exceptions == (ValueError, KeyError)

    @pytest.mark.parametrize(
        ("kwargs", "field"),
        [
            ({"max_retries": -1}, "max_retries"),
            ({"base_delay": -0.1}, "base_delay"),
            ({"max_delay": -1}, "max_delay"),
            ({"exponential_base": 0.5}, "exponential_base"),
            ({"timeout": 0}, "timeout"),
            ({"timeout": -3}, "timeout"),
            ({"base_delay": float("nan")}, "base_delay"),
        ],
    )
    def test_out_of_range_values_rejected(self, kwargs, field):
        with pytest.raises(ValueError, match=field):
            RetryConfig(**kwargs)

    @pytest.mark.parametrize(
        "kwargs",
        [
            {"retry_on_exceptions": None},
            {"retry_on_exceptions": ("ValueError",)},
            {"max_retries": 2.5},
            {"max_retries": True},
        ],
    )
    def test_wrong_types_rejected(self, kwargs):
        with pytest.raises(TypeError):
            RetryConfig(**kwargs)


def test_logger_manager_returns_standard_loggers():
    manager = LoggerManager()
    assert manager is LoggerManager()
    default = manager.get_logger()
    named = manager.get_logger("zorvik.test")
    assert isinstance(default, logging.Logger) and default.name == "zorvik"
    assert named is logging.getLogger("zorvik.test")


class TestCheckOptionalPackages:
    @pytest.mark.parametrize(
        ("package", "extras"),
        [("zorvik_datastore", None), ("zorvik_datastore", "cache"), ("zorvik_datastore", ["cache"]), ("json", [])],
    )
    def test_installed(self, package, extras):
        assert check_optional_packages(package, extras) is None

    @pytest.mark.parametrize(
        ("package", "extras", "message"),
        [
            ("zorvik_no_such_pkg", None, "pip install zorvik_no_such_pkg"),
            ("zorvik_no_such_pkg", "cache", "pip install zorvik_no_such_pkg[cache]"),
            ("zorvik_datastore", ["cache", "vector"], "pip install zorvik_datastore[cache,vector]"),
        ],
    )
    def test_missing_package_or_extra(self, package, extras, message):
        with pytest.raises(ImportError, match=re.escape(message)) as excinfo:
            check_optional_packages(package, extras)
        assert f"'{package}'" in str(excinfo.value)

    def test_message_names_requested_extras(self):
        with pytest.raises(ImportError) as excinfo:
            check_optional_packages("zorvik_datastore", "vector")
        assert str(excinfo.value) == (
            "Optional package 'zorvik_datastore' with extras ['vector'] is required but not installed. "
            "Install it with: pip install zorvik_datastore[vector]"
        )
