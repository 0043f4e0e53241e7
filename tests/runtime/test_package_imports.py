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
    "zorvik_pipeline.steps._func",
    "zorvik_pipeline.steps.component_step",
    "zorvik_pipeline.steps.composite_step",
    "zorvik_pipeline.steps.conditional_step",
    "zorvik_pipeline.steps.guard_step",
    "zorvik_pipeline.steps.log_step",
    "zorvik_pipeline.steps.map_reduce_step",
    "zorvik_pipeline.steps.no_op_step",
    "zorvik_pipeline.steps.parallel_step",
    "zorvik_pipeline.steps.pipeline_step",
    "zorvik_pipeline.steps.state_operator_step",
    "zorvik_pipeline.steps.step_error_handler",
    "zorvik_pipeline.steps.step_error_handler.empty_step_error_handler",
    "zorvik_pipeline.steps.step_error_handler.fallback_step_error_handler",
    "zorvik_pipeline.steps.step_error_handler.keep_step_error_handler",
    "zorvik_pipeline.steps.step_error_handler.raise_step_error_handler",
    "zorvik_pipeline.steps.step_error_handler.step_error_handler",
    "zorvik_pipeline.steps.subgraph_step",
    "zorvik_pipeline.steps.terminator_step",
    "zorvik_pipeline.utils",
    "zorvik_pipeline.utils.async_utils",
    "zorvik_pipeline.utils.error_handling",
    "zorvik_pipeline.utils.has_inputs_mixin",
    "zorvik_pipeline.utils.mermaid",
    "zorvik_pipeline.utils.retry_converter",
    "zorvik_pipeline.utils.step_execution",
]
STEP_CLASSES = {
    "ComponentStep": "component_step",
    "ConditionalStep": "conditional_step",
    "GuardStep": "guard_step",
    "LogStep": "log_step",
    "MapReduceStep": "map_reduce_step",
    "NoOpStep": "no_op_step",
    "ParallelStep": "parallel_step",
    "StateOperatorStep": "state_operator_step",
    "SubgraphStep": "subgraph_step",
    "TerminatorStep": "terminator_step",
}
BUILDERS = [
    "bundle", "guard", "if_else", "log", "map_reduce", "no_op", "parallel",
    "step", "subgraph", "switch", "terminate", "toggle", "transform",
]  # fmt: skip
PACKAGE_NAMESPACE = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__path__", "__spec__"}
HEAVY_DEPENDENCIES = {"langgraph", "langchain_core", "pydantic", "zorvik_core", "zorvik_inference", "zorvik_datastore"}


def _run(source):
    """Runs ``source`` in a fresh interpreter; returns what it printed as JSON."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True, timeout=300)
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


def test_the_package_holds_31_modules_5_of_them_packages():
    # MODULES lists every module but the top-level package itself.
    assert len(set(MODULES) | {"zorvik_pipeline"}) == len(MODULES) + 1 == 31
    assert len(PACKAGES | {"zorvik_pipeline"}) == 5 and PACKAGES <= set(MODULES)  # noqa: SIM300 (a subset test, not a yoda condition)


@pytest.mark.parametrize("order", ["table", "reversed", "shuffled-1", "shuffled-2", "shuffled-3"])
def test_all_modules_import_in_any_order(order):
    found = _run(
        f"""
        import importlib, json, random, sys
        names = {MODULES!r}
        if {order!r} == "reversed":
            names.reverse()
        elif {order!r}.startswith("shuffled"):
            random.Random({order!r}).shuffle(names)
        for name in names:
            importlib.import_module(name)
        loaded = sorted(n for n in sys.modules if n.startswith("zorvik_pipeline."))
        print(json.dumps({{"order": names, "loaded": loaded}}))
        """
    )

    assert found["loaded"] == sorted(MODULES)


def test_importing_the_pipeline_package_loads_every_module():
    found = _run(
        """
        import json, sys
        import zorvik_pipeline.pipeline
        print(json.dumps(sorted(n for n in sys.modules if n.startswith("zorvik_pipeline."))))
        """
    )

    assert found == sorted(MODULES)


def test_steps_package_exports_the_step_classes_and_the_builders():
    found = _run(
        f"""
        import importlib, json
        steps = importlib.import_module("zorvik_pipeline.steps")
        func = importlib.import_module("zorvik_pipeline.steps._func")
        namespace = {{}}
        exec("from zorvik_pipeline.steps import *", namespace)
        classes = {STEP_CLASSES!r}
        print(json.dumps({{
            "all": steps.__all__,
            "star": sorted(n for n in namespace if n != "__builtins__"),
            "classes_from_their_modules": all(
                getattr(steps, name) is getattr(importlib.import_module("zorvik_pipeline.steps." + module), name)
                for name, module in classes.items()
            ),
            "builders_from_func": all(getattr(steps, name) is getattr(func, name) for name in {BUILDERS!r}),
            "hidden": [n for n in ("_generate_name", "BasePipelineStep", "BaseCompositeStep") if hasattr(steps, n)],
        }}))
        """
    )

    assert found["all"] == sorted(STEP_CLASSES) + BUILDERS
    assert found["star"] == sorted(found["all"])
    assert found["classes_from_their_modules"] and found["builders_from_func"]
    assert found["hidden"] == []


# --- concurrent first imports -------------------------------------------------------------------

_CONCURRENT_IMPORTS = """
import importlib, json, random, sys, threading, traceback
modules = {modules!r}
rng = random.Random({seed})
# The dependencies first: the race under test is between our own modules.
for dependency in ("inspect", "langgraph.graph", "langchain_core.runnables", "pydantic", "zorvik_core.event",
                   "zorvik_core.schema", "zorvik_core.utils.retry", "zorvik_core.utils.logger_manager",
                   "zorvik_core.utils.imports", "zorvik_inference.exceptions", "zorvik_datastore"):
    importlib.import_module(dependency)
