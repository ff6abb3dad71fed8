"""The type stubs agree with the built module, and type checkers read them as intended."""

import ast
import inspect
import re
from pathlib import Path

import pytest

import quillmere
from test_method_table import NAMES as TABLE_NAMES
from test_method_table import TABLE

STUB = Path(__file__).resolve().parents[2] / "quillmere-python" / "quillmere.pyi"
TREE = ast.parse(STUB.read_text(encoding="utf-8"))
CLASSES = {node.name: node for node in TREE.body if isinstance(node, ast.ClassDef)}
RESULT_CLASSES = [name for name in quillmere.__all__ if name not in ("Quillmere", "QuillmereError")]
# Protocol methods a result class may define through its slots; ordering
# comparisons are left out on purpose (IdArray answers them with NotImplemented).
PROTOCOL = {"__len__", "__bool__", "__getitem__", "__contains__", "__iter__", "__next__", "__eq__", "__ne__"}
NO_DEFAULT = object()


def stub_all():
    for node in TREE.body:
        if isinstance(node, ast.Assign) and [t.id for t in node.targets if isinstance(t, ast.Name)] == ["__all__"]:
            return ast.literal_eval(node.value)
    raise AssertionError("the stub has no __all__")


def functions(cls):
    return {node.name: node for node in cls.body if isinstance(node, ast.FunctionDef)}


def decorators(func):
    return {d.id for d in func.decorator_list if isinstance(d, ast.Name)}


def properties(cls):
    return {name for name, func in functions(cls).items() if "property" in decorators(func)}


def methods(cls):
    return {name: func for name, func in functions(cls).items() if "property" not in decorators(func)}


def literal(node):
    value = ast.literal_eval(node)
    return (type(value), value)


def stub_parameters(func):
    """(name, default) of each parameter after self; all must be positional-or-keyword."""
    args = func.args
    assert not args.posonlyargs and not args.kwonlyargs and args.vararg is None and args.kwarg is None, func.name
    names = [a.arg for a in args.args]
    assert names[0] == "self", func.name
    defaults = [NO_DEFAULT] * (len(names) - len(args.defaults)) + [literal(d) for d in args.defaults]
    return list(zip(names, defaults))[1:]


def built_parameters(method):
    params = list(inspect.signature(method).parameters.values())
    assert params[0].name == "self" and params[0].kind is inspect.Parameter.POSITIONAL_ONLY
    for p in params[1:]:
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD, p
    return [(p.name, NO_DEFAULT if p.default is inspect.Parameter.empty else (type(p.default), p.default))
            for p in params[1:]]


def test_the_stub_lists_exactly_the_public_names_of_the_module():
    assert stub_all() == quillmere.__all__
    assert sorted(CLASSES) == sorted(quillmere.__all__)
    # Besides the classes, only private helpers (type aliases) are defined.
    assigned = [t.id for node in TREE.body if isinstance(node, ast.Assign) for t in node.targets]
    assigned += [node.target.id for node in TREE.body if isinstance(node, ast.AnnAssign)]
    assert [name for name in assigned if not name.startswith("_")] == []
    assert not [node for node in TREE.body if isinstance(node, ast.FunctionDef)]


def test_quillmere_error_derives_from_exception():
    assert [ast.unparse(b) for b in CLASSES["QuillmereError"].bases] == ["Exception"]


def test_the_stub_has_every_table_method_in_table_order():
    stubbed = [name for name in methods(CLASSES["Quillmere"]) if name in TABLE_NAMES or not name.startswith("__")]
    assert stubbed == TABLE_NAMES


def test_every_stubbed_method_has_the_parameters_of_the_table():
    stub = methods(CLASSES["Quillmere"])
    for name, params in TABLE:
        if name == "open":
            continue
        rendered = [n if d is NO_DEFAULT else f"{n}={d[1]!r}" for n, d in stub_parameters(stub[name])]
        assert ", ".join(rendered) == params, name


@pytest.mark.parametrize("name", [n for n in TABLE_NAMES if n != "open"])
def test_each_stubbed_method_is_built_with_its_parameters_and_defaults(name):
    assert name in vars(quillmere.Quillmere), f"Quillmere.{name} is stubbed but not built"
    func = methods(CLASSES["Quillmere"])[name]
    assert not decorators(func), name
    assert stub_parameters(func) == built_parameters(getattr(quillmere.Quillmere, name))


def test_open_is_static_with_path_and_the_options_as_keywords(tmp_path):
    func = methods(CLASSES["Quillmere"])["open"]
    assert decorators(func) == {"staticmethod"}
    assert str(inspect.signature(quillmere.Quillmere.open)) == "(path, **kwargs)"
    assert [a.arg for a in func.args.args] == ["path"] and not func.args.posonlyargs
    assert func.args.vararg is None and func.args.kwarg is None
    # The module names its valid options when given an unknown one, before
    # anything is opened or created.
    missing = tmp_path / "never"
    with pytest.raises(ValueError, match=r"^Unknown option 'bogus'\. Valid options: ") as info:
        quillmere.Quillmere.open(str(missing), bogus=1)
    assert not missing.exists()
    options = re.sub(r"^.*Valid options: ", "", str(info.value)).split(", ")
    assert sorted(a.arg for a in func.args.kwonlyargs) == sorted(options)
    assert all(d is not None for d in func.args.kw_defaults)


