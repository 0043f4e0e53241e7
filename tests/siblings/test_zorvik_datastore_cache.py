import asyncio
import inspect

import pytest

import zorvik_datastore
import zorvik_datastore.cache as cache_module
from zorvik_datastore.cache import BaseCache, InMemoryCache


@pytest.fixture
def store():
    return InMemoryCache()


@pytest.fixture
def clock(monkeypatch):
    """Controllable monotonic clock seen by the cache module."""
    now = [1000.0]
    monkeypatch.setattr(cache_module, "monotonic", lambda: now[0])
    return now


def make_counted(store, **cache_kwargs):
    calls = []

    @store.cache(**cache_kwargs)
    async def answer(state, *, suffix=""):
        calls.append(state)
        return {"answer": f"{state['query']}{suffix}"}

    return answer, calls


def test_exported_from_package_and_truthy_when_empty(store):
    assert zorvik_datastore.InMemoryCache is InMemoryCache
    assert zorvik_datastore.BaseCache is BaseCache and isinstance(store, BaseCache)
    assert len(store) == 0 and bool(store)


def test_miss_then_hit_returns_the_same_object(store):
    answer, calls = make_counted(store, name="qa")
    first = asyncio.run(answer({"query": "q", "k": 1}))
    # equal state mapping, different insertion order -> same key
    second = asyncio.run(answer({"k": 1, "query": "q"}))
    assert second is first
    assert len(calls) == 1
    assert len(store.entries("qa")) == 1


@pytest.mark.parametrize(
    ("a", "b"),
    [
        (({"query": "q"},), ({"query": "r"},)),
        (({"query": "q", "k": 1},), ({"query": "q", "k": True},)),
        (({"query": "q", "ids": [1, 2]},), ({"query": "q", "ids": (1, 2)},)),
    ],
    ids=["value", "int-vs-bool", "list-vs-tuple"],
)
def test_different_arguments_miss(store, a, b):
    answer, calls = make_counted(store, name="qa")
    asyncio.run(answer(*a))
    asyncio.run(answer(*b))
    assert len(calls) == 2


def test_keyword_arguments_are_part_of_the_key(store):
    answer, calls = make_counted(store, name="qa")
    assert asyncio.run(answer({"query": "q"}, suffix="!")) == {"answer": "q!"}
    assert asyncio.run(answer({"query": "q"})) == {"answer": "q"}
    assert len(calls) == 2


def test_names_are_separate_namespaces(store):
    first, first_calls = make_counted(store, name="one")
    second, second_calls = make_counted(store, name="two")
    asyncio.run(first({"query": "q"}))
    asyncio.run(second({"query": "q"}))
    assert (len(first_calls), len(second_calls)) == (1, 1)

    store.clear("one")
    assert store.entries("one") == {} and len(store.entries("two")) == 1
    store.clear()
    assert len(store) == 0


def test_unnamed_functions_do_not_share_entries(store):
    @store.cache()
    async def upper(text):
        return text.upper()

    @store.cache()
    async def lower(text):
        return text.lower()

    assert asyncio.run(upper("Ab")) == "AB"
    assert asyncio.run(lower("Ab")) == "ab"


def test_ttl_expiry(store, clock):
    answer, calls = make_counted(store, name="qa", ttl=0.01)
    asyncio.run(answer({"query": "q"}))
    clock[0] += 0.005
    asyncio.run(answer({"query": "q"}))
    assert len(calls) == 1
    clock[0] += 0.005  # reaches the expiry time
    assert store.entries("qa") == {}
    asyncio.run(answer({"query": "q"}))
    assert len(calls) == 2


def test_no_ttl_never_expires(store, clock):
    answer, calls = make_counted(store, name="qa")
    asyncio.run(answer({"query": "q"}))
    clock[0] += 1e9
    asyncio.run(answer({"query": "q"}))
    assert len(calls) == 1


def test_key_func_decides_the_key(store):
    answer, calls = make_counted(store, name="qa", key_func=lambda state, **_: state["query"].lower())
    asyncio.run(answer({"query": "Q", "noise": 1}))
    assert asyncio.run(answer({"query": "q", "noise": 2})) == {"answer": "Q"}
    assert len(calls) == 1
    assert list(store.entries("qa")) == ["q"]


def test_exceptions_are_not_cached(store):
    attempts = []

    @store.cache(name="flaky")
    async def flaky(x):
        attempts.append(x)
        if len(attempts) == 1:
            raise RuntimeError("boom")
        return x * 2

    with pytest.raises(RuntimeError):
        asyncio.run(flaky(2))
    assert store.entries("flaky") == {}
    assert asyncio.run(flaky(2)) == 4
    assert len(attempts) == 2


def test_wrapper_keeps_identity_and_settings(store):
    config = {"threshold": 0.9}

    @store.cache(name="qa", matching_config=config)
    async def answer(state):
        """Answer a query."""

    assert answer.__name__ == "answer" and answer.__doc__ == "Answer a query."
    assert inspect.iscoroutinefunction(answer)
    assert answer.cache_settings.matching_config is config


@pytest.mark.parametrize("strategy", ["fuzzy", "semantic", "EXACT"])
def test_unsupported_matching_strategy(store, strategy):
    with pytest.raises(ValueError, match=strategy):
        store.cache(matching_strategy=strategy)


@pytest.mark.parametrize("ttl", [0, -1, float("nan"), "10"])
def test_invalid_ttl(store, ttl):
    with pytest.raises(ValueError, match="ttl"):
        store.cache(ttl=ttl)
