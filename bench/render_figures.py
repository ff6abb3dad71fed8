"""Renders the published figures into the documents that quote them, from the
files the benchmarks write, so that no figure is typed by hand:

  docs/peers.json          written by bench_peers.py
  docs/bench-results.json  written by the other benchmarks through results.record

Rendered: docs/peers.md (whole), and in README.md and docs/performance.md the
blocks between `<!-- figures:begin NAME -->` and `<!-- figures:end NAME -->`
(everything outside the blocks is left as it is). Blocks:

  peers-summary        how many times better quillmere did than each peer,
                       per workload and graph (README)
  performance-summary  the short table of chosen figures (README)
  results:BENCHMARK    BENCHMARK's workload and every figure it recorded
  results:other        every recorded benchmark no results: block names, under
                       a heading of its own; nothing when there is none

results.record() and bench_peers.py call render() after writing; `--check` exits
non-zero when a document differs from what its files render, which is what
tests/python/test_readme.py asserts.

Usage: python3 bench/render_figures.py [--check]
"""
from __future__ import annotations

import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import results  # noqa: E402

REPO = results.REPO
PEERS_JSON = os.path.join(REPO, "docs", "peers.json")
PEERS_MD = os.path.join(REPO, "docs", "peers.md")
README = os.path.join(REPO, "README.md")
PERFORMANCE = os.path.join(REPO, "docs", "performance.md")
BLOCK = re.compile(r"(<!-- figures:begin (?P<name>[\w:-]+) -->\n)(?P<body>.*?)(<!-- figures:end (?P=name) -->)", re.S)

# The README's short table: (benchmark, figure label), each where recorded.
SUMMARY = [
    ("bench_python", "upsert_node (new keys, group commit)"),
    ("bench_python", "get_node, record read"),
    ("bench_python", "neighbors of a degree-20 node, (id, weight) pairs read"),
    ("bench_binary", "batch_upsert_nodes_binary"),
    ("bench_binary", "batch_upsert_edges_binary"),
    ("bench_binary", "flushes' share of a load: dict nodes"),
    ("bench_binary", "flushes' share of a load: dict edges"),
    ("bench_binary", "flushes' share of a load: binary nodes"),
    ("bench_binary", "flushes' share of a load: binary edges"),
    ("bench_listings", "nodes_by_type_paged, ids read into lists"),
    ("bench_compaction", "neighbour reads after 200 flushes, background compaction, ordered edges"),
    ("bench_compaction", "neighbour reads after 200 flushes, background compaction, random-order edges"),
    ("bench_compaction", "neighbour reads after 200 flushes, no compaction, ordered edges"),
    ("bench_compaction", "neighbour reads after 200 flushes, no compaction, random-order edges"),
    ("compaction_memory", "peak anonymous memory growth / output bytes"),
    ("compaction_memory", "compaction time"),
]


# ---- numbers -----------------------------------------------------------------------


def short(value):
    for limit, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if abs(value) >= limit:
            return f"{value / limit:.3g}{suffix}"
    return f"{value:.3g}"


def shown(value, unit):
    if unit == "s":
        return f"{value * 1e3:.3g} ms" if value < 1 else f"{value:.3g} s"
    if unit == "bytes":
        return f"{value:,.0f} B"
    return short(value) + "/s"


def ratio_text(ratio):
    if ratio < 0.1:
        return f"{ratio:.2g}x"
    return f"{ratio:.2f}x" if ratio < 10 else f"{ratio:,.0f}x"


# ---- the peers ---------------------------------------------------------------------


def peers_tables(report):
    """One table per graph: each cell the figure, then quillmere / peer."""
    labels = report["labels"]
    lines = []
    for graph in report["graphs"]:
        systems, figures, notes = graph["systems"], graph["figures"], graph["notes"]
        lines.append(f"**{graph['label']}** — {', '.join(labels[s] for s in systems)}")
        lines.append("")
        lines.append("| workload | " + " | ".join(labels[s] for s in systems) + " |")
        lines.append("|---|" + "---|" * len(systems))
        for row, unit, kind in report["rows"]:
            values = figures.get(row, {})
            if not values:
                continue
            cells = []
            ours = values.get("quillmere")
            for s in systems:
                value = values.get(s)
                if value is None:
                    cells.append("–")
                    continue
                text = shown(value, unit)
                if s != "quillmere" and ours is not None and value:
                    text += f" ({ratio_text(ours / value)})"
                if s in notes.get(row, {}):
                    text += f", {notes[row][s]}"
                cells.append(text)
            arrow = "↑" if kind == "rate" else "↓"
            lines.append(f"| {row} ({unit}, {arrow}) | " + " | ".join(cells) + " |")
        lines.append("")
    return "\n".join(lines)


