#pragma once
// Selection of the m smallest pairs among n pairs that are computed inside the
// same parallel region that selects them, so the n pairs never need a second
// pass over memory.
//
// A fixed sample of the pairs, taken before the scan, gives a band [lo, hi]
// that very likely holds the m-th smallest pair. While the scan computes the
// pairs, every pair whose key is at most hi's key is kept, each chunk of the
// scan keeping its own in its own part of a buffer. After the scan a histogram
// of the kept keys tells which bin holds the m-th pair: pairs in lower bins are
// all taken, and only that one bin's pairs are selected among. When the band
// does not hold the m-th pair (a sample far from the data) the function
// reports it, and the caller selects among the pairs that the scan has stored
// in full. Every pair left out has a larger key than every pair kept, so the m
// smallest kept pairs are the m smallest of all.
// The set written is exactly the m smallest pairs either way, and in an order
// that depends on neither the team nor the timing.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "index/parallel.h"
#include "index/select.h"

namespace taskel_lorvane {

// Reusable storage of band_select (grown, never shrunk).
struct BandScratch {
    std::vector<PackedPair> sample, boundary;
    // Room for every pair of a scan, each chunk's kept pairs in its own part.
    // Not initialised: only what the chunks keep is ever written, so a
    // thread's scratch costs about what its scans keep, not 8 bytes a row.
    std::unique_ptr<PackedPair[]> cand;
    int64_t cand_cap = 0;
    std::vector<uint32_t> hist, local;
    std::vector<uint16_t> below;
    std::vector<int64_t> chunk_count, lt_off, eq_off;
    std::vector<unsigned char> slot_used;
};

template <class T>
inline T* grown(std::vector<T>& v, size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
}

namespace band_detail {

// kCompact[mask] lists the lanes set in mask, in increasing order (then zeros).
struct CompactTable {
    uint8_t lanes[256][8];
    constexpr CompactTable() : lanes{} {
        for (int m = 0; m < 256; ++m) {
            int k = 0;
            for (int r = 0; r < 8; ++r)
                if (m & (1 << r)) lanes[m][k++] = static_cast<uint8_t>(r);
        }
    }
};
inline constexpr CompactTable kCompact{};

}  // namespace band_detail

// One thread's receiver of pairs during the scan. It keeps every pair whose key
// is at most the band's top key (a superset of the pairs up to the band's top
// pair, which is all that the selection needs); after the scan, tally() counts
// the kept pairs by bin.
class BandSink {
  public:
    static constexpr int kBins = 1024;
    static constexpr int kHistSize = kBins + 8;

    BandSink() = default;
    BandSink(PackedPair hi, uint32_t lo_key, int shift, PackedPair* buf, int64_t cap)
        : hi_key_(static_cast<uint32_t>(hi >> 32)), lo_key_(lo_key), shift_(shift), buf_(buf), cap_(cap) {}

    // Upper end of the band: pairs whose key is above it are never kept.
    uint32_t hi_key() const { return hi_key_; }

    void offer(PackedPair p) {
        if (static_cast<uint32_t>(p >> 32) > hi_key_) return;
        if (count_ >= cap_) {
            overflow_ = true;
            return;
        }
        buf_[count_++] = p;
    }

    // offer(p) when c, without a branch on c or on the key.
    void offer_if(bool c, PackedPair p) {
        const bool keep = c & (static_cast<uint32_t>(p >> 32) <= hi_key_);
        if (count_ < cap_) {
            buf_[count_] = p;
            count_ += keep;
        } else if (keep) {
            overflow_ = true;
        }
    }

    // Offers rows i .. i+7, whose order bits are the eight lanes of bits;
    // lanes above the band's top key are skipped without a scalar test. The
    // form for scans that wait on memory, where the rare kept lane costs less
    // than unconditional work on every call.
    void offer8(__m256i bits, int64_t i) { offer_lanes(bits, lane_mask(in_band(bits)), i); }

