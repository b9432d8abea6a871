import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import _taskel_lorvane as tl

DIM, N, S1, S2 = 16, 200, 8, 12


def make_config(metric, quant, stage2_dim=S2, scan_int8=False):
    c = tl.Config()
    c.dim = DIM
    c.stage1_dim = S1
    c.stage2_dim = stage2_dim
    c.metric = metric
    c.quant = quant
    c.scan_int8 = scan_int8
    c.k1_min = 30
    return c


def corpus(seed=42):
    return np.random.default_rng(seed).integers(0, 256, size=(N, DIM), dtype=np.uint8)


def queries(count=3, seed=7):
    return np.random.default_rng(seed).random((count, DIM), dtype=np.float32) * 255


MODES = [(tl.Metric.COSINE, tl.QuantMode.INT8, False), (tl.Metric.L2, tl.QuantMode.NONE, False),
         (tl.Metric.COSINE, tl.QuantMode.NONE, True), (tl.Metric.L2, tl.QuantMode.INT8, False)]


def saved_index(tmp_path, cfg, float_rows):
    """An index of corpus() (as floats in [-1, 1] when float_rows) saved to
    tmp_path: (the index, its rows, the file's path)."""
    rows = corpus()
    writer = tl.LorvaneL2(cfg)
    if float_rows:
        rows = (rows.astype(np.float32) / 127.5 - 1.0).astype(np.float32)
        writer.build_float32(rows)
    else:
        writer.build_numpy(rows)
    path = tmp_path / "index.tlv"
    assert writer.save_index(str(path)) is True
    return writer, rows, path


@pytest.mark.parametrize("metric,quant,scan_int8", MODES)
@pytest.mark.parametrize("float_rows", [False, True])
def test_save_load_attach_reproduces_the_writer(tmp_path, metric, quant, scan_int8, float_rows):
    cfg = make_config(metric, quant, scan_int8=scan_int8)
    writer, rows, path = saved_index(tmp_path, cfg, float_rows)

    reader = tl.LorvaneL2(cfg)
    assert reader.load_index(str(path)) is True
    assert reader.built() and reader.num_vectors() == N and reader.dim() == DIM
    for accessor in ("basis1", "basis2", "residuals1", "residuals2"):
        np.testing.assert_array_equal(getattr(reader, accessor)(), getattr(writer, accessor)())

    q = queries()[0]
    with pytest.raises(RuntimeError, match="attach_rows"):
        reader.search(q)
    with pytest.raises(RuntimeError, match="attach_rows"):
        reader.search_audited(q)
    with pytest.raises(RuntimeError, match=r"^LorvaneL2: set_basis needs the index's rows.*attach_rows\(\) first$"):
        reader.set_basis(np.eye(S1, DIM, dtype=np.float32))
    np.testing.assert_array_equal(reader.basis1(), writer.basis1())
    reader.attach_rows(rows)
    for q in queries():
        assert list(reader.search(q).indices) == list(writer.search(q).indices)
        assert list(reader.search_exact(q).indices) == list(writer.search_exact(q).indices)
        ra, wa = reader.search_audited(q, 10, 50), writer.search_audited(q, 10, 50)
        for key in ("indices", "audit_excluded", "audit_candidates"):
            assert ra[key] == wa[key]
        assert [r["doc_id"] for r in ra["audit"]] == [r["doc_id"] for r in wa["audit"]]
        assert (reader.search_with_commitment(q)["sampled_records"]
                == writer.search_with_commitment(q)["sampled_records"])


def test_file_length_without_stage_two(tmp_path):
    for quant, proj in ((tl.QuantMode.NONE, 4), (tl.QuantMode.INT8, 1)):
        idx = tl.LorvaneL2(make_config(tl.Metric.L2, quant, stage2_dim=0))
        idx.build_numpy(corpus())
        path = tmp_path / f"s1only_{proj}.tlv"
        assert idx.save_index(str(path))
        assert path.stat().st_size == 24 + 4 * S1 * DIM + 4 * S1 + 12 * N + proj * N * S1
        assert path.read_bytes()[:24] == b"TLORVAN1" + struct.pack("<4i", DIM, N, S1, 0)


