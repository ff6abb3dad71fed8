"""The demo and the type stubs run on the oldest Python the module supports,
3.8 (the README and pyproject.toml name it; the module is abi3). mypy no
longer type-checks for 3.8, so the code is read here: its syntax, and what it
evaluates when it runs, must be 3.8's. Where a 3.8 interpreter is installed
(python3.8 on PATH, or pyenv's), the demo and pydoc on the stub also run on
it, against the module built here."""

import ast
import glob
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import quillmere

ROOT = Path(__file__).resolve().parents[2]
DEMO = ROOT / "examples" / "demo.py"
STUB = ROOT / "quillmere-python" / "quillmere.pyi"
OLDEST = (3, 8)

# Subscripted at run time only from 3.9 on (PEP 585).
BUILTIN_GENERICS = {"dict", "list", "tuple", "set", "frozenset", "type"}
# Names that, combined with `|` at run time, make a union: 3.10 on (PEP 604).
BUILTIN_TYPES = BUILTIN_GENERICS | {"int", "float", "complex", "str", "bytes", "bool", "object"}
# typing's names that 3.8's typing lacks.
NEWER_TYPING = {
    "Annotated", "ParamSpec", "ParamSpecArgs", "ParamSpecKwargs", "Concatenate", "TypeAlias", "TypeGuard",
    "TypeIs", "Self", "Never", "LiteralString", "Required", "NotRequired", "ReadOnly", "Unpack", "TypeVarTuple",
    "TypeAliasType", "assert_type", "assert_never", "reveal_type", "dataclass_transform", "override",
    "get_overloads", "clear_overloads", "is_typeddict", "is_protocol", "get_protocol_members", "NoDefault",
}


def annotation_node_ids(tree):
    """Ids of every node inside an annotation."""
    annotations = []
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            args = node.args
            every = args.posonlyargs + args.args + args.kwonlyargs + [args.vararg, args.kwarg]
            annotations += [a.annotation for a in every if a is not None] + [node.returns]
        elif isinstance(node, ast.AnnAssign):
            annotations.append(node.annotation)
    return {id(n) for a in annotations if a is not None for n in ast.walk(a)}


def imported_from(tree, module):
    return {alias.asname or alias.name for node in ast.walk(tree)
            if isinstance(node, ast.ImportFrom) and node.module == module for alias in node.names}


def newer_than_oldest(source, name="<code>"):
    """What in `source` needs a Python newer than 3.8: its syntax, or a
    generic subscripted, a `|` union made or a typing name imported where the
    code runs (annotations do not run under `from __future__ import
    annotations`)."""
    try:
        tree = ast.parse(source, name, feature_version=OLDEST)
    except SyntaxError as error:
        return [f"syntax: {error.msg} (line {error.lineno})"]
    postponed = "annotations" in imported_from(tree, "__future__")
    skipped = annotation_node_ids(tree) if postponed else set()
    abc_names = imported_from(tree, "collections.abc")
    typing_names = imported_from(tree, "typing")
    classes = {node.name for node in ast.walk(tree) if isinstance(node, ast.ClassDef)}
    generics = BUILTIN_GENERICS | abc_names

    def is_type(node):
        if isinstance(node, ast.Constant):
            return node.value is None
        if isinstance(node, ast.Name):
            return node.id in BUILTIN_TYPES | abc_names | typing_names | classes
        return isinstance(node, ast.Subscript) or (isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr)
                                                   and (is_type(node.left) or is_type(node.right)))

    found = [f"typing.{name} (line {node.lineno})" for node in ast.walk(tree)
             if isinstance(node, ast.ImportFrom) and node.module == "typing"
             for name in (a.name for a in node.names) if name in NEWER_TYPING]
    for node in ast.walk(tree):  # outer nodes first
        if id(node) in skipped:
            continue
        newer = False
        if isinstance(node, ast.Subscript):
            value = node.value
            newer = (isinstance(value, ast.Name) and value.id in generics) or (
                isinstance(value, ast.Attribute) and ast.unparse(value).startswith("collections.abc."))
        elif isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
            newer = is_type(node)
        if newer:
            found.append(f"{ast.unparse(node)} (line {node.lineno})")
            skipped.update(id(n) for n in ast.walk(node))  # reported whole, once
    return found


