"""Processes forked by multiprocessing's fork start method (the default on
Linux under Python 3.12): a child forked after the parent's builds, batch and
single searches and device work finishes every call, with the parent's
answers. Every wait has a time limit, so that a hang fails the test."""
import os
import pickle
import select
import signal
import subprocess
import sys
import textwrap

import multiprocessing as mp
import numpy as np
import pytest

import _taskel_lorvane as tl

LIMIT = 120  # seconds for any one child
FORK = mp.get_context("fork")
BUILD = os.path.abspath(os.environ.get("TASKEL_BUILD_DIR",
                                       os.path.join(os.path.dirname(__file__), "..", "..", "build")))
TEST_LIB = os.path.join(BUILD, "tests", "support", "libtaskel_test_opencl.so")

DIM = 64
ROWS = np.random.default_rng(3).integers(0, 256, (6000, DIM)).astype(np.uint8)
QUERIES = ROWS[:24].astype(np.float32) + np.random.default_rng(4).standard_normal((24, DIM)).astype(np.float32) * 8


def _config(**fields):
    c = tl.Config()
    c.dim, c.stage1_dim, c.stage2_dim = DIM, 16, 32
    for name, value in fields.items():
        setattr(c, name, value)
    return c


# Every kind of build and every search that runs OpenMP regions or the unit
# runner: byte and float rows, int8 codes and float projections, PCA bases,
# caller's bases, a file loaded with codes made again, and the speed engine.
CONFIGS = {
    "int8-cosine": dict(),
    "none-l2-codes": dict(metric=tl.Metric.L2, quant=tl.QuantMode.NONE, scan_int8=True),
    "pca": dict(basis=tl.BasisMode.PCA_CORPUS, pca_sample=2000),
    "two-threads": dict(n_threads=2),
}


def _answers(index):
    return (index.search_batch(QUERIES, len(QUERIES), 10),
            [index.search(q).indices for q in QUERIES[:6]],
            [index.search_exact(q).indices for q in QUERIES[:3]])


def workload(tmpdir):
    """Builds and searches everything from scratch; returns the ids."""
    out = {}
    for name, fields in CONFIGS.items():
        index = tl.LorvaneL2(_config(**fields))
        index.build_numpy(ROWS)
        out[name] = _answers(index)
    f32 = tl.LorvaneL2(_config(quant=tl.QuantMode.NONE))
    f32.build_float32(ROWS.astype(np.float32) / 127.5 - 1.0)
    out["float32"] = _answers(f32)
    basis = tl.LorvaneL2(_config())
    basis.build_numpy(ROWS)
    rng = np.random.default_rng(5)
    basis.set_basis(rng.standard_normal((16, DIM)).astype(np.float32), rng.standard_normal((32, DIM)).astype(np.float32))
    out["basis"] = _answers(basis)
    path = os.path.join(tmpdir, f"index-{os.getpid()}.tlx")
    saved = tl.LorvaneL2(_config(quant=tl.QuantMode.NONE))
    saved.build_numpy(ROWS)
    assert saved.save_index(path)
    loaded = tl.LorvaneL2(_config(quant=tl.QuantMode.NONE, scan_int8=True))
    assert loaded.load_index(path)
    loaded.attach_rows(ROWS)
    out["loaded"] = _answers(loaded)
    rows = ROWS.astype(np.float32)
    for metric in (0, 1):
        engine = tl.SpeedEngine(rows, DIM, metric, opencl_lib="libtaskel-test-no-such-opencl.so")
        out["speed", metric] = (engine.search_batch(QUERIES, len(QUERIES), 10)["indices"],
                                [engine.search(q, 10)["indices"] for q in QUERIES[:6]])
    return out


# Indexes built by the parent before the pool forks, searched by the children.
INHERITED = {}


def _inherited_answers():
    return {name: _answers(index) for name, index in INHERITED.items()}


def _in_grandchild(fn, *args):
    """Runs fn(*args) in a process forked from this one; its result, or
    "hang" when it does not finish within half the limit."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            os.close(r)
            with os.fdopen(w, "wb") as f:
                pickle.dump(fn(*args), f)
        except BaseException:
            code = 1
        os._exit(code)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        ready, _, _ = select.select([f], [], [], LIMIT / 2)
        if not ready:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return "hang"
        data = f.read()
    _, status = os.waitpid(pid, 0)
    return pickle.loads(data) if status == 0 else f"failed with status {status}"


def _job(which, tmpdir):
    if which == "fresh":
        return workload(tmpdir)
    if which == "inherited":
        return _inherited_answers()
    return _in_grandchild(workload, tmpdir)


@pytest.fixture(scope="module")
def parent(tmp_path_factory):
    tmpdir = str(tmp_path_factory.mktemp("fork"))
    # The parent runs everything first, so that OpenMP's threads and the
    # unit runner's helpers exist when the pool forks.
    want = workload(tmpdir)
    for name, fields in CONFIGS.items():
        index = tl.LorvaneL2(_config(**fields))
        index.build_numpy(ROWS)
        INHERITED[name] = index
    return tmpdir, want, _inherited_answers()


@pytest.mark.parametrize("which", ["fresh", "inherited", "grandchild"])
def test_forked_child_answers_as_its_parent(parent, which):
    tmpdir, want, want_inherited = parent
    with FORK.Pool(2) as pool:
        pending = pool.starmap_async(_job, [(which, tmpdir)] * 2, chunksize=1)
        try:
            got = pending.get(timeout=LIMIT)
        except mp.TimeoutError:
            pytest.fail(f"a forked child did not finish within {LIMIT} s")
    for answer in got:
        assert answer == (want_inherited if which == "inherited" else want)


DEVICE_SCRIPT = """
import multiprocessing as mp, pickle, sys
import numpy as np
import _taskel_lorvane as tl

