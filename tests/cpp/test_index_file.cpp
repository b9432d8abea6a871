// Index file: save and load, header validation, truncated and hostile files.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "index/lorvane_l2.h"
#include "index/projection.h"
#include "internals.h"

using namespace taskel_lorvane;
using I = LorvaneL2Internals;

namespace {

using Bytes = std::vector<uint8_t>;

// The arrays of one index file, generated from a seed, and its bytes.
struct IndexFile {
    int32_t dim, n, s1, s2;
    bool float_proj;
    std::vector<float> P1, P2, pr1_f, pr2_f, scale1, scale2, e1, e2, vn, vn_eff;
    std::vector<int8_t> pr1_i8, pr2_i8;
    Bytes bytes;
};

template <class T>
void put(Bytes& out, const T* data, size_t count) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + count * sizeof(T));
}

template <class T>
void put(Bytes& out, const std::vector<T>& v) {
    put(out, v.data(), v.size());
}

// The file of f's header and arrays.
Bytes file_bytes(const IndexFile& f) {
    Bytes out;
    put(out, "TLORVAN1", 8);
    const int32_t header[4] = {f.dim, f.n, f.s1, f.s2};
    put(out, header, 4);
    put(out, f.P1);
    put(out, f.P2);
    put(out, f.pr1_f);
    put(out, f.pr2_f);
    put(out, f.pr1_i8);
    put(out, f.pr2_i8);
    put(out, f.scale1);
    put(out, f.scale2);
    put(out, f.e1);
    put(out, f.e2);
    put(out, f.vn);
    put(out, f.vn_eff);
    return out;
}

IndexFile make_file(int32_t dim, int32_t n, int32_t s1, int32_t s2, bool float_proj, uint32_t seed = 7) {
    IndexFile f{dim, n, s1, s2, float_proj, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::uniform_int_distribution<int> code(-128, 127);
    auto floats = [&](size_t count, float lo) {
        std::vector<float> v(count);
        for (float& x : v) x = lo < 0 ? u(rng) : lo + std::abs(u(rng));
        return v;
    };
    const size_t b = s2 > 0 ? static_cast<size_t>(s2) : 0;
    f.P1 = floats(static_cast<size_t>(s1) * dim, -1);
    f.P2 = floats(b * dim, -1);
    if (float_proj) {
        f.pr1_f = floats(static_cast<size_t>(n) * s1, -1);
        f.pr2_f = floats(static_cast<size_t>(n) * b, -1);
    } else {
        f.pr1_i8.resize(static_cast<size_t>(n) * s1);
        f.pr2_i8.resize(static_cast<size_t>(n) * b);
        for (int8_t& c : f.pr1_i8) c = static_cast<int8_t>(code(rng));
        for (int8_t& c : f.pr2_i8) c = static_cast<int8_t>(code(rng));
    }
    f.scale1 = floats(static_cast<size_t>(s1), 0.001f);
    f.scale2 = floats(b, 0.001f);
    f.e1 = floats(static_cast<size_t>(n), 0.0f);
    f.e2 = floats(s2 > 0 ? static_cast<size_t>(n) : 0, 0.0f);
    f.vn = floats(static_cast<size_t>(n), 1.0f);
    f.vn_eff = floats(static_cast<size_t>(n), 1.0f);
    f.bytes = file_bytes(f);
    return f;
}

std::string temp_path(const std::string& name) { return ::testing::TempDir() + "tl_index_file_" + name; }

void write_bytes(const std::string& path, const Bytes& bytes, size_t length) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (length > 0) {
        ASSERT_EQ(std::fwrite(bytes.data(), 1, length, f), length);
    }
    ASSERT_EQ(std::fclose(f), 0);
}

Bytes read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f != nullptr) std::fclose(f);
    return f != nullptr;
}

Config config_for(QuantMode quant, bool scan_int8 = false) {
    Config c;
    c.dim = 3;  // replaced by the file's dim on a load that accepts the header
    c.stage1_dim = 2;
    c.stage2_dim = 0;
    c.quant = quant;
    c.scan_int8 = scan_int8;
    return c;
}

template <class T>
void expect_array(const T* got, const std::vector<T>& want, const char* what) {
    SCOPED_TRACE(what);
    if (want.empty()) return;
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::memcmp(got, want.data(), want.size() * sizeof(T)), 0);
}

void set_header(Bytes& b, int field, int32_t v) { std::memcpy(b.data() + 8 + 4 * field, &v, 4); }

// Runs in the death-test child: loads path with the address space capped at
// what the process uses now plus 512 MB; exits 0 when the load was refused.
void load_under_address_limit(const std::string& path) {
    long pages = 0, resident = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) std::_Exit(3);
    std::fclose(statm);
    struct rlimit lim;
    getrlimit(RLIMIT_AS, &lim);
    lim.rlim_cur = static_cast<rlim_t>(pages) * 4096 + (rlim_t{512} << 20);
    setrlimit(RLIMIT_AS, &lim);
    LorvaneL2 idx(config_for(QuantMode::INT8));
    const bool loaded = idx.load_index(path);
    std::_Exit(!loaded && idx.num_vectors() == 50000000 ? 0 : 1);
}

}  // namespace

