import json
import math

import numpy as np
import pytest

import _taskel_lorvane as tl

DIM, N = 16, 300

AUDIT_KEYS = ["indices", "latency_ms", "bound_violations", "bound_pairs", "audit_candidates", "audit_excluded",
              "audit"]
RECORD_KEYS = ["doc_id", "true_cosine", "projected_cosine", "residual_norm", "upper_bound", "threshold", "excluded",
               "stage"]
COMMIT_KEYS = ["indices", "bound_pairs", "bound_violations", "latency_ms", "total_excluded_count",
               "global_threshold", "recall_guarantee", "sampled_records"]

EMPTY_REPORT = ('{\n  "query_id": "lorvane_audit",\n  "latency_ms": 0.000000,\n  "bound_violations": 0,\n'
                '  "results": [\n  ],\n  "audit_trail": [\n\n  ]\n}\n')


def make_index(metric=tl.Metric.COSINE, quant=tl.QuantMode.INT8, n=N, n_threads=0):
    c = tl.Config()
    c.dim = DIM
    c.stage1_dim = 12
    c.stage2_dim = 14
    c.k1_min = 40
    c.k2_min = 20
    c.metric = metric
    c.quant = quant
    c.n_threads = n_threads
    idx = tl.LorvaneL2(c)
    idx.build_numpy(np.random.default_rng(42).integers(0, 256, size=(n, DIM), dtype=np.uint8))
    return idx


def query(seed=7):
    return np.random.default_rng(seed).random(DIM, dtype=np.float32) * 255


def fixed(x):
    return "%f" % x


MODES = [(m, q) for m in (tl.Metric.COSINE, tl.Metric.L2) for q in (tl.QuantMode.INT8, tl.QuantMode.NONE)]


def test_unbuilt_index_gives_empty_forms():
    idx = tl.LorvaneL2(tl.Config())
    q = np.zeros(128, dtype=np.float32)
    assert idx.audit_json(q) == EMPTY_REPORT
    a = idx.search_audited(q)
    assert list(a) == AUDIT_KEYS
    assert a == {"indices": [], "latency_ms": 0.0, "bound_violations": 0, "bound_pairs": 0, "audit_candidates": 0,
                 "audit_excluded": 0, "audit": []}
    c = idx.search_with_commitment(q)
    assert list(c) == COMMIT_KEYS
    assert c == {"indices": [], "bound_pairs": 0, "bound_violations": 0, "latency_ms": 0.0,
                 "total_excluded_count": 0, "global_threshold": 0.0, "recall_guarantee": "pool_only",
                 "sampled_records": []}


@pytest.mark.parametrize("metric,quant", MODES)
def test_audited_dict_layout_and_values(metric, quant):
    idx = make_index(metric, quant)
    q = query()
    a = idx.search_audited(q, 10, 25)
    assert list(a) == AUDIT_KEYS
    assert a["indices"] == list(idx.search(q).indices)
    assert a["audit_candidates"] == N and a["bound_pairs"] == N and a["bound_violations"] == 0
    assert a["audit_excluded"] >= 25
    records = a["audit"]
    assert len(records) == 25 + len(a["indices"])
    assert all(list(r) == RECORD_KEYS for r in records)
    stage1, topk = records[:25], records[25:]
    ids = [r["doc_id"] for r in stage1]
    assert ids == sorted(set(ids))
    assert [r["doc_id"] for r in topk] == a["indices"]
    assert {r["stage"] for r in stage1} == {"stage1"} and all(r["excluded"] is True for r in stage1)
    assert {r["stage"] for r in topk} == {"in_topk"} and all(r["excluded"] is False for r in topk)
    shift = 0.0 if quant == tl.QuantMode.INT8 else 0.0001
    for r in stage1:
        assert r["projected_cosine"] == r["upper_bound"] - r["residual_norm"] - shift
    threshold = topk[-1]["true_cosine"]
    assert all(r["threshold"] == threshold for r in records)
    # Excluded rows are the ones whose bound shows they cannot beat the k-th score.
    for r in stage1:
        if metric == tl.Metric.COSINE:
            assert r["upper_bound"] < threshold and r["true_cosine"] <= r["upper_bound"]
        else:
            assert r["true_cosine"] >= threshold


@pytest.mark.parametrize("max_records,expected", [(0, 0), (-7, 0), (3, 3), (10**6, None)])
def test_max_audit_records(max_records, expected):
    idx = make_index()
    a = idx.search_audited(query(), 10, max_records)
    stage1 = [r for r in a["audit"] if r["stage"] == "stage1"]
    assert len(stage1) == (a["audit_excluded"] if expected is None else expected)
    assert a["audit_excluded"] > 3


def strict_json(text):
    """json.loads that refuses the NaN and Infinity no JSON text holds."""
    def refuse(word):
        raise ValueError(f"not JSON: {word}")
    return json.loads(text, parse_constant=refuse)


def nan_query():
    q = query(9)
    q[3] = np.nan
    return q


QUERIES = {"plain": lambda: query(9), "large": lambda: np.full(DIM, 1e20, np.float32), "nan": nan_query}