barrier = threading.Barrier(8)
errors = []

def work(order):
    barrier.wait()
    for name in order:
        try:
            importlib.import_module(name)
        except BaseException as error:
            raised_in = traceback.extract_tb(error.__traceback__)[-1].name
            errors.append([type(error).__name__, [c.__name__ for c in type(error).__mro__], str(error), raised_in])

threads = [threading.Thread(target=work, args=(rng.sample(modules, len(modules)),)) for _ in range(8)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
# Whatever failed while racing imports cleanly afterwards.
after = [importlib.import_module(name).__name__ for name in modules]
print(json.dumps({{"errors": errors, "after": after}}))
"""


def test_concurrent_first_imports_fail_only_as_python_imports_do():
    # Eight threads importing the modules in shuffled orders at once can deadlock on the import
    # system's module locks, as the same module graph in pure Python can. What may surface is what
    # pure Python raises then: the deadlock error or an ImportError, never an AttributeError on a
    # half-loaded module nor a KeyError from looking a module up again after importing it. (The
    # import system's own KeyError, when a module another thread failed to load is gone by the
    # time this thread binds or re-registers it, hits pure Python packages alike.)
    runs = [
        subprocess.Popen(
            [sys.executable, "-c", _CONCURRENT_IMPORTS.format(modules=MODULES, seed=seed)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for seed in range(8)
    ]
    errors = []
    for run in runs:
        out, err = run.communicate(timeout=300)
        assert run.returncode == 0, err[-3000:]
        found = json.loads(out)
        assert found["after"] == MODULES
        errors += found["errors"]
    expected = ("_DeadlockError", "ImportError")
    # The import system's own bookkeeping after a deadlock: a module or its parent that another
    # thread's failed import removed from sys.modules while this thread was loading it.
    importlib_own = ("_find_and_load_unlocked", "_load_unlocked")
    unexpected = [
        e for e in errors if not set(expected) & set(e[1]) and not (e[0] == "KeyError" and e[3] in importlib_own)
    ]
    assert unexpected == []


def test_name_missing_from_a_module_still_loading_is_an_import_error():
    # What `from module import name` raises when another thread is still running that module.
    found = _run(
        """
        import importlib.machinery, json, sys, types
        half = types.ModuleType("zorvik_core.utils.imports")
        half.__spec__ = importlib.machinery.ModuleSpec("zorvik_core.utils.imports", None)
        half.__spec__._initializing = True
        half.__file__ = "/somewhere/imports.py"
        sys.modules["zorvik_core.utils.imports"] = half
        try:
            import zorvik_pipeline.pipeline.pipeline
        except BaseException as error:
            print(json.dumps([type(error).__name__, str(error), error.name, error.path, error.name_from]))
        """
    )

    assert found == [
        "ImportError",
        "cannot import name 'check_optional_packages' from partially initialized module "
        "'zorvik_core.utils.imports' (most likely due to a circular import) (/somewhere/imports.py)",
        "zorvik_core.utils.imports",
        "/somewhere/imports.py",
        "check_optional_packages",
    ]
