"""Tests for names in Mermaid diagrams: whatever a step is called, and whatever its branch keys are, the
diagram has the lines, nodes and edges it has for a plain name, and shows the name as it is.

A name of ASCII letters, digits and "_" is drawn as it always was, unless Mermaid reads it as a keyword;
any other becomes an id of those characters with the name as a quoted, entity-escaped label. Each drawing
is read twice: by the line reader below, which knows the few forms the library writes, and by Mermaid's
own parser, which must see the same nodes, edges and blocks.
"""

import re
from collections import Counter
from typing import TypedDict

import pytest
from langgraph.graph import END, START, StateGraph

from zorvik_pipeline.pipeline import Pipeline
from zorvik_pipeline.steps import (
    ConditionalStep,
    GuardStep,
    MapReduceStep,
    NoOpStep,
    ParallelStep,
    SubgraphStep,
    TerminatorStep,
)

# Stands for the name in the drawing of a plain name; the hostile drawing must be that one with
# the name (and each name made from it, such as "<name>_condition") in its place.
PLACEHOLDER = "PH"

ID = r"[A-Za-z0-9_]+"
# Entity codes are the only way a label says "#"; nothing in it can end the quotes, open markup,
# start a directive, Markdown or math, or break the line.
LABEL = r'"(?:[^"#%&<>`$;\x00-\x1f\x7f-\x9f\u2028\u2029]|#\d+;)*"'
NODE = rf"(?P<id>{ID})(?:\[(?P<label>{LABEL})\])?"
LINE_FORMS = [
    ("header", re.compile(r"graph TD;")),
    ("end", re.compile(r"end")),
    ("subgraph", re.compile(rf"subgraph {NODE}")),
    ("edge", re.compile(rf"(?P<source>{ID}) --> (?P<target>{ID})")),
    ("branch", re.compile(rf"(?P<source>{ID}) -- (?P<key>{ID}|{LABEL}) --> (?P<target>{ID})")),
    ("node", re.compile(NODE)),
]
ESCAPED_PREFIX = "__esc_"


def unquote(label):
    return re.sub(r"#(\d+);", lambda code: chr(int(code[1])), label[1:-1])


def parse(diagram):
    """The diagram as (depth, kind, names...) rows, ids read back as the names they stand for.

    Fails on any line outside the few forms the library writes, on an id given two labels, on a name
    given two ids, and on an escaped id that is never given a label.
    """
    if not diagram:
        return []
    matched = []
    for line in diagram.split("\n"):
        content = line.lstrip(" ")
        depth, rest = divmod(len(line) - len(content), 4)
        assert rest == 0, line
        for kind, form in LINE_FORMS:
            found = form.fullmatch(content)
            if found:
                matched.append((depth, kind, found.groupdict()))
                break
        else:
            pytest.fail(f"not a diagram line: {line!r}")

    names = {}
    for _, _, parts in matched:
        if parts.get("label") is not None:
            name = unquote(parts["label"])
            assert names.setdefault(parts["id"], name) == name, f"{parts['id']} has two labels"
    for node_id, name in names.items():
        assert node_id == name or node_id.startswith(ESCAPED_PREFIX), (node_id, name)
    # One id per name, wherever it is drawn: the pipeline's graph and the steps' own diagrams agree.
    assert len(set(names.values())) == len(names), names

    def name_of(node_id):
        if node_id in names:
            return names[node_id]
        assert not node_id.startswith(ESCAPED_PREFIX), f"{node_id} has no label"
        return node_id

    rows = []
    for depth, kind, parts in matched:
        row = [depth, kind]
        for field in ("id", "source", "key", "target"):
            if parts.get(field) is not None:
                value = parts[field]
                row.append(unquote(value) if value.startswith('"') else name_of(value))
        rows.append(tuple(row))
    return rows


def renamed(rows, name):
    return [tuple(part.replace(PLACEHOLDER, name) if isinstance(part, str) else part for part in row) for row in rows]


def holds(state):
    return True


def choose(state):
    return "no"


