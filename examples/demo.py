"""quillmere demo: the Debian package dependency graph.

Loads every package that `apt-cache dumpavail` knows, with its maintainer and
its Depends, Recommends and Suggests relations, into a quillmere database in
batches (the graph's size is printed once it is loaded), compacts its segments, closes and reopens it to show that nothing was
lost, then answers questions a user would ask (lookups, two-hop dependencies,
the heaviest dependencies, related packages by personalized PageRank), prints
load and query rates, and prunes the maintainers of a single package.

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
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, TypeVar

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

NODE_CHUNK, EDGE_CHUNK = 5_000, 10_000


Input = dict[str, Any]
T = TypeVar("T")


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


def relation_inputs(packages: list[Package], ids: dict[str, int],
                    maintainer_ids: dict[str, int]) -> Iterator[Input]:
    """Edge inputs, one per relation. A relation weighs its kind's weight times
    the installed size of the package it pulls in, in MiB (at least 0.01), so
    the heaviest dependencies are the ones that cost the most disk."""
    size_mib = {p.name: max(p.installed_size / 1024, 0.01) for p in packages}
    for p in packages:
        source = ids[p.name]
        for rel, names in p.relations.items():
            edge_type, weight = RELATION_WEIGHTS[rel]
            for target in dict.fromkeys(names):
                yield {"from_id": source, "to_id": ids[target], "type_id": edge_type,
                       "weight": weight * size_mib.get(target, 0.01)}
        if p.maintainer:
            yield {"from_id": source, "to_id": maintainer_ids[p.maintainer], "type_id": MAINTAINED_BY}


def upsert_in_chunks(upsert: Callable[[list[Input]], Any], inputs: list[Input], chunk: int,
                     bar: tqdm[Any]) -> list[int]:
    ids: list[int] = []
    for start in range(0, len(inputs), chunk):
        part = inputs[start:start + chunk]
        ids.extend(upsert(part))
        bar.update(len(part))
    return ids


def load(db: quillmere.Quillmere, packages: list[Package]) -> tuple[dict[str, int], int, int, float]:
    """Writes every package, maintainer and relation in batches; returns the
    package name->id map, the node and edge counts and the seconds taken."""
    start = time.perf_counter()
    referenced = {name for p in packages for names in p.relations.values() for name in names}
    virtual = sorted(referenced - {p.name for p in packages})
    nodes = [package_input(p) for p in packages]
    nodes += [{"type_id": PACKAGE, "key": name, "props": {"virtual": True}, "weight": 0.5} for name in virtual]
    maintainers = maintainer_inputs(packages)
    with tqdm(total=len(nodes) + len(maintainers), desc="nodes", unit=" nodes", mininterval=0.5) as bar:
        node_ids = upsert_in_chunks(db.batch_upsert_nodes, nodes, NODE_CHUNK, bar)
        maintainer_node_ids = upsert_in_chunks(db.batch_upsert_nodes, maintainers, NODE_CHUNK, bar)
    ids = {node["key"]: node_id for node, node_id in zip(nodes, node_ids)}
    maintainer_ids = {m["key"]: node_id for m, node_id in zip(maintainers, maintainer_node_ids)}

    edges = list(relation_inputs(packages, ids, maintainer_ids))
    with tqdm(total=len(edges), desc="relations", unit=" edges", mininterval=0.5) as bar:
        upsert_in_chunks(db.batch_upsert_edges, edges, EDGE_CHUNK, bar)
    return ids, len(nodes) + len(maintainers), len(edges), time.perf_counter() - start


def open_for_loading(path: str) -> quillmere.Quillmere:
    """A small flush threshold and no automatic compaction, so that a load
    leaves several segments for the compaction below to merge."""
    return quillmere.Quillmere.open(path, memtable_flush_threshold=16 << 20, compact_after_n_flushes=0)


def single_call_rate(packages: list[Package]) -> float:
    """Writes per second of the same load with one upsert call per record, in
    a scratch database opened the same way: what loading cost before
    batches."""
    workdir = tempfile.mkdtemp(prefix="quillmere-single-")
    try:
        with open_for_loading(str(Path(workdir) / "single.db")) as db:
            start = time.perf_counter()
            nodes = [package_input(p) for p in packages] + maintainer_inputs(packages)
            ids = {node["key"]: db.upsert_node(node["type_id"], node["key"], node["props"], node.get("weight", 1.0))
                   for node in tqdm(nodes, desc="one call per node", unit=" nodes", mininterval=0.5)}
            writes = len(nodes)
            for p in tqdm(packages, desc="one call per edge", unit=" pkgs", mininterval=0.5):
                for rel, names in p.relations.items():
                    edge_type, weight = RELATION_WEIGHTS[rel]
                    for target in dict.fromkeys(names):
                        if target in ids:
                            db.upsert_edge(ids[p.name], ids[target], edge_type, None, weight)
                            writes += 1
            return writes / (time.perf_counter() - start)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


# ---------------------------------------------------------------------------
# Questions
# ---------------------------------------------------------------------------

def names_of(db: quillmere.Quillmere, node_ids: list[int]) -> list[str]:
    return [n.key for n in db.get_nodes(node_ids) if n is not None]


def package_id(db: quillmere.Quillmere, name: str) -> int:
    node = db.get_node_by_key(PACKAGE, name)
    if node is None:
        raise SystemExit(f"package {name} was lost")
    return node.id


def rate(count: int, seconds: float) -> str:
    return f"{count / seconds:,.0f}/s" if seconds > 0 else "n/a"


def pick(ids: dict[str, int], *candidates: str) -> str:
    for name in candidates:
        if name in ids:
            return name
    return max(ids, key=len)  # any package, deterministically


def ask_point_questions(db: quillmere.Quillmere, ids: dict[str, int]) -> None:
    subject = pick(ids, "python3", "pkg00100")
    depends = db.neighbors(ids[subject], "outgoing", [DEPENDS])
    print(f"\n{subject} depends on {len(depends)} packages: {', '.join(sorted(names_of(db, [e.node_id for e in depends])))}")

    base = pick(ids, "libc6", "pkg00000")
    dependants = db.neighbors(ids[base], "incoming", [DEPENDS])
    print(f"{len(dependants):,} packages depend on {base}")

    heavy = db.get_node_by_key(PACKAGE, base)
    assert heavy is not None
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


def timed(question: Callable[[], T]) -> tuple[T, float]:
    """The answer of question() and the milliseconds it took."""
    start = time.perf_counter()
    answer = question()
    return answer, (time.perf_counter() - start) * 1000


def ask_lookup_questions(db: quillmere.Quillmere) -> None:
    python_packages, ms = timed(lambda: db.find_nodes(PACKAGE, "section", "python"))
    print(f"{len(python_packages):,} packages are in section 'python' (find_nodes, {ms:.1f} ms)")
    print(f"by type: {db.count_nodes_by_type(PACKAGE):,} packages, {db.count_nodes_by_type(MAINTAINER):,} maintainers, "
          f"{db.count_edges_by_type(DEPENDS):,} Depends edges")


def ask_graph_questions(db: quillmere.Quillmere, ids: dict[str, int]) -> None:
    subject = pick(ids, "python3", "pkg00100")
    two_hop, ms = timed(lambda: db.neighbors_2hop(ids[subject], "outgoing", [DEPENDS]))
    reached = sorted(set(names_of(db, [e.node_id for e in two_hop])))
    print(f"\n{subject} pulls in {len(reached)} more packages two Depends steps away ({ms:.2f} ms): "
          f"{', '.join(reached[:8])}{', ...' if len(reached) > 8 else ''}")

    heaviest, ms = timed(lambda: db.top_k_neighbors(ids[subject], 5, "outgoing", [DEPENDS], "weight"))
    listed = ", ".join(f"{name} ({e.weight:.1f} MiB)" for e, name in zip(heaviest, names_of(db, [e.node_id for e in heaviest])))
    print(f"heaviest dependencies of {subject} ({ms:.2f} ms): {listed}")

    ranked, ms = timed(lambda: db.personalized_pagerank([ids[subject]], edge_type_filter=[DEPENDS, RECOMMENDS, SUGGESTS],
                                                        max_results=11))
    related = [name for name in names_of(db, list(ranked.node_ids)) if name != subject][:10]
    print(f"packages most related to {subject} by personalized PageRank ({ms:.1f} ms, "
          f"{ranked.iterations} iterations): {', '.join(related)}")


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


# The reports jump a phase's records at once, so a rate would be meaningless:
# the bar shows the phase and its records done, and no rate.
PHASE_BAR = "{desc}: {percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt} records"


def compact_with_bar(db: quillmere.Quillmere) -> None:
    """Merges the segments into one, with a progress bar fed by the reports;
    the bar ends full once the compaction has returned."""
    before = db.stats().segment_count
    with tqdm(desc="compaction", total=1, bar_format=PHASE_BAR) as bar:
        def report(progress: quillmere.PyCompactionProgress) -> bool:
            if bar.total != progress.total_records:
                bar.reset(total=progress.total_records)
            bar.set_description_str(progress.phase.replace("_", " "))
            bar.n = progress.records_processed
            bar.refresh()
            return True
        stats = db.compact_with_progress(report)
        bar.update(bar.total - bar.n if bar.total else 0)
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


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--generated", action="store_true", help="use a generated graph even when apt-cache exists")
    parser.add_argument("--keep", metavar="DIR", help="write the database here and keep it")
    args = parser.parse_args()

    packages = None if args.generated else read_apt_packages()
    source = "the Debian archive (apt-cache dumpavail)"
    if packages is None:
        packages, source = generate_packages(), "a generated power-law graph"
    print(f"graph: the packages of {source}")

    workdir = Path(args.keep) if args.keep else Path(tempfile.mkdtemp(prefix="quillmere-demo-"))
    path = str(workdir / "packages.db")
    try:
        single_rate = single_call_rate(packages)
        with open_for_loading(path) as db:
            ids, nodes, edges, seconds = load(db, packages)
            print(f"loaded {nodes:,} nodes ({len(ids):,} packages, {len(ids) - len(packages):,} of them virtual, "
                  f"and {nodes - len(ids):,} maintainers) and {edges:,} edges in {seconds:.1f} s: "
                  f"{rate(nodes + edges, seconds)} writes in batches, against {single_rate:,.0f}/s "
                  f"with one call per write")
            start = time.perf_counter()
            db.flush()
            print(f"flushed in {time.perf_counter() - start:.2f} s; {db.stats().segment_count} segments")
            compact_with_bar(db)
            before = [(name, len(db.neighbors(ids[name], "both"))) for name in list(ids)[:2000]]

        with quillmere.Quillmere.open(path) as db:
            after = [(name, len(db.neighbors(package_id(db, name), "both"))) for name, _ in before]
            print(f"reopened: {'nothing lost' if before == after else 'MISMATCH'} "
                  f"(2,000 packages and their neighbour counts compared)")
            if before != after:
                return 1
            ask_lookup_questions(db)
            ask_graph_questions(db, ids)
            ask_point_questions(db, ids)
            measure_queries(db, ids)
            prune_single_package_maintainers(db)
            print(f"\nstats: {db.stats()}")
    finally:
        if not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
