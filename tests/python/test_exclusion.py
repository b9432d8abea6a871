"""What the stage-1 bound excludes: no row counted in pruned_by_bound, listed as
excluded or sampled into a commitment may beat the k-th result, and no row of
the answer is among them. The cases are corpora on which a sampled int8
calibration made the bound exclude rows it cannot exclude."""
import numpy as np
import pytest

import _taskel_lorvane as tl


def config(dim, metric, quant=tl.QuantMode.INT8, s1=None, s2=0, k=10, **settings):
    c = tl.Config()
    c.dim = dim
    c.metric = metric
    c.quant = quant
    c.stage1_dim = dim if s1 is None else s1
    c.stage2_dim = s2
    c.k = k
    for name, value in settings.items():
        setattr(c, name, value)
    return c


def beats(metric, score, threshold):
    return score < threshold if metric == tl.Metric.L2 else score > threshold


def check_exclusions(idx, q, metric, k):
    """The audit's excluded rows and the commitment's sample, against the exact
    scores; returns the number of excluded rows."""
    audited = idx.search_audited(q, k, 10**9)
    excluded = [r for r in audited["audit"] if r["stage"] == "stage1"]
    assert len(excluded) == audited["audit_excluded"]
    assert not {r["doc_id"] for r in excluded} & set(audited["indices"])
    for r in excluded:
        assert not beats(metric, r["true_cosine"], r["threshold"]), r
    plain = idx.search(q)
    assert plain.pruned_by_bound == len(excluded)
    committed = idx.search_with_commitment(q, k, 10**6)
    ids = {r["doc_id"] for r in excluded}
    assert {s["doc_id"] for s in committed["sampled_records"]} <= ids
    return len(excluded)


def test_int8_codes_cover_rows_past_the_calibration_sample():
    # 100,000 zero rows, then rows whose projections lie far beyond the
    # sampled scales.
    X = np.zeros((100_010, 16), np.uint8)
    X[100_000:] = np.random.default_rng(0).integers(0, 256, (10, 16), dtype=np.uint8)
    idx = tl.LorvaneL2(config(16, tl.Metric.L2))
    idx.build_numpy(X)
    q = X[100_005].astype(np.float32)
    r = idx.search(q)
    assert r.indices[0] == 100_005
    assert r.pruned_by_bound < X.shape[0]
    assert r.indices == idx.search_exact(q).indices
    exhaustive = tl.LorvaneL2(config(16, tl.Metric.L2, audit_exhaustive=True))
    exhaustive.build_numpy(X)
    assert check_exclusions(exhaustive, q, tl.Metric.L2, 10) > 0


def test_scan_codes_of_float_rows_cover_their_projections():
    # Under NONE the codes come from the float rows while the calibration reads
    # their byte encoding.
    rng = np.random.default_rng(1)
    F = (rng.random((200, 8)) * 2 - 1).astype(np.float32)
    idx = tl.LorvaneL2(config(8, tl.Metric.COSINE, tl.QuantMode.NONE, scan_int8=True, audit_exhaustive=True))
    idx.build_float32(F)
    for _ in range(50):
        check_exclusions(idx, (rng.random(8) * 2 - 1).astype(np.float32), tl.Metric.COSINE, 10)
