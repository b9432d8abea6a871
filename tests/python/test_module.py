import copy
import gc
import importlib.util
import json
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import _taskel_lorvane as tl
from fresh_interpreter import run_fresh

MODULE_TEXT = "Taskel Lorvane \u2014 deterministic vector search with Cauchy-Schwarz bounds"


def test_module_text_and_exports():
    assert tl.__doc__ == MODULE_TEXT
    for name, member in [("COSINE", tl.Metric.COSINE), ("L2", tl.Metric.L2), ("INT8", tl.QuantMode.INT8),
                         ("NONE", tl.QuantMode.NONE), ("RANDOM", tl.BasisMode.RANDOM),
                         ("PCA_CORPUS", tl.BasisMode.PCA_CORPUS)]:
        assert getattr(tl, name) == member


def test_registration_order():
    names = [n for n in tl.__dict__ if not n.startswith("__")]
    expected = ["Metric", "COSINE", "L2", "QuantMode", "INT8", "NONE", "BasisMode", "RANDOM", "PCA_CORPUS",
                "Config", "SearchResult", "LorvaneL2", "SpeedEngine", "recall_at_k", "ndcg_at_k",
                "read_bigann_groundtruth", "gpu_stage1_init", "gpu_stage1_scan", "gpu_stage1_free"]
    assert [n for n in names if n in expected] == expected
    methods = [n for n in tl.LorvaneL2.__dict__ if not n.startswith("_")]
    assert methods[:22] == ["build", "build_numpy", "build_float32", "set_basis", "search", "search_exact",
                            "search_audited", "audit_json", "search_with_commitment", "search_batch",
                            "save_index", "load_index", "num_vectors", "dim", "config", "build_seconds",
                            "built", "enable_gpu_stage1", "basis1", "basis2", "residuals1", "residuals2"]
    assert [n for n in tl.SpeedEngine.__dict__ if not n.startswith("_")] == [
        "search", "search_batch", "num_vectors", "dim", "has_gpu", "backend_name", "gpu_reason",
        "bound_stage1_gpu"]


def test_reimport_returns_cached_module():
    first = sys.modules.pop("_taskel_lorvane")
    try:
        again = importlib.import_module("_taskel_lorvane")
        assert again is first
        assert again.Config is first.Config
    finally:
        sys.modules["_taskel_lorvane"] = first


def _python313():
    root = os.path.expanduser("~/.pyenv/versions")
    if not os.path.isdir(root):
        return None
    for v in sorted(os.listdir(root), reverse=True):
        exe = os.path.join(root, v, "bin", "python3.13")
        if v.startswith("3.13") and os.path.exists(exe):
            return exe
    return None


