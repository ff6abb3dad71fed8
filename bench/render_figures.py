"""Renders the published figures into the documents that quote them, from the
files the benchmarks write, so that no figure is typed by hand:

  docs/peers.json          written by bench_peers.py
  docs/bench-results.json  written by the other benchmarks through results.record

Rendered: docs/peers.md (whole), and in README.md and docs/performance.md the
blocks between `<!-- figures:begin NAME -->` and `<!-- figures:end NAME -->`
(everything outside the blocks is left as it is). Blocks:

  peers-summary        how many times better quillmere did than each peer,
                       per workload and graph (README)
  batches              quillmere's single calls against its batches, in both
                       durability modes, from the peers' comparison (README)
  performance-summary  the short table of chosen figures (README)
  results:BENCHMARK    BENCHMARK's workload and every figure it recorded
  results:other        every recorded benchmark no results: block names, under
                       a heading of its own; nothing when there is none

Every block and table names the run each of its figures came from: the
machine, the date and the commit measured ("commit not recorded" for a run
that kept none, which must be measured again).

results.record() and bench_peers.py call render() after writing; `--check` exits
non-zero when a document differs from what its files render, which is what
tests/python/test_readme.py asserts. `--outdated` lists the recorded runs
that measured no named commit, or a commit older than the engine's or the
module's sources at HEAD: those to run again before publishing.

Usage: python3 bench/render_figures.py [--check | --outdated]
"""
from __future__ import annotations

import json
import math
import os
import re
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import results  # noqa: E402

REPO = results.REPO
PEERS_JSON = os.path.join(REPO, "docs", "peers.json")
PEERS_MD = os.path.join(REPO, "docs", "peers.md")
README = os.path.join(REPO, "README.md")
PERFORMANCE = os.path.join(REPO, "docs", "performance.md")
# The peers' rows whose calls each wait for an fsync.
DURABLE_ROWS = ("single ingest, nodes, durable per call", "single ingest, edges, durable per call")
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
    ("bench_compaction", "neighbour reads of a store grown to 10,000,000 edges, background compaction"),
    ("bench_compaction", "neighbour reads of a store grown to 20,000,000 edges, background compaction"),
    ("bench_compaction", "edge write rate of a store grown to 10,000,000 edges, background compaction: "
                         "first three tenths → last three"),
    ("bench_compaction", "edge write rate of a store grown to 20,000,000 edges, background compaction: "
                         "first three tenths → last three"),
    ("compaction_memory", "peak anonymous memory growth / output bytes"),
    ("compaction_memory", "peak resident memory growth (mapped inputs included) / output bytes"),
    ("compaction_memory", "compaction time"),
]


# ---- numbers -----------------------------------------------------------------------


def short(value):
    for limit, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if abs(value) >= limit:
            return f"{value / limit:.3g}{suffix}"
    return f"{value:.3g}"


def significant(value, digits=2):
    """value with at least `digits` significant digits, without an exponent:
    whole numbers from 10**(digits - 1) up ("63", "1,204"), else rounded to
    `digits` significant digits ("0.48", "0.0031", "6.8")."""
    if value == 0 or abs(value) >= 10 ** (digits - 1):
        return f"{value:,.0f}"
    places = digits - 1 - math.floor(math.log10(abs(value)))
    text = f"{round(value, places):.{places}f}"
    if math.floor(math.log10(abs(float(text)))) > math.floor(math.log10(abs(value))):
        text = f"{float(text):.{max(0, places - 1)}f}"  # rounded up a decade: 0.096 -> 0.10
    return text


def shown(value, unit):
    """A figure as the peers' tables print it: enough significant digits for
    its ratio against another to be read back from the two (a small figure
    such as 0.48 B is not printed as 0 B)."""
    if unit == "L1":
        return f"{value:.1e}"
    if unit == "s":
        return f"{value * 1e3:.3g} ms" if value < 1 else f"{value:.3g} s"
    if unit == "bytes":
        return f"{significant(value)} B"
    return short(value) + "/s"


# One reading of every ratio, in every rendering: how many times better
# quillmere did than the peer, so above 1 is quillmere ahead.
RATIO_MEANING = ("how many times better quillmere did than the peer: above 1 quillmere is faster (rates) or uses "
                 "less (seconds, bytes), below 1 the peer is")


def advantage(ours, theirs, kind):
    """How many times better quillmere did: rates ours / theirs, costs (seconds, bytes) theirs / ours."""
    return ours / theirs if kind == "rate" else theirs / ours


