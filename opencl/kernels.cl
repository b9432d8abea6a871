// OpenCL C 1.2 program of the device paths: query normalisation, raw scores,
// the stage-1 bound scan and the chunked top-k selection.
//
// A top-k list is k (value, id) pairs, best (largest) first, unfilled slots
// at -1e30f / -1. Every list uses the same insertion rule: a value enters an
// unfilled slot, or else only when it is strictly greater than the current
// k-th; it goes after any equal entries already kept, and the old k-th falls
// off. A slot is unfilled by its id (-1), not by its value, so every row, of
// whatever score, can enter while the list has room. A value that is not a
// number is offered as -inf: it ranks after every number, as on the CPU.

// Products are rounded before they are added, on every device.
#pragma OPENCL FP_CONTRACT OFF

// Kernels with a barrier never return before it, not even for a whole
// work-group beyond the last query (`live` false): some compilers (PoCL)
// mishandle a barrier that follows an early return.

#define TL_EMPTY_VALUE (-1e30f)
#define TL_LIST_MAX 16
#define TL_MERGE_MAX 64
#define TL_GROUP_MAX 256
#define TL_DIM_MAX 512

// Offers (S, ID) to the list (V, I) of length K; V and I may live in any
// address space, so this is a macro rather than a function.
#define TL_OFFER(V, I, K, S, ID)                                                          \
    do {                                                                                  \
        const float tl_raw = (S);                                                         \
        const float tl_s = isnan(tl_raw) ? -INFINITY : tl_raw;                            \
        const int tl_id = (ID);                                                           \
        if ((K) > 0 && ((I)[(K) - 1] < 0 || tl_s > (V)[(K) - 1])) {                       \
            for (int tl_p = (K) - 1; tl_p >= 0; --tl_p) {                                 \
                if (tl_p == 0 || ((I)[tl_p - 1] >= 0 && (V)[tl_p - 1] >= tl_s)) {         \
                    (V)[tl_p] = tl_s;                                                     \
                    (I)[tl_p] = tl_id;                                                    \
                    break;                                                                \
                }                                                                         \
                (V)[tl_p] = (V)[tl_p - 1];                                                \
                (I)[tl_p] = (I)[tl_p - 1];                                                \
            }                                                                             \
        }                                                                                 \
    } while (0)

// Rows [start, end) of chunk `chunk` of M over N rows.
inline void tl_chunk(long N, int M, int chunk, long* start, long* end) {
    const long per = (N + M - 1) / M;
    *start = (long)chunk * per;
    *end = min(*start + per, N);
}

// Merges the lsz per-work-item lists of a group, in work-item and entry order,
// into a fresh list (mv, mi); unfilled entries are skipped.
inline void tl_merge_group(__local float (*lv)[TL_LIST_MAX], __local int (*li)[TL_LIST_MAX], int lsz, int k,
                           float* mv, int* mi) {
    for (int j = 0; j < k; ++j) {
        mv[j] = TL_EMPTY_VALUE;
        mi[j] = -1;
    }
    for (int w = 0; w < lsz; ++w) {
        for (int j = 0; j < k; ++j) {
            if (li[w][j] < 0) continue;
            TL_OFFER(mv, mi, k, lv[w][j], li[w][j]);
        }
    }
}

__kernel void normalize_queries(__global const float* q, __global float* qout, int nq, int d) {
    __local float red[TL_GROUP_MAX];
    const int qi = get_group_id(0);
    const bool live = qi < nq;
    const int lid = get_local_id(0);
    const int lsz = get_local_size(0);
    const size_t base = (size_t)qi * d;
    float acc = 0.0f;
    for (int j = lid; live && j < d; j += lsz) {
        const float x = q[base + j];
        acc += x * x;
    }
    red[lid] = acc;
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int s = lsz / 2; s > 0; s >>= 1) {
        if (lid < s) red[lid] += red[lid + s];
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    const float ss = red[0];
    const float inv = ss > 1e-12f ? rsqrt(ss) : 0.0f;
    // Each element is read and written by the same work-item, after the
    // reduction: in-place use (qout == q) is safe.
    for (int j = lid; live && j < d; j += lsz) qout[base + j] = q[base + j] * inv;
}

