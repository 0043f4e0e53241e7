"""Writes the type stubs of zorvik_pipeline from the installed extension module.

The package is one shared object, so type checkers cannot read its signatures from source.
This script imports every module of the module table, reads the real signatures
(``inspect.signature``, which our C++ functions carry as ``__signature__``) and the Google-style
docstrings (``Args:``, ``Returns:``, ``Attributes:``), and writes a stub-only package
``zorvik_pipeline-stubs`` that the wheel installs beside the extension.

    python stubs/generate.py            # rewrite stubs/zorvik_pipeline-stubs
    python stubs/generate.py --check    # fail when the committed stubs differ
    python stubs/generate.py --modules  # print the module names, one a line

Types come from the docstrings; ``ANNOTATIONS`` below widens or fills in the few that users
need in another form (a TypedDict state passed where a docstring says ``dict[str, Any]``...),
and ``OVERLOADS`` splits the few whose result type depends on the arguments. A parameter's
``list[BasePipelineStep]`` is written as ``STEP_LIST_PROTOCOL`` (see there).
A parameter without a documented type is ``Any``, so subclasses may override freely.
"""

from __future__ import annotations

import argparse
import builtins
import dataclasses
import difflib
import enum
import importlib
import inspect
import json
import keyword
import re
import subprocess
import sys
import types
import typing
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
MODULE_TABLE = ROOT / "src" / "zorvik_pipeline" / "module.cpp"
OUT = Path(__file__).resolve().parent / "zorvik_pipeline-stubs"
ALLOWLIST = Path(__file__).resolve().parent / "stubtest_allowlist.txt"
PACKAGE = "zorvik_pipeline"
# Where names a docstring mentions but no module of ours imports are found.
LOOKUP = (
    "zorvik_core",
    "zorvik_inference",
    "zorvik_datastore",
    "langgraph.types",
    "langgraph.graph",
    "langchain_core.runnables",
)

# Types that users need in another form than the docstring's; keyed by qualified name, then
# by parameter name ("return" for the result).
ANNOTATIONS: dict[str, dict[str, str]] = {
    # Any mapping goes in (a TypedDict state is not a dict[str, Any] to a type checker).
    "zorvik_pipeline.pipeline.pipeline.Pipeline.invoke": {
        "initial_state": "Mapping[str, Any] | BaseModel",
        "config": "Mapping[str, Any] | None",
    },
    "zorvik_pipeline.pipeline.pipeline.Pipeline.__init__": {
        "steps": "list[BasePipelineStep] | None",
        "state_type": "type[Any]",
    },
    "zorvik_pipeline.pipeline.pipeline.Pipeline.state_type": {"return": "type[Any]"},
    # A step's result is a state update; a step that routes the run returns LangGraph's Command,
    # one that hands the graph several writes of a key, a list of Commands.
    "zorvik_pipeline.steps.pipeline_step.BasePipelineStep.execute": {
        "return": "dict[str, Any] | Command[Any] | list[Command[Any]] | None"
    },
    "zorvik_pipeline.steps.parallel_step.ParallelStep.execute": {
        "return": "dict[str, Any] | list[Command[Any]] | None"
    },
    "zorvik_pipeline.steps.conditional_step.ConditionalStep.execute_direct": {
        "return": "dict[str, Any] | list[Command[Any]] | None"
    },
    "zorvik_pipeline.utils.step_execution.execute_sequential_steps": {
        "return": "dict[str, Any] | list[Command[Any]] | None"
    },
    "zorvik_pipeline.pipeline.pipeline.Pipeline.graph": {"return": "StateGraph[Any]"},
    # `<<` and `>>` take only a step or a pipeline: another operand fails at run time.
    "zorvik_pipeline.pipeline.pipeline.Pipeline.__lshift__": {
        "other": "BasePipelineStep | Pipeline",
        "return": "Pipeline",
    },
    "zorvik_pipeline.pipeline.pipeline.Pipeline.__rshift__": {
        "other": "BasePipelineStep | Pipeline",
        "return": "Pipeline",
    },
    "zorvik_pipeline.steps.pipeline_step.BasePipelineStep.__lshift__": {
        "other": "BasePipelineStep | Pipeline",
        "return": "Pipeline",
    },
    "zorvik_pipeline.steps.pipeline_step.BasePipelineStep.__rshift__": {
        "other": "BasePipelineStep | Pipeline",
        "return": "Pipeline",
    },
}

