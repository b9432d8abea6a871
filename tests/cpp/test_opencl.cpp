// OpenCL backend: loader, bring-up, device searches and the index's stage-1
// scan. Device cases run on PoCL's CPU device through the test loader library
// (tests/support), which offers CPU devices as GPUs; without PoCL they fail.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "corpus_util.h"
#include "index/lorvane_l2.h"
#include "internals.h"
#include "opencl/device_state.h"
#include "opencl/opencl_backend.h"
#include "speed/speed_engine.h"

namespace taskel_lorvane {
namespace {

using taskel_lorvane_test::clustered_bytes;
using taskel_lorvane_test::gaussian_floats;
using taskel_lorvane_test::query_near;

// Paths supplied by the build: the test loader that offers CPU devices as GPUs, and a library that
// loads but is refused as a loader (see LoaderWithoutAnEntryPointIsRefusedAndNotKept). kMissingLib
// names no file, so dlopen fails on it.
const std::string kTestLib = TASKEL_TEST_OPENCL_LIB;
const std::string kIncompleteLib = TASKEL_TEST_OPENCL_INCOMPLETE_LIB;
const std::string kMissingLib = "/nonexistent/libtaskel_missing_opencl.so";

// Exact text printed once bring-up succeeds. Tests compare the whole captured stderr, so every
// byte must match.
const std::string kEnabledLine =
    "[Taskel Lorvane] SpeedEngine: GPU backend enabled (OpenCL QK^T + device topk, JIT-compiled kernels).\n";

std::string resolved_line(const std::string& name) { return "[Taskel Lorvane] OpenCL loader resolved: " + name + "\n"; }

// Line printed when an engine falls back to the CPU. Its reason is the same text gpu_reason()
// returns.
std::string fallback_line(const std::string& reason) {
    return "[Taskel Lorvane] SpeedEngine: GPU unavailable \xE2\x80\x94 falling back to CPU backend. Reason: " + reason +
           "\n";
}

// Asks dlopen for its own error text on the same name, so the expected message follows the
// platform's wording, and checks that the load really fails. dlerror returns null only when no
// error is pending, hence the plain fallback text.
std::string dlopen_error(const std::string& name) {
    void* h = dlopen(name.c_str(), RTLD_NOW);
    EXPECT_EQ(h, nullptr);
    const char* e = dlerror();
    return e != nullptr ? e : "dlopen failed";
}

// Back to a fresh process's backend state: no device objects, no library.
void reset_backend() {
    // Both sets of device objects are released before the library is closed, the order that
    // LibrarySwitchWaitsUntilDeviceObjectsAreReleased shows is required.
    SpeedEngine::free_gpu_impl();
    lorvane_gpu_stage1_free();
    using namespace gpu_detail;
    // Only a loaded table is closed. Clearing the name makes the next load print its resolved line
    // again.
    if (cl_api != nullptr) {
        dlclose(cl_lib_handle);
        delete cl_api;
        cl_api = nullptr;
        cl_lib_handle = nullptr;
        loaded_opencl_library.clear();
    }
    // -1 lets the next engine run detection again. Otherwise a failed bring-up is kept for the
    // whole process (see BringUpFailuresAreReportedAndPermanent).
    gpu_state = -1;
}

// Each test starts and ends with no loader override, no failure mode and no backend state. A
// library choice or a failure left by one test therefore cannot change another test's stderr or
// outcome.
class OpenClBackend : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("TASKEL_OPENCL_LIB");
        unsetenv("TASKEL_TEST_CL_MODE");
        reset_backend();
    }
    void TearDown() override {
        unsetenv("TASKEL_TEST_CL_MODE");
        reset_backend();
        unsetenv("TASKEL_OPENCL_LIB");
    }
};

// The row count is the float count over dim. require_gpu turns an unavailable device into a
// std::runtime_error instead of a CPU fallback.
std::unique_ptr<SpeedEngine> engine(const std::vector<float>& rows, int dim, Metric m, const std::string& lib,
                                    bool require_gpu = false) {
    const int n = static_cast<int>(rows.size() / static_cast<size_t>(dim));
    return std::make_unique<SpeedEngine>(rows.data(), n, dim, m, 0, 4, require_gpu, lib);
}

// Engine score of row r (larger is better), in double: the cosine with the
// unit query, or 2<q, x> - |x|^2.
double score_of(const SpeedEngine& e, bool cosine, const float* q, int r) {
    // Uses the engine's stored corpus and norms, so scores match what the engine ranks. For L2,
    // 2<q, x> - |x|^2 equals |q|^2 - |q - x|^2, which orders rows like the squared distance but in
    // reverse. A zero query's cosine is 0.
    const int d = e.dim();
    const float* row = e.corpus().data() + static_cast<size_t>(r) * d;
    double dot = 0.0, qq = 0.0;
    for (int j = 0; j < d; ++j) {
        dot += static_cast<double>(row[j]) * q[j];
        qq += static_cast<double>(q[j]) * q[j];
    }
    if (cosine) return qq > 0 ? dot / std::sqrt(qq) : 0.0;
    return 2.0 * dot - e.norms()[r];
}

// Device ids of each query against the CPU scan's: the same number, distinct,
// and of the same score at every rank (ties may swap rows).
void expect_same_topk(const SpeedEngine& e, bool cosine, const float* Q, int nq, const std::vector<int32_t>& got,
                      const std::vector<int32_t>& want, size_t per_query) {
    // Both lists are query-major, with per_query ids for each query.
    ASSERT_EQ(got.size(), per_query * nq);
    ASSERT_EQ(want.size(), per_query * nq);
    for (int qi = 0; qi < nq; ++qi) {
        const float* q = Q + static_cast<size_t>(qi) * e.dim();
        std::set<int32_t> seen;
        for (size_t j = 0; j < per_query; ++j) {
            const int32_t g = got[qi * per_query + j];
            // Ids are range-checked before score_of uses them to index the corpus. seen catches a
            // row returned twice for one query.
            ASSERT_GE(g, 0);
            ASSERT_LT(g, e.num_vectors());
            EXPECT_TRUE(seen.insert(g).second) << "duplicate id " << g;
            const double sg = score_of(e, cosine, q, g), sw = score_of(e, cosine, q, want[qi * per_query + j]);
            // Tolerance is 1e-5 relative to the score, but never below 1e-5 absolute, for scores
            // near zero.
            EXPECT_NEAR(sg, sw, 1e-5 * std::max(1.0, std::fabs(sw))) << "query " << qi << " rank " << j;
        }
    }
}

