"""quillmere demo: the Debian package dependency graph.

Loads every package that `apt-cache dumpavail` knows (about 64,000 packages
and 300,000 dependency edges on a Debian machine) into a quillmere database,
flushes, closes and reopens it to show that nothing was lost, then answers a
few questions a user would ask and prints load and query rates.

Without apt-cache it generates a power-law graph of similar size instead.

Run it with `./run demo` (builds and installs the module first).
"""

from __future__ import annotations

import argparse
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

from tqdm import tqdm

import quillmere

PACKAGE, MAINTAINER = 1, 2
DEPENDS, RECOMMENDS, SUGGESTS, MAINTAINED_BY = 1, 2, 3, 4
RELATION_WEIGHTS = {"Depends": (DEPENDS, 1.0), "Recommends": (RECOMMENDS, 0.5), "Suggests": (SUGGESTS, 0.25)}
EDGE_NAMES = {DEPENDS: "Depends", RECOMMENDS: "Recommends", SUGGESTS: "Suggests", MAINTAINED_BY: "maintained-by"}


@dataclass
class Package:
    name: str
    version: str = ""
    section: str = ""
    installed_size: int = 0
    maintainer: str = ""
    relations: dict[str, list[str]] = field(default_factory=dict)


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
    """A power-law graph shaped like a package archive (preferential attachment)."""
    rng = random.Random(seed)
    names = [f"pkg{i:05d}" for i in range(count)]
    maintainers = [f"Team {i} <team{i}@example.org>" for i in range(count // 20)]
    popular: list[str] = names[:10]
    packages = []
    for i, name in enumerate(names):
        relations = {}
        for rel, mean in (("Depends", 4), ("Recommends", 0.5), ("Suggests", 0.3)):
            k = min(int(rng.expovariate(1 / mean)), 40) if i > 10 else 0
            relations[rel] = list({rng.choice(popular) for _ in range(k)})
        popular.extend([name] * (1 + len(relations["Depends"]) // 2))
        packages.append(Package(name, f"1.{i % 17}-{i % 5}", rng.choice(["libs", "utils", "devel", "net"]),
                                rng.randint(10, 50_000), rng.choice(maintainers), relations))
    return packages


# ---------------------------------------------------------------------------
# Loading
# ---------------------------------------------------------------------------

def load(db: quillmere.Quillmere, packages: list[Package]) -> tuple[dict[str, int], int, float]:
    """Writes every package, maintainer and relation; returns the name->id map, edge count, seconds."""
    start = time.perf_counter()
    ids: dict[str, int] = {}
    maintainer_ids: dict[str, int] = {}
    referenced = {name for p in packages for names in p.relations.values() for name in names}
    virtual = sorted(referenced - {p.name for p in packages})
    for p in tqdm(packages, desc="packages", unit=" nodes", mininterval=0.5):
        ids[p.name] = db.upsert_node(PACKAGE, p.name, {"version": p.version, "section": p.section,
                                                      "installed_size": p.installed_size})
        if p.maintainer and p.maintainer not in maintainer_ids:
            person, _, email = p.maintainer.partition("<")
            maintainer_ids[p.maintainer] = db.upsert_node(
                MAINTAINER, p.maintainer, {"name": person.strip(), "email": email.rstrip(">")})
    for name in tqdm(virtual, desc="virtual packages", unit=" nodes", mininterval=0.5):
        ids[name] = db.upsert_node(PACKAGE, name, {"virtual": True}, 0.5)

    edges = 0
    for p in tqdm(packages, desc="relations", unit=" pkgs", mininterval=0.5):
        source = ids[p.name]
        for rel, names in p.relations.items():
            edge_type, weight = RELATION_WEIGHTS[rel]
            for target in dict.fromkeys(names):
                db.upsert_edge(source, ids[target], edge_type, None, weight)
                edges += 1
        if p.maintainer:
            db.upsert_edge(source, maintainer_ids[p.maintainer], MAINTAINED_BY)
            edges += 1
    return ids, edges, time.perf_counter() - start


# ---------------------------------------------------------------------------
# Questions
# ---------------------------------------------------------------------------

def names_of(db: quillmere.Quillmere, node_ids: list[int]) -> list[str]:
    return [n.key for n in db.get_nodes(node_ids) if n is not None]


def rate(count: int, seconds: float) -> str:
    return f"{count / seconds:,.0f}/s" if seconds > 0 else "n/a"


def pick(ids: dict[str, int], *candidates: str) -> str:
    for name in candidates:
        if name in ids:
            return name
    return max(ids, key=len)  # any package, deterministically


def ask_questions(db: quillmere.Quillmere, ids: dict[str, int]) -> None:
    subject = pick(ids, "python3", "pkg00100")
    depends = db.neighbors(ids[subject], "outgoing", [DEPENDS])
    print(f"\n{subject} depends on {len(depends)} packages: {', '.join(sorted(names_of(db, [e.node_id for e in depends])))}")

    base = pick(ids, "libc6", "pkg00000")
    dependants = db.neighbors(ids[base], "incoming", [DEPENDS])
    print(f"{len(dependants):,} packages depend on {base}")

    heavy = db.get_node_by_key(PACKAGE, base)
    print(f"{base}: version {heavy.props.get('version')}, section {heavy.props.get('section')}, "
          f"installed size {heavy.props.get('installed_size')} KiB")

    # Point in time: drop one dependency and ask about before and after.
    edge = depends[0] if depends else dependants[0]
    before = int(time.time() * 1000)
    time.sleep(0.005)
    db.invalidate_edge(edge.edge_id, int(time.time() * 1000))
    now_deps = {e.edge_id for e in db.neighbors(ids[subject], "outgoing", [DEPENDS])}
    then_deps = {e.edge_id for e in db.neighbors(ids[subject], "outgoing", [DEPENDS], at_epoch=before)}
    target = names_of(db, [edge.node_id])[0]
    print(f"after invalidating {subject} -> {target}: listed now: {edge.edge_id in now_deps}, "
          f"listed at t-5ms: {edge.edge_id in then_deps}")


def compact_with_bar(db: quillmere.Quillmere) -> None:
    """Merges every segment into one, drawing the compaction's reports as a progress bar."""
    before = db.stats().segment_count
    bar = tqdm(total=1, desc="compacting", unit=" records", mininterval=0.1)

    def on_progress(report: quillmere.PyCompactionProgress) -> bool:
        bar.set_description(f"compacting ({report.phase.replace('_', ' ')})")
        bar.total = max(report.total_records, 1)
        bar.n = report.records_processed
        bar.refresh()
        return True

    stats = db.compact_with_progress(on_progress)
    bar.n = bar.total
    bar.close()
    if stats is None:
        print(f"compaction: nothing to merge ({before} segment)")
        return
    print(f"compacted {before} segments into 1 in {stats.duration_ms} ms: kept {stats.nodes_kept:,} nodes and "
          f"{stats.edges_kept:,} edges, dropped {stats.nodes_removed:,} old node versions "
          f"(segments now: {db.stats().segment_count})")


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


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--generated", action="store_true", help="use a generated graph even when apt-cache exists")
    parser.add_argument("--keep", metavar="DIR", help="write the database here and keep it")
    args = parser.parse_args()

    packages = None if args.generated else read_apt_packages()
    source = "the Debian archive (apt-cache dumpavail)"
    if packages is None:
        packages, source = generate_packages(), "a generated power-law graph"
    print(f"graph: {len(packages):,} packages from {source}")

    workdir = Path(args.keep) if args.keep else Path(tempfile.mkdtemp(prefix="quillmere-demo-"))
    path = str(workdir / "packages.db")
    try:
        with quillmere.Quillmere.open(path) as db:
            ids, edges, seconds = load(db, packages)
            print(f"loaded {len(ids):,} package nodes and {edges:,} edges in {seconds:.1f} s "
                  f"({rate(len(ids) + edges, seconds)} writes)")
            start = time.perf_counter()
            db.flush()
            print(f"flushed to a segment in {time.perf_counter() - start:.2f} s")
            compact_with_bar(db)
            before = [(name, len(db.neighbors(ids[name], "both"))) for name in list(ids)[:2000]]

        with quillmere.Quillmere.open(path) as db:
            after = [(name, len(db.neighbors(db.get_node_by_key(PACKAGE, name).id, "both"))) for name, _ in before]
            print(f"reopened: {'nothing lost' if before == after else 'MISMATCH'} "
                  f"(2,000 packages and their neighbour counts compared)")
            if before != after:
                return 1
            ask_questions(db, ids)
            measure_queries(db, ids)
            print(f"\nstats: {db.stats()}")
    finally:
        if not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
