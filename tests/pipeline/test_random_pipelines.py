"""Random nested pipelines of every step kind, in both layouts of their parallel steps, against a small interpreter.

Each seed gives one shape: lists of transform, component, map-reduce, log, no-op and terminator steps, guards,
if/else, switch and toggle steps (routes with and without a branch, with and without a default branch, a route
selection that fails under a keeping error handler, arms without steps, a switch whose arm leads back to it until
its own writer has run twice), parallel steps (squashed, expanded or following the run's layout, nested), child
pipelines, and step objects used in two places. ``meaning`` below interprets a shape: a list
runs in order; a path ends at a terminator, a failed guard or a conditional route with nowhere to go (no arm, or an
arm without steps); an end inside
a parallel step's branch ends that branch only, one inside a conditional's arm the path the conditional stands on;
a parallel step or conditional whose every branch ends by construction ends its path; a step object runs once per
use, followed by what was written after that use. Every step that runs adds its name to the log, so the log (as a
multiset, in order along each list) is what the pipeline must end with, whatever the layout.
"""

import itertools
import operator
import random
from collections import Counter
from dataclasses import dataclass, field
from typing import Annotated, TypedDict

import pytest

from zorvik_core.schema.component import Component
from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.steps import (
    guard,
    if_else,
    log,
    map_reduce,
    no_op,
    parallel,
    step,
    subgraph,
    switch,
    terminate,
    toggle,
    transform,
)
from zorvik_pipeline.steps.conditional_step import DEFAULT_BRANCH, ConditionalStep
from zorvik_pipeline.steps.step_error_handler import KeepStepErrorHandler

from helpers import RECURSION_LIMIT, RUN_PATHS


def _laps(counts, update):
    """A turn starts the counts anew (its input is None); a loop's writer sets its own."""
    return {} if update is None else {**counts, **update}


class State(TypedDict, total=False):
    q: str
    flags: dict  # step name -> whether its condition holds (a "fails" step: whether its route selection fails)
    routes: dict  # step name -> the route its condition gives
    items: list
    laps: Annotated[dict, _laps]  # a loop's writer -> how often it ran in this turn
    log: Annotated[list, operator.add]


# ---- shapes ----

LEAVES = ("transform", "component", "map_reduce", "log", "no_op", "terminate")
# Names are a letter of the kind and a number: no underscore, so no name a second use derives can clash.
PREFIXES = dict(
    transform="t",
    component="c",
    map_reduce="m",
    log="l",
    no_op="n",
    terminate="x",
    parallel="p",
    subgraph="s",
    guard="g",
    if_else="i",
    switch="w",
    toggle="o",
    fails="f",
)
WRITERS = ("transform", "component", "map_reduce")


@dataclass(eq=False)
class Shape:
    kind: str
    name: str = ""
    lists: list = field(default_factory=list)  # the step lists it holds: branches, arms, a child's steps
    keys: list = field(default_factory=list)  # a conditional's route keys, one per list; None marks the default
    squash: bool | None = None  # a parallel step's layout; None: the run's
    target: "Shape | None" = None  # what a "use" uses again
    loop: str | None = None  # a switch's writer whose arm ("again") leads back to the switch

    def resolved(self):
        return self.target if self.kind == "use" else self


def describe(steps):
    return "[" + ", ".join(_describe(s) for s in steps) + "]"


def _describe(shape):
    if shape.kind == "use":
        return f"again({shape.target.name})"
    if shape.kind in LEAVES:
        return shape.name if shape.kind in WRITERS else f"{shape.kind}:{shape.name}"
    if shape.kind == "subgraph":
        return f"subgraph {shape.name}{describe(shape.lists[0])}"
    if shape.kind == "parallel":
        layout = {None: "", True: " squashed", False: " expanded"}[shape.squash]
        return f"parallel{layout} {shape.name}(" + " | ".join(describe(b) for b in shape.lists) + ")"
    arms = ", ".join(f"{'default' if k is None else k}: {describe(b)}" for k, b in zip(shape.keys, shape.lists))
    loop = f" looping on {shape.loop}" if shape.loop else ""
    return f"{shape.kind} {shape.name}{loop}{{{arms}}}"


