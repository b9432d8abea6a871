// SpeedEngine: safe array conversion, shape checks, one engine call, dicts.
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "python/bindings.h"
#include "speed/speed_engine.h"

namespace taskel_lorvane_py {

using namespace taskel_lorvane;

namespace {

// A thrown std::runtime_error reaches Python as RuntimeError, carrying msg as the exception text.
[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

// Narrows a NumPy extent to the int32 the engine takes, refusing rather than wrapping: 3000000000
// corpus rows fail with "SpeedEngine: corpus rows: extent above 2147483647".
int32_t extent32(py::ssize_t e, const char* what) {
    if (e > std::numeric_limits<int32_t>::max()) fail(std::string(what) + ": extent above 2147483647");
    return static_cast<int32_t>(e);
}

// The corpus is 2-D (n, dim); dim must be at least 1 when there are rows.
template <class T>
std::unique_ptr<SpeedEngine> make_engine(const py::array_t<T, py::array::c_style>& corpus, int dim, int metric,
                                         int n_anchors, int nprobe, bool require_gpu, const std::string& lib) {
    // The library name is checked before the buffer is requested, so a name with a NUL is refused
    // whatever the corpus holds.
    refuse_nul(lib, "SpeedEngine: opencl_lib");
    py::buffer_info b = corpus.request();
    if (b.ndim != 2 || b.shape[1] != dim) fail("SpeedEngine: corpus must be a 2D array (n, dim)");
    const int32_t n = extent32(b.shape[0], "SpeedEngine: corpus rows");
    // Zero rows are accepted with any dim, which builds an empty engine; with rows present, shape
    // (5, 0) and dim 0 pass the check above and are refused here.
    if (n > 0 && dim < 1) fail("SpeedEngine: dim must be at least 1");
    return std::make_unique<SpeedEngine>(static_cast<const T*>(b.ptr), n, dim, static_cast<Metric>(metric), n_anchors,
                                         nprobe, require_gpu, lib);
}

// Copies the ids one by one into a new Python list, one int object each, as output_bytes' IntList
// estimate assumes.
py::list id_list(const std::vector<int32_t>& ids) {
    py::list out;
    for (int32_t id : ids) out.append(id);
    return out;
}

// Checks the shapes of all five arrays, has the engine fill an nq x N float table, then copies
// that table into a new NumPy array of the same shape.
py::array_t<float> bound_stage1_gpu(const SpeedEngine& e, const SafeF32& pq_batch, const SafeF32& pr1,
                                    const SafeF32& e1, const SafeF32& vn_eff, const SafeF32& bias, int is_l2) {
    py::buffer_info bq = pq_batch.request(), bp = pr1.request(), be = e1.request(), bv = vn_eff.request(),
                    bb = bias.request();
    if (bq.ndim != 2) fail("pq_batch must be 2D (nq, s1)");
    if (bp.ndim != 2) fail("pr1 must be 2D (N, s1)");
    const int32_t nq = extent32(bq.shape[0], "pq_batch");
    const int32_t s1 = extent32(bq.shape[1], "pq_batch");
    const int32_t N = extent32(bp.shape[0], "pr1");
    // s1 is taken from pq_batch, so pr1 must match it column for column.
    if (static_cast<int32_t>(bp.shape[1]) != s1) fail("pr1 cols != s1");
    if (be.ndim != 1 || bv.ndim != 1 || static_cast<int32_t>(be.shape[0]) != N ||
        static_cast<int32_t>(bv.shape[0]) != N) {
        fail("e1/vn_eff must be length N");
    }
    // The row count is checked before the column count; bb.ndim < 1 keeps a 0-d bias from having
    // shape[0] read.
    if (bb.ndim < 1 || static_cast<int32_t>(bb.shape[0]) != nq) fail("bias rows != nq");
    if (bb.ndim != 2 || bb.shape[1] != 3) fail("bias must be (nq, 3)");
    // nq x N comes from two small arrays; the scores are held twice (the
    // native table and the array). Beyond what a vector holds, the vector's
    // own length error stands.
    const uint64_t values = static_cast<uint64_t>(std::max(nq, 0)) * static_cast<uint64_t>(std::max(N, 0));
    // For nq 1000 and N 1000000 the count is 1e9 values, estimated at 1e9 x (4 + 4) = 8e9 bytes
    // against physical memory; a count too large for a vector skips this check, and the vector
    // below then fails with its own length error.
    if (values <= std::vector<float>().max_size()) {
        refuse_unfit_output("bound_stage1_gpu",
                            output_bytes(PyOutput::FloatArray, static_cast<double>(values), sizeof(float)));
    }
    std::vector<float> out(static_cast<size_t>(nq) * static_cast<size_t>(N), 0.0f);
    e.bound_stage1_gpu(static_cast<const float*>(bq.ptr), static_cast<const float*>(bp.ptr),
                       static_cast<const float*>(be.ptr), static_cast<const float*>(bv.ptr),
                       static_cast<const float*>(bb.ptr), nq, N, s1, is_l2, out.data());
    // When nq or N is zero the array is empty and the memcpy is skipped, so a null data pointer is
    // never copied to or from.
    py::array_t<float> result({static_cast<py::ssize_t>(nq), static_cast<py::ssize_t>(N)});
    if (!out.empty()) std::memcpy(result.mutable_data(), out.data(), out.size() * sizeof(float));
    return result;
}

}  // namespace

// With no forcecast, a float64 corpus matches neither constructor, since NumPy's safe casting does
// not allow float64 to float32. A uint8 array reaches the uint8 overload because the binding
// library tries every overload without conversion before trying any with it.
void register_speed(py::module_& m) {
    py::class_<SpeedEngine> cls(m, "SpeedEngine");
    with_reduce(cls)
        .def(py::init(&make_engine<float>), py::arg("corpus_f32"), py::arg("dim"), py::arg("metric"),
             py::arg("n_anchors") = 0, py::arg("nprobe") = 4, py::arg("require_gpu") = false,
             py::arg("opencl_lib") = "")
        .def(py::init(&make_engine<uint8_t>), py::arg("corpus_u8"), py::arg("dim"), py::arg("metric"),
             py::arg("n_anchors") = 0, py::arg("nprobe") = 4, py::arg("require_gpu") = false,
             py::arg("opencl_lib") = "")
        .def(
            "search",
            [](const SpeedEngine& e, const SafeF32& query, int k) {
                py::buffer_info b = query.request();
                // Only the query's shape is checked here; k goes to the engine unchanged.
                if (b.ndim != 1 || b.shape[0] != e.dim()) fail("query must be float32 of length dim");
                SpeedSearchResult r = e.search(static_cast<const float*>(b.ptr), k);
                // The result is a plain dict of four entries, not a SearchResult, so only these
                // fields cross into Python.
                py::dict d;
                d["indices"] = id_list(r.indices);
                d["latency_ms"] = r.latency_ms;
                d["bound_pairs"] = r.bound_pairs;
                d["bound_violations"] = r.bound_violations;
                return d;
            },
            py::arg("query"), py::arg("k"))
        .def(
            "search_batch",
            [](const SpeedEngine& e, const SafeF32& queries, int nq, int k) {
                py::buffer_info b = queries.request();
                // nq is passed explicitly and must equal the array's row count, so a mismatch is
                // refused rather than read past the buffer.
                if (b.ndim != 2 || b.shape[0] != nq || b.shape[1] != e.dim()) {
                    fail("queries must be (nq, dim) float32");
                }
                // nq x min(k, n) ids; a negative k is left to the engine's refusal.
                const int64_t per_query = std::min<int64_t>(std::max(k, 0), e.num_vectors());
                refuse_unfit_output("search_batch", output_bytes(PyOutput::IntList,
                                                                 static_cast<double>(std::max(nq, 0)) * per_query,
                                                                 sizeof(int32_t)));
                SpeedSearchResult r = e.search_batch(static_cast<const float*>(b.ptr), nq, k);
                py::dict d;
                // The ids of all queries come back as one flat list, query after query, not as one
                // list per query.
                d["indices"] = id_list(r.indices);
                d["latency_ms"] = r.latency_ms;
                return d;
            },
            py::arg("queries"), py::arg("nq"), py::arg("k"))
        .def("num_vectors", &SpeedEngine::num_vectors)
        .def("dim", &SpeedEngine::dim)
        .def("has_gpu", &SpeedEngine::has_gpu)
        .def("backend_name", &SpeedEngine::backend_name)
        .def("gpu_reason", &SpeedEngine::gpu_reason)
        .def("bound_stage1_gpu", &bound_stage1_gpu, py::arg("pq_batch"), py::arg("pr1"), py::arg("e1"),
             py::arg("vn_eff"), py::arg("bias"), py::arg("is_l2"));
}

}  // namespace taskel_lorvane_py