TEST(IndexFile, LoadsEveryArrayOfTheLayout) {
    struct Case {
        int32_t s2;
        QuantMode quant;
    };
    const std::vector<Case> cases = {{5, QuantMode::INT8}, {5, QuantMode::NONE}, {0, QuantMode::INT8},
                                     {-5, QuantMode::NONE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "s2=" << c.s2 << " quant=" << static_cast<int>(c.quant));
        const bool fp = c.quant == QuantMode::NONE;
        const IndexFile f = make_file(8, 20, 4, c.s2, fp);
        const std::string path = temp_path("layout.bin");
        write_bytes(path, f.bytes, f.bytes.size());
        LorvaneL2 idx(config_for(c.quant));
        ASSERT_TRUE(idx.load_index(path));
        EXPECT_TRUE(idx.built());
        EXPECT_EQ(idx.num_vectors(), 20);
        EXPECT_EQ(idx.dim(), 8);
        EXPECT_EQ(idx.config().stage1_dim, 4);
        EXPECT_EQ(idx.config().stage2_dim, c.s2);
        expect_array(I::P1(idx), f.P1, "P1");
        expect_array(I::P2(idx), f.P2, "P2");
        expect_array(I::pr1_f(idx), f.pr1_f, "pr1_f");
        expect_array(I::pr2_f(idx), f.pr2_f, "pr2_f");
        expect_array(I::pr1_i8(idx), f.pr1_i8, "pr1_i8");
        expect_array(I::pr2_i8(idx), f.pr2_i8, "pr2_i8");
        expect_array(I::scale1(idx), f.scale1, "scale1");
        expect_array(I::scale2(idx), f.scale2, "scale2");
        expect_array(I::e1(idx), f.e1, "e1");
        expect_array(I::e2(idx), f.e2, "e2");
        expect_array(I::vn(idx), f.vn, "vn");
        expect_array(I::vn_eff(idx), f.vn_eff, "vn_eff");
        if (c.s2 <= 0) {
            EXPECT_EQ(I::P2(idx), nullptr);
            EXPECT_EQ(I::e2(idx), nullptr);
            EXPECT_EQ(I::scale2(idx), nullptr);
        }
        if (fp) {
            EXPECT_EQ(I::pr1_i8(idx), nullptr);
        } else {
            EXPECT_EQ(I::pr1_f(idx), nullptr);
        }
        EXPECT_FALSE(idx.has_rows());

        // Saving the loaded index reproduces the file byte for byte; trailing
        // bytes after the last array are ignored on load.
        const std::string again = temp_path("layout_again.bin");
        ASSERT_TRUE(idx.save_index(again));
        EXPECT_EQ(read_bytes(again), f.bytes);
        Bytes trailing = f.bytes;
        trailing.insert(trailing.end(), {1, 2, 3, 4, 5});
        write_bytes(path, trailing, trailing.size());
        LorvaneL2 other(config_for(c.quant));
        EXPECT_TRUE(other.load_index(path));
        expect_array(I::vn_eff(other), f.vn_eff, "vn_eff after trailing bytes");
        std::remove(path.c_str());
        std::remove(again.c_str());
    }
}

TEST(IndexFile, ScanInt8CodesAreRebuiltFromTheFloatProjections) {
    const IndexFile f = make_file(8, 20, 4, 5, true, 11);
    const std::string path = temp_path("scan_int8.bin");
    write_bytes(path, f.bytes, f.bytes.size());
    LorvaneL2 idx(config_for(QuantMode::NONE, true));
    ASSERT_TRUE(idx.load_index(path));
    ASSERT_NE(I::pr1_i8(idx), nullptr);
    ASSERT_NE(I::pr2_i8(idx), nullptr);
    for (size_t i = 0; i < f.pr1_f.size(); ++i) {
        ASSERT_EQ(I::pr1_i8(idx)[i], quantize_int8(f.pr1_f[i], f.scale1[i % 4])) << i;
    }
    for (size_t i = 0; i < f.pr2_f.size(); ++i) {
        ASSERT_EQ(I::pr2_i8(idx)[i], quantize_int8(f.pr2_f[i], f.scale2[i % 5])) << i;
    }
    // The codes stay out of the file.
    const std::string again = temp_path("scan_int8_again.bin");
    ASSERT_TRUE(idx.save_index(again));
    EXPECT_EQ(read_bytes(again), f.bytes);
    std::remove(path.c_str());
    std::remove(again.c_str());
}

TEST(IndexFile, FileCutAtEveryOffsetIsRefused) {
    for (QuantMode quant : {QuantMode::INT8, QuantMode::NONE}) {
        const IndexFile f = make_file(8, 20, 4, 5, quant == QuantMode::NONE);
        const std::string path = temp_path("cut.bin");
        LorvaneL2 idx(config_for(quant));
        for (size_t len = 0; len < f.bytes.size(); ++len) {
            write_bytes(path, f.bytes, len);
            ASSERT_FALSE(idx.load_index(path)) << len;
            ASSERT_FALSE(idx.built()) << len;
            if (len >= 24) {
                // An accepted header stays in the settings.
                ASSERT_EQ(idx.dim(), 8) << len;
                ASSERT_EQ(idx.num_vectors(), 20) << len;
            }
        }
        write_bytes(path, f.bytes, f.bytes.size());
        EXPECT_TRUE(idx.load_index(path));
        std::remove(path.c_str());
    }
}

TEST(IndexFile, HeaderValidation) {
    struct Case {
        int field;  // 0 dim, 1 n, 2 s1, 3 s2
        int32_t value;
        bool header_accepted;
    };
    const std::vector<Case> cases = {
        {1, 0, false},    {1, -3, false},  {2, 0, false},     {2, 4097, false}, {0, 0, false},
        {0, -8, false},   {3, 4097, false}, {2, 4096, true},  {3, 4096, true},
    };
    const IndexFile f = make_file(8, 20, 4, 5, false);
    const std::string path = temp_path("header.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "field " << c.field << " = " << c.value);
        Bytes b = f.bytes;
        set_header(b, c.field, c.value);
        write_bytes(path, b, b.size());
        LorvaneL2 idx(config_for(QuantMode::INT8));
        EXPECT_FALSE(idx.load_index(path));
        EXPECT_FALSE(idx.built());
        // Only an accepted header reaches the settings; the length check then
        // refuses a file too short for its sizes.
        EXPECT_EQ(idx.dim(), c.header_accepted ? 8 : 3);
        if (c.header_accepted) {
            EXPECT_EQ(c.field == 2 ? idx.config().stage1_dim : idx.config().stage2_dim, 4096);
        }
    }
    // s2 = -5 means no stage 2: the file then ends after the stage-1 arrays.
    const IndexFile no_stage2 = make_file(8, 20, 4, -5, false);
    write_bytes(path, no_stage2.bytes, no_stage2.bytes.size());
    LorvaneL2 idx(config_for(QuantMode::INT8));
    EXPECT_TRUE(idx.load_index(path));
    EXPECT_EQ(idx.config().stage2_dim, -5);
    std::remove(path.c_str());
}