# Functions whose result type depends on the arguments: one ANNOTATIONS-like entry per overload,
# written in this order, the last one for any argument the ones before it do not take.
OVERLOADS: dict[str, list[dict[str, str]]] = {
    # `|` combines with a step or a pipeline; for an operand of any other kind it returns None
    # (not NotImplemented, so Python does not try the reflected operation).
    f"zorvik_pipeline.{owner}.__or__": [
        {"other": "BasePipelineStep | Pipeline", "return": "Pipeline"},
        {"other": "object", "return": "None"},
    ]
    for owner in ("pipeline.pipeline.Pipeline", "steps.pipeline_step.BasePipelineStep")
}

# A parameter that takes a list of steps needs a list (the list itself is kept, or tested with
# isinstance), but list is invariant: a list[StateOperatorStep] is no list[BasePipelineStep] to a
# type checker, and a type variable in its place is not solved where the list is one branch among
# others (parallel's branches, a switch's mapping). In a parameter's type, each such list is written
# as this protocol instead, defined beside the step base: covariant, so that a list of any kind of
# step is accepted, and with list's `sort`, so that a tuple, a deque or a string is not.
STEP_LIST = re.compile(r"\blist\[BasePipelineStep\]")
STEP_LIST_HOME = "zorvik_pipeline.steps.pipeline_step"
STEP_LIST_NAME = "_StepList"
STEP_LIST_PROTOCOL = f"""\
_StepT_co = TypeVar("_StepT_co", bound=BasePipelineStep, covariant=True)

class {STEP_LIST_NAME}(Protocol[_StepT_co]):
    \"\"\"A list of steps of any one kind: what a parameter that takes a list of steps accepts.\"\"\"

    def __iter__(self) -> Iterator[_StepT_co]: ...
    def __len__(self) -> int: ...
    def sort(self, *, key: Callable[[_StepT_co], Any], reverse: bool = ...) -> None: ...
"""

# The kinds of the docstrings' types that need an import from typing.
TYPING_NAMES = {"Any", "Literal", "Optional", "TypedDict", "Union"}
ABC_NAMES = {
    "Callable",
    "Mapping",
    "MutableMapping",
    "Sequence",
    "Iterable",
    "Iterator",
    "Awaitable",
    "Coroutine",
    "Hashable",
}
# Generic built-in classes: written with Any parameters when a runtime annotation gives none.
GENERIC_ARITY = {"list": 1, "set": 1, "frozenset": 1, "dict": 2, "type": 1, "tuple": 2}
BUILTIN_NAMES = {name for name in dir(builtins) if not name.startswith("_")} | {"None"}
# Class members a type checker knows from elsewhere or that are implementation details.
SKIPPED_MEMBERS = {
    "__module__",
    "__qualname__",
    "__doc__",
    "__dict__",
    "__weakref__",
    "__annotations__",
    "__abstractmethods__",
    "_abc_impl",
    "__orig_bases__",
    "__slots__",
    "__parameters__",
    "__required_keys__",
    "__optional_keys__",
    "__total__",
    "__readonly_keys__",
    "__mutable_keys__",
    "__annotate__",
    "__signature__",
    "__class_vars__",
    "__private_attributes__",
    "model_config",
    "__static_attributes__",
    "__firstlineno__",
}
DATACLASS_MEMBERS = {"__dataclass_params__", "__dataclass_fields__", "__match_args__", "__hash__"}
SECTION = re.compile(r"^(Args|Arguments|Attributes|Returns|Raises|Yields|Example|Examples|Note|Notes):\s*$")


# ---------------------------------------------------------------------------------------------
# Which modules


def table_modules() -> list[str]:
    """The module names of the extension's module table, in table order."""
    text = MODULE_TABLE.read_text(encoding="utf-8")
    table = text[text.index("kModules[]") :]
    table = table[: table.index("{nullptr")]
    return re.findall(r'\{\s*"(zorvik_pipeline(?:\.\w+)+)"', table)


def all_modules() -> list[str]:
    """Every module of the package: the table's, plus any that importing them loads."""
    names = [PACKAGE, *table_modules()]
    for name in names:
        importlib.import_module(name)
    loaded = {name for name in sys.modules if name == PACKAGE or name.startswith(PACKAGE + ".")}
    return sorted(set(names) | loaded)


