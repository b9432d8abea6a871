#pragma once
// The native interface of namespace taskel_lorvane is exported from the shared
// object with default visibility; everything else is built hidden.
#define TL_API __attribute__((visibility("default")))
