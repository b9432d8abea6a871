"""OpenCL backend from Python: loader, bring-up, device searches, the index's
GPU stage 1 and the gpu_stage1_* functions.

The backend's state is process-wide (the loaded library, a failed detection is
final), so every case that needs a fresh process runs in a subprocess. Device
cases run on PoCL's CPU device through the test loader library built under
<build>/tests/support, which offers CPU devices as GPUs; they fail, not skip,
when PoCL or the library is missing.
"""
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _taskel_lorvane as tl

BUILD = os.path.abspath(os.environ.get("TASKEL_BUILD_DIR",
                                       os.path.join(os.path.dirname(__file__), "..", "..", "build")))
TEST_LIB = os.path.join(BUILD, "tests", "support", "libtaskel_test_opencl.so")
INCOMPLETE_LIB = os.path.join(BUILD, "tests", "support", "libtaskel_test_opencl_incomplete.so")
MISSING_LIB = "/nonexistent/libtaskel_missing_opencl.so"

ENABLED = ("[Taskel Lorvane] SpeedEngine: GPU backend enabled "
           "(OpenCL QK^T + device topk, JIT-compiled kernels).\n")


def resolved(name):
    return f"[Taskel Lorvane] OpenCL loader resolved: {name}\n"


def fallback(reason):
    return f"[Taskel Lorvane] SpeedEngine: GPU unavailable \u2014 falling back to CPU backend. Reason: {reason}\n"


def run(code, env=None, args=()):
    """Runs code in a fresh interpreter with the module importable; returns
    (stdout, stderr)."""
    assert os.path.exists(TEST_LIB), f"test loader library not built: {TEST_LIB}"
    e = {k: v for k, v in os.environ.items() if k not in ("TASKEL_OPENCL_LIB", "TASKEL_TEST_CL_MODE")}
    e["PYTHONPATH"] = os.path.join(BUILD, "python")
    e.update(env or {})
    p = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True,
                       env=e, timeout=600)
    assert p.returncode == 0, p.stderr
    return p.stdout, p.stderr


# --- Fresh-process cases -----------------------------------------------------

@pytest.mark.parametrize("kwarg, env", [(True, {}), (False, {"TASKEL_OPENCL_LIB": MISSING_LIB})])
def test_missing_loader_falls_back_or_raises(kwarg, env):
    out, err = run(f"""
        import ctypes, numpy as np, _taskel_lorvane as tl
        lib = {MISSING_LIB!r} if {kwarg} else ""
        X = np.ones((4, 3), np.float32)
        e = tl.SpeedEngine(X, 3, 0, opencl_lib=lib)
        print(e.has_gpu(), e.backend_name(), e.gpu_reason(), sep="|")
        try:
            tl.SpeedEngine(X, 3, 0, require_gpu=True, opencl_lib=lib)
        except RuntimeError as ex:
            print(ex)
        try:
            ctypes.CDLL({MISSING_LIB!r})
        except OSError as ex:
            print(ex)
    """, env)
    reason = f"OpenCL loader not found: {MISSING_LIB}"
    lines = out.splitlines()
    assert lines[0] == f"False|cpu|{reason}"
    assert lines[1] == (f"SpeedEngine: GPU required but the OpenCL loader is missing. Reason: {reason}. "
                        "Set SpeedEngine(opencl_lib=...) or TASKEL_OPENCL_LIB to an installed loader/driver .so.")
    failed = f"[Taskel Lorvane] OpenCL loader '{MISSING_LIB}' failed to load: {lines[2]}\n"
    # The required engine writes the loader's line but no fall-back line.
    assert err == failed + fallback(reason) + failed


def test_loader_without_release_context_is_refused():
    out, err = run(f"""
        import numpy as np, _taskel_lorvane as tl
        for _ in range(2):
            e = tl.SpeedEngine(np.ones((4, 3), np.float32), 3, 1, opencl_lib={INCOMPLETE_LIB!r})
            print(e.has_gpu(), e.gpu_reason(), sep="|")
    """)
    reason = f"OpenCL loader not found: {INCOMPLETE_LIB}"
    assert out.splitlines() == [f"False|{reason}"] * 2
    # Nothing stays loaded: the second engine opens the library again.
    assert err == (resolved(INCOMPLETE_LIB) + fallback(reason)) * 2