@pytest.mark.skipif(_python313() is None, reason="no Python 3.13 interpreter on this machine")
def test_version_check_refuses_other_interpreter():
    code = (
        "import importlib.util, os, sys\n"
        # Symbols that only 3.12 has are bound lazily, so the entry point's own
        # check is what refuses the interpreter.
        "sys.setdlopenflags(os.RTLD_LAZY)\n"
        "spec = importlib.util.spec_from_file_location('_taskel_lorvane', sys.argv[1])\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([_python313(), "-c", code, tl.__file__], capture_output=True, text=True, check=True)
    version = subprocess.run([_python313(), "-c", "import sys; print(sys.version)"], capture_output=True,
                             text=True, check=True).stdout.strip()
    assert out.stdout.strip() == (
        "Python version mismatch: module was compiled for Python 3.12, but the interpreter version is "
        f"incompatible: {version}.")


CONFIG_DEFAULTS = [("dim", 128), ("seed", 42), ("metric", tl.Metric.COSINE), ("quant", tl.QuantMode.INT8),
                   ("basis", tl.BasisMode.RANDOM), ("pca_sample", 10000), ("pca_iterations", 200),
                   ("stage1_dim", 64), ("stage2_dim", 128), ("k", 10), ("k1_fraction", 0.05),
                   ("k2_fraction", 0.01), ("k1_min", 100), ("k2_min", 10), ("k2_max", 2000),
                   ("modulation", True), ("postfilter", True), ("normalize_input", True), ("early_exit", False),
                   ("n_threads", 0), ("audit_exhaustive", False), ("scan_int8", False)]


def test_config_defaults_in_registration_order():
    c = tl.Config()
    props = [n for n, v in tl.Config.__dict__.items() if isinstance(v, property)]
    assert props == [n for n, _ in CONFIG_DEFAULTS]
    for name, value in CONFIG_DEFAULTS:
        got = getattr(c, name)
        assert got == value and type(got) is type(value), name
    with pytest.raises(TypeError):
        tl.Config(1)


@pytest.mark.parametrize("field,value,stored", [
    ("dim", 2147483647, 2147483647), ("dim", True, 1), ("dim", tl.Metric.L2, 1), ("dim", np.int64(7), 7),
    ("dim", np.float32(3.7), 3), ("k1_fraction", 1, 1.0), ("k1_fraction", np.float32(0.5), 0.5),
    ("modulation", 0, False), ("modulation", 2.5, True), ("modulation", None, False),
    ("modulation", np.bool_(True), True), ("metric", tl.Metric.L2, tl.Metric.L2),
])
def test_config_setter_accepts(field, value, stored):
    c = tl.Config()
    setattr(c, field, value)
    assert getattr(c, field) == stored


@pytest.mark.parametrize("field,value", [
    ("dim", 2147483648), ("dim", -2147483649), ("dim", 3.0), ("dim", np.float64(3.0)), ("dim", "3"),
    ("dim", None), ("k1_fraction", "0.5"), ("k1_fraction", None), ("modulation", ""), ("modulation", [1]),
    ("metric", 1), ("metric", tl.QuantMode.NONE), ("metric", None),
])
def test_config_setter_refuses(field, value):
    c = tl.Config()
    before = getattr(c, field)
    with pytest.raises(TypeError):
        setattr(c, field, value)
    assert getattr(c, field) == before


def test_config_setters_do_not_check_ranges():
    c = tl.Config()
    c.dim, c.k, c.stage1_dim, c.k1_fraction = 0, -1, 1000, float("nan")
    assert (c.dim, c.k, c.stage1_dim) == (0, -1, 1000)


def test_enum_behaviour():
    L2 = tl.Metric.L2
    assert repr(L2) == "<Metric.L2: 1>" and str(L2) == "Metric.L2" and L2.name == "L2" and L2.value == 1
    assert repr(tl.QuantMode.NONE) == "<QuantMode.NONE: 1>" and str(tl.QuantMode.NONE) == "QuantMode.NONE"
    assert not (L2 == 1) and (L2 != 1) and int(L2) == 1 and hash(L2) == hash(1)
    assert tl.Metric.COSINE != tl.QuantMode.INT8
    assert list(tl.BasisMode.__members__) == ["RANDOM", "PCA_CORPUS"]
    assert tl.Metric.__members__ is not tl.Metric.__members__
    five = tl.Metric(5)
    assert five.value == 5 and five.name == "???" and repr(five) == "<Metric.???: 5>"
    assert five != tl.Metric.COSINE and five != tl.Metric.L2
    with pytest.raises(TypeError):
        tl.Metric(2147483648)
    for member in (tl.Metric.L2, tl.QuantMode.INT8, tl.BasisMode.PCA_CORPUS):
        assert pickle.loads(pickle.dumps(member)) == member
    assert tl.Metric.__doc__.startswith("Members:\n\n  COSINE")
    c = tl.Config()
    c.metric = tl.Metric.L2
    a, b = c.metric, c.metric
    assert a == b == tl.Metric.L2 and a is not b and a.name == "L2"


class ConfigSubclass(tl.Config):
    pass


# Each way of duplicating an object: pickle at every protocol, copy and deepcopy.
DUPLICATE = [pytest.param(lambda obj, p=p: pickle.loads(pickle.dumps(obj, p)), id=f"pickle{p}") for p in range(6)]
DUPLICATE += [pytest.param(copy.copy, id="copy"), pytest.param(copy.deepcopy, id="deepcopy")]


@pytest.mark.parametrize("duplicate", DUPLICATE)
@pytest.mark.parametrize("member", [tl.Metric.L2, tl.Metric(5), tl.QuantMode.NONE, tl.BasisMode.PCA_CORPUS],
                         ids=repr)
def test_enumerations_round_trip_by_every_protocol(member, duplicate):
    # Protocols 0 and 1 used to abort the interpreter inside copyreg.
    back = duplicate(member)
    assert type(back) is type(member) and back == member and back.value == member.value


def _small_index(rows=50, seed=0):
    c = tl.Config()
    c.dim, c.stage1_dim, c.stage2_dim = 8, 4, 0
    idx = tl.LorvaneL2(c)
    idx.build_numpy(np.random.default_rng(seed).integers(0, 256, (rows, 8)).astype(np.uint8))
    return idx


@pytest.mark.parametrize("duplicate", DUPLICATE)
@pytest.mark.parametrize("make", [
    pytest.param(tl.Config, id="Config"),
    pytest.param(ConfigSubclass, id="Config-subclass"),
    pytest.param(lambda: _small_index().search(np.ones(8, np.float32)), id="SearchResult"),
    pytest.param(_small_index, id="LorvaneL2"),
    pytest.param(lambda: tl.SpeedEngine(np.ones((3, 8), np.float32), 8, 1), id="SpeedEngine"),
])
def test_classes_refuse_pickling_by_every_protocol(make, duplicate):
    obj = make()
    with pytest.raises(TypeError, match="^cannot pickle '.*' object$"):
        duplicate(obj)


def _registered_classes():
    return [name for name, v in vars(tl).items() if isinstance(v, type)]


def _is_enumeration(cls):
    return "__members__" in vars(cls)


# An initialised instance of every registered class that is no enumeration, as
# code for a fresh interpreter (an enumeration gives its first member). A class
# registered later fails the tables below until it has its entry here.
INSTANCES = {
    "Config": "tl.Config()",
    "SearchResult": "tl.LorvaneL2(tl.Config()).search(np.zeros(128, np.float32))",
    "LorvaneL2": "tl.LorvaneL2(tl.Config())",
    "SpeedEngine": "tl.SpeedEngine(np.ones((3, 8), np.float32), 8, 1)",
}


def _instance_code(name):
    if _is_enumeration(getattr(tl, name)):
        return f"list(tl.{name}.__members__.values())[0]"
    assert name in INSTANCES, f"the registered class {name} has no entry in INSTANCES"
    return INSTANCES[name]


_REDUCE_SCRIPT = """
import json, pickle
import numpy as np
import _taskel_lorvane as tl
obj = {instance}

def answer(reduce):
    try:
        r = reduce()
    except TypeError as e:
        return ["TypeError", str(e)]
    back = r[0](*r[1])
    back.__setstate__(r[2])
    return ["reduced", [r[0].__name__, [t.__name__ for t in r[1]], r[2], list(r[3:])],
            type(back) is type(obj) and back == obj]

print(json.dumps({{"reduce": answer(obj.__reduce__),
                  "reduce_ex": [answer(lambda p=p: obj.__reduce_ex__(p)) for p in range(6)],
                  "pickled": [answer(lambda p=p: pickle.loads(pickle.dumps(obj, p)).__reduce__()) for p in range(6)]
                  if {enumeration} else []}}))
"""


@pytest.mark.parametrize("name", _registered_classes())
def test_reduce_answers_as_reduce_ex_on_every_registered_class(name):
    # __reduce__() went to copyreg's protocol-0 path and aborted the interpreter.
    cls = getattr(tl, name)
    enumeration = _is_enumeration(cls)
    p = run_fresh(_REDUCE_SCRIPT.format(instance=_instance_code(name), enumeration=enumeration))
    assert p.returncode == 0, p.stderr
    got = json.loads(p.stdout)
    assert all(r == got["reduce"] for r in got["reduce_ex"]), got
    if enumeration:
        first = list(cls.__members__.values())[0]
        assert got["reduce"] == ["reduced", ["__newobj__", [name], first.value, [None, None]], True]
        assert all(r == got["reduce"] for r in got["pickled"]), got
    else:
        assert got["reduce"] == ["TypeError", f"cannot pickle '_taskel_lorvane.{name}' object"]


# Arguments, as code, that let each member of an instance whose __init__ never
# ran reach the loading of the instance (by default none). Paths lead nowhere.
_VECTOR, _ROWS = "np.zeros(16, np.float32)", "np.zeros((1, 16), np.uint8)"
MEMBER_ARGS = {
    "build": "b'\\0' * 16, 1, 16", "build_numpy": _ROWS, "build_float32": "np.zeros((1, 16), np.float32)",
    "set_basis": "np.zeros((8, 16), np.float32)", "search_exact": _VECTOR, "search_audited": _VECTOR,
    "audit_json": _VECTOR, "search_with_commitment": _VECTOR, "save_index": "os.devnull",
    "load_index": "'/nonexistent/index.tlv'", "enable_gpu_stage1": "'/nonexistent/libOpenCL.so'",
    "attach_rows": _ROWS, "__reduce_ex__": "2", "__eq__": "FIRST", "__ne__": "FIRST",
    ("LorvaneL2", "search"): _VECTOR, ("LorvaneL2", "search_batch"): "np.zeros((1, 16), np.float32), 1, 1",
    ("SpeedEngine", "search"): "np.zeros(8, np.float32), 1",
    ("SpeedEngine", "search_batch"): "np.zeros((1, 8), np.float32), 1, 1",
    "bound_stage1_gpu": "np.zeros((1, 4), np.float32), np.zeros((1, 4), np.float32), np.zeros(1, np.float32), "
                        "np.zeros(1, np.float32), np.zeros((1, 3), np.float32), 1",
}
# Members that give an instance its object rather than read it.
INITIALISERS = {"__init__", "__setstate__"}


def _uses_of_uninitialised_instances():
    """(class, member, how) for every method and property that the module
    defines on each registered class (methods are called, properties read and,
    when writable, written), and the interpreter's __reduce_ex__, which calls
    the module's __reduce__."""
    uses = []
    for name in _registered_classes():
        uses.append((name, "__reduce_ex__", "call"))
        for member, v in vars(getattr(tl, name)).items():
            if member in INITIALISERS or (member.startswith("_") and not member.startswith("__")):
                continue  # _pybind11_conduit_v1_ is the binding library's hook for other modules
            if type(v) is property:
                uses.append((name, member, "get"))
                if v.fset is not None:
                    uses.append((name, member, "set"))
            elif callable(v) and not isinstance(v, (type, getattr(tl, name))):
                uses.append((name, member, "call"))
    return uses


_UNINITIALISED_SCRIPT = """
import json, os, sys
import numpy as np
import _taskel_lorvane as tl
cls = tl.{name}
FIRST = list(cls.__members__.values())[0] if "__members__" in vars(cls) else None
obj = cls.__new__(cls)
for member, how, args in json.loads(sys.argv[1]):
    try:
        if how == "get":
            got = getattr(obj, member)
        elif how == "set":
            setattr(obj, member, getattr(tl.Config(), member))
            got = None
        else:
            got = getattr(obj, member)(*eval("(" + args + ",)" if args else "()"))
        answer = ["returned", repr(got)[:200]]
    except Exception as e:
        answer = [type(e).__name__, str(e)]
    print(json.dumps([member, how, answer]), flush=True)
"""

_uninitialised_answers = {}


def _answers_on_an_uninitialised_instance(name):
    """Every use of the table on one __new__ instance of the class, in a fresh
    interpreter; a use that ends the interpreter is recorded as such and the
    rest run in a new one."""
    if name in _uninitialised_answers:
        return _uninitialised_answers[name]
    pending = [(m, how, MEMBER_ARGS.get((name, m), MEMBER_ARGS.get(m, "")))
               for n, m, how in _uses_of_uninitialised_instances() if n == name]
    answers = {}
    while pending:
        p = run_fresh(_UNINITIALISED_SCRIPT.format(name=name), json.dumps(pending))
        for line in p.stdout.splitlines():
            member, how, answer = json.loads(line)
            answers[(member, how)] = answer
        pending = [u for u in pending if (u[0], u[1]) not in answers]
        if p.returncode != 0 and pending:
            answers[(pending[0][0], pending[0][1])] = ["ended the interpreter", f"exit {p.returncode}: {p.stderr[-300:]}"]
            pending = pending[1:]
        elif p.returncode != 0 or pending:
            raise AssertionError(f"exit {p.returncode}: {p.stderr[-2000:]}")
    _uninitialised_answers[name] = answers
    return answers


@pytest.mark.parametrize("name,member,how", _uses_of_uninitialised_instances(),
                         ids=[f"{n}.{m}-{h}" for n, m, h in _uses_of_uninitialised_instances()])
def test_members_of_an_instance_whose_init_never_ran_raise_type_error(name, member, how):
    # tl.LorvaneL2.__new__(tl.LorvaneL2).residuals1() crashed, .dim() returned
    # garbage: the binding library allocates the native object lazily and
    # leaves it uninitialised.
    kind, message = _answers_on_an_uninitialised_instance(name)[(member, how)]
    if member in ("__reduce__", "__reduce_ex__") and not _is_enumeration(getattr(tl, name)):
        # Reduction reads nothing of the object: it refuses as it does for any.
        assert [kind, message] == ["TypeError", f"cannot pickle '_taskel_lorvane.{name}' object"]
    else:
        assert [kind, message] == ["TypeError", f"{name} object is not initialised: {name}.__init__() has not run"]


def test_uninitialised_instances_as_arguments_and_subclasses():
    p = run_fresh("""
        import numpy as np
        import _taskel_lorvane as tl

        def refusal(call):
            try:
                call()
            except TypeError as e:
                return str(e)
            return "no error"

        print(refusal(lambda: tl.LorvaneL2(tl.Config.__new__(tl.Config))))
        c = tl.Config()
        print(refusal(lambda: setattr(c, "metric", tl.Metric.__new__(tl.Metric))), c.metric == tl.Metric.COSINE)

        class Index(tl.LorvaneL2):
            def __init__(self, dim):
                c = tl.Config()
                c.dim, c.stage1_dim, c.stage2_dim = dim, 4, 0
                super().__init__(c)

        idx = Index(8)
        print(idx.build_numpy(np.arange(80, dtype=np.uint8).reshape(10, 8)), idx.dim(), idx.config().dim)
        print(refusal(lambda: Index.__new__(Index).dim()))
        late = tl.LorvaneL2.__new__(tl.LorvaneL2)
        late.__init__(tl.Config())  # __init__ run afterwards makes the instance whole
        print(late.dim(), late.built())
        c.metric = tl.Metric.L2
        got = c.metric
        print(got.name, got.value, len(idx.search(np.ones(8, np.float32)).indices))
    """)
    assert p.returncode == 0, p.stderr
    assert p.stdout.splitlines() == [
        "Config object is not initialised: Config.__init__() has not run",
        "Metric object is not initialised: Metric.__init__() has not run True",
        "10 8 8",
        "Index object is not initialised: LorvaneL2.__init__() has not run",
        "128 False",
        "L2 1 10",
    ]


def test_search_result_is_read_only_and_copied():
    idx = tl.LorvaneL2(tl.Config())
    r = idx.search(np.zeros(128, np.float32))
    assert r.indices == [] and r.recall_guarantee == "pool_only" and r.latency_ms == 0.0
    props = [n for n, v in tl.SearchResult.__dict__.items() if isinstance(v, property)]
    assert props == ["indices", "k1", "k2", "k3", "latency_ms", "bound_pairs", "bound_violations",
                     "modulation_gain", "pruned_by_bound", "pruned_by_prefilter", "exact_evals",
                     "audit_threshold", "audit_ids", "audit_ubs", "audit_l2_lbs", "audit_residuals",
                     "recall_guarantee"]
    r.indices.append(3)
    assert r.indices == []
    with pytest.raises(AttributeError):
        r.k1 = 4
    with pytest.raises(TypeError, match="No constructor defined"):
        tl.SearchResult()


@pytest.mark.parametrize("make", [tl.Config, lambda: tl.LorvaneL2(tl.Config()),
                                  lambda: tl.LorvaneL2(tl.Config()).search(np.zeros(128, np.float32))])
def test_no_dynamic_attributes(make):
    obj = make()
    with pytest.raises(AttributeError):
        obj.not_a_field = 1


def test_index_constructor_and_accessors():
    c = tl.Config()
    c.stage2_dim = 32
    idx = tl.LorvaneL2(c)
    c.k = 99
    assert idx.config().stage2_dim == 65 and idx.config().k == 10
    copy = idx.config()
    copy.k = 3
    assert idx.config().k == 10
    assert idx.num_vectors() == 0 and idx.dim() == 128 and idx.build_seconds() == 0.0 and not idx.built()
    assert callable(idx.num_vectors)
    with pytest.raises(TypeError):
        tl.LorvaneL2(config=c)
    with pytest.raises(TypeError):
        tl.LorvaneL2(None)
    bad = tl.Config()
    bad.k = 0
    with pytest.raises(ValueError, match="k"):
        tl.LorvaneL2(bad)
    assert "search(self" in tl.LorvaneL2.search.__doc__


@pytest.mark.parametrize("field,value", [
    ("metric", tl.Metric(7)), ("metric", tl.Metric(-1)), ("quant", tl.QuantMode(2)), ("basis", tl.BasisMode(9)),
])
def test_index_constructor_refuses_enumeration_values_that_are_no_member(field, value):
    # The setter takes any int32 value; the index must not: QuantMode(2) used to
    # build an index that held codes only and then read float projections.
    c = tl.Config()
    c.dim, c.stage1_dim, c.stage2_dim = 16, 8, 12
    setattr(c, field, value)
    assert getattr(c, field).value == value.value
    with pytest.raises(ValueError, match=rf"^LorvaneL2: Config\.{field} must be "):
        tl.LorvaneL2(c)


def test_shared_object_exports_only_the_native_interface():
    out = subprocess.run(["nm", "-D", "--defined-only", "-C", tl.__file__], capture_output=True, text=True,
                         check=True).stdout
    names = [line.split(" ", 2)[2] for line in out.splitlines() if line.count(" ") >= 2]
    assert "PyInit__taskel_lorvane" in names
    assert any(n.startswith("taskel_lorvane::LorvaneL2::search") for n in names)
    assert any("taskel_lorvane::SearchResult::SearchResult()" in n for n in names)
    strays = [n for n in names if "taskel_lorvane" not in n]
    assert strays == []
    assert not any("pybind11" in n for n in names)


def _physical_memory():
    return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def _batch_index():
    return _small_index(rows=300, seed=3)


def _tall(rows, cols=1):
    return np.ones((rows, cols), np.float32)


# Calls whose output the caller's sizes alone decide, with the bytes it needs
# (native table and Python objects); each is far beyond a test machine.
UNFIT_OUTPUTS = [
    ("search_batch", 2 * (2**31 - 1) * 44,
     lambda: _batch_index().search_batch(_tall(2, 8), 2, 2**31 - 1)),
    ("search_batch", 200_000 * 200_000 * 44,
     lambda: tl.SpeedEngine(_tall(200_000), 1, 1).search_batch(_tall(200_000), 200_000, 200_000)),
    ("bound_stage1_gpu", 200_000 * 200_000 * 8,
     lambda: tl.SpeedEngine(_tall(1), 1, 1).bound_stage1_gpu(
         _tall(200_000), _tall(200_000), np.ones(200_000, np.float32), np.ones(200_000, np.float32),
         _tall(200_000, 3), 1)),
]


@pytest.mark.parametrize("what,need,call", UNFIT_OUTPUTS, ids=["index-batch", "engine-batch", "bound_stage1_gpu"])
def test_outputs_that_cannot_fit_in_memory_raise_memory_error(what, need, call):
    # Filling such a table used to get the process killed by the kernel.
    if need <= _physical_memory():
        pytest.skip("this machine could hold the output")
    with pytest.raises(MemoryError, match=rf"^{what}: the output needs \d+ bytes .* of physical memory$"):
        call()


def test_outputs_that_fit_are_made_as_before():
    idx = _batch_index()
    q = _tall(2, 8) * 100
    ids = idx.search_batch(q, 2, 100_000)
    assert len(ids) == 200_000 and ids[10:100_000] == [-1] * 99_990 and ids[100_010:] == [-1] * 99_990
    assert ids[:10] == list(idx.search(q[0]).indices)
    e = tl.SpeedEngine(_tall(300), 1, 1)
    assert len(e.search_batch(_tall(3), 3, 1000)["indices"]) == 900
    out = e.bound_stage1_gpu(_tall(3), _tall(5), np.ones(5, np.float32), np.ones(5, np.float32), _tall(3, 3), 1)
    assert out.shape == (3, 5)