def trace_reads() -> list[tuple[str, str, str]]:
    """Loads every module, noting each attribute one module of ours reads from another.

    Runs in a fresh interpreter (``--trace-reads``): each module is executed as an instance of
    a module class that records attribute reads, so a constant one module takes from another
    (``import_attr`` in C++, ``from x import y`` in Python) shows up as (reader, source, name).
    """
    importlib.import_module(PACKAGE)  # installs the package's finder, loads nothing else
    reads: set[tuple[str, str, str]] = set()
    executing: list[str] = []

    class TracedModule(types.ModuleType):
        def __getattribute__(self, attr: str) -> object:
            name = types.ModuleType.__getattribute__(self, "__name__")
            if executing and executing[-1] != name and not attr.startswith("__"):
                reads.add((executing[-1], name, attr))
            return types.ModuleType.__getattribute__(self, attr)

    class TracingLoader:
        def __init__(self, inner: typing.Any) -> None:
            self.inner = inner

        def create_module(self, spec: object) -> object:
            return self.inner.create_module(spec)

        def exec_module(self, module: types.ModuleType) -> None:
            module.__class__ = TracedModule
            executing.append(module.__name__)
            try:
                self.inner.exec_module(module)
            finally:
                executing.pop()

    (finder,) = [f for f in sys.meta_path if type(f).__module__ == PACKAGE]

    class TracingFinder:
        @staticmethod
        def find_spec(fullname: str, path: object = None, target: object = None) -> typing.Any:
            spec = finder.find_spec(fullname, path, target)
            if spec is not None:
                spec.loader = TracingLoader(spec.loader)
            return spec

    sys.meta_path.insert(0, TracingFinder())
    all_modules()
    return sorted(reads)


# ---------------------------------------------------------------------------------------------
# Docstrings


def doc_sections(doc: str | None) -> dict[str, list[str]]:
    """The lines of each section of a Google-style docstring (dedented), keyed by title."""
    sections: dict[str, list[str]] = {}
    current: list[str] | None = None
    for line in inspect.cleandoc(doc or "").splitlines():
        match = SECTION.match(line)
        if match:
            current = sections.setdefault(match.group(1), [])
        elif current is not None:
            if line and not line.startswith(" "):
                current = None  # back to free text
            else:
                current.append(line)
    return sections


def split_top(text: str, sep: str) -> tuple[str, str] | None:
    """Splits at the first ``sep`` outside brackets."""
    depth = 0
    for i, ch in enumerate(text):
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif depth == 0 and text.startswith(sep, i):
            return text[:i], text[i + len(sep) :]
    return None


def documented_entries(lines: list[str]) -> dict[str, str]:
    """``name (type): text`` entries of an Args or Attributes section: name -> type."""
    entries = {}
    for line in lines:
        match = re.match(r"^ {4}(\*{0,2}\w+) \(", line)
        if not match:
            continue
        rest = line[match.end() :]
        depth, end = 1, None
        for i, ch in enumerate(rest):
            depth += {"(": 1, ")": -1}.get(ch, 0)
            if depth == 0:
                end = i
                break
        if end is not None and rest[end + 1 : end + 2] == ":":
            entries[match.group(1).lstrip("*")] = rest[:end].strip()
    return entries


def documented_return(lines: list[str]) -> str | None:
    for line in lines:
        text = line.strip()
        if not text:
            continue
        parts = split_top(text, ": ")
        kind = (parts[0] if parts else text.rstrip(":")).strip()
        return kind if re.fullmatch(r"[\w\[\], .|]+", kind) else None
    return None


# ---------------------------------------------------------------------------------------------
# Writing one module