@pytest.mark.parametrize("name", RESULT_CLASSES)
def test_result_classes_have_the_stubbed_attributes_and_protocol(name):
    built = getattr(quillmere, name)
    stub = CLASSES[name]
    built_attributes = {k for k, v in vars(built).items() if inspect.isgetsetdescriptor(v)}
    assert properties(stub) == built_attributes
    for prop in properties(stub):
        assert not stub_parameters(functions(stub)[prop]), prop
    built_methods = {k for k, v in vars(built).items() if not k.startswith("__") and callable(v)}
    stub_methods = {k for k in methods(stub) if not k.startswith("__")}
    assert stub_methods == built_methods
    for method in stub_methods:
        assert stub_parameters(methods(stub)[method]) == built_parameters(getattr(built, method))
    assert {k for k in methods(stub) if k in PROTOCOL} == {k for k in vars(built) if k in PROTOCOL}
    unhashable = any(isinstance(n, ast.AnnAssign) and ast.unparse(n.target) == "__hash__" for n in stub.body)
    assert unhashable == (vars(built).get("__hash__", ...) is None)


def test_every_class_method_and_attribute_is_documented():
    undocumented = [node.name for node in ast.walk(TREE)
                    if isinstance(node, (ast.ClassDef, ast.FunctionDef)) and not ast.get_docstring(node)]
    assert undocumented == []
    assert ast.get_docstring(TREE)


def test_the_stub_beside_the_module_is_current():
    beside = Path(quillmere.__file__).with_name("quillmere.pyi")
    assert beside.read_bytes() == STUB.read_bytes()


# Type-checks a small program against the stubs: what it must accept and what
# it must refuse (lines marked "# error").
USAGE = """\
from typing import Any

from typing_extensions import assert_type

import quillmere
from quillmere import IdArray, PyNeighborEntry, PyNodeRecord, Quillmere

def progress(p: quillmere.PyCompactionProgress) -> bool:
    return p.phase != "writing_output"

with Quillmere.open("db", wal_sync_mode="immediate", memtable_flush_threshold=1 << 20) as db:
    assert_type(db, Quillmere)
    assert_type(db.upsert_node(1, "k", {"tags": ["a", 1, None], "m": {"x": b"y"}}, 0.5), int)
    assert_type(db.upsert_edge(1, 2, 3, valid_to=None), int)
    assert_type(db.get_node(1), PyNodeRecord | None)
    assert_type(db.get_nodes(range(3)), list[PyNodeRecord | None])
    ids = db.nodes_by_type(1)
    assert_type(ids[0], int)
    assert_type([i for i in ids], list[int])
    assert_type(3 in ids, bool)
    assert_type(ids == [1, 2], bool)
    assert_type(ids.to_list(), list[int])
    assert_type(db.neighbors(1, "both", [1, 2], at_epoch=5, decay_lambda=0.1), list[PyNeighborEntry])
    assert_type(db.neighbors_batch((1, 2)), dict[int, list[PyNeighborEntry]])
    assert_type(db.batch_upsert_nodes([{"type_id": 1, "key": "a"}]), list[int])
    page = db.nodes_by_type_paged(1, limit=10)
    assert_type(page.items, IdArray)
    assert_type(page.next_cursor, int | None)
    assert_type(len(page), int)
    assert_type(db.compact_with_progress(progress), quillmere.PyCompactionStats | None)
    assert_type(db.personalized_pagerank([1]).scores, list[float])
    node = db.get_nodes_by_type(1)[0]
    assert_type(node.props, dict[str, Any])
    stats = db.stats()
    assert_type(stats.last_compaction_ms, int | None)
    db.get_node("1")  # error
    db.get_node(1).key  # error
    db.neighbors(1, "sideways")  # error
    db.top_k_neighbors(1, 3, scoring="best")  # error
    db.get_nodes("123")  # error
    ids[0:2]  # error
    ids < ids  # error
    node.id = 3  # error
    Quillmere.open("db", bogus=1)  # error
    db.close(force=True)

class Mine(PyNodeRecord):  # error
    pass
"""


def test_type_checkers_accept_good_use_and_refuse_misuse(tmp_path, monkeypatch):
    api = pytest.importorskip("mypy.api")
    program = tmp_path / "usage.py"
    program.write_text(USAGE)
    monkeypatch.setenv("MYPYPATH", str(STUB.parent))
    monkeypatch.chdir(tmp_path)
    stdout, stderr, _ = api.run(["--strict", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"),
                                 str(program)])
    assert stderr == ""
    error_lines = {int(m.group(1)) for m in re.finditer(r"^[^:\n]*usage\.py:(\d+): error:", stdout, re.M)}
    expected = {n for n, line in enumerate(USAGE.splitlines(), 1) if line.endswith("# error")}
    assert error_lines == expected, stdout
