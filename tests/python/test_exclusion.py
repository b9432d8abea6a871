"""What the stage-1 bound excludes: no row counted in pruned_by_bound, listed as
excluded or sampled into a commitment may beat the k-th result, and no row of
the answer is among them. The cases are corpora on which a sampled int8
calibration or the float32 rounding of the bound and its key made the bound
exclude rows it cannot exclude (tests/cpp/test_exclusion.cpp checks the test
itself against every row's exact score)."""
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


@pytest.mark.parametrize("route", ["built", "loaded"])
def test_scan_codes_of_float_rows_cover_their_projections(route, tmp_path):
    # Under NONE the codes come from the float rows while the calibration reads
    # their byte encoding; a file written without scan codes holds those scales.
    # Cut to k at stage 1, a row the bound wrongly excluded is not returned.
    rng = np.random.default_rng(1)
    F = (rng.random((200, 8)) * 2 - 1).astype(np.float32)
    settings = dict(scan_int8=True, k1_min=10, k1_fraction=0.0)
    idx = tl.LorvaneL2(config(8, tl.Metric.COSINE, tl.QuantMode.NONE, **settings))
    if route == "built":
        idx.build_float32(F)
    else:
        writer = tl.LorvaneL2(config(8, tl.Metric.COSINE, tl.QuantMode.NONE))
        writer.build_float32(F)
        assert writer.save_index(str(tmp_path / "f.bin"))
        assert idx.load_index(str(tmp_path / "f.bin"))
        idx.attach_rows(F)
    for _ in range(50):
        check_exclusions(idx, (rng.random(8) * 2 - 1).astype(np.float32), tl.Metric.COSINE, 10)


@pytest.mark.parametrize("cut", [{"audit_exhaustive": True}, {"k1_min": 50, "k1_fraction": 0.0}],
                         ids=["exhaustive", "cut to k"])
def test_l2_key_rounding_at_byte_norms(cut):
    # Near-duplicate byte rows of 256 values: squared norms near 10^7, squared
    # distances near 200. Cut to k at stage 1, a row the bound wrongly
    # excluded is not returned either.
    rng = np.random.default_rng(0)
    X = rng.integers(0, 256, (3000, 256), dtype=np.uint8)
    X[30:] = np.clip(X[:30][rng.integers(0, 30, 2970)].astype(int) + rng.integers(-1, 2, (2970, 256)), 0, 255)
    idx = tl.LorvaneL2(config(256, tl.Metric.L2, tl.QuantMode.NONE, k=50, **cut))
    idx.build_numpy(X)
    excluded = [check_exclusions(idx, (X[i] + rng.normal(0, 0.3, 256)).astype(np.float32), tl.Metric.L2, 50)
                for i in range(40)]
    # The rows of the other 29 groups are still excluded.
    assert min(excluded) > 2000


@pytest.mark.parametrize("quant", [tl.QuantMode.INT8, tl.QuantMode.NONE])
def test_l2_rows_almost_inside_the_basis_span(quant):
    # A stage one or two directions short of dim: a row almost in its span
    # has a residual that rounding can make far too small; queries leave the
    # span along the missing directions.
    rng = np.random.default_rng(7)
    for trial in range(12):
        dim = int(rng.choice([8, 16, 32]))
        s1 = dim - int(rng.integers(1, 3))
        centres = rng.integers(20, 236, (5, dim))
        X = np.clip(centres[rng.integers(0, 5, 3000)] + rng.integers(-2, 3, (3000, dim)), 0, 255).astype(np.uint8)
        k = int(rng.integers(5, 60))
        idx = tl.LorvaneL2(config(dim, tl.Metric.L2, quant, s1=s1, k=k, audit_exhaustive=True))
        idx.build_numpy(X)
        P = np.asarray(idx.basis1(), np.float64).reshape(s1, dim)
        outside = np.linalg.svd(P)[2][s1:]
        for _ in range(3):
            step = outside.T @ rng.normal(0, 1, dim - s1) * rng.choice([1, 5, 20])
            check_exclusions(idx, (centres[rng.integers(0, 5)] + step).astype(np.float32), tl.Metric.L2, k)
