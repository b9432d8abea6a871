// Recall at k, nDCG at k and the ground-truth file reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "audit/audit_records.h"

using namespace taskel_lorvane;

namespace {

using Ids = std::vector<int32_t>;

// One table row: the result ids, the ground-truth ids, k, and the expected recall and nDCG.
struct ScoreCase {
    Ids result, gt;
    int32_t k;
    double recall, ndcg;
};

// Ideal DCG for d relevant ids in the first d places, where place i adds 1 / log2(i + 1). So
// idcg(1) = 1, idcg(2) = 1 + 1/log2(3), and idcg(3) adds 0.5 more.
double idcg(int d) {
    double s = 0.0;
    for (int i = 1; i <= d; ++i) s += 1.0 / std::log2(i + 1.0);
    return s;
}

// gtest's TempDir plus a fixed prefix keeps these files apart from other tests' files.
std::string temp_path(const std::string& name) { return ::testing::TempDir() + "tl_metrics_" + name; }

// ASSERT_* in a void helper returns from the helper only, so a failed write is reported but the
// calling test goes on. An empty vector gives a zero-length file without any call to fwrite.
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) {
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    ASSERT_EQ(std::fclose(f), 0);
}

// Little-endian, low byte first. Casting to uint32_t keeps the shifts defined for negative values,
// so -1 writes four 0xFF bytes and 3 writes 03 00 00 00.
void put_i32(std::vector<uint8_t>& out, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(u >> (8 * b)));
}

// nq = 3, K = 2: query q has ids 100q+1, 100q+2 and skipped values -1, -2.
std::vector<uint8_t> three_queries() {
    // Layout: an 8-byte header (nq, K), then per query K ids followed by K values the reader
    // skips, 16 bytes per query here. Query q's ids start at byte 8 + 16q, and the whole buffer is
    // 56 bytes.
    std::vector<uint8_t> b;
    put_i32(b, 3);
    put_i32(b, 2);
    for (int q = 0; q < 3; ++q) {
        put_i32(b, 100 * q + 1);
        put_i32(b, 100 * q + 2);
        put_i32(b, -1);
        put_i32(b, -2);
    }
    return b;
}

}  // namespace

// Recall counts entries of the whole result that are found in the ground truth, divided by d =
// min(k, |gt|). The k = 2 row finds 1 and 3, giving 2 / 2 = 1.0, and {1, 1} against {1} gives 2 /
// 1 = 2.0. nDCG looks only at the first d places: for k = 2 only id 1 at place 0 scores, giving 1
// over idcg(2). Zero or negative k, or an empty list on either side, gives 0.
TEST(Metrics, RecallAndNdcgTable) {
    // Gain of a hit in the third place, 1 / log2(4) = 0.5, over idcg(3). The duplicates row scores
    // only there: 4 sits at place 2, and 9 is no hit.
    const double third_pos = (1.0 / std::log2(4.0)) / idcg(3);
    const std::vector<ScoreCase> cases = {
        {{1, 2, 3}, {3, 4, 1}, 3, 2.0 / 3.0, (1.0 + 1.0 / std::log2(4.0)) / idcg(3)},
        {{1, 2, 3}, {3, 4, 1}, 2, 1.0, 1.0 / idcg(2)},
        {{1, 2, 3}, {3, 4, 1}, 0, 0.0, 0.0},
        {{1, 2, 3}, {3, 4, 1}, -4, 0.0, 0.0},
        {{1, 2, 3}, {}, 3, 0.0, 0.0},
        {{}, {1, 2}, 2, 0.0, 0.0},
        {{1, 1}, {1}, 5, 2.0, 1.0},           // repeated hits count again in recall
        {{3, 1}, {3, 4}, 2, 0.5, 1.0 / idcg(2)},
        {{5, 7}, {7}, 1, 1.0, 0.0},            // only position 0 counts for nDCG
        {{7, 5}, {7}, 1, 1.0, 1.0},
        {{9, 9, 4}, {4, 4, 4, 8}, 3, 1.0 / 3.0, third_pos},  // duplicates in gt_set
        {{4}, {4, 5, 6}, 3, 1.0 / 3.0, 1.0 / idcg(3)},      // result shorter than d
    };
    for (const ScoreCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "k=" << c.k << " |result|=" << c.result.size());
        EXPECT_DOUBLE_EQ(recall_at_k(c.result, c.gt, c.k), c.recall);
        EXPECT_DOUBLE_EQ(ndcg_at_k(c.result, c.gt, c.k), c.ndcg);
    }
}

// 7919 shares no factor with 1000, so i * 7919 mod 1000 gives 500 distinct ground-truth ids. The
// expected recall is counted by a plain nested scan, one hit per result entry found.
TEST(Metrics, LongGroundTruthListsGiveTheScanAnswer) {
    Ids gt, result;
    for (int i = 0; i < 500; ++i) gt.push_back((i * 7919) % 1000);
    for (int i = 0; i < 200; ++i) result.push_back(i * 3);
    int hits = 0;
    for (int32_t id : result) {
        for (int32_t g : gt) {
            if (g == id) {
                ++hits;
                break;
            }
        }
    }
    EXPECT_DOUBLE_EQ(recall_at_k(result, gt, 200), hits / 200.0);
    // Scoring the ground truth against itself must give exactly 1.0, so DCG and ideal DCG have to
    // be summed the same way.
    EXPECT_EQ(ndcg_at_k(gt, gt, 500), 1.0);
}

