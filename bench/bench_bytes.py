"""Bytes property values against text of the same length, as seen from Python.

Two contents of VALUE_BYTES bytes: random (a bytes value of random bytes,
half of which take two bytes in the stored form) and ASCII (a bytes value of
random letters); the text baseline is a str of VALUE_BYTES random letters in
both. For each content, three operations:

  write    upsert_node with one property, distinct values, on a new database
           with both flush limits off (the write path alone)
  memtable get_node of random nodes of SEGMENT_NODES, all in the memtable
  segment  get_node of the same nodes after flush and compact (one segment)

Every round times each (content, operation) for bytes and for text back to
back, the order alternating between rounds, and takes the ratio of the bytes
rate to the text rate; the figures are the median ratio of ROUNDS rounds and
its range (min-max).

With --load-cpu, instead: the process CPU seconds (user + system, every
thread) of loading LOAD_NODES nodes each with one distinct VALUE_BYTES value
by upsert_node with the default options, ending with flush, for a bytes load
and a text load, one process each; with --against, the same under a
baseline build's module, interleaved round by round, and the change, which
is recorded in docs/bench-results.json.

The ratios are recorded in docs/bench-results.json (results.record) by a run
without --rounds.

Usage:
  PYTHONPATH=<build>/python python3 bench/bench_bytes.py [--rounds N]
  PYTHONPATH=<build>/python python3 bench/bench_bytes.py --load-cpu [--against <baseline build>/python] [--rounds N]
"""
import argparse
import json
import os
import random
import resource
import shutil
import statistics
import string
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402
import results  # noqa: E402

VALUE_BYTES = 10_000
WRITES = 1_000  # upserts per timed write slice
SEGMENT_NODES = 2_000
READS = 4_000  # get_node calls per timed read slice
ROUNDS = 9
LOAD_NODES = 20_000
LOAD_ROUNDS = 3
CONTENTS = ("random", "ascii")
OPERATIONS = ("write", "memtable", "segment")
GOALS = {("random", "write"): 0.35, ("random", "segment"): 0.6, ("ascii", "write"): 0.6, ("ascii", "segment"): 0.6}


def letters(rng, n):
    return "".join(rng.choices(string.ascii_letters, k=n))


def make_values(content, kind, count, rng):
    """`count` distinct values: bytes of the content, or text."""
    if kind == "str":
        return [f"{i:08d}" + letters(rng, VALUE_BYTES - 8) for i in range(count)]
    if content == "ascii":
        return [(f"{i:08d}" + letters(rng, VALUE_BYTES - 8)).encode() for i in range(count)]
    return [i.to_bytes(8, "little") + rng.randbytes(VALUE_BYTES - 8) for i in range(count)]


def open_unlimited(path):
    import quillmere
    return quillmere.Quillmere.open(path, memtable_flush_threshold=0, memtable_hard_cap_bytes=0)


def timed(run):
    common.gc.collect()
    common.gc.disable()
    start = time.perf_counter()
    run()
    seconds = time.perf_counter() - start
    common.gc.enable()
    return seconds


class Store:
    """SEGMENT_NODES nodes of one kind and content, read from the memtable
    and then, once compacted, from one segment."""

    def __init__(self, root, content, kind, rng):
        self.db = open_unlimited(os.path.join(root, f"store-{content}-{kind}"))
        self.ids = [self.db.upsert_node(1, f"n{i}", {"v": v})
                    for i, v in enumerate(make_values(content, kind, SEGMENT_NODES, rng))]
        self.order = [rng.choice(self.ids) for _ in range(READS)]

    def read(self):
        get = self.db.get_node
        for node_id in self.order:
            get(node_id).props

    def compact(self):
        self.db.flush()
        self.db.compact()
        assert self.db.stats().segment_count == 1


def write_rate(root, values, name):
    path = os.path.join(root, name)
    db = open_unlimited(path)
    try:
        upsert = db.upsert_node
        seconds = timed(lambda: [upsert(1, f"n{i}", {"v": v}) for i, v in enumerate(values)])
    finally:
        db.close()
        shutil.rmtree(path)
    return len(values) / seconds


def ratios(rounds):
    rng = random.Random(7)
    ratios = {(c, o): [] for c in CONTENTS for o in OPERATIONS}
    with tempfile.TemporaryDirectory(prefix="qm_bench_bytes_") as root:
        values = {(c, k): make_values(c, k, WRITES, rng) for c in CONTENTS for k in ("bytes", "str")}
        stores = {(c, k): Store(root, c, k, rng) for c in CONTENTS for k in ("bytes", "str")}
        for operation in OPERATIONS:
            if operation == "segment":
                for store in stores.values():
                    store.compact()
            for r in range(rounds):
                kinds = ("bytes", "str") if r % 2 == 0 else ("str", "bytes")
                for content in CONTENTS:
                    rate = {}
                    for kind in kinds:
                        if operation == "write":
                            rate[kind] = write_rate(root, values[content, kind], f"w-{r}-{content}-{kind}")
                        else:
                            rate[kind] = READS / timed(stores[content, kind].read)
                    ratios[content, operation].append(rate["bytes"] / rate["str"])
                    print(f"round {r + 1} {content} {operation}: bytes {rate['bytes']:,.0f}/s, "
                          f"str {rate['str']:,.0f}/s", file=sys.stderr)
        for store in stores.values():
            store.db.close()
    return ratios