def test_save_and_load_refusals(tmp_path):
    unbuilt = tl.LorvaneL2(make_config(tl.Metric.COSINE, tl.QuantMode.INT8))
    target = tmp_path / "never.tlv"
    assert unbuilt.save_index(str(target)) is False
    assert not target.exists()
    assert unbuilt.load_index(str(tmp_path / "missing.tlv")) is False

    idx = tl.LorvaneL2(make_config(tl.Metric.COSINE, tl.QuantMode.INT8))
    idx.build_numpy(corpus())
    if os.path.exists("/dev/full"):
        assert idx.save_index("/dev/full") is False
    assert idx.save_index(str(tmp_path / "no_dir" / "x.tlv")) is False
    path = tmp_path / "bytes_path.tlv"
    assert idx.save_index(os.fsencode(str(path))) is True
    assert tl.LorvaneL2(make_config(tl.Metric.COSINE, tl.QuantMode.INT8)).load_index(os.fsencode(str(path)))


TRACED_SAVES = """
import os, sys
import numpy as np
import _taskel_lorvane as tl
os.umask(0o022)
c = tl.Config()
c.dim, c.stage1_dim, c.stage2_dim = 16, 8, 12
idx = tl.LorvaneL2(c)
idx.build_numpy(np.random.default_rng(42).integers(0, 256, size=(200, 16), dtype=np.uint8))
sys.exit(0 if all([idx.save_index(p) for p in sys.argv[1:]]) else 1)
"""

# A directory default ACL under which a new file is 0660, readable and
# writable by nobody too, whatever the umask.
DEFAULT_ACL = "user::rw-,user:65534:rw-,group::r--,mask::rw-,other::---"


def access(mode, acl):
    """What each entry of a file's access may do (rwx bits): the owner, the
    group and other from the mode, or every ACL entry, those of the group
    class limited by the mask."""
    if acl is None:
        return {"user:": mode >> 6 & 7, "group:": mode >> 3 & 7, "other:": mode & 7}
    entries = {e.rsplit(":", 1)[0]: sum(b for c, b in zip(e[-3:], (4, 2, 1)) if c != "-") for e in acl.split(",")}
    mask = entries.pop("mask:", 7)
    return {k: bits if k in ("user:", "other:") else bits & mask for k, bits in entries.items()}


def no_wider(mode, acl, final_mode, final_acl):
    """Whether a file of mode and acl lets no one in whom the finished file
    keeps out."""
    final = access(final_mode, final_acl)
    return all(bits & ~final.get(k, 0) == 0 for k, bits in access(mode, acl).items())