    // The same, without a branch on the data away from the end of the buffer:
    // the lanes in the band are packed to the front and stored as eight pairs,
    // the count advancing by the lanes kept. The form for scans bound by
    // arithmetic (a batch bounding each row against several queries), where a
    // branch on whether a lane is kept mispredicts on a large share of the
    // calls and each miss discards the arithmetic of the rows behind it.
    // Returns the lanes in the band.
    unsigned offer8_branchless(__m256i bits, int64_t i) {
        const __m256i in = in_band(bits);
        const unsigned mask = lane_mask(in);
        PackedPair* dst = room(8);
        if (dst == nullptr) {
            offer_lanes(bits, mask, i);
            return mask;
        }
        const __m256i idx = _mm256_cvtepu8_epi32(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(band_detail::kCompact.lanes[mask])));
        const __m256i ids =
            _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(i)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        const __m256i k = _mm256_permutevar8x32_epi32(bits, idx);
        const __m256i d = _mm256_permutevar8x32_epi32(ids, idx);
        // A pair is (key << 32 | id): id in the low word.
        const __m256i p01_45 = _mm256_unpacklo_epi32(d, k);
        const __m256i p23_67 = _mm256_unpackhi_epi32(d, k);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_permute2x128_si256(p01_45, p23_67, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4), _mm256_permute2x128_si256(p01_45, p23_67, 0x31));
        commit(__builtin_popcount(mask));
        return mask;
    }

    // Direct writing for vector scans: room for `want` more pairs (which the
    // caller may overwrite freely), or null when fewer remain (then offer()
    // each pair, which notes the overflow); commit(got) keeps the first got.
    PackedPair* room(int64_t want) { return count_ + want <= cap_ ? buf_ + count_ : nullptr; }
    void commit(int64_t got) { count_ += got; }

    // Adds the kept pairs from the first-th on to hist by bin. hist has
    // kHistSize counters: the kBins bins, then eight that tally uses and
    // leaves at zero. Most kept pairs fall below the band (bin 0): eight pairs
    // at a time, the count of each lane's goes to a counter of its own first,
    // so that they do not wait on one another's stores.
    // Not inlined: inside a large caller its pointers would live on the stack.
    __attribute__((noinline)) void tally(uint32_t* hist, int64_t first = 0) const {
        const PackedPair* buf = buf_;
        const int64_t count = count_;
        const __m256i lo = _mm256_set1_epi32(static_cast<int>(lo_key_));
        const __m128i shift = _mm_cvtsi32_si128(shift_);
        const __m256i spare = _mm256_setr_epi32(kBins, kBins + 1, kBins + 2, kBins + 3, kBins + 4, kBins + 5,
                                                kBins + 6, kBins + 7);
        alignas(32) int32_t at[8];
        int64_t i = first;
        for (; i + 8 <= count; i += 8) {
            // The keys (high words) of the eight pairs, in some order.
            const __m256 a = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + i)));
            const __m256 b = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + i + 4)));
            const __m256i keys = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
            // bin() of each, or the lane's spare counter for bin 0.
            const __m256i above =
                _mm256_add_epi32(_mm256_srl_epi32(_mm256_sub_epi32(keys, lo), shift), _mm256_set1_epi32(1));
            const __m256i in = _mm256_cmpeq_epi32(_mm256_max_epu32(keys, lo), keys);
            _mm256_store_si256(reinterpret_cast<__m256i*>(at), _mm256_blendv_epi8(spare, above, in));
            for (int r = 0; r < 8; ++r) ++hist[at[r]];
        }
        for (; i < count; ++i) ++hist[bin(static_cast<uint32_t>(buf[i] >> 32))];
        for (int r = 0; r < 8; ++r) {
            hist[0] += hist[kBins + r];
            hist[kBins + r] = 0;
        }
    }

    // 0 below the band's low key, else 1 + the key's offset from it shifted
    // down; computed without a branch (keys below the low key are common).
    int bin(uint32_t key) const {
        const int above = 1 + static_cast<int>((key - lo_key_) >> shift_);
        return above & -static_cast<int>(key >= lo_key_);
    }
    // Moves the kept pairs of bins below bstar to *lo and those of bin bstar
    // to *eq, advancing both; the others are dropped. Every pair is written to
    // both places (a spare slot where it does not belong), so the loop has no
    // branch on the data. With side (one value per kept pair, in the order
    // kept), the values of the pairs moved to *lo go to *side_lo likewise.
    void split(int bstar, PackedPair** lo, PackedPair** eq, const PackedPair* side = nullptr,
               PackedPair** side_lo = nullptr) const {
        if (side != nullptr) {
            split_impl<true>(bstar, 0, count_, lo, eq, side, side_lo);
        } else {
            split_impl<false>(bstar, 0, count_, lo, eq, nullptr, nullptr);
        }
    }
    // split() of the kept pairs first .. last-1 only.
    void split_range(int bstar, int64_t first, int64_t last, PackedPair** lo, PackedPair** eq) const {
        split_impl<false>(bstar, first, last, lo, eq, nullptr, nullptr);
    }
    // How many of the kept pairs first .. last-1 split_range would move to
    // *lo (*below) and to *eq (*at).
    void count_split(int bstar, int64_t first, int64_t last, int64_t* below, int64_t* at) const {
        const PackedPair t0 = first_of(bstar), t1 = first_of(bstar + 1);
        int64_t lo = 0, eq = 0;
        for (int64_t i = first; i < last; ++i) {
            const PackedPair v = buf_[i];
            lo += v < t0;
            eq += (v >= t0) & (v < t1);
        }
        *below = lo;
        *at = eq;
    }
    // The smallest pair that bin b can hold (bin(key) < b exactly when the
    // pair is below it): 0 for bin 0, else the pair of the bin's lowest key,
    // or past every pair when that key is past every key.
    PackedPair first_of(int b) const {
        if (b == 0) return 0;
        const uint64_t key = static_cast<uint64_t>(lo_key_) + (static_cast<uint64_t>(b - 1) << shift_);
        return key > 0xFFFFFFFFull ? ~PackedPair(0) : key << 32;
    }
    int64_t count() const { return count_; }
    int64_t capacity() const { return cap_; }
    bool overflow() const { return overflow_; }
    const PackedPair* data() const { return buf_; }

  private:
    template <bool Side>
    __attribute__((noinline)) void split_impl(int bstar, int64_t first, int64_t last, PackedPair** lo, PackedPair** eq,
                                              const PackedPair* side, PackedPair** side_lo) const {
        PackedPair* l = *lo;
        PackedPair* q = *eq;
        PackedPair* sl = Side ? *side_lo : nullptr;
        PackedPair spare[3];
        // Bins by pair: bin b holds the pairs in [first_of(b), first_of(b + 1)).
        const PackedPair t0 = first_of(bstar), t1 = first_of(bstar + 1);
        const PackedPair* buf = buf_;
        for (int64_t i = first; i < last; ++i) {
            const PackedPair v = buf[i];
            const bool below = v < t0, at = (v >= t0) & (v < t1);
            *pick(below, l, spare) = v;
            *pick(at, q, spare + 1) = v;
            if (Side) {
                *pick(below, sl, spare + 2) = side[i];
                sl += below;
            }
            l += below;
            q += at;
        }
        *lo = l;
        *eq = q;
        if (Side) *side_lo = sl;
    }

    // a when c, else b, without a branch (a compiler turns `c ? a : b` into one
    // where the choice is a store's address, and c is hard to predict here).
    template <class T>
    static T* pick(bool c, T* a, T* b) {
        const uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
        return reinterpret_cast<T*>(y ^ ((x ^ y) & (uintptr_t(0) - uintptr_t(c))));
    }

    // All ones in the lanes whose key is at most the band's top key.
    __m256i in_band(__m256i bits) const {
        const __m256i hkv = _mm256_set1_epi32(static_cast<int>(hi_key_));
        return _mm256_cmpeq_epi32(_mm256_min_epu32(bits, hkv), bits);
    }
    static unsigned lane_mask(__m256i in) {
        return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(in)));
    }
    // The lanes of mask one at a time, with the capacity checked for each.
    void offer_lanes(__m256i bits, unsigned mask, int64_t i) {
        if (mask == 0) return;
        alignas(32) uint32_t kb[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(kb), bits);
        while (mask != 0) {
            const int r = __builtin_ctz(mask);
            mask &= mask - 1;
            offer((static_cast<uint64_t>(kb[r]) << 32) | static_cast<uint32_t>(i + r));
        }
    }

    uint32_t hi_key_ = 0;
    uint32_t lo_key_ = 0;
    int shift_ = 0;
    PackedPair* buf_ = nullptr;
    int64_t cap_ = 0;
    int64_t count_ = 0;
    bool overflow_ = false;
};

