// Ground-truth file reader: int32 nq, int32 K, then per query K int32 ids and
// K 4-byte values that are skipped.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "audit/audit_records.h"

namespace taskel_lorvane {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Values read per fread. A header may claim any K; reading in bounded chunks
// means a short file never makes us allocate more than it actually holds.
constexpr int64_t kChunkValues = int64_t{1} << 16;

// The result holds one list per query of the header, filled or not. Beyond this
// many, a header must be backed by the file's length: a hostile header could
// otherwise make a tiny file cost gigabytes of empty lists.
constexpr int64_t kUnbackedQueries = int64_t{1} << 20;

int64_t file_length(std::FILE* f) {
    const long here = std::ftell(f);
    if (here < 0 || std::fseek(f, 0, SEEK_END) != 0) return -1;
    const long end = std::ftell(f);
    std::fseek(f, here, SEEK_SET);
    return end;
}

// Reads count int32 values appended to out; false when the file ends first.
bool read_values(std::FILE* f, int64_t count, std::vector<int32_t>& out) {
    int64_t got = 0;
    while (got < count) {
        const int64_t want = std::min(count - got, kChunkValues);
        const size_t base = out.size();
        out.resize(base + static_cast<size_t>(want));
        const size_t n = std::fread(out.data() + base, sizeof(int32_t), static_cast<size_t>(want), f);
        if (static_cast<int64_t>(n) < want) return false;
        got += want;
    }
    return true;
}

// Skips count 4-byte values through a bounded scratch buffer.
bool skip_values(std::FILE* f, int64_t count, std::vector<int32_t>& scratch) {
    int64_t got = 0;
    while (got < count) {
        const int64_t want = std::min(count - got, kChunkValues);
        if (static_cast<int64_t>(scratch.size()) < want) scratch.resize(static_cast<size_t>(want));
        const size_t n = std::fread(scratch.data(), sizeof(int32_t), static_cast<size_t>(want), f);
        if (static_cast<int64_t>(n) < want) return false;
        got += want;
    }
    return true;
}

}  // namespace

std::vector<std::vector<int32_t>> read_bigann_groundtruth(const std::string& path, int32_t n_queries) {
    std::vector<std::vector<int32_t>> out;
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) return out;
    int32_t header[2];
    if (std::fread(header, sizeof(int32_t), 2, f.get()) != 2) return out;
    const int32_t nq = header[0];
    const int32_t K = header[1];

    const int32_t m = (n_queries > 0 && n_queries < nq) ? n_queries : nq;
    // The same errors a vector resized to m, or made of K values, raises; thrown
    // here so they do not depend on the standard library's wording.
    if (m < 0) throw std::length_error("vector::_M_default_append");
    if (m > kUnbackedQueries) {
        if (K < 0) throw std::length_error("cannot create std::vector larger than max_size()");
        const int64_t length = file_length(f.get());
        const int64_t per_query = int64_t{8} * (K > 0 ? K : 0);
        const int64_t backed = per_query > 0 && length > 8 ? (length - 8) / per_query : 0;
        if (m > backed) {
            throw std::length_error("ground-truth file claims " + std::to_string(m) + " queries but holds " +
                                    std::to_string(backed) + "; pass n_queries to read fewer");
        }
    }
    out.resize(static_cast<size_t>(m));
    if (K < 0) throw std::length_error("cannot create std::vector larger than max_size()");

    std::vector<int32_t> scratch;
    for (int32_t q = 0; q < m; ++q) {
        std::vector<int32_t> ids;
        if (!read_values(f.get(), K, ids)) break;
        if (!skip_values(f.get(), K, scratch)) break;
        out[static_cast<size_t>(q)] = std::move(ids);
    }
    return out;
}

}  // namespace taskel_lorvane
