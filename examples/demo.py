"""quillmere demo: the Debian package dependency graph.

Loads every package that `apt-cache dumpavail` knows, with its maintainer and
its Depends, Recommends and Suggests relations, into a quillmere database
twice: once with one call per record and once in batches, timing the calls
alone on the same records. Then it compacts the segments, closes and reopens
the database to show that nothing was lost, answers questions a user would
ask (lookups, two-hop dependencies, the heaviest dependencies, related
packages by personalized PageRank), prints query rates, and prunes the
maintainers of a single package.

Without apt-cache, or with --generated, it generates a power-law graph of
similar size instead.

On a terminal the steps show progress bars; in a log (output redirected to a
file or a pipe) each step prints one plain line when it ends instead.

Runs on Python 3.8 and later. Run it with `./run demo` (builds and installs
the module first).
"""

from __future__ import annotations

import argparse
import io
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import typing
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, TypeVar

from tqdm import tqdm

import quillmere

PACKAGE, MAINTAINER = 1, 2
DEPENDS, RECOMMENDS, SUGGESTS, MAINTAINED_BY = 1, 2, 3, 4
RELATION_WEIGHTS = {"Depends": (DEPENDS, 1.0), "Recommends": (RECOMMENDS, 0.5), "Suggests": (SUGGESTS, 0.25)}

# The progress bars draw on stderr; anywhere else than a terminal their
# carriage returns would pile up on one unreadable line.
INTERACTIVE = sys.stderr.isatty()


@dataclass
class Package:
    name: str
    version: str = ""
    section: str = ""
    installed_size: int = 0  # KiB, as apt-cache gives it
    maintainer: str = ""
    relations: dict[str, list[str]] = field(default_factory=dict)


# ---------------------------------------------------------------------------
# Output
# ---------------------------------------------------------------------------

def human_size(size: float) -> str:
    """A byte count in the largest unit that keeps it at 1 or more: B, KiB,
    MiB, GiB or TiB."""
    if size < 1024:
        return f"{size:.0f} B"
    for unit in ("KiB", "MiB", "GiB", "TiB"):
        size /= 1024
        if size < 1024 or unit == "TiB":
            break
    return f"{size:.1f} {unit}"


def rate(count: int, seconds: float) -> str:
    return f"{count / seconds:,.0f}/s" if seconds > 0 else "n/a"


# For steps whose reports jump a whole part at once, where a rate would be
# meaningless: the bar shows what is done, and no rate.
NO_RATE = "{desc}: {percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt}{unit}"


class Progress:
    """Progress of one step, counted in `unit`: a bar on a terminal, and in a
    log one plain line when the step ends (what was done and how long it
    took)."""

    def __init__(self, desc: str, total: int, unit: str, rate: bool = True) -> None:
        self.desc, self.total, self.unit = desc, total, unit
        self.done = 0
        self.started = time.perf_counter()
        self.bar: tqdm[Any] | None = None
        if INTERACTIVE:
            self.bar = tqdm(desc=desc, total=total, unit=f" {unit}", mininterval=0.5,
                            bar_format=None if rate else NO_RATE)

    def update(self, count: int) -> None:
        self.done += count
        if self.bar is not None:
            self.bar.update(count)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
        else:
            print(f"  {self.desc}: {self.done:,} of {self.total:,} {self.unit} "
                  f"({time.perf_counter() - self.started:.2f} s)")

    def __enter__(self) -> Progress:
        return self

    def __exit__(self, *_: object) -> None:
        self.close()


# ---------------------------------------------------------------------------
# Reading the graph
# ---------------------------------------------------------------------------

_VERSION_OR_ARCH = re.compile(r"\s*(\(.*?\)|\[.*?\]|<.*?>)")


def parse_relation(text: str) -> list[str]:
    """Package names of a Depends-style field; of alternatives the first."""
    names = []
    for clause in text.split(","):
        first = clause.split("|")[0]
        name = _VERSION_OR_ARCH.sub("", first).strip().split(":")[0]
        if name:
            names.append(name)
    return names