TEST_F(OpenClBackend, MissingLoaderFallsBackWithReason) {
    // An explicit name wins over TASKEL_OPENCL_LIB, and an empty name falls back to the variable.
    // chosen is the path every message must name.
    struct Case {
        const char* lib;
        const char* env;  // null: unset
        std::string chosen;
    };
    const Case cases[] = {
        {kMissingLib.c_str(), nullptr, kMissingLib},
        {"", "/nonexistent/env_named_opencl.so", "/nonexistent/env_named_opencl.so"},
        {kMissingLib.c_str(), "/nonexistent/env_named_opencl.so", kMissingLib},
    };
    const std::vector<float> rows = gaussian_floats(40 * 8, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        // Each case starts with no library and with detection not yet run, so the load is tried
        // again.
        reset_backend();
        if (c.env != nullptr) setenv("TASKEL_OPENCL_LIB", c.env, 1);
        else unsetenv("TASKEL_OPENCL_LIB");
        const std::string reason = "OpenCL loader not found: " + c.chosen;
        testing::internal::CaptureStderr();
        auto e = engine(rows, 8, Metric::COSINE, c.lib);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[Taskel Lorvane] OpenCL loader '" + c.chosen + "' failed to load: " + dlopen_error(c.chosen) + "\n" +
                      fallback_line(reason));
        EXPECT_FALSE(e->has_gpu());
        EXPECT_STREQ(e->backend_name(), "cpu");
        EXPECT_EQ(e->gpu_reason(), reason);

        // With require_gpu the same failure throws instead, and no fallback line is printed.
        testing::internal::CaptureStderr();
        try {
            engine(rows, 8, Metric::COSINE, c.lib, true);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& ex) {
            EXPECT_EQ(std::string(ex.what()),
                      "SpeedEngine: GPU required but the OpenCL loader is missing. Reason: " + reason +
                          ". Set SpeedEngine(opencl_lib=...) or TASKEL_OPENCL_LIB to an installed loader/driver .so.");
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("falling back"), std::string::npos);
    }
}

// The library opens, so its resolved line prints, yet it is refused with the not-found reason and
// cl_api stays null.
TEST_F(OpenClBackend, LoaderWithoutAnEntryPointIsRefusedAndNotKept) {
    const std::vector<float> rows = gaussian_floats(20 * 4, 2);
    for (int attempt = 0; attempt < 2; ++attempt) {
        testing::internal::CaptureStderr();
        auto e = engine(rows, 4, Metric::L2, kIncompleteLib);
        // No table stays loaded, so the second attempt opens the library again.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  resolved_line(kIncompleteLib) + fallback_line("OpenCL loader not found: " + kIncompleteLib));
        EXPECT_FALSE(e->has_gpu());
        EXPECT_EQ(gpu_detail::cl_api, nullptr);
    }
}

// An empty name and an empty variable both mean libOpenCL.so.1. Only the start of stderr is fixed,
// since what follows depends on the machine's own loader.
TEST_F(OpenClBackend, EmptyNamesMeanTheDefaultLibrary) {
    setenv("TASKEL_OPENCL_LIB", "", 1);
    const std::vector<float> rows = gaussian_floats(20 * 4, 3);
    testing::internal::CaptureStderr();
    auto e = engine(rows, 4, Metric::COSINE, "");
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 returns 0 only when err begins with the line, so this is a prefix
    // test.
    EXPECT_EQ(err.rfind(resolved_line("libOpenCL.so.1"), 0), 0u) << err;
    EXPECT_EQ(gpu_detail::loaded_opencl_library, "libOpenCL.so.1");
}

// Bring-up runs once per process. Later engines print only the enabled line, with no resolved
// line, whether they name the same library or none.
TEST_F(OpenClBackend, DeviceComesUpOnceAndTheLibraryIsNotReopened) {
    const std::vector<float> rows = gaussian_floats(300 * 16, 4);
    testing::internal::CaptureStderr();
    auto a = engine(rows, 16, Metric::COSINE, kTestLib, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), resolved_line(kTestLib) + kEnabledLine);
    EXPECT_TRUE(a->has_gpu());
    EXPECT_STREQ(a->backend_name(), "gpu");
    EXPECT_EQ(a->gpu_reason(), "");
    // The named library also serves the null-name loads of the bring-up.
    EXPECT_EQ(gpu_detail::loaded_opencl_library, kTestLib);

    testing::internal::CaptureStderr();
    auto b = engine(rows, 16, Metric::L2, kTestLib);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kEnabledLine);
    EXPECT_TRUE(b->has_gpu());
    // A null name is served by whichever library is loaded.
    testing::internal::CaptureStderr();
    auto c = engine(rows, 16, Metric::L2, "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kEnabledLine);
}

TEST_F(OpenClBackend, DeviceTopkMatchesCpuScan) {
    struct Case {
        Metric metric;
        int n, dim, nq, k;
        size_t per_query;
    };
    // per_query is what each query gets back: at most 16 from the device, and at most n. So k 20
    // gives 16, and 10 over 5 rows gives 5.
    const Case cases[] = {
        {Metric::COSINE, 3000, 48, 5, 20, 16},  // the device returns at most 16
        {Metric::L2, 3000, 48, 5, 20, 16},
        {Metric::COSINE, 5, 12, 2, 10, 5},  // fewer rows than k
        {Metric::L2, 70000, 8, 1, 16, 16},  // many chunks
        {Metric::L2, 1000, 512, 3, 4, 4},   // widest row the kernels take
    };
    uint32_t seed = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        const std::vector<float> rows = gaussian_floats(static_cast<size_t>(c.n) * c.dim, seed++);
        const std::vector<float> Q = gaussian_floats(static_cast<size_t>(c.nq) * c.dim, seed++, 3.0f);
        auto e = engine(rows, c.dim, c.metric, kTestLib, true);
        const SpeedSearchResult r = e->search_batch(Q.data(), c.nq, c.k);
        // bound_pairs counts every row scored for every query, n * nq.
        EXPECT_EQ(r.bound_pairs, static_cast<int64_t>(c.n) * c.nq);
        // The CPU reference is asked for exactly per_query ids so that both lists have the same
        // length.
        const SpeedSearchResult cpu = e->search_batch_cpu(Q.data(), c.nq, static_cast<int>(c.per_query));
        expect_same_topk(*e, c.metric == Metric::COSINE, Q.data(), c.nq, r.indices, cpu.indices, c.per_query);
        // A single query takes the device path too.
        const SpeedSearchResult one = e->search(Q.data(), c.k);
        EXPECT_EQ(one.indices.size(), c.per_query);
        EXPECT_EQ(one.bound_pairs, c.n);
        const std::vector<int32_t> first(r.indices.begin(), r.indices.begin() + c.per_query);
        // A single search must give the batch's first-query ids exactly, not only equal scores.
        EXPECT_EQ(one.indices, first);
    }
}

