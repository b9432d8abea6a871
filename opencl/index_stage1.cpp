// The index's stage-1 bound scan on the device: the process-wide stage-1
// data (one set, whoever uploaded it), the scan, and the index's switch.
#include <cstdio>

#include "index/lorvane_l2.h"
#include "opencl/device_state.h"
#include "opencl/opencl_backend.h"
#include "speed/speed_engine.h"

namespace taskel_lorvane {

using namespace gpu_detail;

namespace {

void free_stage1() {
    release_mem(stage1_pr1_buf);
    release_mem(stage1_e1_buf);
    release_mem(stage1_vn_buf);
    stage1_n = 0;
    stage1_s1 = 0;
    stage1_from_init = false;
    current_stage1_token = 0;
}

// Creates one read-only stage-1 buffer holding `count` floats of data.
bool stage1_buffer(cl_mem& buf, int64_t count, const float* data, const char* step) {
    uint64_t bytes = 0;
    cl_int err = CL_INVALID_BUFFER_SIZE;
    if (byte_size(count, 1, sizeof(float), bytes)) {
        buf = cl_api->clCreateBuffer(gpu_context, CL_MEM_READ_ONLY, bytes, nullptr, &err);
    }
    if (buf == nullptr || err != CL_SUCCESS) {
        report_cl_error(step, err);
        return false;
    }
    err = write_buffer(buf, bytes, data);
    if (err != CL_SUCCESS) {
        report_cl_error("write gpu_stage1 data", err);
        return false;
    }
    return true;
}

bool stage1_data_current() { return stage1_pr1_buf != nullptr && stage1_generation == context_generation; }

}  // namespace

namespace gpu_detail {

uint64_t stage1_token() {
    std::lock_guard<std::recursive_mutex> lock(device_mutex());
    return stage1_pr1_buf != nullptr ? current_stage1_token : 0;
}

uint64_t corpus_token() {
    std::lock_guard<std::recursive_mutex> lock(device_mutex());
    return corpus_buf != nullptr ? current_corpus_token : 0;
}

}  // namespace gpu_detail

namespace {

// Puts stage-1 data on the device. from_init: the data are a caller's of
// lorvane_gpu_stage1_init, which the public scan then serves; an index that
// puts its own data back passes false, so that scan never answers a caller
// with keys of data it did not give.
bool upload_stage1(const float* pr1, const float* e1, const float* vn_eff, int N, int s1, bool from_init) {
    std::lock_guard<std::recursive_mutex> lock(device_mutex());
    if (gpu_context == nullptr || gpu_state != 1 || bound_stage1_kernel == nullptr) return false;
    if (s1 > kMaxDeviceDim) {
        std::fprintf(stderr, "[Taskel Lorvane] gpu_stage1: s1=%d > 512 unsupported\n", s1);
        return false;
    }
    if (N < 0 || s1 < 0) return false;
    if (N > 0 && ((s1 > 0 && pr1 == nullptr) || e1 == nullptr || vn_eff == nullptr)) return false;
    free_stage1();
    if (!stage1_buffer(stage1_pr1_buf, static_cast<int64_t>(N) * s1, pr1, "create gpu_stage1 pr1 buffer") ||
        !stage1_buffer(stage1_e1_buf, N, e1, "create gpu_stage1 e1 buffer") ||
        !stage1_buffer(stage1_vn_buf, N, vn_eff, "create gpu_stage1 vn buffer")) {
        free_stage1();
        return false;
    }
    stage1_n = N;
    stage1_s1 = s1;
    stage1_from_init = from_init;
    current_stage1_token = next_token();
    stage1_generation = context_generation;
    return true;
}

// Stage-1 keys of whatever data are on the device, when their N and s1 match.
bool scan_stage1(const float* pq, float qr, float qm, float qn2, int N, int s1, int is_l2, float* out) {
    std::lock_guard<std::recursive_mutex> lock(device_mutex());
    if (gpu_context == nullptr || gpu_state != 1 || stage1_pr1_buf == nullptr || N != stage1_n || s1 != stage1_s1) {
        return false;
    }
    // Data left from a context that was released cannot be used with this one.
    if (!stage1_data_current() || !device_up()) return false;
    if (N == 0) return true;
    if (out == nullptr || (s1 > 0 && pq == nullptr)) return false;

    uint64_t pq_bytes = 0, scores_bytes = 0;
    byte_size(s1, 1, sizeof(float), pq_bytes);
    byte_size(N, 1, sizeof(float), scores_bytes);
    cl_int err = ensure_buffer(query_buf, query_cap, pq_bytes, CL_MEM_READ_WRITE);
    if (err != CL_SUCCESS) {
        report_cl_error("create gpu_stage1 pq buffer", err);
        return false;
    }
    if (write_buffer(query_buf, pq_bytes, pq) != CL_SUCCESS) return false;
    err = ensure_buffer(bias_buf, bias_cap, 3 * sizeof(float), CL_MEM_READ_ONLY);
    if (err != CL_SUCCESS) {
        report_cl_error("create gpu_stage1 bias buffer", err);
        return false;
    }
    const float bias[3] = {qr, qm, qn2};
    if (write_buffer(bias_buf, sizeof(bias), bias) != CL_SUCCESS) return false;
    err = ensure_buffer(scores_buf, scores_cap, scores_bytes, CL_MEM_READ_WRITE);
    if (err != CL_SUCCESS) {
        report_cl_error("create gpu_stage1 scores buffer", err);
        return false;
    }
    const Geometry g = launch_geometry(1, N);
    const int one = 1;
    const int l2 = is_l2 != 0 ? 1 : 0;
    if (!set_args(bound_stage1_kernel, query_buf, stage1_pr1_buf, stage1_e1_buf, stage1_vn_buf, scores_buf, bias_buf,
                  one, N, s1, g.M, l2)) {
        return false;
    }
    const size_t group = static_cast<size_t>(g.lsz);
    if (launch(bound_stage1_kernel, static_cast<size_t>(g.M) * group, group) != CL_SUCCESS) return false;
    return read_buffer(scores_buf, scores_bytes, out) == CL_SUCCESS;
}

}  // namespace

bool lorvane_gpu_stage1_init(const float* pr1, const float* e1, const float* vn_eff, int N, int s1,
                             const char* /*opencl_lib*/) {
    return upload_stage1(pr1, e1, vn_eff, N, s1, true);
}

bool lorvane_gpu_stage1_scan(const float* pq, float qr, float qm, float qn2, int N, int s1, int is_l2, float* out) {
    std::lock_guard<std::recursive_mutex> lock(device_mutex());
    if (!stage1_from_init) return false;
    return scan_stage1(pq, qr, qm, qn2, N, s1, is_l2, out);
}

void lorvane_gpu_stage1_free() {
    std::lock_guard<std::recursive_mutex> lock(device_mutex());
    if (cl_api != nullptr) free_stage1();
}

bool LorvaneL2::enable_gpu_stage1(const std::string& opencl_lib) {
    if (!built_ || pr1_f_ == nullptr || e1_ == nullptr || vn_eff_ == nullptr) return false;
    if (gpu_stage1_enabled_) return true;
    SpeedEngine* engine = nullptr;
    try {
        const float zero = 0.0f;
        engine = new SpeedEngine(&zero, 1, 1, Metric::COSINE, 0, 4, true, opencl_lib);
    } catch (...) {
        // The loader's and the bring-up's own lines stay; no fall-back line.
        return false;
    }
    if (!engine->has_gpu()) {
        delete engine;
        return false;
    }
    gpu_engine_ = engine;
    std::lock_guard<std::mutex> guard(gpu_mutex_);
    if (!lorvane_gpu_stage1_init(pr1_f_, e1_, vn_eff_, n_, config_.stage1_dim, opencl_lib.c_str())) {
        delete gpu_engine_;
        gpu_engine_ = nullptr;
        return false;
    }
    gpu_stage1_token_ = stage1_token();
    gpu_stage1_version_ = data_version_;
    gpu_stage1_enabled_ = true;
    return true;
}

bool LorvaneL2::device_stage1_scan(const float* pq1, float qr1, float qm1, float qn2, float* out) const {
    if (!gpu_stage1_enabled_ || !built_ || pr1_f_ == nullptr || e1_ == nullptr || vn_eff_ == nullptr) return false;
    const int s1 = config_.stage1_dim;
    if (s1 < 0 || s1 > kMaxDeviceDim) return false;
    std::lock_guard<std::recursive_mutex> lock(device_mutex());
    // Data freed for every user (or lost to a failed upload): the CPU scan.
    if (stage1_pr1_buf == nullptr) return false;
    // Another upload replaced this index's data, the rows changed since, or
    // the data belong to a released context: upload the index's own again.
    if (gpu_stage1_token_ != current_stage1_token || gpu_stage1_version_ != data_version_ || !stage1_data_current()) {
        if (!upload_stage1(pr1_f_, e1_, vn_eff_, n_, s1, false)) return false;
        gpu_stage1_token_ = current_stage1_token;
        gpu_stage1_version_ = data_version_;
    }
    const int is_l2 = config_.metric == Metric::L2 ? 1 : 0;
    return scan_stage1(pq1, qr1, qm1, qn2, n_, s1, is_l2, out);
}

}  // namespace taskel_lorvane
