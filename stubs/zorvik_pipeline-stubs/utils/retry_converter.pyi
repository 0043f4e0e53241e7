from langgraph.types import RetryPolicy
from zorvik_core.utils.retry import RetryConfig


def retry_config_to_langgraph_policy(retry_config: RetryConfig | None) -> RetryPolicy | None:
    """Convert a RetryConfig into LangGraph's RetryPolicy.

    Args:
        retry_config (RetryConfig | None): The retry configuration.

    Returns:
        RetryPolicy | None: The policy, or None when no configuration is given. The
        configuration's timeout is not carried over.
    """
