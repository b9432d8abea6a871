"""Side-by-side benchmark: Taskel Lorvane against FAISS, hnswlib, NumPy and the
machine's memory-bandwidth floor, on one seeded SIFT-like data set.

Every method runs in its own process on the same cached data and thread count;
the parent prints one table. With --shared it measures instead how the searches
hold up on a machine that other processes use (bench/shared_load.py): two and
four processes at once, and one beside busy loops on half the cores, with the
defaults (all cores, no environment set). Usage:
    python bench/compare.py [--n 1000000] [--nq 1000] [--threads N] [--small]
    python bench/compare.py --shared [--seconds 6] [--small]
"""
import argparse
import concurrent.futures as cf
import json
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
DATA = os.path.join(HERE, "data")
K = 10


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def data_paths(n, nq):
    tag = f"{n}x128_{nq}"
    return {name: os.path.join(DATA, f"{name}_{tag}.npy") for name in ("corpus", "queries", "gt")}


def prepare(n, nq):
    from datasets import clustered_uint8
    paths = data_paths(n, nq)
    if all(os.path.exists(p) for p in paths.values()):
        return paths
    os.makedirs(DATA, exist_ok=True)
    log(f"generating {n} x 128 corpus and {nq} queries ...")
    corpus, queries = clustered_uint8(n, 128, nq)
    np.save(paths["corpus"], corpus)
    np.save(paths["queries"], queries)
    log("exact cosine ground truth ...")
    x = corpus.astype(np.float32)
    x /= np.maximum(np.linalg.norm(x, axis=1, keepdims=True), 1e-12)
    q = queries.astype(np.float32)
    q /= np.maximum(np.linalg.norm(q, axis=1, keepdims=True), 1e-12)
    gt = np.empty((nq, K), dtype=np.int64)
    best = np.full((nq, K), -np.inf, dtype=np.float32)
    for start in range(0, n, 200_000):
        s = q @ x[start:start + 200_000].T
        cand = np.concatenate([best, s], axis=1)
        ids = np.concatenate([gt if start else np.zeros_like(gt), np.arange(start, start + s.shape[1])[None, :]
                              .repeat(nq, 0)], axis=1)
        top = np.argsort(-cand, axis=1, kind="stable")[:, :K]
        best = np.take_along_axis(cand, top, 1)
        gt = np.take_along_axis(ids, top, 1)
    np.save(paths["gt"], gt)
    return paths


def recall(ids, gt):
    ids = np.asarray(ids).reshape(gt.shape[0], -1)[:, :K]
    return float(np.mean([len(set(a) & set(b)) / K for a, b in zip(ids.tolist(), gt.tolist())]))


def timed_queries(fn, queries):
    lat = []
    out = []
    for q in queries:
        t0 = time.perf_counter_ns()
        out.append(fn(q))
        lat.append((time.perf_counter_ns() - t0) / 1e6)
    return out, float(np.percentile(lat, 50)), float(np.percentile(lat, 99))


def timed_batch(fn, nq, reps=3):
    """Queries per second of the best of reps calls (the first one also pays
    for the method's first touch of its working memory), and the last result."""
    best, out = 0.0, None
    for _ in range(reps):
        t0 = time.perf_counter()
        out = fn()
        best = max(best, nq / (time.perf_counter() - t0))
    return best, out


def memory_floor(threads, stage1_bytes_per_row, n):
    buf = np.ones(512 * 2**20, dtype=np.int64)  # 4 GiB, far beyond the caches
    chunks = np.array_split(buf, threads * 4)
    with cf.ThreadPoolExecutor(threads) as ex:
        list(ex.map(np.sum, chunks))
        best = 0.0
        for _ in range(3):
            t0 = time.perf_counter()
            list(ex.map(np.sum, chunks))
            best = max(best, buf.nbytes / (time.perf_counter() - t0))
    return {"bandwidth_gbs": best / 1e9, "stage1_floor_ms": n * stage1_bytes_per_row / best * 1e3,
            "float_floor_ms": n * 128 * 4 / best * 1e3}


def unit(a):
    a = a.astype(np.float32)
    a /= np.maximum(np.linalg.norm(a, axis=1, keepdims=True), 1e-12)
    return a


