"""Overrides made after a step has already run are honoured, and removing them restores the step's own behaviour.

The steps run their own input and dispatch methods without a Python-level lookup while nothing replaces them;
these tests replace one after a first run, in each way a user can (a subclass, an assignment on the class or on
a base class, an attribute on the instance), then take it away again.
"""

import asyncio

import pytest

from zorvik_core.event import EventEmitter
from zorvik_core.schema import Component
from zorvik_pipeline.steps.component_step import ComponentStep
from zorvik_pipeline.steps.log_step import LogStep
from zorvik_pipeline.steps.no_op_step import NoOpStep
from zorvik_pipeline.steps.state_operator_step import StateOperatorStep
from zorvik_pipeline.steps.terminator_step import TerminatorStep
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


@pytest.mark.parametrize(
    "how", ["subclass", StateOperatorStep, HasInputsMixin, "instance"], ids=["subclass", "class", "base", "instance"]
)
@pytest.mark.parametrize("method", list(SOS_OVERRIDES))
def test_state_operator_override_after_a_run(monkeypatch, how, method):
    replacement, expected = SOS_OVERRIDES[method]
    step, other = _sos(), _sos()
    assert _run(step) == OWN
    if how == "subclass":
        subclass = type("Custom", (StateOperatorStep,), {method: replacement})
        _check(subclass("s", ["query"], "out", _echo, runtime_config_map={"t": "temp"}, fixed_args={"k": 1}), expected)
        assert _run(step) == OWN  # the base class is untouched
    elif how == "instance":
        setattr(step, method, replacement.__get__(step))
        _check(step, expected)
        assert _run(other) == OWN  # only that instance
        delattr(step, method)
    else:
        monkeypatch.setattr(how, method, replacement)
        _check(step, expected)
        _check(other, expected)
        monkeypatch.undo()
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


# --- ComponentStep ------------------------------------------------------------------------------


class Answer(Component):
    async def _run(self, query, k):
        return f"{query}/{k}"


def _component_step(component=None):
    return ComponentStep("c", component or Answer(), {"query": "query"}, "out", fixed_args={"k": 1})


def _run_component(step):
    return asyncio.run(step.execute({"query": "q"}, CONFIG))


def _refusing_validate(self, state, config):
    raise KeyError("refused")


COMPONENT_OVERRIDES = {
    "_validate_input": (_refusing_validate, KeyError("refused")),
    "_prepare_inputs": (lambda self, state, config: {"query": "p", "k": 2}, {"out": "p/2"}),
    "_get_required_arguments": (
        lambda self: {"query", "k", "extra"},
        KeyError("Missing required arguments: ['extra']"),
    ),
    "_prepare_mapped_inputs": (lambda self, state, config: {"query": "m", "k": 3}, {"out": "m/3"}),
}


def _check_component(step, expected):
    if isinstance(expected, Exception):
        with pytest.raises(type(expected)) as info:
            _run_component(step)
        assert info.value.args == expected.args
    else:
        assert _run_component(step) == expected


@pytest.mark.parametrize("how", ["subclass", "class", "instance"])
@pytest.mark.parametrize("method", list(COMPONENT_OVERRIDES))
def test_component_step_overrides_after_a_run(monkeypatch, how, method):
    replacement, expected = COMPONENT_OVERRIDES[method]
    step = _component_step()
    assert _run_component(step) == {"out": "q/1"}
    if how == "subclass":
        subclass = type("Custom", (ComponentStep,), {method: replacement})
        _check_component(subclass("c", Answer(), {"query": "query"}, "out", fixed_args={"k": 1}), expected)
    elif how == "class":
        monkeypatch.setattr(ComponentStep, method, replacement)
        _check_component(step, expected)
        monkeypatch.undo()
    else:
        setattr(step, method, replacement.__get__(step))
        _check_component(step, expected)
        delattr(step, method)
    assert _run_component(step) == {"out": "q/1"}


def test_component_step_reads_a_changed_run_profile_again():
    component = Answer()
    step = _component_step(component)
    assert _run_component(step) == {"out": "q/1"}

    async def needs_more(query, k, extra):
        return "never"

    component._run = needs_more  # a new run shape, so a new run profile
    with pytest.raises(KeyError) as info:
        _run_component(step)
    assert info.value.args == ("Missing required arguments: ['extra']",)
    del component._run
    assert _run_component(step) == {"out": "q/1"}


# --- LogStep ------------------------------------------------------------------------------------