def test_the_new_file_is_never_open_to_more_than_the_finished_file(tmp_path):
    # The new file beside the target used to be created 0666 less the umask
    # (0644 under 022) and narrowed to the old file's 0600 only afterwards:
    # another user who opened it in between kept reading it. Under a default
    # ACL a new file was given 0644 (readable by everyone) where the kernel
    # gives it 0660 with its ACL; an old file without ACL there inherited one.
    from test_save_index import DEFAULT_ACL as DEFAULT_ACL_NAME, access_acl, acl_bytes
    strace = shutil.which("strace")
    assert strace, "strace is missing (scripts/setup.sh installs it)"
    plain, with_acl, logs = tmp_path / "plain", tmp_path / "acl", tmp_path / "trace"
    for d in (plain, with_acl, logs):
        d.mkdir()
    for d in (plain, with_acl):
        (d / "secret.idx").write_bytes(b"old")
        (d / "secret.idx").chmod(0o600)
    try:
        os.setxattr(with_acl, DEFAULT_ACL_NAME, acl_bytes(DEFAULT_ACL))
    except OSError as e:
        pytest.skip(f"no ACLs here: {e}")
    targets = {plain / "secret.idx": (0o600, None), plain / "fresh.idx": (0o644, None),
               with_acl / "secret.idx": (0o600, None), with_acl / "fresh.idx": (0o660, DEFAULT_ACL)}
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(tl.__file__), env.get("PYTHONPATH", "")])
    preload = env.pop("LD_PRELOAD", None)  # the sanitizers' runtime: for the traced interpreter, not strace
    calls = "openat,fchmod,fchown,fsetxattr,fremovexattr,rename,renameat,renameat2"
    cmd = [strace, "-f", "-ff", "-y", "-e", f"trace={calls}", "-o", str(logs / "log")]
    cmd += ["-E", f"LD_PRELOAD={preload}"] if preload else []
    run = subprocess.run(cmd + [sys.executable, "-c", TRACED_SAVES, *map(str, targets)],
                         env=env, capture_output=True, text=True)
    if run.returncode != 0 and "ptrace" in run.stderr.lower() and "not permitted" in run.stderr:
        pytest.skip(f"ptrace is refused here: {run.stderr.strip().splitlines()[0]}")
    assert run.returncode == 0, run.stderr
    trace = "".join(f.read_text() for f in logs.iterdir())
    umask = os.umask(0o022)
    try:
        for target, (final_mode, final_acl) in targets.items():
            new = re.escape(f"{target.parent}/.{target.name}.") + r"[a-z0-9]{12}"
            created = re.findall(rf"openat\(.*?O_CREAT.*?, (0[0-7]*)\) = \d+<{new}>", trace)
            assert created, target
            for requested in created:
                # What the kernel gives a file created so in that directory.
                probe = target.parent / "probe"
                os.close(os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL, int(requested, 8)))
                mode, acl = probe.stat().st_mode & 0o7777, access_acl(str(probe))
                probe.unlink()
                assert no_wider(mode, acl, final_mode, final_acl), (target, requested, oct(mode), acl)
            for bits in re.findall(rf"fchmod\(\d+<{new}>, (0[0-7]*)\)", trace):
                assert int(bits, 8) & ~final_mode == 0, (target, bits)
            assert not re.search(rf"fsetxattr\(\d+<{new}>", trace), target  # no old file has an ACL to copy
            name = re.escape(target.name)
            assert re.search(rf'rename\w*\(.*?"(?:[^"]*/)?\.{name}\.[a-z0-9]{{12}}", .*?"(?:[^"]*/)?{name}"\) = 0',
                             trace), target
            assert (target.stat().st_mode & 0o7777, access_acl(str(target))) == (final_mode, final_acl), target
    finally:
        os.umask(umask)
    assert sorted(p.name for p in plain.iterdir()) == sorted(p.name for p in with_acl.iterdir()) == [
        "fresh.idx", "secret.idx"]


def fifo_reader(fifo, got, before=None, after_open=None):
    """Reads the FIFO to its end on a thread of its own, once before() has run;
    after_open() runs once the FIFO is open, before anything is read."""
    def read():
        if before:
            before()
        with open(fifo, "rb") as f:
            if after_open:
                after_open()
            got.append(f.read())
    t = threading.Thread(target=read)
    t.start()
    return t


def test_a_save_waiting_for_a_fifo_s_reader_lets_signal_handlers_run(tmp_path):
    # The save used to wait in open() holding the interpreter lock: neither
    # a reader thread nor a signal handler could run. Now a handler's
    # exception ends the save as it ends Python's own open(), and a handler
    # that returns lets the save wait on for its reader.
    idx = tl.LorvaneL2(make_config(tl.Metric.COSINE, tl.QuantMode.INT8))
    idx.build_numpy(corpus())
    want = tmp_path / "want.tlv"
    assert idx.save_index(str(want))
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)

    class Stop(Exception):
        pass

    handled = []

    def handler(signum, frame):
        handled.append(signum)
        if len(handled) == 1:
            raise Stop

    earlier = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(Stop):
            idx.save_index(str(fifo))
        got = []
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        reader = fifo_reader(fifo, got, before=lambda: time.sleep(0.4))
        assert idx.save_index(str(fifo)) is True
        reader.join()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, earlier)
    assert handled == [signal.SIGALRM] * 2
    assert got == [want.read_bytes()]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fifo", "want.tlv"]