@pytest.mark.parametrize("lib, env, first_line", [
    ("", {"TASKEL_OPENCL_LIB": TEST_LIB}, resolved(TEST_LIB)),     # "" is no name: the variable decides
    ("", {"TASKEL_OPENCL_LIB": ""}, resolved("libOpenCL.so.1")),  # an empty variable is unset
])
def test_loader_name_rules(lib, env, first_line):
    _, err = run(f"""
        import numpy as np, _taskel_lorvane as tl
        tl.SpeedEngine(np.ones((4, 3), np.float32), 3, 0, opencl_lib={lib!r})
    """, env)
    assert err.startswith(first_line)


def test_same_library_is_not_reopened():
    out, err = run(f"""
        import numpy as np, _taskel_lorvane as tl
        X = np.ones((4, 3), np.float32)
        a = tl.SpeedEngine(X, 3, 0, opencl_lib={TEST_LIB!r})
        b = tl.SpeedEngine(X, 3, 1, opencl_lib={TEST_LIB!r})
        print(a.backend_name(), b.backend_name())
    """)
    assert out.split() == ["gpu", "gpu"]
    assert err == resolved(TEST_LIB) + ENABLED + ENABLED


def test_stage1_functions_without_a_device():
    out, err = run("""
        import numpy as np, _taskel_lorvane as tl
        z = np.zeros(8, np.float32)
        print(tl.gpu_stage1_init(z, z[:4], z[:4], 4, 2), tl.gpu_stage1_scan(z[:2], 1.0, 0.0, 1.0, 4, 2, 0)[0])
        tl.gpu_stage1_free()
    """)
    assert out.split() == ["False", "False"]
    assert err == ""


@pytest.mark.parametrize("n", [-1, 0])
def test_stage1_scan_sizes(n):
    if n < 0:
        with pytest.raises(ValueError, match="cannot create std::vector larger than max_size"):
            tl.gpu_stage1_scan(np.zeros(4, np.float32), 1.0, 0.0, 1.0, n, 4, 0)
    else:
        ok, keys = tl.gpu_stage1_scan(np.zeros(4, np.float32), 1.0, 0.0, 1.0, n, 4, 0)
        assert isinstance(ok, bool) and keys.shape == (0,) and keys.dtype == np.float32
    assert tl.gpu_stage1_free() is None


def test_stage1_scan_without_a_device_touches_no_memory_for_its_keys():
    # The keys of N = 2^31 - 1 rows were zeroed in a vector and copied into the
    # array before the scan failed: 17 GB written, 21 s.
    out, err = run("""
        import resource, numpy as np, _taskel_lorvane as tl
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            ok, keys = tl.gpu_stage1_scan(np.zeros(4, np.float32), 1.0, 0.0, 1.0, 2**31 - 1, 4, 0)
        except MemoryError:  # a machine whose memory could not hold the keys
            print("refused")
            raise SystemExit
        grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
        # Nothing touched: AddressSanitizer's shadow of the array alone is an eighth of it.
        print(ok, keys.shape[0], keys.dtype, keys[::2**22].any(), grown < keys.nbytes // 4)
    """)
    assert out.split() in (["False", str(2**31 - 1), "float32", "False", "True"], ["refused"])


@pytest.mark.parametrize("call, want", [
    # Negative sizes: no such data can be on the device.
    pytest.param(lambda z: tl.gpu_stage1_init(z, z, z, -1, 2), False, id="init-N"),
    pytest.param(lambda z: tl.gpu_stage1_init(z, z, z, 4, -1), False, id="init-s1"),
    pytest.param(lambda z: tl.gpu_stage1_init(z[:0], z[:0], z[:0], -1, -1), False, id="init-both-empty-arrays"),
    pytest.param(lambda z: tl.gpu_stage1_scan(z[:0], 1.0, 0.0, 1.0, 4, -1, 0), (False, (4,)), id="scan-s1"),
    pytest.param(lambda z: tl.gpu_stage1_scan(z[:0], 1.0, 0.0, 1.0, 0, -5, 1), (False, (0,)), id="scan-s1-N0"),
    # Arrays shorter than the device would read.
    pytest.param(lambda z: tl.gpu_stage1_init(z[:7], z, z, 4, 2), "gpu_stage1_init: pr1 must hold N\\*s1 values",
                 id="init-short-pr1"),
    pytest.param(lambda z: tl.gpu_stage1_init(z, z[:3], z, 4, 2), "gpu_stage1_init: e1 and vn_eff must hold N values",
                 id="init-short-e1"),
    pytest.param(lambda z: tl.gpu_stage1_scan(z[:3], 1.0, 0.0, 1.0, 4, 4, 0), "gpu_stage1_scan: pq must hold s1 values",
                 id="scan-short-pq"),
])
def test_stage1_functions_size_table(call, want):
    z = np.zeros(8, np.float32)
    if isinstance(want, str):
        with pytest.raises(RuntimeError, match=want):
            call(z)
    elif isinstance(want, tuple):
        ok, keys = call(z)
        assert ok is want[0] and keys.shape == want[1] and keys.dtype == np.float32
    else:
        assert call(z) is want


