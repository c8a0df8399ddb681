// Splitting a frame sequence into shares for render farms: share I of N is one contiguous run
// of the sequence's frames, and the N shares together hold every frame exactly once.
#pragma once

#include <string>
#include <vector>

namespace render3d {

struct Shard {
  int index = 0;  // 0 <= index < count
  int count = 1;
};

// Parses "I/N" with 0 <= I < N <= kMaxShards.
bool ParseShard(const std::string& text, Shard* out);
constexpr int kMaxShards = 1000000;

// The share's part of the frames first, first + step, ... up to last, as a range of its own
// with the same step: frames `first` to `last` (none when last < first). It is worked out, not
// listed, so that a range of millions of frames costs nothing before it starts.
struct FrameRange {
  long first = 0, last = -1;
};
FrameRange ShareOf(int first, int last, int step, const Shard& shard);

// The frames first, first + step, ... up to last that fall in the share. Shares are contiguous
// so that each one renders a single run (motion blur then renders one extra, unwritten frame a
// share instead of one a frame) and their sizes differ by at most one frame. With more shares
// than frames some shares are empty.
std::vector<int> SequenceFrames(int first, int last, int step, const Shard& shard = {});

}  // namespace render3d
