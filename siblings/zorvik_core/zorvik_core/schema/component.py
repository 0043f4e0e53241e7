"""Base class for pipeline components."""

from __future__ import annotations

import inspect
from collections.abc import Awaitable, Callable
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

_VARIADIC = (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD)


@dataclass(frozen=True)
class ArgUsages:
    """How a component's ``_run`` uses its arguments."""

    required: list[str] = field(default_factory=list)


@dataclass(frozen=True)
class ParameterInfo:
    """One named argument of a component method.

    ``default`` is the text form (``repr``) of the argument's default value,
    or None exactly when the argument has no default, i.e. when it is
    required. A default of None is the text ``"None"``: that argument is
    optional.
    """

    kind: str
    annotation: str | None = None
    default: str | None = None


@dataclass(frozen=True)
class MethodSignature:
    """The named arguments of a component method (bound, without ``self``).

    Variadic parameters (``*args``, ``**kwargs``) are not listed: they name no
    argument a caller can pass.
    """

    parameters: dict[str, ParameterInfo]

    @classmethod
    def from_signature(cls, signature: inspect.Signature) -> MethodSignature:
        parameters = {}
        for name, param in signature.parameters.items():
            if param.kind in _VARIADIC:
                continue
            annotation = None if param.annotation is inspect.Parameter.empty else _text(param.annotation)
            default = None if param.default is inspect.Parameter.empty else repr(param.default)
            parameters[name] = ParameterInfo(kind=param.kind.name, annotation=annotation, default=default)
        return cls(parameters=parameters)


def _text(annotation: Any) -> str:
    return annotation if isinstance(annotation, str) else inspect.formatannotation(annotation)


@dataclass(frozen=True)
class RunProfile:
    """Introspected call shape of a component."""

    method_signatures: dict[str, MethodSignature]
    arg_usages: ArgUsages


class Component:
    """Base class for components.

    Subclasses implement ``async def _run(self, ...)`` with the arguments they
    take; ``run`` awaits it and returns its result. An ``event_emitter`` keyword
    is passed on only when ``_run`` accepts it. Subclasses may also override
    ``run`` directly.
    """

    async def run(self, **kwargs: Any) -> Any:
        # Pipelines hand every component the run's event emitter; a component
        # whose _run does not take one simply doesn't get it.
        if "event_emitter" in kwargs and not self._accepts("event_emitter"):
            kwargs.pop("event_emitter")
        result = self._run(**kwargs)
        if inspect.isawaitable(result):
            result = await result
        return result

    if TYPE_CHECKING:
        # Each subclass names the arguments it takes (``async def _run(self, query: str)``):
        # declared as a callable attribute, any signature overrides it.
        _run: Callable[..., Awaitable[Any]]
    else:

        async def _run(self, **kwargs: Any) -> Any:
            raise NotImplementedError(f"{type(self).__name__} must implement _run() or override run()")

    def _accepts(self, name: str) -> bool:
        params = self._run_shape()[0].parameters
        return name in params or any(p.kind is inspect.Parameter.VAR_KEYWORD for p in params.values())

    @property
    def run_profile(self) -> RunProfile:
        """Named arguments of ``_run`` (bound, without ``self``) and the required ones."""
        return self._run_shape()[1]

    def _run_shape(self) -> tuple[inspect.Signature, RunProfile]:
        # Worked out once per component and kept: the shape of ``_run`` does not
        # change while the component lives (assigning another ``_run`` to the
        # instance is noticed and worked out again).
        run = self._run
        key = getattr(run, "__func__", run)  # the function, so the cache holds no cycle back to self
        cached = self.__dict__.get("_run_shape_cache")
        if cached is not None and cached[0] is key:
            return cached[1]
        signature = inspect.signature(run)
        required = [
            name
            for name, param in signature.parameters.items()
            if param.kind not in _VARIADIC and param.default is inspect.Parameter.empty
        ]
        profile = RunProfile(
            method_signatures={"_run": MethodSignature.from_signature(signature)},
            arg_usages=ArgUsages(required=required),
        )
        shape = (signature, profile)
        self.__dict__["_run_shape_cache"] = (key, shape)
        return shape
