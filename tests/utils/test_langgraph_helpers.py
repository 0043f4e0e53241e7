"""The private LangGraph helpers the library reads writes with, and the import that fails without them.

The library merges the writes of steps run inside one node as LangGraph would apply them, with three of
LangGraph's private names: ``_get_overwrite`` (is a write an Overwrite, and of what), ``Command._update_as_tuples``
(the writes of a Command, whatever its update) and ``MISSING`` (a channel restored from no value). Private names
can change in any release, so these tests pin what the library relies on, and the step modules refuse to load,
naming what is missing, when one is gone.
"""

import importlib.metadata
import operator
import subprocess
import sys
import textwrap

import pytest
from langgraph._internal._typing import MISSING
from langgraph.channels import BinaryOperatorAggregate
from langgraph.channels.binop import _get_overwrite
from langgraph.channels.delta import DeltaChannel
from langgraph.types import Command, Overwrite
from packaging.requirements import Requirement
from packaging.specifiers import SpecifierSet

from helpers import Model, Record


@pytest.mark.parametrize(
    ("write", "expected"),
    [
        (Overwrite(["x"]), (True, ["x"])),
        ({"__overwrite__": ["x"]}, (True, ["x"])),
        (Overwrite(None), (True, None)),
        (["x"], (False, None)),
        ({"docs": ["x"]}, (False, None)),
        ({"__overwrite__": ["x"], "other": 1}, (False, None)),
    ],
    ids=["typed", "dict form", "typed of None", "plain value", "plain dict", "dict with other keys"],
)
def test_get_overwrite_tells_an_overwrite_and_its_value(write, expected):
    assert _get_overwrite(write) == expected


@pytest.mark.parametrize(
    ("update", "expected"),
    [
        ({"docs": ["a"], "note": "n"}, [("docs", ["a"]), ("note", "n")]),
        ([("docs", ["a"]), ("note", "n")], [("docs", ["a"]), ("note", "n")]),
        # A model's unset field left at its None default is no write; one set to None is.
        (Model(docs=["a"]), [("docs", ["a"])]),
        (Model(docs=["a"], note=None), [("docs", ["a"]), ("note", None)]),
        (Record(["a"], "n"), [("docs", ["a"]), ("note", "n")]),
        # Nothing it can split into keys: a write of the graph's root value, which a keyed state drops.
        ("odd", [("__root__", "odd")]),
        (None, []),
    ],
    ids=["mapping", "pairs", "model", "model with a field set to None", "dataclass", "other value", "none"],
)
def test_update_as_tuples_gives_a_commands_writes_in_order(update, expected):
    assert list(Command(update=update)._update_as_tuples()) == expected


def concat_writes(held, writes):
    return held + [item for write in writes for item in write]


@pytest.mark.parametrize(
    "make",
    [lambda: BinaryOperatorAggregate(list, operator.add), lambda: DeltaChannel(concat_writes)],
    ids=["reducer", "delta"],
)
def test_a_channel_restored_from_missing_starts_from_its_types_default(make):
    def after_write(held):
        channel = make().from_checkpoint(held)
        channel.update([["a"]])
        return channel.get()

    assert after_write(MISSING) == ["a"]
    assert after_write(["seed"]) == ["seed", "a"]


def test_a_reducer_channel_restored_from_none_holds_none():
    # Why the library restores a key the state does not hold from MISSING, never from None.
    channel = BinaryOperatorAggregate(list, operator.add).from_checkpoint(None)

    with pytest.raises(TypeError):
        channel.update([["a"]])


# ---- the import without them ----

CHILD = """
    import sys
    import langgraph._internal._typing, langgraph.channels.binop, langgraph.graph, langgraph.types

    owner, name = sys.argv[1].rsplit(".", 1)
    holder = sys.modules.get(owner) or getattr(sys.modules[owner.rsplit(".", 1)[0]], owner.rsplit(".", 1)[1])
    delattr(holder, name)
    try:
        import zorvik_pipeline.pipeline
    except ImportError as error:
        print(error)
    else:
        print("imported")
"""


@pytest.mark.parametrize(
    "helper",
    [
        "langgraph.channels.binop._get_overwrite",
        "langgraph.types.Command._update_as_tuples",
        "langgraph._internal._typing.MISSING",
    ],
)
def test_importing_without_a_helper_names_it_and_the_supported_versions(helper):
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(CHILD), helper], capture_output=True, text=True, timeout=120
    )
    message = done.stdout.strip()

    assert done.returncode == 0, done.stderr[-600:]
    assert helper in message
    assert f"installed langgraph {importlib.metadata.version('langgraph')} " in message
    # The versions it names are those the package declares.
    named = SpecifierSet(message.rsplit("supported: langgraph", 1)[1].rstrip(")"))
    declared = next(
        Requirement(text).specifier
        for text in importlib.metadata.requires("zorvik_pipeline")
        if Requirement(text).name == "langgraph"
    )
    assert named == declared