def run_method(method, paths, threads):
    corpus = np.load(paths["corpus"])
    queries = np.load(paths["queries"])
    gt = np.load(paths["gt"])
    qf = queries.astype(np.float32)
    n, dim = corpus.shape
    row = {"method": method}

    if method.startswith("lorvane"):
        import _taskel_lorvane as tl
        c = tl.Config()
        c.n_threads = threads
        idx = tl.LorvaneL2(c)
        t0 = time.perf_counter()
        idx.build_numpy(corpus)
        row["build_s"] = time.perf_counter() - t0
        row["bytes_per_row"] = c.stage1_dim + c.stage2_dim + 16 + dim  # codes, 4 floats, the borrowed rows
        if method == "lorvane_search":
            # The floor again, in this process just before the timed queries:
            # the machine may be shared, and its bandwidth drift between runs.
            row["floor_ms"] = memory_floor(threads, 64 + 8, n)["stage1_floor_ms"]
            res, row["p50_ms"], row["p99_ms"] = timed_queries(lambda q: idx.search(q).indices, qf)
            row["recall"] = recall(res, gt)
            row["batch_qps"], batch = timed_batch(lambda: idx.search_batch(qf, len(qf), K), len(qf))
            c1 = tl.Config()
            c1.n_threads = 1
            one = tl.LorvaneL2(c1)
            one.build_numpy(corpus)
            sample = qf[:50]
            same_threads = all(one.search(q).indices == idx.search(q).indices for q in sample)
            same_batch = np.array_equal(np.asarray(batch).reshape(len(qf), K),
                                        np.asarray([r + [-1] * (K - len(r)) for r in res]))
            row["deterministic"] = bool(same_threads and same_batch)
        else:
            sub = qf[:200]
            res, row["p50_ms"], row["p99_ms"] = timed_queries(lambda q: idx.search_exact(q).indices, sub)
            row["recall"] = recall(res, gt[:200])
    elif method.startswith("speed"):
        import _taskel_lorvane as tl
        os.environ.setdefault("OMP_NUM_THREADS", str(threads))
        t0 = time.perf_counter()
        e = tl.SpeedEngine(corpus.astype(np.float32), dim, 0)
        row["build_s"] = time.perf_counter() - t0
        row["bytes_per_row"] = dim * 4 + 4
        row["floor_ms"] = memory_floor(threads, 64 + 8, n)["float_floor_ms"]
        res, row["p50_ms"], row["p99_ms"] = timed_queries(lambda q: e.search(q, K)["indices"], qf[:200])
        row["batch_qps"], b = timed_batch(lambda: e.search_batch(qf, len(qf), K)["indices"], len(qf))
        row["recall"] = recall(b, gt)
        row["deterministic"] = bool(np.array_equal(np.asarray(b).reshape(len(qf), K)[:200], np.asarray(res)))
    elif method.startswith("faiss"):
        import faiss
        faiss.omp_set_num_threads(threads)
        x = unit(corpus)
        q = unit(queries)
        t0 = time.perf_counter()
        if method == "faiss_flat":
            index = faiss.IndexFlatIP(dim)
            index.add(x)
            row["bytes_per_row"] = dim * 4
        elif method == "faiss_sq8_refine":
            base = faiss.IndexScalarQuantizer(dim, faiss.ScalarQuantizer.QT_8bit, faiss.METRIC_INNER_PRODUCT)
            base.train(x)
            index = faiss.IndexRefineFlat(base)
            index.k_factor = 4
            index.add(x)
            row["bytes_per_row"] = dim + dim * 4
        else:
            index = faiss.IndexHNSWFlat(dim, 32, faiss.METRIC_INNER_PRODUCT)
            index.hnsw.efConstruction = 200
            index.add(x)
            row["bytes_per_row"] = dim * 4 + 32 * 2 * 4
        row["build_s"] = time.perf_counter() - t0
        if method == "faiss_hnsw":
            for ef in (32, 64, 128, 256, 512, 1024):
                index.hnsw.efSearch = ef
                if recall(index.search(q, K)[1], gt) >= 0.99:
                    break
            row["param"] = f"efSearch={ef}"
        res, row["p50_ms"], row["p99_ms"] = timed_queries(lambda v: index.search(v[None, :], K)[1][0], q[:200])
        row["batch_qps"], (_, b) = timed_batch(lambda: index.search(q, K), len(q))
        row["recall"] = recall(b, gt)
        faiss.omp_set_num_threads(1)
        _, b1 = index.search(q[:200], K)
        row["deterministic"] = bool(np.array_equal(b[:200], b1) and np.array_equal(b[:200], np.asarray(res)))
    elif method == "hnswlib":
        import hnswlib
        x = unit(corpus)
        q = unit(queries)
        t0 = time.perf_counter()
        index = hnswlib.Index(space="ip", dim=dim)
        index.init_index(max_elements=n, M=16, ef_construction=200, random_seed=100)
        index.add_items(x, num_threads=threads)
        row["build_s"] = time.perf_counter() - t0
        row["bytes_per_row"] = dim * 4 + 16 * 2 * 4
        for ef in (16, 32, 64, 128, 256, 512, 1024):
            index.set_ef(ef)
            if recall(index.knn_query(q, k=K, num_threads=threads)[0], gt) >= 0.99:
                break
        row["param"] = f"ef={ef}"
        res, row["p50_ms"], row["p99_ms"] = timed_queries(
            lambda v: index.knn_query(v[None, :], k=K, num_threads=1)[0][0], q[:200])
        row["batch_qps"], b = timed_batch(lambda: index.knn_query(q, k=K, num_threads=threads)[0], len(q))
        row["recall"] = recall(b, gt)
        b1 = index.knn_query(q[:200], k=K, num_threads=1)[0]
        row["deterministic"] = bool(np.array_equal(b[:200], b1))
    elif method == "numpy":
        from threadpoolctl import threadpool_limits
        x = unit(corpus)
        q = unit(queries)
        row["bytes_per_row"] = dim * 4
        with threadpool_limits(threads):
            def one(v):
                s = x @ v
                top = np.argpartition(-s, K)[:K]
                return top[np.argsort(-s[top], kind="stable")]
            res, row["p50_ms"], row["p99_ms"] = timed_queries(one, q[:100])
            row["recall"] = recall(res, gt[:100])
            def batch():
                for start in range(0, len(q), 100):
                    s = q[start:start + 100] @ x.T
                    np.argpartition(-s, K, axis=1)
            row["batch_qps"], _ = timed_batch(batch, len(q))
    return row


