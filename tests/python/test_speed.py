import numpy as np
import pytest

import _taskel_lorvane as tl
from fresh_interpreter import run_fresh

NO_LIB = "libtaskel-test-no-such-opencl.so"


@pytest.fixture(autouse=True)
def _no_opencl(monkeypatch):
    # Keeps the engines of this file on the CPU unless a loader is already open.
    monkeypatch.setenv("TASKEL_OPENCL_LIB", NO_LIB)


def _rows(n, dim, seed, dtype=np.float32):
    rng = np.random.default_rng(seed)
    if dtype == np.uint8:
        return rng.integers(0, 256, size=(n, dim), dtype=np.uint8)
    return rng.standard_normal((n, dim)).astype(dtype)


def _cpu_engine(*args, **kwargs):
    e = tl.SpeedEngine(*args, **kwargs)
    if e.has_gpu():
        pytest.skip("a GPU loader is already open in this process")
    return e


def _brute_force(rows, queries, metric, k):
    x = rows.astype(np.float64)
    q = np.atleast_2d(queries).astype(np.float64)
    if metric == tl.Metric.COSINE:
        x = x / np.maximum(np.linalg.norm(x, axis=1, keepdims=True), 1e-300)
        q = q / np.linalg.norm(q, axis=1, keepdims=True)
        scores = q @ x.T
    else:
        scores = -((q[:, None, :] - x[None, :, :]) ** 2).sum(axis=2)
    return np.argsort(-scores, axis=1, kind="stable")[:, :k]


def test_constructor_overloads():
    u8 = _rows(40, 6, 1, np.uint8)
    f32 = u8.astype(np.float32)
    q = _rows(1, 6, 2)[0]
    expected = tl.SpeedEngine(f32, 6, 1).search(q, 7)["indices"]
    for corpus in [u8, f32, f32.tolist(), np.repeat(u8, 2, axis=0)[::2], np.asfortranarray(f32)]:
        assert tl.SpeedEngine(corpus, 6, 1).search(q, 7)["indices"] == expected
    assert tl.SpeedEngine(corpus_u8=u8, dim=6, metric=1).search(q, 7)["indices"] == expected
    assert tl.SpeedEngine(corpus_f32=u8, dim=6, metric=1).search(q, 7)["indices"] == expected
    for bad in [f32.astype(np.float64), u8.astype(np.int64)]:
        with pytest.raises(TypeError):
            tl.SpeedEngine(bad, 6, 1)
    with pytest.raises(TypeError):
        tl.SpeedEngine(corpus_u8=f32, dim=6, metric=1)


def test_metric_values():
    rows = _rows(300, 8, 3) * np.linspace(0.5, 3.0, 300, dtype=np.float32)[:, None]
    q = _rows(1, 8, 4)[0] * 2
    l2 = [tl.SpeedEngine(rows, 8, m).search(q, 10)["indices"] for m in (tl.Metric.L2, 1, 7)]
    assert l2[0] == l2[1] == l2[2]
    assert l2[0] == _brute_force(rows, q, tl.Metric.L2, 10)[0].tolist()
    cos = tl.SpeedEngine(rows, 8, 0).search(q, 10)["indices"]
    assert cos == tl.SpeedEngine(rows, 8, tl.Metric.COSINE).search(q, 10)["indices"]
    assert cos == _brute_force(rows, q, tl.Metric.COSINE, 10)[0].tolist()
    assert cos != l2[0]


@pytest.mark.parametrize("metric", [tl.Metric.COSINE, tl.Metric.L2])
@pytest.mark.parametrize("dtype", [np.float32, np.uint8])
@pytest.mark.parametrize("n,dim", [(1, 5), (1000, 16), (2001, 37)])
def test_scan_matches_numpy(metric, dtype, n, dim):
    rows = _rows(n, dim, 10 + n, dtype)
    queries = _rows(6, dim, 20 + dim) * 40
    k = 10
    e = _cpu_engine(rows, dim, metric)
    expected = _brute_force(rows, queries, metric, k)
    for i in range(len(queries)):
        r = e.search(queries[i], k)
        assert r["indices"] == expected[i].tolist()
        assert r["bound_pairs"] == n
    b = e.search_batch(queries, len(queries), k)
    assert b["indices"] == expected.reshape(-1).tolist()


def test_result_dicts():
    rows = _rows(50, 4, 5)
    e = _cpu_engine(rows, 4, tl.Metric.L2)
    r = e.search(rows[3], 5)
    assert list(r) == ["indices", "latency_ms", "bound_pairs", "bound_violations"]
    assert r["indices"][0] == 3 and len(r["indices"]) == 5
    assert isinstance(r["latency_ms"], float) and r["latency_ms"] >= 0
    assert (r["bound_pairs"], r["bound_violations"]) == (50, 0)
    b = e.search_batch(rows[[7, 8, 9]], 3, 5)
    assert list(b) == ["indices", "latency_ms"]
    assert len(b["indices"]) == 15 and b["indices"][0::5] == [7, 8, 9]
    assert e.search(rows[0], 0)["indices"] == []
    assert sorted(e.search(rows[0], 80)["indices"]) == list(range(50))
    assert e.search_batch(np.zeros((0, 4), np.float32), 0, 5)["indices"] == []


