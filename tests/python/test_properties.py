"""Property tests of the Python API: random settings, shapes, dtypes and
non-finite values. Every call either returns a result that satisfies its
invariants or raises a clear Python exception."""
import math

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _taskel_lorvane as tl

CLEAR_ERRORS = (ValueError, RuntimeError, TypeError)
PROPERTY_SETTINGS = settings(max_examples=300, deadline=None, derandomize=True,
                             suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

special_floats = st.sampled_from([0.0, 1.0, -1.0, 255.0, 1e-12, 1e30, -1e30, math.nan, math.inf, -math.inf])


@st.composite
def configs(draw):
    """Mostly settings within the limits the index accepts, sometimes outside."""
    inside = draw(st.integers(0, 4)) > 0
    c = tl.Config()
    c.dim = draw(st.integers(1, 12) if inside else st.integers(-2, 12))
    c.metric = draw(st.sampled_from([tl.Metric.COSINE, tl.Metric.L2]))
    c.quant = draw(st.sampled_from([tl.QuantMode.INT8, tl.QuantMode.NONE]))
    c.basis = draw(st.sampled_from([tl.BasisMode.RANDOM, tl.BasisMode.PCA_CORPUS]))
    c.stage1_dim = draw(st.integers(0, 300) if inside else st.integers(-1, 300))
    c.stage2_dim = draw(st.integers(-3, 300))
    c.k = draw(st.integers(1, 12) if inside else st.integers(-1, 12))
    c.k1_fraction = draw(st.floats(0.0, 1.5) if inside else st.one_of(st.floats(-0.1, 1.5), st.just(math.nan)))
    c.k2_fraction = draw(st.floats(0.0, 1.0))
    c.k1_min = draw(st.integers(0, 40) if inside else st.integers(-1, 40))
    c.k2_min = draw(st.integers(0, 40))
    c.k2_max = draw(st.integers(0, 60))
    c.modulation = draw(st.booleans())
    c.postfilter = draw(st.booleans())
    c.normalize_input = draw(st.booleans())
    c.early_exit = draw(st.booleans())
    c.audit_exhaustive = draw(st.booleans())
    c.scan_int8 = draw(st.booleans())
    c.n_threads = draw(st.integers(-1, 4))
    c.pca_iterations = draw(st.integers(-1, 5))
    c.pca_sample = draw(st.integers(-1, 50))
    return c


def arrays(draw, shape, dtype):
    if np.dtype(dtype).kind == "f":
        values = st.one_of(st.floats(-300, 300, width=32), special_floats)
    else:
        info = np.iinfo(dtype)
        values = st.integers(max(info.min, -300), min(info.max, 300))
    flat = draw(st.lists(values, min_size=int(np.prod(shape)), max_size=int(np.prod(shape))))
    return np.array(flat, dtype=dtype).reshape(shape)


def as_given(fn, *args):
    """Calls fn with NumPy's own cast warnings silenced (NaN cast to uint8)."""
    with np.errstate(invalid="ignore"):
        return fn(*args)


def check_result(r, n, k):
    ids = r.indices
    assert len(ids) <= max(k, 0)
    assert len(set(ids)) == len(ids)
    assert all(0 <= i < n for i in ids)
    assert r.bound_violations == 0
    assert r.pruned_by_prefilter >= 0 and r.pruned_by_bound >= 0
    assert r.recall_guarantee in ("pool_only", "exact_global")


@PROPERTY_SETTINGS
@given(data=st.data())
def test_index_builds_and_searches_or_refuses(data):
    c = data.draw(configs())
    try:
        idx = tl.LorvaneL2(c)
    except ValueError:
        return
    cfg = idx.config()
    n = data.draw(st.integers(0, 40))
    width = data.draw(st.sampled_from([cfg.dim, cfg.dim + 1]))
    dtype = data.draw(st.sampled_from([np.uint8, np.float32, np.float64, np.int64]))
    rows = arrays(data.draw, (n, width), dtype)
    try:
        if dtype == np.uint8 or data.draw(st.booleans()):
            as_given(idx.build_numpy, rows)
        else:
            as_given(idx.build_float32, rows)
    except CLEAR_ERRORS:
        assert width != cfg.dim or not idx.built()
        return
    assert idx.built() and idx.num_vectors() == n
    r1 = idx.residuals1()
    assert r1.shape == (n,) and not np.isnan(r1).any()
    q = arrays(data.draw, (cfg.dim,), np.float32)
    r = idx.search(q)
    check_result(r, n, cfg.k)
    assert r.k2 <= r.k1 <= n and r.k3 <= r.k2
    ex = idx.search_exact(q)
    check_result(ex, n, cfg.k)
    assert len(ex.indices) == min(cfg.k, n)
    audited = idx.search_audited(q, 10, 1000)
    thr = next((a["threshold"] for a in audited["audit"]), None)
    # The bound is a Cauchy-Schwarz bound of what the exact score measures only
    # for an orthonormal basis (random, at most dim directions), finite values,
    # unit rows and queries under COSINE, and, under L2, projections taken from
    # the same byte rows that the exact distance reads.
    float_rows_scored_as_bytes = cfg.quant == tl.QuantMode.NONE and dtype != np.uint8
    sound = (cfg.basis == tl.BasisMode.RANDOM and cfg.stage1_dim <= cfg.dim
             and np.isfinite(rows.astype(np.float64)).all() and np.isfinite(q).all()
             and (cfg.normalize_input if cfg.metric == tl.Metric.COSINE else not float_rows_scored_as_bytes))
    for a in audited["audit"]:
        if not sound or a["stage"] != "stage1" or not (math.isfinite(a["true_cosine"]) and math.isfinite(thr)):
            continue
        # A row the bound excluded scores no better than the k-th result.
        if cfg.metric == tl.Metric.L2:
            assert a["true_cosine"] >= thr - 1e-3 * max(1.0, abs(thr))
        else:
            assert a["true_cosine"] <= thr + 1e-3
    batch = idx.search_batch(np.stack([q, q]), 2, 3)
    assert batch == (r.indices[:3] + [-1] * 3)[:3] * 2
    commit = idx.search_with_commitment(q, 10, 5)
    assert len(commit["sampled_records"]) <= 5


@PROPERTY_SETTINGS
@given(data=st.data())
def test_engine_searches_or_refuses(data):
    n = data.draw(st.integers(0, 30))
    dim = data.draw(st.integers(-1, 9))
    width = data.draw(st.sampled_from([max(dim, 0), max(dim, 0) + 1]))
    dtype = data.draw(st.sampled_from([np.uint8, np.float32, np.float64]))
    corpus = arrays(data.draw, (n, width), dtype)
    metric = data.draw(st.sampled_from([0, 1, 7]))
    n_anchors = data.draw(st.integers(0, 6))
    nprobe = data.draw(st.integers(-1, 6))
    try:
        e = tl.SpeedEngine(corpus, dim, metric, n_anchors, nprobe)
    except CLEAR_ERRORS:
        return
    k = data.draw(st.integers(-1, 12))
    q = arrays(data.draw, (max(dim, 0),), np.float32)
    try:
        r = e.search(q, k)
    except ValueError:
        assert k < 0 or nprobe < 0
        return
    ids = r["indices"]
    assert len(ids) <= k and len(set(ids)) == len(ids) and all(0 <= i < n for i in ids)
    b = e.search_batch(np.stack([q, q]), 2, k)
    assert len(b["indices"]) == 2 * min(k, n)