def read_apt_packages() -> list[Package] | None:
    if shutil.which("apt-cache") is None:
        return None
    try:
        text = subprocess.run(["apt-cache", "dumpavail"], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    packages: dict[str, Package] = {}
    for paragraph in text.split("\n\n"):
        fields = {}
        for line in paragraph.splitlines():
            if line and not line[0].isspace() and ":" in line:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        name = fields.get("Package")
        if not name or name in packages:
            continue
        size = fields.get("Installed-Size", "0")
        packages[name] = Package(
            name=name,
            version=fields.get("Version", ""),
            section=fields.get("Section", ""),
            installed_size=int(size) if size.isdigit() else 0,
            maintainer=fields.get("Maintainer", ""),
            relations={rel: parse_relation(fields[rel]) for rel in RELATION_WEIGHTS if rel in fields},
        )
    return list(packages.values()) if len(packages) > 1000 else None


def generate_packages(count: int = 64_000, seed: int = 7) -> list[Package]:
    """A power-law graph shaped like a package archive (preferential
    attachment), the same on every run: most packages belong to a few hundred
    teams, one in ten to a person of its own; a few relations name virtual
    packages (names no package has); a tenth of the packages are in section
    "python"."""
    rng = random.Random(seed)
    names = [f"pkg{i:05d}" for i in range(count)]
    teams = [f"Team {i} <team{i}@example.org>" for i in range(count // 200)]
    virtual = [f"virtual{i:03d}" for i in range(count // 200)]
    popular: list[str] = names[:10]
    packages = []
    for i, name in enumerate(names):
        relations = {}
        for rel, mean in (("Depends", 4), ("Recommends", 0.5), ("Suggests", 0.3)):
            k = min(int(rng.expovariate(1 / mean)), 40) if i > 10 else 0
            picks = [rng.choice(virtual) if rng.random() < 0.02 else rng.choice(popular) for _ in range(k)]
            relations[rel] = list(dict.fromkeys(picks))
        popular.extend([name] * (1 + len(relations["Depends"]) // 2))
        maintainer = f"Person {i} <p{i}@example.org>" if rng.random() < 0.1 else rng.choice(teams)
        section = "python" if i % 10 == 3 else rng.choice(["libs", "utils", "devel", "net"])
        packages.append(Package(name, f"1.{i % 17}-{i % 5}", section, rng.randint(10, 50_000), maintainer, relations))
    return packages


# ---------------------------------------------------------------------------
# Loading
# ---------------------------------------------------------------------------

NODE_CHUNK, EDGE_CHUNK = 5_000, 10_000
# One-call loads time and report their calls this many at a time.
SINGLE_CHUNK = 2_000

# Aliases are evaluated at run time, where Python 3.8 cannot subscript dict,
# tuple, list or collections.abc's classes: typing's generics stand in.
Input = typing.Dict[str, Any]
NodeKey = typing.Tuple[int, str]  # (type id, key)
T = TypeVar("T")


@dataclass
class Records:
    """Every node the demo writes, as batch entries, built before any write is
    timed; the edges follow once the nodes have ids."""
    packages: list[Package]
    nodes: list[Input]
    package_count: int
    virtual_count: int
    maintainer_count: int


def package_input(p: Package) -> Input:
    return {"type_id": PACKAGE, "key": p.name,
            "props": {"version": p.version, "section": p.section, "installed_size": p.installed_size}}


def maintainer_inputs(packages: list[Package]) -> list[Input]:
    """One node per maintainer, weighted by the number of packages it maintains."""
    counts: dict[str, int] = {}
    for p in packages:
        if p.maintainer:
            counts[p.maintainer] = counts.get(p.maintainer, 0) + 1
    inputs = []
    for maintainer, count in counts.items():
        person, _, email = maintainer.partition("<")
        inputs.append({"type_id": MAINTAINER, "key": maintainer, "weight": float(count),
                       "props": {"name": person.strip(), "email": email.rstrip(">")}})
    return inputs


def build_records(packages: list[Package]) -> Records:
    """Packages, the virtual packages that relations name but no package is,
    and maintainers."""
    known = {p.name for p in packages}
    virtual = sorted({name for p in packages for names in p.relations.values() for name in names} - known)
    nodes = [package_input(p) for p in packages]
    nodes += [{"type_id": PACKAGE, "key": name, "props": {"virtual": True}, "weight": 0.5} for name in virtual]
    maintainers = maintainer_inputs(packages)
    return Records(packages, nodes + maintainers, len(packages) + len(virtual), len(virtual), len(maintainers))


def relation_inputs(packages: list[Package], ids: dict[NodeKey, int]) -> list[Input]:
    """Edge inputs, one per relation. A relation weighs its kind's weight times
    the installed size of the package it pulls in, in MiB (at least 0.01, so
    that every weight is positive), so the heaviest dependencies are the ones
    that cost the most disk."""
    size_mib = {p.name: max(p.installed_size / 1024, 0.01) for p in packages}
    edges = []
    for p in packages:
        source = ids[(PACKAGE, p.name)]
        for rel, names in p.relations.items():
            edge_type, weight = RELATION_WEIGHTS[rel]
            for target in dict.fromkeys(names):
                edges.append({"from_id": source, "to_id": ids[(PACKAGE, target)], "type_id": edge_type,
                              "weight": weight * size_mib.get(target, 0.01)})
        if p.maintainer:
            edges.append({"from_id": source, "to_id": ids[(MAINTAINER, p.maintainer)], "type_id": MAINTAINED_BY})
    return edges


@dataclass
class LoadTimes:
    """Seconds spent in the write calls alone, and the counts written."""
    nodes: int = 0
    edges: int = 0
    node_seconds: float = 0.0
    edge_seconds: float = 0.0


# A writer writes a list of entries and answers their ids and the seconds its
# write calls took, and nothing else (not the making of their arguments).
Writer = typing.Callable[[typing.List[Input]], typing.Tuple[typing.List[int], float]]


def in_batches(write: Callable[[list[Input]], list[int]]) -> Writer:
    """A writer that passes all its entries to one batch call."""
    def run(entries: list[Input]) -> tuple[list[int], float]:
        began = time.perf_counter()
        ids = write(entries)
        return ids, time.perf_counter() - began
    return run


def one_call_each(db: quillmere.Quillmere) -> tuple[Writer, Writer]:
    """Node and edge writers that make one upsert_node or upsert_edge call per
    entry, with the entry's values taken out before the clock starts."""
    def nodes(entries: list[Input]) -> tuple[list[int], float]:
        args = [(n["type_id"], n["key"], n.get("props"), n.get("weight", 1.0)) for n in entries]
        began = time.perf_counter()
        ids = [db.upsert_node(*a) for a in args]
        return ids, time.perf_counter() - began

    def edges(entries: list[Input]) -> tuple[list[int], float]:
        args = [(e["from_id"], e["to_id"], e["type_id"], None, e.get("weight", 1.0)) for e in entries]
        began = time.perf_counter()
        ids = [db.upsert_edge(*a) for a in args]
        return ids, time.perf_counter() - began

    return nodes, edges


def write_in_chunks(write: Writer, items: list[Input], chunk: int, progress: Progress) -> tuple[list[int], float]:
    """Passes `items` to `write` `chunk` at a time; returns the ids and the
    seconds spent in the write calls."""
    ids: list[int] = []
    seconds = 0.0
    for start in range(0, len(items), chunk):
        part = items[start:start + chunk]
        part_ids, part_seconds = write(part)
        ids.extend(part_ids)
        seconds += part_seconds
        progress.update(len(part))
    return ids, seconds


def load(records: Records, writers: tuple[Writer, Writer], how: str, chunks: tuple[int, int]) -> \
        tuple[dict[NodeKey, int], LoadTimes]:
    """Writes the nodes, then the edges between them (their entries made once
    the nodes have ids, outside the timing); returns the (type id, key)->id
    map and the time spent in the write calls."""
    times = LoadTimes(nodes=len(records.nodes))
    with Progress(f"nodes, {how}", len(records.nodes), "nodes") as progress:
        node_ids, times.node_seconds = write_in_chunks(writers[0], records.nodes, chunks[0], progress)
    ids = {(node["type_id"], node["key"]): node_id for node, node_id in zip(records.nodes, node_ids)}
    edges = relation_inputs(records.packages, ids)
    times.edges = len(edges)
    with Progress(f"edges, {how}", len(edges), "edges") as progress:
        _, times.edge_seconds = write_in_chunks(writers[1], edges, chunks[1], progress)
    return ids, times


def open_for_loading(path: str) -> quillmere.Quillmere:
    """A small flush threshold and no automatic compaction, so that a load
    leaves several segments for the compaction below to merge."""
    return quillmere.Quillmere.open(path, memtable_flush_threshold=16 << 20, compact_after_n_flushes=0)


def load_one_call_each(records: Records) -> LoadTimes:
    """The same load with one upsert call per record, in a scratch database
    opened the same way: what loading costs without batches."""
    workdir = tempfile.mkdtemp(prefix="quillmere-single-")
    try:
        with open_for_loading(str(Path(workdir) / "single.db")) as db:
            return load(records, one_call_each(db), "one call each", (SINGLE_CHUNK, SINGLE_CHUNK))[1]
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def compare_loads(batched: LoadTimes, single: LoadTimes) -> None:
    """Prints both rates side by side. In group-commit mode neither way is
    reliably the faster (which one leads varies from run to run), so no
    ratio is printed: a batch is for writing records as one atomic unit of
    the log, and pays off in time where every single write would wait for
    its own fsync (immediate mode)."""
    for kind, count, batch_s, single_s, chunk in (
            ("nodes", batched.nodes, batched.node_seconds, single.node_seconds, NODE_CHUNK),
            ("edges", batched.edges, batched.edge_seconds, single.edge_seconds, EDGE_CHUNK)):
        print(f"  {count:,} {kind}: {rate(count, batch_s)} in batches of {chunk:,} ({batch_s:.2f} s), "
              f"{rate(count, single_s)} with one call each ({single_s:.2f} s)")
    print("  (a batch is one atomic unit in the log; with group commit, the default, it need not be "
          "faster than single calls)")


def disk_usage(path: Path) -> int:
    return sum(f.stat().st_size for f in path.rglob("*") if f.is_file())


# ---------------------------------------------------------------------------
# Questions
# ---------------------------------------------------------------------------

def names_of(db: quillmere.Quillmere, node_ids: Iterable[int]) -> list[str]:
    return [n.key for n in db.get_nodes(list(node_ids)) if n is not None]


def package_id(db: quillmere.Quillmere, name: str) -> int:
    node = db.get_node_by_key(PACKAGE, name)
    if node is None:
        raise SystemExit(f"package {name} was lost")
    return node.id


def installed_size(node: quillmere.PyNodeRecord | None) -> str:
    """A package's installed size, or "virtual" for a name no package has."""
    if node is None or "installed_size" not in node.props:
        return "virtual"
    return human_size(node.props["installed_size"] * 1024)


@dataclass
class Subjects:
    """The packages the questions are about."""
    package: str  # one with a few dependencies: python3 in Debian
    base: str  # the one most packages depend on: libc6 in Debian


def choose_subjects(packages: list[Package]) -> Subjects:
    """python3 and libc6 when the archive has them; otherwise (a generated
    graph) the last package with 5 to 10 dependencies (the last: the first
    ones depend on packages that have no dependencies), and the package the
    most packages depend on."""
    names = {p.name for p in packages}
    subject = "python3" if "python3" in names else next(
        (p.name for p in reversed(packages) if 5 <= len(p.relations.get("Depends", [])) <= 10), packages[0].name)
    dependants: dict[str, int] = {}
    for p in packages:
        for name in dict.fromkeys(p.relations.get("Depends", [])):
            dependants[name] = dependants.get(name, 0) + 1
    base = "libc6" if "libc6" in names else max(sorted(dependants), key=lambda name: dependants[name])
    return Subjects(subject, base)


def timed(question: Callable[[], T]) -> tuple[T, float]:
    """The answer of question() and the milliseconds it took."""
    start = time.perf_counter()
    answer = question()
    return answer, (time.perf_counter() - start) * 1000


def ask_point_questions(db: quillmere.Quillmere, ids: dict[str, int], subjects: Subjects) -> None:
    subject, base = subjects.package, subjects.base
    depends = db.neighbors(ids[subject], "outgoing", [DEPENDS])
    print(f"\n{subject} depends on {len(depends)} packages: {', '.join(sorted(names_of(db, [e.node_id for e in depends])))}")

    dependants = db.neighbors(ids[base], "incoming", [DEPENDS])
    print(f"{len(dependants):,} packages depend on {base}")

    heavy = db.get_node_by_key(PACKAGE, base)
    assert heavy is not None
    print(f"{base}: version {heavy.props.get('version')}, section {heavy.props.get('section')}, "
          f"installed size {installed_size(heavy)}")

    # Point in time: drop one dependency and ask about before and after.
    if not depends:
        return
    edge = depends[0]
    before = int(time.time() * 1000)
    time.sleep(0.005)
    db.invalidate_edge(edge.edge_id, int(time.time() * 1000))
    now_deps = {e.edge_id for e in db.neighbors(ids[subject], "outgoing", [DEPENDS])}
    then_deps = {e.edge_id for e in db.neighbors(ids[subject], "outgoing", [DEPENDS], at_epoch=before)}
    target = names_of(db, [edge.node_id])[0]
    print(f"after invalidating {subject} -> {target}: listed now: {edge.edge_id in now_deps}, "
          f"listed at t-5ms: {edge.edge_id in then_deps}")


def ask_lookup_questions(db: quillmere.Quillmere) -> None:
    python_packages, ms = timed(lambda: db.find_nodes(PACKAGE, "section", "python"))
    print(f"{len(python_packages):,} packages are in section 'python' (find_nodes, {ms:.1f} ms)")
    print(f"by type: {db.count_nodes_by_type(PACKAGE):,} packages, {db.count_nodes_by_type(MAINTAINER):,} maintainers, "
          f"{db.count_edges_by_type(DEPENDS):,} Depends edges")


def ask_graph_questions(db: quillmere.Quillmere, ids: dict[str, int], subject: str) -> None:
    two_hop, ms = timed(lambda: db.neighbors_2hop(ids[subject], "outgoing", [DEPENDS]))
    reached = sorted(set(names_of(db, [e.node_id for e in two_hop])))
    print(f"\n{subject} pulls in {len(reached)} more packages two Depends steps away ({ms:.2f} ms): "
          f"{', '.join(reached[:8])}{', ...' if len(reached) > 8 else ''}")

    # Heaviest by edge weight: the installed size of the package depended on.
    heaviest, ms = timed(lambda: db.top_k_neighbors(ids[subject], 5, "outgoing", [DEPENDS], "weight"))
    nodes = db.get_nodes([e.node_id for e in heaviest])
    listed = ", ".join(f"{node.key} ({installed_size(node)})" for node in nodes if node is not None)
    print(f"heaviest dependencies of {subject} by installed size ({ms:.2f} ms): {listed}")

    ranked, ms = timed(lambda: db.personalized_pagerank([ids[subject]], edge_type_filter=[DEPENDS, RECOMMENDS, SUGGESTS],
                                                        max_iterations=PAGERANK_ROUNDS, max_results=11))
    related = [name for name in names_of(db, ranked.node_ids) if name != subject][:10]
    ending = (f"converged after {ranked.iterations} rounds" if ranked.converged else
              f"not converged: stopped at the limit of {ranked.iterations} rounds")
    print(f"packages most related to {subject} by personalized PageRank ({ms:.1f} ms, {ending}): {', '.join(related)}")


# Rounds of power iteration PageRank may run to settle below its epsilon.
PAGERANK_ROUNDS = 100


def measure_queries(db: quillmere.Quillmere, ids: dict[str, int]) -> None:
    rng = random.Random(1)
    names = rng.choices(list(ids), k=100_000)
    node_ids = [ids[n] for n in names]

    start = time.perf_counter()
    for name in names:
        db.get_node_by_key(PACKAGE, name)
    by_key = time.perf_counter() - start

    start = time.perf_counter()
    for node_id in node_ids:
        db.get_node(node_id)
    by_id = time.perf_counter() - start

    start = time.perf_counter()
    total = 0
    for node_id in node_ids:
        total += len(db.neighbors(node_id))
    hops = time.perf_counter() - start

    print(f"\nquery rates: get_node_by_key {rate(len(names), by_key)}, get_node {rate(len(node_ids), by_id)}, "
          f"neighbors {rate(len(node_ids), hops)} ({total / len(node_ids):.1f} neighbours on average)")


# ---------------------------------------------------------------------------
# Compaction and pruning
# ---------------------------------------------------------------------------

class CompactionProgress:
    """Shows a compaction phase by phase, each counted in what it goes
    through: segments while tombstones are collected, records after. A phase
    may report no step after its first, so it is shown done in full when the
    next one starts (the last when the compaction has returned)."""

    def __init__(self) -> None:
        self.phase = ""
        self.current: Progress | None = None

    def __call__(self, report: quillmere.PyCompactionProgress) -> bool:
        by_segment = report.phase == "collecting_tombstones"
        done = report.segments_processed if by_segment else report.records_processed
        total = report.total_segments if by_segment else report.total_records
        if report.phase != self.phase:
            self.finish()
            self.phase = report.phase
            self.current = Progress(f"compaction, {report.phase.replace('_', ' ')}", total,
                                    "segments" if by_segment else "records", rate=False)
        assert self.current is not None
        self.current.update(done - self.current.done)
        return True

    def finish(self) -> None:
        if self.current is not None:
            self.current.update(self.current.total - self.current.done)
            self.current.close()
            self.current = None


def compact_showing_progress(db: quillmere.Quillmere) -> None:
    """Merges the segments into one, showing each phase's progress."""
    before = db.stats().segment_count
    progress = CompactionProgress()
    try:
        stats = db.compact_with_progress(progress)
    finally:
        progress.finish()
    if stats is None:
        print(f"compaction: nothing to merge ({before} segment)")
        return
    print(f"compaction: {before} segments -> {db.stats().segment_count} in {stats.duration_ms} ms "
          f"({stats.nodes_kept:,} nodes and {stats.edges_kept:,} edges kept, "
          f"{stats.nodes_removed:,} older node versions and {stats.edges_removed:,} edge versions dropped)")


def prune_single_package_maintainers(db: quillmere.Quillmere) -> None:
    """A maintainer node weighs the number of packages it maintains; those of a
    single package are hidden by a policy first, then pruned for good."""
    maintainers = db.count_nodes_by_type(MAINTAINER)
    db.set_prune_policy("single-package maintainers", max_weight=1.0, type_id=MAINTAINER)
    hidden = maintainers - db.count_nodes_by_type(MAINTAINER)
    result, ms = timed(lambda: db.prune(max_weight=1.0, type_id=MAINTAINER))
    db.remove_prune_policy("single-package maintainers")
    print(f"\nprune: a policy hid {hidden:,} of {maintainers:,} maintainers (single-package ones); "
          f"prune removed {result.nodes_pruned:,} nodes and {result.edges_pruned:,} edges in {ms:.0f} ms; "
          f"{db.count_nodes_by_type(MAINTAINER):,} maintainers remain")


def report_storage(db: quillmere.Quillmere, path: Path) -> None:
    db.sync()
    stats = db.stats()
    segments = path / "segments"
    log = sum(f.stat().st_size for f in path.glob("*.wal"))
    segment_bytes = disk_usage(segments) if segments.exists() else 0
    print(f"\non disk: {human_size(disk_usage(path))}: {stats.segment_count} "
          f"segment{'' if stats.segment_count == 1 else 's'} ({human_size(segment_bytes)}) and the log "
          f"({human_size(log)}, holding {stats.node_tombstone_count:,} node and {stats.edge_tombstone_count:,} "
          f"edge deletions not yet flushed)")


# ---------------------------------------------------------------------------

def main() -> int:
    if isinstance(sys.stdout, io.TextIOWrapper):
        # Whole lines as they come, so that a log shared with stderr keeps the
        # order in which things happened.
        sys.stdout.reconfigure(line_buffering=True)
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--generated", action="store_true", help="use a generated graph even when apt-cache exists")
    parser.add_argument("--keep", metavar="DIR", help="write the database here and keep it")
    args = parser.parse_args()

    packages = None if args.generated else read_apt_packages()
    source = "the Debian archive (apt-cache dumpavail)"
    if packages is None:
        packages, source = generate_packages(), "a generated power-law graph"
    records = build_records(packages)
    print(f"graph: the packages of {source}: {records.package_count:,} packages "
          f"({records.virtual_count:,} of them virtual) and {records.maintainer_count:,} maintainers")

    workdir = Path(args.keep) if args.keep else Path(tempfile.mkdtemp(prefix="quillmere-demo-"))
    path = workdir / "packages.db"
    try:
        single = load_one_call_each(records)
        with open_for_loading(str(path)) as db:
            ids, batched = load(records, (in_batches(db.batch_upsert_nodes), in_batches(db.batch_upsert_edges)),
                                "in batches", (NODE_CHUNK, EDGE_CHUNK))
            print(f"loaded {batched.nodes:,} nodes and {batched.edges:,} edges twice, timing the write calls alone:")
            compare_loads(batched, single)
            start = time.perf_counter()
            db.flush()
            print(f"flushed in {time.perf_counter() - start:.2f} s; {db.stats().segment_count} segments, "
                  f"{human_size(disk_usage(path / 'segments'))}")
            compact_showing_progress(db)
            package_ids = {key: node_id for (type_id, key), node_id in ids.items() if type_id == PACKAGE}
            before = [(name, len(db.neighbors(package_ids[name], "both"))) for name in list(package_ids)[:2000]]

        with quillmere.Quillmere.open(str(path)) as db:
            after = [(name, len(db.neighbors(package_id(db, name), "both"))) for name, _ in before]
            print(f"reopened: {'nothing lost' if before == after else 'MISMATCH'} "
                  f"(2,000 packages and their neighbour counts compared)")
            if before != after:
                return 1
            ask_lookup_questions(db)
            subjects = choose_subjects(packages)
            ask_graph_questions(db, package_ids, subjects.package)
            ask_point_questions(db, package_ids, subjects)
            measure_queries(db, package_ids)
            prune_single_package_maintainers(db)
            report_storage(db, path)
    finally:
        if not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