def test_bring_up_failure_is_final_for_the_process():
    out, err = run(f"""
        import os, numpy as np, _taskel_lorvane as tl
        X = np.ones((4, 3), np.float32)
        a = tl.SpeedEngine(X, 3, 0, opencl_lib={TEST_LIB!r})
        os.environ.pop("TASKEL_TEST_CL_MODE")
        b = tl.SpeedEngine(X, 3, 0, opencl_lib={TEST_LIB!r})
        print(a.gpu_reason(), b.gpu_reason(), sep="|")
    """, {"TASKEL_TEST_CL_MODE": "badbuild"})
    assert out.strip() == "OpenCL kernels failed to build|no OpenCL GPU device found"
    log = "e" * 16383  # the 20000-byte log, cut to the 16384-byte buffer
    assert err == (resolved(TEST_LIB) + f"[Taskel Lorvane] OpenCL kernel build failed:\n{log}\n"
                   + fallback("OpenCL kernels failed to build") + fallback("no OpenCL GPU device found"))


# --- Device cases, one process for all of them -------------------------------

DEVICE_SCRIPT = """
import pickle, sys
import numpy as np
import _taskel_lorvane as tl

lib, path, other_lib = sys.argv[1], sys.argv[2], sys.argv[3]
R = {}
rng = np.random.default_rng(7)

# Engine top-k on the device.
X = rng.standard_normal((3000, 48)).astype(np.float32)
Q = rng.standard_normal((5, 48)).astype(np.float32)
R["X"], R["Q"] = X, Q
for m in (0, 1):
    e = tl.SpeedEngine(X, 48, m, opencl_lib=lib)
    R["state", m] = (e.has_gpu(), e.backend_name(), e.gpu_reason())
    R["batch", m] = e.search_batch(Q, 5, 20)["indices"]
    R["single", m] = [e.search(q, 20)["indices"] for q in Q[:3]]
    R["batch4", m] = e.search_batch(Q[:3], 3, 4)["indices"]
    R["single4", m] = [e.search(q, 4)["indices"] for q in Q[:3]]
small = rng.standard_normal((5, 6)).astype(np.float32)
R["small"] = small
R["small_ids"] = tl.SpeedEngine(small, 6, 0, opencl_lib=lib).search(small[2], 10)["indices"]

# NaN scores on the device and on a CPU engine of the same rows (another
# library is refused while the device is up, so that engine serves on the CPU).
th = np.array([0.0, 0.1, 0.0, 0.3, 0.4], np.float32)
fan = np.stack([np.cos(th), np.sin(th)], 1).astype(np.float32)
fan[2, 0] = np.nan
for m in (0, 1):
    dev = tl.SpeedEngine(fan, 2, m, opencl_lib=lib)
    cpu = tl.SpeedEngine(fan, 2, m, opencl_lib=other_lib)
    R["nan_backends", m] = (dev.backend_name(), cpu.backend_name(), cpu.gpu_reason())
    for tag, q in (("row", np.array([1, 0], np.float32)), ("query", np.array([np.nan, 0], np.float32))):
        R["nan", tag, m] = [(e.search(q, 5)["indices"], e.search_batch(q[None], 1, 5)["indices"]) for e in (dev, cpu)]

# The batch stage-1 bound.
nq, N, s1 = 3, 700, 24
B = dict(pq=rng.standard_normal((nq, s1)).astype(np.float32), pr1=rng.standard_normal((N, s1)).astype(np.float32),
         e1=np.abs(rng.standard_normal(N)).astype(np.float32), vn=rng.standard_normal(N).astype(np.float32) * 4,
         bias=np.array([[0.5, 0.0, 1.0], [0.25, 0.125, 2.0], [0.0, 0.5, 9.0]], np.float32))
R["bound_in"] = B
e = tl.SpeedEngine(X[:10], 48, 0, opencl_lib=lib)
for l2 in (0, 1):
    R["bound", l2] = e.bound_stage1_gpu(B["pq"], B["pr1"], B["e1"], B["vn"], B["bias"], l2)
sys.stderr.write("--wide--\\n")
w = np.ones((1, 513), np.float32)
R["wide"] = e.bound_stage1_gpu(w, np.ones((4, 513), np.float32), np.ones(4, np.float32), np.ones(4, np.float32),
                               np.ones((1, 3), np.float32), 1)
sys.stderr.write("--end wide--\\n")

# A corpus replaced on the device by a later engine.
Y = rng.standard_normal((3000, 48)).astype(np.float32)
a = tl.SpeedEngine(X, 48, 1, opencl_lib=lib)
b = tl.SpeedEngine(Y, 48, 1, opencl_lib=lib)
R["Y"] = Y
R["replaced_a"] = a.search_batch(Q, 5, 8)["indices"]
R["replaced_b"] = b.search_batch(Q, 5, 8)["indices"]


# The index's GPU stage 1 against a CPU twin of the same Config.
def config(metric):
    c = tl.Config()
    c.dim, c.metric, c.quant, c.stage1_dim, c.stage2_dim = 32, metric, tl.QuantMode.NONE, 16, 24
    return c


def compare(gpu, cpu, rows, tag):
    out = []
    for t in range(4):
        q = rows[(t * 613) % len(rows)].astype(np.float32) + rng.standard_normal(32).astype(np.float32) * 6
        a, b = gpu.search(q), cpu.search(q)
        out.append([(x.indices, x.k1, x.k2, x.k3, x.pruned_by_bound, x.pruned_by_prefilter, x.exact_evals,
                     x.recall_guarantee) for x in (a, b)])
    R["index", tag] = out


rows = rng.integers(0, 256, (3000, 32), dtype=np.uint8)
for metric in (tl.Metric.COSINE, tl.Metric.L2):
    gpu, cpu = tl.LorvaneL2(config(metric)), tl.LorvaneL2(config(metric))
    gpu.build_numpy(rows)
    cpu.build_numpy(rows)
    R["enable", int(metric)] = (gpu.enable_gpu_stage1(lib), gpu.enable_gpu_stage1(lib))
    compare(gpu, cpu, rows, ("plain", int(metric)))
int8 = tl.Config()
int8.dim = 32
i8 = tl.LorvaneL2(int8)
i8.build_numpy(rows)
R["enable_int8"] = i8.enable_gpu_stage1(lib)

# Stage-1 data replaced by other data of equal N and s1, then rows and bases
# changed after enabling.
gpu, cpu = tl.LorvaneL2(config(tl.Metric.L2)), tl.LorvaneL2(config(tl.Metric.L2))
gpu.build_numpy(rows)
cpu.build_numpy(rows)
assert gpu.enable_gpu_stage1(lib)
other = rng.standard_normal((3000, 16)).astype(np.float32)
ones = np.ones(3000, np.float32)
R["init_other"] = tl.gpu_stage1_init(other, ones, ones, 3000, 16)
compare(gpu, cpu, rows, "replaced")
# The searches put the index's own data back; the caller's scan must not
# serve them, until the caller uploads again.
R["scan_after_replaced"] = tl.gpu_stage1_scan(np.ones(16, np.float32), 1.0, 0.0, 1.0, 3000, 16, 1)
R["reinit_other"] = tl.gpu_stage1_init(other, ones, ones, 3000, 16)
R["scan_after_reinit"] = tl.gpu_stage1_scan(np.ones(16, np.float32), 1.0, 0.0, 1.0, 3000, 16, 1)
R["other"] = other
rows2 = rng.integers(0, 256, (2500, 32), dtype=np.uint8)
gpu.build_numpy(rows2)
cpu.build_numpy(rows2)
compare(gpu, cpu, rows2, "rebuilt")
P1 = rng.standard_normal((16, 32)).astype(np.float32)
P2 = rng.standard_normal((24, 32)).astype(np.float32)
gpu.set_basis(P1, P2)
cpu.set_basis(P1, P2)
compare(gpu, cpu, rows2, "basis")

# Float rows under L2 are projected as the bytes the distance reads, on the
# device as on the CPU: the index answers as one built from those bytes.
F = rng.uniform(-1, 1, (3000, 32)).astype(np.float32)
encoded = np.clip(np.floor((F + 1) * np.float32(127.5)), 0, 255).astype(np.uint8)
float_gpu, bytes_cpu = tl.LorvaneL2(config(tl.Metric.L2)), tl.LorvaneL2(config(tl.Metric.L2))
float_gpu.build_float32(F)
bytes_cpu.build_numpy(encoded)
R["enable_float_rows"] = float_gpu.enable_gpu_stage1(lib)
compare(float_gpu, bytes_cpu, encoded, "float_rows_l2")

# The module functions on live data.
pr1 = rng.standard_normal((300, 8)).astype(np.float32)
e1 = np.abs(rng.standard_normal(300)).astype(np.float32)
vn = rng.standard_normal(300).astype(np.float32)
pq = rng.standard_normal(8).astype(np.float32)
R["fn_in"] = (pr1, e1, vn, pq)
sys.stderr.write("--s1 600--\\n")
R["fn_wide"] = tl.gpu_stage1_init(np.zeros((300, 600), np.float32), e1, vn, 300, 600)
sys.stderr.write("--end s1 600--\\n")
R["fn_init"] = tl.gpu_stage1_init(pr1, e1, vn, 300, 8)
R["fn_negative"] = (tl.gpu_stage1_init(pr1, e1, vn, -1, 8), tl.gpu_stage1_init(pr1, e1, vn, 300, -1),
                    tl.gpu_stage1_scan(pq, 0.75, 0.5, 2.0, 300, -1, 0))
R["fn_scan"] = [tl.gpu_stage1_scan(pq, 0.75, 0.5, 2.0, 300, 8, l2) for l2 in (0, 1)]
R["fn_other_n"] = tl.gpu_stage1_scan(pq, 0.75, 0.5, 2.0, 299, 8, 0)[0]
tl.gpu_stage1_free()
R["fn_after_free"] = tl.gpu_stage1_scan(pq, 0.75, 0.5, 2.0, 300, 8, 0)[0]
compare(gpu, cpu, rows2, "freed")

with open(path, "wb") as f:
    pickle.dump(R, f)
"""


