// Rows for an index that has none (a loaded index): borrowed bytes, or float
// rows copied and re-encoded as build_float32 does. Nothing is projected again.
#include <stdexcept>
#include <string>

#include "index/lorvane_l2.h"

namespace taskel_lorvane {

namespace {

void check_attach(bool built, int32_t n, int32_t expected) {
    if (!built) throw std::invalid_argument("attach_rows: the index is not built");
    if (n != expected) {
        throw std::invalid_argument("attach_rows: expected " + std::to_string(expected) + " rows, got " +
                                    std::to_string(n));
    }
}

}  // namespace

void LorvaneL2::attach_rows_u8(const uint8_t* rows, int32_t n) {
    check_attach(built_, n, n_);
    ++data_version_;
    // A float copy would describe other rows than these.
    drop_float_copy();
    rows_u8_ = rows;
}

void LorvaneL2::attach_rows_f32(const float* rows, int32_t n) {
    check_attach(built_, n, n_);
    ++data_version_;
    encode_float_rows(rows, n);
    rows_u8_ = owned_u8_;
}

}  // namespace taskel_lorvane