def ratio_text(ratio):
    if ratio < 0.1:
        return f"{ratio:.2g}x"
    return f"{ratio:.2f}x" if ratio < 10 else f"{ratio:,.0f}x"


def spread_of(graph, row, system):
    """The ratios over alternated rounds recorded for (row, system) of a
    graph: {"median", "low", "high", "rounds"}; None for a row timed as one
    best round."""
    return graph.get("spreads", {}).get(row, {}).get(system)


def range_text(spread, low="low", high="high"):
    """ "1.29-1.32x": the lowest and highest ratio of the rounds (or the quartiles: "q1", "q3")."""
    return f"{ratio_text(spread[low])[:-1]}-{ratio_text(spread[high])}"


# What a ratio with a range beside it means, in every rendering.
SPREAD_MEANING = ("the systems took turns in short slices, the order rotating each round; the ratio is the median "
                  "over the rounds of quillmere's rate in its slice against the peer's in the same round, and the "
                  "range is the lowest and highest round's (in docs/peers.md also the middle half of the rounds)")


def source_text(run):
    """The source a run measured, as every rendering names it: "commit
    abc1234", what the module was built from and the files that differed
    from the commit; "commit not recorded" for a run that kept no commit."""
    if run.get("commit") in (None, "", "unknown"):
        return "commit not recorded"
    changed = run.get("changed") or []
    return (f"commit {run['commit']}" + (" (the module built from an export of it)" if run.get("exported") else "")
            + (f", with changes to {', '.join(changed)} not in it" if changed else ""))


# ---- the peers ---------------------------------------------------------------------


def peers_tables(report):
    """One table per graph: each cell the figure, then how many times better
    quillmere did (rows of kind "plain" have no ratio)."""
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
                spread = spread_of(graph, row, s)
                if s != "quillmere" and spread:
                    middle = f"middle half {range_text(spread, 'q1', 'q3')}, " if "q1" in spread else ""
                    text += f" ({ratio_text(spread['median'])} median, {middle}all {range_text(spread)} over " \
                            f"{spread['rounds']} rounds)"
                elif s != "quillmere" and kind != "plain" and ours and value:
                    text += f" ({ratio_text(advantage(ours, value, kind))})"
                if s in notes.get(row, {}):
                    text += f", {notes[row][s]}"
                cells.append(text)
            arrow = {"rate": ", ↑", "cost": ", ↓"}.get(kind, "")
            disk = ", ratios depend on the disk: see under the table" if row in DURABLE_ROWS else ""
            lines.append(f"| {row} ({unit}{arrow}{disk}) | " + " | ".join(cells) + " |")
        lines.append("")
        if any(row in figures for row in DURABLE_ROWS):
            probe = f" ({probe_text(graph['fsync'])})" if graph.get("fsync") else ""
            lines.append("The durable rows' ratios depend on how fast the disk makes a write durable (see the "
                         f"notes); the disk under their stores on this graph{probe}: {fsync_text(graph)}.")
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

- Every timed call does the same work for every system and answers the same
  plain Python values, made inside the timing: a node record is (id, key,
  weight, property dict), neighbours and top-k are lists of (node id, weight)
  tuples read through each system's own API, two-hop a list of distinct node
  ids (quillmere's call makes a set of its one-entry-per-edge answer),
  PageRank the scores. Queries and single calls ran in {rounds} rounds with
  the systems interleaved; each figure is its system's best round (the
  durable per call rows are timed otherwise, below).
- Graphs: {graphs}. NetworkX would need many GB and minutes for the largest
  graph, so it runs on the smaller one of the same generator.
- Bulk ingest is timed from the first loading call to the same end state for
  every system, inputs made beforehand: every record stored and indexed, and
  for the stored systems durable in their files with the store closed
  (quillmere flush, compaction into one segment and close, which also waits
  for any background compaction the load started; sqlite3 index builds,
  COMMIT and close; Kùzu CHECKPOINT and close). The time in brackets is that
  finishing part. CPU time counts every thread of the loading process:
  quillmere's flushes and compactions run on threads of their own, igraph's
  and Kùzu's work too.
- PageRank: quillmere and NetworkX stop at one rule, a round that changes
  the scores by less than {epsilon:g} in L1 (NetworkX's tol is given as that
  over the node count, which it multiplies back). igraph (PRPACK) takes no
  stopping rule and solves to its own precision. The L1 error row is each
  answer's distance from the exact vector, solved untimed. quillmere and
  NetworkX run on one thread; igraph on {threads} OpenMP threads
  (OMP_NUM_THREADS), and on one in the one-thread row, where quillmere's and
  NetworkX's figures are those of the row above.