// Scores that are not finite numbers, or lie below the lists' empty-slot
// value, rank as on the CPU: NaN as -inf, after every finite score, and no
// slot stays -1 while rows remain. Rows tied at -inf may come in another order
// (the device's offering order against the heap selection's), so there only
// the scores at each rank must agree.
TEST_F(OpenClBackend, NonFiniteScoresRankAsOnTheCpu) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Five unit rows at angles 0, 0.1, -, 0.3, 0.4 from the query (1, 0); row 2
    // is NaN.
    std::vector<float> fan;
    for (float a : {0.0f, 0.1f, 0.0f, 0.3f, 0.4f}) {
        fan.push_back(std::cos(a));
        fan.push_back(std::sin(a));
    }
    // Index 4 is row 2's first coordinate, so row 2 becomes (NaN, 0).
    fan[4] = nan;
    // L2 rows: near ones, one whose squared norm overflows (score -inf), one
    // scoring about -1e32.
    const std::vector<float> far = {1.0f, 0.0f, 1e20f, 0.0f, 0.5f, 0.25f, 1e16f, 0.0f, 2.0f, 1.0f, 0.0f, 2.0f};
    // Many chunks, all rows NaN but three.
    std::vector<float> mostly_nan(3000 * 8, nan);
    const std::vector<float> three = gaussian_floats(3 * 8, 130);
    const int finite_rows[] = {5, 1500, 2999};
    // Rows 5, 1500 and 2999 get finite values. With k = 16, the other 13 slots take NaN rows,
    // which all tie.
    for (int i = 0; i < 3; ++i) std::copy_n(three.begin() + i * 8, 8, mostly_nan.begin() + finite_rows[i] * 8);

    struct Case {
        const char* name;
        const std::vector<float>* rows;
        int dim;
        Metric metric;
        std::vector<float> q;
        int k;
        std::vector<int32_t> want;  // empty: only the scores at each rank must agree
    };
    // Worked L2 scores for far with q = (1, 0.5): row 0 gives 2 - 1 = 1, row 2 1.25 - 0.3125 =
    // 0.9375, row 4 5 - 5 = 0, row 5 2 - 4 = -2, row 3 about -1e32, and row 1 -inf. Hence 0, 2, 4,
    // 5, 3, 1. In fan the NaN row 2 follows the four finite angles, and k = 9 over 5 rows still
    // returns 5.
    const Case cases[] = {
        {"NaN row, cosine", &fan, 2, Metric::COSINE, {1.0f, 0.0f}, 5, {0, 1, 3, 4, 2}},
        {"NaN row, L2", &fan, 2, Metric::L2, {1.0f, 0.0f}, 5, {0, 1, 3, 4, 2}},
        {"NaN row, k above n", &fan, 2, Metric::COSINE, {1.0f, 0.0f}, 9, {0, 1, 3, 4, 2}},
        {"-inf and -1e32 rows", &far, 2, Metric::L2, {1.0f, 0.5f}, 6, {0, 2, 4, 5, 3, 1}},
        {"NaN query, cosine", &fan, 2, Metric::COSINE, {nan, 0.0f}, 8, {}},
        {"NaN query, L2", &far, 2, Metric::L2, {0.0f, nan}, 6, {}},
        {"three finite rows of 3000", &mostly_nan, 8, Metric::L2, gaussian_floats(8, 131), 16, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float>& q = c.q;
        auto e = engine(*c.rows, c.dim, c.metric, kTestLib, true);
        const bool cosine = c.metric == Metric::COSINE;
        const std::vector<int32_t> single = e->search(q.data(), c.k).indices;
        const std::vector<int32_t> batch = e->search_batch(q.data(), 1, c.k).indices;
        const std::vector<int32_t> cpu = e->search_cpu(q.data(), c.k).indices;
        EXPECT_EQ(batch, single);
        EXPECT_EQ(e->search_batch_cpu(q.data(), 1, c.k).indices, cpu);
        if (!c.want.empty()) {
            EXPECT_EQ(cpu, c.want);
            EXPECT_EQ(single, c.want);
            continue;
        }
        ASSERT_EQ(single.size(), cpu.size());
        // NaN maps to -inf because NaN never equals itself while -inf == -inf holds. NaN rows and
        // -inf rows then count as the same score.
        const auto key = [&](int32_t r) {
            const double s = score_of(*e, cosine, q.data(), r);
            return std::isnan(s) ? -std::numeric_limits<double>::infinity() : s;
        };
        std::set<int32_t> seen;
        for (size_t j = 0; j < single.size(); ++j) {
            ASSERT_GE(single[j], 0);
            ASSERT_LT(single[j], e->num_vectors());
            EXPECT_TRUE(seen.insert(single[j]).second) << "duplicate id " << single[j];
            EXPECT_EQ(key(single[j]), key(cpu[j])) << "rank " << j;
        }
    }
}

// topk_local and topk_merge are not launched by the backend; they keep the
// same lists as the fused kernels: NaN as -inf, and every row enters while a
// list has room.
TEST_F(OpenClBackend, UnlaunchedTopkKernelsKeepTheSameLists) {
    using namespace gpu_detail;
    // The engine only brings the device up; its corpus plays no part here.
    auto e = engine(gaussian_floats(10 * 4, 132), 4, Metric::COSINE, kTestLib, true);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Row 2 is highest, then 5 and 0, then -2e30, then the NaN and -inf ties. With k = 8 above N =
    // 6, the last two slots must read -1.
    const std::vector<float> scores = {0.5f, nan, 0.9f, -inf, -2e30f, 0.7f};
    // M = 2 chunks of two work-items each give several local lists for topk_merge to join.
    const int nq = 1, N = 6, k = 8, M = 2;
    const size_t lsz = 2;  // two work-items per chunk: several lists to merge
    cl_int err = CL_SUCCESS;
    cl_mem s = cl_api->clCreateBuffer(gpu_context, CL_MEM_READ_ONLY, N * sizeof(float), nullptr, &err);
    cl_mem local = cl_api->clCreateBuffer(gpu_context, CL_MEM_READ_WRITE, M * k * sizeof(int), nullptr, &err);
    cl_mem idx = cl_api->clCreateBuffer(gpu_context, CL_MEM_READ_WRITE, k * sizeof(int), nullptr, &err);
    ASSERT_TRUE(s != nullptr && local != nullptr && idx != nullptr);
    ASSERT_EQ(write_buffer(s, N * sizeof(float), scores.data()), CL_SUCCESS);
    ASSERT_TRUE(set_args(topk_local_kernel, s, local, nq, N, k, M));
    ASSERT_EQ(launch(topk_local_kernel, M * lsz, lsz), CL_SUCCESS);
    ASSERT_TRUE(set_args(topk_merge_kernel, s, local, idx, nq, N, k, M));
    ASSERT_EQ(launch(topk_merge_kernel, 1, 1), CL_SUCCESS);
    // Filled with -7 so that a slot the kernel never writes shows up, rather than passing as -1.
    std::vector<int32_t> got(k, -7);
    ASSERT_EQ(read_buffer(idx, k * sizeof(int), got.data()), CL_SUCCESS);
    // Rows 1 (NaN) and 3 (-inf) tie; row 1 is offered first.
    EXPECT_EQ(got, (std::vector<int32_t>{2, 5, 0, 4, 1, 3, -1, -1}));
    release_mem(s);
    release_mem(local);
    release_mem(idx);
}

