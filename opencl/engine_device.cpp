// The engine's device paths: fused scoring with per-chunk top-k and merge,
// the batch stage-1 bound, and the raw score matrix. Any device error sends
// the engine's searches back to its CPU scan.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "opencl/device_state.h"
#include "speed/speed_engine.h"

namespace taskel_lorvane {

using namespace gpu_detail;

namespace {

// Device top-k of nq queries over the engine's corpus (already on the device).
bool device_topk(const float* Q, int nq, int n, int dim, int kk, bool cosine, std::vector<int32_t>& idx) {
    // Caller holds the device mutex and has checked that the corpus is on the device.
    uint64_t q_bytes = 0, idx_bytes = 0, local_bytes = 0;
    // Chunking over the n corpus rows; M chunks per query, each handled by one work-group.
    const Geometry g = launch_geometry(nq, n);
    // Each chunk keeps kk candidates of two floats each, so the partial list takes nq × M × kk × 8
    // bytes.
    if (!byte_size(nq, dim, sizeof(float), q_bytes) || !byte_size(nq, kk, sizeof(int32_t), idx_bytes) ||
        !byte_size(static_cast<int64_t>(nq) * g.M, kk, 2 * sizeof(float), local_bytes)) {
        return false;
    }
    if (ensure_buffer(query_buf, query_cap, q_bytes, CL_MEM_READ_WRITE) != CL_SUCCESS) return false;
    if (write_buffer(query_buf, q_bytes, Q) != CL_SUCCESS) return false;
    // Cosine queries are normalised in place on the device: same buffer as input and output, one
    // 256-wide group per query.
    if (cosine) {
        if (!set_args(normalize_queries_kernel, query_buf, query_buf, nq, dim)) return false;
        if (launch(normalize_queries_kernel, static_cast<size_t>(nq) * 256, 256) != CL_SUCCESS) return false;
    }
    if (ensure_buffer(topk_idx_buf, topk_idx_cap, idx_bytes, CL_MEM_WRITE_ONLY) != CL_SUCCESS) return false;
    if (ensure_buffer(topk_local_buf, topk_local_cap, local_bytes, CL_MEM_READ_WRITE) != CL_SUCCESS) return false;
    // The fused kernel takes an int flag: 0 for cosine and 1 for L2.
    const int is_l2 = cosine ? 0 : 1;
    const size_t group = static_cast<size_t>(g.lsz);
    if (!set_args(qkt_fused_topk_kernel, query_buf, corpus_buf, norms_buf, topk_local_buf, nq, n, dim, kk, g.M,
                  is_l2)) {
        return false;
    }
    // One group per (query, chunk): nq 1 over 100000 rows launches 64 groups of 256.
    if (launch(qkt_fused_topk_kernel, static_cast<size_t>(nq) * g.M * group, group) != CL_SUCCESS) return false;
    // One group per query merges its M chunk lists into kk ids in topk_idx_buf.
    if (!set_args(topk_merge_scores_kernel, topk_local_buf, topk_idx_buf, nq, kk, g.M)) return false;
    if (launch(topk_merge_scores_kernel, static_cast<size_t>(nq) * group, group) != CL_SUCCESS) return false;
    idx.resize(static_cast<size_t>(nq) * static_cast<size_t>(kk));
    return read_buffer(topk_idx_buf, idx_bytes, idx.data()) == CL_SUCCESS;
}

// Creates (or reuses) a bound-scan buffer and fills it; the error line names
// the step when the buffer cannot be created.
bool stage_buffer(cl_mem& buf, uint64_t& cap, int64_t a, int64_t b, cl_mem_flags flags, const float* data,
                  const char* step) {
    // A refused size is reported as invalid buffer size under the caller's step name.
    uint64_t bytes = 0;
    if (!byte_size(a, b, sizeof(float), bytes)) {
        report_cl_error(step, CL_INVALID_BUFFER_SIZE);
        return false;
    }
    const cl_int err = ensure_buffer(buf, cap, bytes, flags);
    if (err != CL_SUCCESS) {
        report_cl_error(step, err);
        return false;
    }
    // A null data pointer only makes sure the buffer exists, as for the output scores.
    return data == nullptr || write_buffer(buf, bytes, data) == CL_SUCCESS;
}

}  // namespace

// The shared corpus buffer belongs to whichever engine uploaded last; a token mismatch means it
// holds another corpus and must be uploaded again.
bool SpeedEngine::own_device_corpus() const {
    if (!device_up()) return false;
    if (device_token_ != 0 && device_token_ == current_corpus_token) return true;
    // A re-upload that failed in this context is not tried again (it would
    // fail again and write its line on every search): the CPU serves instead.
    if (upload_failed_generation_ == context_generation) return false;
    // The re-upload releases whatever corpus is currently on the device.
    const uint64_t token = upload_corpus(corpus_.data(), num_vectors_, dim_, norms_.data(), cosine_);
    if (token == 0) {
        // Tagged with the current context, so a new context allows one more try.
        upload_failed_generation_ = context_generation;
        return false;
    }
    device_token_ = token;
    return true;
}

bool SpeedEngine::device_ready(int k) const {
    // Limits of the kernels: dim 1 to 512 and fewer than 2^24 rows; these checks run before the
    // lock is taken.
    if (k < 1 || dim_ < 1 || dim_ > kMaxDeviceDim || num_vectors_ < 1 || num_vectors_ >= kMaxDeviceRows) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(device_mutex());
    return own_device_corpus();
}

SpeedSearchResult SpeedEngine::scores_gpu_topk(const float* Q, int nq, int k, std::vector<int32_t>& idx) const {
    SpeedSearchResult r;
    // Reported as every query against every row on both the device and CPU paths.
    r.bound_pairs = static_cast<int64_t>(num_vectors_) * static_cast<int64_t>(nq);
    idx.clear();
    {
        std::lock_guard<std::recursive_mutex> lock(device_mutex());
        if (nq > 0 && device_ready(k)) {
            // Example: k 100 over 10 rows gives kk 10; k 100 over a large corpus gives 16.
            const int kk = std::min({k, kMaxDeviceK, num_vectors_});
            // Returns while holding the lock; on failure the lock is released before the CPU
            // fallback below.
            if (device_topk(Q, nq, num_vectors_, dim_, kk, cosine_, idx)) return r;
        }
    }
    // The device cannot serve this call: the same ids (up to ties) from the
    // CPU scan, cut to the device's 16 per query.
    idx = search_batch_cpu(Q, nq, std::min(k, kMaxDeviceK)).indices;
    return r;
}

// Leaves out untouched on every failure or early return, so the caller must fill it beforehand.
void SpeedEngine::bound_stage1_gpu(const float* pq_batch, const float* pr1, const float* e1, const float* vn_eff,
                                   const float* bias, int nq, int N, int s1, int is_l2, float* out) const {
    if (!has_gpu_) return;
    if (s1 > kMaxDeviceDim) {
        std::fprintf(stderr, "[Taskel Lorvane] bound_stage1_gpu: s1=%d > 512 unsupported\n", s1);
        return;
    }
    // s1 0 is allowed; only negative widths return here.
    if (nq <= 0 || N <= 0 || s1 < 0) return;  // nothing to compute
    std::lock_guard<std::recursive_mutex> lock(device_mutex());
    if (!device_up()) return;
    // Query rows go into query_buf; bias holds three floats per query, and the scores buffer is
    // only sized, not written.
    if (!stage_buffer(query_buf, query_cap, nq, s1, CL_MEM_READ_WRITE, pq_batch, "create bound pq buffer") ||
        !stage_buffer(bound_pr1_buf, bound_pr1_cap, N, s1, CL_MEM_READ_ONLY, pr1, "create bound pr1 buffer") ||
        !stage_buffer(bound_e1_buf, bound_e1_cap, N, 1, CL_MEM_READ_ONLY, e1, "create bound e1 buffer") ||
        !stage_buffer(bound_vn_eff_buf, bound_vn_eff_cap, N, 1, CL_MEM_READ_ONLY, vn_eff,
                      "create bound vn_eff buffer") ||
        !stage_buffer(bias_buf, bias_cap, nq, 3, CL_MEM_READ_ONLY, bias, "create bound bias buffer") ||
        !stage_buffer(scores_buf, scores_cap, nq, N, CL_MEM_READ_WRITE, nullptr, "create bound scores buffer")) {
        return;
    }
    const Geometry g = launch_geometry(nq, N);
    // Any nonzero is_l2 becomes 1 for the kernel.
    const int l2 = is_l2 != 0 ? 1 : 0;
    if (!set_args(bound_stage1_kernel, query_buf, bound_pr1_buf, bound_e1_buf, bound_vn_eff_buf, scores_buf, bias_buf,
                  nq, N, s1, g.M, l2)) {
        return;
    }
    const size_t group = static_cast<size_t>(g.lsz);
    if (launch(bound_stage1_kernel, static_cast<size_t>(nq) * g.M * group, group) != CL_SUCCESS) return;
    // Read into a scratch copy so a failed transfer leaves out as the caller
    // filled it.
    std::vector<float> keys(static_cast<size_t>(nq) * static_cast<size_t>(N));
    if (read_buffer(scores_buf, keys.size() * sizeof(float), keys.data()) != CL_SUCCESS) return;
    std::copy(keys.begin(), keys.end(), out);
}

void SpeedEngine::scores_gpu(const float* Q, int nq, float* out) const {
    // Brings the device up if needed; on the host path below this only costs the early return.
    init_gpu_impl();
    if (nq <= 0 || num_vectors_ <= 0) return;
    const size_t n = static_cast<size_t>(num_vectors_);
    const size_t d = static_cast<size_t>(std::max(dim_, 0));
    std::vector<float> q(static_cast<size_t>(nq) * d);
    for (size_t i = 0; i < static_cast<size_t>(nq); ++i) {
        const float* src = Q + i * d;
        float* dst = q.data() + i * d;
        float scale = 1.0f;
        if (cosine_) {
            float ss = 0.0f;
            for (size_t j = 0; j < d; ++j) ss += src[j] * src[j];
            // A query with squared norm at or below 1e-12 is scaled by 0, so its scores are all
            // zero.
            scale = ss > 1e-12f ? 1.0f / std::sqrt(ss) : 0.0f;
        }
        for (size_t j = 0; j < d; ++j) dst[j] = cosine_ ? src[j] * scale : src[j];
    }

    {
        std::lock_guard<std::recursive_mutex> lock(device_mutex());
        uint64_t q_bytes = 0, s_bytes = 0;
        // Only the dimension limit is checked here; unlike device_ready there is no row limit.
        if (dim_ >= 1 && dim_ <= kMaxDeviceDim && own_device_corpus() &&
            byte_size(nq, dim_, sizeof(float), q_bytes) && byte_size(nq, num_vectors_, sizeof(float), s_bytes)) {
            cl_int err_q = CL_SUCCESS, err_s = CL_SUCCESS;
            // Per-call buffers, released below whether or not the launch worked.
            cl_mem qb = cl_api->clCreateBuffer(gpu_context, CL_MEM_READ_ONLY, q_bytes, nullptr, &err_q);
            cl_mem sb = cl_api->clCreateBuffer(gpu_context, CL_MEM_READ_WRITE, s_bytes, nullptr, &err_s);
            // The && chain stops at the first failing step, and ok stays false.
            bool ok = qb != nullptr && sb != nullptr && write_buffer(qb, q_bytes, q.data()) == CL_SUCCESS &&
                      set_args(qkt_kernel, qb, corpus_buf, sb, nq, num_vectors_, dim_) &&
                      launch(qkt_kernel, static_cast<size_t>(nq) * 256, 256) == CL_SUCCESS;
            std::vector<float> scores;
            if (ok) {
                scores.resize(static_cast<size_t>(nq) * n);
                ok = read_buffer(sb, s_bytes, scores.data()) == CL_SUCCESS;
            }
            release_mem(qb);
            release_mem(sb);
            if (ok) {
                // out is written only after a successful read, so a failure falls through to the
                // host loop with out untouched.
                std::copy(scores.begin(), scores.end(), out);
                return;
            }
        }
    }
    // Same inner products on the host when the device cannot serve.
    for (size_t i = 0; i < static_cast<size_t>(nq); ++i) {
        const float* qi = q.data() + i * d;
        for (size_t r = 0; r < n; ++r) {
            const float* row = corpus_.data() + r * d;
            float s = 0.0f;
            for (size_t j = 0; j < d; ++j) s += qi[j] * row[j];
            out[i * n + r] = s;
        }
    }
}

}  // namespace taskel_lorvane