lib = sys.argv[1]
rng = np.random.default_rng(11)
X = rng.standard_normal((4000, 32)).astype(np.float32)
Q = rng.standard_normal((6, 32)).astype(np.float32)
rows = rng.integers(0, 256, (4000, 32), dtype=np.uint8)
c = tl.Config()
c.dim, c.quant, c.stage1_dim, c.stage2_dim = 32, tl.QuantMode.NONE, 16, 24

engine = tl.SpeedEngine(X, 32, 1, opencl_lib=lib, require_gpu=True)
index = tl.LorvaneL2(c)
index.build_numpy(rows)
assert index.enable_gpu_stage1(lib)
pr1, e1, vn = np.ones((100, 8), np.float32), np.ones(100, np.float32), np.ones(100, np.float32)
parent = dict(engine=(engine.search_batch(Q, 6, 10)["indices"], engine.search(Q[0], 10)["indices"]),
              index=[index.search(q.astype(np.float32) * 8 + 128).indices for q in Q],
              init=tl.gpu_stage1_init(pr1, e1, vn, 100, 8),
              scan=tl.gpu_stage1_scan(np.ones(8, np.float32), 1.0, 0.0, 1.0, 100, 8, 0)[0])


def child(_):
    cpu_index = tl.LorvaneL2(c)
    cpu_index.build_numpy(rows)
    fresh = tl.SpeedEngine(X, 32, 1, opencl_lib=lib)
    try:
        tl.SpeedEngine(X, 32, 1, opencl_lib=lib, require_gpu=True)
        required = "no error"
    except RuntimeError as e:
        required = str(e)
    tl.gpu_stage1_free()
    return dict(
        engine=(engine.search_batch(Q, 6, 10)["indices"], engine.search(Q[0], 10)["indices"]),
        fresh=(fresh.has_gpu(), fresh.gpu_reason(), fresh.search_batch(Q, 6, 10)["indices"],
               fresh.search(Q[0], 10)["indices"]),
        required=required,
        index=[index.search(q.astype(np.float32) * 8 + 128).indices for q in Q],
        cpu_index=[cpu_index.search(q.astype(np.float32) * 8 + 128).indices for q in Q],
        scan=tl.gpu_stage1_scan(np.ones(8, np.float32), 1.0, 0.0, 1.0, 100, 8, 0)[0],
        enable=cpu_index.enable_gpu_stage1(lib),
    )


with mp.get_context("fork").Pool(1) as pool:
    got = pool.map_async(child, [0]).get(timeout=int(sys.argv[2]))[0]
sys.stdout.buffer.write(pickle.dumps((parent, got)))
"""


def test_forked_child_serves_device_work_on_the_cpu():
    assert os.path.exists(TEST_LIB), f"test loader library not built: {TEST_LIB}"
    env = {k: v for k, v in os.environ.items() if k not in ("TASKEL_OPENCL_LIB", "TASKEL_TEST_CL_MODE")}
    env["PYTHONPATH"] = os.path.join(BUILD, "python")
    # A session of its own: on a hang the whole group goes, the script's
    # forked children with it (they would hold its output open).
    p = subprocess.Popen([sys.executable, "-c", textwrap.dedent(DEVICE_SCRIPT), TEST_LIB, str(LIMIT)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, start_new_session=True)
    try:
        out, err = p.communicate(timeout=2 * LIMIT)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.communicate()
        pytest.fail(f"the device script did not finish within {2 * LIMIT} s")
    finally:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    err = err.decode()
    assert p.returncode == 0, err
    parent, child = pickle.loads(out)
    assert parent["init"] is True and parent["scan"] is True
    # The parent's device objects cannot be used in the child: everything is
    # answered on the CPU, as a CPU engine and a CPU index answer.
    has_gpu, reason, batch, single = child["fresh"]
    assert not has_gpu and "forked" in reason
    assert child["engine"] == (batch, single)
    assert child["index"] == child["cpu_index"]
    assert "GPU required" in child["required"] and "forked" in child["required"]
    assert child["scan"] is False and child["enable"] is False
    # The CPU's answers are those of the device here (no near ties).
    assert child["engine"] == parent["engine"]
    assert child["index"] == parent["index"]
    assert ("falling back to CPU backend. Reason: " + reason) in err