class Generator:
    """Draws a shape from a seeded random source; ``flags``/``routes`` draw the inputs of one run of it."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.count = itertools.count()
        self.done = []  # finished shapes, which a later "use" may take again
        self.deciders = []
        self.reuses = self.rng.choice([0, 1, 2])  # a third of the shapes use no step object twice
        # A loop's writer counts its own runs: nothing holding a loop is used twice, so no other run of it
        # (concurrent in one layout, not in the other) adds to the count.
        self.looped = False

    def name(self, kind):
        return f"{PREFIXES[kind]}{next(self.count)}"

    def steps(self, depth, low=1, high=3):
        return [self.one(depth) for _ in range(self.rng.randint(low, high))]

    def one(self, depth):
        rng = self.rng
        kinds = ["transform"] * 5 + ["component", "map_reduce", "log", "no_op", "terminate"]
        if depth > 0:
            kinds += ["parallel"] * 3 + ["guard", "if_else", "switch", "toggle", "fails", "subgraph"]
        if self.done and self.reuses and not self.looped and rng.random() < 0.1:
            self.reuses -= 1
            shape = Shape("use", target=rng.choice(self.done))
        else:
            shape = self.make(rng.choice(kinds), depth)
        self.done.append(shape.resolved())
        return shape

    def make(self, kind, depth):
        shape = Shape(kind, self.name(kind))
        if kind == "parallel":
            shape.lists = [self.steps(depth - 1) for _ in range(self.rng.randint(1, 3))]
            shape.squash = self.rng.choice([None, None, True, False])
        elif kind == "subgraph":
            shape.lists = [self.steps(depth - 1)]
        elif kind != "guard" and kind not in LEAVES:
            self.conditional(shape, depth)
        elif kind == "guard":
            failure = [self.steps(depth - 1)] if self.rng.random() < 0.4 else []
            shape.lists, shape.keys = [self.steps(depth - 1), *failure], ["pass", *(["fail"] if failure else [])]
        if kind not in LEAVES and kind not in ("parallel", "subgraph"):
            self.deciders.append(shape)
        return shape

    def conditional(self, shape, depth):
        keys = {"if_else": ["true", "false"], "toggle": ["true"]}.get(shape.kind)
        if keys is None:
            keys = [f"r{i}" for i in range(self.rng.randint(1, 3))]
            if self.rng.random() < 0.5:
                keys.append(None)
        shape.keys = keys
        # An arm without steps: a route into it ends the path.
        empty = shape.kind != "toggle" and self.rng.random() < 0.3
        shape.lists = [[] if empty and self.rng.random() < 0.5 else self.steps(depth - 1) for _ in keys]
        if shape.kind == "switch" and self.rng.random() < 0.2:
            writer = Shape("transform", self.name("transform"))
            shape.loop = writer.name
            shape.keys.append("again")
            shape.lists.append([writer, Shape("use", target=shape)])
            self.looped = True

    def inputs(self):
        flags, routes = {}, {}
        for shape in self.deciders:
            flags[shape.name] = self.rng.random() < 0.6
            routes[shape.name] = self.rng.choice([k for k in shape.keys if k not in (None, "again")] + ["other"])
        return {"q": "q", "flags": flags, "routes": routes, "items": [1, 2], "laps": None}


def excluded(steps):
    """Whether one step object ends two branches of one parallel step: laid out expanded, it is then one node
    that both branches reach (the one case where a second use is not a step of its own), so the layouts
    differ there by design; the table in test_one_meaning covers it."""
    for par in _walk(steps):
        if par.kind == "parallel":
            seen = set()
            for branch in par.lists:
                ends = _exits(branch)
                if ends & seen:
                    return True
                seen |= ends
    return False


def _walk(steps):
    for shape in steps:
        yield shape
        for inner in shape.lists:
            yield from _walk(inner)


def _exits(steps, inside=()):
    live = list(itertools.takewhile(lambda s: s.resolved().kind != "terminate", steps))
    if len(live) < len(steps) or not live:
        return set()
    last = live[-1].resolved()
    if last in inside:  # a loop back
        return set()
    ends = {id(last)}
    for inner in last.lists:
        ends |= _exits(inner, (*inside, last))
    return ends


# ---- the meaning ----


def meaning(steps, given):
    """The log a run of ``steps`` from ``given`` ends with, as a tree: a list holds names and, for each parallel
    step that ran, a tuple of its branches' trees."""
    out = []
    _run_list(steps, {**given, "runs": Counter()}, out)
    return out


