// SpeedEngine searches: dispatch to the device or the CPU, the single-query
// CPU search (anchor probe or full scan) and the batch CPU search.
//
// Scores are the engine's inner products (speed/speed_dot.h) turned into
// "larger is better" values; selection is std::partial_sort by score alone over the
// candidate array in array order, computed through per-thread run filters
// (speed/speed_select.h) so that the whole array is never materialised.
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "index/parallel.h"
#include "index/small_buffer.h"
#include "speed/speed_dot.h"
#include "speed/speed_engine.h"
#include "speed/speed_select.h"

namespace taskel_lorvane {

using namespace speed_detail;

namespace {

using Clock = std::chrono::system_clock;

double ms_since(Clock::time_point t0) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()) / 1e6;
}

void check_k(int k) {
    if (k < 0) throw std::invalid_argument("k must not be negative");
}

float ordered_sum_squares(const float* x, int dim) {
    float s = 0.0f;
    for (int j = 0; j < dim; ++j) {
        const float p = x[j] * x[j];
        s = s + p;
    }
    return s;
}

// Largest selection served by the run filters; larger ones score into a full
// candidate array, as the plain heap selection does.
constexpr int64_t kFilteredMaxK = 1024;

// Kept candidates per (thread, query) beyond which a batch query falls back to
// the full candidate array: about twice the expected number of running
// records of a run of `run` candidates in random order.
size_t kept_cap(int64_t m, int64_t run) {
    const double ratio = run > m ? static_cast<double>(run) / static_cast<double>(m) : 1.0;
    return static_cast<size_t>(2.0 * static_cast<double>(m) * (1.0 + std::log(ratio))) + 256;
}

// Batch score: 2*d - norm rounded once under L2.
inline float batch_score(float d, float norm, bool cosine) { return cosine ? d : std::fma(2.0f, d, -norm); }

// Per-thread scratch of a scan: tiles of transposed rows and a zero row for
// the padding of a last, partial tile.
struct ScanScratch {
    std::vector<float> tiles;
    std::vector<float> zero;
    ScanScratch(int tiles_count, int dim)
        : tiles(static_cast<size_t>(tiles_count) * kTileRows * dim), zero(static_cast<size_t>(dim), 0.0f) {}
};

// Tiles a single-query scan scores together.
constexpr int kScanTiles = 4;

// Rows per unit of a single-query scan, of all rows or of a probed anchor's.
constexpr int64_t kScanPiece = 2048;

// Calls consume(d, row) for the rows ids[0..count) (or the consecutive rows
// first..first+count when ids is null) in order, d their inner product with q.
// s holds kScanTiles tiles.
template <class Consume>
void scan_rows(const float* rows, int dim, const int32_t* ids, int64_t first, int64_t count, const float* q,
               ScanScratch& s, Consume&& consume) {
    constexpr int64_t kStep = static_cast<int64_t>(kScanTiles) * kTileRows;
    const float* ptr[kTileRows];
    alignas(32) float d[kStep];
    const int64_t row_bytes = static_cast<int64_t>(dim) * static_cast<int64_t>(sizeof(float));
    const int64_t tile_floats = static_cast<int64_t>(dim) * kTileRows;
    for (int64_t r0 = 0; r0 < count; r0 += kStep) {
        const int64_t cnt = std::min<int64_t>(kStep, count - r0);
        // Rows four tiles ahead are requested now, so the memory stream keeps
        // going while these tiles are transposed and scored.
        const int64_t ahead = r0 + 4 * kTileRows;
        for (int64_t a = ahead; a < std::min<int64_t>(count, ahead + kStep); ++a) {
            const char* row = reinterpret_cast<const char*>(rows + (ids ? ids[a] : first + a) * dim);
            for (int64_t off = 0; off < row_bytes; off += 64) _mm_prefetch(row + off, _MM_HINT_T0);
        }
        const int tiles = static_cast<int>((cnt + kTileRows - 1) / kTileRows);
        for (int t = 0; t < tiles; ++t) {
            const int in_tile = static_cast<int>(std::min<int64_t>(kTileRows, cnt - t * kTileRows));
            for (int p = 0; p < in_tile; ++p) {
                const int64_t j = r0 + t * kTileRows + p;
                ptr[p] = rows + (ids ? ids[j] : first + j) * dim;
            }
            make_tile(ptr, in_tile, dim, s.zero.data(), s.tiles.data() + t * tile_floats);
        }
        __m256 lo[kScanTiles], hi[kScanTiles];
        if (tiles == kScanTiles) {
            tiles_dots<kScanTiles>(s.tiles.data(), q, dim, lo, hi);
        } else {
            for (int t = 0; t < tiles; ++t) tiles_dots<1>(s.tiles.data() + t * tile_floats, q, dim, lo + t, hi + t);
        }
        for (int t = 0; t < tiles; ++t) {
            _mm256_store_ps(d + t * kTileRows, lo[t]);
            _mm256_store_ps(d + t * kTileRows + 8, hi[t]);
        }
        for (int64_t p = 0; p < cnt; ++p) consume(d[p], ids ? static_cast<int64_t>(ids[r0 + p]) : first + r0 + p);
    }
}

