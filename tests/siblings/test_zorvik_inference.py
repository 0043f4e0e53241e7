import pytest

from zorvik_inference.exceptions import BaseInvokerError, InvokerRuntimeError, InvokerTimeoutError


def test_args_can_be_replaced_and_str_follows():
    error = InvokerRuntimeError("model failed")
    error.args = ("model failed (node=generate)",)
    assert str(error) == "model failed (node=generate)"
    with pytest.raises(BaseInvokerError, match="node=generate"):
        raise error


def test_hierarchy():
    assert issubclass(BaseInvokerError, Exception)
    assert issubclass(InvokerTimeoutError, BaseInvokerError) and issubclass(InvokerTimeoutError, TimeoutError)
