import pytest

import quillmere


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "db")


@pytest.fixture
def db(db_path):
    database = quillmere.Quillmere.open(db_path, wal_sync_mode="immediate")
    yield database
    database.close()