// Batch ids are query-major: query qi's k ids sit at [qi * k, qi * k + k) and must equal a single
// search's ids.
TEST_F(OpenClBackend, BatchIsQueryMajor) {
    const std::vector<float> rows = gaussian_floats(2000 * 24, 20);
    const std::vector<float> Q = gaussian_floats(3 * 24, 21);
    auto e = engine(rows, 24, Metric::COSINE, kTestLib, true);
    const SpeedSearchResult r = e->search_batch(Q.data(), 3, 4);
    ASSERT_EQ(r.indices.size(), 12u);
    for (int qi = 0; qi < 3; ++qi) {
        const SpeedSearchResult one = e->search(Q.data() + qi * 24, 4);
        EXPECT_EQ(std::vector<int32_t>(r.indices.begin() + qi * 4, r.indices.begin() + qi * 4 + 4), one.indices);
    }
    // Inputs the kernels cannot take stay on the CPU path.
    EXPECT_TRUE(e->search_batch(Q.data(), 3, 0).indices.empty());
    EXPECT_EQ(e->search_batch(Q.data(), 0, 5).indices.size(), 0u);
}

// The engine still reports a device, but these inputs are answered on the CPU. So the ids match
// search_cpu exactly, and k = 20 is not cut to 16.
TEST_F(OpenClBackend, InputsBeyondTheKernelsStayOnTheCpu) {
    struct Case {
        int n, dim;
    };
    // Rows wider than the kernels' local query; more rows than float ids hold.
    const Case cases[] = {{200, 600}, {1 << 24, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        const std::vector<float> rows = gaussian_floats(static_cast<size_t>(c.n) * c.dim, 22);
        const std::vector<float> q = gaussian_floats(c.dim, 23);
        auto e = engine(rows, c.dim, Metric::L2, kTestLib, true);
        EXPECT_TRUE(e->has_gpu());
        // k 20 from the CPU, where the device would return 16.
        EXPECT_EQ(e->search(q.data(), 20).indices, e->search_cpu(q.data(), 20).indices);
    }
}

// scores_gpu writes one raw score per query and row, query-major. Cosine scales the row dot by 1 /
// |q| of the first query, the only nonzero one; L2 gives the plain dot product. Prefilling with -7
// exposes unwritten entries, and the zero query must give exactly 0, not NaN.
TEST_F(OpenClBackend, RawScoresMatchHostInnerProducts) {
    const int n = 500, dim = 20;
    for (Metric m : {Metric::COSINE, Metric::L2}) {
        const std::vector<float> rows = gaussian_floats(n * dim, 30);
        std::vector<float> Q = gaussian_floats(2 * dim, 31, 2.0f);
        std::fill(Q.begin() + dim, Q.end(), 0.0f);  // a zero query scores 0
        auto e = engine(rows, dim, m, kTestLib, true);
        std::vector<float> out(2 * n, -7.0f);
        e->scores_gpu(Q.data(), 2, out.data());
        double qq = 0.0;
        for (int j = 0; j < dim; ++j) qq += static_cast<double>(Q[j]) * Q[j];
        const double scale = m == Metric::COSINE ? 1.0 / std::sqrt(qq) : 1.0;
        for (int r = 0; r < n; ++r) {
            double dot = 0.0;
            for (int j = 0; j < dim; ++j) dot += static_cast<double>(e->corpus()[r * dim + j]) * Q[j];
            EXPECT_NEAR(out[r], dot * scale, 1e-4);
            EXPECT_EQ(out[n + r], 0.0f);
        }
    }
}

// CPU reference of the device's stage-1 key.
float stage1_key(const float* pq, const float* pr1_row, int s1, float e1, float vn, const float* bias, bool l2) {
    // ub is <pq, row> + e1 * bias[0] + bias[1] + 1e-4. Cosine keys are -ub, and L2 keys are vn^2 +
    // bias[2] - 2 ub, following |q - x|^2 = |q|^2 + |x|^2 - 2<q, x>. In both, a smaller key means
    // a closer row.
    double ip = 0.0;
    for (int j = 0; j < s1; ++j) ip += static_cast<double>(pq[j]) * pr1_row[j];
    const double ub = ip + static_cast<double>(e1) * bias[0] + bias[1] + 1e-4;
    return static_cast<float>(l2 ? static_cast<double>(vn) * vn + bias[2] - 2.0 * ub : -ub);
}

TEST_F(OpenClBackend, BatchBoundMatchesCpuFormula) {
    const int nq = 3, N = 700, s1 = 24;
    // Three bias values per query, nine for nq = 3. e1 is made nonnegative with fabs.
    const std::vector<float> pq = gaussian_floats(nq * s1, 40);
    const std::vector<float> pr1 = gaussian_floats(N * s1, 41);
    std::vector<float> e1 = gaussian_floats(N, 42), vn = gaussian_floats(N, 43, 4.0f);
    for (float& v : e1) v = std::fabs(v);
    const std::vector<float> bias = {0.5f, 0.0f, 1.0f, 0.25f, 0.125f, 2.0f, 0.0f, 0.5f, 9.0f};
    // This engine only brings the device up; the bound works on the arrays passed in.
    auto e = engine(gaussian_floats(10 * 4, 44), 4, Metric::COSINE, kTestLib, true);
    for (int is_l2 : {0, 1}) {
        std::vector<float> out(static_cast<size_t>(nq) * N, 0.0f);
        e->bound_stage1_gpu(pq.data(), pr1.data(), e1.data(), vn.data(), bias.data(), nq, N, s1, is_l2, out.data());
        for (int qi = 0; qi < nq; ++qi) {
            for (int i = 0; i < N; ++i) {
                const float want = stage1_key(pq.data() + qi * s1, pr1.data() + i * s1, s1, e1[i], vn[i],
                                              bias.data() + qi * 3, is_l2 != 0);
                ASSERT_NEAR(out[qi * N + i], want, 1e-4f * std::max(1.0f, std::fabs(want)))
                    << "is_l2 " << is_l2 << " query " << qi << " row " << i;
            }
        }
    }

    // s1 above the kernel's 512: the refusal line, out untouched.
    const int wide = 513;
    const std::vector<float> pq_w(wide, 1.0f), pr1_w(static_cast<size_t>(4) * wide, 1.0f), four(4, 1.0f);
    std::vector<float> out(4, 7.0f);
    testing::internal::CaptureStderr();
    e->bound_stage1_gpu(pq_w.data(), pr1_w.data(), four.data(), four.data(), bias.data(), 1, 4, wide, 1, out.data());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Taskel Lorvane] bound_stage1_gpu: s1=513 > 512 unsupported\n");
    EXPECT_EQ(out, std::vector<float>(4, 7.0f));
}

// Without a device nothing is printed and out keeps its 7s, even with s1 = 600, which a device
// would refuse with a message. So the device check comes first.
TEST_F(OpenClBackend, BatchBoundWithoutGpuWritesNothing) {
    auto e = engine(gaussian_floats(10 * 4, 45), 4, Metric::COSINE, kMissingLib);
    const std::vector<float> pq(8, 1.0f), pr1(16, 1.0f), e1(2, 1.0f), bias(3, 1.0f);
    std::vector<float> out(2, 7.0f);
    testing::internal::CaptureStderr();
    e->bound_stage1_gpu(pq.data(), pr1.data(), e1.data(), e1.data(), bias.data(), 1, 2, 600, 1, out.data());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(out, std::vector<float>(2, 7.0f));
}