// The second argument limits the queries read. 0, a negative value, or a value above the file's
// three returns all three, while 2 returns the first two. Only ids come back; the skipped values
// never show.
TEST(Groundtruth, CompleteFileAndQueryCounts) {
    const std::string path = temp_path("complete.bin");
    write_bytes(path, three_queries());
    const std::vector<Ids> all = {{1, 2}, {101, 102}, {201, 202}};
    EXPECT_EQ(read_bigann_groundtruth(path, 0), all);
    EXPECT_EQ(read_bigann_groundtruth(path, 5), all);
    EXPECT_EQ(read_bigann_groundtruth(path, -3), all);
    EXPECT_EQ(read_bigann_groundtruth(path, 2), (std::vector<Ids>{{1, 2}, {101, 102}}));
    std::remove(path.c_str());
}

// Each cut ends the file at a byte count in the 56-byte layout. Under 8 bytes there is no header
// and no list. Once the header is read, nq lists always come back, and a query whose ids or
// skipped values are cut short keeps an empty list. Query 0 is whole at 24 bytes and query 1 at
// 40.
TEST(Groundtruth, ShortFilesAndHeaders) {
    const std::vector<uint8_t> full = three_queries();
    struct Cut {
        size_t length;
        std::vector<Ids> expected;
    };
    const std::vector<Cut> cuts = {
        {0, {}},
        {7, {}},                               // header short
        {8, {{}, {}, {}}},                     // header only
        {15, {{}, {}, {}}},                    // ids of query 0 short
        {23, {{}, {}, {}}},                    // skipped values of query 0 short
        {24, {{1, 2}, {}, {}}},
        {30, {{1, 2}, {}, {}}},
        {39, {{1, 2}, {}, {}}},
        {40, {{1, 2}, {101, 102}, {}}},
        {full.size(), {{1, 2}, {101, 102}, {201, 202}}},
    };
    const std::string path = temp_path("cut.bin");
    for (const Cut& c : cuts) {
        SCOPED_TRACE(c.length);
        write_bytes(path, std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(c.length)));
        EXPECT_EQ(read_bigann_groundtruth(path, 0), c.expected);
    }
    std::remove(path.c_str());
    // A file that does not exist gives an empty result, not an exception.
    EXPECT_TRUE(read_bigann_groundtruth(temp_path("missing.bin"), 3).empty());
}

// Each header is followed by 24 bytes of body. The expected texts are the length_error messages
// std::vector throws, so the cases fix which size is refused. A negative K throws even when nq is
// 0, and a negative nq throws before K is checked. K = 0, or a K far beyond the file, gives nq
// empty lists.
TEST(Groundtruth, HeaderCountsZeroNegativeAndHostile) {
    const std::string path = temp_path("header.bin");
    struct HeaderCase {
        int32_t nq, K;
        const char* error;  // nullptr: no exception
        size_t lists;
    };
    const std::vector<HeaderCase> cases = {
        {0, 2, nullptr, 0},
        {0, -1, "cannot create std::vector larger than max_size()", 0},
        {2, 0, nullptr, 2},
        {2, -1, "cannot create std::vector larger than max_size()", 0},
        {-1, 2, "vector::_M_default_append", 0},
        {-1, -1, "vector::_M_default_append", 0},  // nq is refused before K is looked at
        {2, INT32_MAX, nullptr, 2},                // hostile K over a short file: both lists empty
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "nq=" << c.nq << " K=" << c.K);
        std::vector<uint8_t> b;
        put_i32(b, c.nq);
        put_i32(b, c.K);
        for (int i = 0; i < 6; ++i) put_i32(b, i);
        write_bytes(path, b);
        if (c.error != nullptr) {
            // Only std::length_error is caught; another type escapes and fails the test.
            try {
                read_bigann_groundtruth(path, 0);
                ADD_FAILURE() << "expected std::length_error";
            } catch (const std::length_error& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        } else {
            const std::vector<Ids> got = read_bigann_groundtruth(path, 0);
            ASSERT_EQ(got.size(), c.lists);
            for (const Ids& l : got) EXPECT_TRUE(l.empty());
        }
    }
    std::remove(path.c_str());
}

TEST(Groundtruth, IdsLongerThanOneReadChunk) {
    // K beyond the reader's chunk: the ids still arrive whole and in order.
    const int32_t K = 70000;
    std::vector<uint8_t> b;
    put_i32(b, 1);
    put_i32(b, K);
    for (int32_t i = 0; i < K; ++i) put_i32(b, i * 3);
    for (int32_t i = 0; i < K; ++i) put_i32(b, -i);
    const std::string path = temp_path("long.bin");
    write_bytes(path, b);
    const std::vector<Ids> got = read_bigann_groundtruth(path, 0);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), static_cast<size_t>(K));
    // ASSERT stops at the first wrong id instead of reporting up to 70000 failures.
    for (int32_t i = 0; i < K; ++i) ASSERT_EQ(got[0][static_cast<size_t>(i)], i * 3);
    // Dropping the last byte cuts the skipped values short. The query's list comes back empty
    // while the list count stays 1.
    b.pop_back();  // one byte short of the skipped values: the query is dropped
    write_bytes(path, b);
    EXPECT_EQ(read_bigann_groundtruth(path, 0), (std::vector<Ids>{{}}));
    std::remove(path.c_str());
}
