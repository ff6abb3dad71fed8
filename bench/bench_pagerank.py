"""personalized_pagerank against python-igraph's personalized_pagerank,
NetworkX's pagerank(personalization=...) and a SciPy sparse power iteration,
all in the same run, on two graphs from graphs.py:

  debian      the Debian package graph, seeded at python3
  power-law   1 million nodes, 10 million edges, seeded at one node of
              median out-degree (NetworkX is left out: it needs tens of GB)

Each engine runs with damping 0.85. quillmere is timed twice: with its
defaults (at most 20 rounds, stop below an L1 change of 1e-6) and to 1e-10
(at most 200 rounds), as SciPy is. Its time includes loading the reachable
graph out of the database on every call; the peers get their graph built
beforehand (untimed). Every timed call answers plain Python values, made
inside the timing: quillmere's (node id, score) pairs, the peers' scores by
node index (a list, a dict, a numpy array). Before any timing the top-10 of
every peer is compared with quillmere's to-1e-10 answer.

Not published: docs/peers.md gives PageRank against igraph and NetworkX from
bench_peers.py's run; this one adds SciPy and the tighter tolerance.

Usage: PYTHONPATH=<build>/python python3 bench/bench_pagerank.py [debian|power-law]...
"""
import os
import shutil
import sys
import tempfile
import time

# igraph's PageRank runs on OpenMP threads, one per core by default, which a
# shared machine slows down many times over (see bench_peers.py).
os.environ.setdefault("OMP_NUM_THREADS", "4")

import igraph  # noqa: E402
import networkx as nx  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

import quillmere  # noqa: E402

import common  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import graphs  # noqa: E402

DAMPING = 0.85
TOP = 10
MIN_OVERLAP = 8           # of the top 10
IGRAPH_RATIO = 2.0        # quillmere's time at most this multiple of igraph's
NETWORKX_RATIO = 20.0     # and at least this many times faster than NetworkX


def load(db, node_count, sources, targets, weights):
    """Nodes get ids in index order; edges go in by batches when the module has them."""
    start = time.perf_counter()
    if hasattr(db, "batch_upsert_nodes"):
        ids = db.batch_upsert_nodes([{"type_id": 1, "key": str(i)} for i in range(node_count)])
    else:
        ids = [db.upsert_node(1, str(i)) for i in range(node_count)]
    if hasattr(db, "batch_upsert_edges"):
        step = 100_000
        for at in range(0, len(sources), step):
            db.batch_upsert_edges([
                {"from_id": ids[s], "to_id": ids[t], "type_id": 1, "weight": w}
                for s, t, w in zip(sources[at:at + step], targets[at:at + step], weights[at:at + step])
            ])
    else:
        for s, t, w in zip(sources, targets, weights):
            db.upsert_edge(ids[s], ids[t], 1, weight=w)
    db.flush()
    if hasattr(db, "compact"):
        db.compact()
    print(f"  loaded {node_count:,} nodes and {len(sources):,} edges in {time.perf_counter() - start:.1f} s, "
          f"{db.stats().segment_count} segment(s)")
    return ids


def scipy_ppr(matrix, dangling, seed, tol=1e-10, max_rounds=200):
    """Power iteration on the row-normalised transpose, dangling mass to the seed."""
    n = matrix.shape[0]
    v = np.zeros(n)
    v[seed] = 1.0
    for _ in range(max_rounds):
        nxt = DAMPING * (matrix @ v)
        nxt[seed] += DAMPING * v[dangling].sum() + (1.0 - DAMPING)
        diff = np.abs(nxt - v).sum()
        v = nxt
        if diff < tol:
            break
    return v


def top_of(scores_by_index, count=TOP):
    order = np.argsort(-np.asarray(scores_by_index), kind="stable")
    return [int(i) for i in order[:count]]


