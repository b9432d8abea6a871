// Module functions: recall/nDCG, the ground-truth reader and the GPU stage-1
// functions.
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>

#include "audit/audit_records.h"
#include "opencl/opencl_backend.h"
#include "python/bindings.h"

namespace taskel_lorvane_py {

using namespace taskel_lorvane;

namespace {

[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

template <double (*F)(const std::vector<int32_t>&, const std::vector<int32_t>&, int32_t)>
double score(const std::vector<int32_t>& result, const std::vector<int32_t>& gt_set, int32_t k) {
    return F(result, gt_set, k);
}

bool stage1_init(const SafeF32& pr1, const SafeF32& e1, const SafeF32& vn_eff, int N, int s1,
                 const std::string& opencl_lib) {
    refuse_nul(opencl_lib, "gpu_stage1_init: opencl_lib");
    py::buffer_info bv = vn_eff.request(), be = e1.request(), bp = pr1.request();
    // Negative sizes can never be uploaded; otherwise the device reads N x s1
    // projections and N residuals and norms.
    if (N < 0 || s1 < 0) return false;
    if (bp.size < static_cast<py::ssize_t>(N) * s1) fail("gpu_stage1_init: pr1 must hold N*s1 values");
    if (be.size < N || bv.size < N) fail("gpu_stage1_init: e1 and vn_eff must hold N values");
    return lorvane_gpu_stage1_init(static_cast<const float*>(bp.ptr), static_cast<const float*>(be.ptr),
                                   static_cast<const float*>(bv.ptr), N, s1, opencl_lib.c_str());
}

py::tuple stage1_scan(const SafeF32& pq, float qr, float qm, float qn2, int N, int s1, int is_l2) {
    refuse_unfit_output("gpu_stage1_scan", output_bytes(PyOutput::FloatArray, N, sizeof(float)));
    if (N < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    py::buffer_info b = pq.request();
    // No stage-1 data have a negative s1: the scan fails like any other
    // mismatch.
    if (s1 >= 0 && b.size < s1) fail("gpu_stage1_scan: pq must hold s1 values");
    // The scan writes the keys into the array itself; a scan that fails (no
    // device, no data of this N) returns zeros that nothing has touched, so
    // that N past any stage-1 data costs no memory.
    py::array_t<float> keys = lazy_zeros({N});
    const bool ok = s1 >= 0 && lorvane_gpu_stage1_scan(static_cast<const float*>(b.ptr), qr, qm, qn2, N, s1, is_l2,
                                                       keys.mutable_data());
    if (!ok && N > 0) keys = lazy_zeros({N});  // whatever a failed read left
    return py::make_tuple(ok, keys);
}

}  // namespace

void register_functions(py::module_& m) {
    m.def("recall_at_k", &score<recall_at_k>, py::arg("result"), py::arg("gt_set"), py::arg("k"));
    m.def("ndcg_at_k", &score<ndcg_at_k>, py::arg("result"), py::arg("gt_set"), py::arg("k"));
    m.def(
        "read_bigann_groundtruth",
        [](const std::string& path, int32_t n_queries) {
            refuse_nul(path, "read_bigann_groundtruth: path");
            std::vector<std::vector<int32_t>> lists = read_bigann_groundtruth(path, n_queries);
            // The file bounds what was read; as lists of Python ints the ids
            // take about ten times their bytes, so that is checked first.
            double ids = 0.0;
            for (const std::vector<int32_t>& l : lists) ids += static_cast<double>(l.size());
            const double count = static_cast<double>(lists.size());
            refuse_unfit_output("read_bigann_groundtruth", output_bytes(PyOutput::IntLists, ids, sizeof(int32_t), count));
            return lists;
        },
        py::arg("path"), py::arg("n_queries"));
    m.def("gpu_stage1_init", &stage1_init, py::arg("pr1"), py::arg("e1"), py::arg("vn_eff"), py::arg("N"),
          py::arg("s1"), py::arg("opencl_lib") = "");
    m.def("gpu_stage1_scan", &stage1_scan, py::arg("pq"), py::arg("qr"), py::arg("qm"), py::arg("qn2"), py::arg("N"),
          py::arg("s1"), py::arg("is_l2"));
    m.def("gpu_stage1_free", &lorvane_gpu_stage1_free);
}

}  // namespace taskel_lorvane_py
