// Safe walking of the host's scene arrays.
#pragma once

#include <cstdint>

namespace r3d {

// The number of records a loop may visit: a negative count or a missing array is walked as
// empty, never as a huge unsigned count.
template <typename T>
inline int RecordCount(std::int32_t count, const T* records) {
  return count > 0 && records != nullptr ? count : 0;
}

}  // namespace r3d