# Each kind: the steps in which `name` is drawn. Their own diagrams are drawn, and the pipeline of
# them when the graph library takes the names as node names.
KINDS = {
    "pipeline": lambda name: [NoOpStep("first"), NoOpStep(name), NoOpStep("last")],
    "conditional-step": lambda name: [
        ConditionalStep(name, {"yes": NoOpStep("A"), "no": [NoOpStep("B"), NoOpStep("C")]}, choose)
    ],
    "conditional-branch-steps": lambda name: [
        ConditionalStep("K", {"yes": [NoOpStep(name), NoOpStep("B")], "no": NoOpStep(name + "2")}, choose)
    ],
    "branch-key": lambda name: [ConditionalStep("K", {name: NoOpStep("A"), "no": [NoOpStep("B")]}, choose)],
    "guard-step": lambda name: [GuardStep(name, holds, NoOpStep("S"))],
    "parallel-step": lambda name: [ParallelStep(name, [NoOpStep("one"), [NoOpStep("two")]])],
    "parallel-branch-steps": lambda name: [
        ParallelStep("par", [NoOpStep(name), [NoOpStep("two"), NoOpStep(name + "2")]])
    ],
    "expanded-parallel-branch-steps": lambda name: [
        ParallelStep("par", [NoOpStep(name), [NoOpStep("two"), NoOpStep(name + "2")]], squash=False)
    ],
    "subgraph-step": lambda name: [SubgraphStep(name, Pipeline([NoOpStep("inner"), NoOpStep("last")]))],
    "subgraph-child-steps": lambda name: [
        SubgraphStep("child", Pipeline([NoOpStep(name), NoOpStep("inner"), NoOpStep(name + "2")]))
    ],
    "expanded-parallel-step": lambda name: [ParallelStep(name, [NoOpStep("one"), [NoOpStep("two")]], squash=False)],
    "map-reduce-step": lambda name: [MapReduceStep(name, {"item": "items"}, "results", lambda item: item)],
    "terminator-in-branch": lambda name: [
        ConditionalStep("K", {"yes": [NoOpStep("A"), TerminatorStep(name)], "no": NoOpStep("B")}, choose)
    ],
    "nested-squashed": lambda name: [
        SubgraphStep(
            "child",
            Pipeline(
                [
                    ConditionalStep(
                        "K",
                        {"yes": ParallelStep("par", [NoOpStep(name), [NoOpStep("two")]]), "no": NoOpStep("B")},
                        choose,
                    )
                ]
            ),
        )
    ],
    "nested-expanded": lambda name: [
        ParallelStep(
            "outer",
            [
                [NoOpStep("a"), ParallelStep("inner", [NoOpStep(name), [NoOpStep("two")]], squash=False)],
                NoOpStep("b"),
            ],
            squash=False,
        )
    ],
}

HOSTILE_NAMES = [
    pytest.param("a --> b", id="edge"),
    pytest.param("A-->B", id="edge-without-blanks"),
    pytest.param('x"] --> y["z', id="closing-quote-and-bracket"),
    pytest.param("a\n%%{init: {}}%%", id="newline-and-init-directive"),
    pytest.param("a\n%%{wrap}%%\nb", id="newline-and-directive"),
    pytest.param("a\nend\nsubgraph b", id="newline-and-block"),
    pytest.param("a;b", id="statement-separator"),
    pytest.param("<b>x</b>", id="markup"),
    pytest.param("a #35; b &amp; c", id="entity-lookalikes"),
    pytest.param("`**md**` $$x^2$$", id="markdown-and-math"),
    pytest.param("a\r\nb\u2028c\x85d", id="other-line-breaks"),
    pytest.param("naïve 步骤 🚀", id="unicode"),
    pytest.param("\ud800", id="lone-surrogate"),
    pytest.param(" ", id="blank"),
    pytest.param("\u200b", id="zero-width-space"),
    pytest.param("end", id="block-end-keyword"),
    pytest.param("subgraph", id="block-start-keyword"),
    pytest.param("__esc_a_20__2d__2d__3e__20_b", id="looks-escaped"),
    pytest.param("a direction TB", id="direction-statement-in-label"),
    pytest.param("direction  LR", id="direction-statement-two-blanks"),
    pytest.param("Retrieve_2", id="plain"),
    pytest.param("x", id="plain-letter"),
    pytest.param("End", id="plain-capitalised-keyword"),
    pytest.param("endpoint", id="plain-keyword-prefix"),
    pytest.param("v", id="plain-arrow-letter"),
    pytest.param("TB", id="plain-direction"),
]

# The words Mermaid's flowchart reader takes as keywords where an id may stand.
KEYWORDS = [
    "end",
    "subgraph",
    "graph",
    "flowchart",
    "direction",
    "style",
    "linkStyle",
    "classDef",
    "class",
    "default",
    "interpolate",
    "click",
    "call",
    "href",
    "_self",
    "_blank",
    "_parent",
    "_top",
]
NAMES = HOSTILE_NAMES + [pytest.param(keyword, id=f"keyword-{keyword}") for keyword in KEYWORDS]


def is_drawn_as_it_is(name):
    return re.fullmatch(ID, name) is not None and name not in KEYWORDS and not name.startswith(ESCAPED_PREFIX)


def is_node_name(name):
    """Whether the graph library takes the name as a node name: it reserves ":" and "|", and needs UTF-8."""
    try:
        name.encode()
    except UnicodeEncodeError:
        return False
    return ":" not in name and "|" not in name


def draw(kind, name, in_pipeline):
    steps = KINDS[kind](name)
    diagrams = [diagram for diagram in (step.get_mermaid_diagram() for step in steps) if diagram]
    if in_pipeline:
        diagrams.append(Pipeline(steps).get_mermaid_diagram())
    return "\n".join(diagrams)


