// The one way the daemon copies a text into a fixed character array.
#pragma once

#include <cstddef>
#include <cstring>

// Copies `src` (NULL: "") into `field` of `size` bytes (at least 1): at
// most size - 1 bytes, always terminated.  Returns the bytes copied.
inline size_t copyBounded(char* field, size_t size, const char* src) {
  if (src == nullptr) src = "";
  const size_t n = strnlen(src, size - 1);
  std::memcpy(field, src, n);
  field[n] = '\0';
  return n;
}

template <size_t N>
size_t copyBounded(char (&field)[N], const char* src) {
  static_assert(N > 0, "a field holds at least its terminator");
  return copyBounded(field, N, src);
}
