import gc

import numpy as np
import pytest

import _taskel_lorvane as tl
from fresh_interpreter import run_fresh

DIM = 32


def make_config(**kw):
    c = tl.Config()
    c.dim = DIM
    c.stage1_dim = 8
    c.stage2_dim = 16
    for k, v in kw.items():
        setattr(c, k, v)
    return c


def corpus(n, seed=0, clusters=6):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(20, 235, (clusters, DIM))
    x = centres[rng.integers(0, clusters, n)] + rng.normal(0, 12, (n, DIM))
    return np.clip(np.round(x), 0, 255).astype(np.uint8)


def queries_near(rows, ids, seed=1):
    rng = np.random.default_rng(seed)
    return (rows[ids].astype(np.float32) + rng.normal(0, 5, (len(ids), DIM))).astype(np.float32)


@pytest.fixture
def built():
    rows = corpus(2000)
    idx = tl.LorvaneL2(make_config())
    assert idx.build_numpy(rows) == 2000
    return idx, rows


def test_unbuilt_index():
    idx = tl.LorvaneL2(make_config())
    q = np.zeros(DIM, np.float32)
    r = idx.search(q)
    assert list(r.indices) == [] and r.recall_guarantee == "pool_only" and r.bound_pairs == 0
    assert list(idx.search_exact(q).indices) == []
    assert idx.search_batch(np.zeros((2, DIM), np.float32), 2, 3) == []
    assert (idx.num_vectors(), idx.built(), idx.build_seconds()) == (0, False, 0.0)
    assert idx.basis2().shape == (0,) and idx.residuals1().shape == (0,) and idx.residuals2().shape == (0,)
    idx.set_basis(np.eye(8, DIM, dtype=np.float32))
    assert not idx.built()


@pytest.mark.parametrize("metric", [tl.COSINE, tl.L2])
@pytest.mark.parametrize("quant", [tl.INT8, tl.NONE])
def test_search_finds_the_exact_neighbours(metric, quant):
    rows = corpus(3000, seed=2)
    idx = tl.LorvaneL2(make_config(metric=metric, quant=quant))
    idx.build_numpy(rows)
    qs = queries_near(rows, [5, 700, 1500, 2999])
    for q, near in zip(qs, [5, 700, 1500, 2999]):
        r = idx.search(q)
        e = idx.search_exact(q)
        assert r.indices[0] == near == e.indices[0]
        assert len(r.indices) == 10 and e.recall_guarantee == "exact_global" and e.k3 == 3000
        assert r.k1 == 150 and r.k2 == 30 and r.k3 == 30 and r.exact_evals == 30
        assert r.pruned_by_prefilter == max(0, 3000 - r.k3 - r.pruned_by_bound)
        assert list(r.audit_ids) == []  # the Python search collects no audit lists
    batch = idx.search_batch(qs, 4, 12)
    assert len(batch) == 48
    for i, q in enumerate(qs):
        assert batch[i * 12:i * 12 + 10] == list(idx.search(q).indices)
        assert batch[i * 12 + 10:i * 12 + 12] == [-1, -1]
    assert idx.search_batch(qs, 4, 0) == []


def test_query_conversion_and_refusals(built):
    idx, rows = built
    q = queries_near(rows, [9])[0]
    want = list(idx.search(q).indices)
    assert list(idx.search(q.astype(np.float64)).indices) == want
    assert list(idx.search([float(v) for v in q]).indices) == want
    for bad in [q.reshape(1, DIM), np.float32(1.0), np.zeros(DIM + 1, np.float32)]:
        with pytest.raises(RuntimeError, match="^query must be float32 of length dim$"):
            idx.search(bad)
        with pytest.raises(RuntimeError, match="^query must be float32 of length dim$"):
            idx.search_exact(bad)
    with pytest.raises(RuntimeError, match=r"^queries must be \(nq, dim\) float32$"):
        idx.search_batch(np.zeros((3, DIM), np.float32), 2, 5)
    with pytest.raises(TypeError):
        idx.search("not a query")


