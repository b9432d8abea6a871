"""What the stage-1 bound excludes: no row counted in pruned_by_bound, listed as
excluded or sampled into a commitment may beat the k-th result, and no row of
the answer is among them. The cases are corpora on which a sampled int8
calibration or the float32 rounding of the bound and its key made the bound
exclude rows it cannot exclude (tests/cpp/test_exclusion.cpp checks the test
itself against every row's exact score)."""
import os
import tempfile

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


def tiny_float_row():
    # A float row at 1e-6 of the query: too short to be scaled to unit
    # length, it was bounded as a unit row almost outside the basis.
    rng = np.random.default_rng(1)
    F = rng.uniform(-1, 1, (2000, 128)).astype(np.float32)
    q = F[0].copy()
    F[1:11] = q + rng.normal(0, .05, (10, 128)).astype(np.float32)
    F[7] = q * np.float32(1e-6)
    idx = tl.LorvaneL2(config(128, tl.Metric.COSINE, tl.QuantMode.NONE, s1=64, s2=128, n_threads=2))
    idx.build_float32(F)
    return idx, q, {7}


def tiny_query():
    # A query of norm 1e-11, used unscaled and bounded as a unit query.
    B = np.random.default_rng(1).integers(0, 256, (5000, 128), dtype=np.uint8)
    idx = tl.LorvaneL2(tl.Config())
    idx.build_numpy(B)
    q = B[0] / np.linalg.norm(B[0].astype(np.float64)) * 1e-11
    return idx, q.astype(np.float32), set()


def one_direction(dim, metric, basis=tl.BasisMode.RANDOM):
    return config(dim, metric, tl.QuantMode.NONE, s1=1, k=1, k1_min=1, k1_fraction=0.0, n_threads=1, basis=basis)


def cosine_small_squares_lost():
    # Row 0 is e0 and 4,094 values whose squares the index-order sum of its
    # norm loses one by one: its residual is stored as 0.
    D = 4096
    e0, e1 = np.eye(2, D, dtype=np.float32)
    x = e0.copy()
    x[2:] = np.float32(np.sqrt(.99) * 2**-12)
    t = np.zeros(D, np.float32)
    t[2:] = 1
    q = (0.6 * e0 + 0.8 * t / np.linalg.norm(t)).astype(np.float32)
    y = (0.611 * q + np.sqrt(1 - 0.611**2) * e1).astype(np.float32)
    idx = tl.LorvaneL2(one_direction(D, tl.Metric.COSINE))
    idx.build_float32(np.stack([x, y]))
    idx.set_basis(e0[None])
    return idx, q, {0}


def l2_small_squares_lost():
    # Bytes under PCA_CORPUS and NONE are summed as floats: past 2^24 every
    # square of 1 is lost.
    D = 1024
    xb = np.ones(D, np.uint8)
    xb[:300] = 255
    yb = xb.copy()
    yb[-2:] = 0
    P1 = np.zeros(D, np.float32)
    P1[:300] = 1 / np.sqrt(300)
    q = xb.astype(np.float32)
    q[300:] += 30
    idx = tl.LorvaneL2(one_direction(D, tl.Metric.L2, tl.BasisMode.PCA_CORPUS))
    idx.build_numpy(np.stack([yb, xb]))
    idx.set_basis(P1[None])
    return idx, q, {1}


def l2_float_rows():
    # Float rows under NONE and L2 were projected as floats while the
    # distance read their bytes: rows nearer than the answer were excluded.
    F = np.random.default_rng(0).uniform(-1, 1, (2000, 64)).astype(np.float32)
    idx = tl.LorvaneL2(config(64, tl.Metric.L2, tl.QuantMode.NONE, s1=32, s2=64))
    idx.build_float32(F[100:])
    return idx, ((F[0] + 1) * np.float32(127.5)).astype(np.float32), set()


@pytest.mark.parametrize("case", [tiny_float_row, tiny_query, cosine_small_squares_lost, l2_small_squares_lost,
                                  l2_float_rows],
                         ids=lambda f: f.__name__)
def test_rows_the_bound_used_to_exclude_wrongly(case):
    idx, q, nearer = case()
    metric = idx.config().metric
    k = idx.config().k
    check_exclusions(idx, q, metric, k)
    excluded = {r["doc_id"] for r in idx.search_audited(q, k, 10**9)["audit"] if r["stage"] == "stage1"}
    assert not excluded & nearer
    if case is tiny_query:
        assert idx.search(q).pruned_by_bound == 0


def cosines64(X, q):
    X = np.asarray(X, np.float64)
    q = np.asarray(q, np.float64)
    with np.errstate(all="ignore"):
        return X @ q / (np.linalg.norm(X, axis=1) * np.linalg.norm(q))


def large_query():
    # Byte rows at cosine -0.707, -0.411 and +0.707 to q: past |q| |x| of
    # 1.8e19 every exact cosine was 0, and rows 0-4 came first.
    X = np.zeros((40, 16), np.uint8)
    X[0:5, 1] = 200
    X[5:15, [0, 1, 2]] = (60, 200, 120)
    X[15:, 0] = 200
    X[np.arange(40), 3 + np.arange(40) % 10] += 1
    idx = tl.LorvaneL2(config(16, tl.Metric.COSINE, k=5))
    idx.build_numpy(X)
    q = np.zeros(16, np.float32)
    q[:2] = (1e17, -1e17)
    return idx, q, X