@pytest.mark.parametrize("waiting_in", ["open", "poll"])
def test_an_index_rebuilt_while_its_save_waits_is_not_written_on(tmp_path, waiting_in):
    # While the save waits for the FIFO's reader (open) or for room in it
    # (poll), another thread rebuilds the index: the save stops there and
    # returns False, and writes nothing of the new arrays or of the freed
    # ones.
    rows = np.random.default_rng(9).integers(0, 256, size=(5000, DIM), dtype=np.uint8)
    idx = tl.LorvaneL2(make_config(tl.Metric.COSINE, tl.QuantMode.INT8))
    idx.build_numpy(rows)
    want = tmp_path / "want.tlv"
    assert idx.save_index(str(want))
    assert want.stat().st_size > 2 * 65536  # more than a FIFO holds
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    rebuild = lambda: (time.sleep(0.3), idx.build_numpy(rows[::-1].copy()))
    got = []
    reader = fifo_reader(fifo, got, before=rebuild if waiting_in == "open" else None,
                         after_open=rebuild if waiting_in == "poll" else None)
    saved = idx.save_index(str(fifo))
    reader.join()
    assert saved is False
    data = want.read_bytes()
    assert len(got[0]) < len(data) and data.startswith(got[0])
    assert (len(got[0]) == 0) is (waiting_in == "open")
    assert idx.built() and idx.save_index(str(want)) and want.read_bytes() != data


@pytest.mark.parametrize("trailing", [0, 16, 3 * N * (S1 + S2) + 16], ids=["exact", "16", "past-the-float-layout"])
@pytest.mark.parametrize("reader_quant", [tl.QuantMode.INT8, tl.QuantMode.NONE], ids=["into-INT8", "into-NONE"])
@pytest.mark.parametrize("writer_quant", [tl.QuantMode.INT8, tl.QuantMode.NONE], ids=["INT8", "NONE"])
def test_a_file_loads_only_into_an_index_of_the_writers_quantisation(tmp_path, writer_quant, reader_quant, trailing):
    # A NONE file used to load as True into an INT8 index (its floats read as
    # codes, the rest taken for trailing bytes): row 5 did not find itself.
    # Refused first by its length only, it still loaded with 16 bytes more.
    writer, rows, path = saved_index(tmp_path, make_config(tl.Metric.L2, writer_quant), False)
    with open(path, "ab") as f:
        f.write(np.random.default_rng(3).integers(0, 256, trailing, dtype=np.uint8).tobytes())
    reader = tl.LorvaneL2(make_config(tl.Metric.L2, reader_quant))
    same = writer_quant == reader_quant
    assert reader.load_index(str(path)) is same
    assert reader.built() is same and reader.num_vectors() == N and reader.dim() == DIM
    if same:
        reader.attach_rows(rows)
        q = rows[5].astype(np.float32)
        assert list(reader.search(q).indices) == list(writer.search(q).indices)
        assert reader.search(q).indices[0] == 5


@pytest.mark.parametrize("dim,stage1_dim,stage2_dim,rows,saves", [
    (2, 4097, 0, 5, False),   # the loader takes stage sizes up to 4096
    (2, 1, 4097, 5, False),
    (16, 0, 0, 5, False),     # nor a file without stage 1
    (16, 8, 12, 0, False),    # or without rows
    (2, 4096, 0, 5, True),
    (2, 1, 4096, 5, True),
])
def test_save_writes_no_file_that_the_loader_refuses(tmp_path, dim, stage1_dim, stage2_dim, rows, saves):
    # Such an index built and saved True; loading the file into an index of
    # the same settings then returned False.
    c = tl.Config()
    c.dim, c.stage1_dim, c.stage2_dim = dim, stage1_dim, stage2_dim
    idx = tl.LorvaneL2(c)
    idx.build_numpy(np.random.default_rng(1).integers(0, 256, (rows, dim)).astype(np.uint8))
    assert idx.built()
    earlier, fresh = tmp_path / "earlier.tlv", tmp_path / "fresh.tlv"
    earlier.write_bytes(b"an earlier file")
    assert idx.save_index(str(earlier)) is saves
    assert idx.save_index(str(fresh)) is saves
    assert fresh.exists() is saves
    if saves:
        assert tl.LorvaneL2(c).load_index(str(earlier)) is True
        assert earlier.read_bytes() == fresh.read_bytes()
    else:
        assert earlier.read_bytes() == b"an earlier file"