// Spreads software prefetches of the next chunk of rows over the tile steps of
// the current one, so the memory traffic overlaps the arithmetic instead of
// waiting for the next chunk's first touch.
struct Prefetcher {
    const char* p = nullptr;
    const char* end = nullptr;
    int64_t step = 0;
    void advance() {
        const char* stop = end - p > step ? p + step : end;
        for (; p < stop; p += 64) _mm_prefetch(p, _MM_HINT_T0);
    }
};

// One batch step: NQ queries against the prepared tiles of one chunk of rows
// starting at row `base` (`count` rows, norms padded to whole tiles).
template <int NQ>
void batch_tiles(const float* tiles, int ntiles, int64_t base, int64_t count, const float* norms, int dim,
                 const float* const* q, RunFilter* f, bool cosine, Prefetcher& pf) {
    const __m256 two = _mm256_set1_ps(2.0f);
    const __m256 neg_inf = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    alignas(32) float out[kTileRows];
    for (int t = 0; t < ntiles; ++t) {
        pf.advance();
        __m256 lo[NQ], hi[NQ];
        tile_dots<NQ>(tiles + static_cast<int64_t>(t) * kTileRows * dim, q, dim, lo, hi);
        const int64_t left = count - static_cast<int64_t>(t) * kTileRows;
        const int valid = left >= kTileRows ? 0xFFFF : (1 << left) - 1;
        const int64_t row0 = base + static_cast<int64_t>(t) * kTileRows;
        __m256 nlo = _mm256_setzero_ps(), nhi = _mm256_setzero_ps();
        if (!cosine) {
            nlo = _mm256_loadu_ps(norms + t * kTileRows);
            nhi = _mm256_loadu_ps(norms + t * kTileRows + 8);
        }
        for (int i = 0; i < NQ; ++i) {
            __m256 s0 = lo[i], s1 = hi[i];
            if (!cosine) {
                s0 = _mm256_fmsub_ps(two, s0, nlo);
                s1 = _mm256_fmsub_ps(two, s1, nhi);
            }
            s0 = _mm256_blendv_ps(s0, neg_inf, _mm256_cmp_ps(s0, s0, _CMP_UNORD_Q));
            s1 = _mm256_blendv_ps(s1, neg_inf, _mm256_cmp_ps(s1, s1, _CMP_UNORD_Q));
            const __m256 thr = _mm256_set1_ps(f[i].threshold());
            int mask = _mm256_movemask_ps(_mm256_cmp_ps(s0, thr, _CMP_NLE_UQ)) |
                       (_mm256_movemask_ps(_mm256_cmp_ps(s1, thr, _CMP_NLE_UQ)) << 8);
            mask &= valid;
            if (mask == 0) continue;
            _mm256_store_ps(out, s0);
            _mm256_store_ps(out + 8, s1);
            while (mask != 0) {
                const int p = __builtin_ctz(mask);
                mask &= mask - 1;
                f[i].offer(out[p], static_cast<int32_t>(row0 + p));
            }
        }
    }
}

}  // namespace

SpeedSearchResult SpeedEngine::search(const float* q, int k) const {
    check_k(k);
    if (has_gpu_ && device_ready(k)) {
        const Clock::time_point t0 = Clock::now();
        std::vector<int32_t> idx;
        SpeedSearchResult r = scores_gpu_topk(q, 1, k, idx);
        r.indices = idx;
        r.latency_ms = ms_since(t0);
        return r;
    }
    return search_cpu(q, k);
}

