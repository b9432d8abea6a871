"""Recall and cost of `search` on real image patches, at the default settings
and at the settings that raise recall, under COSINE and under L2.

Data: scikit-learn's two sample photographs (china.jpg, then flower.jpg,
427 x 640), turned grey by PIL's convert("L") (the ITU-R 601-2 luma,
0.299 R + 0.587 G + 0.114 B, rounded), cut into every 8 x 16 patch (8 pixel
rows, 16 pixel columns) at each pixel row and every second pixel column:
2 x 420 x 313 = 262,920 rows of 128 bytes, in the photographs' own order (row
by row, left to right). Queries: 1,000 patches at odd column offsets, which the
corpus leaves out (held out), drawn with --seed; or, with --queries rows,
1,000 corpus rows themselves.

For each setting: recall@10 of `search` against `search_exact` (ids; and with
ties counted: the share of returned rows whose float64 score is as good as the
worst of `search_exact`'s ten, which L2's integer distances often share), p50/p99 latency
of `search` and the p50 of `search_exact` over the first --timed queries, the
two called in turn on each, build seconds and the bytes each row costs the
index (codes, its floats, the borrowed row). Needs scikit-learn and Pillow
(bench/requirements-bench.txt). Usage:
    python bench/real_patches.py [--nq 1000] [--seed 0] [--queries heldout|rows]
                                 [--timed 300] [--shuffle] [--threads N] [--metrics cosine,l2]
                                 [--defaults-only]
"""
import argparse
import sys
import time

import numpy as np

import _taskel_lorvane as tl

K = 10


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def grey_patches():
    """The corpus (262,920 x 128 uint8) and the held-out patches (odd column offsets)."""
    from numpy.lib.stride_tricks import sliding_window_view
    from PIL import Image
    from sklearn.datasets import load_sample_images
    corpus, held = [], []
    for image in load_sample_images().images:  # china.jpg, flower.jpg
        grey = np.asarray(Image.fromarray(image).convert("L"))
        windows = sliding_window_view(grey, (8, 16))  # (420, 625, 8, 16)
        corpus.append(windows[:, 0::2].reshape(-1, 128))
        held.append(windows[:, 1::2].reshape(-1, 128))
    return np.ascontiguousarray(np.concatenate(corpus)), np.concatenate(held)


def keys_of(corpus, ids, q, metric):
    """Float64 keys of rows ids for query q, smaller is better: the squared
    distance under L2 (exact: integer sums), minus the cosine under COSINE."""
    x = corpus[list(ids)].astype(np.float64)
    q = q.astype(np.float64)
    if metric == tl.L2:
        return ((x - q) ** 2).sum(axis=1)
    return -(x @ q) / (np.linalg.norm(x, axis=1) * np.linalg.norm(q))


def config(metric, threads, **settings):
    c = tl.Config()
    c.metric = metric
    if threads:
        c.n_threads = threads
    for name, value in settings.items():
        setattr(c, name, value)
    return c


def bytes_per_row(c, dim):
    s2 = max(c.stage2_dim, 0)
    code = 4 if c.quant == tl.NONE else 1
    floats = 3 + (1 if s2 else 0)  # stage residuals, norm, effective norm
    return (c.stage1_dim + s2) * code + 4 * floats + dim


def timed_pair(fn, ref, queries):
    """fn's results, and p50/p99 of fn and p50 of ref over the queries, the
    two called in turn on each query: on a shared machine both see the same
    load."""
    lat, ref_lat, out = [], [], []
    for q in queries:
        t0 = time.perf_counter_ns()
        out.append(fn(q))
        t1 = time.perf_counter_ns()
        ref(q)
        t2 = time.perf_counter_ns()
        lat.append((t1 - t0) / 1e6)
        ref_lat.append((t2 - t1) / 1e6)
    return out, float(np.percentile(lat, 50)), float(np.percentile(lat, 99)), float(np.percentile(ref_lat, 50))


