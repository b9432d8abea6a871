// Placeholders until the build and search land.
#include <stdexcept>

#include "index/lorvane_l2.h"

namespace taskel_lorvane {

// Throws std::logic_error on every call, so a build request fails loudly instead of leaving an
// empty index.
void LorvaneL2::build(const uint8_t*, int32_t) { throw std::logic_error("build: not implemented"); }
void LorvaneL2::build_float32(const float*, int32_t) { throw std::logic_error("build_float32: not implemented"); }
// Accepts both pointers and ignores them.
void LorvaneL2::set_basis(const float*, const float*) {}
void LorvaneL2::attach_rows_u8(const uint8_t*, int32_t) { throw std::logic_error("attach_rows: not implemented"); }
void LorvaneL2::attach_rows_f32(const float*, int32_t) { throw std::logic_error("attach_rows: not implemented"); }
// Returns 0.0f whatever the rows, query or scale arguments are; exact_score below does the same.
float LorvaneL2::ub_raw(int32_t, int32_t, const float*, float, float) const { return 0.0f; }
float LorvaneL2::exact_score(int32_t, const float*) const { return 0.0f; }
// Returns a default-constructed SearchResult for any query, hint list or flag.
SearchResult LorvaneL2::search(const float*, const std::vector<float>&, bool) const { return SearchResult(); }
// The shorter overloads forward with the flag set to true; the one-argument form passes an empty
// hint list.
SearchResult LorvaneL2::search(const float* q, const std::vector<float>& h) const { return search(q, h, true); }
SearchResult LorvaneL2::search(const float* q) const { return search(q, {}, true); }
SearchResult LorvaneL2::search_exact(const float*, const std::vector<float>&) const { return SearchResult(); }
SearchResult LorvaneL2::search_exact(const float* q) const { return search_exact(q, {}); }
// Returns an empty id vector regardless of the batch size or k.
std::vector<int32_t> LorvaneL2::search_batch(const float*, int32_t, int32_t) const { return {}; }

}  // namespace taskel_lorvane
