import asyncio
import inspect

import pytest

from zorvik_core.schema import Component


class Retriever(Component):
    async def _run(self, query, top_k=5, *args, filters=None, **kwargs):
        return {"query": query, "top_k": top_k, "filters": filters}


class KeywordOnly(Component):
    async def _run(self, *, state, config=None):
        return state


class OverridesRun(Component):
    async def run(self, **kwargs):
        return sorted(kwargs)


def test_run_awaits_run_and_returns_its_result():
    assert inspect.iscoroutinefunction(Component.run)
    result = asyncio.run(Retriever().run(query="q", filters={"lang": "en"}))
    assert result == {"query": "q", "top_k": 5, "filters": {"lang": "en"}}


def test_subclass_may_override_run():
    assert asyncio.run(OverridesRun().run(b=1, a=2)) == ["a", "b"]


def test_base_component_without_run_implementation_fails():
    with pytest.raises(NotImplementedError):
        asyncio.run(Component().run())


@pytest.mark.parametrize(
    ("component", "required"),
    [
        (Retriever(), ["query"]),
        (KeywordOnly(), ["state"]),
        (Component(), []),
    ],
)
def test_required_args_exclude_self_defaults_and_variadics(component, required):
    assert component.run_profile.arg_usages.required == required


def test_method_signature_lists_named_arguments_with_their_defaults_as_text():
    params = Retriever().run_profile.method_signatures["_run"].parameters
    assert list(params) == ["query", "top_k", "filters"]  # bound, variadics left out
    assert {name: p.default for name, p in params.items()} == {"query": None, "top_k": "5", "filters": "None"}
    assert {name: p.kind for name, p in params.items()} == {
        "query": "POSITIONAL_OR_KEYWORD",
        "top_k": "POSITIONAL_OR_KEYWORD",
        "filters": "KEYWORD_ONLY",
    }


class Annotated(Component):
    async def _run(self, query: str, top_k: int | None = None, event_emitter: "EventEmitter | None" = None):  # noqa: F821 (the text itself is checked)
        return query


@pytest.mark.parametrize(
    ("name", "annotation", "default"),
    [
        ("query", "str", None),  # no default: the only required one
        ("top_k", "int | None", "None"),  # a None default is still a default
        ("event_emitter", "EventEmitter | None", "None"),
    ],
)
def test_default_is_none_exactly_for_a_required_argument(name, annotation, default):
    param = Annotated().run_profile.method_signatures["_run"].parameters[name]
    assert (param.annotation, param.default) == (annotation, default)
