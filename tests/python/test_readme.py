"""Every Python snippet of the README runs as it stands, and every published
figure is the one its benchmark recorded."""
import pathlib
import re
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
SNIPPETS = re.findall(r"```python\n(.*?)```", README.read_text(), re.S)

sys.path.insert(0, str(ROOT / "bench"))

import render_figures  # noqa: E402


@pytest.mark.parametrize("code", SNIPPETS, ids=[f"snippet{i}" for i in range(len(SNIPPETS))])
def test_readme_snippet_runs(code, capsys):
    exec(compile(code, str(README), "exec"), {})


def test_the_readme_has_its_snippets():
    assert len(SNIPPETS) >= 6


def test_published_figures_are_rendered_from_the_recorded_results():
    stale = [str(pathlib.Path(p).relative_to(ROOT)) for p in render_figures.stale()]
    assert stale == [], "figures typed by hand or results recorded without rendering: run bench/render_figures.py"


def test_the_readme_quotes_its_figures_from_rendered_blocks():
    text = README.read_text()
    for name in ("peers-summary", "performance-summary"):
        assert f"<!-- figures:begin {name} -->" in text and f"<!-- figures:end {name} -->" in text


def test_a_figure_typed_into_a_block_is_replaced_by_the_recorded_one():
    text = "before\n<!-- figures:begin results:x -->\n| f | 9.9x |\n<!-- figures:end results:x -->\nafter\n"
    recorded = {"x": {"workload": "w.", "date": "d", "machine": "m", "figures": {"f": "1.0x"}}}
    out = render_figures.fill(text, render_figures.block_renderer(None, recorded, text))
    assert "9.9x" not in out and "| f | 1.0x |" in out
    assert out.startswith("before\n<!-- figures:begin results:x -->\n") and out.endswith("-->\nafter\n")


def test_an_unknown_block_is_refused():
    text = "<!-- figures:begin typed -->\n<!-- figures:end typed -->\n"
    with pytest.raises(ValueError, match="typed"):
        render_figures.fill(text, render_figures.block_renderer(None, {}, text))


def test_peer_ratios_read_as_quillmere_better_above_one():
    report = {"date": "d", "machine": "m", "labels": {"quillmere": "quillmere", "igraph": "igraph"},
              "rows": [["calls", "calls/s", "rate"], ["memory", "bytes", "cost"]],
              "graphs": [{"name": "g", "label": "g", "nodes": 10, "edges": 20, "systems": ["quillmere", "igraph"],
                          "figures": {"calls": {"quillmere": 3.0, "igraph": 1.0},
                                      "memory": {"quillmere": 10.0, "igraph": 40.0}}, "notes": {}}]}
    table = render_figures.peers_summary(report)
    assert "| calls | 3.00x |" in table and "| memory | 4.00x |" in table
    # docs/peers.md reads its ratios the same way, and a plain row has none.
    report["rows"].append(["error", "L1", "plain"])
    report["graphs"][0]["figures"]["error"] = {"quillmere": 1e-9, "igraph": 1e-12}
    tables = render_figures.peers_tables(report)
    assert "(3.00x)" in tables and "(4.00x)" in tables and "| 1.0e-12 |" in tables
    assert "error" not in render_figures.peers_summary(report)


def test_the_readme_table_names_figures_its_benchmarks_record():
    recorded = render_figures.results.load()
    missing = [(name, label) for name, label in render_figures.SUMMARY
               if name in recorded and label not in recorded[name]["figures"]]
    assert missing == []


@pytest.mark.parametrize("recorded, expected", [
    ({"x": {"workload": "w.", "date": "d", "machine": "m", "figures": {"f": "1.0x"}}}, ""),
    ({"x": {"workload": "w.", "date": "d", "machine": "m", "figures": {"f": "1.0x"}},
      "y": {"workload": "v.", "date": "d", "machine": "m", "figures": {"g": "2.0x"}}}, "## Other recorded figures"),
])
def test_other_figures_get_a_section_only_when_some_benchmark_has_no_block(recorded, expected):
    text = ("<!-- figures:begin results:x -->\n<!-- figures:end results:x -->\n"
            "<!-- figures:begin results:other -->\n<!-- figures:end results:other -->\n")
    out = render_figures.fill(text, render_figures.block_renderer(None, recorded, text))
    other = out.split("<!-- figures:begin results:other -->\n", 1)[1].split("<!-- figures:end results:other -->")[0]
    assert other.startswith(expected) and ("| g | 2.0x |" in other) == bool(expected)
    assert "None." not in other