@pytest.fixture(scope="module")
def device(tmp_path_factory):
    path = tmp_path_factory.mktemp("gpu") / "results.pkl"
    _, err = run(DEVICE_SCRIPT, args=(TEST_LIB, str(path), INCOMPLETE_LIB))
    with open(path, "rb") as f:
        results = pickle.load(f)
    return results, err


def engine_scores(X, q, metric):
    if metric == 0:
        Xn = X / np.linalg.norm(X.astype(np.float64), axis=1, keepdims=True)
        return Xn @ (q / np.linalg.norm(q.astype(np.float64)))
    X64 = X.astype(np.float64)
    return 2.0 * (X64 @ q) - (X64 * X64).sum(axis=1)


def assert_topk(X, q, ids, metric, k):
    """ids are the k best rows of X for q, best first (ties may swap)."""
    s = engine_scores(X, q, metric)
    assert len(ids) == k and len(set(ids)) == k
    want = np.sort(s)[::-1][:k]
    np.testing.assert_allclose(s[ids], want, rtol=1e-5, atol=1e-5)


def test_device_comes_up(device):
    R, err = device
    assert R["state", 0] == (True, "gpu", "") and R["state", 1] == (True, "gpu", "")
    assert err.startswith(resolved(TEST_LIB) + ENABLED)


