#pragma once
// A scratch array that lives on the stack up to N elements and on the heap
// beyond, so per-query and per-row buffers need no allocation in the common case
// while every stage size the index can hold still fits.
#include <cstddef>
#include <memory>

namespace taskel_lorvane {

template <class T, std::size_t N = 256>
class SmallBuffer {
  public:
    explicit SmallBuffer(std::size_t n) : size_(n) {
        if (n > N) {
            heap_.reset(new T[n]);
            data_ = heap_.get();
        } else {
            data_ = stack_;
        }
    }
    SmallBuffer(const SmallBuffer&) = delete;
    SmallBuffer& operator=(const SmallBuffer&) = delete;

    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    std::size_t size() const { return size_; }

  private:
    alignas(64) T stack_[N];
    std::unique_ptr<T[]> heap_;
    T* data_;
    std::size_t size_;
};

}  // namespace taskel_lorvane
