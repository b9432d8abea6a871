"""Taskel Lorvane demo: a clustered SIFT-like corpus, the two-stage search
against the exhaustive exact search, recall and latency."""
import sys
import time

import numpy as np

import _taskel_lorvane as tl
from datasets import clustered_uint8

ROWS = 200_000
DIM = 128
CLUSTERS = 1000
QUERIES = 200
K = 10


def step(text):
    print(f"[demo] {text}", file=sys.stderr, flush=True)


def make_corpus():
    rows, queries = clustered_uint8(ROWS, DIM, QUERIES, CLUSTERS, seed=2024)
    return rows, queries.astype(np.float32)


def percentile_ms(seconds, p):
    return float(np.percentile(np.asarray(seconds) * 1e3, p))


def main():
    t0 = time.perf_counter()
    step(f"generating {ROWS} x {DIM} uint8 rows from {CLUSTERS} Gaussian clusters and {QUERIES} held-out queries")
    rows, queries = make_corpus()
    step(f"corpus ready in {time.perf_counter() - t0:.1f} s; building the index (default Config, COSINE)")

    cfg = tl.Config()
    cfg.dim = DIM
    index = tl.LorvaneL2(cfg)
    index.build_numpy(rows)
    print(f"build: {index.num_vectors()} rows in {index.build_seconds():.3f} s "
          f"({index.num_vectors() / max(index.build_seconds(), 1e-9) / 1e6:.2f} M rows/s)")

    step("running the two-stage search and the exact search for every query")
    fast_s, exact_s, recalls, stats = [], [], [], []
    last = time.perf_counter()
    for i, q in enumerate(queries):
        t = time.perf_counter()
        r = index.search(q)
        fast_s.append(time.perf_counter() - t)
        t = time.perf_counter()
        e = index.search_exact(q)
        exact_s.append(time.perf_counter() - t)
        truth = set(e.indices)
        recalls.append(len(truth.intersection(r.indices)) / K)
        stats.append((r.k1, r.k2, r.k3, r.pruned_by_bound, r.recall_guarantee == "exact_global"))
        if time.perf_counter() - last > 1.0:
            step(f"  {i + 1}/{QUERIES} queries")
            last = time.perf_counter()

    s = np.asarray([x[:4] for x in stats], dtype=np.float64)
    p50_fast, p99_fast = percentile_ms(fast_s, 50), percentile_ms(fast_s, 99)
    p50_exact, p99_exact = percentile_ms(exact_s, 50), percentile_ms(exact_s, 99)
    print(f"recall@{K} (search vs search_exact): {np.mean(recalls):.4f}")
    print(f"search       latency p50 {p50_fast:8.3f} ms   p99 {p99_fast:8.3f} ms")
    print(f"search_exact latency p50 {p50_exact:8.3f} ms   p99 {p99_exact:8.3f} ms")
    print(f"speed-up of search over search_exact at p50: {p50_exact / p50_fast:.2f}x")
    print(f"average k1 {s[:, 0].mean():.1f}, k2 {s[:, 1].mean():.1f}, k3 {s[:, 2].mean():.1f}")
    print(f"average pruned_by_bound {s[:, 3].mean():.1f} of {ROWS} rows")
    print(f"fraction of answers with recall_guarantee exact_global: {np.mean([x[4] for x in stats]):.3f}")
    step(f"done in {time.perf_counter() - t0:.1f} s")


if __name__ == "__main__":
    main()
