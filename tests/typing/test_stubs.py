"""The type stubs: in step with the extension, complete, and what users' type checkers make of them."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).parents[2]
HERE = Path(__file__).parent
GENERATOR = ROOT / "stubs" / "generate.py"
ALLOWLIST = ROOT / "stubs" / "stubtest_allowlist.txt"
BIN = Path(sys.executable).parent
MYPY_CACHE = ROOT / "build" / "mypy-cache"

# The checkers run in their own processes and see the same files either way.
pytestmark = pytest.mark.skipif(sys.flags.dev_mode, reason="type checkers: covered by the normal run")


def run(*command, cwd=HERE):
    return subprocess.run([str(c) for c in command], capture_output=True, text=True, cwd=cwd, timeout=600)


def package_modules():
    done = run(sys.executable, GENERATOR, "--modules")
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


def installed_stubs():
    import zorvik_pipeline

    return Path(zorvik_pipeline.__file__).parent / "zorvik_pipeline-stubs"


def test_committed_stubs_are_what_the_generator_writes():
    done = run(sys.executable, GENERATOR, "--check")
    assert done.returncode == 0, done.stdout[-5000:] + done.stderr


def test_every_module_has_an_installed_stub():
    stubs = installed_stubs()
    missing = []
    for name in package_modules():
        parts = name.split(".")[1:]
        if not (
            (stubs / Path(*parts) / "__init__.pyi").is_file()
            or (stubs / Path(*parts[:-1], f"{parts[-1]}.pyi")).is_file()
        ):
            missing.append(name)
    assert (stubs / "__init__.pyi").is_file()
    assert missing == []


def test_stubtest_finds_the_stubs_and_the_extension_agree(tmp_path):
    done = run(sys.executable, "-m", "mypy.stubtest", "--allowlist", ALLOWLIST, "zorvik_pipeline", cwd=tmp_path)
    assert done.returncode == 0, done.stdout[-5000:] + done.stderr
    checked = int(re.search(r"(?:checked|in) (\d+) modules", done.stdout).group(1))
    assert checked == len(package_modules())


# The README's section whose code runs a pipeline's graph inside a LangGraph graph of its own.
LANGGRAPH_SECTION = "## In a LangGraph graph"


def readme_snippet(tmp_path, section=None):
    """The README's first Python snippet, or the Python blocks of a section joined, as a script."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    if section is not None:
        start = text.index(f"\n{section}\n")
        end = text.find("\n## ", start + 1)
        text = text[start : end if end >= 0 else None]
    blocks = re.findall(r"```python\n(.*?)```", text, re.DOTALL)
    path = tmp_path / "readme_snippet.py"
    path.write_text(blocks[0] if section is None else "\n".join(blocks), encoding="utf-8")
    return path


def mypy_errors(path, uses_langgraph=False):
    done = run(sys.executable, "-m", "mypy", "--strict", "--cache-dir", MYPY_CACHE, path, cwd=path.parent)
    assert done.returncode in (0, 1), done.stdout + done.stderr
    return done.stdout, {int(n) for n in re.findall(rf"^{re.escape(path.name)}:(\d+): error", done.stdout, re.M)}


def pyright_errors(path, uses_langgraph=False):
    # Strict mode, from the configuration beside the checked script. A script that builds LangGraph graphs
    # itself is checked with the two rules that report LangGraph's own typing left out: its generic classes
    # are named without type arguments in its signatures (BaseCheckpointSaver, Command, CachePolicy), which
    # strict mode reports at every use, and no stub is found for langgraph.graph.
    config = HERE / ("pyrightconfig-langgraph.json" if uses_langgraph else "pyrightconfig.json")
    done = run(BIN / "basedpyright", "--pythonpath", sys.executable, "-p", config, path, cwd=path.parent)
    assert done.returncode in (0, 1), done.stdout + done.stderr
    found = re.findall(rf"{re.escape(path.name)}:(\d+):\d+ - (error|warning)", done.stdout)
    return done.stdout, {int(n) for n, _ in found}


CHECKERS = [pytest.param(mypy_errors, id="mypy-strict"), pytest.param(pyright_errors, id="pyright-strict")]


@pytest.mark.parametrize("checker", CHECKERS)
@pytest.mark.parametrize("script", ["readme_usage.py", "README.md", LANGGRAPH_SECTION])
def test_users_scripts_pass_strict_checking(checker, script, tmp_path):
    if script == "README.md":
        path = readme_snippet(tmp_path)
    elif script == LANGGRAPH_SECTION:
        path = readme_snippet(tmp_path, LANGGRAPH_SECTION)
    else:
        path = HERE / script
    output, lines = checker(path, uses_langgraph=script == LANGGRAPH_SECTION)
    assert lines == set(), output


@pytest.mark.parametrize("checker", CHECKERS)
def test_misuse_is_caught_on_each_marked_line(checker):
    path = HERE / "misuse.py"
    marked = {n for n, line in enumerate(path.read_text().splitlines(), 1) if "# error" in line}
    output, lines = checker(path)
    assert lines == marked, output


@pytest.mark.parametrize("script", ["readme_usage.py", "README.md"])
def test_users_scripts_run(script, tmp_path):
    path = readme_snippet(tmp_path) if script == "README.md" else HERE / script
    done = run(sys.executable, path, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[0] == "HELLO"
