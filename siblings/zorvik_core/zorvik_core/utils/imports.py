"""Checks for optional packages and their extras."""

from __future__ import annotations

import importlib.util


def _module_exists(module: str) -> bool:
    try:
        return importlib.util.find_spec(module) is not None
    except (ModuleNotFoundError, ValueError):
        # ModuleNotFoundError: a parent package is missing;
        # ValueError: the module is loaded but has no __spec__.
        return False


def check_optional_packages(package: str, extras: str | list[str] | None = None) -> None:
    """Raise ImportError unless ``package`` (and the module of each extra) can be imported.

    The module backing an extra ``x`` of ``package`` is ``f"{package}.{x}"``.
    """
    if not isinstance(package, str) or not package:
        raise TypeError(f"package must be a non-empty str, got {package!r}")
    if extras is None:
        extras = []
    elif isinstance(extras, str):
        extras = [extras]
    else:
        extras = list(extras)
    for extra in extras:
        if not isinstance(extra, str) or not extra:
            raise TypeError(f"extras must be non-empty strings, got {extra!r}")

    modules = [package] + [f"{package}.{extra}" for extra in extras]
    if all(_module_exists(module) for module in modules):
        return None

    if extras:
        raise ImportError(
            f"Optional package {package!r} with extras {extras!r} is required but not installed. "
            f"Install it with: pip install {package}[{','.join(extras)}]"
        )
    raise ImportError(
        f"Optional package {package!r} is required but not installed. Install it with: pip install {package}"
    )