// Whether band_select is worth it for choosing m of n.
inline bool band_select_fits(int64_t n, int64_t m) { return n >= 1024 && m > 0 && m * 4 <= n; }

// Sample size, stride and the sample ranks that bracket the m-th of n.
struct BandRanks {
    int64_t ns, stride, rank_lo, rank_hi;
    double frac_hi;  // share of the pairs expected at or below the band's top
};

// The default sample size: enough for a band a few percent wide around a cut
// of 5% of a million pairs.
constexpr int64_t kBandSample = 4096;

// The band reaches `sigmas` standard deviations of the sample's count either
// side of the m-th pair.
inline BandRanks band_ranks(int64_t n, int64_t m, int64_t max_sample = kBandSample, double sigmas = 6.0) {
    BandRanks r;
    r.ns = std::min<int64_t>(n, max_sample);
    r.stride = n / r.ns;
    const double p = static_cast<double>(m) / static_cast<double>(n);
    const double sigma = std::sqrt(static_cast<double>(r.ns) * p * (1.0 - p));
    r.rank_hi = std::min<int64_t>(r.ns - 1, static_cast<int64_t>(std::ceil(r.ns * p + sigmas * sigma)) + 8);
    r.rank_lo = std::max<int64_t>(0, static_cast<int64_t>(std::floor(r.ns * p - sigmas * sigma)) - 8);
    r.frac_hi = static_cast<double>(r.rank_hi + 1) / static_cast<double>(r.ns);
    return r;
}

