"""The shared-machine part of the benchmark (bench/compare.py --shared): the
same method in several processes at once, or one process beside busy-loop
processes that take half the cores, each figure as the ratio to the method's
idle run of the same invocation.

Every worker process loads the cached data, builds its own index, says "ready"
and waits for "go" on stdin; then it runs its calls for the given seconds
(single queries, or batches of 100) and prints one JSON line: the calls made,
the time they took, their median latency, the CPU time the whole process used
per second of the run (all its threads: the caller and the library's helper
or OpenMP threads) and a hash of the ids of its first pass over the queries
(equal in every run when the results are).

lorvane_search_t2 is lorvane_search with Config.n_threads = 2, run right after
one search of the default team (on a second index): the helper threads that
the small team does not use should go back to sleep, so that the process uses
about two CPUs.
"""
import argparse
import hashlib
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
K = 10

SINGLE = ["lorvane_search", "lorvane_search_t2", "lorvane_exact", "speed", "faiss_flat"]
BATCH = ["lorvane_batch", "speed_batch", "faiss_flat_batch"]
BATCH_SIZE = 100


def make_method(method, corpus, queries):
    """Returns (call(i) -> ids, number of distinct calls, a call to make just
    before the timed ones, or None)."""
    from compare import unit
    qf = queries.astype(np.float32)
    dim = corpus.shape[1]
    batches = [np.ascontiguousarray(qf[s:s + BATCH_SIZE]) for s in range(0, len(qf), BATCH_SIZE)]
    if method == "lorvane_search_t2":
        import _taskel_lorvane as tl
        cfg = tl.Config()
        cfg.n_threads = 2
        idx = tl.LorvaneL2(cfg)
        idx.build_numpy(corpus)
        full = tl.LorvaneL2(tl.Config())
        full.build_numpy(np.ascontiguousarray(corpus[:100_000]))
        make_method.keep = (idx, full)
        return (lambda i: idx.search(qf[i]).indices), len(qf), (lambda: full.search(qf[0]))
    if method.startswith("lorvane"):
        import _taskel_lorvane as tl
        idx = tl.LorvaneL2(tl.Config())
        idx.build_numpy(corpus)
        make_method.keep = idx
        if method == "lorvane_search":
            return (lambda i: idx.search(qf[i]).indices), len(qf), None
        if method == "lorvane_exact":
            return (lambda i: idx.search_exact(qf[i]).indices), len(qf), None
        return (lambda i: idx.search_batch(batches[i], len(batches[i]), K)), len(batches), None
    if method.startswith("speed"):
        import _taskel_lorvane as tl
        e = tl.SpeedEngine(corpus.astype(np.float32), dim, 0)
        make_method.keep = e
        if method == "speed":
            return (lambda i: e.search(qf[i], K)["indices"]), len(qf), None
        return (lambda i: e.search_batch(batches[i], len(batches[i]), K)["indices"]), len(batches), None
    if method.startswith("faiss"):
        import faiss
        x = unit(corpus)
        q = unit(queries)
        index = faiss.IndexFlatIP(dim)
        index.add(x)
        make_method.keep = index
        if method == "faiss_flat":
            return (lambda i: index.search(q[i:i + 1], K)[1][0].tolist()), len(q), None
        return (lambda i: index.search(q[i * BATCH_SIZE:(i + 1) * BATCH_SIZE], K)[1].ravel().tolist()), \
            (len(q) + BATCH_SIZE - 1) // BATCH_SIZE, None
    raise SystemExit(f"unknown method {method}")


def worker(a):
    from compare import prepare
    paths = prepare(a.n, a.nq)
    corpus = np.load(paths["corpus"])
    queries = np.load(paths["queries"])
    call, count, before = make_method(a.worker, corpus, queries)
    for i in range(min(count, 3)):
        call(i)  # first touch of the working memory
    print("ready", flush=True)
    sys.stdin.readline()
    if before is not None:
        before()
    lat = []
    h = hashlib.sha256()
    cpu0, wall0 = time.process_time(), time.perf_counter()
    t_end = wall0 + a.seconds
    i = 0
    while True:
        t0 = time.perf_counter_ns()
        ids = call(i % count)
        lat.append((time.perf_counter_ns() - t0) / 1e6)
        if i < count:
            h.update(np.asarray(ids, dtype=np.int64).tobytes())
        i += 1
        if time.perf_counter() >= t_end and i >= 3:
            break
    cpu = (time.process_time() - cpu0) / (time.perf_counter() - wall0)
    wall = sum(lat) / 1e3
    print(json.dumps({"calls": i, "seconds": wall, "p50_ms": float(np.percentile(lat, 50)), "cpus": cpu,
                      "hash": h.hexdigest()[:16], "complete": i >= count}))


