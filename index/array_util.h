#pragma once
// The index's owned arrays. They are allocated here and released here only:
// arrays of 2 MiB and more sit on 2 MiB boundaries and are offered to the
// kernel as huge pages, so that the scattered reads of a search (stage-2
// projections of the survivors, residuals, norms) do not miss the TLB on
// every row. The replacement of an array releases the old one and nulls the
// member before the new one is allocated, so a failed allocation never leaves
// a member pointing to released memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace taskel_lorvane {

namespace array_detail {

constexpr std::size_t kHugePage = std::size_t(2) << 20;
constexpr std::size_t kCacheLine = 64;

}  // namespace array_detail

// Offers the whole 2 MiB pages inside [p, p + bytes) to the kernel as huge
// pages: the owned arrays below, and buffers allocated elsewhere (a
// std::vector's) before they are first touched. Advice only.
inline void advise_huge_pages(void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const std::uintptr_t b = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t lo = (b + array_detail::kHugePage - 1) / array_detail::kHugePage * array_detail::kHugePage;
    const std::uintptr_t hi = (b + bytes) / array_detail::kHugePage * array_detail::kHugePage;
    if (hi > lo) (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

namespace array_detail {

inline void* allocate_bytes(std::size_t bytes) {
    if (bytes > SIZE_MAX - kHugePage) throw std::bad_alloc();  // the rounding below must not wrap
    const std::size_t align = bytes >= kHugePage ? kHugePage : kCacheLine;
    const std::size_t rounded = (bytes + align - 1) / align * align;
    void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded);
    if (p == nullptr) throw std::bad_alloc();
    // Advice only: without transparent huge pages the array is simply paged
    // as usual.
    if (align == kHugePage) advise_huge_pages(p, rounded);
    return p;
}

}  // namespace array_detail

// An uninitialised array of count values (count may be 0); throws
// std::bad_array_new_length for a negative or oversized count and
// std::bad_alloc when memory runs out.
template <class T>
T* new_array(int64_t count) {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>,
                  "owned arrays hold plain values");
    if (count < 0 || static_cast<uint64_t>(count) > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(array_detail::allocate_bytes(static_cast<std::size_t>(count) * sizeof(T)));
}

template <class T>
void release_array(T*& member) {
    std::free(member);
    member = nullptr;
}

template <class T>
void renew_array(T*& member, int64_t count) {
    release_array(member);
    member = new_array<T>(count);
}

}  // namespace taskel_lorvane