@pytest.mark.parametrize("cut", [0, 7, 23, 24, 25, 600, -1])
def test_truncated_file_is_refused_with_the_header_kept(tmp_path, cut):
    idx = tl.LorvaneL2(make_config(tl.Metric.COSINE, tl.QuantMode.INT8))
    idx.build_numpy(corpus())
    full = tmp_path / "full.tlv"
    assert idx.save_index(str(full))
    data = full.read_bytes()
    short = tmp_path / "short.tlv"
    short.write_bytes(data[:cut] if cut >= 0 else data[:len(data) - 1])
    cfg = make_config(tl.Metric.COSINE, tl.QuantMode.INT8)
    cfg.dim = 4
    reader = tl.LorvaneL2(cfg)
    assert reader.load_index(str(short)) is False
    assert reader.built() is False
    header_read = cut >= 24 or cut < 0
    assert reader.dim() == (DIM if header_read else 4)
    assert reader.num_vectors() == (N if header_read else 0)


def test_hostile_header_is_refused(tmp_path):
    path = tmp_path / "hostile.tlv"
    path.write_bytes(b"TLORVAN1" + struct.pack("<4i", 4096, 2**31 - 1, 4096, 4096) + b"\0" * 64)
    idx = tl.LorvaneL2(make_config(tl.Metric.L2, tl.QuantMode.NONE))
    assert idx.load_index(str(path)) is False
    assert idx.num_vectors() == 2**31 - 1 and idx.config().stage2_dim == 4096


def write_groundtruth(path, nq, K, payload):
    path.write_bytes(struct.pack("<2i", nq, K) + payload)


def three_queries():
    out = b""
    for q in range(3):
        out += struct.pack("<2i", 100 * q + 1, 100 * q + 2) + struct.pack("<2i", -1, -2)
    return out


@pytest.mark.parametrize("n_queries,expected", [
    (0, [[1, 2], [101, 102], [201, 202]]),
    (2, [[1, 2], [101, 102]]),
    (5, [[1, 2], [101, 102], [201, 202]]),
])
def test_groundtruth_complete_file(tmp_path, n_queries, expected):
    path = tmp_path / "gt.bin"
    write_groundtruth(path, 3, 2, three_queries())
    assert tl.read_bigann_groundtruth(str(path), n_queries) == expected


def test_groundtruth_short_and_empty(tmp_path):
    path = tmp_path / "gt.bin"
    path.write_bytes((struct.pack("<2i", 3, 2) + three_queries())[:30])
    assert tl.read_bigann_groundtruth(str(path), 0) == [[1, 2], [], []]
    write_groundtruth(path, 0, 2, three_queries())
    assert tl.read_bigann_groundtruth(str(path), 0) == []
    path.write_bytes(b"\1\0\0")
    assert tl.read_bigann_groundtruth(str(path), 0) == []
    assert tl.read_bigann_groundtruth(str(tmp_path / "missing.bin"), 3) == []


@pytest.mark.parametrize("nq,K,message", [
    (2, -1, "cannot create std::vector larger than max_size()"),
    (-1, 2, "vector::_M_default_append"),
    (-1, -1, "vector::_M_default_append"),
])
def test_groundtruth_negative_counts_raise_value_error(tmp_path, nq, K, message):
    path = tmp_path / "gt.bin"
    write_groundtruth(path, nq, K, three_queries())
    with pytest.raises(ValueError) as err:
        tl.read_bigann_groundtruth(str(path), 0)
    assert str(err.value) == message


def test_groundtruth_header_claiming_billions_of_queries_is_refused(tmp_path):
    # An eight-byte file must not make the reader build two billion empty lists.
    path = tmp_path / "gt.bin"
    write_groundtruth(path, 2**31 - 1, 0, b"")
    with pytest.raises(ValueError, match="queries"):
        tl.read_bigann_groundtruth(str(path), 0)
    assert tl.read_bigann_groundtruth(str(path), 3) == [[], [], []]


# Every argument that names a file or a library, with the name of the argument
# that the refusal gives.
NUL_CALLS = [
    ("save_index: path", lambda idx, p: idx.save_index(p)),
    ("load_index: path", lambda idx, p: idx.load_index(p)),
    ("read_bigann_groundtruth: path", lambda idx, p: tl.read_bigann_groundtruth(p, 0)),
    ("enable_gpu_stage1: opencl_lib", lambda idx, p: idx.enable_gpu_stage1(p)),
    ("SpeedEngine: opencl_lib", lambda idx, p: tl.SpeedEngine(np.ones((4, DIM), np.float32), DIM, 1, opencl_lib=p)),
    ("SpeedEngine: opencl_lib", lambda idx, p: tl.SpeedEngine(np.ones((4, DIM), np.uint8), DIM, 1, opencl_lib=p)),
    ("gpu_stage1_init: opencl_lib", lambda idx, p: tl.gpu_stage1_init(
        np.zeros((2, S1), np.float32), np.zeros(2, np.float32), np.zeros(2, np.float32), 2, S1, p)),
]