@pytest.mark.parametrize("metric", [0, 1])
def test_device_topk_matches_cpu_scan(device, metric):
    R, _ = device
    X, Q = R["X"], R["Q"]
    ids = R["batch", metric]
    assert len(ids) == 5 * 16  # k 20 gives 16 per query on the device
    for i, q in enumerate(Q):
        assert_topk(X, q, ids[i * 16:(i + 1) * 16], metric, 16)
    for i, single in enumerate(R["single", metric]):
        assert single == ids[i * 16:(i + 1) * 16]


@pytest.mark.parametrize("metric", [0, 1])
def test_device_batch_is_query_major(device, metric):
    R, _ = device
    ids = R["batch4", metric]
    assert len(ids) == 12
    assert ids == sum(R["single4", metric], [])


def test_device_returns_every_row_of_a_small_engine(device):
    R, _ = device
    assert_topk(R["small"], R["small"][2], R["small_ids"], 0, 5)


@pytest.mark.parametrize("metric", [0, 1])
def test_device_ranks_nan_scores_last_as_the_cpu(device, metric):
    R, _ = device
    assert R["nan_backends", metric][:2] == ("gpu", "cpu")
    (dev_one, dev_batch), (cpu_one, cpu_batch) = R["nan", "row", metric]
    assert dev_one == dev_batch == cpu_one == cpu_batch == [0, 1, 3, 4, 2]
    # A NaN query ties every row: every row comes back, in either order.
    (dev_one, dev_batch), (cpu_one, cpu_batch) = R["nan", "query", metric]
    assert dev_one == dev_batch
    assert sorted(dev_one) == sorted(cpu_one) == sorted(cpu_batch) == [0, 1, 2, 3, 4]


