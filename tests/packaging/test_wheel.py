"""The wheel: what it declares, and a fresh environment that installs it runs the example."""

import json
import subprocess
import sys
import venv
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).parents[2]
EXAMPLE = ROOT / "examples" / "rag_pipeline.py"
CONSTRAINTS = ROOT / "constraints.txt"

# Builds wheels and installs them (with their dependencies from the package index) in a new
# environment: slow, and the same in both runs of the suite.
pytestmark = pytest.mark.skipif(sys.flags.dev_mode, reason="packaging: covered by the normal run")


def run(*command, cwd=None):
    done = subprocess.run([str(c) for c in command], capture_output=True, text=True, cwd=cwd, timeout=900)
    assert done.returncode == 0, f"{command}\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    return done.stdout


@pytest.fixture(scope="module")
def wheels(tmp_path_factory):
    out = tmp_path_factory.mktemp("dist")
    sources = [ROOT, *(ROOT / "siblings" / name for name in ("zorvik_core", "zorvik_inference", "zorvik_datastore"))]
    run(sys.executable, "-m", "pip", "wheel", "-q", "--no-deps", "--no-build-isolation", "-w", out, *sources)
    return {path.name.split("-")[0]: path for path in out.glob("*.whl")}


@pytest.fixture(scope="module")
def fresh(wheels, tmp_path_factory):
    """A new environment with the sibling stand-ins, then the wheel (its dependencies from the index)."""
    home = tmp_path_factory.mktemp("fresh")
    venv.EnvBuilder(with_pip=True).create(home)
    python = home / "bin" / "python"
    pip = [python, "-m", "pip", "install", "-q", "-c", CONSTRAINTS]
    run(*pip, wheels["zorvik_core"], wheels["zorvik_inference"])
    run(*pip, wheels["zorvik_pipeline"])
    return python


def test_wheel_declares_its_run_time_needs_and_ships_the_stubs(wheels):
    with zipfile.ZipFile(wheels["zorvik_pipeline"]) as wheel:
        names = wheel.namelist()
        (metadata,) = [n for n in names if n.endswith(".dist-info/METADATA")]
        requires = [
            line.split(": ", 1)[1]
            for line in wheel.read(metadata).decode().splitlines()
            if line.startswith("Requires-Dist: ")
        ]
    needs = {r.split(";")[0].split("[")[0].split(">")[0].split("<")[0].split("=")[0].strip(): r for r in requires}
    assert set(needs) == {
        "langgraph",
        "langchain-core",
        "pydantic",
        "zorvik_core",
        "zorvik_inference",
        "zorvik_datastore",
    }
    # The library never loads zorvik_datastore: a caller who hands in a cache store has it.
    assert needs["zorvik_datastore"].endswith('extra == "cache"')
    assert all("extra" not in r for name, r in needs.items() if name != "zorvik_datastore")
    assert "zorvik_pipeline-stubs/__init__.pyi" in names
    assert "zorvik_pipeline-stubs/pipeline/pipeline.pyi" in names
    assert [n for n in names if n.endswith(".so")] == [n for n in names if "/" not in n and n.endswith(".so")]


def test_fresh_environment_runs_the_example(fresh, tmp_path):
    out = run(fresh, EXAMPLE, "Why is the sea salty?", cwd=tmp_path)
    assert "Question: Why is the sea salty?" in out
    assert "References:" in out
    run(fresh, "-m", "pip", "check")
    found = json.loads(
        run(
            fresh,
            "-c",
            "import importlib.util, json; "
            "print(json.dumps([importlib.util.find_spec(n) is not None "
            "for n in ('zorvik_core', 'zorvik_inference', 'zorvik_datastore')]))",
        )
    )
    assert found == [True, True, False]


def test_cache_extra_brings_the_datastore(fresh, wheels, tmp_path):
    run(
        fresh,
        "-m",
        "pip",
        "install",
        "-q",
        "-c",
        CONSTRAINTS,
        "--no-index",
        "--find-links",
        wheels["zorvik_pipeline"].parent,
        "zorvik_pipeline[cache]",
    )
    script = tmp_path / "cached.py"
    script.write_text(
        "import asyncio\n"
        "from zorvik_datastore import InMemoryCache\n"
        "from zorvik_pipeline.pipeline import Pipeline\n"
        "from zorvik_pipeline.steps import StateOperatorStep\n"
        "shout = StateOperatorStep('shout', ['user_query'], 'response', lambda d: d['user_query'].upper())\n"
        "pipeline = Pipeline([shout], cache_store=InMemoryCache(), name='shout')\n"
        "print(asyncio.run(pipeline.invoke({'user_query': 'hi'}))['response'])\n"
    )
    assert run(fresh, script, cwd=tmp_path).split() == ["HI"]


def test_fresh_environment_type_checks_a_users_script(fresh, tmp_path):
    # The stubs as a user's mypy finds them: from the installed wheel, nothing else of ours.
    script = ROOT / "tests" / "typing" / "readme_usage.py"
    out = run(
        sys.executable,
        "-m",
        "mypy",
        "--strict",
        "--python-executable",
        fresh,
        "--cache-dir",
        tmp_path / "cache",
        script,
        cwd=tmp_path,
    )
    assert "Success" in out