TEST_F(OpenClBackend, EngineWhoseCorpusWasReplacedAnswersFromItsOwn) {
    const int n = 2500, dim = 32;
    const std::vector<float> xa = gaussian_floats(n * dim, 50), xb = gaussian_floats(n * dim, 51);
    const std::vector<float> Q = gaussian_floats(4 * dim, 52);
    auto a = engine(xa, dim, Metric::L2, kTestLib, true);
    // corpus_token changes when b uploads its rows. The device holds one corpus at a time, yet
    // each engine must still answer from its own rows.
    const uint64_t token_a = gpu_detail::corpus_token();
    auto b = engine(xb, dim, Metric::L2, kTestLib, true);
    EXPECT_NE(gpu_detail::corpus_token(), token_a);
    // Two rounds alternating a and b make each engine meet the other's corpus on the device.
    for (int round = 0; round < 2; ++round) {
        for (const SpeedEngine* e : {a.get(), b.get()}) {
            const SpeedSearchResult r = e->search_batch(Q.data(), 4, 10);
            expect_same_topk(*e, false, Q.data(), 4, r.indices, e->search_batch_cpu(Q.data(), 4, 10).indices, 10);
        }
    }
}

TEST_F(OpenClBackend, DeviceErrorsFallBackToTheCpu) {
    const int n = 1500, dim = 16;
    const std::vector<float> rows = gaussian_floats(n * dim, 55);
    const std::vector<float> Q = gaussian_floats(2 * dim, 56);
    auto e = engine(rows, dim, Metric::COSINE, kTestLib, true);
    // nolaunch makes kernel launches fail. The batch asked for 30 must still return 16 ids per
    // query with the CPU scan's scores, and bound_stage1_gpu must leave out untouched.
    setenv("TASKEL_TEST_CL_MODE", "nolaunch", 1);
    const SpeedSearchResult r = e->search_batch(Q.data(), 2, 30);
    expect_same_topk(*e, true, Q.data(), 2, r.indices, e->search_batch_cpu(Q.data(), 2, 16).indices, 16);
    std::vector<float> out(2 * n, 7.0f);
    const std::vector<float> bias = {1.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f};
    e->bound_stage1_gpu(Q.data(), rows.data(), rows.data(), rows.data(), bias.data(), 2, n, dim, 0, out.data());
    EXPECT_EQ(out, std::vector<float>(2 * n, 7.0f));
}

TEST_F(OpenClBackend, FailedCorpusReuploadIsReportedOncePerEngine) {
    const int n = 1200, dim = 16;
    const std::vector<float> xa = gaussian_floats(n * dim, 57), xb = gaussian_floats(n * dim, 58);
    const std::vector<float> Q = gaussian_floats(2 * dim, 59);
    auto a = engine(xa, dim, Metric::L2, kTestLib, true);
    auto b = engine(xb, dim, Metric::COSINE, kTestLib, true);  // replaces a's corpus on the device
    const std::string line = "[Taskel Lorvane] OpenCL error in create corpus buffer: code -4\n";
    setenv("TASKEL_TEST_CL_MODE", "nobuffer", 1);
    testing::internal::CaptureStderr();
    // Three rounds of single and batch searches on each engine must print the error only twice in
    // all, once per engine, and every answer must match the CPU exactly.
    for (int round = 0; round < 3; ++round) {
        for (const SpeedEngine* e : {a.get(), b.get()}) {
            EXPECT_EQ(e->search(Q.data(), 20).indices, e->search_cpu(Q.data(), 20).indices);
            EXPECT_EQ(e->search_batch(Q.data(), 2, 10).indices, e->search_batch_cpu(Q.data(), 2, 10).indices);
        }
    }
    // a's re-upload failed, and released b's corpus, whose re-upload failed too.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line);
    unsetenv("TASKEL_TEST_CL_MODE");

    // A rebuilt device is tried again.
    SpeedEngine::free_gpu_impl();
    // After the device is freed and engine c rebuilds it, a's next search uploads again: the token
    // moves off c's. A failure on the old device does not stop a from trying on the new one.
    auto c = engine(xb, dim, Metric::COSINE, kTestLib, true);
    const uint64_t token_c = gpu_detail::corpus_token();
    expect_same_topk(*a, false, Q.data(), 2, a->search_batch(Q.data(), 2, 10).indices,
                     a->search_batch_cpu(Q.data(), 2, 10).indices, 10);
    EXPECT_NE(gpu_detail::corpus_token(), token_c);
}

TEST_F(OpenClBackend, BringUpFailuresAreReportedAndPermanent) {
    const std::vector<float> rows = gaussian_floats(30 * 4, 60);
    setenv("TASKEL_TEST_CL_MODE", "badbuild", 1);
    testing::internal::CaptureStderr();
    auto a = engine(rows, 4, Metric::COSINE, kTestLib);
    const std::string err = testing::internal::GetCapturedStderr();
    // The 20000-byte log is cut to the 16384-byte buffer, terminator included.
    const std::string head = resolved_line(kTestLib) + "[Taskel Lorvane] OpenCL kernel build failed:\n";
    EXPECT_EQ(err, head + std::string(16383, 'e') + "\n" + fallback_line("OpenCL kernels failed to build"));
    EXPECT_FALSE(a->has_gpu());
    EXPECT_EQ(a->gpu_reason(), "OpenCL kernels failed to build");

    // The failed attempt is final for the process: detection is not repeated.
    unsetenv("TASKEL_TEST_CL_MODE");
    // Without the failure mode, a required engine still fails, now with the no-device reason, and
    // prints nothing: detection is not repeated.
    testing::internal::CaptureStderr();
    try {
        engine(rows, 4, Metric::COSINE, kTestLib, true);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& ex) {
        EXPECT_STREQ(ex.what(),
                     "SpeedEngine: GPU required but no OpenCL device is available. Reason: no OpenCL GPU device found");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Each case resets the backend first, since a failed bring-up is kept for the process.
TEST_F(OpenClBackend, BringUpOutcomes) {
    struct Case {
        const char* mode;
        bool require_gpu;
        std::string err;  // after the "resolved" line
        std::string reason;
        std::string exception;
    };
    const Case cases[] = {
        {"nogpu", false, fallback_line("no OpenCL GPU device found"), "no OpenCL GPU device found", ""},
        {"nogpu", true, "", "", "SpeedEngine: GPU required but no OpenCL device is available. Reason: no OpenCL GPU device found"},
        {"badbuild", true, "", "",
         "SpeedEngine: GPU required but the OpenCL backend failed to initialize. Reason: OpenCL kernels failed to build"},
        // A corpus that cannot be uploaded leaves the CPU path without a reason
        // or an exception, even when the GPU was required.
        {"nobuffer", true, "[Taskel Lorvane] OpenCL error in create corpus buffer: code -4\n", "", ""},
    };
    const std::vector<float> rows = gaussian_floats(30 * 4, 61);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.require_gpu ? " required" : ""));
        reset_backend();
        setenv("TASKEL_TEST_CL_MODE", c.mode, 1);
        testing::internal::CaptureStderr();
        std::string what;
        std::unique_ptr<SpeedEngine> e;
        try {
            e = engine(rows, 4, Metric::L2, kTestLib, c.require_gpu);
        } catch (const std::runtime_error& ex) {
            what = ex.what();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(what, c.exception);
        // When an exception is raised, only its message is checked. Otherwise the engine must be
        // on the CPU with the expected reason, and stderr must be the resolved line followed by
        // the case's text.
        if (c.exception.empty()) {
            ASSERT_NE(e, nullptr);
            EXPECT_FALSE(e->has_gpu());
            EXPECT_EQ(e->gpu_reason(), c.reason);
            EXPECT_EQ(err, resolved_line(kTestLib) + c.err);
        }
    }
}