def graph_sentence(report):
    """Which systems ran on which graph, with the graphs' sizes as loaded."""
    labels = report["labels"]
    parts = []
    for graph in report["graphs"]:
        names = [labels[s] for s in graph["systems"]]
        parts.append(f"{', '.join(names)} on the {graph['label']}")
    return "; ".join(parts)


PEERS_NOTES = """Notes:

- Every timed call answers plain Python values and the time includes making
  them: a node record is (id, key, weight, property dict), neighbours and
  top-k are lists of (node id, weight) tuples, two-hop a list of node ids,
  PageRank the scores.
- Graphs: {graphs}. NetworkX would need many GB and minutes for the largest
  graph, so it runs on the smaller one of the same generator.
- igraph runs its PageRank on at most four OpenMP threads (OMP_NUM_THREADS,
  unless set otherwise): with one per core, its default, it was tens of
  times slower on the shared machine.
- Kùzu has no secondary index, so its get by key scans the nodes; NetworkX's
  get by key is a dict kept beside the graph. Kùzu is asked in Cypher text
  from Python, each call parsed and planned.
- Single calls: quillmere in group-commit mode, sqlite3 one autocommit
  transaction per call (WAL, synchronous=NORMAL), Kùzu one transaction per
  call, NetworkX and igraph in memory only (igraph's add_edge rebuilds its
  edge index on every call).
- Memory: resident bytes gained by the fresh process of the bulk load, after
  it read every node's record and outgoing neighbours (sqlite3 and Kùzu by a
  scan of both tables), after quillmere's deferred release of freed memory
  had run, garbage collection and malloc_trim. "Before any read" is the same
  right after the load: quillmere's segments are memory-mapped, so pages not
  yet read are not resident. sqlite3 and Kùzu keep their data in files and a
  bounded cache.
- The machine was shared with other builds and benchmarks while this ran;
  single figures vary between runs, the large ratios are the stable part.
"""


def peers_markdown(report):
    """The whole of docs/peers.md."""
    return (
        "# quillmere and the peers\n\n"
        f"Made by `{report['command']}` (or `./run bench-peers`) on {report['date']} in {report['seconds']:.0f} s.\n\n"
        f"Machine: {report['machine']}. Peers: {report['versions']}.\n\n"
        "Each cell is the figure, then quillmere / peer in parentheses: above 1 means quillmere is "
        "faster for rates (↑), below 1 means it uses less for seconds and bytes (↓). Every peer's "
        "answers matched quillmere's on sampled queries before its times were taken. Workloads and "
        "their fine print are in the docstring of `bench/bench_peers.py`; the figures are also in "
        "[peers.json](peers.json).\n\n"
        + peers_tables(report)
        + "\n" + PEERS_NOTES.format(graphs=graph_sentence(report))
        + "\n![quillmere against the peers](peers.png)\n")


def graph_short_name(graph):
    if graph["name"] == "debian":
        return "Debian"
    return f"{short(graph['nodes'])}/{short(graph['edges'])}"