class ModuleWriter:
    def __init__(self, name: str, owners: dict[tuple[str, str], bool]):
        self.name = name
        self.module = sys.modules[name]
        self.namespace = vars(self.module)
        self.owners = owners
        # The type aliases of our modules, by the module that defines each: (module, name).
        self.aliases = [(m, a) for (m, a), own in owners.items() if own and is_alias(getattr(sys.modules[m], a, None))]
        self.imports: dict[str, set[str]] = {}  # module -> names
        self.reexports: dict[str, set[str]] = {}
        self.lines: list[str] = []

    # -- names and annotations

    def need(self, module: str, name: str) -> None:
        if module != self.name:
            self.imports.setdefault(module, set()).add(name)

    def origin(self, obj: object) -> tuple[str, str] | None:
        module = getattr(obj, "__module__", None)
        qualname = getattr(obj, "__qualname__", None)
        if not isinstance(module, str) or not isinstance(qualname, str) or "." in qualname:
            return None
        if module == "builtins":
            return ("builtins", qualname)
        # Import from the public package when it offers the same object.
        for public in self.public_homes(module):
            if getattr(sys.modules.get(public), qualname, None) is obj:
                return (public, qualname)
        return (module, qualname)

    @staticmethod
    def public_homes(module: str) -> list[str]:
        parts = module.split(".")
        homes = [".".join(parts[:i]) for i in range(1, len(parts))]
        # Our own classes are named from where they are defined; others from the shortest
        # public path that offers them (langgraph.graph, not langgraph.graph.state).
        if module == PACKAGE or module.startswith(PACKAGE + "."):
            return []
        return [h for h in homes if not any(p.startswith("_") for p in h.split(".")) and h in sys.modules]

    def resolve_name(self, ident: str) -> str | None:
        """Makes ``ident`` of a documented type usable in the stub; None when unknown."""
        if ident in BUILTIN_NAMES:
            return ident
        if ident in TYPING_NAMES:
            self.need("typing", ident)
            return ident
        if ident in ABC_NAMES:
            self.need("collections.abc", ident)
            return ident
        candidates = [self.namespace.get(ident)]
        candidates += [vars(m).get(ident) for n, m in list(sys.modules.items()) if n.startswith(PACKAGE + ".")]
        for home in LOOKUP:
            try:
                package = importlib.import_module(home)
            except ImportError:
                continue
            if ident in getattr(package, "__all__", vars(package)):
                candidates.append(getattr(package, ident))
        for module, alias in self.aliases:
            if ident == alias:
                self.need(module, ident)
                return ident
        for obj in candidates:
            if isinstance(obj, type):
                if obj.__module__ == self.name:
                    return ident
                home = self.origin(obj)
                if home:
                    if home[0] == "builtins":
                        return home[1]
                    self.need(*home)
                    return ident
        return None

    def documented_type(self, text: str | None) -> str:
        if not text:
            self.need("typing", "Any")
            return "Any"
        text = text.strip()
        unknown = False

        def replace(match: re.Match[str]) -> str:
            nonlocal unknown
            ident = match.group(0)
            if keyword.iskeyword(ident) and ident != "None":
                unknown = True
                return ident
            resolved = self.resolve_name(ident)
            if resolved is None:
                unknown = True
                return ident
            return resolved

        result = re.sub(r"[A-Za-z_]\w*(?:\.[A-Za-z_]\w*)*", replace, text)
        if unknown:
            self.need("typing", "Any")
            return "Any"
        return result

    def annotation(self, annotation: object) -> str:
        """A signature's own annotation: text (resolved like a docstring's) or an object."""
        if isinstance(annotation, str):
            return self.documented_type(annotation)
        return self.runtime_type(annotation)

    def runtime_type(self, annotation: object) -> str:
        """Source text of an annotation object (a TypedDict's or a model field's)."""
        if annotation is type(None) or annotation is None:
            return "None"
        if annotation is typing.Any:
            self.need("typing", "Any")
            return "Any"
        if isinstance(annotation, types.UnionType) or typing.get_origin(annotation) is typing.Union:
            return " | ".join(self.runtime_type(a) for a in typing.get_args(annotation))
        origin = typing.get_origin(annotation)
        if origin is not None:
            args = typing.get_args(annotation)
            if origin is typing.Literal:
                self.need("typing", "Literal")
                return f"Literal[{', '.join(repr(a) for a in args)}]"
            base = self.runtime_type(origin).split("[")[0]
            if isinstance(args[0], list) if args else False:  # Callable[[...], R]
                params = ", ".join(self.runtime_type(a) for a in args[0])
                return f"{base}[[{params}], {self.runtime_type(args[1])}]"
            return f"{base}[{', '.join(self.runtime_type(a) for a in args)}]" if args else base
        if isinstance(annotation, type) and not annotation.__name__.startswith("_"):
            home = self.origin(annotation)
            if home:
                if home[0] == "builtins":
                    if home[1] == "tuple":
                        self.need("typing", "Any")
                        return "tuple[Any, ...]"
                    if home[1] in GENERIC_ARITY:
                        self.need("typing", "Any")
                        return f"{home[1]}[{', '.join(['Any'] * GENERIC_ARITY[home[1]])}]"
                    return home[1]
                if home[0] == "collections.abc":
                    self.need("collections.abc", home[1])
                    return home[1]
                self.need(*home)
                return home[1]
        self.need("typing", "Any")
        return "Any"

    # -- pieces

    def docstring(self, doc: str | None, indent: str) -> list[str]:
        if not doc:
            return []
        text = inspect.cleandoc(doc).replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
        body = text.splitlines()
        if len(body) == 1:
            return [f'{indent}"""{body[0]}"""']
        return [f'{indent}"""{body[0]}', *[(indent + line) if line else "" for line in body[1:]], f'{indent}"""']

    @staticmethod
    def default_text(value: object) -> str:
        if value is None or (isinstance(value, (bool, int, float)) and not isinstance(value, enum.Enum)):
            return repr(value)
        if isinstance(value, str) and len(value) <= 40:
            return repr(value)
        return "..."

    def function(self, func: object, qualname: str, indent: str, *, method: bool, docs_from: list[object]) -> list[str]:
        """The stub lines of a function or method: one signature, or each overload under `@overload`."""
        key = f"{self.name}.{qualname}"
        if key not in OVERLOADS:
            return self.variant(func, qualname, indent, ANNOTATIONS.get(key, {}), method=method, docs_from=docs_from)
        self.need("typing", "overload")
        lines = []
        variants = OVERLOADS[key]
        for index, overrides in enumerate(variants):
            lines.append(f"{indent}@overload")
            variant = self.variant(
                func, qualname, indent, overrides, method=method, docs_from=docs_from, doc=index == 0
            )
            if index < len(variants) - 1:
                # The last one takes any other argument, so it overlaps the ones before it on purpose.
                variant[0] += "  # type: ignore[overload-overlap]"
            lines.extend(variant)
        return lines

    def variant(
        self,
        func: object,
        qualname: str,
        indent: str,
        overrides: dict[str, str],
        *,
        method: bool,
        docs_from: list[object],
        doc: bool = True,
    ) -> list[str]:
        """One signature of a function, its types overridden by ``overrides``, with its docstring if ``doc``."""
        documented: dict[str, str] = {}
        returned: str | None = None
        for source in docs_from:  # the function's own docstring first, then the ones it overrides
            sections = doc_sections(getattr(source, "__doc__", None))
            for key, value in documented_entries(sections.get("Args", []) + sections.get("Arguments", [])).items():
                documented.setdefault(key, value)
            if returned is None and "Returns" in sections:
                returned = documented_return(sections["Returns"])
        signature = inspect.signature(func)  # type: ignore[arg-type]
        params = []
        seen_keyword_only = False
        previous_kind = None
        for index, param in enumerate(signature.parameters.values()):
            if (
                previous_kind is inspect.Parameter.POSITIONAL_ONLY
                and param.kind is not inspect.Parameter.POSITIONAL_ONLY
            ):
                params.append("/")
            if param.kind is inspect.Parameter.KEYWORD_ONLY and not seen_keyword_only:
                params.append("*")
            if param.kind in (inspect.Parameter.KEYWORD_ONLY, inspect.Parameter.VAR_POSITIONAL):
                seen_keyword_only = True
            previous_kind = param.kind
            if method and index == 0:
                params.append(param.name)
                continue
            if param.name in overrides:
                kind = self.documented_type(overrides[param.name])
            elif param.name not in documented and param.annotation is not inspect.Parameter.empty:
                kind = self.annotation(param.annotation)
            else:
                kind = self.documented_type(documented.get(param.name))
            if STEP_LIST.search(kind):
                self.need(STEP_LIST_HOME, STEP_LIST_NAME)
                kind = STEP_LIST.sub(f"{STEP_LIST_NAME}[BasePipelineStep]", kind)
            prefix = {inspect.Parameter.VAR_POSITIONAL: "*", inspect.Parameter.VAR_KEYWORD: "**"}.get(param.kind, "")
            text = f"{prefix}{param.name}: {kind}"
            if param.default is not inspect.Parameter.empty:
                text += f" = {self.default_text(param.default)}"
            params.append(text)
        if previous_kind is inspect.Parameter.POSITIONAL_ONLY:
            params.append("/")
        name = qualname.rsplit(".", 1)[-1]
        if name == "__init__":
            result = "None"
        elif "return" in overrides:
            result = self.documented_type(overrides["return"])
        elif returned is not None:
            result = self.documented_type(returned)
        elif signature.return_annotation is not inspect.Signature.empty:
            result = self.annotation(signature.return_annotation)
        elif name in ("__str__", "__repr__"):
            result = "str"
        else:
            result = self.documented_type(None)
        prefix = "async def" if inspect.iscoroutinefunction(func) else "def"
        head = f"{indent}{prefix} {name}({', '.join(params)}) -> {result}:"
        text = self.docstring(getattr(func, "__doc__", None), indent + "    ") if doc else []
        if not text:
            return [head + " ..."]
        return [head, *text]

    def class_(self, name: str, cls: type) -> list[str]:
        lines: list[str] = []
        bases = []
        is_typed_dict = typing.is_typeddict(cls)
        if is_typed_dict:
            self.need("typing", "TypedDict")
            bases.append("TypedDict")
        else:
            for base in cls.__bases__:
                if base is object:
                    continue
                home = self.origin(base)
                if home is None:
                    raise SystemExit(f"{self.name}.{name}: cannot name the base {base!r}")
                if home[0] != "builtins":
                    self.need(*home)
                bases.append(home[1])
        keywords = []
        if is_typed_dict and not cls.__total__:
            keywords.append("total=False")
        meta = type(cls)
        if (
            meta is not type
            and not is_typed_dict
            and not any(isinstance(b, type) and type(b) is meta for b in cls.__bases__)
            and meta.__module__ == "abc"
            and meta.__name__ == "ABCMeta"
        ):
            self.need("abc", "ABCMeta")
            keywords.append("metaclass=ABCMeta")
        header = ", ".join(bases + keywords)
        is_dataclass = dataclasses.is_dataclass(cls)
        if is_dataclass:
            lines.append(self.dataclass_decorator(cls))
        lines.append(f"class {name}({header}):" if header else f"class {name}:")
        body: list[str] = self.docstring(cls.__doc__, "    ")
        if is_dataclass:
            body.extend(self.dataclass_fields(cls))

        own_annotations = inspect.get_annotations(cls) if (is_typed_dict or self.is_model(cls)) else {}
        if is_typed_dict:
            for field, annotation in own_annotations.items():
                body.append(f"    {field}: {self.runtime_type(annotation)}")
        elif self.is_model(cls):
            fields = getattr(cls, "model_fields", {})
            for field in own_annotations:
                info = fields.get(field)
                default = "" if info is None or info.is_required() else " = ..."
                annotation = info.annotation if info is not None else own_annotations[field]
                body.append(f"    {field}: {self.runtime_type(annotation)}{default}")
        else:
            documented = documented_entries(doc_sections(cls.__doc__).get("Attributes", []))
            fields = {f.name for f in dataclasses.fields(cls)} if is_dataclass else set()  # type: ignore[arg-type]
            for attr, kind in documented.items():
                if attr in cls.__dict__ or attr in fields:
                    continue  # described by its own member or field
                body.append(f"    {attr}: {self.documented_type(kind)}")

        for attr, value in cls.__dict__.items():
            if attr in SKIPPED_MEMBERS or attr.startswith("__pydantic") or attr in own_annotations:
                continue
            if is_dataclass and (attr in DATACLASS_MEMBERS or isinstance(value, types.FunctionType)):
                continue  # what @dataclass writes; the decorator in the stub says the same
            if attr == "__hash__" and value is None:
                self.need("typing", "ClassVar")
                body.append("    __hash__: ClassVar[None]  # type: ignore[assignment]")
                continue
            qual = f"{name}.{attr}"
            overridden = [getattr(b, attr) for b in cls.__mro__[1:] if attr in b.__dict__]
            if isinstance(value, property):
                kind = ANNOTATIONS.get(f"{self.name}.{qual}", {}).get("return")
                kind = self.documented_type(kind or documented_return(doc_sections(value.__doc__).get("Returns", [])))
                body.append("    @property")
                doc = self.docstring(value.__doc__, "        ")
                body.append(f"    def {attr}(self) -> {kind}:" + ("" if doc else " ..."))
                body.extend(doc)
                if value.fset is not None:
                    body.append(f"    @{attr}.setter")
                    body.append(f"    def {attr}(self, value: {kind}) -> None: ...")
                continue
            if isinstance(value, (staticmethod, classmethod)):
                decorator = "staticmethod" if isinstance(value, staticmethod) else "classmethod"
                body.append(f"    @{decorator}")
                function = self.function(
                    value.__func__,
                    qual,
                    "    ",
                    method=decorator == "classmethod",
                    docs_from=[value.__func__, *overridden],
                )
                body.extend(function)
                continue
            if isinstance(value, type):
                body.extend("    " + line if line else "" for line in self.class_(attr, value))
                continue
            if callable(value):
                if getattr(value, "__isabstractmethod__", False):
                    self.need("abc", "abstractmethod")
                    body.append("    @abstractmethod")
                body.extend(self.function(value, qual, "    ", method=True, docs_from=[value, *overridden]))
                continue
            body.append(f"    {attr}: {self.runtime_type(type(value))}")
        if len(body) == 0:
            body.append("    ...")
        lines.extend(body)
        return lines

    def dataclass_decorator(self, cls: type) -> str:
        self.need("dataclasses", "dataclass")
        params = cls.__dataclass_params__  # type: ignore[attr-defined]
        defaults = {"init": True, "repr": True, "eq": True, "order": False, "unsafe_hash": False, "frozen": False}
        changed = [f"{k}={getattr(params, k)!r}" for k, v in defaults.items() if getattr(params, k, v) != v]
        return f"@dataclass({', '.join(changed)})" if changed else "@dataclass"

    def dataclass_fields(self, cls: type) -> list[str]:
        lines = []
        keyword_only = False
        for field in dataclasses.fields(cls):  # type: ignore[arg-type]
            if field.kw_only and not keyword_only:
                self.need("dataclasses", "KW_ONLY")
                lines.append("    _: KW_ONLY")
                keyword_only = True
            has_default = field.default is not dataclasses.MISSING or field.default_factory is not dataclasses.MISSING
            lines.append(f"    {field.name}: {self.annotation(field.type)}{' = ...' if has_default else ''}")
        return lines

    @staticmethod
    def is_model(cls: type) -> bool:
        return any(b.__module__ == "pydantic.main" and b.__name__ == "BaseModel" for b in cls.__mro__)

    # -- the module

    def render(self) -> str:
        exported = list(getattr(self.module, "__all__", []))
        definitions: list[list[str]] = []
        constants: list[str] = []
        for attr, value in self.namespace.items():
            if attr.startswith("__") or isinstance(value, types.ModuleType):
                continue
            home = None if is_alias(value) or not callable(value) else getattr(value, "__module__", None)
            if home == self.name:
                if attr.startswith("_") and not isinstance(value, type):
                    continue  # private helpers of the module
                if isinstance(value, type):
                    definitions.append(self.class_(attr, value))
                else:
                    lines = self.function(value, attr, "", method=False, docs_from=[value])
                    definitions.append(lines)
            elif home is not None:
                if attr in exported:
                    origin = self.origin(value)
                    if origin is None:
                        raise SystemExit(f"{self.name}.{attr}: cannot name {value!r}")
                    self.reexports.setdefault(origin[0], set()).add(attr)
            elif not attr.startswith("_") and self.owners.get((self.name, attr), False):
                if is_alias(value):
                    self.need("typing", "TypeAlias")
                    constants.append(f"{attr}: TypeAlias = {self.runtime_type(value)}")
                else:
                    constants.append(f"{attr}: {self.runtime_type(type(value))}")
            elif attr in exported:
                raise SystemExit(f"{self.name}.{attr}: an exported constant defined elsewhere")

        if self.name == STEP_LIST_HOME:
            for module, names in (
                ("typing", ("Any", "Protocol", "TypeVar")),
                ("collections.abc", ("Callable", "Iterator")),
            ):
                for name in names:
                    self.need(module, name)
        out = self.docstring(self.module.__doc__, "")
        if out:
            out.append("")
        import_lines = []
        for module in sorted(self.reexports):
            names = sorted(self.reexports[module])
            import_lines.append(f"from {module} import {', '.join(f'{n} as {n}' for n in names)}")
            for n in names:  # a re-export also serves the annotations
                self.imports.get(module, set()).discard(n)
        for module in sorted(self.imports):
            names = sorted(self.imports[module] - self.reexports.get(module, set()))
            if names:
                import_lines.append(f"from {module} import {', '.join(names)}")
        out.extend(
            sorted(
                import_lines,
                key=lambda line: (
                    not line.startswith(("from abc", "from collections", "from dataclasses", "from typing")),
                    line,
                ),
            )
        )
        if import_lines:
            out.append("")
        if exported:
            out.append(f"__all__ = [{', '.join(repr(n) for n in exported)}]")
            out.append("")
        if constants:
            out.extend(constants)
            out.append("")
        if self.name == STEP_LIST_HOME:
            out.extend(["", *STEP_LIST_PROTOCOL.splitlines()])
        for lines in definitions:
            out.append("")
            out.extend(lines)
        while out and out[-1] == "":
            out.pop()
        return "\n".join(out) + "\n"