TEST_F(OpenClBackend, LibrarySwitchWaitsUntilDeviceObjectsAreReleased) {
    const int n = 800, dim = 8;
    const std::vector<float> rows = gaussian_floats(n * dim, 70);
    const std::vector<float> Q = gaussian_floats(2 * dim, 71);
    // a holds live device objects made through kTestLib, so no other loader may be opened while
    // they exist.
    auto a = engine(rows, dim, Metric::COSINE, kTestLib, true);

    // The library exists but is refused: the reason says so, naming both.
    const std::string refused = "[Taskel Lorvane] OpenCL loader '" + kIncompleteLib +
                                "' not opened: another loader is in use by live device objects\n";
    const std::string reason = "OpenCL loader " + kIncompleteLib + " not opened: another loader (" + kTestLib +
                               ") is in use by live device objects";
    testing::internal::CaptureStderr();
    auto b = engine(rows, dim, Metric::COSINE, kIncompleteLib);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), refused + fallback_line(reason));
    EXPECT_EQ(b->gpu_reason(), reason);
    EXPECT_EQ(gpu_detail::loaded_opencl_library, kTestLib);
    testing::internal::CaptureStderr();
    try {
        engine(rows, dim, Metric::COSINE, kIncompleteLib, true);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& ex) {
        EXPECT_EQ(std::string(ex.what()),
                  "SpeedEngine: GPU required but another OpenCL loader is in use. Reason: " + reason);
    }
    // The required attempt prints only the refusal line; the reason goes into the exception.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), refused);
    expect_same_topk(*a, true, Q.data(), 2, a->search_batch(Q.data(), 2, 8).indices,
                     a->search_batch_cpu(Q.data(), 2, 8).indices, 8);

    // After the engines' objects are released, the stage-1 data still hold the
    // library; once those go too, another library may be opened.
    const std::vector<float> s1data(4, 1.0f);
    // Stage-1 data of 2 rows by 2 dims, with an empty name, also hold the loaded library. After
    // the engines' objects are freed, the switch is still refused until lorvane_gpu_stage1_free
    // runs.
    ASSERT_TRUE(lorvane_gpu_stage1_init(s1data.data(), s1data.data(), s1data.data(), 2, 2, ""));
    SpeedEngine::free_gpu_impl();
    // The engine whose device went away answers on the CPU.
    expect_same_topk(*a, true, Q.data(), 2, a->search_batch(Q.data(), 2, 8).indices,
                     a->search_batch_cpu(Q.data(), 2, 8).indices, 8);
    testing::internal::CaptureStderr();
    engine(rows, dim, Metric::COSINE, kIncompleteLib);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("not opened: another loader is in use"), std::string::npos);
    lorvane_gpu_stage1_free();
    testing::internal::CaptureStderr();
    // With nothing left on the device, the incomplete library is opened and then refused, as in
    // LoaderWithoutAnEntryPointIsRefusedAndNotKept.
    engine(rows, dim, Metric::COSINE, kIncompleteLib);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              resolved_line(kIncompleteLib) + fallback_line("OpenCL loader not found: " + kIncompleteLib));
}

// a's device objects are freed before b exists. Once b rebuilds the device, both engines must
// answer like the CPU again.
TEST_F(OpenClBackend, EngineServesAgainAfterTheDeviceIsRebuilt) {
    const int n = 900, dim = 8;
    const std::vector<float> xa = gaussian_floats(n * dim, 72), xb = gaussian_floats(n * dim, 73);
    const std::vector<float> Q = gaussian_floats(3 * dim, 74);
    auto a = engine(xa, dim, Metric::L2, kTestLib, true);
    SpeedEngine::free_gpu_impl();
    auto b = engine(xb, dim, Metric::L2, kTestLib, true);  // detection and bring-up run again
    EXPECT_TRUE(b->has_gpu());
    for (const SpeedEngine* e : {a.get(), b.get()}) {
        expect_same_topk(*e, false, Q.data(), 3, e->search_batch(Q.data(), 3, 6).indices,
                         e->search_batch_cpu(Q.data(), 3, 6).indices, 6);
    }
}

// --- Index GPU stage 1 -----------------------------------------------------

Config stage1_config(Metric m) {
    // A float index (QuantMode::NONE), because an INT8 index cannot enable the device stage.
    // stage2_dim 24 is above stage1_dim 16, so the constructor keeps it.
    Config c;
    c.dim = 32;
    c.metric = m;
    c.quant = QuantMode::NONE;
    c.stage1_dim = 16;
    c.stage2_dim = 24;
    return c;
}

// Compares ids and every counter, so the device scan must give the same pruning as the CPU scan,
// not only the same answer. The four queries sit near rows stepped by 613 modulo the row count.
void expect_same_search(const LorvaneL2& gpu, const LorvaneL2& cpu, const std::vector<uint8_t>& rows, uint32_t seed) {
    const int dim = cpu.dim();
    for (int t = 0; t < 4; ++t) {
        const std::vector<float> q = query_near(rows, dim, (t * 613) % cpu.num_vectors(), seed + t);
        const SearchResult a = gpu.search(q.data()), b = cpu.search(q.data());
        EXPECT_EQ(a.indices, b.indices);
        EXPECT_EQ(a.k1, b.k1);
        EXPECT_EQ(a.k2, b.k2);
        EXPECT_EQ(a.k3, b.k3);
        EXPECT_EQ(a.pruned_by_bound, b.pruned_by_bound);
        EXPECT_EQ(a.pruned_by_prefilter, b.pruned_by_prefilter);
        EXPECT_EQ(a.exact_evals, b.exact_evals);
        EXPECT_EQ(a.recall_guarantee, b.recall_guarantee);
    }
}

// Projected query and its residual on the index's stage-1 basis (the key
// formula does not depend on how pq was summed).
struct Stage1Query {
    // pq is the query's projection on the stage-1 basis, qr the norm of what the projection
    // misses, and qn2 the squared query norm. qn2 is 1 for a cosine query once it is scaled to
    // unit length.
    std::vector<float> pq;
    float qr = 0.0f, qn2 = 1.0f;
};

