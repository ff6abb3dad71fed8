import quillmere


def test_module_imports():
    assert quillmere.__name__ == "quillmere"
