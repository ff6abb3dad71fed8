import pytest

import quillmere


def needs(*methods):
    """Skips a test until every named Quillmere method exists."""
    missing = [m for m in methods if not hasattr(quillmere.Quillmere, m)]
    return pytest.mark.skipif(bool(missing), reason="Quillmere lacks " + ", ".join(missing))


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "db")


@pytest.fixture
def db(db_path):
    database = quillmere.Quillmere.open(db_path, wal_sync_mode="immediate")
    yield database
    database.close()