def _run_list(steps, given, out):
    return any(_run(shape.resolved(), given, out) for shape in steps)


def _run(shape, given, out):
    """Runs one step; whether it ended the path it stands in."""
    kind, flag, route = shape.kind, given["flags"].get(shape.name), given["routes"].get(shape.name)
    if kind in WRITERS:
        out.append(shape.name)
        given["runs"][shape.name] += 1
    if kind in LEAVES:
        return kind == "terminate"
    if kind == "parallel":
        branches = []
        for branch in shape.lists:
            branches.append([])
            _run_list(branch, given, branches[-1])
        out.append(tuple(branches))
        return _ends_by_construction([shape])
    if kind == "subgraph":
        _run_list(shape.lists[0], given, out)
        return False
    arms = dict(zip(shape.keys, shape.lists))
    if kind == "guard":
        if flag:
            return _run_list(arms["pass"], given, out)
        _run_list(arms.get("fail", []), given, out)
        return True
    if kind in ("if_else", "toggle"):
        chosen = arms.get("true" if flag else "false")
        if chosen is None:
            return False
        return True if not chosen else _run_list(chosen, given, out)
    if shape.loop and given["runs"][shape.loop] < 2:
        route = "again"
    chosen = arms.get(None) if kind == "fails" and flag else arms.get(route, arms.get(None))
    return True if not chosen else _run_list(chosen, given, out)


def _ends_by_construction(steps):
    return any(_ends(shape.resolved()) for shape in steps)


def _ends(shape):
    if shape.kind in LEAVES or shape.kind in ("subgraph", "toggle"):
        return shape.kind == "terminate"
    if shape.kind == "parallel":
        return bool(shape.lists) and all(_ends_by_construction(b) for b in shape.lists)
    if shape.kind == "guard":
        return _ends_by_construction(shape.lists[0])
    # Arms without steps are never entered; the arm leading back into the switch is no way out.
    return all(_ends_by_construction(b) for k, b in zip(shape.keys, shape.lists) if b and k != "again")


def flat(tree):
    for item in tree:
        if isinstance(item, tuple):
            for branch in item:
                yield from flat(branch)
        else:
            yield item


def order_broken(tree, log, once):
    """A pair of entries of one list that the log holds the wrong way round (entries logged once only)."""
    groups = [{n for n in flat([item]) if n in once} for item in tree]
    groups = [g for g in groups if g]
    for before, after in itertools.pairwise(groups):
        if max(log.index(n) for n in before) > min(log.index(n) for n in after):
            return before, after
    for item in tree:
        for branch in item if isinstance(item, tuple) else ():
            broken = order_broken(branch, log, once)
            if broken:
                return broken
    return None


# ---- building the pipeline of a shape ----


class Tagged(Component):
    def __init__(self, tag):
        self.tag = tag

    async def _run(self, q):
        return [self.tag]


class SelectionFails(ConditionalStep):
    """A conditional step whose route selection fails while its flag is set."""

    async def select_path(self, state, config):
        if state["flags"][self.name]:
            raise ConnectionError(f"{self.name}: router unreachable")
        return await super().select_path(state, config)


def _entry(name):
    async def write(inputs):
        return [name]

    return write


def _flag(name):
    async def condition(state):
        return state["flags"][name]

    return condition


def _route(name):
    async def condition(state):
        return state["routes"][name]

    return condition


def _looping(name, writer):
    async def condition(state):
        return "again" if state["laps"].get(writer, 0) < 2 else state["routes"][name]

    return condition


def _lap(name):
    async def write(inputs):
        return [name], {name: inputs["laps"].get(name, 0) + 1}

    return write


async def _item(inputs):
    return inputs["item"]


def _reduced(name):
    return lambda results: [name]


