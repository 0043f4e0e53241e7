from typing import Any

MERMAID_HEADER: str


def extract_step_diagrams(steps: Any) -> list[str]:
    """Collect the Mermaid lines of the steps' own diagrams.

    Complete flowcharts lose their header line and contribute their other lines; fragments
    are taken whole; empty diagrams contribute nothing.

    Returns:
        list[str]: The collected diagram lines, in step order.
    """

def combine_mermaid_diagrams(base_diagram: Any, step_diagrams: Any) -> str:
    """Append the step diagrams to the base diagram, on a new line.

    Returns:
        str: The base diagram alone when there are no step diagrams.
    """