TEST(IndexFile, MagicMustMatchInEveryByte) {
    const IndexFile f = make_file(8, 20, 4, 5, false);
    const std::string path = temp_path("magic.bin");
    for (int i = 0; i < 8; ++i) {
        Bytes b = f.bytes;
        b[static_cast<size_t>(i)] ^= 0x20;
        write_bytes(path, b, b.size());
        LorvaneL2 idx(config_for(QuantMode::INT8));
        EXPECT_FALSE(idx.load_index(path)) << i;
        EXPECT_EQ(idx.dim(), 3) << i;
    }
    std::remove(path.c_str());
}

TEST(IndexFile, FileOfTheOtherQuantisationIsRefused) {
    // A float file read under INT8 used to load: its first floats taken for
    // codes, the rest accepted as trailing bytes. A file whose length is
    // exactly the other mode's layout is refused; one of the reader's own
    // layout loads, trailing bytes included (even 3 bytes per projection, as
    // long as that is not exactly the float layout). With trailing bytes, the
    // other mode's file is refused by the values the reader takes for scales,
    // residuals and norms: float projections, or the trailing bytes.
    struct Case {
        bool float_file;
        QuantMode reader;
        size_t trailing;
        bool loads;
        uint8_t fill = 0x5a;
    };
    const size_t projections = 20 * (4 + 5);
    const std::vector<Case> cases = {
        {true, QuantMode::INT8, 0, false},  {false, QuantMode::NONE, 0, false},
        {false, QuantMode::INT8, 0, true},  {true, QuantMode::NONE, 0, true},
        {false, QuantMode::INT8, 5, true},  {true, QuantMode::NONE, 5, true},
        {false, QuantMode::INT8, 3 * projections - 1, true},
        {false, QuantMode::INT8, 3 * projections, false},  // the float layout's length exactly
        {false, QuantMode::INT8, 3 * projections + 1, true},
        {true, QuantMode::INT8, 16, false},
        {true, QuantMode::INT8, 3 * projections + 16, false},
        {false, QuantMode::NONE, 3 * projections + 16, false, 0x00},
        {false, QuantMode::NONE, 3 * projections + 16, false, 0xa5},
    };
    const std::string path = temp_path("quant.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "float file " << c.float_file << ", reader "
                                          << static_cast<int>(c.reader) << ", " << c.trailing << " trailing bytes "
                                          << static_cast<int>(c.fill));
        const IndexFile f = make_file(8, 20, 4, 5, c.float_file);
        Bytes b = f.bytes;
        b.resize(b.size() + c.trailing, c.fill);
        write_bytes(path, b, b.size());
        LorvaneL2 idx(config_for(c.reader));
        EXPECT_EQ(idx.load_index(path), c.loads);
        EXPECT_EQ(idx.built(), c.loads);
        // Refused as any failed load is: not built, the header in the settings.
        EXPECT_EQ(idx.dim(), 8);
        EXPECT_EQ(idx.num_vectors(), 20);
        if (c.loads) {
            expect_array(I::vn_eff(idx), f.vn_eff, "vn_eff");
        }
    }
    std::remove(path.c_str());
}

TEST(IndexFile, ValuesNoBuildWritesAreRefused) {
    // Scales are positive and finite; residuals and norms are square roots,
    // NaN for a row holding a NaN (-0.0 is not below zero).
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        std::vector<float> IndexFile::*array;
        size_t at;
        float value;
        bool loads;
    };
    const std::vector<Case> cases = {
        {"scale1", &IndexFile::scale1, 1, 0.0f, false},   {"scale1", &IndexFile::scale1, 0, -1.0f, false},
        {"scale2", &IndexFile::scale2, 4, -0.0f, false},  {"scale2", &IndexFile::scale2, 2, nan, false},
        {"scale1", &IndexFile::scale1, 3, inf, false},    {"e1", &IndexFile::e1, 3, -1.0f, false},
        {"e2", &IndexFile::e2, 19, -1.0f, false},         {"vn", &IndexFile::vn, 0, -1.0f, false},
        {"vn_eff", &IndexFile::vn_eff, 7, -1e-30f, false}, {"e1", &IndexFile::e1, 3, nan, true},
        {"e2", &IndexFile::e2, 0, -0.0f, true},           {"vn", &IndexFile::vn, 2, nan, true},
        {"vn_eff", &IndexFile::vn_eff, 2, nan, true},     {"vn", &IndexFile::vn, 5, inf, true},
        {"scale2", &IndexFile::scale2, 0, std::numeric_limits<float>::max(), true},
        {"scale1", &IndexFile::scale1, 0, std::numeric_limits<float>::denorm_min(), true},
    };
    const std::string path = temp_path("values.bin");
    for (QuantMode quant : {QuantMode::INT8, QuantMode::NONE}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "quant " << static_cast<int>(quant) << ": " << c.what << "["
                                              << c.at << "] = " << c.value);
            IndexFile f = make_file(8, 20, 4, 5, quant == QuantMode::NONE);
            (f.*c.array)[c.at] = c.value;
            const Bytes b = file_bytes(f);
            write_bytes(path, b, b.size());
            LorvaneL2 idx(config_for(quant, quant == QuantMode::NONE));
            EXPECT_EQ(idx.load_index(path), c.loads);
            EXPECT_EQ(idx.built(), c.loads);
            EXPECT_EQ(idx.num_vectors(), 20);
            if (c.loads) {
                // Such an index writes the same file again (without scan
                // codes: those take scales that cover the projections).
                LorvaneL2 plain(config_for(quant));
                ASSERT_TRUE(plain.load_index(path));
                const std::string again = temp_path("values_again.bin");
                ASSERT_TRUE(plain.save_index(again));
                EXPECT_EQ(read_bytes(again), b);
                std::remove(again.c_str());
            }
        }
    }
    std::remove(path.c_str());
}

TEST(IndexFile, OverflowingProjectionsLeaveTheScalesFinite) {
    // A caller's basis whose projections overflow: no scale covers them, and
    // the calibration leaves them out, so the index still writes a file the
    // loader takes.
    Config cfg = config_for(QuantMode::INT8);
    cfg.dim = 4;
    const std::vector<uint8_t> rows = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    LorvaneL2 idx(cfg);
    idx.build(rows.data(), 3);
    const std::vector<float> huge(2 * 4, 3e38f);
    idx.set_basis(huge.data(), nullptr);
    EXPECT_EQ(I::scale1(idx)[0], 1e-10f);
    const std::string path = temp_path("overflow.bin");
    ASSERT_TRUE(idx.save_index(path));
    LorvaneL2 back(cfg);
    EXPECT_TRUE(back.load_index(path));
    std::remove(path.c_str());
}