def ratio_text(values):
    return f"{statistics.median(values):.2f}x ({min(values):.2f}-{max(values):.2f}x)"


def run_ratios(rounds, record):
    figures = {}
    print(f"{VALUE_BYTES:,}-byte values, bytes rate / str rate, median (min-max) of {rounds} rounds")
    measured = ratios(rounds)
    for (content, operation), values in measured.items():
        label = f"{content} bytes / str, {operation}"
        figures[label] = ratio_text(values)
        goal = GOALS.get((content, operation))
        print(f"{label:32} {figures[label]:>22}" + (f"   goal >= {goal:.2f}x" if goal else ""))
    if record:
        results.record(
            "bench_bytes",
            f"{VALUE_BYTES:,}-byte property values, bytes (random content, and ASCII letters) against a str of "
            f"as many random letters: upsert_node of {WRITES:,} distinct values on a new database with the flush "
            f"limits off, and get_node of random nodes of {SEGMENT_NODES:,} from the memtable and from one "
            f"compacted segment; each round times bytes and str back to back in alternating order; the median "
            f"ratio of the rates over {rounds} rounds and its range.", figures)


# ---- CPU of a large-value load ---------------------------------------------------------


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def load_cpu(kind):
    """One load in this process: CPU and wall seconds."""
    import quillmere
    rng = random.Random(11)
    root = tempfile.mkdtemp(prefix="qm_bench_bytes_load_")
    try:
        values = make_values("random", kind, LOAD_NODES, rng)
        db = quillmere.Quillmere.open(os.path.join(root, "db"))
        cpu, wall = cpu_seconds(), time.perf_counter()
        for i, value in enumerate(values):
            db.upsert_node(1, f"n{i}", {"value": value})
        db.flush()
        figures = {"cpu s": cpu_seconds() - cpu, "wall s": time.perf_counter() - wall}
        db.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return figures


def run_load(pythonpath, kind):
    env = dict(os.environ, PYTHONPATH=pythonpath)
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--load-one", kind], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def compare_loads(baseline, rounds):
    own = os.environ.get("PYTHONPATH", "")
    builds = {"this": own} if baseline is None else {"baseline": baseline, "this": own}
    runs = {(label, kind): [] for label in builds for kind in ("bytes", "str")}
    for r in range(rounds):
        for kind in ("bytes", "str"):
            labels = list(builds) if r % 2 == 0 else list(reversed(builds))
            for label in labels:
                figures = run_load(builds[label], kind)
                runs[label, kind].append(figures)
                print(f"round {r + 1} {kind} {label}: {json.dumps(figures)}", file=sys.stderr)
    workload = (f"{LOAD_NODES:,} upsert_node of one distinct {VALUE_BYTES:,}-byte value (random bytes, or str of "
                f"letters), default options, then flush; process CPU seconds, median [range] of {rounds} runs")
    if baseline is not None:
        workload += (f", one process a run, the builds interleaved; baseline: {results.build_commit(baseline)}, whose "
                     f"flush hashed every value again and whose coder took one call per byte (str values are "
                     f"encoded alike in both, so their change is the hashes' reuse alone)")
    print(workload)
    figures = {}
    for kind in ("bytes", "str"):
        medians = {}
        cells = []
        for label in builds:
            values = [f["cpu s"] for f in runs[label, kind]]
            medians[label] = statistics.median(values)
            cells.append(f"{label} {medians[label]:.2f} s [{min(values):.2f}-{max(values):.2f}]")
        change = ""
        if "baseline" in medians:
            change = f"  change {100 * (medians['this'] / medians['baseline'] - 1):+.0f} %"
        print(f"{kind:6} " + "   ".join(cells) + change)
        figures[f"{kind} load, CPU s"] = "   ".join(cells) + change
    if baseline is not None:
        results.record("bench_bytes_load", workload, figures, scripts=["bench/bench_bytes.py"])



def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--load-cpu", action="store_true")
    parser.add_argument("--against", metavar="PYTHONPATH")
    parser.add_argument("--load-one", choices=("bytes", "str"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.load_one:
        print(json.dumps(load_cpu(args.load_one)))
    elif args.load_cpu:
        compare_loads(args.against, args.rounds or LOAD_ROUNDS)
    else:
        run_ratios(args.rounds or ROUNDS, record=args.rounds is None)


if __name__ == "__main__":
    main()
