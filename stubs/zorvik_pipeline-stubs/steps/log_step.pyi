from typing import Any
from zorvik_core.event.messenger import Messenger
from zorvik_core.utils.retry import RetryConfig
from zorvik_pipeline.steps.pipeline_step import BasePipelineStep


class LogStep(BasePipelineStep):
    """A pipeline step that sends a message through the run's event emitter.

    The message is plain text or a template filled from state values. Nothing is sent when
    neither the state nor the configuration carries an event emitter; the state is never changed.

    Attributes:
        messenger (Messenger): Formats and emits the message.
        emit_kwargs (dict[str, Any]): Extra arguments for the emitter.
    """
    messenger: Messenger
    emit_kwargs: dict[str, Any]
    def __init__(self, name: str, message: str, is_template: bool = True, emit_kwargs: dict[str, Any] | None = None, retry_config: RetryConfig | None = None) -> None:
        """Initialize the step.

        Args:
            name (str): The step's name.
            message (str): The message or template.
            is_template (bool): Whether the message is a template. Defaults to True.
            emit_kwargs (dict[str, Any] | None): Extra arguments for the emitter.
            retry_config (RetryConfig | None): Retry configuration of the node. Retries apply only
                when the error handler raises (the default one does): a handler that turns the
                failure into a result, such as keep, empty or fallback, leaves nothing to retry.
        """
    async def execute(self, state: Any, config: Any) -> dict[str, Any] | None:
        """Send the message; the state is unchanged."""
    def _get_event_emitter(self, state: Any, config: Any) -> Any:
        """The run's event emitter: the configuration's over the state's, if it is an EventEmitter."""