def run_workers(method, procs, a, busy=0):
    """Runs procs workers of method at once (beside busy busy-loop processes);
    returns their JSON reports."""
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", method, "--n", str(a.n), "--nq", str(a.nq),
           "--seconds", str(a.seconds)]
    # A worker's diagnostics (the speed engine's GPU fallback line, say) would
    # repeat once per process between the table's rows: they are kept and
    # shown only when the worker fails.
    errs = [tempfile.TemporaryFile(mode="w+") for _ in range(procs)]
    ws = [subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=e, text=True) for e in errs]

    def fail(w, e, what):
        e.seek(0)
        sys.stderr.write(e.read()[-2000:])
        raise SystemExit(f"{method}: worker {what} (exit code {w.poll()})")

    for w, e in zip(ws, errs):
        line = w.stdout.readline()
        if line.strip() != "ready":
            w.wait()
            fail(w, e, "failed to start")
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(busy)]
    try:
        if busy:
            time.sleep(0.5)  # let the spinners take their cores
        for w in ws:
            w.stdin.write("go\n")
            w.stdin.flush()
        lines = [w.stdout.readline() for w in ws]
        for w, e, line in zip(ws, errs, lines):
            if w.wait() != 0 or not line.strip():
                fail(w, e, "failed")
        out = [json.loads(line) for line in lines]
    finally:
        for s in spinners:
            os.kill(s.pid, signal.SIGKILL)
            s.wait()
        for e in errs:
            e.close()
    return out


def rate(reports):
    return sum(r["calls"] / r["seconds"] for r in reports)


def run_shared(n, nq, seconds, methods, procs, busy):
    """Prints the shared-machine table for methods (a list), procs (process
    counts) and busy (busy-loop processes)."""
    class A:
        pass
    a = A()
    a.n, a.nq, a.seconds = n, nq, seconds
    print(f"n = {n} x 128, {os.cpu_count()} cores, {seconds:.0f} s per run: combined calls per second of P "
          f"processes / one alone; p50 beside {busy} busy-loop processes / idle p50; CPU s/s: CPU seconds "
          f"the process used per second")
    head = " | ".join(f"{p} procs" for p in procs)
    print(f"| method | idle p50 ms | idle calls/s | idle CPU s/s | {head} | busy p50 ms | busy / idle | "
          f"busy CPU s/s | same ids |")
    print("|---|---|---|---|" + "---|" * len(procs) + "---|---|---|---|")
    busy_p50 = {}
    for m in methods:
        idle = run_workers(m, 1, a)
        base = rate(idle)
        ratios = []
        hashes = {idle[0]["hash"]}
        for p in procs:
            rs = run_workers(m, p, a)
            ratios.append(rate(rs) / base)
            hashes |= {r["hash"] for r in rs if r["complete"]}
        loaded = run_workers(m, 1, a, busy)
        hashes |= {r["hash"] for r in loaded if r["complete"]}
        busy_p50[m] = loaded[0]["p50_ms"]
        cells = " | ".join(f"{r:.2f}" for r in ratios)
        same = "yes" if len(hashes) == 1 else "no"
        print(f"| {m} | {idle[0]['p50_ms']:.3f} | {base:.0f} | {idle[0]['cpus']:.2f} | {cells} | "
              f"{loaded[0]['p50_ms']:.3f} | {loaded[0]['p50_ms'] / idle[0]['p50_ms']:.2f} | {loaded[0]['cpus']:.2f} | "
              f"{same} |", flush=True)
    if "lorvane_search" in busy_p50 and "faiss_flat" in busy_p50:
        print(f"beside the busy loops: faiss_flat p50 / lorvane_search p50 = "
              f"{busy_p50['faiss_flat'] / busy_p50['lorvane_search']:.1f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--worker", required=True)
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--nq", type=int, default=1000)
    ap.add_argument("--seconds", type=float, default=6.0)
    worker(ap.parse_args())


if __name__ == "__main__":
    main()
