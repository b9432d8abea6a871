// LorvaneL2: convert, check shapes with the fixed messages, call one member of
// the index, convert the result. Borrowed rows are kept alive by the index
// (swap_rows_owner) until its next build, attach or load. The owner a call
// replaces is released when the call returns, after the index holds its new
// rows: its release can run a finalizer that uses the index again.
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/lorvane_l2.h"
#include "python/bindings.h"

namespace taskel_lorvane_py {

using namespace taskel_lorvane;

namespace {

[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

int32_t row_count(const py::buffer_info& b, const char* what) {
    if (b.shape[0] > std::numeric_limits<int32_t>::max()) {
        fail(std::string(what) + ": at most 2147483647 rows are supported");
    }
    return static_cast<int32_t>(b.shape[0]);
}

void check_row_width(const py::buffer_info& b, const LorvaneL2& idx, const char* what) {
    if (b.shape[1] != idx.dim()) {
        fail(std::string(what) + ": rows must have dim = " + std::to_string(idx.dim()) + " values, got " +
             std::to_string(b.shape[1]));
    }
}

const float* checked_query(const py::buffer_info& b, const LorvaneL2& idx) {
    if (b.ndim != 1 || b.shape[0] != idx.dim()) fail("query must be float32 of length dim");
    return static_cast<const float*>(b.ptr);
}

// A new float32 array of `shape`: a copy of src, or lazily zeroed when src is
// null.
py::array_t<float> copy_array(const float* src, std::vector<py::ssize_t> shape) {
    if (src == nullptr) return lazy_zeros(shape);
    py::array_t<float> out(shape);
    const py::ssize_t count = out.size();
    if (count > 0) std::memcpy(out.mutable_data(), src, static_cast<size_t>(count) * sizeof(float));
    return out;
}

// basis1() and basis2(): the shape comes from the settings, which a refused
// file's header may have set to sizes no memory holds.
py::array_t<float> basis_array(const float* src, int32_t rows, int32_t cols, const char* what) {
    refuse_unfit_output(what, output_bytes(PyOutput::FloatArray, static_cast<double>(rows) * cols, 0.0));
    return copy_array(src, {rows, cols});
}

// residuals1() and residuals2(): an index that is not built holds no
// residuals (after a refused load, num_vectors() reports the header's row
// count, which nothing backs).
py::array_t<float> residuals_array(const LorvaneL2& idx, const float* data) {
    if (!idx.built()) return copy_array(nullptr, {0});
    return copy_array(data, {idx.num_vectors()});
}

py::list id_list(const std::vector<int32_t>& ids) {
    py::list out;
    for (int32_t id : ids) out.append(id);
    return out;
}

py::dict audited_dict(const AuditedSearchResult& r) {
    py::dict d;
    d["indices"] = id_list(r.indices);
    d["latency_ms"] = r.latency_ms;
    d["bound_violations"] = r.bound_violations;
    d["bound_pairs"] = r.bound_pairs;
    d["audit_candidates"] = r.audit_candidates;
    d["audit_excluded"] = r.audit_excluded;
    py::list audit;
    for (const AuditRecord& a : r.audit) {
        py::dict e;
        e["doc_id"] = a.doc_id;
        e["true_cosine"] = a.true_cosine;
        e["projected_cosine"] = a.projected_cosine;
        e["residual_norm"] = a.residual_norm;
        e["upper_bound"] = a.upper_bound;
        e["threshold"] = a.threshold;
        e["excluded"] = a.excluded;
        e["stage"] = a.stage;
        audit.append(std::move(e));
    }
    d["audit"] = std::move(audit);
    return d;
}

py::dict commitment_dict(const CommitmentResult& r) {
    py::dict d;
    d["indices"] = id_list(r.indices);
    d["bound_pairs"] = r.bound_pairs;
    d["bound_violations"] = r.bound_violations;
    d["latency_ms"] = r.latency_ms;
    d["total_excluded_count"] = r.total_excluded_count;
    d["global_threshold"] = static_cast<double>(r.global_threshold);
    d["recall_guarantee"] = r.recall_guarantee;
    py::list samples;
    for (const AuditSample& s : r.sampled_records) {
        py::dict e;
        e["doc_id"] = s.doc_id;
        e["upper_bound"] = static_cast<double>(s.upper_bound);
        e["excluded"] = s.excluded;
        samples.append(std::move(e));
    }
    d["sampled_records"] = std::move(samples);
    return d;
}

void build_bytes(LorvaneL2& idx, const py::bytes& raw, int32_t n, int32_t dim) {
    char* data = nullptr;
    py::ssize_t len = 0;
    if (PyBytes_AsStringAndSize(raw.ptr(), &data, &len) != 0) throw py::error_already_set();
    const int64_t need = static_cast<int64_t>(n) * static_cast<int64_t>(dim);
    if (static_cast<uint64_t>(need) > static_cast<uint64_t>(len)) fail("raw buffer too small for n*dim");
    if (dim != idx.dim()) {
        fail("build: dim must equal the index's dim (" + std::to_string(idx.dim()) + "), got " + std::to_string(dim));
    }
    const std::shared_ptr<const void> previous = idx.swap_rows_owner(keep_alive(raw));
    idx.build(reinterpret_cast<const uint8_t*>(data), n);
}

int32_t build_numpy(LorvaneL2& idx, const ForcedU8& arr) {
    py::buffer_info b = arr.request();
    if (b.ndim != 2) fail("expected 2D uint8 array (n, dim)");
    check_row_width(b, idx, "build_numpy");
    const int32_t n = row_count(b, "build_numpy");
    // The converted array is a temporary whenever the input was not C-contiguous
    // uint8: the index keeps it alive, not the caller.
    const std::shared_ptr<const void> previous = idx.swap_rows_owner(keep_alive(arr));
    idx.build(static_cast<const uint8_t*>(b.ptr), n);
    return n;
}

int32_t build_float32(LorvaneL2& idx, const ForcedF32& arr) {
    py::buffer_info b = arr.request();
    if (b.ndim != 2) fail("expected 2D float32 array (n, dim)");
    check_row_width(b, idx, "build_float32");
    const int32_t n = row_count(b, "build_float32");
    idx.build_float32(static_cast<const float*>(b.ptr), n);
    // The index owns copies of these rows.
    const std::shared_ptr<const void> previous = idx.swap_rows_owner(nullptr);
    return n;
}

// numpy.errstate(all="ignore") for the object's lifetime.
class QuietNumpy {
  public:
    QuietNumpy() : state_(py::module_::import("numpy").attr("errstate")(py::arg("all") = "ignore")) {
        state_.attr("__enter__")();
    }
    ~QuietNumpy() {
        try {
            state_.attr("__exit__")(py::none(), py::none(), py::none());
        } catch (py::error_already_set&) {
        }
    }
    QuietNumpy(const QuietNumpy&) = delete;
    QuietNumpy& operator=(const QuietNumpy&) = delete;

  private:
    py::object state_;
};

void attach_rows(LorvaneL2& idx, const py::object& rows) {
    // The path follows the element type as NumPy infers it, for an array and
    // for anything else alike (a list of floats is float rows, not bytes).
    // Floating-point rows are taken back as build_float32 takes them or, when
    // the index's norms say otherwise, as build_numpy would have cast them to
    // bytes; anything else is cast to bytes and borrowed. The index refuses
    // rows that are not its own before the owner changes.
    const py::array given = py::isinstance<py::array>(rows)
                                ? py::reinterpret_borrow<py::array>(rows)
                                : py::module_::import("numpy").attr("asarray")(rows).cast<py::array>();
    if (given.dtype().kind() == 'f') {
        ForcedF32 arr(given);
        py::buffer_info b = arr.request();
        if (b.ndim != 2) fail("attach_rows: expected 2D array (n, dim)");
        check_row_width(b, idx, "attach_rows");
        std::shared_ptr<const void> cast_owner;
        const auto cast_to_bytes = [&]() -> const uint8_t* {
            // The cast of build_numpy, from the given array itself (a float64
            // array casts to other bytes than its float32 copy may). Its
            // warnings belong to a build, not to this attempt.
            const QuietNumpy quiet;
            ForcedU8 cast(given);
            cast_owner = keep_alive(cast);
            return cast.data();
        };
        const bool borrowed = idx.attach_rows_f32(static_cast<const float*>(b.ptr), row_count(b, "attach_rows"),
                                                  cast_to_bytes);
        // Float rows taken as build_float32 takes them are the index's copies.
        const std::shared_ptr<const void> previous = idx.swap_rows_owner(borrowed ? std::move(cast_owner) : nullptr);
        return;
    }
    ForcedU8 arr(given);
    py::buffer_info b = arr.request();
    if (b.ndim != 2) fail("attach_rows: expected 2D array (n, dim)");
    check_row_width(b, idx, "attach_rows");
    const int32_t n = row_count(b, "attach_rows");
    std::shared_ptr<const void> owner = keep_alive(arr);
    idx.attach_rows_u8(static_cast<const uint8_t*>(b.ptr), n);  // a refusal changes nothing
    const std::shared_ptr<const void> previous = idx.swap_rows_owner(std::move(owner));
}

bool has_shape(const py::buffer_info& b, int32_t rows, int32_t cols) {
    return b.ndim == 2 && b.shape[0] == static_cast<int64_t>(rows) && b.shape[1] == static_cast<int64_t>(cols);
}

void set_basis(LorvaneL2& idx, const ForcedF32& P1, const py::object& P2) {
    const Config& c = idx.config();  // the settings in effect at each read
    py::buffer_info b1 = P1.request();
    if (!has_shape(b1, c.stage1_dim, c.dim)) fail("set_basis: P1 must be (stage1_dim, dim)");
    ForcedF32 P2arr;
    const bool with_p2 = !P2.is_none();
    if (with_p2) P2arr = ForcedF32(P2);  // NumPy's own error propagates when it cannot convert
    // Converting P2 can run Python code (an __array__) that loads another file
    // into this index: both bases are checked against the sizes the copy uses.
    if (!has_shape(b1, c.stage1_dim, c.dim)) fail("set_basis: P1 must be (stage1_dim, dim)");
    const float* p2 = nullptr;
    py::buffer_info b2;
    if (with_p2) {
        b2 = P2arr.request();
        if (!has_shape(b2, c.stage2_dim, c.dim)) fail("set_basis: P2 must be (stage2_dim, dim)");
        p2 = static_cast<const float*>(b2.ptr);
    }
    idx.set_basis(static_cast<const float*>(b1.ptr), p2);
}

std::vector<int32_t> search_batch(const LorvaneL2& idx, const ForcedF32& queries, int32_t nq, int32_t k) {
    py::buffer_info b = queries.request();
    if (b.ndim != 2 || b.shape[0] != nq || b.shape[1] != idx.dim()) fail("queries must be (nq, dim) float32");
    // k alone sizes the table (nq x k ids, padded with -1); a table beyond what
    // a vector holds is left to the core's length error.
    const uint64_t ids = static_cast<uint64_t>(std::max(nq, 0)) * static_cast<uint64_t>(std::max(k, 0));
    if (idx.built() && ids <= std::vector<int32_t>().max_size()) {
        refuse_unfit_output("search_batch", output_bytes(PyOutput::IntList, static_cast<double>(ids), sizeof(int32_t)));
    }
    return idx.search_batch(static_cast<const float*>(b.ptr), nq, k);
}

}  // namespace

void register_index(py::module_& m) {
    py::class_<LorvaneL2> cls(m, "LorvaneL2");
    with_reduce(cls)
        .def(py::init<const Config&>())
        .def("build", &build_bytes, py::arg("raw"), py::arg("n"), py::arg("dim"))
        .def("build_numpy", &build_numpy, py::arg("arr"))
        .def("build_float32", &build_float32, py::arg("arr"))
        .def("set_basis", &set_basis, py::arg("P1"), py::arg("P2") = py::none())
        .def(
            "search",
            [](const LorvaneL2& idx, const ForcedF32& query) {
                py::buffer_info b = query.request();
                return idx.search(checked_query(b, idx), {}, false);
            },
            py::arg("query"))
        .def(
            "search_exact",
            [](const LorvaneL2& idx, const ForcedF32& query) {
                py::buffer_info b = query.request();
                return idx.search_exact(checked_query(b, idx));
            },
            py::arg("query"))
        .def(
            "search_audited",
            [](const LorvaneL2& idx, const ForcedF32& query, int64_t k, int64_t max_audit_records) {
                py::buffer_info b = query.request();
                return audited_dict(idx.search_audited(checked_query(b, idx), k, max_audit_records));
            },
            py::arg("query"), py::arg("k") = 10, py::arg("max_audit_records") = 500)
        .def(
            "audit_json",
            [](const LorvaneL2& idx, const ForcedF32& query, int64_t k, int64_t max_audit_records) {
                py::buffer_info b = query.request();
                return py::str(idx.audit_json(checked_query(b, idx), k, max_audit_records));
            },
            py::arg("query"), py::arg("k") = 10, py::arg("max_audit_records") = 500)
        .def(
            "search_with_commitment",
            [](const LorvaneL2& idx, const ForcedF32& query, int64_t k, int64_t max_sample) {
                py::buffer_info b = query.request();
                return commitment_dict(idx.search_with_commitment(checked_query(b, idx), k, max_sample));
            },
            py::arg("query"), py::arg("k") = 10, py::arg("max_sample") = 50)
        .def("search_batch", &search_batch, py::arg("queries"), py::arg("nq"), py::arg("k"))
        .def(
            "save_index",
            [](const LorvaneL2& idx, const std::string& path) {
                refuse_nul(path, "save_index: path");
                // A FIFO's reader and room in a pipe are waited for without the
                // interpreter lock, as Python's own open() and write() wait, and
                // an exception of a signal handler that ran meanwhile ends the
                // save, as it ends those.
                return idx.save_index(path, [](const std::function<void()>& call) {
                    {
                        py::gil_scoped_release unlocked;
                        call();
                    }
                    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
                });
            },
            py::arg("path"))
        .def(
            "load_index",
            [](LorvaneL2& idx, const std::string& path) {
                refuse_nul(path, "load_index: path");
                return idx.load_index(path);  // releases the rows' owner itself
            },
            py::arg("path"))
        .def("num_vectors", &LorvaneL2::num_vectors)
        .def("dim", &LorvaneL2::dim)
        .def("config", [](const LorvaneL2& idx) { return idx.config(); })
        .def("build_seconds", &LorvaneL2::build_seconds)
        .def("built", &LorvaneL2::built)
        .def(
            "enable_gpu_stage1",
            [](LorvaneL2& idx, const std::string& opencl_lib) {
                refuse_nul(opencl_lib, "enable_gpu_stage1: opencl_lib");
                return idx.enable_gpu_stage1(opencl_lib);
            },
            py::arg("opencl_lib") = "")
        .def("basis1",
             [](const LorvaneL2& idx) {
                 const Config& c = idx.config();
                 return basis_array(idx.basis1_data(), c.stage1_dim, c.dim, "basis1");
             })
        .def("basis2",
             [](const LorvaneL2& idx) {
                 const Config& c = idx.config();
                 if (c.stage2_dim > 0 && idx.basis2_data() != nullptr) {
                     return basis_array(idx.basis2_data(), c.stage2_dim, c.dim, "basis2");
                 }
                 return copy_array(nullptr, {0});
             })
        .def("residuals1", [](const LorvaneL2& idx) { return residuals_array(idx, idx.residuals1_data()); })
        .def("residuals2", [](const LorvaneL2& idx) { return residuals_array(idx, idx.residuals2_data()); })
        .def("attach_rows", &attach_rows, py::arg("rows"));
}

}  // namespace taskel_lorvane_py
