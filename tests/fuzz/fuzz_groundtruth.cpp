// libFuzzer harness: the ground-truth reader. The first four bytes give
// n_queries; the rest is the file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "audit/audit_records.h"

using namespace taskel_lorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    int32_t n_queries;
    std::memcpy(&n_queries, data, 4);
    static const std::string path = "/tmp/taskel_fuzz_gt_" + std::to_string(getpid()) + ".bin";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data + 4, 1, size - 4, f);
    std::fclose(f);
    try {
        auto lists = read_bigann_groundtruth(path, n_queries);
        size_t total = 0;
        for (const auto& l : lists) total += l.size();
        // Every id came from the file: never more than it holds.
        if (total * 4 > size) __builtin_trap();
    } catch (const std::length_error&) {
        // negative counts in the header
    }
    return 0;
}
