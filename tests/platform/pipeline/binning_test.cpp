// Binning of set-up primitives by tile: each tile's entries, their order and the tile list.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "d3d9/pipeline/FlushStages.h"

namespace {

using softd3d::kRectBit;
using softd3d::kTileSize;

struct Bins {
  std::vector<std::uint32_t> start, entries, tiles;
};

Bins Bin(const softd3d::SetupOutput& s, const softd3d::Grid& g) {
  Bins b;
  softd3d::BinByTile(s, g, b.start, b.entries, b.tiles);
  return b;
}

// A triangle record with pixel bounds [x0, x1] x [y0, y1] whose edges hold every pixel.
softd3d::SetupTriangle Triangle(int x0, int y0, int x1, int y1) {
  softd3d::SetupTriangle t{};
  t.minX = x0;
  t.minY = y0;
  t.maxX = x1;
  t.maxY = y1;
  t.hasCoverage = false;
  return t;
}

// The bins of all primitives, built from the bins of each one alone: a tile's entries are the
// primitives it gets in submission order, triangles before rectangles.
Bins BinOneByOne(const softd3d::SetupOutput& s, const softd3d::Grid& g) {
  std::vector<std::vector<std::uint32_t>> perTile(g.Count());
  auto add = [&](const softd3d::SetupOutput& one, std::uint32_t entry) {
    const Bins b = Bin(one, g);
    for (std::uint32_t t : b.tiles) perTile[t].push_back(entry);
  };
  for (std::size_t i = 0; i < s.triangles.size(); ++i) {
    softd3d::SetupOutput one;
    one.triangles.push_back(s.triangles[i]);
    add(one, static_cast<std::uint32_t>(i));
  }
  for (std::size_t i = 0; i < s.rects.size(); ++i) {
    softd3d::SetupOutput one;
    one.rects.push_back(s.rects[i]);
    add(one, kRectBit | static_cast<std::uint32_t>(i));
  }
  Bins b;
  b.start.push_back(0);
  for (std::size_t t = 0; t < perTile.size(); ++t) {
    if (!perTile[t].empty()) b.tiles.push_back(static_cast<std::uint32_t>(t));
    b.entries.insert(b.entries.end(), perTile[t].begin(), perTile[t].end());
    b.start.push_back(static_cast<std::uint32_t>(b.entries.size()));
  }
  return b;
}

TEST(BinByTileTest, RunsOfOneTileAndLargePrimitivesKeepSubmissionOrder) {
  const softd3d::Grid g{5, 4};
  std::mt19937 random(7);
  auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  softd3d::SetupOutput s;
  // Runs of small triangles in one tile, runs that come back to a tile seen before, triangles
  // across tile edges and over many tiles, in between.
  for (int run = 0; run < 60; ++run) {
    const int tx = below(g.tilesX), ty = below(g.tilesY), length = 1 + below(12);
    for (int k = 0; k < length; ++k) {
      const int x = tx * kTileSize + below(kTileSize - 4),
                y = ty * kTileSize + below(kTileSize - 4);
      s.triangles.push_back(Triangle(x, y, x + below(4), y + below(4)));
    }
    if (below(3) == 0) {
      const int x = below(g.tilesX * kTileSize - 80), y = below(g.tilesY * kTileSize - 80);
      s.triangles.push_back(Triangle(x, y, x + 10 + below(70), y + 10 + below(70)));
    }
  }
  s.rects.push_back({0, 0, 5 * kTileSize, 4 * kTileSize, 0, 0, 0, false});
  s.rects.push_back({70, 10, 140, 20, 0, 0, 0, false});
  s.rects.push_back({30, 30, 30, 90, 0, 0, 0, false});  // empty

  const Bins b = Bin(s, g), expected = BinOneByOne(s, g);
  EXPECT_EQ(b.start, expected.start);
  EXPECT_EQ(b.entries, expected.entries);
  EXPECT_EQ(b.tiles, expected.tiles);
}

TEST(BinByTileTest, BinsOfAnItemWithoutEntriesAreEmptyAndReuseLeavesNothingBehind) {
  const softd3d::Grid g{3, 2};
  softd3d::SetupOutput s;
  s.triangles.push_back(Triangle(5, 5, 6, 6));
  s.triangles.push_back(Triangle(150, 70, 180, 100));
  Bins b = Bin(s, g);
  EXPECT_EQ(b.tiles, (std::vector<std::uint32_t>{0, 5}));
  EXPECT_EQ(b.start, (std::vector<std::uint32_t>{0, 1, 1, 1, 1, 1, 2}));

  // The same vectors again, for an item with nothing to bin.
  softd3d::SetupOutput none;
  softd3d::BinByTile(none, g, b.start, b.entries, b.tiles);
  EXPECT_TRUE(b.entries.empty());
  EXPECT_TRUE(b.tiles.empty());
  EXPECT_EQ(b.start, std::vector<std::uint32_t>(g.Count() + 1, 0));
}

}  // namespace