def test_anchors_probe():
    rows = _rows(800, 12, 6)
    q = _rows(1, 12, 7)[0]
    scan = _cpu_engine(rows, 12, tl.Metric.COSINE).search(q, 10)["indices"]
    full = _cpu_engine(rows, 12, tl.Metric.COSINE, n_anchors=8, nprobe=8).search(q, 10)
    assert (full["indices"], full["bound_pairs"]) == (scan, 800)
    none = _cpu_engine(rows, 12, tl.Metric.COSINE, n_anchors=8, nprobe=0).search(q, 10)
    assert (none["indices"], none["bound_pairs"]) == ([], 0)
    some = _cpu_engine(rows, 12, tl.Metric.COSINE, n_anchors=8, nprobe=2)
    r = some.search(q, 10)
    assert 0 < r["bound_pairs"] < 800 and len(r["indices"]) == 10
    assert some.search_batch(q[None, :], 1, 10)["indices"] == scan
    with pytest.raises(ValueError):
        _cpu_engine(rows, 12, tl.Metric.COSINE, n_anchors=8, nprobe=-1).search(q, 10)


def test_accessors():
    e = tl.SpeedEngine(_rows(25, 7, 8), 7, tl.Metric.L2)
    assert (e.num_vectors(), e.dim()) == (25, 7)
    assert isinstance(e.has_gpu(), bool)
    assert e.backend_name() == ("gpu" if e.has_gpu() else "cpu")
    assert isinstance(e.gpu_reason(), str)
    empty = tl.SpeedEngine(np.zeros((0, 3), np.float32), 3, 0, n_anchors=4)
    assert (empty.num_vectors(), empty.dim()) == (0, 3)
    assert empty.search(np.ones(3, np.float32), 5)["indices"] == []


_NO_GPU_SCRIPT = """
import numpy as np, _taskel_lorvane as tl
rows = np.ones((4, 3), np.float32)
try:
    tl.SpeedEngine(rows, 3, 0, require_gpu=True)
    print("constructed")
except RuntimeError as exc:
    print("RuntimeError:" + str(exc))
e = tl.SpeedEngine(rows, 3, 0)
print(e.has_gpu(), e.backend_name(), bool(e.gpu_reason()))
"""


def test_without_gpu():
    # A fresh interpreter, so no loader opened by an earlier test can be reused.
    p = run_fresh(_NO_GPU_SCRIPT, env={"TASKEL_OPENCL_LIB": NO_LIB})
    assert p.returncode == 0, p.stderr
    out = p.stdout.splitlines()
    assert out[0].startswith("RuntimeError:SpeedEngine: GPU required")
    assert out[1] == "False cpu True"


def test_bound_stage1_gpu_checks_and_cpu_zeros():
    e = tl.SpeedEngine(_rows(10, 4, 9), 4, 1)
    nq, s1, N = 3, 5, 11
    pq = _rows(nq, s1, 1)
    pr1 = _rows(N, s1, 2)
    e1 = np.ones(N, np.float32)
    bias = np.zeros((nq, 3), np.float32)
    for args, message in [((pq, _rows(N, s1 + 1, 3), e1, e1, bias), "pr1 cols != s1"),
                          ((pq, pr1, e1[:-1], e1, bias), "e1/vn_eff must be length N"),
                          ((pq, pr1, e1, e1[:-1], bias), "e1/vn_eff must be length N"),
                          ((pq, pr1, e1, e1, np.zeros((nq + 1, 3), np.float32)), "bias rows != nq")]:
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            e.bound_stage1_gpu(*args, 1)
    with pytest.raises(TypeError):
        e.bound_stage1_gpu(pq.astype(np.float64), pr1, e1, e1, bias, 1)
    if not e.has_gpu():
        out = e.bound_stage1_gpu(pq, pr1, e1, e1, bias, 1)
        assert out.shape == (nq, N) and out.dtype == np.float32 and not out.any()


def test_refusals():
    rows = _rows(20, 4, 11)
    with pytest.raises(RuntimeError):
        tl.SpeedEngine(rows.reshape(-1), 4, 0)
    with pytest.raises(RuntimeError):
        tl.SpeedEngine(rows, 5, 0)
    with pytest.raises(RuntimeError):
        tl.SpeedEngine(np.zeros((3, 0), np.float32), 0, 0)
    e = tl.SpeedEngine(rows, 4, 0)
    for q in [np.ones(5, np.float32), np.ones((1, 4), np.float32)]:
        with pytest.raises(RuntimeError):
            e.search(q, 3)
    for Q, nq in [(np.ones((2, 4), np.float32), 3), (np.ones((2, 5), np.float32), 2), (np.ones(4, np.float32), 1)]:
        with pytest.raises(RuntimeError):
            e.search_batch(Q, nq, 3)
    with pytest.raises(TypeError):
        e.search(np.ones(4), 3)
    with pytest.raises(ValueError):
        e.search(np.ones(4, np.float32), -1)
    with pytest.raises(ValueError):
        e.search_batch(np.ones((2, 4), np.float32), 2, -1)
    ro = rows[0].copy()
    ro.flags.writeable = False
    assert e.search(ro, 1)["indices"] == [0]
    assert e.search(rows[2].tolist(), 1)["indices"] == [2]