- Kùzu has no secondary index, so its get by key scans the nodes; NetworkX's
  get by key is a dict kept beside the graph. Kùzu is asked in Cypher text
  from Python, each call parsed and planned.
- Single calls, each system's default: quillmere in group-commit mode (a
  write waits in the process for the background sync, so a killed process
  loses the last few milliseconds), sqlite3 one autocommit transaction per
  call (WAL, synchronous=NORMAL: survives a killed process, not a power
  cut), Kùzu one transaction per call, NetworkX and igraph in memory only
  (igraph's add_edge rebuilds its edge index on every call). Durable per
  call: every call synced to disk before it returns, quillmere with
  wal_sync_mode="immediate", sqlite3 with synchronous=FULL, Kùzu as by
  default (it syncs its log at every commit); NetworkX and igraph keep
  nothing on disk ("–"). A synced call waits for the disk, whose fsync rate
  on this shared machine swings widely within seconds, so these rows are
  timed in slices of {slice:g} s per system in turn, the order rotating each
  round, {budget:g} s per system and phase: each figure is the median of
  its system's slices, and each ratio the median over the rounds of
  quillmere's slice against the peer's slice of the same round, with the
  lowest and highest round's beside it. A system that has made every call
  it has inputs for (the edges among the nodes it wrote) sits out the
  remaining rounds, which then do not count for its ratios. {disk}; so
  each graph's table gives, under it, the fsync rate of the disk its
  durable rows were timed on, measured by the same run.
- Memory: resident bytes gained by the fresh process of the bulk load, after
  it read every node's record and outgoing neighbours (sqlite3 and Kùzu by a
  scan of both tables), after quillmere's deferred release of freed memory
  had run, garbage collection and malloc_trim. "Before any read" is the same
  right after the load (the stored systems opened again): quillmere's
  segments are memory-mapped, so pages not yet read are not resident.
  sqlite3 and Kùzu keep their data in files and a bounded cache.
- The machine was shared with other builds and benchmarks while this ran;
  single figures vary between runs, the large ratios are the stable part.
"""


def run_sentence(report):
    """How and where the figures were made: the command, build, commit and time."""
    window = f", {report['window']}" if "window" in report else ""
    return (f"Made by `{report['command']}` ({report.get('build', 'unknown')} build; `./run bench-peers` runs the "
            f"same on its own Release build in build-bench/), {source_text(report)}, on {report['date']}{window}, "
            f"in {report['seconds']:.0f} s.")


def partial_machine(part, report):
    """Where a later run of some rows ran, against the run it was merged into."""
    if part.get("machine") in (None, report.get("machine")):
        return "on the same machine"
    return f"on another machine ({part['machine']}; peers {part.get('versions', 'unknown')})"


def quoted_rows(part):
    return ", ".join(f'"{row}"' for row in part["rows"])


def partial_sentences(report):
    """Which rows came from a later run of only those rows, and how that was made."""
    return "".join(
        f"The rows {quoted_rows(part)} come from a later run of only those rows, on every graph: "
        f"`{part['command']}` ({part.get('build', 'unknown')} build), {source_text(part)}, on {part['date']}, "
        f"{part['window']}, in {part['seconds']:.0f} s {partial_machine(part, report)}; every other row from the "
        "run above.\n\n"
        for part in report.get("partial", []))


def run_of_row(report, row):
    """The run that made `row`: the later run of only some rows that replaced it, else the whole run."""
    return next((part for part in report.get("partial", []) if row in part["rows"]), report)


# The durable rows' dependence on the disk, in every rendering.
DISK_MEANING = ("A durable call waits for the disk's fsync, so the durable rows' ratios depend on the disk, not only "
                "on the systems: the slower its fsyncs, the more of each call is that wait rather than the "
                "system's own work, and the nearer 1 the ratios against sqlite3 FULL and Kùzu come")


def fsync_text(graph):
    """The disk's fsync rate measured beside a graph's durable rows."""
    fsync = graph.get("fsync")
    if not fsync:
        return "fsync rate not recorded"
    return probed_rates(fsync)


def probed_rates(fsync):
    """ "480 fsyncs/s before, 512 after"; for probes of several runs (lists)
    the range and median of each: "310-3,870 fsyncs/s before (median 560),
    ..., over 6 runs"."""
    def rates(values):
        if not isinstance(values, list):
            return significant(values, 3)
        return (f"{significant(min(values), 3)}-{significant(max(values), 3)} (median "
                f"{significant(statistics.median(values), 3)})")
    runs = f", over {len(fsync['before'])} runs" if isinstance(fsync["before"], list) else ""
    return f"{rates(fsync['before'])} fsyncs/s before, {rates(fsync['after'])} after{runs}"


