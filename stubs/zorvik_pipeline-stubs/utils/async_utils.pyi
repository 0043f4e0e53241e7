from collections.abc import Callable
from typing import Any


async def execute_callable(func: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
    """Execute a callable, awaiting it when it is a coroutine function.

    A coroutine function, or an object whose __call__ is one, is awaited on the event
    loop; any other callable runs on a worker thread through asyncio.to_thread, so the
    loop never blocks. When that call returns an awaitable (inspect.isawaitable), such
    as a lambda calling an async function, the awaitable is then awaited on the loop
    and its result returned.

    Args:
        func (Callable[..., Any]): The callable to execute.
        *args (Any): Positional arguments for the callable.
        **kwargs (Any): Keyword arguments for the callable.

    Returns:
        Any: The result of the callable.
    """