def test_refused_loader_reason_says_another_is_in_use(device):
    R, err = device
    reason = f"OpenCL loader {INCOMPLETE_LIB} not opened: another loader ({TEST_LIB}) is in use by live device objects"
    assert R["nan_backends", 0][2] == reason
    assert fallback(reason) in err


@pytest.mark.parametrize("is_l2", [0, 1])
def test_batch_bound_matches_cpu_formula(device, is_l2):
    R, _ = device
    B = R["bound_in"]
    ip = B["pq"].astype(np.float64) @ B["pr1"].astype(np.float64).T
    ub = ip + B["e1"][None, :] * B["bias"][:, 0:1] + B["bias"][:, 1:2] + 1e-4
    want = (B["vn"][None, :].astype(np.float64) ** 2 + B["bias"][:, 2:3] - 2 * ub) if is_l2 else -ub
    got = R["bound", is_l2]
    assert got.shape == (3, 700) and got.dtype == np.float32
    np.testing.assert_allclose(got, want, rtol=1e-4, atol=1e-4)


def test_batch_bound_refuses_wide_stage(device):
    R, err = device
    assert np.array_equal(R["wide"], np.zeros((1, 4), np.float32))
    section = err.split("--wide--\n")[1].split("--end wide--\n")[0]
    assert section == "[Taskel Lorvane] bound_stage1_gpu: s1=513 > 512 unsupported\n"


def test_replaced_corpus_still_answers_from_its_own(device):
    R, _ = device
    for corpus, ids in ((R["X"], R["replaced_a"]), (R["Y"], R["replaced_b"])):
        for i, q in enumerate(R["Q"]):
            assert_topk(corpus, q, ids[i * 8:(i + 1) * 8], 1, 8)


@pytest.mark.parametrize("tag", [("plain", 0), ("plain", 1), "replaced", "rebuilt", "basis", "float_rows_l2", "freed"])
def test_index_gpu_stage1_matches_cpu_index(device, tag):
    R, _ = device
    for gpu, cpu in R["index", tag]:
        assert gpu == cpu


def test_enable_gpu_stage1(device):
    R, _ = device
    assert R["enable", 0] == (True, True) and R["enable", 1] == (True, True)
    assert R["enable_int8"] is False
    assert R["enable_float_rows"] is True
    assert R["init_other"] is True


def test_caller_scan_never_serves_the_index_reupload(device):
    R, _ = device
    # gpu_stage1_init(other) -> index searches (they upload the index's own data
    # again) -> a scan of the same N and s1 fails; a new init serves again.
    ok, keys = R["scan_after_replaced"]
    assert ok is False and keys.shape == (3000,)
    assert R["reinit_other"] is True
    ok, keys = R["scan_after_reinit"]
    assert ok is True
    ub = R["other"].astype(np.float64).sum(axis=1) + 1.0 + 1e-4  # pq = ones, e1 = qr = 1, qm = 0
    np.testing.assert_allclose(keys, 1.0 + 1.0 - 2 * ub, rtol=1e-5, atol=1e-4)  # L2: vn = 1, qn2 = 1


def test_stage1_functions_on_live_data(device):
    R, err = device
    pr1, e1, vn, pq = R["fn_in"]
    assert R["fn_wide"] is False
    section = err.split("--s1 600--\n")[1].split("--end s1 600--\n")[0]
    assert section == "[Taskel Lorvane] gpu_stage1: s1=600 > 512 unsupported\n"
    assert R["fn_init"] is True
    init_n, init_s1, (scan_ok, scan_keys) = R["fn_negative"]
    assert init_n is False and init_s1 is False
    assert scan_ok is False and scan_keys.shape == (300,)
    ub = pr1.astype(np.float64) @ pq + e1 * 0.75 + 0.5 + 1e-4
    for l2, (ok, keys) in enumerate(R["fn_scan"]):
        assert ok
        want = (vn.astype(np.float64) ** 2 + 2.0 - 2 * ub) if l2 else -ub
        np.testing.assert_allclose(keys, want, rtol=1e-5, atol=1e-5)
    assert R["fn_other_n"] is False
    assert R["fn_after_free"] is False
