"""Caching of async function results.

``store.cache(...)`` returns a decorator; calls to the decorated function are
looked up by key in the store's namespace ``name`` and only run on a miss.

Cached results are returned as the very objects that were stored (no copies):
a caller that mutates a returned object changes what later hits return.
Concurrent misses for the same key may each run the function; the last result
stored wins. Exceptions are never cached.
"""

from __future__ import annotations

import functools
import inspect
import itertools
import math
import pickle
from collections.abc import Callable, Hashable, Mapping
from dataclasses import dataclass, field
from time import monotonic
from typing import Any

SUPPORTED_MATCHING_STRATEGIES = ("exact",)


@dataclass(frozen=True)
class CacheSettings:
    """Settings a decorated function was created with."""

    name: str
    ttl: float | None
    matching_strategy: str
    matching_config: Mapping[str, Any] | None = field(default=None)


def _canonical(value: Any) -> Any:
    """A repr-stable, order-independent description of ``value`` for use in keys.

    Types are recorded so that e.g. ``1``, ``1.0`` and ``True`` or a list and a
    tuple produce different keys. Objects outside the basic types are keyed
    by their pickled state, never by identity (an id can be reused once the
    object is freed, which would produce a false hit).
    """
    if value is None or isinstance(value, (bool, int, float, complex, str, bytes)):
        return (type(value).__name__, value)
    if isinstance(value, Mapping):
        items = sorted(((_canonical(k), _canonical(v)) for k, v in value.items()), key=repr)
        return ("mapping", tuple(items))
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, tuple(_canonical(v) for v in value))
    if isinstance(value, (set, frozenset)):
        return (type(value).__name__, tuple(sorted((_canonical(v) for v in value), key=repr)))
    try:
        return ("pickle", type(value).__qualname__, pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL))
    except Exception as exc:
        raise TypeError(
            f"Cannot build a cache key from argument of type {type(value).__name__}; pass key_func to cache()"
        ) from exc


def default_key(*args: Any, **kwargs: Any) -> str:
    """Key derived from the call's arguments; equal arguments give equal keys."""
    return repr((_canonical(args), _canonical(kwargs)))


class BaseCache:
    """Cache store base: the ``cache`` decorator on top of get/set/clear primitives."""

    def __init__(self) -> None:
        self._unnamed = itertools.count(1)

    # Storage primitives implemented by concrete stores.
    def _get(self, name: str, key: Hashable) -> tuple[bool, Any]:
        raise NotImplementedError

    def _set(self, name: str, key: Hashable, value: Any, ttl: float | None) -> None:
        raise NotImplementedError

    def clear(self, name: str | None = None) -> None:
        raise NotImplementedError

    def cache(
        self,
        key_func: Callable[..., Hashable] | None = None,
        name: str | None = None,
        ttl: float | None = None,
        matching_strategy: str = "exact",
        matching_config: Mapping[str, Any] | None = None,
    ) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
        if matching_strategy not in SUPPORTED_MATCHING_STRATEGIES:
            raise ValueError(
                f"Unsupported matching_strategy {matching_strategy!r}; supported: {list(SUPPORTED_MATCHING_STRATEGIES)}"
            )
        if ttl is not None and (
            isinstance(ttl, bool) or not isinstance(ttl, (int, float)) or math.isnan(ttl) or ttl <= 0
        ):
            raise ValueError(f"ttl must be None or a number > 0, got {ttl!r}")
        if key_func is not None and not callable(key_func):
            raise TypeError(f"key_func must be callable, got {key_func!r}")
        if name is not None and not isinstance(name, str):
            raise TypeError(f"name must be a str or None, got {name!r}")

        def decorator(func: Callable[..., Any]) -> Callable[..., Any]:
            # Without a name, every decorated function gets its own namespace so
            # two functions called with the same arguments never share results.
            namespace = name
            if namespace is None:
                qualname = getattr(func, "__qualname__", type(func).__qualname__)
                namespace = f"{getattr(func, '__module__', '')}.{qualname}#{next(self._unnamed)}"
            settings = CacheSettings(namespace, ttl, matching_strategy, matching_config)

            @functools.wraps(func)
            async def wrapper(*args: Any, **kwargs: Any) -> Any:
                key = key_func(*args, **kwargs) if key_func is not None else default_key(*args, **kwargs)
                try:
                    hash(key)
                except TypeError:
                    raise TypeError(f"key_func returned an unhashable key of type {type(key).__name__}") from None
                found, value = self._get(namespace, key)
                if found:
                    return value
                value = func(*args, **kwargs)
                if inspect.isawaitable(value):
                    value = await value
                self._set(namespace, key, value, ttl)
                return value

            wrapper.cache_settings = settings
            wrapper.cache_name = namespace
            return wrapper

        return decorator


class InMemoryCache(BaseCache):
    """Cache store keeping entries in process memory, with optional per-entry expiry."""

    def __init__(self) -> None:
        super().__init__()
        # name -> key -> (value, expiry time on the monotonic clock or None)
        self._store: dict[str, dict[Hashable, tuple[Any, float | None]]] = {}

    def _get(self, name: str, key: Hashable) -> tuple[bool, Any]:
        entries = self._store.get(name)
        if not entries or key not in entries:
            return False, None
        value, expires_at = entries[key]
        if expires_at is not None and monotonic() >= expires_at:
            del entries[key]
            return False, None
        return True, value

    def _set(self, name: str, key: Hashable, value: Any, ttl: float | None) -> None:
        expires_at = None if ttl is None else monotonic() + ttl
        self._store.setdefault(name, {})[key] = (value, expires_at)

    def _purge(self) -> None:
        now = monotonic()
        for entries in self._store.values():
            expired = [k for k, (_, exp) in entries.items() if exp is not None and now >= exp]
            for k in expired:
                del entries[k]

    def entries(self, name: str) -> dict[Hashable, Any]:
        """Live (unexpired) entries of namespace ``name`` as a new key -> value dict."""
        self._purge()
        return {key: value for key, (value, _) in self._store.get(name, {}).items()}

    def names(self) -> list[str]:
        """Namespaces that currently hold live entries."""
        self._purge()
        return [name for name, entries in self._store.items() if entries]

    def clear(self, name: str | None = None) -> None:
        """Drop every entry, or only those of namespace ``name``."""
        if name is None:
            self._store.clear()
        else:
            self._store.pop(name, None)

    # A store is usable while empty, so `if store:` must not depend on its size.
    def __bool__(self) -> bool:
        return True

    def __len__(self) -> int:
        self._purge()
        return sum(len(entries) for entries in self._store.values())

    def __repr__(self) -> str:
        return f"{type(self).__name__}(entries={len(self)})"


__all__ = ["BaseCache", "CacheSettings", "InMemoryCache", "default_key"]