# ---------------------------------------------------------------------------------------------


def is_alias(value: object) -> bool:
    """A type alias: a parametrised generic or a union (``Component | Callable[..., str]``)."""
    return isinstance(value, types.UnionType) or (typing.get_origin(value) is not None and not isinstance(value, type))


def constant_owners(names: list[str]) -> dict[tuple[str, str], bool]:
    """Whether each module-level constant (a name without __module__) is the module's own.

    A constant is imported when the very same object is bound to the same name in a module
    not of this package, or in one of ours that this module read it from while loading.
    """
    constants: dict[tuple[str, str], object] = {}
    for name in names:
        for attr, value in vars(sys.modules[name]).items():
            if attr.startswith("_") or isinstance(value, types.ModuleType) or (callable(value) and not is_alias(value)):
                continue
            constants[(name, attr)] = value
    shared: dict[tuple[str, str], list[str]] = {}
    owners: dict[tuple[str, str], bool] = {}
    for (name, attr), value in constants.items():
        others = [
            m
            for m, mod in list(sys.modules.items())
            if m != name and mod is not None and getattr(mod, attr, None) is value and attr in vars(mod)
        ]
        outside = [m for m in others if not (m == PACKAGE or m.startswith(PACKAGE + "."))]
        if outside:
            owners[(name, attr)] = False
        elif others:
            shared[(name, attr)] = others
        else:
            owners[(name, attr)] = True
    if shared:
        done = subprocess.run([sys.executable, __file__, "--trace-reads"], capture_output=True, text=True, check=True)
        reads = {tuple(read) for read in json.loads(done.stdout)}
        for (name, attr), others in shared.items():
            owners[(name, attr)] = not any((name, other, attr) in reads for other in others)
    return owners


