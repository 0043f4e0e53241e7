"""Tests for ``HasInputsMixin``: gathering a step's inputs from state, run configuration and fixed values."""

import pytest

from zorvik_pipeline.utils.has_inputs_mixin import HasInputsMixin

_ABSENT = object()


def _mixin(input_state_map=None, runtime_config_map=None, fixed_args=None):
    return HasInputsMixin(input_state_map, runtime_config_map, fixed_args)


# --- construction -----------------------------------------------------------------------------


def test_is_a_plain_class_with_three_maps_in_order():
    assert HasInputsMixin.__bases__ == (object,)

    mixin = HasInputsMixin()

    assert list(vars(mixin)) == ["input_state_map", "runtime_config_map", "fixed_args"]
    assert (mixin.input_state_map, mixin.runtime_config_map, mixin.fixed_args) == ({}, {}, {})


def test_given_maps_are_kept_by_reference():
    state_map, runtime_map, fixed = {"query": "user_query"}, {"temperature": "temp"}, {"top_k": 3}

    mixin = HasInputsMixin(input_state_map=state_map, runtime_config_map=runtime_map, fixed_args=fixed)

    assert mixin.input_state_map is state_map
    assert mixin.runtime_config_map is runtime_map
    assert mixin.fixed_args is fixed

    # A later change by the caller changes the inputs of the next preparation.
    state_map["history"] = "history"
    fixed["top_k"] = 5
    inputs = mixin._prepare_mapped_inputs({"user_query": "q", "history": []}, {"configurable": {"temp": 0.2}})
    assert inputs == {"query": "q", "history": [], "temperature": 0.2, "top_k": 5}


@pytest.mark.parametrize("falsy", [None, {}, 0, ""], ids=["none", "empty-dict", "zero", "empty-text"])
def test_falsy_map_becomes_a_new_empty_dict(falsy):
    first, second = _mixin(falsy, falsy, falsy), _mixin(falsy, falsy, falsy)

    for name in ("input_state_map", "runtime_config_map", "fixed_args"):
        value = getattr(first, name)
        assert type(value) is dict and value == {}
        assert value is not falsy
        assert value is not getattr(second, name)
    assert first.input_state_map is not first.runtime_config_map is not first.fixed_args


def test_step_without_maps_gathers_nothing_and_needs_no_configuration():
    mixin = HasInputsMixin()
    state = {"user_query": "q"}

    for config in ({}, None):
        assert mixin._validate_mapped_inputs(state, config) is None
        assert mixin._check_available_inputs(state, config) == ([], [])
        assert mixin._get_runtime_inputs(config) == {}
        assert mixin._prepare_mapped_inputs(state, config) == {}
        assert mixin._prepare_safe_inputs(state, config) == {}


# --- where an input comes from ----------------------------------------------------------------


@pytest.mark.parametrize(
    ("state_value", "config_value", "fixed_value", "expected"),
    [
        pytest.param("from-state", _ABSENT, _ABSENT, "from-state", id="state-only"),
        pytest.param(_ABSENT, "from-config", _ABSENT, "from-config", id="config-only"),
        pytest.param(_ABSENT, _ABSENT, "fixed", "fixed", id="fixed-only"),
        pytest.param("from-state", "from-config", _ABSENT, "from-config", id="config-beats-state"),
        pytest.param("from-state", None, _ABSENT, None, id="absent-config-key-overrides-state-with-none"),
        pytest.param("from-state", _ABSENT, "fixed", "fixed", id="fixed-beats-state"),
        pytest.param(_ABSENT, "from-config", "fixed", "fixed", id="fixed-beats-config"),
        pytest.param("from-state", "from-config", "fixed", "fixed", id="fixed-beats-both"),
        pytest.param("from-state", None, "fixed", "fixed", id="fixed-beats-absent-config-key"),
    ],
)
def test_precedence_of_sources_for_one_input(state_value, config_value, fixed_value, expected):
    # ``None`` as config_value: the input is mapped to a configuration key that the run does not hold.
    state = {"user_query": "q"}
    config = {"configurable": {"other": 1}}
    if state_value is not _ABSENT:
        state["value_key"] = state_value
    if config_value not in (_ABSENT, None):
        config["configurable"]["value_key"] = config_value

    mixin = _mixin(
        {"query": "user_query", **({"value": "value_key"} if state_value is not _ABSENT else {})},
        {"value": "value_key"} if config_value is not _ABSENT else None,
        {"value": fixed_value} if fixed_value is not _ABSENT else None,
    )

    for prepare in (mixin._prepare_mapped_inputs, mixin._prepare_safe_inputs):
        inputs = prepare(state, config)
        assert inputs == {"query": "q", "value": expected}
        assert next(iter(inputs)) == "query"