@pytest.mark.parametrize("as_bytes", [False, True], ids=["str", "bytes"])
@pytest.mark.parametrize("what,call", NUL_CALLS, ids=[f"{w}-{i}" for i, (w, _) in enumerate(NUL_CALLS)])
def test_names_with_a_nul_byte_are_refused(tmp_path, what, call, as_bytes):
    # Cut at the NUL, "a\0.tlx" used to name the file "a".
    idx = tl.LorvaneL2(make_config(tl.Metric.COSINE, tl.QuantMode.INT8))
    idx.build_numpy(corpus())
    q = queries()[0]
    before = list(idx.search(q).indices)
    name = str(tmp_path / "a\0.tlx")
    with pytest.raises(ValueError, match=f"^{what} must not contain a NUL byte$"):
        call(idx, os.fsencode(name) if as_bytes else name)
    assert list(tmp_path.iterdir()) == []
    assert idx.built() and idx.num_vectors() == N and list(idx.search(q).indices) == before


@pytest.mark.parametrize("dim,basis1", [(4096, "zeros"), (2**31 - 1, MemoryError)])
def test_accessors_after_a_refused_load_make_nothing_from_the_header(tmp_path, dim, basis1):
    # A 1 kB file claiming 2^31 - 1 rows: the residual accessors used to build
    # 2^31 - 1 zeros (8.6 GB) each.
    path = tmp_path / "hostile.tlv"
    path.write_bytes(b"TLORVAN1" + struct.pack("<4i", dim, 2**31 - 1, 4096, 4096) + b"\0" * 1000)
    idx = tl.LorvaneL2(make_config(tl.Metric.L2, tl.QuantMode.NONE))
    assert idx.load_index(str(path)) is False
    assert (idx.num_vectors(), idx.dim()) == (2**31 - 1, dim)
    for accessor in ("residuals1", "residuals2", "basis2"):
        got = getattr(idx, accessor)()
        assert got.shape == (0,) and got.dtype == np.float32, accessor
    if basis1 == "zeros":
        b = idx.basis1()
        assert b.shape == (4096, dim) and b.dtype == np.float32 and not b[::512, ::512].any()
    else:
        with pytest.raises(MemoryError, match=r"^basis1: the output needs 35184372072448 bytes"):
            idx.basis1()


@pytest.mark.parametrize("float_rows", [False, True], ids=["ints", "floats"])
def test_attach_rows_takes_a_list_by_the_type_numpy_infers(tmp_path, float_rows):
    # A list of floats used to go down the byte path, every value cast to uint8.
    cfg = make_config(tl.Metric.COSINE, tl.QuantMode.NONE)
    writer, rows, path = saved_index(tmp_path, cfg, float_rows)

    def exact_scores(idx):
        q = queries()[1]
        return (list(idx.search_exact(q).indices),
                [(a["doc_id"], a["true_cosine"]) for a in idx.search_audited(q, 10, 50)["audit"]])

    want = exact_scores(writer)
    for given in (rows, rows.tolist()):
        reader = tl.LorvaneL2(cfg)
        assert reader.load_index(str(path))
        reader.attach_rows(given)
        assert exact_scores(reader) == want


def answers(idx, qs):
    """What exact scoring gives: the search, the exhaustive search and the
    audited rows' exact cosines."""
    return [(list(idx.search(q).indices), list(idx.search_exact(q).indices),
             [(a["doc_id"], a["true_cosine"]) for a in idx.search_audited(q, 10, 50)["audit"]]) for q in qs]


def loaded(cfg, path):
    reader = tl.LorvaneL2(cfg)
    assert reader.load_index(str(path)) is True
    return reader


def written_and_loaded(tmp_path, cfg, build, rows):
    """An index that build ("build_numpy" or "build_float32") made of rows,
    saved, and an index that loaded the file: (writer, reader)."""
    writer = tl.LorvaneL2(cfg)
    getattr(writer, build)(rows)
    path = tmp_path / f"{build}.tlv"
    assert writer.save_index(str(path))
    return writer, loaded(cfg, path)