TEST(IndexFile, FailedLoadDropsTheEarlierState) {
    const IndexFile f = make_file(8, 20, 4, 5, false);
    const std::string path = temp_path("earlier.bin");
    write_bytes(path, f.bytes, f.bytes.size());
    LorvaneL2 idx(config_for(QuantMode::INT8));
    ASSERT_TRUE(idx.load_index(path));
    EXPECT_FALSE(idx.load_index(temp_path("does_not_exist.bin")));
    EXPECT_FALSE(idx.built());
    EXPECT_EQ(I::P1(idx), nullptr);
    EXPECT_EQ(I::e1(idx), nullptr);
    EXPECT_EQ(idx.dim(), 8);
    std::remove(path.c_str());
}

TEST(IndexFileDeathTest, HostileHeaderAllocatesNothingForMissingData) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The header claims 50M rows of 16 codes (about 2 GB of arrays); the file
    // holds only the header. Under an address-space limit far below that, any
    // attempt to allocate the arrays would end the child with bad_alloc.
    Bytes b;
    put(b, "TLORVAN1", 8);
    const int32_t header[4] = {16, 50000000, 16, 0};
    put(b, header, 4);
    const std::string path = temp_path("hostile.bin");
    write_bytes(path, b, b.size());
    EXPECT_EXIT(load_under_address_limit(path), ::testing::ExitedWithCode(0), "");
    std::remove(path.c_str());
}

TEST(IndexFile, SaveRefusals) {
    LorvaneL2 unbuilt(config_for(QuantMode::INT8));
    const std::string path = temp_path("unbuilt.bin");
    std::remove(path.c_str());
    EXPECT_FALSE(unbuilt.save_index(path));
    EXPECT_FALSE(file_exists(path));

    const IndexFile f = make_file(8, 20, 4, 5, false);
    const std::string src = temp_path("src.bin");
    write_bytes(src, f.bytes, f.bytes.size());
    LorvaneL2 idx(config_for(QuantMode::INT8));
    ASSERT_TRUE(idx.load_index(src));
    EXPECT_FALSE(idx.save_index("/dev/full"));  // every write fails: disk full
    EXPECT_FALSE(idx.save_index(temp_path("no_such_dir/index.bin")));
    std::remove(src.c_str());
}

TEST(IndexFile, LoadedIndexRefusesExactScoresUntilRowsAreAttached) {
    const IndexFile f = make_file(8, 20, 4, 5, false);
    const std::string path = temp_path("rows.bin");
    write_bytes(path, f.bytes, f.bytes.size());
    LorvaneL2 idx(config_for(QuantMode::INT8));
    ASSERT_TRUE(idx.load_index(path));
    const std::vector<float> q(8, 0.5f);
    for (auto call : {+[](const LorvaneL2& i, const float* x) { (void)i.search_audited(x, 10, 5); },
                      +[](const LorvaneL2& i, const float* x) { (void)i.audit_json(x, 10, 5); },
                      +[](const LorvaneL2& i, const float* x) { (void)i.search_with_commitment(x, 10, 5); }}) {
        try {
            call(idx, q.data());
            ADD_FAILURE() << "expected std::runtime_error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("attach_rows"), std::string::npos) << e.what();
        }
    }
    // set_basis refuses in its own words, before it changes anything.
    const std::vector<float> before(idx.basis1_data(), idx.basis1_data() + 4 * 8);
    const std::vector<float> axes(4 * 8, 0.25f);
    try {
        idx.set_basis(axes.data(), nullptr);
        ADD_FAILURE() << "expected std::runtime_error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("set_basis needs the index's rows"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("attach_rows"), std::string::npos) << e.what();
    }
    EXPECT_EQ(std::vector<float>(idx.basis1_data(), idx.basis1_data() + 4 * 8), before);
    std::remove(path.c_str());
}

namespace {

std::vector<uint8_t> byte_corpus(int n, int dim) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> rows(static_cast<size_t>(n) * dim);
    for (uint8_t& b : rows) b = static_cast<uint8_t>(byte(rng));
    return rows;
}

template <class T>
void expect_same(const T* a, const T* b, size_t count, const char* what) {
    SCOPED_TRACE(what);
    if (a == nullptr || b == nullptr) {
        EXPECT_EQ(a, b);
        return;
    }
    EXPECT_EQ(std::memcmp(a, b, count * sizeof(T)), 0);
}

}  // namespace

