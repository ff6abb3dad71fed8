"""The graphs the Python benchmarks share.

debian_edges()      the Debian package graph as the demo reads it (or the
                    demo's generated stand-in where apt-cache is missing)
power_law_edges()   a seeded power-law graph, by default 1 million nodes and
                    10 million edges

Both return (node_count, sources, targets, weights) over dense node indexes
0..node_count-1; the benchmarks map them to quillmere ids themselves.
"""
from __future__ import annotations

import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))

import demo  # noqa: E402  (the demo's archive reader)


def debian_edges():
    return debian_graph()[:4]


def debian_graph():
    """debian_edges() and the package name of every node index."""
    packages = demo.read_apt_packages() or demo.generate_packages()
    index = {p.name: i for i, p in enumerate(packages)}
    sources, targets, weights = [], [], []
    for p in packages:
        for rel, names in p.relations.items():
            weight = demo.RELATION_WEIGHTS[rel][1]
            for name in dict.fromkeys(names):
                target = index.setdefault(name, len(index))
                sources.append(index[p.name])
                targets.append(target)
                weights.append(weight)
    return len(index), sources, targets, weights, list(index)


def power_law_edges(node_count: int = 1_000_000, edge_count: int = 10_000_000, seed: int = 11,
                    arrays: bool = False):
    """Sources uniform, targets skewed (rank = n * u**2.5, so in-degrees follow
    a power law up to tens of thousands), weights uniform in (0, 1]. With
    arrays=True (numpy needed) the columns stay numpy arrays; the values are
    the same."""
    try:
        import numpy as np
    except ImportError:
        np = None
    if np is not None:
        rng = np.random.default_rng(seed)
        sources = rng.integers(0, node_count, edge_count)
        ranks = (node_count * rng.random(edge_count) ** 2.5).astype(np.int64)
        perm = rng.permutation(node_count)
        targets = perm[ranks]
        weights = 1.0 - rng.random(edge_count)
        if arrays:
            return node_count, sources, targets, weights
        return node_count, sources.tolist(), targets.tolist(), weights.tolist()
    rng = random.Random(seed)
    perm = list(range(node_count))
    rng.shuffle(perm)
    sources = [rng.randrange(node_count) for _ in range(edge_count)]
    targets = [perm[int(node_count * rng.random() ** 2.5)] for _ in range(edge_count)]
    weights = [1.0 - rng.random() for _ in range(edge_count)]
    return node_count, sources, targets, weights