def peers_summary(report):
    """The README's table: quillmere / peer for each workload, per graph."""
    if not report:
        return "No comparison has been recorded yet: run `./run bench-peers`.\n"
    labels = report["labels"]
    peers = [s for s in labels if s != "quillmere" and any(s in g["systems"] for g in report["graphs"])]
    lines = [
        f"How many times better quillmere did than each peer, from one run of `bench/bench_peers.py` on "
        f"{report['date']} ({report['machine']}, shared with other builds and benchmarks): above 1 quillmere is "
        "faster (rates) or smaller (times, bytes), below 1 the peer is. Each cell lists the graphs the peer ran "
        "on: "
        + "; ".join(f"{labels[s]} {', '.join(graph_short_name(g) for g in report['graphs'] if s in g['systems'])}"
                    for s in peers) + ".",
        "",
        "| workload | " + " | ".join(labels[s] for s in peers) + " |",
        "|---|" + "---|" * len(peers),
    ]
    for row, unit, kind in report["rows"]:
        cells = []
        for s in peers:
            ratios = []
            for graph in report["graphs"]:
                values = graph["figures"].get(row, {})
                if s in graph["systems"] and s in values and "quillmere" in values and values[s]:
                    ours, theirs = values["quillmere"], values[s]
                    ratios.append(ratio_text(ours / theirs if kind == "rate" else theirs / ours))
            cells.append(" / ".join(ratios) if ratios else "–")
        if any(c != "–" for c in cells):
            lines.append(f"| {row} | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


# ---- the other benchmarks ----------------------------------------------------------


def script(name):
    """The benchmark script that records entry `name`: bench/NAME.py or bench/bench_NAME.py."""
    for candidate in (f"bench/{name}.py", f"bench/bench_{name}.py"):
        if os.path.exists(os.path.join(REPO, candidate)):
            return candidate
    return f"bench/{name}.py"


def results_block(name, entry):
    if entry is None:
        return f"Not recorded yet: run `{script(name)}`.\n"
    lines = [f"`{script(name)}` on {entry['date']} ({entry['machine']}, shared with other builds and "
             f"benchmarks): {entry['workload']}", "", "| figure | measured |", "|---|---|"]
    lines += [f"| {label} | {text} |" for label, text in entry["figures"].items()]
    return "\n".join(lines) + "\n"


def performance_summary(recorded):
    lines = ["| figure | measured | benchmark |", "|---|---|---|"]
    for name, label in SUMMARY:
        figures = recorded.get(name, {}).get("figures", {})
        if label in figures:
            lines.append(f"| {label} | {figures[label]} | `{script(name)}` |")
    return "\n".join(lines) + "\n"


# ---- documents ---------------------------------------------------------------------


def fill(text, blocks):
    """text with each named block's body replaced by blocks(name)."""
    return BLOCK.sub(lambda m: m.group(1) + blocks(m.group("name")) + m.group(4), text)


def block_renderer(report, recorded, text):
    placed = set(re.findall(r"<!-- figures:begin results:([\w-]+) -->", text))

    def blocks(name):
        if name == "peers-summary":
            return peers_summary(report)
        if name == "performance-summary":
            return performance_summary(recorded)
        if name == "results:other":
            # A section of its own only when some recorded benchmark has no block.
            others = [b for b in sorted(recorded) if b not in placed]
            return "\n".join(["## Other recorded figures\n"] + [results_block(b, recorded[b]) for b in others]
                             ) if others else ""
        if name.startswith("results:"):
            return results_block(name.split(":", 1)[1], recorded.get(name.split(":", 1)[1]))
        raise ValueError(f"unknown figures block {name!r}")
    return blocks


def load_peers(path=PEERS_JSON):
    try:
        with open(path) as source:
            return json.load(source)
    except FileNotFoundError:
        return None


def rendered(peers_path=PEERS_JSON, results_path=results.RESULTS):
    """{path: text} of every rendered document, from the recorded files."""
    report, recorded = load_peers(peers_path), results.load(results_path)
    documents = {}
    if report is not None:
        documents[PEERS_MD] = peers_markdown(report)
    for path in (README, PERFORMANCE):
        if not os.path.exists(path):
            continue
        with open(path) as source:
            text = source.read()
        documents[path] = fill(text, block_renderer(report, recorded, text))
    return documents


def render():
    """Rewrites the documents whose rendering changed; answers their paths."""
    changed = []
    for path, text in rendered().items():
        with open(path) as source:
            if source.read() == text:
                continue
        with open(path, "w") as out:
            out.write(text)
        changed.append(path)
    return changed


def stale():
    """The documents that differ from what the recorded files render."""
    out = []
    for path, text in rendered().items():
        with open(path) as source:
            if source.read() != text:
                out.append(path)
    return out


def main(argv):
    if "--check" in argv:
        differing = stale()
        for path in differing:
            print(f"{os.path.relpath(path, REPO)} differs from its recorded figures: run bench/render_figures.py")
        return 1 if differing else 0
    for path in render():
        print(f"rendered {os.path.relpath(path, REPO)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