// The basis holds stage1_dim rows of dim floats. Sums run in double, and max(0, ...) keeps a
// rounding-negative qn2 - |pq|^2 from turning into NaN through sqrt.
Stage1Query stage1_query(const LorvaneL2& idx, const std::vector<float>& q) {
    const int dim = idx.dim(), s1 = idx.config().stage1_dim;
    const bool normalize = idx.config().metric == Metric::COSINE;
    double qq = 0.0;
    for (float v : q) qq += static_cast<double>(v) * v;
    const double scale = normalize ? 1.0 / std::sqrt(qq) : 1.0;
    Stage1Query s;
    s.qn2 = normalize ? 1.0f : static_cast<float>(qq);
    s.pq.resize(s1);
    double pp = 0.0;
    for (int j = 0; j < s1; ++j) {
        double acc = 0.0;
        for (int i = 0; i < dim; ++i) acc += static_cast<double>(idx.basis1_data()[j * dim + i]) * q[i] * scale;
        s.pq[j] = static_cast<float>(acc);
        pp += acc * acc;
    }
    s.qr = static_cast<float>(std::sqrt(std::max(0.0, s.qn2 - pp)));
    return s;
}

void expect_device_keys(const LorvaneL2& idx, const std::vector<float>& q) {
    const Stage1Query s = stage1_query(idx, q);
    const int n = idx.num_vectors();
    std::vector<float> out(n, 0.0f);
    // The arguments are the residual, an extra term of 0 and the squared query norm, the three
    // per-query values stage1_key calls bias. ub_raw gets the same residual and 0.
    ASSERT_TRUE(LorvaneL2Internals::device_stage1_scan(idx, s.pq.data(), s.qr, 0.0f, s.qn2, out.data()));
    const bool l2 = idx.config().metric == Metric::L2;
    const float* vn = LorvaneL2Internals::vn_eff(idx);
    for (int i = 0; i < n; ++i) {
        const float ub = idx.ub_raw(i, 1, s.pq.data(), s.qr, 0.0f);
        // The key computed in float: -ub for cosine, and vn^2 + qn2 - 2 ub for L2.
        const float want = l2 ? std::fma(-ub, 2.0f, std::fma(vn[i], vn[i], s.qn2)) : -ub;
        // The tolerance grows with |want| and vn^2 because the L2 key subtracts terms of that
        // size.
        ASSERT_NEAR(out[i], want, 2e-6f * (std::fabs(want) + vn[i] * vn[i] + 1.0f)) << "row " << i;
    }
}

TEST_F(OpenClBackend, IndexStage1OnTheDeviceMatchesTheCpuIndex) {
    const int n = 3000;
    for (Metric m : {Metric::COSINE, Metric::L2}) {
        SCOPED_TRACE(static_cast<int>(m));
        const std::vector<uint8_t> rows = clustered_bytes(n, 32, 12, 80);
        LorvaneL2 gpu(stage1_config(m)), cpu(stage1_config(m));
        gpu.build(rows.data(), n);
        cpu.build(rows.data(), n);
        ASSERT_TRUE(gpu.enable_gpu_stage1(kTestLib));
        testing::internal::CaptureStderr();
        // A second enable on an enabled index returns true and prints nothing.
        EXPECT_TRUE(gpu.enable_gpu_stage1(kTestLib));  // already on: nothing again
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        expect_same_search(gpu, cpu, rows, 81);
        expect_device_keys(gpu, query_near(rows, 32, 5, 82));
    }
}

// Refused both before and after build, with no output and cl_api still null, so the INT8 refusal
// comes before any library load.
TEST_F(OpenClBackend, Int8IndexCannotEnableTheDevice) {
    Config c = stage1_config(Metric::COSINE);
    c.quant = QuantMode::INT8;
    const std::vector<uint8_t> rows = clustered_bytes(500, 32, 4, 83);
    LorvaneL2 idx(c);
    EXPECT_FALSE(idx.enable_gpu_stage1(kTestLib));  // not built
    idx.build(rows.data(), 500);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(idx.enable_gpu_stage1(kTestLib));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(gpu_detail::cl_api, nullptr);
}

// Enabling returns false and reports the loader's load failure, but not the engine's fallback
// line; searches stay on the CPU.
TEST_F(OpenClBackend, IndexWithoutDeviceStaysOnTheCpu) {
    const std::vector<uint8_t> rows = clustered_bytes(500, 32, 4, 84);
    LorvaneL2 idx(stage1_config(Metric::L2));
    idx.build(rows.data(), 500);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(idx.enable_gpu_stage1(kMissingLib));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("falling back"), std::string::npos) << err;
    EXPECT_NE(err.find("failed to load"), std::string::npos) << err;
}

// A token, not the data's shape, tells the index that its stage-1 data left the device. Other data
// of the same N and s1 replace it here, and searches and keys must still match the CPU index.
TEST_F(OpenClBackend, IndexReuploadsWhenItsStage1DataWereReplaced) {
    const int n = 2000;
    const std::vector<uint8_t> rows = clustered_bytes(n, 32, 8, 90);
    LorvaneL2 gpu(stage1_config(Metric::L2)), cpu(stage1_config(Metric::L2));
    gpu.build(rows.data(), n);
    cpu.build(rows.data(), n);
    ASSERT_TRUE(gpu.enable_gpu_stage1(kTestLib));
    const uint64_t own = gpu_detail::stage1_token();

    // Other data of the same N and s1.
    const std::vector<float> other = gaussian_floats(static_cast<size_t>(n) * 16, 91);
    const std::vector<float> ones(n, 1.0f);
    ASSERT_TRUE(lorvane_gpu_stage1_init(other.data(), ones.data(), ones.data(), n, 16, ""));
    EXPECT_NE(gpu_detail::stage1_token(), own);
    expect_same_search(gpu, cpu, rows, 92);
    expect_device_keys(gpu, query_near(rows, 32, 7, 93));
    // The device now holds the index's data, not the caller's: the caller's
    // scan fails and leaves out alone, until the caller uploads again.
    const std::vector<float> pq(16, 1.0f);
    std::vector<float> keys(n, 5.0f);
    // Argument order is pq, the three bias values, N, s1, is_l2 and out. The caller's scan fails
    // because the device now holds the index's data, and keys keep their 5s.
    EXPECT_FALSE(lorvane_gpu_stage1_scan(pq.data(), 1.0f, 0.0f, 1.0f, n, 16, 1, keys.data()));
    EXPECT_EQ(keys, std::vector<float>(n, 5.0f));
    ASSERT_TRUE(lorvane_gpu_stage1_init(other.data(), ones.data(), ones.data(), n, 16, ""));
    ASSERT_TRUE(lorvane_gpu_stage1_scan(pq.data(), 1.0f, 0.0f, 1.0f, n, 16, 1, keys.data()));
    // Residual 1, extra term 0 and squared norm 1, with e1 and vn all ones as uploaded.
    const float bias[3] = {1.0f, 0.0f, 1.0f};
    for (int i = 0; i < n; ++i) {
        const float want =
            stage1_key(pq.data(), other.data() + static_cast<size_t>(i) * 16, 16, 1.0f, 1.0f, bias, true);
        ASSERT_NEAR(keys[i], want, 1e-4f * std::max(1.0f, std::fabs(want))) << i;
    }

    // The index's rows change after the upload: the device follows.
    const std::vector<uint8_t> rows2 = clustered_bytes(n + 100, 32, 8, 94);
    // Rebuilding with 100 more rows must reach the device too.
    gpu.build(rows2.data(), n + 100);
    cpu.build(rows2.data(), n + 100);
    expect_same_search(gpu, cpu, rows2, 95);
    expect_device_keys(gpu, query_near(rows2, 32, 9, 96));

    // And so do its bases.
    std::vector<float> P1 = gaussian_floats(16 * 32, 97), P2 = gaussian_floats(24 * 32, 98);
    gpu.set_basis(P1.data(), P2.data());
    cpu.set_basis(P1.data(), P2.data());
    expect_same_search(gpu, cpu, rows2, 99);
    expect_device_keys(gpu, query_near(rows2, 32, 11, 100));

    // Freed for every user: the index scans on the CPU.
    lorvane_gpu_stage1_free();
    std::vector<float> out(n + 100, 5.0f);
    const Stage1Query s = stage1_query(gpu, query_near(rows2, 32, 3, 101));
    // With no data on the device, device_stage1_scan reports false, and the index still searches
    // like the CPU index.
    EXPECT_FALSE(LorvaneL2Internals::device_stage1_scan(gpu, s.pq.data(), s.qr, 0.0f, s.qn2, out.data()));
    expect_same_search(gpu, cpu, rows2, 102);
}