def overflowing_query():
    # The query's squared norm overflows: normalisation scales it by 0, and
    # its bounds say nothing of the rows' cosines.
    idx, q, X = large_query()
    return idx, q * np.float32(1e3), X


def large_random_query():
    rng = np.random.default_rng(3)
    X = rng.integers(0, 256, (3000, 128), dtype=np.uint8)
    idx = tl.LorvaneL2(tl.Config())
    idx.build_numpy(X)
    return idx, (rng.standard_normal(128) * 1e16).astype(np.float32), X


def short_rows(cosines):
    # Float rows of norm 1e-4 at the given cosines to e0 and rows of norm 1
    # at cosine -0.5 and 0.5, a query of norm 1e-7: every product of squared
    # norms fell to the 1e-10 floor, and every exact cosine to 0.
    F = np.zeros((20, 8), np.float32)
    F[:, :2] = (-0.5, np.sqrt(0.75))
    F[10:, 0] = 0.5
    for i, c in enumerate(cosines):
        F[i, :2] = np.float32(1e-4) * np.float32([c, np.sqrt(1 - c * c)])
    idx = tl.LorvaneL2(config(8, tl.Metric.COSINE, tl.QuantMode.NONE, k=5, k1_min=5))
    idx.build_float32(F)
    return idx, np.float32([1e-7, 0, 0, 0, 0, 0, 0, 0]), F


def short_rows_nearest():
    return short_rows([1.0] * 5)


def short_row_excluded():
    # Row 0 at cosine -0.99 is rightly excluded; it used to be listed with
    # an exact cosine of 0, above the threshold.
    return short_rows([-0.99])


def squares_below_float():
    # Row 3's squares underflow: its norm is 0, so it is bounded as a row of
    # zeros, while its exact cosine is 1.
    idx, q, F = short_rows([])
    F[3] = 0
    F[3, 0] = 1e-25
    idx.build_float32(F)
    return idx, q, F


def squares_below_float_attached():
    # The same rows given back to a loaded index.
    writer, q, F = squares_below_float()
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "index.tlv")
        assert writer.save_index(path)
        idx = tl.LorvaneL2(writer.config())
        assert idx.load_index(path)
    idx.attach_rows(F)
    return idx, q, F


def squares_below_normal():
    # Float rows of norm about 1e-21 beside rows of norm 1, a query of norm
    # 1e12: the tiny rows' float squared norms are subnormal and lost bits,
    # so their cosines were off by up to 1e-3 and ranked wrongly.
    rng = np.random.default_rng(7)
    F = rng.standard_normal((40, 16)).astype(np.float32)
    F[:20] *= np.float32(1e-22)
    idx = tl.LorvaneL2(config(16, tl.Metric.COSINE, tl.QuantMode.NONE, s1=8, k=5))
    idx.build_float32(F)
    return idx, (rng.standard_normal(16) * 1e12).astype(np.float32), F


def nan_row():
    # A NaN row was scored 0 and ranked among the rows of cosine near 0.
    rng = np.random.default_rng(5)
    F = np.zeros((50, 8), np.float32)
    F[:, 0] = rng.uniform(-0.05, 0.05, 50)
    F[:, 1] = 1
    F[20, 3] = np.nan
    idx = tl.LorvaneL2(config(8, tl.Metric.COSINE, tl.QuantMode.NONE, k=50))
    idx.build_float32(F)
    return idx, np.float32([1, 0, 0, 0, 0, 0, 0, 0]), F


@pytest.mark.parametrize("case", [large_query, overflowing_query, large_random_query, short_rows_nearest, short_row_excluded,
                                  squares_below_float, squares_below_float_attached, squares_below_normal, nan_row],
                         ids=lambda f: f.__name__)
def test_exact_cosines_are_those_of_the_directions(case):
    idx, q, X = case()
    want = cosines64(X, q)
    k = idx.config().k
    exact = idx.search_exact(q)
    assert exact.recall_guarantee == "exact_global"
    # The exhaustive answer is the k best cosines of the directions (a NaN
    # ranks after every number).
    rank = sorted(range(len(X)), key=lambda i: (np.isnan(want[i]), -want[i]))
    kth = want[rank[k - 1]]
    assert [want[i] for i in exact.indices] == pytest.approx([want[i] for i in rank[:k]], abs=1e-6, nan_ok=True)
    # The search ranks its pool by the same cosines.
    got = [want[i] for i in idx.search(q).indices]
    assert all(b != b or a >= b - 1e-6 for a, b in zip(got, got[1:])), got
    audited = idx.search_audited(q, k, 10**9)
    for r in audited["audit"]:
        assert r["true_cosine"] == pytest.approx(want[r["doc_id"]], abs=1e-6, nan_ok=True), r
        if r["excluded"]:
            assert want[r["doc_id"]] < kth, r
    check_exclusions(idx, q, tl.Metric.COSINE, k)