@pytest.mark.parametrize("path", [DEMO, STUB], ids=lambda p: p.name)
def test_what_runs_is_within_the_oldest_python(path):
    assert newer_than_oldest(path.read_text(encoding="utf-8"), str(path)) == []


# What the check must catch, and what it must let through.
CASES = [
    ("X = dict[str, int]", True),
    ("from collections.abc import Callable\nF = Callable[[int], int]", True),
    ("import collections.abc\nS = collections.abc.Sequence[int]", True),
    ("X = int | None", True),
    ("from typing import List\nX = List[int] | None", True),
    ("from __future__ import annotations\nclass A: ...\nU = A | None", True),
    ("from typing import TypeAlias", True),
    ("match 1:\n    case 1:\n        pass", True),
    ("def f(x: dict[str, int] | None) -> list[int]: ...", True),  # annotations run without the import
    ("from __future__ import annotations\ndef f(x: dict[str, int] | None) -> list[int]: ...", False),
    ("from __future__ import annotations\nx: tuple[int, ...] | None = None", False),
    ("from typing import Dict, Optional\nX = Optional[Dict[str, int]]", False),
    ("flags = 1 | 2\nboth = {1} | {2}", False),
    ("if (n := 3) > 2:\n    pass", False),
]


@pytest.mark.parametrize("source, newer", CASES)
def test_the_check_tells_newer_code_from_code_that_runs_on_the_oldest(source, newer):
    assert bool(newer_than_oldest(source)) == newer, newer_than_oldest(source)


def oldest_interpreter():
    candidates = [shutil.which(f"python{OLDEST[0]}.{OLDEST[1]}")]
    candidates += sorted(glob.glob(os.path.expanduser(f"~/.pyenv/versions/{OLDEST[0]}.{OLDEST[1]}*/bin/python")))
    for candidate in filter(None, candidates):
        answer = subprocess.run([candidate, "-c", "import sys; print(sys.version_info[:2] == (3, 8))"],
                                capture_output=True, text=True)
        if answer.stdout.strip() == "True":
            return candidate
    return None


OLDEST_PYTHON = oldest_interpreter()
needs_oldest = pytest.mark.skipif(OLDEST_PYTHON is None, reason="no Python 3.8 installed")


@needs_oldest
def test_pydoc_reads_the_stub_on_the_oldest_python():
    shown = subprocess.run([OLDEST_PYTHON, "-m", "pydoc", str(STUB)], capture_output=True, text=True, timeout=60)
    assert shown.returncode == 0, shown.stderr
    assert "Help on module quillmere" in shown.stdout and "class Quillmere" in shown.stdout


# The demo on the generated graph, against the module built here. A 3.8
# without tqdm gets a stand-in: with its output in a pipe the demo draws no
# bar, and only the demo's own code is under test.
RUN_DEMO = textwrap.dedent("""\
    import runpy, sys, types
    try:
        import tqdm
    except ImportError:
        sys.modules["tqdm"] = types.SimpleNamespace(tqdm=None)
    sys.argv = [sys.argv[1], "--generated"]
    runpy.run_path(sys.argv[0], run_name="__main__")
""")


@needs_oldest
def test_the_demo_runs_on_the_oldest_python():
    env = dict(os.environ, PYTHONPATH=str(Path(quillmere.__file__).parent))
    ran = subprocess.run([OLDEST_PYTHON, "-c", RUN_DEMO, str(DEMO)], capture_output=True, text=True, env=env,
                         timeout=600)
    assert ran.returncode == 0, ran.stdout + ran.stderr
    assert "reopened: nothing lost" in ran.stdout
