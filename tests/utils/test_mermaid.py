"""Tests for the Mermaid text helpers: collecting step diagram lines and appending them to a base diagram."""

import subprocess
import sys
import textwrap

import pytest

from zorvik_pipeline.utils.mermaid import MERMAID_HEADER, combine_mermaid_diagrams, extract_step_diagrams

from helpers import DrawingStep


def test_header_constant():
    assert MERMAID_HEADER == "graph TD;"


# --- extract_step_diagrams --------------------------------------------------------------------


@pytest.mark.parametrize(
    ("diagrams", "expected"),
    [
        pytest.param([], [], id="no-steps"),
        pytest.param(["", None, ""], [], id="steps-that-draw-nothing"),
        pytest.param(["graph TD;"], [], id="header-only"),
        pytest.param(["graph TD;\nA\nB"], ["A", "B"], id="flowchart-lines"),
        pytest.param(["graph TD;\nA\nB\n"], ["A", "B", ""], id="trailing-newline-gives-empty-line"),
        pytest.param(["graph TD;\nA\n\nB"], ["A", "", "B"], id="empty-line-inside-kept"),
        pytest.param(["graph TD; x --> y\nA"], ["A"], id="rest-of-header-line-dropped"),
        pytest.param([" graph TD;\nA"], [" graph TD;\nA"], id="blank-before-header-is-a-fragment"),
        pytest.param(
            ["subgraph fan\n    left\nend"],
            ["subgraph fan\n    left\nend"],
            id="fragment-kept-whole",
        ),
        pytest.param(["graph TD;\r\nA\r\nB"], ["A\r", "B"], id="carriage-return-stays-in-line"),
        pytest.param(["subgraph s\r\nend"], ["subgraph s\r\nend"], id="fragment-with-carriage-return"),
        pytest.param(
            ["graph TD;\nsubgraph router\nend", "", "a --> b\nb --> c"],
            ["subgraph router", "end", "a --> b\nb --> c"],
            id="flowchart-then-fragment-in-step-order",
        ),
    ],
)
def test_extract_step_diagrams(diagrams, expected):
    steps = [DrawingStep(f"s{i}", diagram) for i, diagram in enumerate(diagrams)]

    assert extract_step_diagrams(steps) == expected
    assert [step.asked for step in steps] == [1] * len(steps)


def test_step_without_a_diagram_of_its_own_contributes_nothing(make_step):
    steps = [make_step("plain"), DrawingStep("fan", "subgraph fan\nend"), make_step("other")]

    assert extract_step_diagrams(steps) == ["subgraph fan\nend"]


def test_failing_diagram_propagates_unchanged():
    error = LookupError("no layout")
    later = DrawingStep("later", "graph TD;\nC")
    steps = [DrawingStep("first", "graph TD;\nA"), DrawingStep("broken", error=error), later]

    with pytest.raises(LookupError) as excinfo:
        extract_step_diagrams(steps)

    assert excinfo.value is error
    assert later.asked == 0


def test_diagram_that_is_not_text_fails_at_the_prefix_test():
    with pytest.raises(AttributeError):
        extract_step_diagrams([DrawingStep("odd", 42)])


# --- combine_mermaid_diagrams -----------------------------------------------------------------


@pytest.mark.parametrize(
    ("base", "steps_text", "expected"),
    [
        pytest.param("graph TD;\na", "b --> c", "graph TD;\na\nb --> c", id="base-then-steps"),
        pytest.param("", "b --> c", "\nb --> c", id="empty-base"),
        pytest.param("graph TD;\na\n", "b", "graph TD;\na\n\nb", id="nothing-trimmed"),
        pytest.param("graph TD;\na", "", "graph TD;\na", id="empty-steps"),
        pytest.param("graph TD;\na", None, "graph TD;\na", id="no-steps"),
    ],
)
def test_combine_mermaid_diagrams(base, steps_text, expected):
    # A base built at run time, so that its identity means something.
    base = "".join(list(base))

    result = combine_mermaid_diagrams(base, steps_text)

    assert result == expected
    if not steps_text:
        assert result is base


# --- loading ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("module", "names"),
    [
        pytest.param(
            "zorvik_pipeline.utils.mermaid",
            ["MERMAID_HEADER", "extract_step_diagrams", "combine_mermaid_diagrams"],
            id="mermaid",
        ),
        pytest.param("zorvik_pipeline.utils.step_execution", ["execute_sequential_steps"], id="step_execution"),
    ],
)
@pytest.mark.parametrize(
    "first_import",
    [
        pytest.param("", id="first-module-of-the-library"),
        pytest.param("import zorvik_pipeline.steps.pipeline_step", id="after-step-base"),
    ],
)
def test_utility_module_imports_cleanly_in_a_fresh_interpreter(tmp_path, module, names, first_import):
    script = textwrap.dedent(
        f"""
        import importlib
        import sys

        {first_import}
        utility = importlib.import_module({module!r})
        missing = [name for name in {names!r} if not hasattr(utility, name)]
        assert not missing, missing
        assert "zorvik_pipeline.steps.pipeline_step" in sys.modules

        # The rest of the library still loads afterwards.
        import zorvik_pipeline.pipeline
        from zorvik_pipeline.steps.pipeline_step import BasePipelineStep
        """
    )

    result = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True)

    assert result.returncode == 0, result.stderr
