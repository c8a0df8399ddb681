/*
 * Parses a share written as text and works out by arithmetic which run of a frame sequence it
 * covers; the frame list is built from that range.
 */
#include "Shard.h"

#include <cerrno>
#include <cstdlib>

namespace render3d {

namespace {

bool ParseCount(const std::string& s, long lo, long hi, int* out) {
  // strtol would accept leading spaces or a sign, so a digit must come first.
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

bool ParseShard(const std::string& text, Shard* out) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  Shard s;
  // The count is parsed first because it bounds the index: "3/3" fails, since 3 exceeds 2.
  if (!ParseCount(text.substr(slash + 1), 1, kMaxShards, &s.count) ||
      !ParseCount(text.substr(0, slash), 0, s.count - 1, &s.index)) {
    return false;
  }
  *out = s;
  return true;
}

FrameRange ShareOf(int first, int last, int step, const Shard& shard) {
  if (last < first || step < 1 || shard.count < 1 || shard.index < 0 ||
      shard.index >= shard.count) {
    return {};
  }
  const long long total = (static_cast<long long>(last) - first) / step + 1;
  // Share i holds the positions [i * total / count, (i + 1) * total / count).
  const long long begin = shard.index * total / shard.count;
  // This equals the next share's begin, so no frame is lost or doubled: 10 frames in 3 shares give
  // [0, 3), [3, 6), [6, 10).
  const long long end = (shard.index + 1LL) * total / shard.count;
  if (end <= begin) return {};
  return {static_cast<long>(first + begin * step), static_cast<long>(first + (end - 1) * step)};
}

std::vector<int> SequenceFrames(int first, int last, int step, const Shard& shard) {
  const FrameRange share = ShareOf(first, last, step, shard);
  std::vector<int> frames;
  // An empty share's range, 0 to -1, skips the loop.
  for (long f = share.first; f <= share.last; f += step) frames.push_back(static_cast<int>(f));
  return frames;
}

}  // namespace render3d