def allowlist(owners: dict[tuple[str, str], bool]) -> str:
    """stubtest's allowlist: the constants a module imports, which its stub leaves out."""
    lines = [
        "# Written by stubs/generate.py: constants that a module imports from elsewhere.",
        "# stubtest cannot tell them from the module's own; the stubs leave them out.",
    ]
    # A value with __module__ (a typing alias) already tells stubtest where it comes from.
    lines += sorted(
        f"{name}.{attr}"
        for (name, attr), own in owners.items()
        if not own and not hasattr(getattr(sys.modules[name], attr), "__module__")
    )
    return "\n".join(lines) + "\n"


def generate() -> tuple[dict[Path, str], str]:
    names = all_modules()
    owners = constant_owners(names)
    files = {}
    for name in names:
        module = sys.modules[name]
        parts = name.split(".")[1:]
        is_package = hasattr(module, "__path__")
        path = Path(*parts, "__init__.pyi") if is_package else Path(*parts[:-1], parts[-1] + ".pyi")
        files[path] = ModuleWriter(name, owners).render()
    return files, allowlist(owners)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="compare with the stubs on disk; change nothing")
    parser.add_argument("--modules", action="store_true", help="print the package's module names")
    parser.add_argument("--out", type=Path, default=OUT)
    parser.add_argument("--trace-reads", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.trace_reads:
        print(json.dumps(trace_reads()))
        return 0
    if args.modules:
        print("\n".join(all_modules()))
        return 0
    files, allowed = generate()
    on_disk_allowed = ALLOWLIST.read_text(encoding="utf-8") if ALLOWLIST.exists() else ""
    on_disk = (
        {p.relative_to(args.out): p.read_text(encoding="utf-8") for p in args.out.rglob("*.pyi")}
        if args.out.exists()
        else {}
    )
    if args.check:
        differ = sorted(set(files) ^ set(on_disk) | {p for p in files if on_disk.get(p) != files[p]})
        if allowed != on_disk_allowed:
            label = Path("..", ALLOWLIST.name)
            differ.append(label)
            files[label], on_disk[label] = allowed, on_disk_allowed
        for path in differ:
            sys.stdout.writelines(
                difflib.unified_diff(
                    on_disk.get(path, "").splitlines(True),
                    files.get(path, "").splitlines(True),
                    f"committed/{path}",
                    f"generated/{path}",
                )
            )
        if differ:
            print(f"\n{len(differ)} stub file(s) out of date: run `make stubs`", file=sys.stderr)
            return 1
        return 0
    for path in set(on_disk) - set(files):
        (args.out / path).unlink()
    for path, text in files.items():
        target = args.out / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text, encoding="utf-8")
    ALLOWLIST.write_text(allowed, encoding="utf-8")
    print(f"wrote {len(files)} stub files to {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