def test_values_are_the_objects_the_sources_hold():
    chunks, params, fixed = ["c1"], {"k": 1}, object()
    mixin = _mixin({"chunks": "chunks"}, {"params": "params"}, {"marker": fixed})
    state, config = {"chunks": chunks}, {"configurable": {"params": params}}

    first = mixin._prepare_mapped_inputs(state, config)
    second = mixin._prepare_mapped_inputs(state, config)

    assert first is not second
    for inputs in (first, second):
        assert inputs["chunks"] is chunks and inputs["params"] is params and inputs["marker"] is fixed
    assert state == {"chunks": chunks} and config == {"configurable": {"params": params}}


def test_several_inputs_may_share_one_source_key():
    mixin = _mixin({"query": "user_query", "question": "user_query"}, {"a": "temp", "b": "temp"})

    inputs = mixin._prepare_mapped_inputs({"user_query": "q"}, {"configurable": {"temp": 0.5}})

    assert inputs == {"query": "q", "question": "q", "a": 0.5, "b": 0.5}
    assert list(inputs) == ["query", "question", "a", "b"]


# --- missing keys -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("input_state_map", "runtime_config_map", "state", "configurable", "message"),
    [
        pytest.param(
            {"query": "q", "k": "top"},
            None,
            {"q": "x"},
            {},
            "Missing required keys in state: ['top']",
            id="one-state-key",
        ),
        pytest.param(
            {"a": "user_query", "b": "q", "c": "chunks"},
            None,
            {"q": "x"},
            {},
            "Missing required keys in state: ['user_query', 'chunks']",
            id="state-keys-in-map-order",
        ),
        pytest.param(
            {"a": "x", "b": "x"},
            None,
            {},
            {},
            "Missing required keys in state: ['x', 'x']",
            id="shared-state-key-listed-twice",
        ),
        pytest.param(
            {"query": "q"},
            {"temperature": "temp"},
            {"q": "x"},
            {"other": 1},
            "Missing required keys in config: ['temp']",
            id="config-key",
        ),
        pytest.param(
            {"query": "top"},
            {"temperature": "temp"},
            {"q": "x"},
            {},
            "Missing required keys in state: ['top']",
            id="state-checked-first",
        ),
    ],
)
def test_validation_names_missing_keys(input_state_map, runtime_config_map, state, configurable, message):
    mixin = _mixin(input_state_map, runtime_config_map)

    with pytest.raises(KeyError) as info:
        mixin._validate_mapped_inputs(state, {"configurable": configurable})

    assert info.value.args == (message,)


def test_validation_passes_when_everything_is_present():
    mixin = _mixin({"query": "q"}, {"temperature": "temp"}, {"query": "unused"})

    assert mixin._validate_mapped_inputs({"q": "x"}, {"configurable": {"temp": None}}) is None


def test_missing_state_key_strict_and_safe():
    mixin = _mixin({"query": "q", "k": "top"}, {"temperature": "temp"}, {"mode": "fast"})
    state = {"q": "x"}
    config = {"configurable": {}}

    with pytest.raises(KeyError) as info:
        mixin._get_state_inputs(state)
    assert info.value.args == ("top",)

    # The state is read before the configuration: the state's key is reported, not "configurable".
    with pytest.raises(KeyError) as info:
        mixin._prepare_mapped_inputs(state, None)
    assert info.value.args == ("top",)

    assert mixin._get_safe_state_inputs(state) == {"query": "x"}
    assert mixin._prepare_safe_inputs(state, config) == {"query": "x", "temperature": None, "mode": "fast"}