# (label, settings): the defaults, then what raises recall; the cut sizes are
# for 262,920 rows (k1 = 5% = 13,146 rows at the default k1_fraction).
SETTINGS = [
    ("defaults", {}),
    ("k2_max=2**30, k2_fraction=1 (k2 = k1)", dict(k2_max=2**30, k2_fraction=1.0)),
    ("stage2_dim=0", dict(stage2_dim=0)),
    ("stage2_dim=0, k1_fraction=0.1", dict(stage2_dim=0, k1_fraction=0.1)),
    ("stage2_dim=0, k1_fraction=0.2", dict(stage2_dim=0, k1_fraction=0.2)),
    ("stage2_dim=0, k1_fraction=0.3", dict(stage2_dim=0, k1_fraction=0.3)),
    ("k1_fraction=0.2", dict(k1_fraction=0.2)),
    ("stage1_dim=128", dict(stage1_dim=128)),
    ("basis=PCA_CORPUS", dict(basis=tl.PCA_CORPUS)),
    ("quant=NONE", dict(quant=tl.NONE)),
    ("quant=NONE, basis=PCA_CORPUS", dict(quant=tl.NONE, basis=tl.PCA_CORPUS)),
    ("quant=NONE, basis=PCA_CORPUS, stage2_dim=0", dict(quant=tl.NONE, basis=tl.PCA_CORPUS, stage2_dim=0)),
    ("quant=NONE, basis=PCA_CORPUS, stage1_dim=32", dict(quant=tl.NONE, basis=tl.PCA_CORPUS, stage1_dim=32)),
    ("audit_exhaustive=True", dict(audit_exhaustive=True)),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--nq", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--timed", type=int, default=300, help="queries of the latency figures (the first ones)")
    ap.add_argument("--queries", choices=["heldout", "rows"], default="heldout")
    ap.add_argument("--shuffle", action="store_true", help="rows in a seeded random order instead of their own")
    ap.add_argument("--threads", type=int, default=0, help="Config.n_threads (0: the OpenMP maximum)")
    ap.add_argument("--metrics", default="cosine,l2")
    ap.add_argument("--defaults-only", action="store_true", help="the default settings alone")
    a = ap.parse_args()

    corpus, held = grey_patches()
    rng = np.random.default_rng(a.seed)
    if a.shuffle:
        corpus = np.ascontiguousarray(corpus[rng.permutation(len(corpus))])
    pool = held if a.queries == "heldout" else corpus
    queries = pool[rng.choice(len(pool), a.nq, replace=False)].astype(np.float32)
    n, dim = corpus.shape
    a.timed = min(a.timed, a.nq)
    print(f"{n} x {dim} grey 8x16 patches of china.jpg and flower.jpg ({'shuffled' if a.shuffle else 'own order'}), "
          f"{a.nq} {'held-out patches' if a.queries == 'heldout' else 'corpus rows'} as queries (seed {a.seed}), "
          f"latencies over the first {a.timed}, n_threads {a.threads or 'default'}, k = {K}")

    for name in a.metrics.split(","):
        metric = {"cosine": tl.COSINE, "l2": tl.L2}[name]
        log(f"{name}: exact reference ...")
        ref = tl.LorvaneL2(config(metric, a.threads))
        ref.build_numpy(corpus)
        exact = [ref.search_exact(q).indices for q in queries]
        worst = [keys_of(corpus, e, q, metric).max() for e, q in zip(exact, queries)]

        print()
        print(f"{name.upper()}")
        print("| setting | k1 | k2 | recall@10 | recall, ties counted | p50 ms | p99 ms | exact p50 ms "
              "| p50 / exact p50 | build s | bytes/row |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
        for label, settings in SETTINGS[:1] if a.defaults_only else SETTINGS:
            log(f"{name}: {label} ...")
            c = config(metric, a.threads, **settings)
            idx = tl.LorvaneL2(c)
            t0 = time.perf_counter()
            idx.build_numpy(corpus)
            build_s = time.perf_counter() - t0
            cuts = idx.search(queries[0])
            got, p50, p99, ex_p50 = timed_pair(lambda q: idx.search(q).indices, ref.search_exact, queries[:a.timed])
            got += [idx.search(q).indices for q in queries[a.timed:]]
            hits = [len(set(g) & set(e)) / K for g, e in zip(got, exact)]
            tied = [float(np.mean(keys_of(corpus, g, q, metric) <= w)) if g else 0.0
                    for g, q, w in zip(got, queries, worst)]
            print(f"| {label} | {cuts.k1} | {cuts.k2} | {np.mean(hits):.4f} | {np.mean(tied):.4f} | {p50:.3f} | "
                  f"{p99:.3f} | {ex_p50:.3f} | {p50 / ex_p50:.2f} | {build_s:.2f} | {bytes_per_row(c, dim)} |", flush=True)


if __name__ == "__main__":
    main()
