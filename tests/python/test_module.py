import sys

import pytest

import quillmere

ALL = [
    "Quillmere", "PyDbStats", "PyNodeRecord", "PyEdgeRecord", "PyPatchResult", "PyNeighborEntry",
    "PySubgraph", "PyPruneResult", "PyNamedPrunePolicy", "PySegmentInfo", "PyCompactionStats",
    "PyCompactionProgress", "PyIdPageResult", "PyNodePageResult", "PyEdgePageResult",
    "PyNeighborPageResult", "PyPprResult", "PyExportEdge", "PyAdjacencyExport", "IdArray",
    "PyIdArrayIter", "QuillmereError",
]
CLASSES = ALL[:-1]


def test_all_lists_the_classes_in_registration_order():
    assert quillmere.__all__ == ALL
    assert quillmere.__doc__ == ""
    public = [name for name in vars(quillmere) if not name.startswith("__")]
    assert public == ALL


def test_quillmere_error_is_a_plain_exception_class():
    err = quillmere.QuillmereError
    assert err.__bases__ == (Exception,)
    assert err.__module__ == "quillmere"
    assert err.__name__ == "QuillmereError"
    assert err.__doc__ is None
    assert str(err("text")) == "text" and err("text").args == ("text",)


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_builtins_named_and_cannot_be_constructed(name):
    cls = getattr(quillmere, name)
    assert cls.__name__ == name
    assert cls.__module__ == "builtins"
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_method_docstrings_start_with_text_signatures():
    q = quillmere.Quillmere
    assert q.__doc__ is None
    assert q.open.__text_signature__ == "(path, **kwargs)"
    assert q.close.__text_signature__ == "($self, force=False)"
    assert q.__enter__.__text_signature__ == "($self)"
    assert q.__exit__.__text_signature__ == "($self, _exc_type=None, _exc_val=None, _exc_tb=None)"
    for name, member in vars(q).items():
        if callable(member) and name != "open" and name not in ("__new__", "__init__"):
            assert member.__text_signature__.startswith("($self"), name
    assert quillmere.IdArray.to_list.__text_signature__ == "($self)"
    assert quillmere.IdArray.to_list.__doc__ == "Materialize as a plain Python list."
    doc = quillmere.IdArray.__doc__.split("\n")
    assert len(doc) == 3 and doc[2] == "One Python object regardless of result set size."


def test_reimport_yields_the_same_module_and_classes():
    module, cls = quillmere, quillmere.Quillmere
    del sys.modules["quillmere"]
    import quillmere as again

    assert again is module and again.Quillmere is cls


SUB_INTERPRETER_IMPORT = """
try:
    import quillmere
except ImportError as error:
    assert "interpreter" in str(error), str(error)
else:
    raise AssertionError("quillmere imported in a sub-interpreter")
"""


def test_sub_interpreter_import_is_refused():
    try:
        import _xxsubinterpreters as interpreters
    except ImportError:
        interpreters = pytest.importorskip("_interpreters")
    interp = interpreters.create()
    try:
        assert interpreters.run_string(interp, SUB_INTERPRETER_IMPORT) is None
    finally:
        interpreters.destroy(interp)