def bench(name, node_count, sources, targets, weights, seed, with_networkx, repeats):
    print(f"{name}: {node_count:,} nodes, {len(sources):,} edges, seed index {seed}")
    root = tempfile.mkdtemp(prefix="qm-bench-ppr-")
    try:
        db = quillmere.Quillmere.open(os.path.join(root, "db"), memtable_flush_threshold=1 << 30,
                                      memtable_hard_cap_bytes=2 << 30)
        ids = load(db, node_count, sources, targets, weights)
        index_of = {node_id: i for i, node_id in enumerate(ids)}
        seeds = [ids[seed]]

        def ours(**kwargs):
            ranked = db.personalized_pagerank(seeds, damping_factor=DAMPING, **kwargs)
            return list(zip(ranked.node_ids, ranked.scores))

        fine = db.personalized_pagerank(seeds, damping_factor=DAMPING, max_iterations=200, epsilon=1e-10)
        ours_top = [index_of[i] for i in fine.node_ids[:TOP]]
        print(f"  quillmere: {len(fine.node_ids):,} ranked nodes, {fine.iterations} rounds to 1e-10 "
              f"(converged={fine.converged})")

        # The peers, built untimed; weights as the database stores them (32-bit).
        w32 = np.asarray(weights, dtype=np.float32).astype(np.float64)
        graph = igraph.Graph(n=node_count, edges=list(zip(sources, targets)), directed=True)
        graph.es["weight"] = w32
        out_weight = np.bincount(np.asarray(sources), weights=w32, minlength=node_count)
        dangling = out_weight <= 0
        inverse = np.divide(1.0, out_weight, out=np.zeros(node_count), where=~dangling)
        matrix = sp.csr_matrix((w32 * inverse[np.asarray(sources)], (targets, sources)),
                               shape=(node_count, node_count))
        peers = {
            "igraph": lambda: graph.personalized_pagerank(reset_vertices=[seed], directed=True,
                                                          damping=DAMPING, weights="weight"),
            "scipy": lambda: scipy_ppr(matrix, dangling, seed),
        }
        if with_networkx:
            nxg = nx.MultiDiGraph()
            nxg.add_nodes_from(range(node_count))
            nxg.add_weighted_edges_from(zip(sources, targets, w32.tolist()))
            peers["networkx"] = lambda: nx.pagerank(nxg, alpha=DAMPING, personalization={seed: 1.0},
                                                    weight="weight", tol=1e-10, max_iter=200)
        for peer, run in peers.items():
            answer = run()
            if isinstance(answer, dict):
                answer = [answer[i] for i in range(node_count)]
            overlap = len(set(top_of(answer)) & set(ours_top))
            print(f"  top-{TOP} overlap with {peer}: {overlap}")
            if overlap < MIN_OVERLAP:
                raise SystemExit(f"{name}: {peer} disagrees with quillmere ({overlap} of the top {TOP} shared)")

        times = {
            "quillmere (defaults)": common.best_seconds(lambda: ours(), repeats),
            "quillmere (1e-10)": common.best_seconds(lambda: ours(max_iterations=200, epsilon=1e-10), repeats),
        }
        for peer, run in peers.items():
            times[peer] = common.best_seconds(run, 1 if peer == "networkx" else repeats)
        for label, seconds in times.items():
            print(f"  {label:22s} {seconds * 1e3:10.1f} ms")
        ours_time = times["quillmere (defaults)"]
        print(f"  quillmere / igraph: {ours_time / times['igraph']:.2f}x (target <= {IGRAPH_RATIO:g}x)")
        if with_networkx:
            print(f"  networkx / quillmere: {times['networkx'] / ours_time:.1f}x (target >= {NETWORKX_RATIO:g}x)")
        db.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)


def debian():
    node_count, sources, targets, weights = graphs.debian_edges()
    import demo  # read by graphs already; its package order gives the indexes
    packages = demo.read_apt_packages() or demo.generate_packages()
    names = [p.name for p in packages]
    seed = names.index("python3") if "python3" in names else names.index("pkg00100")
    bench("debian", node_count, sources, targets, weights, seed, with_networkx=True, repeats=5)


def power_law():
    node_count, sources, targets, weights = graphs.power_law_edges()
    degree = np.bincount(np.asarray(sources), minlength=node_count)
    median = int(np.median(degree))
    seed = int(np.flatnonzero(degree == median)[0])
    bench("power-law", node_count, sources, targets, weights, seed, with_networkx=False, repeats=3)


if __name__ == "__main__":
    chosen = sys.argv[1:] or ["debian", "power-law"]
    for which in chosen:
        {"debian": debian, "power-law": power_law}[which]()