TEST(IndexFile, SaveLoadAttachGivesTheWritersIndex) {
    struct Case {
        Metric metric;
        QuantMode quant;
        bool scan_int8;
        int32_t s2;
    };
    const std::vector<Case> cases = {{Metric::COSINE, QuantMode::INT8, false, 12},
                                     {Metric::L2, QuantMode::NONE, false, 12},
                                     {Metric::COSINE, QuantMode::NONE, true, 12},
                                     {Metric::L2, QuantMode::INT8, false, 0}};
    const int dim = 16, n = 200, s1 = 8;
    const std::vector<uint8_t> rows = byte_corpus(n, dim);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "metric " << static_cast<int>(c.metric) << " quant "
                                          << static_cast<int>(c.quant) << " scan_int8 " << c.scan_int8 << " s2 " << c.s2);
        Config cfg;
        cfg.dim = dim;
        cfg.stage1_dim = s1;
        cfg.stage2_dim = c.s2;
        cfg.metric = c.metric;
        cfg.quant = c.quant;
        cfg.scan_int8 = c.scan_int8;
        cfg.k1_min = 30;
        LorvaneL2 writer(cfg);
        writer.build(rows.data(), n);
        const std::string path = temp_path("roundtrip.bin");
        ASSERT_TRUE(writer.save_index(path));
        const bool fp = c.quant == QuantMode::NONE;
        const size_t s2 = c.s2 > 0 ? static_cast<size_t>(c.s2) : 0;
        const size_t proj = fp ? 4 : 1;
        const size_t length = 24 + 4 * s1 * dim + 4 * s1 + 12 * n + proj * n * s1 +
                              (s2 > 0 ? 4 * s2 * dim + 4 * s2 + 4 * n + proj * n * s2 : 0);
        EXPECT_EQ(read_bytes(path).size(), length);

        LorvaneL2 reader(cfg);
        reader.build(rows.data(), 10);  // an earlier build whose rows the load drops
        ASSERT_TRUE(reader.load_index(path));
        EXPECT_EQ(reader.num_vectors(), n);
        EXPECT_FALSE(reader.has_rows());
        const size_t a = s1, rowsz = n;
        expect_same(I::P1(reader), I::P1(writer), a * dim, "P1");
        expect_same(I::P2(reader), I::P2(writer), s2 * dim, "P2");
        expect_same(I::pr1_f(reader), I::pr1_f(writer), rowsz * a, "pr1_f");
        expect_same(I::pr2_f(reader), I::pr2_f(writer), rowsz * s2, "pr2_f");
        expect_same(I::pr1_i8(reader), I::pr1_i8(writer), rowsz * a, "pr1_i8");
        expect_same(I::pr2_i8(reader), I::pr2_i8(writer), rowsz * s2, "pr2_i8");
        expect_same(I::scale1(reader), I::scale1(writer), a, "scale1");
        expect_same(I::e1(reader), I::e1(writer), rowsz, "e1");
        expect_same(I::e2(reader), I::e2(writer), rowsz * (s2 > 0), "e2");
        expect_same(I::vn_eff(reader), I::vn_eff(writer), rowsz, "vn_eff");
        if (c.scan_int8) {
            EXPECT_NE(I::pr1_i8(reader), nullptr);
        }

        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(0.0f, 255.0f);
        std::vector<float> q(dim);
        for (float& x : q) x = u(rng);
        EXPECT_THROW(reader.search(q.data(), {}, true), std::runtime_error);
        reader.attach_rows_u8(rows.data(), n);
        const SearchResult w = writer.search(q.data(), {}, true);
        const SearchResult r = reader.search(q.data(), {}, true);
        EXPECT_EQ(r.indices, w.indices);
        EXPECT_EQ(r.audit_ids, w.audit_ids);
        EXPECT_EQ(r.audit_ubs, w.audit_ubs);
        EXPECT_EQ(r.audit_threshold, w.audit_threshold);
        const CommitmentResult cw = writer.search_with_commitment(q.data(), 10, 16);
        const CommitmentResult cr = reader.search_with_commitment(q.data(), 10, 16);
        ASSERT_EQ(cr.sampled_records.size(), cw.sampled_records.size());
        for (size_t i = 0; i < cr.sampled_records.size(); ++i) {
            EXPECT_EQ(cr.sampled_records[i].doc_id, cw.sampled_records[i].doc_id);
        }
        std::remove(path.c_str());
    }
}

TEST(IndexFile, AttachTakesBytesWhoseNormsAPcaBuildUnderNoneSummedAsFloats) {
    // A PCA_CORPUS build under NONE projects its float copy of the bytes, and
    // its norms are float sums of squares. Past 2^24 they differ from the
    // byte path's sums in some rows; the bytes are still the index's rows.
    const int dim = 320, n = 60;
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> byte(240, 255);
    std::vector<uint8_t> rows(static_cast<size_t>(n) * dim);
    for (uint8_t& b : rows) b = static_cast<uint8_t>(byte(rng));
    int differ = 0;
    for (int i = 0; i < n; ++i) {
        std::vector<float> x(rows.begin() + i * dim, rows.begin() + (i + 1) * dim);
        differ += byte_sum_squares(x.data(), dim) != index_order_dot(x.data(), x.data(), dim);
    }
    ASSERT_GT(differ, 0);

    Config cfg;
    cfg.dim = dim;
    cfg.stage1_dim = 8;
    cfg.stage2_dim = 0;
    cfg.metric = Metric::L2;
    cfg.quant = QuantMode::NONE;
    cfg.basis = BasisMode::PCA_CORPUS;
    LorvaneL2 writer(cfg);
    writer.build(rows.data(), n);
    const std::string path = temp_path("pca_none.bin");
    ASSERT_TRUE(writer.save_index(path));
    cfg.basis = BasisMode::RANDOM;  // the file does not say how its basis was made
    LorvaneL2 reader(cfg);
    ASSERT_TRUE(reader.load_index(path));
    std::vector<uint8_t> other = rows;
    other[5 * dim + 7] ^= 1;
    EXPECT_THROW(reader.attach_rows_u8(other.data(), n), std::invalid_argument);
    EXPECT_FALSE(reader.has_rows());
    reader.attach_rows_u8(rows.data(), n);
    const std::vector<float> q(rows.begin() + 9 * dim, rows.begin() + 10 * dim);
    EXPECT_EQ(reader.search(q.data()).indices, writer.search(q.data()).indices);
    EXPECT_EQ(reader.search(q.data()).indices.front(), 9);
    std::remove(path.c_str());
}

namespace {

// A directory of its own for a test, removed with what is left in it. A
// death test's child runs the test again from its start, so the directory has
// a fixed name: the child's is the parent's, emptied and filled again the
// same way.
class ScratchDir {
  public:
    explicit ScratchDir(const std::string& name) : path_(::testing::TempDir() + "tl_save_" + name + "/") {
        if (mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST) ADD_FAILURE() << "mkdir " << path_;
        for (const std::string& entry : entries()) std::remove((path_ + entry).c_str());
    }
    ~ScratchDir() {
        for (const std::string& name : entries()) std::remove((path_ + name).c_str());
        rmdir(path_.c_str());
    }
    std::string operator/(const std::string& name) const { return path_ + name; }
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        DIR* d = opendir(path_.c_str());
        if (d == nullptr) return out;
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") out.push_back(name);
        }
        closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }

  private:
    std::string path_;
};

// A built index of n byte rows drawn from seed.
std::unique_ptr<LorvaneL2> saved_shape_index(int32_t n, uint32_t seed, std::vector<uint8_t>& rows) {
    Config cfg;
    cfg.dim = 16;
    cfg.stage1_dim = 8;
    cfg.stage2_dim = 12;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    rows.resize(static_cast<size_t>(n) * 16);
    for (uint8_t& b : rows) b = static_cast<uint8_t>(byte(rng));
    auto idx = std::make_unique<LorvaneL2>(cfg);
    idx->build(rows.data(), n);
    return idx;
}

