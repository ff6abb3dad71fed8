"""The demo, run on its generated graph with its output going to a pipe, as
into a log: it answers every question with something, and its log reads
line by line."""

import os
import re
import runpy
import subprocess
import sys
from pathlib import Path

import pytest

import quillmere

DEMO = Path(__file__).resolve().parents[2] / "examples" / "demo.py"


@pytest.fixture(scope="module")
def log():
    env = dict(os.environ, PYTHONPATH=str(Path(quillmere.__file__).parent))
    ran = subprocess.run([sys.executable, str(DEMO), "--generated"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, env=env, timeout=600)
    assert ran.returncode == 0, ran.stdout
    return ran.stdout


def number(text):
    return int(text.replace(",", ""))


def test_the_log_has_no_progress_bars_but_a_line_per_step(log):
    assert "\r" not in log
    for step, unit in [("nodes, one call each", "nodes"), ("edges, one call each", "edges"),
                       ("nodes, in batches", "nodes"), ("edges, in batches", "edges"),
                       ("compaction, collecting tombstones", "segments"), ("compaction, merging nodes", "records"),
                       ("compaction, merging edges", "records"), ("compaction, writing output", "records")]:
        done = re.search(rf"^  {step}: ([\d,]+) of ([\d,]+) {unit} \(", log, re.M)
        assert done and done.group(1) == done.group(2) and number(done.group(1)) > 0, step


def test_both_loads_write_the_same_records(log):
    loaded = re.search(r"^loaded ([\d,]+) nodes and ([\d,]+) edges twice", log, re.M)
    assert loaded
    for step, count in [("nodes, one call each", loaded.group(1)), ("nodes, in batches", loaded.group(1)),
                        ("edges, one call each", loaded.group(2)), ("edges, in batches", loaded.group(2))]:
        assert f"  {step}: {count} of {count} " in log


def test_both_load_rates_are_printed_without_a_ratio(log):
    for kind in ("nodes", "edges"):
        assert re.search(rf"^  [\d,]+ {kind}: [\d,]+/s in batches of [\d,]+ \([\d.]+ s\), "
                         rf"[\d,]+/s with one call each \([\d.]+ s\)$", log, re.M), kind
    assert "as fast" not in log and "a batch is one atomic unit in the log" in log


# Each answer the demo prints, and the part of it that must not be empty or 0.
ANSWERS = [
    r"^([\d,]+) packages are in section 'python'",
    r"(\d+) of them virtual",
    r"pulls in (\d+) more packages two Depends steps away",
    r"^heaviest dependencies of \S+ by installed size \([\d.]+ ms\): (\S.*)$",
    r"^packages most related to \S+ by personalized PageRank \(.*?\): (\S.*)$",
    r"depends on (\d+) packages: \S",
    r"^([\d,]+) packages depend on",
    r"a policy hid ([\d,]+) of",
    r"prune removed ([\d,]+) nodes",
]


@pytest.mark.parametrize("answer", ANSWERS)
def test_every_answer_has_something_in_it(log, answer):
    found = re.search(answer, log, re.M)
    assert found, answer
    assert found.group(1) not in ("0", ""), found.group(0)


def test_what_the_log_says_about_time_and_pagerank(log):
    assert "listed now: False, listed at t-5ms: True" in log
    assert "reopened: nothing lost" in log
    assert re.search(r"personalized PageRank \([\d.]+ ms, (converged after \d+ rounds|not converged: .*?)\)", log)
    # Sizes in units that show them: never a zero in a large unit.
    assert not re.search(r"\b0\.0 [KMGT]iB", log)


def load_demo():
    return runpy.run_path(str(DEMO), run_name="demo")


@pytest.mark.parametrize("size, shown", [(0, "0 B"), (1023, "1023 B"), (1024, "1.0 KiB"), (27 * 1024, "27.0 KiB"),
                                         (int(1.5 * 2**20), "1.5 MiB"), (3 * 2**30, "3.0 GiB"),
                                         (5000 * 2**40, "5000.0 TiB")])
def test_sizes_are_shown_in_the_unit_that_fits(size, shown):
    assert load_demo()["human_size"](size) == shown