// std::nth_element(v, v + k, v + n) where k is a small share of n: the pairs
// up to a pivot (from a strided part of v, a little past the k-th) are moved
// to the front first, and only they are selected among.
inline void nth_low(PackedPair* v, int64_t k, int64_t n) {
    constexpr int64_t kStep = 16;
    const int64_t m = n / kStep;
    if (m < 256 || k * 8 > n) {
        std::nth_element(v, v + k, v + n);
        return;
    }
    std::vector<PackedPair> part(static_cast<size_t>(m));
    for (int64_t j = 0; j < m; ++j) part[static_cast<size_t>(j)] = v[j * kStep];
    const double kp = static_cast<double>(k) / kStep;
    const int64_t kk = std::min<int64_t>(m - 1, static_cast<int64_t>(kp + 4.0 * std::sqrt(kp)) + 8);
    std::nth_element(part.begin(), part.begin() + kk, part.end());
    const PackedPair pivot = part[static_cast<size_t>(kk)];
    PackedPair* mid = std::partition(v, v + n, [pivot](PackedPair p) { return p <= pivot; });
    std::nth_element(v, v + k, mid - v > k ? mid : v + n);
}

// Band top, histogram origin and bin shift from a sample (reordered).
inline void band_from_sample(PackedPair* sample, const BandRanks& r, PackedPair* hi, uint32_t* lo_key, int* shift) {
    nth_low(sample, r.rank_hi, r.ns);
    *hi = sample[r.rank_hi];
    if (r.rank_lo < r.rank_hi) std::nth_element(sample, sample + r.rank_lo, sample + r.rank_hi);
    *lo_key = static_cast<uint32_t>(sample[r.rank_lo] >> 32);
    const uint32_t range = static_cast<uint32_t>(*hi >> 32) - *lo_key;
    *shift = 0;
    while ((range >> *shift) >= static_cast<uint32_t>(BandSink::kBins - 2)) ++*shift;
}