def probe_text(fsync, around="the durable rows' slices"):
    """How the fsync rate was measured."""
    return (f"{fsync['bytes']}-byte appends to a small file in the stores' directory, each fsynced, for "
            f"{fsync['seconds']:g} s just before {around} and just after")


def durable_disk(report, short_names=False):
    """The sentence beside the durable rows: what their ratios depend on, and
    the fsync rate of the disk they were timed on, per graph."""
    graphs = [g for g in report["graphs"] if any(row in g["figures"] for row in DURABLE_ROWS)]
    if not graphs:
        return ""
    if not any(g.get("fsync") for g in graphs):
        return f"{DISK_MEANING}. The run that timed them did not record the disk's fsync rate."
    rates = "; ".join(f"{graph_short_name(g) if short_names else g['label']}: {fsync_text(g)}" for g in graphs)
    probe = next(g["fsync"] for g in graphs if g.get("fsync"))
    return f"{DISK_MEANING}. The disk under the durable rows' stores ({probe_text(probe)}): {rates}."


def durable_timing(report):
    """The slice and budget of the durable rows' timing, as the run that made them recorded."""
    made = next((p for p in report.get("partial", []) if "slice" in p), report)
    return {"slice": made.get("slice", 0.25), "budget": made.get("budget", 5.0)}


def has_spreads(report):
    return any(graph.get("spreads") for graph in report["graphs"])


def peers_markdown(report):
    """The whole of docs/peers.md."""
    return (
        "# quillmere and the peers\n\n"
        + run_sentence(report) + "\n\n"
        + partial_sentences(report)
        + f"Machine: {report['machine']}. Peers: {report['versions']}.\n\n"
        f"Each cell is the figure, then in parentheses {RATIO_MEANING}; ↑ marks rows where higher is better, "
        "↓ rows where lower is. Every peer's answers matched quillmere's on sampled queries before its times "
        "were taken. Workloads and their fine print are in the docstring of `bench/bench_peers.py`; the "
        "figures are also in [peers.json](peers.json)."
        + (f" A ratio given as a median with a range (the durable rows): {SPREAD_MEANING}." if has_spreads(report)
           else "") + "\n\n"
        + peers_tables(report)
        + "\n" + PEERS_NOTES.format(graphs=graph_sentence(report), rounds=report.get("rounds", 3),
                                    epsilon=report.get("epsilon", 1e-10), threads=report.get("threads", 4),
                                    disk=DISK_MEANING, **durable_timing(report))
        + "\n![quillmere against the peers](peers.png)\n")


def graph_short_name(graph):
    if graph["name"] == "debian":
        return "Debian"
    return f"{short(graph['nodes'])}/{short(graph['edges'])}"


def peers_run_text(report, code="`"):
    """The run a peers' comparison comes from, as its renderings name it:
    "From one run of `bench/bench_peers.py`, commit abc1234, on DATE
    (MACHINE, shared with other builds and benchmarks)." (script name quoted
    with `code`)."""
    return (f"From {'a' if report.get('partial') else 'one'} run of {code}bench/bench_peers.py{code}, "
            f"{source_text(report)}, on {report['date']} ({report['machine']}, shared with other builds and "
            "benchmarks).")


def later_runs_text(report):
    """The rows of a peers' comparison that a later run of only those rows
    replaced, each with that run's commit, date and machine; "" for none."""
    return "".join(f" The rows {quoted_rows(part)} are from a later run of only those rows, {source_text(part)}, "
                   f"on {part['date']}, {partial_machine(part, report)}." for part in report.get("partial", []))