def test_build_variants_and_refusals():
    rows = corpus(300, seed=3)
    idx = tl.LorvaneL2(make_config())
    idx.build(rows.tobytes(), 300, DIM)
    assert idx.num_vectors() == 300 and idx.built()
    with pytest.raises(RuntimeError, match=r"^raw buffer too small for n\*dim$"):
        idx.build(rows.tobytes()[:-1], 300, DIM)
    with pytest.raises(RuntimeError, match=r"^raw buffer too small for n\*dim$"):
        idx.build(b"x", -1, 1)
    with pytest.raises(TypeError):
        idx.build(bytearray(rows.tobytes()), 300, DIM)
    with pytest.raises(RuntimeError, match="dim"):
        idx.build(rows.tobytes(), 150, 2 * DIM)  # long enough, but not the index's dim
    for bad in [rows.ravel(), rows.reshape(300, DIM, 1)]:
        with pytest.raises(RuntimeError, match=r"^expected 2D uint8 array \(n, dim\)$"):
            idx.build_numpy(bad)
        with pytest.raises(RuntimeError, match=r"^expected 2D float32 array \(n, dim\)$"):
            idx.build_float32(bad.astype(np.float32))
    with pytest.raises(RuntimeError, match="build_numpy.*dim = 32"):
        idx.build_numpy(rows[:, :DIM - 1])
    with pytest.raises(RuntimeError, match="build_float32.*dim = 32"):
        idx.build_float32(np.zeros((4, DIM + 1), np.float32))
    # A float array is cast to bytes; a list of lists builds as float32.
    assert idx.build_numpy(rows.astype(np.float64)) == 300
    assert idx.build_float32([[0.0] * DIM, [0.5] * DIM]) == 2
    assert idx.num_vectors() == 2


def test_borrowed_rows_outlive_the_caller():
    rows = corpus(1500, seed=4)
    q = queries_near(rows, [77, 1200])
    ref = tl.LorvaneL2(make_config(metric=tl.L2))
    ref.build_numpy(rows)
    want = [list(ref.search(x).indices) for x in q] + [list(ref.search_exact(x).indices) for x in q]

    # A non-contiguous array: the index borrows a converted temporary.
    wide = np.zeros((1500, 2 * DIM), np.uint8)
    wide[:, ::2] = rows
    a = tl.LorvaneL2(make_config(metric=tl.L2))
    a.build_numpy(wide[:, ::2])
    # An array the caller then drops.
    b = tl.LorvaneL2(make_config(metric=tl.L2))
    owned = rows.copy()
    b.build_numpy(owned)
    c = tl.LorvaneL2(make_config(metric=tl.L2))
    raw = rows.tobytes()
    c.build(raw, 1500, DIM)
    del wide, owned, raw
    gc.collect()
    _ = [np.full((1500, DIM), 255, np.uint8) for _ in range(4)]  # reuse freed memory
    for idx in (a, b, c):
        got = [list(idx.search(x).indices) for x in q] + [list(idx.search_exact(x).indices) for x in q]
        assert got == want


def test_build_float32_keeps_its_own_copy():
    rng = np.random.default_rng(5)
    x = rng.normal(0, 0.3, (800, DIM)).astype(np.float32)
    q = x[10].copy()
    idx = tl.LorvaneL2(make_config(quant=tl.NONE))
    idx.build_float32(x)
    want = (list(idx.search(q).indices), list(idx.search_exact(q).indices))
    assert want[0][0] == 10 == want[1][0]
    x[:] = 0.0
    del x
    gc.collect()
    assert (list(idx.search(q).indices), list(idx.search_exact(q).indices)) == want


def test_float_rows_under_l2_are_projected_as_the_bytes_the_distance_reads(tmp_path):
    # Under NONE, build_float32 projected the float rows while the L2
    # distance read their bytes: the keys measured neither (recall@10 0.15).
    # Now the index is the one its bytes build, after set_basis too.
    rng = np.random.default_rng(11)
    F = rng.uniform(-1, 1, (2000, DIM)).astype(np.float32)
    encoded = np.clip(np.floor((F + 1) * np.float32(127.5)), 0, 255).astype(np.uint8)
    qs = ((F[:5] + 1) * np.float32(127.5)).astype(np.float32)
    P1, P2 = (np.linalg.qr(rng.standard_normal((DIM, DIM)))[0][:s].astype(np.float32) for s in (8, 16))
    for step in ("built", "set_basis"):
        files = []
        for build, rows in (("build_float32", F), ("build_numpy", encoded)):
            idx = tl.LorvaneL2(make_config(metric=tl.L2, quant=tl.NONE))
            getattr(idx, build)(rows)
            if step == "set_basis":
                idx.set_basis(P1, P2)
            path = tmp_path / f"{build}.tlv"
            assert idx.save_index(str(path))
            files.append((path.read_bytes(), [list(idx.search(q).indices) for q in qs]))
        assert files[0] == files[1], step


# Each call that replaces the index's rows, as code run on `rows` (a fresh
# array of the index's row count); "load_index" reads a file of another index.
ROW_REPLACING_CALLS = {
    "build": "i.build(rows.tobytes(), len(rows), 16)",
    "build_numpy": "i.build_numpy(rows)",
    "build_numpy-converted": "i.build_numpy(rows.astype(np.int64))",
    "build_float32": "i.build_float32(rows.astype(np.float32) / 127.5 - 1.0)",
    "attach_rows": "rows[:] = a_rows; i.attach_rows(rows)",
    "attach_rows-float": "i.attach_rows(a_rows.astype(np.float32))",
    "load_index": "assert i.load_index(path)",
}