__kernel void qkt(__global const float* q, __global const float* corpus, __global float* scores, int nq, int N,
                  int d) {
    __local float lq[TL_DIM_MAX];
    const int qi = get_group_id(0);
    const bool live = qi < nq;
    const int lid = get_local_id(0);
    const int lsz = get_local_size(0);
    for (int j = lid; live && j < d; j += lsz) lq[j] = q[(size_t)qi * d + j];
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int vi = lid; live && vi < N; vi += lsz) {
        __global const float* row = corpus + (size_t)vi * d;
        float s = 0.0f;
        for (int j = 0; j < d; ++j) s += lq[j] * row[j];
        scores[(size_t)qi * N + vi] = s;
    }
}

__kernel void l2_correct(__global float* scores, __global const float* norms, int nq, int N) {
    const size_t idx = get_global_id(0);
    if (idx >= (size_t)nq * (size_t)N) return;
    const size_t vi = idx % (size_t)N;
    scores[idx] = 2.0f * scores[idx] - norms[vi];
}

__kernel void bound_stage1(__global const float* pq_batch, __global const float* pr1, __global const float* e1,
                           __global const float* vn_eff, __global float* scores, __global const float* bias_batch,
                           int nq, int N, int s1, int M, int is_l2) {
    __local float lpq[TL_DIM_MAX];
    __local float lqr, lqm, lqn2, leps;
    const int g = get_group_id(0);
    const int qi = g / M;
    const int chunk = g % M;
    const bool live = qi < nq;
    const int lid = get_local_id(0);
    const int lsz = get_local_size(0);
    for (int j = lid; live && j < s1; j += lsz) lpq[j] = pq_batch[(size_t)qi * s1 + j];
    if (live && lid == 0) {
        lqr = bias_batch[(size_t)qi * 3];
        lqm = bias_batch[(size_t)qi * 3 + 1];
        lqn2 = bias_batch[(size_t)qi * 3 + 2];
        leps = 1e-4f;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    long start, end;
    tl_chunk(N, M, chunk, &start, &end);
    __global float* out = scores + (size_t)qi * N;
    for (long vi = start + lid; live && vi < end; vi += lsz) {
        __global const float* row = pr1 + (size_t)vi * s1;
        float ip = 0.0f;
        for (int j = 0; j < s1; ++j) ip += lpq[j] * row[j];
        float ub = ip + e1[vi] * lqr;
        ub = ub + lqm;
        ub = ub + leps;
        float score;
        if (is_l2) {
            const float v = vn_eff[vi];
            score = (v * v + lqn2) - 2.0f * ub;
        } else {
            score = -ub;
        }
        out[vi] = score;
    }
}

__kernel void topk_local(__global const float* scores, __global int* local_idx, int nq, int N, int k, int M) {
    __local float lv[TL_GROUP_MAX][TL_LIST_MAX];
    __local int li[TL_GROUP_MAX][TL_LIST_MAX];
    const int g = get_group_id(0);
    const int qi = g / M;
    const int chunk = g % M;
    const bool live = qi < nq;
    const int lid = get_local_id(0);
    const int lsz = get_local_size(0);
    for (int j = 0; j < k; ++j) {
        lv[lid][j] = TL_EMPTY_VALUE;
        li[lid][j] = -1;
    }
    long start, end;
    tl_chunk(N, M, chunk, &start, &end);
    __global const float* row = scores + (size_t)qi * N;
    for (long vi = start + lid; live && vi < end; vi += lsz) TL_OFFER(lv[lid], li[lid], k, row[vi], (int)vi);
    barrier(CLK_LOCAL_MEM_FENCE);
    if (live && lid == 0) {
        float mv[TL_LIST_MAX];
        int mi[TL_LIST_MAX];
        tl_merge_group(lv, li, lsz, k, mv, mi);
        const size_t base = ((size_t)qi * M + chunk) * k;
        for (int j = 0; j < k; ++j) local_idx[base + j] = mi[j];
    }
}

__kernel void topk_merge(__global const float* scores, __global const int* local_idx, __global int* idx, int nq,
                         int N, int k, int M) {
    __local float tv[TL_MERGE_MAX];
    __local int ti[TL_MERGE_MAX];
    const int qi = get_group_id(0);
    if (qi >= nq) return;
    if (get_local_id(0) != 0) return;
    for (int j = 0; j < k; ++j) {
        tv[j] = TL_EMPTY_VALUE;
        ti[j] = -1;
    }
    for (int m = 0; m < M; ++m) {
        const size_t base = ((size_t)qi * M + m) * k;
        for (int j = 0; j < k; ++j) {
            const int cand = local_idx[base + j];
            if (cand < 0) continue;
            TL_OFFER(tv, ti, k, scores[(size_t)qi * N + cand], cand);
        }
    }
    for (int j = 0; j < k; ++j) idx[(size_t)qi * k + j] = ti[j];
}

__kernel void qkt_fused_topk(__global const float* q, __global const float* corpus, __global const float* norms,
                             __global float* local_idx, int nq, int N, int d, int k, int M, int is_l2) {
    __local float lq[TL_DIM_MAX];
    __local float lv[TL_GROUP_MAX][TL_LIST_MAX];
    __local int li[TL_GROUP_MAX][TL_LIST_MAX];
    const int g = get_group_id(0);
    const int qi = g / M;
    const int chunk = g % M;
    const bool live = qi < nq;
    const int lid = get_local_id(0);
    const int lsz = get_local_size(0);
    for (int j = lid; live && j < d; j += lsz) lq[j] = q[(size_t)qi * d + j];
    barrier(CLK_LOCAL_MEM_FENCE);

    float pv[TL_LIST_MAX];
    int pi[TL_LIST_MAX];
    for (int j = 0; j < k; ++j) {
        pv[j] = TL_EMPTY_VALUE;
        pi[j] = -1;
    }
    long start, end;
    tl_chunk(N, M, chunk, &start, &end);
    for (long vi = start + lid; live && vi < end; vi += lsz) {
        __global const float* row = corpus + (size_t)vi * d;
        float ip = 0.0f;
        for (int j = 0; j < d; ++j) ip += lq[j] * row[j];
        const float s = is_l2 ? 2.0f * ip - norms[vi] : ip;
        TL_OFFER(pv, pi, k, s, (int)vi);
    }
    for (int j = 0; j < k; ++j) {
        lv[lid][j] = pv[j];
        li[lid][j] = pi[j];
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    if (live && lid == 0) {
        float mv[TL_LIST_MAX];
        int mi[TL_LIST_MAX];
        tl_merge_group(lv, li, lsz, k, mv, mi);
        // Ids travel as floats: exact below 2^24 rows.
        const size_t base = ((size_t)qi * M + chunk) * k;
        for (int j = 0; j < k; ++j) {
            local_idx[(base + j) * 2] = mv[j];
            local_idx[(base + j) * 2 + 1] = (float)mi[j];
        }
    }
}

__kernel void topk_merge_scores(__global const float* local_idx, __global int* idx, int nq, int k, int M) {
    __local float tv[TL_LIST_MAX];
    __local int ti[TL_LIST_MAX];
    const int qi = get_group_id(0);
    if (qi >= nq) return;
    if (get_local_id(0) != 0) return;
    for (int j = 0; j < k; ++j) {
        tv[j] = TL_EMPTY_VALUE;
        ti[j] = -1;
    }
    for (int m = 0; m < M; ++m) {
        const size_t base = ((size_t)qi * M + m) * k;
        for (int j = 0; j < k; ++j) {
            const int id = (int)local_idx[(base + j) * 2 + 1];
            if (id < 0) continue;
            TL_OFFER(tv, ti, k, local_idx[(base + j) * 2], id);
        }
    }
    for (int j = 0; j < k; ++j) idx[(size_t)qi * k + j] = ti[j];
}