def peers_summary(report):
    """The README's table: quillmere / peer for each workload, per graph."""
    if not report:
        return "No comparison has been recorded yet: run `./run bench-peers`.\n"
    labels = report["labels"]
    peers = [s for s in labels if s != "quillmere" and any(s in g["systems"] for g in report["graphs"])]
    lines = [
        peers_run_text(report) + f" Every ratio reads {RATIO_MEANING}. Each cell lists the graphs the peer ran on: "
        + "; ".join(f"{labels[s]} {', '.join(graph_short_name(g) for g in report['graphs'] if s in g['systems'])}"
                    for s in peers) + "."
        + later_runs_text(report)
        + (f" A ratio with a range in brackets is a median: {SPREAD_MEANING}." if has_spreads(report) else ""),
        "",
        "| workload | " + " | ".join(labels[s] for s in peers) + " |",
        "|---|" + "---|" * len(peers),
    ]
    for row, unit, kind in report["rows"]:
        if kind == "plain":
            continue
        cells = []
        for s in peers:
            ratios = []
            for graph in report["graphs"]:
                values = graph["figures"].get(row, {})
                spread = spread_of(graph, row, s)
                if s in graph["systems"] and spread:
                    ratios.append(f"{ratio_text(spread['median'])} ({range_text(spread)})")
                elif s in graph["systems"] and s in values and "quillmere" in values and values[s]:
                    ours, theirs = values["quillmere"], values[s]
                    ratios.append(ratio_text(advantage(ours, theirs, kind)))
            cells.append(" / ".join(ratios) if ratios else "–")
        if any(c != "–" for c in cells):
            disk = " (the ratios depend on the disk: see under the table)" if row in DURABLE_ROWS else ""
            lines.append(f"| {row}{disk} | " + " | ".join(cells) + " |")
    disk = durable_disk(report, short_names=True)
    return "\n".join(lines) + "\n" + (f"\n{disk}\n" if disk else "")


# ---- the other benchmarks ----------------------------------------------------------


def script(name, entry=None):
    """The benchmark script that recorded entry `name`: the one the entry names,
    else bench/NAME.py or bench/bench_NAME.py."""
    if entry and entry.get("script"):
        return entry["script"]
    for candidate in (f"bench/{name}.py", f"bench/bench_{name}.py"):
        if os.path.exists(os.path.join(REPO, candidate)):
            return candidate
    return f"bench/{name}.py"


def built_text(entry):
    """ "Release build, commit abc1234": how the measured module was built, as far as the entry says."""
    return (f"{entry['build']} build, " if entry.get("build") else "") + source_text(entry)


# Figures of the other benchmarks that wait for the disk's fsyncs, so that
# they depend on the disk as much as on the engine: {benchmark: (the figures,
# why, what the fsync probes ran around)}. Their blocks mark them and give
# the fsync rate the run recorded (results.record's fsync) under the table.
FSYNC_BOUND = {
    "bench_flush_limits": (
        ("one node rewritten: writes/s", "10 kB / 10 B replaces: writes/s"),
        "The rewrite rows' write rates depend on the disk's fsync rate: every flush writes and syncs a segment, "
        "23 fsyncs, which the rewriting loop waits for (the flushes rows count them), so the slower the disk's "
        "fsyncs, the lower those rates, and the lower their ratio where one build flushes more than the other",
        "the rewrite loops"),
}


def results_block(name, entry):
    if entry is None:
        return f"Not recorded yet: run `{script(name)}`.\n"
    bound, meaning, around = FSYNC_BOUND.get(name, ((), None, None))
    lines = [f"`{script(name, entry)}`, {built_text(entry)}, on {entry['date']} ({entry['machine']}, shared with "
             f"other builds and benchmarks): {entry['workload']}", "", "| figure | measured |", "|---|---|"]
    lines += [f"| {label}{' (depends on the disk: see under the table)' if label in bound else ''} | {text} |"
              for label, text in entry["figures"].items()]
    if meaning and any(label in bound for label in entry["figures"]):
        fsync = entry.get("fsync")
        disk = (f"The disk under their stores ({probe_text(fsync, around)}): {probed_rates(fsync)}." if fsync
                else "The run that made them did not record the disk's fsync rate.")
        lines += ["", f"{meaning}. {disk}"]
    return "\n".join(lines) + "\n"