_FINALIZER_SCRIPT = """
import gc, sys, weakref
import numpy as np
import _taskel_lorvane as tl
c = tl.Config()
c.dim, c.stage1_dim, c.stage2_dim, c.metric = 16, 8, 0, tl.L2
rng = np.random.default_rng(0)
N = 200000
path = sys.argv[1]
writer = tl.LorvaneL2(c)
writer.build_numpy(rng.integers(0, 256, (1000, 16)).astype(np.uint8))
assert writer.save_index(path)

i = tl.LorvaneL2(c)
a = rng.integers(0, 256, (N, 16)).astype(np.uint8)
b = rng.integers(0, 256, (N, 16)).astype(np.uint8)
i.build_numpy(a)
a_rows = a.copy()  # the rows attach_rows takes back
# Releasing the old rows rebuilds the same index from b.
weakref.finalize(a, i.build_numpy, b)
del a
rows = rng.integers(0, 256, (N, 16)).astype(np.uint8)
{call}
del rows
gc.collect()
_ = [np.full((N, 16), 255, np.uint8) for _ in range(4)]  # reuse freed memory
q = np.full(16, 100.0, np.float32)
got = i.search_exact(q).indices
dist = ((b.astype(np.int64) - 100) ** 2).sum(axis=1)
print(i.num_vectors(), sorted(dist[got].tolist()) == sorted(dist.tolist())[:10])
"""


@pytest.mark.parametrize("call", ROW_REPLACING_CALLS.values(), ids=ROW_REPLACING_CALLS.keys())
def test_a_finalizer_that_rebuilds_the_index_while_its_rows_are_replaced(tmp_path, call):
    # build_numpy released the old rows' owner before it held the new one: the
    # finalizer's rebuild swapped in its own owner, the outer build's rows were
    # freed and search_exact read them (SIGSEGV). Now the release runs once
    # the call is done, and the finalizer's rebuild is the last word.
    p = run_fresh(_FINALIZER_SCRIPT.format(call=call), str(tmp_path / "other.tlv"))
    assert p.returncode == 0, p.stderr[-3000:]
    assert p.stdout.split() == ["200000", "True"]


_REENTRY_SCRIPT = """
import gc, sys
import numpy as np
import _taskel_lorvane as tl
c = tl.Config()
c.dim = 16
rows = np.random.default_rng(0).integers(0, 256, (200000, 16), dtype=np.uint8)
writer = tl.LorvaneL2(c)
writer.build_numpy(rows)
assert writer.save_index(sys.argv[1])
j = tl.LorvaneL2(c)
assert j.load_index(sys.argv[1])
floats = rows.astype(np.float64)  # not build_float32's rows: cast to bytes, which runs Python code
fired = []


def rebuild(phase, info):
    if not fired:
        fired.append(phase)
        j.build_numpy(rows[:8].copy())


gc.callbacks.append(rebuild)
gc.set_threshold(1)
try:
    j.attach_rows(floats)
except RuntimeError as e:
    print("refused:", e)
gc.callbacks.remove(rebuild)
gc.set_threshold(700)
print(j.num_vectors(), j.built(), list(j.search_exact(rows[3].astype(np.float32)).indices)[:1])
"""


def test_attach_rows_refuses_once_a_finalizer_rebuilt_the_index_under_it(tmp_path):
    # A collection while attach_rows cast the float rows to bytes rebuilt the
    # index from 8 rows; the norms of 200,000 were then read from its arrays
    # of 8 (a segfault, a heap-buffer-overflow under ASan).
    p = run_fresh(_REENTRY_SCRIPT, str(tmp_path / "index.tlv"))
    assert p.returncode == 0, p.stderr[-3000:]
    lines = p.stdout.splitlines()
    assert lines[0].startswith("refused: attach_rows: the index was rebuilt, loaded or given other rows")
    assert lines[1].split() == ["8", "True", "[3]"]