// The same selection for a scan that runs on one thread and may feed several
// selections at once (one per query of a batch).
class BandSolo {
  public:
    // Sample positions: i * ranks().stride for i < ranks().ns. Every pair the
    // band keeps costs the batch more than a single search's scan, and a miss
    // costs one query's search alone: the band is narrower than band_select's
    // (three deviations, so that about one query in a thousand, for a sample
    // as good as a random one, searches alone).
    void start(int64_t n, int64_t m, int64_t max_sample = kBandSample) {
        m_ = m;
        r_ = band_ranks(n, m, max_sample, 3.0);
        grown(sample_, static_cast<size_t>(r_.ns));
    }
    const BandRanks& ranks() const { return r_; }
    PackedPair* sample() { return sample_.data(); }
    // After the sample is filled: the sink for the scan.
    BandSink& open(int64_t n) {
        PackedPair hi;
        uint32_t lo_key;
        int shift;
        band_from_sample(sample_.data(), r_, &hi, &lo_key, &shift);
        const int64_t cap = std::min<int64_t>(n, static_cast<int64_t>(1.25 * r_.frac_hi * n) + 1024);
        sink_ = BandSink(hi, lo_key, shift, grown(cand_, static_cast<size_t>(cap)), cap);
        uint32_t* hist = grown(hist_, BandSink::kHistSize);
        std::fill(hist, hist + BandSink::kHistSize, 0u);
        tallied_ = 0;
        return sink_;
    }
    // After the scan: finds the bin that holds the m-th smallest kept pair, or
    // returns false when the band missed it. The m smallest pairs are then the
    // taken() pairs below below_limit() and the m - taken() smallest of the
    // bin_count() pairs in [below_limit(), bin_limit()).
    bool locate() {
        taken_ = 0;
        if (sink_.overflow() || sink_.count() < m_) return false;
        tally_new();
        const uint32_t* hist = hist_.data();
        int64_t cum = 0;
        bstar_ = 0;
        for (; bstar_ < BandSink::kBins; ++bstar_) {
            if (cum + hist[bstar_] >= m_) {
                bin_count_ = hist[bstar_];
                break;
            }
            cum += hist[bstar_];
        }
        taken_ = cum;
        return true;
    }
    PackedPair below_limit() const { return sink_.first_of(bstar_); }
    PackedPair bin_limit() const { return sink_.first_of(bstar_ + 1); }
    int64_t bin_count() const { return bin_count_; }
    int64_t count() const { return sink_.count(); }
    int64_t need() const { return m_ - taken_; }

    // The m smallest pairs into out, or false when the band missed them.
    // With side (one value per pair kept by the sink, in the order kept),
    // side_out[j] is the value of out[j] for j < taken(): the pairs below the
    // bin that holds the m-th pair. The caller supplies the rest. out may be
    // kept() and side_out may be side: the pairs are moved down in place.
    bool finish(PackedPair* out, const PackedPair* side = nullptr, PackedPair* side_out = nullptr) {
        if (!locate()) return false;
        PackedPair* boundary = grown(boundary_, static_cast<size_t>(bin_count_));
        PackedPair* lo_dst = out;
        PackedPair* eq_dst = boundary;
        sink_.split(bstar_, &lo_dst, &eq_dst, side, &side_out);
        const int64_t need = m_ - taken_;
        if (need < bin_count_) std::nth_element(boundary, boundary + need, boundary + bin_count_);
        std::copy(boundary, boundary + need, out + taken_);
        return true;
    }
    int64_t taken() const { return taken_; }
    // The sink's buffer (its kept pairs until finish).
    PackedPair* kept() { return cand_.data(); }
    // Counts the pairs kept since the last call (or since open) by bin: a scan
    // that calls it now and then counts them while they are still in cache.
    void tally_new() {
        sink_.tally(hist_.data(), tallied_);
        tallied_ = sink_.count();
    }

  private:
    int64_t m_ = 0, taken_ = 0, tallied_ = 0, bin_count_ = 0;
    int bstar_ = 0;
    BandRanks r_{};
    std::vector<PackedPair> sample_, cand_, boundary_;
    std::vector<uint32_t> hist_;
    BandSink sink_;
};