SpeedSearchResult SpeedEngine::search_batch(const float* Q, int nq, int k) const {
    check_k(k);
    if (nq < 0) throw std::invalid_argument("nq must not be negative");
    if (has_gpu_ && device_ready(k)) {
        const Clock::time_point t0 = Clock::now();
        std::vector<int32_t> idx;
        SpeedSearchResult r = scores_gpu_topk(Q, nq, k, idx);
        r.indices = idx;
        r.latency_ms = ms_since(t0);
        return r;
    }
    return search_batch_cpu(Q, nq, k);
}

SpeedSearchResult SpeedEngine::search_cpu(const float* q, int k) const {
    check_k(k);
    if (anchors_built_ && nprobe_ < 0) throw std::invalid_argument("nprobe must not be negative");
    SpeedSearchResult res;
    const Clock::time_point t0 = Clock::now();
    const int n = num_vectors_;
    const int dim = std::max(dim_, 0);
    const float* rows = corpus_.data();
    const float* norms = norms_.data();
    const bool cosine = cosine_;

    SmallBuffer<float> qbuf(cosine ? static_cast<size_t>(dim) : 0);
    const float* qv = q;
    if (cosine) {
        const float nrm = std::sqrt(ordered_sum_squares(q, dim));
        const float s = nrm > 1e-12f ? 1.0f / nrm : 0.0f;
        for (int j = 0; j < dim; ++j) qbuf[j] = q[j] * s;
        qv = qbuf.data();
    }
    auto key = [&](float d, int64_t r) -> float {
        if (cosine) return rank_key(d);
        return rank_key(static_cast<float>(2.0 * static_cast<double>(d) - static_cast<double>(norms[r])));
    };

    const int threads = omp_get_max_threads();
    std::vector<RunFilter> filters(static_cast<size_t>(threads));
    std::vector<Candidate> pool;
    int64_t kk = 0;
    // Rows ids[0..count) (or first..first+count when ids is null), one unit
    // of the scan. The units follow the candidate array in order.
    struct Piece {
        const int32_t* ids;
        int64_t first, count;
    };
    std::vector<Piece> pieces;

    if (anchors_built_) {
        const int A = static_cast<int>(anchor_lists_.size());
        const int probe = std::min(nprobe_, A);
        std::vector<Candidate> by_anchor(static_cast<size_t>(A));
        for (int a = 0; a < A; ++a) {
            by_anchor[a] = {rank_key(fused_dot(anchors_.data() + static_cast<int64_t>(a) * dim, qv, dim)), a};
        }
        select_top(by_anchor.data(), by_anchor.data() + A, probe);
        int32_t c = 0;
        for (int j = 0; j < probe; ++j) c += static_cast<int32_t>(anchor_lists_[by_anchor[j].id].size());
        res.bound_pairs = c;
        kk = std::min<int64_t>(std::min(k, n), c);
        // The probed anchors' rows in order, in pieces of a few thousand.
        for (int j = 0; kk > 0 && j < probe; ++j) {
            const std::vector<int32_t>& list = anchor_lists_[by_anchor[j].id];
            const int64_t len = static_cast<int64_t>(list.size());
            for (int64_t b = 0; b < len; b += kScanPiece) pieces.push_back({list.data() + b, 0, std::min(kScanPiece, len - b)});
        }
    } else {
        res.bound_pairs = n;
        kk = std::min(k, n);
        if (kk > 0) {
            for (int64_t b = 0; b < n; b += kScanPiece) pieces.push_back({nullptr, b, std::min(kScanPiece, n - b)});
        }
    }
    if (kk > 0) {
        // A filter's threshold must come from earlier rows only, so that it
        // never drops a candidate that the selection over the whole array in
        // order would take: a thread's filter goes on from unit to unit while
        // they ascend (as they mostly do) and starts afresh otherwise. The
        // units' kept candidates are then joined in unit order.
        const int64_t units = static_cast<int64_t>(pieces.size());
        std::vector<size_t> seg_at(static_cast<size_t>(units)), seg_len(static_cast<size_t>(units));
        std::vector<int> seg_owner(static_cast<size_t>(units));
        std::vector<int64_t> last(static_cast<size_t>(threads), -1);
        std::vector<std::unique_ptr<ScanScratch>> scratches(static_cast<size_t>(threads));
        for_each_unit(units, threads, [&](int64_t u, int slot) {
            RunFilter& f = filters[slot];
            if (last[slot] < 0) {
                f.reset(kk);
            } else if (u < last[slot]) {
                f.restart();
            }
            last[slot] = u;
            if (!scratches[slot]) scratches[slot] = std::make_unique<ScanScratch>(kScanTiles, dim);
            ScanScratch& scratch = *scratches[slot];
            const Piece& p = pieces[static_cast<size_t>(u)];
            const size_t before = f.kept().size();
            scan_rows(rows, dim, p.ids, p.first, p.count, qv, scratch,
                      [&](float d, int64_t r) { f.offer(key(d, r), static_cast<int32_t>(r)); });
            seg_at[u] = before;
            seg_len[u] = f.kept().size() - before;
            seg_owner[u] = slot;
        });
        pool.clear();
        for (int64_t u = 0; u < units; ++u) {
            const std::vector<Candidate>& kept = filters[seg_owner[u]].kept();
            pool.insert(pool.end(), kept.begin() + seg_at[u], kept.begin() + seg_at[u] + seg_len[u]);
        }
        select_pool(pool, kk, res.indices);
    }

    res.latency_ms = ms_since(t0);
    return res;
}