// Runs in the death-test child: saves under a file-size limit of 100,000
// bytes (SIGXFSZ ignored, so the write fails with EFBIG); exits 0 when the
// save returned false.
void save_under_size_limit(const LorvaneL2& idx, const std::string& path) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim;
    getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = 100000;
    setrlimit(RLIMIT_FSIZE, &lim);
    std::_Exit(idx.save_index(path) ? 1 : 0);
}

// Runs in the death-test child: saves as user nobody; exits 0 when the save
// returned `expect`.
void save_as_nobody(const LorvaneL2& idx, const std::string& path, bool expect) {
    if (setgid(65534) != 0 || setuid(65534) != 0) std::_Exit(2);
    std::_Exit(idx.save_index(path) == expect ? 0 : 1);
}

// Runs in the death-test child: in a mount namespace of its own, binds source
// over path and saves to path; exits 0 when the save returned true, 3 when the
// namespace or the mount was refused.
void save_over_bind_mount(const LorvaneL2& idx, const std::string& source, const std::string& path) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        std::_Exit(3);
    }
    std::_Exit(idx.save_index(path) ? 0 : 1);
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

uid_t owner_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

}  // namespace

TEST(IndexFileDeathTest, SaveThatFailsLeavesTheOldFileAndNoNewOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The file used to be emptied first: a save stopped by the size limit left
    // 100,000 cut-off bytes that no index loads.
    ScratchDir dir("failed");
    std::vector<uint8_t> small_rows, big_rows;
    const auto small = saved_shape_index(1000, 1, small_rows);
    const auto big = saved_shape_index(5000, 2, big_rows);
    const std::string path = dir / "index.bin";
    ASSERT_TRUE(small->save_index(path));
    const Bytes before = read_bytes(path);
    ASSERT_LT(before.size(), 100000u);
    EXPECT_EXIT(save_under_size_limit(*big, path), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_bytes(path), before);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"index.bin"});
    // Where nothing was, nothing is left.
    EXPECT_EXIT(save_under_size_limit(*big, dir / "fresh.bin"), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"index.bin"});
}

TEST(IndexFileDeathTest, SaveAsAnotherUserSucceedsAndFailsAsItDidInPlace) {
    // A directory that takes no new file, or one that takes it (sticky or
    // not) while nobody may give it root as its owner: the file is written in
    // place and stays root's, as open() leaves it. Replaced by nobody's new
    // file, root's file in a 0777 directory used to become nobody's. A file
    // its user may not write stays as it is, though its directory would let
    // a new file replace it.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to save as another user";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        mode_t dir_bits, file_bits;
        bool saves;
    };
    const std::vector<Case> cases = {{0755, 0666, true}, {0777, 0444, false}, {0777, 0646, true}, {01777, 0666, true}};
    ScratchDir dir("other_user");
    std::vector<uint8_t> rows;
    const auto idx = saved_shape_index(300, 8, rows);
    ASSERT_TRUE(idx->save_index(dir / "plain.bin"));
    const Bytes want = read_bytes(dir / "plain.bin");
    const std::string path = dir / "index.bin";
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::oct << c.dir_bits << " " << c.file_bits);
        ASSERT_EQ(chmod((dir / "").c_str(), 0700), 0);
        write_bytes(path, Bytes{'o', 'l', 'd'}, 3);
        ASSERT_EQ(chmod(path.c_str(), c.file_bits), 0);
        ASSERT_EQ(chmod((dir / "").c_str(), c.dir_bits), 0);
        EXPECT_EXIT(save_as_nobody(*idx, path, c.saves), ::testing::ExitedWithCode(0), "");
        EXPECT_EQ(read_bytes(path), c.saves ? want : (Bytes{'o', 'l', 'd'}));
        EXPECT_EQ(mode_of(path) & 07777, c.file_bits);
        EXPECT_EQ(owner_of(path), 0u);
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"index.bin", "plain.bin"}));
    }
}

TEST(IndexFile, SaveReplacesTheFileALinkNames) {
    ScratchDir dir("links");
    std::vector<uint8_t> rows;
    const auto idx = saved_shape_index(300, 3, rows);
    const std::string plain = dir / "plain.bin";
    ASSERT_TRUE(idx->save_index(plain));
    const Bytes want = read_bytes(plain);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);

    // A chain of two links, relative and absolute, to a file in another
    // directory; and a link to a file not there yet.
    write_bytes(dir / "sub/target.bin", Bytes{'o', 'l', 'd'}, 3);
    ASSERT_EQ(symlink("sub/target.bin", (dir / "first").c_str()), 0);
    ASSERT_EQ(symlink((dir / "first").c_str(), (dir / "second").c_str()), 0);
    ASSERT_EQ(symlink("sub/later.bin", (dir / "dangling").c_str()), 0);
    for (const char* link : {"second", "dangling"}) {
        SCOPED_TRACE(link);
        ASSERT_TRUE(idx->save_index(dir / link));
        EXPECT_TRUE(S_ISLNK(mode_of(dir / link)));
        EXPECT_EQ(read_bytes(dir / link), want);
    }
    EXPECT_TRUE(S_ISLNK(mode_of(dir / "first")));
    EXPECT_TRUE(S_ISREG(mode_of(dir / "sub/target.bin")));
    EXPECT_EQ(read_bytes(dir / "sub/later.bin"), want);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"dangling", "first", "plain.bin", "second", "sub"}));
    std::remove((dir / "sub/target.bin").c_str());
    std::remove((dir / "sub/later.bin").c_str());
    rmdir((dir / "sub").c_str());
}

TEST(IndexFile, SaveKeepsThePermissionBitsOfTheFileItReplaces) {
    ScratchDir dir("modes");
    std::vector<uint8_t> rows;
    const auto idx = saved_shape_index(300, 4, rows);
    for (mode_t bits : {0640, 0604, 0755}) {
        SCOPED_TRACE(::testing::Message() << std::oct << bits);
        const std::string path = dir / "kept.bin";
        write_bytes(path, Bytes{'o', 'l', 'd'}, 3);
        ASSERT_EQ(chmod(path.c_str(), bits), 0);
        ASSERT_TRUE(idx->save_index(path));
        EXPECT_EQ(mode_of(path) & 07777, bits);
    }
    // A new file gets what fopen would give it: 0666 less the umask.
    for (mode_t mask : {027, 0}) {
        SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask);
        const std::string path = dir / "new.bin";
        std::remove(path.c_str());
        const mode_t before = umask(mask);
        ASSERT_TRUE(idx->save_index(path));
        umask(before);
        EXPECT_EQ(mode_of(path) & 07777, 0666 & ~mask);
    }
}

