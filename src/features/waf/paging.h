#pragma once
// The first position of a page of a listing: (page - 1) * size, or the
// largest int64 when that does not fit, which is past the end of any list.

#include <cstdint>
#include <limits>

namespace vq::features::waf {

inline int64_t pageFirst(int64_t page, int64_t size) {
  int64_t first = 0;
  if (__builtin_mul_overflow(page - 1, size, &first)) return std::numeric_limits<int64_t>::max();
  return first;
}

}  // namespace vq::features::waf