def drawings(kind, name):
    """Each diagram of the kind on its own: the steps' diagrams, then the pipeline's."""
    steps = KINDS[kind](name)
    diagrams = [diagram for diagram in (step.get_mermaid_diagram() for step in steps) if diagram]
    if is_node_name(name):
        diagrams.append(Pipeline(steps).get_mermaid_diagram())
    return diagrams


def read_back(diagram):
    """The diagram as the line reader sees it, in the form of ``MermaidParser.read``."""
    nodes, edges, blocks = set(), Counter(), []
    for row in parse(diagram):
        # Mermaid trims the blanks at the ends of a label's text.
        kind, names = row[1], tuple(name.strip(" ") for name in row[2:])
        if kind == "node":
            nodes.add(names[0])
        elif kind == "subgraph":
            blocks.append(names[0])
        elif kind == "edge":
            nodes.update(names)
            edges[(*names, "")] += 1
        elif kind == "branch":
            source, key, target = names
            nodes.update((source, target))
            edges[(source, target, key)] += 1
    return {"nodes": sorted(nodes), "edges": edges, "blocks": sorted(blocks)}


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("name", NAMES)
def test_any_name_draws_the_structure_of_a_plain_name(kind, name):
    plain = draw(kind, PLACEHOLDER, is_node_name(name))

    drawn = draw(kind, name, is_node_name(name))

    rows, expected = parse(drawn), renamed(parse(plain), name)
    # The graph library sorts edges by name, so only the lines' kinds keep their order.
    assert [row[:2] for row in rows] == [row[:2] for row in expected]
    assert Counter(rows) == Counter(expected)
    if is_drawn_as_it_is(name):
        assert sorted(drawn.split("\n")) == sorted(plain.replace(PLACEHOLDER, name).split("\n"))


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("name", NAMES)
def test_mermaid_reads_every_drawing_as_drawn(mermaid, kind, name):
    for diagram in drawings(kind, name):
        assert mermaid.read(diagram) == read_back(diagram), diagram


@pytest.mark.parametrize(
    "key",
    [
        pytest.param("", id="empty"),
        pytest.param("long answer", id="blank-inside"),
        pytest.param("k --> injected", id="edge"),
        pytest.param('k" --> x["y', id="closing-quote"),
        pytest.param("k\n%%{init: {}}%%", id="newline-and-directive"),
    ],
)
def test_branch_key_is_one_quoted_edge_label(key):
    step = ConditionalStep("K", {key: NoOpStep("A"), "no": NoOpStep("B")}, choose)

    lines = step.get_mermaid_diagram().split("\n")

    assert len(lines) == 8
    (label,) = re.fullmatch(rf"    K_condition -- ({LABEL}) --> A", lines[4]).groups()
    assert unquote(label) == key


def test_different_names_get_different_ids():
    names = ["a b", "a_b", "a-b", "a  b", "a\nb", "A B", "__esc_a_20_b", "__esc_a_5f_b", "end", "End", "a_20_b"]
    diagram = ParallelStep("par", [NoOpStep(name) for name in names]).get_mermaid_diagram()

    declared = [re.fullmatch(NODE, line.strip()) for line in diagram.split("\n")[2:-1:2]]

    assert [unquote(node["label"]) for node in declared] == names
    assert len({node["id"] for node in declared}) == len(names)
    assert {"a_b", "End", "a_20_b"} <= {node["id"] for node in declared}


class _State(TypedDict):
    x: int


def _nested_graph(name):
    """START -> name -> END, where the node `name` is the compiled graph START -> name + "2" -> END."""
    inner = StateGraph(_State)
    inner.add_node(name + "2", lambda state: None)
    inner.add_edge(START, name + "2")
    inner.add_edge(name + "2", END)
    outer = StateGraph(_State)
    outer.add_node(name, inner.compile())
    outer.add_edge(START, name)
    outer.add_edge(name, END)
    return outer.compile().get_graph()


@pytest.mark.parametrize("name", [p for p in NAMES if is_node_name(p.values[0])])
def test_nested_graph_block_of_any_name(name):
    drawer = Pipeline([])
    visited = set()

    drawn = drawer._generate_graph_mermaid(_nested_graph(name), visited)

    expected = renamed(parse(drawer._generate_graph_mermaid(_nested_graph(PLACEHOLDER))), name)
    assert Counter(parse(drawn)) == Counter(expected)
    assert (0, "subgraph", name) in parse(drawn)
    # The visited set keeps the graph's own node ids.
    assert visited == {name}


@pytest.mark.parametrize("name", [p for p in NAMES if is_node_name(p.values[0])])
def test_mermaid_reads_the_nested_graph_block_as_drawn(mermaid, name):
    drawn = Pipeline([])._generate_graph_mermaid(_nested_graph(name))

    assert mermaid.read(drawn) == read_back(drawn)