@pytest.mark.parametrize("how", ["subclass", "class", "instance"])
def test_log_step_event_emitter_override_after_a_run(monkeypatch, how):
    emitter, other = EventEmitter(), EventEmitter()
    state = {"user_query": "q", "event_emitter": emitter}
    step = LogStep("log", "asked {user_query}")

    def run(target):
        asyncio.run(target.execute(state, {"configurable": {}}))

    def chosen(self, state, config):
        return other

    run(step)
    assert [e["value"] for e in emitter.events] == ["asked q"]
    if how == "subclass":
        run(type("Custom", (LogStep,), {"_get_event_emitter": chosen})("log", "asked {user_query}"))
    elif how == "class":
        monkeypatch.setattr(LogStep, "_get_event_emitter", chosen)
        run(step)
        monkeypatch.undo()
    else:
        step._get_event_emitter = chosen.__get__(step)
        run(step)
        del step._get_event_emitter
    assert [e["value"] for e in other.events] == ["asked q"]
    run(step)
    assert [e["value"] for e in emitter.events] == ["asked q", "asked q"]


# --- execute, as the guarded execution (the graph node's action) finds it -------------------------


def _kinds():
    return {
        "state_operator": (_sos, {"query": "q"}, OWN),
        "component": (_component_step, {"query": "q"}, {"out": "q/1"}),
        "log": (lambda: LogStep("log", "plain", is_template=False), {"event_emitter": EventEmitter()}, None),
        "no_op": (lambda: NoOpStep("noop"), {}, None),
        "terminator": (lambda: TerminatorStep("end"), {}, None),
    }


async def _replaced_execute(self, state, config):
    return {"replaced": type(self).__name__}


@pytest.mark.parametrize("how", ["subclass", "class", "instance"])
@pytest.mark.parametrize("kind", list(_kinds()))
def test_execute_override_after_a_run_is_what_the_node_runs(monkeypatch, kind, how):
    make, state, own = _kinds()[kind]
    step = make()

    def node(target):
        return asyncio.run(target._execute_with_error_handling(state, CONFIG))

    assert node(step) == own
    cls = type(step)
    if how == "subclass":
        custom = make()
        custom.__class__ = type("Custom", (cls,), {"execute": _replaced_execute})
        assert node(custom) == {"replaced": "Custom"}
    elif how == "class":
        monkeypatch.setattr(cls, "execute", _replaced_execute)
        assert node(step) == {"replaced": cls.__name__}
        monkeypatch.undo()
    else:
        step.execute = _replaced_execute.__get__(step)
        assert node(step) == {"replaced": cls.__name__}
        del step.execute
    assert node(step) == own


def test_log_step_message_failure_through_the_node_is_the_step_error():
    class Failing(EventEmitter):
        async def emit(self, value, event_type="status", **kwargs):
            raise ValueError("emitter down")

    step = LogStep("log", "plain", is_template=False)
    with pytest.raises(RuntimeError) as info:
        asyncio.run(step._execute_with_error_handling({"event_emitter": Failing()}, CONFIG))
    step_error = info.value.__cause__  # what the default handler wraps
    assert step_error.args == ("Error in log step log",)
    assert isinstance(step_error.__cause__, ValueError) and step_error.__context__ is step_error.__cause__


# --- fields read from the instance ----------------------------------------------------------------


class Doubled(Component):
    async def _run(self, query, k):
        return f"{query}{query}/{k}"


# A property put on the class after a run stands in for the instance's field, as attribute lookup has it.
FIELD_PROPERTIES = {
    "component": (property(lambda self: Doubled()), {"out": "qq/1"}),
    "output_state": (property(lambda self: ["other"]), {"other": "q/1"}),
    "input_state_map": (property(lambda self: {"query": "alt"}), {"out": "a/1"}),
    "fixed_args": (property(lambda self: {"k": 7}), {"out": "q/7"}),
}


@pytest.mark.parametrize("field", list(FIELD_PROPERTIES))
def test_component_step_field_served_by_a_class_property_after_a_run(monkeypatch, field):
    descriptor, expected = FIELD_PROPERTIES[field]
    step = _component_step()

    def run():
        return asyncio.run(step.execute({"query": "q", "alt": "a"}, CONFIG))

    assert run() == {"out": "q/1"}
    monkeypatch.setattr(ComponentStep, field, descriptor, raising=False)
    assert run() == expected
    monkeypatch.undo()
    assert run() == {"out": "q/1"}


def test_log_step_messenger_served_by_a_class_property_after_a_run(monkeypatch):
    from zorvik_core.event.messenger import Messenger

    emitter = EventEmitter()
    step = LogStep("log", "asked {user_query}")

    def run():
        asyncio.run(step.execute({"user_query": "q", "event_emitter": emitter}, {"configurable": {}}))

    run()
    monkeypatch.setattr(LogStep, "messenger", property(lambda self: Messenger("other {user_query}")), raising=False)
    run()
    monkeypatch.undo()
    run()
    assert [e["value"] for e in emitter.events] == ["asked q", "other q", "asked q"]
