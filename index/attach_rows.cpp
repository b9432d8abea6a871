// Rows for an index that has none (a loaded index): borrowed bytes, or float
// rows copied and re-encoded as build_float32 does. Nothing is projected again.
// Rows are taken only when each has, bit for bit, the norm the index holds for
// its row: the norms are what the build kept of the rows, and rows that are
// not the index's (another corpus, another order, another conversion) would
// make every exact score answer for the wrong row.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/lorvane_l2.h"
#include "index/parallel.h"
#include "index/row_prep.h"
#include "index/small_buffer.h"

namespace taskel_lorvane {

namespace {

void check_attach(bool built, int32_t n, int32_t expected) {
    if (!built) throw std::invalid_argument("attach_rows: the index is not built");
    if (n != expected) {
        throw std::invalid_argument("attach_rows: expected " + std::to_string(expected) + " rows, got " +
                                    std::to_string(n));
    }
}

// Bit for bit, except that a NaN norm (a row holding a NaN) matches any NaN.
bool same_norm(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    uint32_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

// The first row whose norm, norm_of(i, x, b) with scratch rows of dim floats
// and dim bytes, is not vn[i]; n when every row's is. On the unit runner,
// which goes on with the threads it could start: attaching rows must not end
// the process for want of them, as an OpenMP region would.
template <class NormOf>
int64_t first_mismatch(int64_t n, int dim, int threads, const float* vn, const NormOf& norm_of) {
    const Units units{n, 4096};
    std::vector<int64_t> first(static_cast<size_t>(units.count()), n);
    for_each_unit(units.count(), threads, [&](int64_t u, int) {
        SmallBuffer<float, 256> x(static_cast<size_t>(dim));
        SmallBuffer<uint8_t, 256> b(static_cast<size_t>(dim));
        for (int64_t i = units.begin(u); i < units.end(u); ++i) {
            if (!same_norm(norm_of(i, x.data(), b.data()), vn[i])) {
                first[static_cast<size_t>(u)] = i;
                return;
            }
        }
    });
    return first.empty() ? n : *std::min_element(first.begin(), first.end());
}

// Norms as the build prepares rows (row_prep.h), before any normalisation.
float byte_row_norm(const uint8_t* b, int dim, float* x) { return std::sqrt(prepare_byte_row(b, dim, false, x)); }

float float_row_norm(const float* row, int dim, float* x) {
    float ss = 0.0f;
    prepare_float_row(row, dim, false, x, &ss);
    return std::sqrt(ss);
}

}  // namespace

int64_t LorvaneL2::byte_rows_mismatch(const uint8_t* rows, int32_t n) const {
    const int dim = config_.dim;
    const int threads = team_size(config_.n_threads);
    const int64_t at = first_mismatch(n, dim, threads, vn_, [&](int64_t i, float* x, uint8_t*) {
        return byte_row_norm(rows + i * dim, dim, x);
    });
    if (at == n || config_.quant != QuantMode::NONE) return at;
    // A PCA_CORPUS build under NONE projects its float copy of the bytes, and
    // sums their squares in the float rows' order (past 2^24 the order shows).
    const int64_t as_floats = first_mismatch(n, dim, threads, vn_, [&](int64_t i, float* x, uint8_t*) {
        const uint8_t* b = rows + i * dim;
        for (int j = 0; j < dim; ++j) x[j] = static_cast<float>(b[j]);
        return float_row_norm(x, dim, x);
    });
    return as_floats == n ? n : at;
}

int64_t LorvaneL2::float_rows_mismatch(const float* rows, int32_t n) const {
    const int dim = config_.dim;
    const int threads = team_size(config_.n_threads);
    if (builds_float_rows_as_floats()) {
        return first_mismatch(n, dim, threads, vn_, [&](int64_t i, float* x, uint8_t*) {
            return float_row_norm(rows + i * dim, dim, x);
        });
    }
    // Otherwise build_float32 builds from the re-encoded bytes.
    return first_mismatch(n, dim, threads, vn_, [&](int64_t i, float* x, uint8_t* b) {
        const float* row = rows + i * dim;
        for (int j = 0; j < dim; ++j) b[j] = encode_byte(row[j]);
        return byte_row_norm(b, dim, x);
    });
}

void LorvaneL2::attach_rows_u8(const uint8_t* rows, int32_t n) {
    check_attach(built_, n, n_);
    const int64_t at = byte_rows_mismatch(rows, n);
    if (at != n) {
        throw std::invalid_argument("attach_rows: these are not the index's rows: row " + std::to_string(at) +
                                    " has another norm than the one the index holds for it");
    }
    ++data_version_;
    // A float copy would describe other rows than these.
    drop_float_copy();
    rows_u8_ = rows;
    took_byte_rows();
}

bool LorvaneL2::attach_rows_f32(const float* rows, int32_t n, const std::function<const uint8_t*()>& as_bytes) {
    check_attach(built_, n, n_);
    // build_float32's conversion comes first: when both conversions fit the
    // norms, the index cannot tell the two builds apart, and only float rows
    // can ask for this one (bytes can be attached as bytes).
    const int64_t at = float_rows_mismatch(rows, n);
    if (at == n) {
        ++data_version_;
        encode_float_rows(rows, n);
        rows_u8_ = owned_u8_;
        // Float rows the exact cosine reads can be short where their norms
        // are not: the rows of which the bound says nothing are found again.
        if (scores_float_rows()) refresh_exclusion_basis();
        return false;
    }
    std::string cast;
    if (as_bytes) {
        // The conversion may run code (a Python finalizer) that rebuilds or
        // loads this index: its rows and norms are then others than the
        // ones checked against.
        const uint64_t version = data_version_;
        const uint8_t* bytes = as_bytes();
        if (data_version_ != version) {
            throw std::runtime_error(
                "attach_rows: the index was rebuilt, loaded or given other rows while the rows were converted; "
                "nothing was attached");
        }
        const int64_t at_bytes = byte_rows_mismatch(bytes, n);
        if (at_bytes == n) {
            ++data_version_;
            drop_float_copy();
            rows_u8_ = bytes;
            took_byte_rows();
            return true;
        }
        cast = "; cast to bytes as build_numpy casts them, row " + std::to_string(at_bytes) + " does";
    }
    throw std::invalid_argument(
        "attach_rows: these are not the index's rows: taken as build_float32 takes float rows for this index " +
        std::string(builds_float_rows_as_floats() ? "(COSINE under QuantMode.NONE: the float values themselves)"
                                                  : "(as bytes (x + 1) * 127.5)") +
        ", row " + std::to_string(at) + " has another norm than the one the index holds for it" + cast);
}

}  // namespace taskel_lorvane