def performance_summary(recorded):
    """The README's table, each row naming the run it comes from: the
    benchmark, the commit measured, the date and, when the rows come from
    more than one machine, which."""
    rows = [(name, label, recorded[name]) for name, label in SUMMARY
            if label in recorded.get(name, {}).get("figures", {})]
    if not rows:
        return "Nothing recorded yet: run `./run bench`.\n"
    machines = list(dict.fromkeys(entry["machine"] for _, _, entry in rows))
    letters = {machine: chr(ord("A") + i) for i, machine in enumerate(machines)}
    if len(machines) == 1:
        intro = (f"Every figure below was measured on one machine ({machines[0]}), shared with other builds and "
                 "benchmarks; each row names the run it comes from.")
    else:
        intro = (f"The figures below come from {len(machines)} machines, each shared with other builds and "
                 "benchmarks: " + "; ".join(f"{letters[m]}, {m}" for m in machines)
                 + ". Each row names the run it comes from, machine included: figures of different machines do "
                   "not compare.")
    lines = [intro, "", "| figure | measured | run |", "|---|---|---|"]
    for name, label, entry in rows:
        where = f", machine {letters[entry['machine']]}" if len(machines) > 1 else ""
        lines.append(f"| {label} | {entry['figures'][label]} | `{script(name, entry)}`, {source_text(entry)}, "
                     f"{entry['date']}{where} |")
    return "\n".join(lines) + "\n"


def rate_text(value):
    """A rate to three significant digits, grouped: 1,150,000/s, 5,240/s."""
    return f"{significant(float(f'{value:.3g}'), 3)}/s"


def batches_block(report):
    """The README's single calls against batches, quillmere's rates of one
    peers' run on each graph: single calls in group commit and durable per
    call, dict and binary batch loads."""
    if not report:
        return "No comparison has been recorded yet: run `./run bench-peers`.\n"
    columns = [("single calls, group commit: nodes, edges", ("single ingest, nodes", "single ingest, edges")),
               ("single calls, immediate: nodes, edges", DURABLE_ROWS),
               ("dict batches: nodes then edges", ("bulk ingest (dict batches)",)),
               ("binary batches: nodes then edges", ("bulk ingest",))]
    graphs = [g for g in report["graphs"] if all("quillmere" in g["figures"].get(row, {})
                                                for _, rows in columns for row in rows)]
    if not graphs:
        return "The comparison recorded no graph with all of these rates: run `./run bench-peers`.\n"
    batch = f" (batches of {report['batch']:,})" if "batch" in report else ""
    durable = run_of_row(report, DURABLE_ROWS[0])
    runs = (f"The immediate-mode rates are from a later run of only those rows, {source_text(durable)}, on "
            f"{durable['date']}, {partial_machine(durable, report)}; the others from the run above. "
            if durable is not report else "")
    lines = [f"quillmere's records per second in {'a' if runs else 'one'} run of `bench/bench_peers.py`, "
             f"{source_text(report)}, on {report['date']} ({report['machine']}, shared with other builds and "
             f"benchmarks). {runs}Single calls are timed alone, their records left in the memtable and the log; a "
             f"batch load{batch} until every record is flushed, compacted into one segment and closed.",
             "", "| graph | " + " | ".join(title for title, _ in columns) + " |", "|---|" + "---|" * len(columns)]
    for graph in graphs:
        cells = [", ".join(rate_text(graph["figures"][row]["quillmere"]) for row in rows) for _, rows in columns]
        lines.append(f"| {graph['label']} | " + " | ".join(cells) + " |")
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
        if name == "batches":
            return batches_block(report)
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


def recorded_runs():
    """(name, run) of every run that made a published figure."""
    recorded, report = results.load(), load_peers()
    runs = [(f"docs/bench-results.json: {name}", entry) for name, entry in sorted(recorded.items())]
    if report:
        runs.append(("docs/peers.json", report))
        runs += [(f"docs/peers.json, rows {quoted_rows(part)}", part) for part in report.get("partial", [])]
    return runs


SOURCES = ("src", "quillmere-python", "CMakeLists.txt")


def outdated():
    """(name, why) of every recorded run that measured no named commit, a
    commit whose engine or module sources differ from HEAD's, or a module
    built with changes to them that no commit holds."""
    def git(*args):
        return subprocess.run(["git", "-C", REPO, *args], capture_output=True, text=True)
    out = []
    for name, run in recorded_runs():
        commit = run.get("commit")
        if commit in (None, "", "unknown"):
            out.append((name, "commit not recorded"))
            continue
        since = git("diff", "--name-only", commit, "HEAD", "--", *SOURCES)
        if since.returncode != 0:
            out.append((name, f"commit {commit} is not in this repository"))
        elif since.stdout.split():
            out.append((name, f"commit {commit}: {len(since.stdout.split())} source files changed since, up to HEAD"))
        elif [path for path in run.get("changed") or [] if path.startswith(SOURCES)]:
            out.append((name, f"commit {commit} with uncommitted changes to its sources"))
    return out


def main(argv):
    if "--outdated" in argv:
        runs = outdated()
        for name, why in runs:
            print(f"{name}: {why}")
        return 1 if runs else 0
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
