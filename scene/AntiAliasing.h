// The anti-aliasing sample table: per level, how many passes a frame takes and the sub-pixel
// jitter of each pass.
#pragma once

#include <cstdint>

namespace r3d {

constexpr std::int32_t kMaxAntiAliasLevel = 4;

struct JitterOffset {
  float x;  // pixels
  float y;
};

// Pass count of a level: 1, 2, 4, 8, 16 for levels 0 to 4. Negative levels count as 0 and
// levels above the limit as the limit, so no level reads outside the table.
std::uint32_t AntiAliasPassCount(std::int32_t level);
// Offset of pass `pass` of a level (same level rules); a pass beyond the count gives (0, 0).
JitterOffset AntiAliasOffset(std::int32_t level, std::uint32_t pass);

}  // namespace r3d