TEST(IndexFile, SaveWritesDevicesAndFifosInPlace) {
    ScratchDir dir("in_place");
    std::vector<uint8_t> rows;
    const auto idx = saved_shape_index(300, 5, rows);
    ASSERT_TRUE(idx->save_index(dir / "plain.bin"));
    const Bytes want = read_bytes(dir / "plain.bin");
    EXPECT_TRUE(idx->save_index("/dev/null"));
    EXPECT_TRUE(S_ISCHR(mode_of("/dev/null")));

    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Bytes got;
    std::thread reader([&] { got = read_bytes(fifo); });
    EXPECT_TRUE(idx->save_index(fifo));
    reader.join();
    EXPECT_EQ(got, want);
    EXPECT_TRUE(S_ISFIFO(mode_of(fifo)));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"fifo", "plain.bin"}));
}

namespace {

size_t open_descriptors() {
    size_t count = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d != nullptr && readdir(d) != nullptr) ++count;
    if (d != nullptr) closedir(d);
    return count;
}

}  // namespace

TEST(IndexFile, SaveWaitsForAFifosReaderThroughTheCallersHook) {
    // The open of a FIFO without a reader goes through the hook, which may
    // throw: the exception leaves the save with every descriptor closed and
    // nothing made beside the FIFO.
    ScratchDir dir("hook");
    std::vector<uint8_t> rows;
    const auto idx = saved_shape_index(3000, 10, rows);
    ASSERT_TRUE(idx->save_index(dir / "plain.bin"));
    const Bytes want = read_bytes(dir / "plain.bin");
    ASSERT_GT(want.size(), 65536u);  // more than the FIFO holds: the writes wait too
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const size_t descriptors = open_descriptors();
    int calls = 0;
    const auto refuse = [&](const std::function<void()>&) {
        ++calls;
        throw std::runtime_error("interrupted");
    };
    EXPECT_THROW(idx->save_index(fifo, refuse), std::runtime_error);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(open_descriptors(), descriptors);

    calls = 0;
    Bytes got;
    std::thread reader;
    const auto start_reader = [&](const std::function<void()>& call) {
        if (!reader.joinable()) reader = std::thread([&] { got = read_bytes(fifo); });
        ++calls;
        call();
    };
    EXPECT_TRUE(idx->save_index(fifo, start_reader));
    reader.join();
    EXPECT_EQ(got, want);
    EXPECT_GE(calls, 1);  // and once more for each wait for room
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"fifo", "plain.bin"}));
}

TEST(IndexFile, LoadRefusesWhatIsNoRegularFileAtOnce) {
    // A FIFO without a writer used to block the load for ever.
    ScratchDir dir("load_other");
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    LorvaneL2 idx(config_for(QuantMode::INT8));
    for (const std::string& path : {fifo, std::string("/dev/zero"), dir / ""}) {
        EXPECT_FALSE(idx.load_index(path)) << path;
    }
}

namespace {

// Runs in the death-test child: in a mount namespace of its own, mounts a
// tmpfs of `options` on the scratch directory, puts a file "index.bin" there,
// uses up the blocks (a filler file) or the inodes (empty files) and saves
// over the file and to a new path. Exits 0 when both saves returned false, leaving the old
// file whole and no other name behind; 3 when no tmpfs could be mounted.
void saves_on_a_full_file_system(const LorvaneL2& idx, const ScratchDir& scratch, const char* options, bool inodes) {
    const std::string dir = scratch / "";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.c_str(), "tmpfs", 0, options) != 0) {
        std::_Exit(3);
    }
    const Bytes old{'o', 'l', 'd'};
    write_bytes(dir + "/index.bin", old, old.size());
    std::vector<std::string> names{"index.bin"};
    if (inodes) {
        for (int i = 0;; ++i) {
            const std::string name = "empty" + std::to_string(i);
            const int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0) break;
            close(fd);
            names.push_back(name);
        }
    } else {
        const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        const std::vector<char> block(4096, 'x');
        while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
        names.push_back("filler");
    }
    std::sort(names.begin(), names.end());
    if (idx.save_index(dir + "/index.bin")) std::_Exit(4);
    if (idx.save_index(dir + "/fresh.bin")) std::_Exit(5);
    if (read_bytes(dir + "/index.bin") != old) std::_Exit(6);
    std::_Exit(scratch.entries() == names ? 0 : 7);  // the tmpfs's entries, in this namespace
}

}  // namespace

TEST(IndexFileDeathTest, SaveOnAFullFileSystemIsRefusedAndKeepsTheOldFile) {
    // No room for the new file's bytes, or for the new file itself: written
    // in place instead, the old file would most likely be left cut off, so
    // the save is refused and the old file stays whole.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScratchDir dir("full");
    std::vector<uint8_t> rows;
    const auto idx = saved_shape_index(5000, 10, rows);
    struct Case {
        const char* options;
        bool inodes;
    };
    for (const Case& c : {Case{"size=256k", false}, Case{"size=4m,nr_inodes=16", true}}) {
        SCOPED_TRACE(c.options);
        int status = -1;
        const auto refused_or_unmounted = [&status](int s) {
            status = s;
            return WIFEXITED(s) && (WEXITSTATUS(s) == 0 || WEXITSTATUS(s) == 3);
        };
        EXPECT_EXIT(saves_on_a_full_file_system(*idx, dir, c.options, c.inodes), refused_or_unmounted, "")
            << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "no mount namespace or tmpfs allowed here";
    }
    EXPECT_TRUE(dir.entries().empty());
}