// After free_gpu_impl the index scans on the CPU. A new engine rebuilds the device, and the
// index's next device scan runs on freshly uploaded data.
TEST_F(OpenClBackend, IndexStage1SurvivesADeviceRebuild) {
    const int n = 1500;
    const std::vector<uint8_t> rows = clustered_bytes(n, 32, 6, 110);
    LorvaneL2 gpu(stage1_config(Metric::COSINE)), cpu(stage1_config(Metric::COSINE));
    gpu.build(rows.data(), n);
    cpu.build(rows.data(), n);
    ASSERT_TRUE(gpu.enable_gpu_stage1(kTestLib));
    SpeedEngine::free_gpu_impl();
    expect_same_search(gpu, cpu, rows, 111);  // no device: the CPU scan
    auto e = engine(gaussian_floats(10 * 4, 112), 4, Metric::COSINE, kTestLib, true);
    expect_device_keys(gpu, query_near(rows, 32, 2, 113));  // the stale data were replaced
    expect_same_search(gpu, cpu, rows, 114);
}

TEST_F(OpenClBackend, Stage1FunctionsEdgeCases) {
    const int N = 300, s1 = 8;
    const std::vector<float> pr1 = gaussian_floats(N * s1, 120), e1(N, 0.5f), vn = gaussian_floats(N, 121);
    const std::vector<float> pq = gaussian_floats(s1, 122);
    std::vector<float> out(N, 3.0f);

    testing::internal::CaptureStderr();
    // With no device yet, init and scan fail without output even when given a library name: they
    // never bring the device up.
    EXPECT_FALSE(lorvane_gpu_stage1_init(pr1.data(), e1.data(), vn.data(), N, s1, kTestLib.c_str()));
    EXPECT_FALSE(lorvane_gpu_stage1_scan(pq.data(), 1.0f, 0.0f, 1.0f, N, s1, 0, out.data()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // never brings the device up

    auto e = engine(gaussian_floats(10 * 4, 123), 4, Metric::COSINE, kTestLib, true);
    const std::vector<float> wide(static_cast<size_t>(N) * 600, 0.0f);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(lorvane_gpu_stage1_init(wide.data(), e1.data(), vn.data(), N, 600, ""));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Taskel Lorvane] gpu_stage1: s1=600 > 512 unsupported\n");

    ASSERT_TRUE(lorvane_gpu_stage1_init(pr1.data(), e1.data(), vn.data(), N, s1, ""));
    // A scan whose N or s1 differs from the uploaded data is refused, and out keeps its 3s.
    EXPECT_FALSE(lorvane_gpu_stage1_scan(pq.data(), 1.0f, 0.0f, 1.0f, N - 1, s1, 0, out.data()));
    EXPECT_FALSE(lorvane_gpu_stage1_scan(pq.data(), 1.0f, 0.0f, 1.0f, N, s1 + 1, 0, out.data()));
    EXPECT_EQ(out, std::vector<float>(N, 3.0f));
    const float bias[3] = {0.75f, 0.5f, 2.0f};
    for (int is_l2 : {0, 1}) {
        ASSERT_TRUE(lorvane_gpu_stage1_scan(pq.data(), bias[0], bias[1], bias[2], N, s1, is_l2, out.data()));
        for (int i = 0; i < N; ++i) {
            const float want = stage1_key(pq.data(), pr1.data() + i * s1, s1, e1[i], vn[i], bias, is_l2 != 0);
            ASSERT_NEAR(out[i], want, 1e-5f * std::max(1.0f, std::fabs(want))) << i;
        }
    }

    // A failed upload leaves no stage-1 data at all.
    setenv("TASKEL_TEST_CL_MODE", "nobuffer", 1);
    testing::internal::CaptureStderr();
    // nobuffer fails the first buffer. stage1_token 0 then shows that no partial data remain, so
    // the scan fails.
    EXPECT_FALSE(lorvane_gpu_stage1_init(pr1.data(), e1.data(), vn.data(), N, s1, ""));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Taskel Lorvane] OpenCL error in create gpu_stage1 pr1 buffer: code -4\n");
    unsetenv("TASKEL_TEST_CL_MODE");
    EXPECT_EQ(gpu_detail::stage1_token(), 0u);
    EXPECT_FALSE(lorvane_gpu_stage1_scan(pq.data(), 1.0f, 0.0f, 1.0f, N, s1, 0, out.data()));

    ASSERT_TRUE(lorvane_gpu_stage1_init(pr1.data(), e1.data(), vn.data(), N, s1, ""));
    lorvane_gpu_stage1_free();
    // A second free has no effect, and a scan afterwards fails.
    lorvane_gpu_stage1_free();
    EXPECT_FALSE(lorvane_gpu_stage1_scan(pq.data(), 1.0f, 0.0f, 1.0f, N, s1, 0, out.data()));
}

// Worked cases: 1000 rows in chunks of 256 make 4. A million rows stop at 64 chunks for one query
// and at 40 for 100 queries, and 4096 or 5000 queries get one chunk. Fewer than 256 rows shrink
// the work-group to the row count, so 5 rows give 5.
TEST_F(OpenClBackend, LaunchGeometry) {
    struct Case {
        int nq;
        int64_t R;
        int M, lsz;
    };
    const Case cases[] = {
        {1, 1000, 4, 256}, {1, 1000000, 64, 256}, {100, 1000000, 40, 256}, {4096, 1000000, 1, 256},
        {5000, 1000000, 1, 256}, {1, 5, 1, 5}, {1, 1, 1, 1}, {64, 300, 2, 256},
    };
    for (const Case& c : cases) {
        const gpu_detail::Geometry g = gpu_detail::launch_geometry(c.nq, c.R);
        EXPECT_EQ(g.M, c.M) << c.nq << " x " << c.R;
        EXPECT_EQ(g.lsz, c.lsz) << c.nq << " x " << c.R;
    }
}

}  // namespace
}  // namespace taskel_lorvane