class Builder:
    def __init__(self, squash):
        self.squash = squash
        self.built = {}

    def steps(self, shapes):
        return [self.one(shape.resolved()) for shape in shapes]

    def one(self, shape):
        if id(shape) not in self.built:
            self.built[id(shape)] = self.make(shape)
        return self.built[id(shape)]

    def make(self, shape):
        kind, name = shape.kind, shape.name
        leaves = {
            "transform": lambda: transform(_entry(name), ["q"], "log", name=name),
            "component": lambda: step(Tagged(name), {"q": "q"}, "log", name=name),
            "map_reduce": lambda: map_reduce({"item": "items"}, "log", _item, _reduced(name), name=name),
            "log": lambda: log("{q}", name=name),
            "no_op": lambda: no_op(name=name),
            "terminate": lambda: terminate(name=name),
        }
        if kind in leaves:
            return leaves[kind]()
        if shape.loop:
            return self.loop(shape)
        lists = [self.steps(inner) for inner in shape.lists]
        if kind == "parallel":
            return parallel(lists, squash=self.squash if shape.squash is None else shape.squash, name=name)
        if kind == "subgraph":
            child = Pipeline(lists[0], state_type=State, recursion_limit=RECURSION_LIMIT)
            mapped = {"q": "q", "flags": "flags", "routes": "routes", "items": "items"}
            return subgraph(child, input_state_map=mapped, output_state_map={"log": "log"}, name=name)
        arms = dict(zip(shape.keys, lists))
        if kind == "guard":
            return guard(_flag(name), arms["pass"], arms.get("fail"), name=name)
        if kind == "if_else":
            return if_else(_flag(name), arms["true"], arms["false"], name=name)
        if kind == "toggle":
            return toggle(_flag(name), arms["true"], name=name)
        default = arms.pop(None, None)
        if kind == "switch":
            return switch(_route(name), arms, default=default, name=name)
        branches = arms if default is None else {**arms, DEFAULT_BRANCH: default}
        return SelectionFails(name, branches, _route(name), error_handler=KeepStepErrorHandler())

    def loop(self, shape):
        """A switch whose "again" arm ends in the switch itself: built first, then put at its arm's end."""
        writer = transform(_lap(shape.loop), ["laps"], ["log", "laps"], name=shape.loop)
        arms = {k: [writer] if k == "again" else self.steps(inner) for k, inner in zip(shape.keys, shape.lists)}
        default = arms.pop(None, None)
        built = switch(_looping(shape.name, shape.loop), arms, default=default, name=shape.name)
        self.built[id(shape)] = built
        built.branches["again"].append(built)
        return built


# ---- the test ----


def _root(error):
    while error.__cause__ is not None:
        error = error.__cause__
    return error


SEEDS = range(400)
# Each shape runs through Pipeline.invoke and one other path, in turn.
OTHER_PATHS = [path for path in RUN_PATHS if path != "invoke"]


def shape_of(seed):
    generator = Generator(seed)
    while True:
        steps = generator.steps(depth=3, low=2, high=4)
        if sum(1 for _ in _walk(steps)) <= 40 and not excluded(steps):
            return steps, [generator.inputs(), generator.inputs()]
        generator = Generator(f"{seed} again {generator.rng.random()}")


@pytest.mark.parametrize("seed", SEEDS)
async def test_both_layouts_mean_what_the_shape_says(seed):
    steps, inputs = shape_of(seed)
    expected = [meaning(steps, given) for given in inputs]
    for squash, path in itertools.product((True, False), ("invoke", OTHER_PATHS[seed % len(OTHER_PATHS)])):
        where = f"seed {seed}, {'squashed' if squash else 'expanded'}, {path}: {describe(steps)}"
        pipeline = Pipeline(Builder(squash).steps(steps), state_type=State, recursion_limit=RECURSION_LIMIT)
        try:
            finals = await RUN_PATHS[path](pipeline, State, inputs)
        except Exception as error:
            raise AssertionError(f"{where}\ninputs {inputs}\nraised {_root(error)!r}") from error
        turns = expected * (len(finals) // len(expected))
        for given, final, tree in zip(itertools.cycle(inputs), finals, turns, strict=False):
            want = Counter(flat(tree))
            assert Counter(final["log"]) == want, f"{where}\ninput {given}\nlog {final['log']}\nwant {sorted(want)}"
            assert {k: v for k, v in final.items() if k not in ("log", "laps")} == {
                k: v for k, v in given.items() if k != "laps"
            }, where
            once = {name for name, count in want.items() if count == 1}
            broken = order_broken(tree, final["log"], once)
            assert broken is None, f"{where}\ninput {given}\nlog {final['log']}: {broken[0]} after {broken[1]}"