SpeedSearchResult SpeedEngine::search_batch_cpu(const float* Q, int nq, int k) const {
    check_k(k);
    if (nq < 0) throw std::invalid_argument("nq must not be negative");
    SpeedSearchResult res;
    const Clock::time_point t0 = Clock::now();
    const int n = num_vectors_;
    const int dim = dim_;
    const int64_t kk = std::min(k, n);
    res.bound_pairs = static_cast<int64_t>(n) * nq;
    if (nq == 0 || kk == 0) {
        res.latency_ms = ms_since(t0);
        return res;
    }
    const float* rows = corpus_.data();
    const float* norms = norms_.data();
    const bool cosine = cosine_;
    const int threads = omp_get_max_threads();

    std::vector<float> Qn(Q, Q + static_cast<int64_t>(nq) * dim);
    if (cosine) {
        parallel_blocks(nq, threads, [&](int64_t b, int64_t e, int, int) {
            for (int64_t i = b; i < e; ++i) {
                float* x = Qn.data() + i * dim;
                const float S = ordered_sum_squares(x, dim);
                const float s = S > 1e-12f ? 1.0f / std::sqrt(S) : 0.0f;
                for (int j = 0; j < dim; ++j) x[j] = x[j] * s;
            }
        });
    }
    res.indices.assign(static_cast<size_t>(nq) * static_cast<size_t>(kk), 0);

    // One query over all rows into a full candidate array, then the heap
    // selection; the scores are those of the filtered path bit for bit.
    std::vector<Candidate> cand;
    auto plain_query = [&](int64_t qi) {
        cand.resize(static_cast<size_t>(n));
        const float* qv = Qn.data() + qi * dim;
        parallel_blocks(n, threads, [&](int64_t b, int64_t e, int, int) {
            ScanScratch scratch(kScanTiles, dim);
            scan_rows(rows, dim, nullptr, b, e - b, qv, scratch, [&](float d, int64_t r) {
                cand[r] = {rank_key(batch_score(d, norms[r], cosine)), static_cast<int32_t>(r)};
            });
        });
        select_top(cand.data(), cand.data() + n, kk);
        int32_t* out = res.indices.data() + qi * kk;
        for (int64_t j = 0; j < kk; ++j) out[j] = cand[j].id;
    };

    if (kk > kFilteredMaxK) {
        for (int64_t qi = 0; qi < nq; ++qi) plain_query(qi);
        res.latency_ms = ms_since(t0);
        return res;
    }

    const int64_t run = (n + threads - 1) / threads;
    const size_t cap = kept_cap(kk, run);
    // Queries per pass over the corpus, so the filters of one pass stay within
    // a fixed memory budget whatever nq is.
    const int64_t per_query_bytes =
        static_cast<int64_t>(threads) * static_cast<int64_t>((cap + kk) * sizeof(Candidate) + sizeof(RunFilter));
    const int64_t group = std::max<int64_t>(1, std::min<int64_t>(nq, (int64_t(256) << 20) / per_query_bytes));
    std::vector<RunFilter> filters(static_cast<size_t>(threads * group));
    std::vector<const float*> qptr(static_cast<size_t>(nq));
    for (int64_t i = 0; i < nq; ++i) qptr[i] = Qn.data() + i * dim;
    std::vector<char> overflow(static_cast<size_t>(nq), 0);
    // Rows transposed per step: about 32 KiB, so they stay in the first-level
    // cache while every query of the pass runs over them.
    const int chunk_tiles = std::max(1, 8192 / (kTileRows * dim));

    for (int64_t g0 = 0; g0 < nq; g0 += group) {
        const int64_t g1 = std::min<int64_t>(nq, g0 + group);
        const int64_t gn = g1 - g0;
        const int team = parallel_blocks(n, threads, [&](int64_t b, int64_t e, int t, int) {
            RunFilter* f = filters.data() + static_cast<int64_t>(t) * group;
            for (int64_t i = 0; i < gn; ++i) f[i].reset(kk, cap);
            ScanScratch scratch(chunk_tiles, dim);
            std::vector<float> nbuf(static_cast<size_t>(chunk_tiles) * kTileRows, 0.0f);
            const float* ptr[kTileRows];
            const int64_t chunk = static_cast<int64_t>(chunk_tiles) * kTileRows;
            for (int64_t r0 = b; r0 < e; r0 += chunk) {
                const int64_t cnt = std::min<int64_t>(chunk, e - r0);
                const int ntiles = static_cast<int>((cnt + kTileRows - 1) / kTileRows);
                for (int tt = 0; tt < ntiles; ++tt) {
                    const int64_t first = r0 + static_cast<int64_t>(tt) * kTileRows;
                    const int in_tile = static_cast<int>(std::min<int64_t>(kTileRows, r0 + cnt - first));
                    for (int p = 0; p < in_tile; ++p) ptr[p] = rows + (first + p) * dim;
                    make_tile(ptr, in_tile, dim, scratch.zero.data(),
                              scratch.tiles.data() + static_cast<int64_t>(tt) * kTileRows * dim);
                }
                if (!cosine) {
                    std::fill(nbuf.begin(), nbuf.end(), 0.0f);
                    std::copy(norms + r0, norms + r0 + cnt, nbuf.begin());
                }
                const float* const* qs = qptr.data() + g0;
                Prefetcher pf;
                {
                    const int64_t next_end = std::min<int64_t>(e, r0 + cnt + chunk);
                    pf.p = reinterpret_cast<const char*>(rows + (r0 + cnt) * dim);
                    pf.end = reinterpret_cast<const char*>(rows + next_end * dim);
                    const int64_t calls = static_cast<int64_t>(ntiles) * ((gn + 5) / 6);
                    pf.step = ((pf.end - pf.p) / calls + 63) & ~int64_t(63);
                }
                const float* tiles = scratch.tiles.data();
                int64_t i = 0;
                for (; i + 6 <= gn; i += 6)
                    batch_tiles<6>(tiles, ntiles, r0, cnt, nbuf.data(), dim, qs + i, f + i, cosine, pf);
                using Step = void (*)(const float*, int, int64_t, int64_t, const float*, int, const float* const*,
                                      RunFilter*, bool, Prefetcher&);
                static constexpr Step rest[6] = {nullptr,        batch_tiles<1>, batch_tiles<2>,
                                                 batch_tiles<3>, batch_tiles<4>, batch_tiles<5>};
                if (i < gn) rest[gn - i](tiles, ntiles, r0, cnt, nbuf.data(), dim, qs + i, f + i, cosine, pf);
            }
        });
        // Merge each query's runs in thread order; queries are independent. A
        // merge is short, so a region pays off only for many queries.
        auto merge = [&](int64_t b, int64_t e, int, int) {
            std::vector<Candidate> pool;
            std::vector<const RunFilter*> runs(static_cast<size_t>(team));
            std::vector<int32_t> ids;
            for (int64_t i = b; i < e; ++i) {
                bool over = false;
                for (int t = 0; t < team; ++t) {
                    runs[t] = &filters[static_cast<int64_t>(t) * group + i];
                    over = over || runs[t]->overflowed();
                }
                if (over) {
                    overflow[g0 + i] = 1;
                    continue;
                }
                ids.clear();
                merge_runs(runs.data(), team, kk, pool, ids);
                std::copy(ids.begin(), ids.end(), res.indices.begin() + (g0 + i) * kk);
            }
        };
        if (gn >= 64) {
            parallel_blocks(gn, threads, merge);
        } else {
            merge(0, gn, 0, 1);
        }
    }
    for (int64_t qi = 0; qi < nq; ++qi) {
        if (overflow[qi]) plain_query(qi);
    }
    res.latency_ms = ms_since(t0);
    return res;
}

}  // namespace taskel_lorvane