@pytest.mark.parametrize("metric,quant", MODES)
@pytest.mark.parametrize("kind", QUERIES)
def test_report_parses_and_matches_the_audit(metric, quant, kind):
    # Distances that overflowed (a large L2 query) and NaN scores were
    # written as inf and nan, which no JSON reader takes.
    idx = make_index(metric, quant)
    q = QUERIES[kind]()
    text = idx.audit_json(q, 10, 6)
    assert isinstance(text, str) and text.startswith('{\n  "query_id": "lorvane_audit",\n')
    report = strict_json(text)
    assert ("null" in text) == (kind == "nan" or (kind == "large" and metric == tl.Metric.L2))
    assert list(report) == ["query_id", "latency_ms", "bound_violations", "results", "audit_trail"]
    a = idx.search_audited(q, 10, 6)
    assert report["results"] == [{"rank": i + 1, "doc_id": d} for i, d in enumerate(a["indices"])]
    trail = report["audit_trail"]
    assert [list(t) for t in trail] == [["doc_id", "true_cosine", "upper_bound", "threshold", "excluded",
                                         "stage"]] * len(a["audit"])
    for t, r in zip(trail, a["audit"]):
        assert (t["doc_id"], t["excluded"], t["stage"]) == (r["doc_id"], r["excluded"], r["stage"])
        for key in ("true_cosine", "upper_bound", "threshold"):
            assert t[key] is None if not math.isfinite(r[key]) else fixed(t[key]) == fixed(r[key])
    line = text.splitlines()[2]
    assert line.startswith('  "latency_ms": ') and len(line.split(".")[1]) == len("000000,")


def test_report_query_check_and_argument_types():
    idx = make_index()
    with pytest.raises(RuntimeError, match="query must be float32 of length dim"):
        idx.audit_json(np.zeros(DIM + 1, dtype=np.float32))
    with pytest.raises(TypeError):
        idx.search_audited(query(), 2.5)
    with pytest.raises(TypeError):
        idx.search_with_commitment(query(), 10, 1.0)
    assert idx.search_with_commitment(query(), -5)["indices"] == list(idx.search(query()).indices)


@pytest.mark.parametrize("metric", [tl.Metric.COSINE, tl.Metric.L2])
def test_commitment_layout_and_reproducibility(metric):
    single = make_index(metric, n_threads=1)
    multi = make_index(metric, n_threads=4)
    q = query(11)
    c = single.search_with_commitment(q, 10, 40)
    assert list(c) == COMMIT_KEYS
    assert all(list(s) == ["doc_id", "upper_bound", "excluded"] for s in c["sampled_records"])
    assert all(s["excluded"] is True for s in c["sampled_records"])
    assert len(c["sampled_records"]) == 40
    assert c == {**single.search_with_commitment(q, 10, 40), "latency_ms": c["latency_ms"]}
    assert c == {**multi.search_with_commitment(q, 10, 40), "latency_ms": c["latency_ms"]}
    a = single.search_audited(q, 10, 10**6)
    excluded = [r for r in a["audit"] if r["stage"] == "stage1"]
    assert c["total_excluded_count"] == len(excluded)
    assert c["global_threshold"] == a["audit"][-1]["true_cosine"]
    first = [(r["doc_id"], r["upper_bound"]) for r in excluded[:4]]
    assert [(s["doc_id"], s["upper_bound"]) for s in c["sampled_records"][:4]] == first
    if metric == tl.Metric.L2:
        everything = single.search_with_commitment(q, 10, len(excluded) + 5)["sampled_records"]
        assert [s["doc_id"] for s in everything] == [r["doc_id"] for r in excluded]


@pytest.mark.parametrize("k,rank", [(0, 10), (-3, 10), (10, 10), (99, 10), (4, 4)])
def test_commitment_threshold_rank(k, rank):
    idx = make_index(tl.Metric.L2)
    q = query(13)
    a = idx.search_audited(q, 10, 0)
    c = idx.search_with_commitment(q, k, 5)
    assert c["global_threshold"] == a["audit"][rank - 1]["true_cosine"]


def test_commitment_without_threshold_rank():
    idx = make_index(n=6)
    c = idx.search_with_commitment(query(), 10, 20)
    assert len(c["indices"]) == 6
    assert c["global_threshold"] == 0.0 and c["total_excluded_count"] == 0 and c["sampled_records"] == []
    assert c["recall_guarantee"] == "exact_global"


@pytest.mark.parametrize("result,gt,k,expected", [
    ([1, 2, 3], [3, 4, 1], 3, 2 / 3),
    ([1, 2, 3], [3, 4, 1], 2, 1.0),
    ([1, 2, 3], [3, 4, 1], 0, 0.0),
    ([1, 2, 3], [], 3, 0.0),
    ([1, 1], [1], 5, 2.0),
    ((3, 1), {3, 4}, 2, 0.5),
    ({1, 2}, (2,), 1, 1.0),
])
def test_recall_at_k(result, gt, k, expected):
    value = tl.recall_at_k(result, gt, k)
    assert type(value) is float and value == expected


@pytest.mark.parametrize("result,gt,k,expected", [
    ([5, 7], [7], 1, 0.0),
    ([7, 5], [7], 1, 1.0),
    ((7,), {7, 8}, 2, 1.0 / (1.0 + 1.0 / math.log2(3))),
    ([8, 7], [7, 8], 2, 1.0),
    ([], [1], 1, 0.0),
])
def test_ndcg_at_k(result, gt, k, expected):
    assert tl.ndcg_at_k(result, gt, k) == pytest.approx(expected, rel=1e-15)


@pytest.mark.parametrize("fn", [tl.recall_at_k, tl.ndcg_at_k])
@pytest.mark.parametrize("result,gt", [("12", [1]), ([1], "1"), ([2**31], [1]), ([1], [-(2**31) - 1])])
def test_scores_refuse_non_integer_lists(fn, result, gt):
    with pytest.raises(TypeError):
        fn(result, gt, 1)
