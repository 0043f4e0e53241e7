from typing import Any


class HasInputsMixin:
    """Gathers a step's inputs from the state, the run configuration and fixed values.

    Attributes:
        input_state_map (dict[str, str]): Input name to state key.
        runtime_config_map (dict[str, str]): Input name to a key of the configuration's
            "configurable" mapping.
        fixed_args (dict[str, Any]): Input name to a constant value.

    A fixed argument overrides a configuration value, which overrides a state value.
    """
    input_state_map: dict[str, str]
    runtime_config_map: dict[str, str]
    fixed_args: dict[str, Any]
    def __init__(self, input_state_map: Any = None, runtime_config_map: Any = None, fixed_args: Any = None) -> None:
        """Initialize the input mapping; non-empty mappings are kept, not copied."""
    def _validate_mapped_inputs(self, state: Any, config: Any) -> Any:
        """Raise KeyError when a mapped state key or configuration key is missing."""
    def _check_available_inputs(self, state: Any, config: Any) -> Any:
        """Return the missing state keys and the missing configuration keys."""
    def _get_state_inputs(self, state: Any) -> Any:
        """Inputs taken from the state."""
    def _get_safe_state_inputs(self, state: Any) -> Any:
        """Inputs taken from the state, skipping keys the state lacks."""
    def _get_runtime_inputs(self, config: Any) -> Any:
        """Inputs taken from the configuration's "configurable" mapping."""
    def _prepare_mapped_inputs(self, state: Any, config: Any) -> Any:
        """All inputs: state values, then configuration values, then fixed arguments."""
    def _prepare_safe_inputs(self, state: Any, config: Any) -> Any:
        """As _prepare_mapped_inputs, ignoring state keys the state lacks."""
