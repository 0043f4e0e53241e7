"""Overrides made after a step has already run are honoured, and removing them restores the step's own behaviour.

The steps run their own input and dispatch methods without a Python-level lookup while nothing replaces them;
these tests replace one after a first run, in each way a user can (a subclass, an assignment on the class or on
a base class, an attribute on the instance), then take it away again.
"""

import asyncio

import pytest

from zorvik_pipeline.steps.state_operator_step import StateOperatorStep
from zorvik_pipeline.utils.has_inputs_mixin import HasInputsMixin

CONFIG = {"configurable": {"temp": "from-config"}}


async def _echo(inputs):
    return dict(inputs)


def _sos():
    return StateOperatorStep("s", ["query"], "out", _echo, runtime_config_map={"t": "temp"}, fixed_args={"k": 1})


def _run(step, state=None, config=CONFIG):
    return asyncio.run(step.execute({"query": "q"} if state is None else state, config))


OWN = {"out": {"query": "q", "t": "from-config", "k": 1}}


def _vetoing_validate(self, state, config):
    raise KeyError("vetoed")


# For each input method of StateOperatorStep: a replacement and what the step then returns (or raises).
SOS_OVERRIDES = {
    "_validate_mapped_inputs": (_vetoing_validate, KeyError("vetoed")),
    "_prepare_mapped_inputs": (lambda self, state, config: {"p": 1}, {"out": {"p": 1}}),
    "_get_state_inputs": (lambda self, state: {"s": 2}, {"out": {"s": 2, "t": "from-config", "k": 1}}),
    "_get_runtime_inputs": (lambda self, config: {"r": 3}, {"out": {"query": "q", "r": 3, "k": 1}}),
}


def _check(step, expected):
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as info:
            _run(step)
        assert info.value.args == expected.args
    else:
        assert _run(step) == expected


@pytest.mark.parametrize("method", list(SOS_OVERRIDES))
def test_state_operator_override_on_a_subclass_made_after_a_run(method):
    replacement, expected = SOS_OVERRIDES[method]
    assert _run(_sos()) == OWN
    subclass = type("Custom", (StateOperatorStep,), {method: replacement})
    step = subclass("s", ["query"], "out", _echo, runtime_config_map={"t": "temp"}, fixed_args={"k": 1})
    _check(step, expected)
    assert _run(_sos()) == OWN  # the base class is untouched


@pytest.mark.parametrize("owner", [StateOperatorStep, HasInputsMixin], ids=["class", "base"])
@pytest.mark.parametrize("method", list(SOS_OVERRIDES))
def test_state_operator_override_assigned_on_a_class_after_a_run(monkeypatch, owner, method):
    replacement, expected = SOS_OVERRIDES[method]
    step = _sos()
    assert _run(step) == OWN
    monkeypatch.setattr(owner, method, replacement)
    _check(step, expected)
    _check(_sos(), expected)
    monkeypatch.undo()
    assert _run(step) == OWN


@pytest.mark.parametrize("method", list(SOS_OVERRIDES))
def test_state_operator_override_set_on_the_instance_after_a_run(method):
    replacement, expected = SOS_OVERRIDES[method]
    step, other = _sos(), _sos()
    assert _run(step) == OWN
    setattr(step, method, replacement.__get__(step))
    _check(step, expected)
    assert _run(other) == OWN  # only that instance
    delattr(step, method)
    assert _run(step) == OWN


def test_state_operator_missing_keys_report_as_before_after_a_fast_run():
    step = _sos()
    assert _run(step) == OWN
    with pytest.raises(KeyError) as info:
        _run(step, state={})
    assert info.value.args == ("Missing required keys in state: ['query']",)
    with pytest.raises(KeyError) as info:
        _run(step, config={"configurable": {}})
    assert info.value.args == ("Missing required keys in config: ['temp']",)
