// libFuzzer harness: the index file loader. The first input byte picks the
// loading index's storage form; the rest is the file. Whatever loads is given
// rows and searched.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/lorvane_l2.h"
#include "tests/cpp/internals.h"

using namespace taskel_lorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const std::string path = "/tmp/taskel_fuzz_index_" + std::to_string(getpid()) + ".bin";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);

    Config cfg;
    cfg.dim = 8;
    cfg.stage1_dim = 4;
    cfg.stage2_dim = 5;
    cfg.quant = (data[0] & 1) ? QuantMode::NONE : QuantMode::INT8;
    cfg.scan_int8 = (data[0] & 2) != 0;
    cfg.metric = (data[0] & 4) ? Metric::L2 : Metric::COSINE;
    cfg.early_exit = (data[0] & 8) != 0;
    cfg.postfilter = (data[0] & 16) == 0;
    cfg.n_threads = 1;
    LorvaneL2 idx(cfg);
    if (!idx.load_index(path)) return 0;

    const int32_t n = idx.num_vectors();
    const int32_t dim = idx.dim();
    std::vector<uint8_t> rows(static_cast<size_t>(n) * static_cast<size_t>(dim));
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(i * 131u + 7u);
    try {
        idx.attach_rows_u8(rows.data(), n);
    } catch (const std::invalid_argument&) {
        // Rows whose norms are not the file's are refused; the searches below
        // still run over whatever arrays the file gave.
        LorvaneL2Internals::give_rows(idx, rows.data());
    }
    std::vector<float> q(static_cast<size_t>(dim));
    for (int32_t j = 0; j < dim; ++j) q[j] = static_cast<float>((j * 37) % 255);
    SearchResult r = idx.search(q.data(), {}, true);
    for (int32_t id : r.indices) {
        if (id < 0 || id >= n) __builtin_trap();
    }
    idx.search_exact(q.data());
    idx.search_with_commitment(q.data(), 10, 8);
    idx.audit_json(q.data(), 10, 8);
    return 0;
}
