"""The package is one shared object: what importing it and its modules does, in fresh interpreters."""

import importlib
import importlib.util
import json
import shutil
import subprocess
import sys
import textwrap

import pytest

import zorvik_pipeline

PACKAGES = {
    "zorvik_pipeline.pipeline",
    "zorvik_pipeline.steps",
    "zorvik_pipeline.steps.step_error_handler",
    "zorvik_pipeline.utils",
}
MODULES = [
    "zorvik_pipeline.pipeline",
    "zorvik_pipeline.pipeline.pipeline",
    "zorvik_pipeline.pipeline.states",
    "zorvik_pipeline.steps",
    "zorvik_pipeline.steps.component_step",
    "zorvik_pipeline.steps.composite_step",
    "zorvik_pipeline.steps.conditional_step",
    "zorvik_pipeline.steps.guard_step",
    "zorvik_pipeline.steps.log_step",
    "zorvik_pipeline.steps.no_op_step",
    "zorvik_pipeline.steps.pipeline_step",
    "zorvik_pipeline.steps.state_operator_step",
    "zorvik_pipeline.steps.step_error_handler",
    "zorvik_pipeline.steps.step_error_handler.empty_step_error_handler",
    "zorvik_pipeline.steps.step_error_handler.fallback_step_error_handler",
    "zorvik_pipeline.steps.step_error_handler.keep_step_error_handler",
    "zorvik_pipeline.steps.step_error_handler.raise_step_error_handler",
    "zorvik_pipeline.steps.step_error_handler.step_error_handler",
    "zorvik_pipeline.steps.terminator_step",
    "zorvik_pipeline.utils",
    "zorvik_pipeline.utils.async_utils",
    "zorvik_pipeline.utils.error_handling",
    "zorvik_pipeline.utils.has_inputs_mixin",
    "zorvik_pipeline.utils.mermaid",
    "zorvik_pipeline.utils.retry_converter",
    "zorvik_pipeline.utils.step_execution",
]
PACKAGE_NAMESPACE = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__path__", "__spec__"}
HEAVY_DEPENDENCIES = {"langgraph", "langchain_core", "pydantic", "zorvik_core", "zorvik_inference", "zorvik_datastore"}


def _run(source):
    """Runs ``source`` in a fresh interpreter; returns what it printed as JSON."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout)


def test_importing_the_package_loads_nothing_else_of_ours():
    found = _run(
        """
        import json, sys
        before = set(sys.modules)
        import zorvik_pipeline
        print(json.dumps({
            "new": sorted(set(sys.modules) - before),
            "doc": zorvik_pipeline.__doc__,
            "names": sorted(vars(zorvik_pipeline)),
            "path": zorvik_pipeline.__path__,
        }))
        """
    )

    # Nothing at all besides the package itself, not even a standard-library module.
    assert found["new"] == ["zorvik_pipeline"]
    assert found["doc"] == "Handles the overall orchestration of the RAG pipelines."
    # No __all__, no helpers: module dunders and the package's (empty) search path only.
    assert set(found["names"]) == PACKAGE_NAMESPACE
    assert found["path"] == []


@pytest.mark.parametrize("name", MODULES)
def test_every_module_imports_first_on_its_own(name):
    found = _run(
        f"""
        import importlib, json, sys
        module = importlib.import_module({name!r})
        parents = [{name!r}.rsplit(".", i)[0] for i in range(1, {name!r}.count(".") + 1)]
        print(json.dumps({{
            "name": module.__name__,
            "origin": module.__spec__.origin,
            "file": getattr(module, "__file__", None),
            "top_file": sys.modules["zorvik_pipeline"].__file__,
            "is_package": hasattr(module, "__path__"),
            "registered": sys.modules[{name!r}] is module,
            "parents": [parent in sys.modules for parent in parents],
        }}))
        """
    )

    assert found["name"] == name
    assert found["origin"] == found["file"] == found["top_file"]
    assert found["top_file"].endswith(".so")
    assert found["is_package"] is (name in PACKAGES)
    assert found["registered"]
    assert all(found["parents"])


def test_every_module_lives_in_the_one_shared_object():
    origin = zorvik_pipeline.__spec__.origin
    for name in MODULES:
        assert importlib.import_module(name).__spec__.origin == origin, name


def test_utils_package_binds_no_utilities():
    found = _run(
        """
        import json
        import zorvik_pipeline.utils as utils
        first = sorted(vars(utils))
        import zorvik_pipeline.utils.async_utils
        print(json.dumps({"first": first, "after": sorted(vars(utils)), "doc": utils.__doc__}))
        """
    )

    assert set(found["first"]) == PACKAGE_NAMESPACE
    # Importing a submodule binds the submodule, as for any package, and nothing from inside it.
    assert set(found["after"]) == PACKAGE_NAMESPACE | {"async_utils"}
    assert found["doc"] == "Utility modules of the pipeline library."


def test_unknown_module_is_not_found():
    assert importlib.util.find_spec("zorvik_pipeline.nope") is None
    with pytest.raises(ModuleNotFoundError) as info:
        importlib.import_module("zorvik_pipeline.nope")
    assert info.value.name == "zorvik_pipeline.nope"
    assert "zorvik_pipeline.nope" not in sys.modules


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
def test_only_the_module_init_function_is_exported():
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", zorvik_pipeline.__file__], capture_output=True, text=True, check=True
    ).stdout
    symbols = [line.split() for line in listing.splitlines() if line.strip()]
    functions = {fields[-1] for fields in symbols if fields[-2] in {"T", "t", "W", "w", "i"}}

    assert [fields[-1] for fields in symbols if fields[-1].startswith("PyInit_")] == ["PyInit_zorvik_pipeline"]
    assert functions == {"PyInit_zorvik_pipeline"}