TEST(IndexFileDeathTest, SaveOverAMountPointWritesTheMountedFileInPlace) {
    // The rename over a mount point is refused (EBUSY); the save used to fail.
    // The mounted file is written in place, as it was, and keeps its mode and
    // owner; the file under the mount, seen again once the child is gone, is
    // untouched.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScratchDir dir("mount_point");
    std::vector<uint8_t> rows;
    const auto idx = saved_shape_index(300, 9, rows);
    ASSERT_TRUE(idx->save_index(dir / "plain.bin"));
    const Bytes want = read_bytes(dir / "plain.bin");
    const std::string source = dir / "source.bin", path = dir / "index.bin";
    write_bytes(source, Bytes{'o', 'l', 'd'}, 3);
    ASSERT_EQ(chmod(source.c_str(), 0640), 0);
    const uid_t owner = geteuid() == 0 ? 65534 : geteuid();
    ASSERT_EQ(chown(source.c_str(), owner, static_cast<gid_t>(-1)), 0);
    write_bytes(path, Bytes{'u', 'n', 'd', 'e', 'r'}, 5);
    int status = -1;
    const auto saved_or_refused = [&status](int s) {
        status = s;
        return WIFEXITED(s) && (WEXITSTATUS(s) == 0 || WEXITSTATUS(s) == 3);
    };
    EXPECT_EXIT(save_over_bind_mount(*idx, source, path), saved_or_refused, "");
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "no mount namespace or bind mount allowed here";
    EXPECT_EQ(read_bytes(source), want);
    EXPECT_EQ(mode_of(source) & 07777, 0640u);
    EXPECT_EQ(owner_of(source), owner);
    EXPECT_EQ(read_bytes(path), (Bytes{'u', 'n', 'd', 'e', 'r'}));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"index.bin", "plain.bin", "source.bin"}));
}

namespace {

// Runs in the death-test child. Builds, saves and loads on a thread of its
// own, whose OpenMP threads end with it; then, as user nobody under a limit
// of one process, so that no thread can be started, saves, loads and attaches
// rows on this thread. A call that needed a new OpenMP thread would end the
// process (libgomp exits with status 1). Exits 0 when every call returned as
// it does without the limit.
void file_calls_under_thread_limit(const std::string& dir) {
    struct Built {
        std::unique_ptr<LorvaneL2> index;
        std::vector<uint8_t> rows;
    };
    std::vector<Built> built;
    std::thread([&] {
        omp_set_num_threads(4);
        for (QuantMode quant : {QuantMode::INT8, QuantMode::NONE}) {
            Config cfg;
            cfg.quant = quant;
            cfg.n_threads = 4;
            Built b;
            b.rows.resize(2000 * 128);
            std::mt19937 rng(static_cast<uint32_t>(quant) + 11);
            for (uint8_t& v : b.rows) v = static_cast<uint8_t>(rng());
            b.index = std::make_unique<LorvaneL2>(cfg);
            b.index->build(b.rows.data(), 2000);
            const std::string path = dir + "written" + std::to_string(static_cast<int>(quant));
            LorvaneL2 reader(cfg);
            if (!b.index->save_index(path) || !reader.load_index(path)) std::_Exit(4);
            built.push_back(std::move(b));
        }
    }).join();
    omp_set_num_threads(4);
    if (setgid(65534) != 0 || setuid(65534) != 0) std::_Exit(2);
    struct rlimit lim;
    getrlimit(RLIMIT_NPROC, &lim);
    lim.rlim_cur = 1;
    if (setrlimit(RLIMIT_NPROC, &lim) != 0) std::_Exit(2);
    bool ok = true;
    for (const Built& b : built) {
        const int quant = static_cast<int>(b.index->config().quant);
        LorvaneL2 loaded(b.index->config());
        ok = ok && b.index->save_index(dir + "new" + std::to_string(quant));
        ok = ok && loaded.load_index(dir + "written" + std::to_string(quant));
        try {
            loaded.attach_rows_u8(b.rows.data(), 2000);
        } catch (const std::exception&) {
            ok = false;
        }
        const std::vector<float> q(b.rows.begin() + 5 * 128, b.rows.begin() + 6 * 128);
        ok = ok && loaded.search(q.data()).indices == b.index->search(q.data()).indices;
    }
    std::_Exit(ok ? 0 : 1);
}

}  // namespace

TEST(IndexFileDeathTest, SaveLoadAndAttachRunWhereNoThreadCanBeStarted) {
    // The checks of the values a file holds and of the rows attached used to
    // run OpenMP regions, which end the process when libgomp cannot start a
    // thread. Root is not held to the process limit: the calls run as nobody.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScratchDir dir("thread_limit");
    ASSERT_EQ(chmod((dir / "").c_str(), 0777), 0);
    EXPECT_EXIT(file_calls_under_thread_limit(dir / ""), ::testing::ExitedWithCode(0), "");
}

TEST(IndexFile, LoadsBesideSavesReadTheOldFileOrTheNew) {
    // Two indexes of one shape saved in turn to one path while another index
    // loads it: a load used to accept a file half of one and half of the other.
    ScratchDir dir("beside");
    std::vector<uint8_t> rows_a, rows_b;
    const auto a = saved_shape_index(3000, 6, rows_a);
    const auto b = saved_shape_index(3000, 7, rows_b);
    const std::string path = dir / "shared.bin";
    ASSERT_TRUE(a->save_index(path));
    int saved = 0;
    std::thread saver([&] {
        for (int i = 0; i < 30; ++i) saved += (i % 2 ? a : b)->save_index(path);
    });
    const auto same = [](const LorvaneL2& x, const LorvaneL2& y) {
        const size_t n = static_cast<size_t>(x.num_vectors());
        return std::memcmp(I::vn(x), I::vn(y), n * sizeof(float)) == 0 &&
               std::memcmp(I::pr1_i8(x), I::pr1_i8(y), n * 8) == 0 &&
               std::memcmp(I::pr2_i8(x), I::pr2_i8(y), n * 12) == 0 &&
               std::memcmp(I::e2(x), I::e2(y), n * sizeof(float)) == 0;
    };
    LorvaneL2 reader(a->config());
    int refused = 0, mixed = 0;
    for (int i = 0; i < 60; ++i) {
        if (!reader.load_index(path)) {
            ++refused;
        } else if (!same(reader, *a) && !same(reader, *b)) {
            ++mixed;
        }
    }
    saver.join();
    EXPECT_EQ(saved, 30);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"shared.bin"});
}
