"""Data stores for the zorvik packages.

The cache classes are loaded lazily from ``zorvik_datastore.cache``.
"""

__version__ = "0.1.0"

_LAZY = {"BaseCache", "InMemoryCache"}


def __getattr__(name: str):
    if name in _LAZY:
        from zorvik_datastore import cache

        return getattr(cache, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(list(globals()) + list(_LAZY))


__all__ = ["BaseCache", "InMemoryCache"]