def test_absent_config_key_gives_none_input():
    mixin = _mixin(runtime_config_map={"temperature": "temp", "model": "model_name"})

    assert mixin._get_runtime_inputs({"configurable": {"model_name": "m"}}) == {"temperature": None, "model": "m"}


@pytest.mark.parametrize(
    ("state", "configurable", "expected"),
    [
        pytest.param({"q": 1, "top": 2, "extra": 3}, {"temp": 0}, ([], []), id="nothing-missing"),
        pytest.param({"q": 1, "extra": 3}, {}, (["top"], ["temp"]), id="both-missing"),
        pytest.param({"top": 2}, {"temp": 0}, (["q", "extra"], []), id="first-and-last-missing"),
    ],
)
def test_check_available_inputs_reports_without_raising(state, configurable, expected):
    mixin = _mixin({"query": "q", "k": "top", "more": "extra"}, {"temperature": "temp"})

    found = mixin._check_available_inputs(state, {"configurable": configurable})

    assert found == expected
    # Each answer is the caller's own: two lists, new on every call.
    assert all(type(keys) is list for keys in found) and found[0] is not found[1]
    found[0].append("changed")
    assert mixin._check_available_inputs(state, {"configurable": configurable}) == expected


# --- the "configurable" entry -----------------------------------------------------------------


@pytest.mark.parametrize("config", [{}, {"recursion_limit": 30}], ids=["empty", "no-configurable"])
def test_missing_configurable_fails_only_with_a_runtime_map(config):
    without = _mixin({"query": "q"}, None, {"k": 1})
    state = {"q": "x"}

    assert without._validate_mapped_inputs(state, config) is None
    assert without._prepare_mapped_inputs(state, config) == {"query": "x", "k": 1}
    assert without._prepare_safe_inputs(state, config) == {"query": "x", "k": 1}

    with_runtime = _mixin({"query": "q"}, {"temperature": "temp"})
    operations = [
        with_runtime._validate_mapped_inputs,
        with_runtime._check_available_inputs,
        with_runtime._prepare_mapped_inputs,
        with_runtime._prepare_safe_inputs,
    ]
    for operation in operations:
        with pytest.raises(KeyError) as info:
            operation(state, config)
        assert info.value.args == ("configurable",)
    with pytest.raises(KeyError) as info:
        with_runtime._get_runtime_inputs(config)
    assert info.value.args == ("configurable",)


# --- step classes that replace the lookups ----------------------------------------------------


class _SharedStateInputs(HasInputsMixin):
    """Replaces the state lookups; returns one shared mapping from the strict lookup."""

    def __init__(self, shared, **kwargs):
        super().__init__(**kwargs)
        self.shared = shared

    def _get_state_inputs(self, state):
        self.shared["seen"] = dict(state)
        return self.shared

    def _get_safe_state_inputs(self, state):
        return {"safe": True}

    def _get_runtime_inputs(self, config):
        return {"runtime": "replaced"}


def test_preparing_uses_the_step_class_lookups():
    shared = {}
    mixin = _SharedStateInputs(
        shared, input_state_map={"query": "missing_key"}, runtime_config_map={"t": "temp"}, fixed_args={"k": 1}
    )
    state = {"user_query": "q"}

    # No "configurable" entry and a missing state key: only the replacements are consulted.
    strict = mixin._prepare_mapped_inputs(state, {})
    assert strict is shared
    assert shared == {"seen": {"user_query": "q"}, "runtime": "replaced", "k": 1}

    safe = mixin._prepare_safe_inputs(state, {})
    assert safe == {"safe": True, "runtime": "replaced", "k": 1}