def one_row_changed(rows):
    out = rows.copy()
    out[17, 3] = 0 if out.dtype == np.uint8 and out[17, 3] else 1
    return out


@pytest.mark.parametrize("metric,quant,scan_int8", MODES)
@pytest.mark.parametrize("float_rows", [False, True], ids=["bytes", "floats"])
@pytest.mark.parametrize("wrong,row", [(lambda r: r[::-1].copy(), 0), (one_row_changed, 17)], ids=["reversed", "row17"])
def test_attach_rows_refuses_rows_that_are_not_the_index_s(tmp_path, metric, quant, scan_int8, float_rows, wrong, row):
    # Reversed rows used to be taken: every exact score then answered for
    # another row (search_exact of row 123 gave [4876, 3336, ...]).
    cfg = make_config(metric, quant, scan_int8=scan_int8)
    writer, rows, path = saved_index(tmp_path, cfg, float_rows)
    reader = loaded(cfg, path)
    bad = wrong(rows)
    with pytest.raises(ValueError, match=rf"^attach_rows: these are not the index's rows: .*row {row} "):
        reader.attach_rows(bad)
    with pytest.raises(RuntimeError, match="attach_rows"):
        reader.search(queries()[0])
    reader.attach_rows(rows)
    want = answers(writer, queries())
    assert answers(reader, queries()) == want
    # A refusal keeps the rows the index holds.
    with pytest.raises(ValueError, match="^attach_rows: these are not the index's rows"):
        reader.attach_rows(bad)
    assert answers(reader, queries()) == want


# Float arrays that build_numpy casts to bytes: integral values and values
# with fractions, which the cast truncates.
CAST_CASES = [(*mode, offset) for mode in MODES for offset in (0.0, 0.25)]


@pytest.mark.parametrize("metric,quant,scan_int8,offset", CAST_CASES)
def test_attach_rows_takes_back_the_float_array_that_build_numpy_cast(tmp_path, metric, quant, scan_int8, offset):
    # attach_rows re-encoded such rows by (x + 1) * 127.5 and answered from
    # those bytes.
    cfg = make_config(metric, quant, scan_int8=scan_int8)
    rows_f = corpus().astype(np.float32) + np.float32(offset)
    rows_f[-1] = 0.0
    writer, reader = written_and_loaded(tmp_path, cfg, "build_numpy", rows_f)
    reader.attach_rows(rows_f)
    assert answers(reader, queries()) == answers(writer, queries())
    reader.attach_rows(rows_f.astype(np.float64))  # cast from the given array itself
    assert answers(reader, queries()) == answers(writer, queries())


@pytest.mark.parametrize("metric", [tl.Metric.COSINE, tl.Metric.L2], ids=["COSINE", "L2"])
@pytest.mark.parametrize("build", ["build_float32", "build_numpy"])
def test_whole_numbers_given_as_floats_attach_to_the_build_that_took_them(tmp_path, metric, build):
    # Under NONE, build_float32 of whole numbers 0..255 takes them as floats
    # under COSINE (the norms and projections of build_numpy's bytes, scored
    # alike) and as the bytes (x + 1) * 127.5 under L2, where they used to be
    # projected as floats too: an L2 file of build_numpy then took the float
    # rows as build_float32's and answered from other bytes than its writer.
    cfg = make_config(metric, tl.QuantMode.NONE)
    rows_f = corpus().astype(np.float32)
    writer, reader = written_and_loaded(tmp_path, cfg, build, rows_f)
    reader.attach_rows(rows_f)
    assert answers(reader, queries()) == answers(writer, queries())


@pytest.mark.parametrize("metric,quant,scan_int8", MODES)
def test_rows_holding_nan_load_and_attach_back(tmp_path, metric, quant, scan_int8):
    cfg = make_config(metric, quant, scan_int8=scan_int8)
    rows = (corpus().astype(np.float32) / 127.5 - 1.0).astype(np.float32)
    rows[3, 5] = np.nan
    rows[9] = np.nan
    writer, reader = written_and_loaded(tmp_path, cfg, "build_float32", rows)
    reader.attach_rows(rows)
    assert answers(reader, queries()) == answers(writer, queries())