METHODS = ["lorvane_search", "lorvane_exact", "speed", "faiss_flat", "faiss_sq8_refine", "faiss_hnsw", "hnswlib",
           "numpy"]


def fmt(v, spec):
    return "—" if v is None else format(v, spec)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--nq", type=int, default=1000)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--small", action="store_true", help="100000 rows for a 2-core machine")
    ap.add_argument("--run", help=argparse.SUPPRESS)
    ap.add_argument("--methods", default=None)
    ap.add_argument("--shared", action="store_true", help="the shared-machine runs instead of the table")
    ap.add_argument("--seconds", type=float, default=6.0, help="length of each shared-machine run")
    a = ap.parse_args()
    if a.small:
        a.n = 100_000
    paths = prepare(a.n, a.nq)
    if a.shared:
        from shared_load import SINGLE, BATCH, run_shared
        methods = a.methods.split(",") if a.methods else SINGLE + BATCH
        run_shared(a.n, a.nq, a.seconds, methods, [2, 4], max(1, (os.cpu_count() or 2) // 2))
        return
    a.methods = a.methods or ",".join(METHODS)
    if a.run:
        print(json.dumps(run_method(a.run, paths, a.threads)))
        return
    floor = memory_floor(a.threads, 64 + 8, a.n)
    rows = []
    for m in a.methods.split(","):
        log(f"running {m} ...")
        env = dict(os.environ, OMP_NUM_THREADS=str(a.threads))
        out = subprocess.run([sys.executable, __file__, "--run", m, "--n", str(a.n), "--nq", str(a.nq),
                              "--threads", str(a.threads)], capture_output=True, text=True, env=env)
        if out.returncode != 0:
            log(out.stderr[-2000:])
            continue
        rows.append(json.loads(out.stdout.strip().splitlines()[-1]))
    print(f"n = {a.n} x 128, {a.nq} queries, {a.threads} threads; memory read bandwidth "
          f"{floor['bandwidth_gbs']:.1f} GB/s: stage-1 floor {floor['stage1_floor_ms']:.3f} ms, "
          f"float32 scan floor {floor['float_floor_ms']:.3f} ms")
    print("| method | recall@10 | p50 ms | p99 ms | batch q/s | build s | bytes/row | deterministic |")
    print("|---|---|---|---|---|---|---|---|")
    for r in rows:
        name = r["method"] + (f" ({r['param']})" if "param" in r else "")
        det = r.get("deterministic")
        print(f"| {name} | {fmt(r.get('recall'), '.4f')} | {fmt(r.get('p50_ms'), '.3f')} | "
              f"{fmt(r.get('p99_ms'), '.3f')} | {fmt(r.get('batch_qps'), '.0f')} | {fmt(r.get('build_s'), '.2f')} | "
              f"{r.get('bytes_per_row', '—')} | {'—' if det is None else ('yes' if det else 'no')} |")
    by = {r["method"]: r for r in rows}
    ours = by.get("lorvane_search")
    if ours is not None:
        print(f"lorvane_search p50 = {ours['p50_ms'] / floor['stage1_floor_ms']:.2f} x the stage-1 floor "
              f"({ours['p50_ms'] / ours['floor_ms']:.2f} x the floor measured just before it, {ours['floor_ms']:.3f} ms)")
        flat = by.get("faiss_flat")
        if flat is not None:
            print(f"faiss_flat p50 / lorvane_search p50 = {flat['p50_ms'] / ours['p50_ms']:.2f}; "
                  f"lorvane_search batch q/s / faiss_flat batch q/s = {ours['batch_qps'] / flat['batch_qps']:.2f}")
    speed = by.get("speed")
    if speed is not None:
        print(f"speed p50 = {speed['p50_ms'] / floor['float_floor_ms']:.2f} x the float32 scan floor "
              f"({speed['p50_ms'] / speed['floor_ms']:.2f} x the floor measured just before it, "
              f"{speed['floor_ms']:.3f} ms)")
        flat = by.get("faiss_flat")
        if flat is not None:
            print(f"speed batch q/s / faiss_flat batch q/s = {speed['batch_qps'] / flat['batch_qps']:.2f}")


if __name__ == "__main__":
    main()