// Chooses the m smallest of n pairs (0 < m < n) into out[0, m).
// sample_key(i) gives pair i (any i < n) before the scan; fill(b, e, sink, slot)
// must compute pairs b .. e-1, store them wherever the caller's fallback needs
// them, and offer each to sink (it may skip pairs whose key is above
// sink.hi_key()); slot is for_each_unit's. Neither may throw. Returns false
// when the caller must select from its stored pairs instead (out is then
// unspecified); fill has then been called for every chunk all the same.
// The sample and the scan are one for_each_unit call each. The scan's units
// are chunks of 512 to 8192 pairs, fill is called once per chunk, and a chunk
// keeps its pairs in its own part of the buffer, which has room for all of
// them. The kept pairs are then written out chunk by chunk in chunk order, so
// out's order depends on neither the team nor the timing: by the calling
// thread when they are few (or when it runs the units alone); else by one more
// call, each chunk at an offset taken from the counts by bin that it made
// during the scan when many pairs are expected, or from one further call that
// counts them.
// fetch(i) is called for sample position i a few positions
// before sample_key(i), so that scattered sample rows can be fetched ahead.
// max_sample caps the sample: a smaller one costs fewer (scattered) sample
// evaluations and lets more pairs into the band.
template <class SampleKey, class Fill, class Fetch>
bool band_select(int64_t n, int64_t m, int threads, SampleKey&& sample_key, Fill&& fill, BandScratch& s,
                 PackedPair* out, Fetch&& fetch, int64_t max_sample = kBandSample) {
    constexpr int kBins = BandSink::kBins;
    constexpr int kHist = BandSink::kHistSize;
    // Kept pairs expected beyond which each chunk counts its own by bin during
    // the scan, and kept pairs up to which the calling thread writes them out.
    constexpr double kCountWhileScanning = 16384;
    constexpr int64_t kWriteAlone = 2048;
    const BandRanks ranks = band_ranks(n, m, max_sample);
    const int64_t ns = ranks.ns, stride = ranks.stride;
    const Units chunks{n, chunk_size(n, 512, 8192)};
    const int64_t nchunks = chunks.count();
    const int slots = std::max(threads, 1);
    const bool count_while_scanning =
        ranks.frac_hi * static_cast<double>(n) > kCountWhileScanning && !units_run_inline(nchunks, threads);

    PackedPair* sample = grown(s.sample, static_cast<size_t>(ns));
    if (s.cand_cap < n) {
        s.cand.reset(new PackedPair[static_cast<size_t>(n)]);
        s.cand_cap = n;
    }
    PackedPair* cand = s.cand.get();
    uint32_t* hist = grown(s.hist, static_cast<size_t>(slots) * kHist);
    uint32_t* local = grown(s.local, static_cast<size_t>(slots) * kHist);
    unsigned char* used = grown(s.slot_used, static_cast<size_t>(slots));
    std::fill(used, used + slots, 0);
    int64_t* chunk_count = grown(s.chunk_count, static_cast<size_t>(nchunks));
    // Per chunk (when counted while scanning): its kept pairs below bin b,
    // for b = 0 .. kBins. A chunk holds at most 8192 pairs.
    uint16_t* below = count_while_scanning ? grown(s.below, static_cast<size_t>(nchunks) * (kBins + 1)) : nullptr;

    // The sample, in units of consecutive sample positions.
    constexpr int64_t kSampleUnit = 256;
    const Units sample_units{ns, kSampleUnit};
    for_each_unit(sample_units.count(), threads, [&](int64_t u, int) {
        constexpr int64_t kAhead = 8;
        const int64_t first = sample_units.begin(u), last = sample_units.end(u);
        for (int64_t j = first; j < std::min(last, first + kAhead); ++j) fetch(j * stride);
        for (int64_t j = first; j < last; ++j) {
            if (j + kAhead < last) fetch((j + kAhead) * stride);
            sample[j] = sample_key(j * stride);
        }
    });
    PackedPair hi = 0;
    uint32_t lo_key = 0;
    int shift = 0;
    band_from_sample(sample, ranks, &hi, &lo_key, &shift);

    // The scan: each chunk's kept pairs at its own place, counted by bin into
    // the histogram of the thread that scanned it.
    for_each_unit(nchunks, threads, [&](int64_t c, int slot) {
        uint32_t* h = hist + static_cast<size_t>(slot) * kHist;
        if (!used[slot]) {
            std::fill(h, h + kHist, 0u);
            used[slot] = 1;
        }
        const int64_t b = chunks.begin(c), e = chunks.end(c);
        BandSink sink(hi, lo_key, shift, cand + b, e - b);
        fill(b, e, sink, slot);
        chunk_count[c] = sink.count();
        if (below == nullptr) {
            sink.tally(h);
            return;
        }
        uint32_t* l = local + static_cast<size_t>(slot) * kHist;
        std::fill(l, l + kHist, 0u);
        sink.tally(l);
        uint16_t* bc = below + static_cast<size_t>(c) * (kBins + 1);
        uint32_t run = 0;
        for (int k = 0; k < kBins; ++k) {
            bc[k] = static_cast<uint16_t>(run);
            run += l[k];
            h[k] += l[k];
        }
        bc[kBins] = static_cast<uint16_t>(run);
    });

    int64_t total = 0;
    for (int64_t c = 0; c < nchunks; ++c) total += chunk_count[c];
    if (total < m) return false;
    int bstar = 0;
    int64_t taken = 0, band_count = 0;
    {
        int64_t cum = 0;
        for (bstar = 0; bstar < kBins; ++bstar) {
            int64_t c = 0;
            for (int u = 0; u < slots; ++u) {
                if (used[u]) c += hist[static_cast<size_t>(u) * kHist + bstar];
            }
            if (cum + c >= m) {
                band_count = c;
                break;
            }
            cum += c;
        }
        taken = cum;
    }
    if (bstar == kBins) return false;

    // The kept pairs below the boundary bin to out and those in it to the
    // boundary, chunk by chunk in chunk order.
    PackedPair* boundary = grown(s.boundary, static_cast<size_t>(std::max<int64_t>(band_count, 1)));
    const auto kept = [&](int64_t c) {
        BandSink k(hi, lo_key, shift, cand + chunks.begin(c), chunk_count[c]);
        k.commit(chunk_count[c]);
        return k;
    };
    constexpr int64_t kChunksPerSplit = 8;
    const Units groups{nchunks, kChunksPerSplit};
    if (below == nullptr && (total <= kWriteAlone || units_run_inline(groups.count(), threads))) {
        PackedPair* lo_dst = out;
        PackedPair* eq_dst = boundary;
        for (int64_t c = 0; c < nchunks; ++c) kept(c).split_range(bstar, 0, chunk_count[c], &lo_dst, &eq_dst);
    } else {
        int64_t* lt_off = grown(s.lt_off, static_cast<size_t>(nchunks) + 1);
        int64_t* eq_off = grown(s.eq_off, static_cast<size_t>(nchunks) + 1);
        if (below == nullptr) {
            // Each chunk counts its pairs below and in the boundary bin.
            for_each_unit(groups.count(), threads, [&](int64_t g, int) {
                for (int64_t c = groups.begin(g); c < groups.end(g); ++c) {
                    kept(c).count_split(bstar, 0, chunk_count[c], &lt_off[c + 1], &eq_off[c + 1]);
                }
            });
        } else {
            for (int64_t c = 0; c < nchunks; ++c) {
                const uint16_t* bc = below + static_cast<size_t>(c) * (kBins + 1);
                lt_off[c + 1] = bc[bstar];
                eq_off[c + 1] = bc[bstar + 1] - bc[bstar];
            }
        }
        lt_off[0] = eq_off[0] = 0;
        for (int64_t c = 0; c < nchunks; ++c) {
            lt_off[c + 1] += lt_off[c];
            eq_off[c + 1] += eq_off[c];
        }
        for_each_unit(groups.count(), threads, [&](int64_t g, int) {
            for (int64_t c = groups.begin(g); c < groups.end(g); ++c) {
                PackedPair* lo_dst = out + lt_off[c];
                PackedPair* eq_dst = boundary + eq_off[c];
                kept(c).split_range(bstar, 0, chunk_count[c], &lo_dst, &eq_dst);
            }
        });
    }
    const int64_t need = m - taken;
    if (need < band_count) std::nth_element(boundary, boundary + need, boundary + band_count);
    std::copy(boundary, boundary + need, out + taken);
    return true;
}

}  // namespace taskel_lorvane