def test_set_basis_and_accessors(built):
    idx, rows = built
    c = idx.config()
    assert (c.stage1_dim, c.stage2_dim, c.dim) == (8, 16, DIM)
    c.k = 3
    assert len(idx.search(queries_near(rows, [1])[0]).indices) == 10  # config() is a copy
    b1, b2 = idx.basis1(), idx.basis2()
    assert b1.shape == (8, DIM) and b2.shape == (16, DIM) and b1.dtype == np.float32
    np.testing.assert_allclose(b1 @ b1.T, np.eye(8), atol=1e-5)
    r1, r2 = idx.residuals1(), idx.residuals2()
    assert r1.shape == r2.shape == (2000,)
    assert np.all((r1 >= 0) & (r1 <= 1.0001)) and np.all(r2 <= r1 + 1e-4)

    with pytest.raises(RuntimeError, match=r"^set_basis: P1 must be \(stage1_dim, dim\)$"):
        idx.set_basis(np.zeros((8, DIM + 1), np.float32), np.zeros((3, 3), np.float32))
    with pytest.raises(RuntimeError, match=r"^set_basis: P2 must be \(stage2_dim, dim\)$"):
        idx.set_basis(b1, np.zeros((15, DIM), np.float32))
    with pytest.raises(ValueError):
        idx.set_basis(b1, [["a", "b"]])

    axes = np.eye(8, DIM, dtype=np.float32)
    idx.set_basis(axes)
    np.testing.assert_array_equal(idx.basis1(), axes)
    np.testing.assert_array_equal(idx.basis2(), b2)
    unit = rows.astype(np.float64) / np.linalg.norm(rows.astype(np.float64), axis=1, keepdims=True)
    want = np.sqrt(np.maximum(0.0, 1.0 - (unit[:, :8] ** 2).sum(axis=1)))
    np.testing.assert_allclose(idx.residuals1(), want, atol=2e-4)
    np.testing.assert_allclose(idx.residuals2(), r2, atol=1e-6)  # stage 2 projected again, same basis


def test_no_stage2_accessors_and_basis():
    rows = corpus(200, seed=6)
    idx = tl.LorvaneL2(make_config(stage2_dim=0))
    idx.build_numpy(rows)
    assert idx.basis2().shape == (0,)
    np.testing.assert_array_equal(idx.residuals2(), np.zeros(200, np.float32))
    idx.set_basis(idx.basis1(), np.zeros((0, DIM), np.float32))
    with pytest.raises(RuntimeError, match=r"^set_basis: P2 must be \(stage2_dim, dim\)$"):
        idx.set_basis(idx.basis1(), np.zeros((1, DIM), np.float32))


class ArrayThatRuns:
    """An array-like whose conversion first runs `effect` (Python code inside a call)."""

    def __init__(self, effect, shape):
        self.effect, self.shape = effect, shape

    def __array__(self, dtype=None, copy=None):
        self.effect()
        return np.zeros(self.shape, np.float32)


def test_set_basis_checks_the_sizes_in_effect_after_converting_p2(tmp_path):
    # A file of other sizes (dim 48, stage 1 of 12, stage 2 of 20) written by
    # an index of the same settings otherwise.
    big_rows = np.random.default_rng(8).integers(0, 256, (300, 48)).astype(np.uint8)
    big_cfg = make_config()
    big_cfg.dim, big_cfg.stage1_dim, big_cfg.stage2_dim = 48, 12, 20
    writer = tl.LorvaneL2(big_cfg)
    writer.build_numpy(big_rows)
    path = tmp_path / "big.tlv"
    assert writer.save_index(str(path))

    idx = tl.LorvaneL2(make_config())
    idx.build_numpy(corpus(500))

    def load_other_sizes():
        assert idx.load_index(str(path))
        idx.attach_rows(big_rows)

    # P1 fits the sizes before P2's conversion and P2 those after it: the copy
    # would read 12 x 48 floats from an 8 x 32 array.
    with pytest.raises(RuntimeError, match=r"^set_basis: P1 must be \(stage1_dim, dim\)$"):
        idx.set_basis(np.eye(8, DIM, dtype=np.float32), ArrayThatRuns(load_other_sizes, (20, 48)))
    assert idx.config().dim == 48 and idx.basis1().shape == (12, 48)
    np.testing.assert_array_equal(idx.basis1(), writer.basis1())
    np.testing.assert_array_equal(idx.residuals1(), writer.residuals1())


def test_set_basis_projects_rows_attached_while_converting_p2(tmp_path):
    rows = corpus(400, seed=9)
    writer = tl.LorvaneL2(make_config())
    writer.build_numpy(rows)
    path = tmp_path / "index.tlv"
    assert writer.save_index(str(path))
    reader = tl.LorvaneL2(make_config())
    assert reader.load_index(str(path))

    axes = np.eye(8, DIM, dtype=np.float32)
    reader.set_basis(axes, ArrayThatRuns(lambda: reader.attach_rows(rows), (16, DIM)))
    writer.set_basis(axes, np.zeros((16, DIM), np.float32))
    for accessor in ("basis1", "basis2", "residuals1", "residuals2"):
        np.testing.assert_array_equal(getattr(reader, accessor)(), getattr(writer, accessor)())
