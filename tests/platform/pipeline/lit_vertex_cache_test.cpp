// The lit colour cache's budget: the least recently used entries make room for new ones, and
// nothing a flush is using is evicted by that flush; forgotten contents go at once.
#include <gtest/gtest.h>

#include "d3d9/pipeline/LitVertexCache.h"

namespace {

using softd3d::LitVertexCache;

// A key for vertices of its own buffer contents holding `fraction` of the cache's budget.
LitVertexCache::Key KeyOf(std::uint64_t stamp, double fraction) {
  LitVertexCache::Key k;
  k.stamp = stamp;
  k.count = static_cast<std::size_t>(fraction * LitVertexCache::kMaxBytes /
                                     (softd3d::kLitColorFloats * sizeof(float)));
  k.stride = 36;
  k.state = "lights";
  return k;
}

TEST(LitVertexCache, LeastRecentlyUsedMakeRoomButNotWhatTheFlushUses) {
  LitVertexCache cache;
  // Flush 1 fills two entries of 40% each; flush 2 copies them.
  EXPECT_TRUE(cache.Find(KeyOf(1, 0.4), 1).fill);
  EXPECT_TRUE(cache.Find(KeyOf(2, 0.4), 1).fill);
  cache.Finish(1);
  for (std::uint64_t stamp : {1, 2}) {
    const auto use = cache.Find(KeyOf(stamp, 0.4), 2);
    ASSERT_TRUE(use.colors);
    EXPECT_FALSE(use.fill);
    EXPECT_FALSE(use.pending);
  }
  cache.Finish(2);
  // The geometry comes again under new stamps: the old entries give way.
  EXPECT_TRUE(cache.Find(KeyOf(3, 0.4), 3).fill);
  EXPECT_TRUE(cache.Find(KeyOf(4, 0.4), 3).fill);
  EXPECT_LE(cache.Bytes(), LitVertexCache::kMaxBytes);
  // A third entry of the same flush finds nothing it may evict and is not kept.
  EXPECT_FALSE(cache.Find(KeyOf(5, 0.4), 3).colors);
  // Later draws of the same flush copy what it fills, once it has run.
  const auto later = cache.Find(KeyOf(3, 0.4), 3);
  EXPECT_TRUE(later.colors && later.pending);
  cache.Finish(3);
  // The first geometry again: it was evicted, is lit once more and fits by evicting the rest.
  const auto again = cache.Find(KeyOf(1, 0.4), 4);
  EXPECT_TRUE(again.colors && again.fill);
  EXPECT_LE(cache.Bytes(), LitVertexCache::kMaxBytes);
}

// Forgetting a buffer's contents drops their entries, and only theirs.
TEST(LitVertexCache, ForgottenContentsGoAndOthersStay) {
  LitVertexCache cache;
  LitVertexCache::Key otherRange = KeyOf(1, 0.1);
  otherRange.offset = 36;
  for (const auto& key : {KeyOf(1, 0.1), otherRange, KeyOf(2, 0.1)})
    EXPECT_TRUE(cache.Find(key, 1).fill);
  cache.Finish(1);
  const std::size_t each = cache.Bytes() / 3;
  cache.Forget(1);
  EXPECT_EQ(cache.Bytes(), each);
  cache.Forget(7);  // nothing kept of it
  EXPECT_EQ(cache.Bytes(), each);
  const auto kept = cache.Find(KeyOf(2, 0.1), 2);
  EXPECT_TRUE(kept.colors && !kept.fill);
  EXPECT_TRUE(cache.Find(KeyOf(1, 0.1), 2).fill);
}

}  // namespace
