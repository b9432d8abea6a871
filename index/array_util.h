#pragma once
// Replacement of the index's owned arrays: the old array is released and the
// member nulled before the new one is allocated, so a failed allocation never
// leaves a member pointing to released memory.
#include <cstddef>
#include <cstdint>
#include <new>

namespace taskel_lorvane {

template <class T>
void release_array(T*& member) {
    delete[] member;
    member = nullptr;
}

template <class T>
void renew_array(T*& member, int64_t count) {
    release_array(member);
    if (count < 0) throw std::bad_array_new_length();
    member = new T[static_cast<std::size_t>(count)];
}

}  // namespace taskel_lorvane
