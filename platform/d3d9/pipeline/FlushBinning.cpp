// Binning: the tile grid of a flush, each item's primitives sorted into the tiles they can
// cover, and each tile's list of the items with work in it.
#include <algorithm>

#include "FlushStages.h"

namespace softd3d {
namespace {

// Whether triangle `t` can cover any pixel of the tile at (tx, ty).
bool TouchesTile(const SetupTriangle& t, int tx, int ty) {
  if (t.hasCoverage) {
    // Exact, and from the record's first fields: the bounds' columns and rows in the tile.
    constexpr std::uint64_t kBytes = 0x0101010101010101ull;
    const int x0 = std::max(t.minX, tx << kTileShift) - t.minX;
    const int x1 = std::min(t.maxX, ((tx + 1) << kTileShift) - 1) - t.minX;
    const int y0 = std::max(t.minY, ty << kTileShift) - t.minY;
    const int y1 = std::min(t.maxY, ((ty + 1) << kTileShift) - 1) - t.minY;
    const std::uint64_t columns = ((0xFFu >> (7 - (x1 - x0))) << x0) * kBytes;
    const std::uint64_t rows =
        (~std::uint64_t{0} >> (8 * (7 - y1))) & (~std::uint64_t{0} << (8 * y0));
    return (t.coverage & columns & rows) != 0;
  }
  const std::int64_t x = tx << kTileShift, y = ty << kTileShift;
  const std::int64_t span = kTileSize - 1;
  for (int k = 0; k < 3; ++k) {
    const std::int64_t e = t.a[k] * x + t.b[k] * y + t.c[k];
    const std::int64_t hi =
        e + std::max<std::int64_t>(0, span * t.a[k]) + std::max<std::int64_t>(0, span * t.b[k]);
    if (hi < 0) return false;
  }
  return true;
}

int ClampTile(int v, int n) { return std::max(0, std::min(v >> kTileShift, n - 1)); }

// Visits the tiles of [tx0, tx1] x [ty0, ty1] that triangle `t` can cover.
template <typename Visit>
void ForEachTriangleTile(const SetupTriangle& t, int tx0, int tx1, int ty0, int ty1, const Grid& g,
                         Visit&& visit) {
  const bool test = t.hasCoverage ? tx1 > tx0 || ty1 > ty0 : tx1 > tx0 && ty1 > ty0;
  for (int ty = ty0; ty <= ty1; ++ty)
    for (int tx = tx0; tx <= tx1; ++tx)
      if (!test || TouchesTile(t, tx, ty)) visit(static_cast<std::size_t>(ty) * g.tilesX + tx);
}

template <typename Visit>
void ForEachRectTile(const SetupRect& r, const Grid& g, Visit&& visit) {
  if (r.x0 >= r.x1 || r.y0 >= r.y1) return;
  const int tx0 = ClampTile(r.x0, g.tilesX), tx1 = ClampTile(r.x1 - 1, g.tilesX);
  const int ty0 = ClampTile(r.y0, g.tilesY), ty1 = ClampTile(r.y1 - 1, g.tilesY);
  for (int ty = ty0; ty <= ty1; ++ty)
    for (int tx = tx0; tx <= tx1; ++tx) visit(static_cast<std::size_t>(ty) * g.tilesX + tx);
}

}  // namespace

// The grid covers the largest target or depth surface any command writes. Relies on: every
// command writes only inside its own surfaces, so tiles beyond a smaller surface get nothing
// from its commands (their rectangles are clipped to the surface where they run).
void TileQueue::FindGrid(FlushPlan& plan) const {
  int maxW = 0, maxH = 0;
  for (const Command& c : commands_) {
    const PixelImage* target = c.draw     ? &c.draw->state->target
                               : c.isCopy ? &c.copy.destination
                                          : &c.clear.target;
    const PixelImage* depth = c.draw ? &c.draw->state->depth : &c.clear.depth;
    maxW = std::max({maxW, static_cast<int>(target->width), static_cast<int>(depth->width)});
    maxH = std::max({maxH, static_cast<int>(target->height), static_cast<int>(depth->height)});
  }
  plan.grid.tilesX = (maxW + kTileSize - 1) >> kTileShift;
  plan.grid.tilesY = (maxH + kTileSize - 1) >> kTileShift;
}

// A counting sort: the second pass places the triangles of one tile (most small ones) without
// finding it again. Neighbouring triangles mostly share a tile, so both passes count a run of
// them in a register: incrementing the tile's counter in memory for each would make every
// increment wait for the one before it. Relies on: set-up bounds lie inside the clip rectangle
// (ClampTile only guards the grid's edge); a tile may get a triangle that covers none of its
// pixels (the edge test is conservative for large triangles) but never miss one that does.
void BinByTile(const SetupOutput& s, const Grid& g, std::vector<std::uint32_t>& start,
               std::vector<std::uint32_t>& entries, std::vector<std::uint32_t>& tiles) {
  constexpr std::uint32_t kManyTiles = 0xFFFFFFFFu;
  // Scratch that stays with the thread: an item holds at most a bounded number of primitives.
  thread_local std::vector<std::uint32_t> oneTile, fill;
  const std::size_t tileCount = g.Count();
  start.assign(tileCount + 1, 0);
  entries.clear();
  tiles.clear();
  // The tiles with entries lie in [lo, hi]; the loops over tiles below keep to them.
  std::size_t lo = tileCount, hi = 0;
  auto count = [&](std::size_t tile, std::uint32_t n) {
    start[tile + 1] += n;
    lo = std::min(lo, tile);
    hi = std::max(hi, tile);
  };
  const std::size_t n = s.triangles.size();
  oneTile.resize(n);
  std::size_t runTile = 0;
  std::uint32_t run = 0;  // triangles in runTile alone, not yet counted
  for (std::size_t i = 0; i < n; ++i) {
    const SetupTriangle& t = s.triangles[i];
    const int tx0 = ClampTile(t.minX, g.tilesX), tx1 = ClampTile(t.maxX, g.tilesX);
    const int ty0 = ClampTile(t.minY, g.tilesY), ty1 = ClampTile(t.maxY, g.tilesY);
    if (tx0 == tx1 && ty0 == ty1) {
      const std::size_t tile = static_cast<std::size_t>(ty0) * g.tilesX + tx0;
      oneTile[i] = static_cast<std::uint32_t>(tile);
      if (tile != runTile) {
        if (run != 0) count(runTile, run);
        runTile = tile;
        run = 0;
      }
      ++run;
    } else {
      oneTile[i] = kManyTiles;
      ForEachTriangleTile(t, tx0, tx1, ty0, ty1, g, [&](std::size_t tile) { count(tile, 1); });
    }
  }
  if (run != 0) count(runTile, run);
  for (const SetupRect& r : s.rects)
    ForEachRectTile(r, g, [&](std::size_t tile) { count(tile, 1); });
  if (lo > hi) return;  // no entries: every start is 0
  for (std::size_t t = lo; t <= hi; ++t) {
    if (start[t + 1] != 0) tiles.push_back(static_cast<std::uint32_t>(t));
    start[t + 1] += start[t];
  }
  const std::uint32_t total = start[hi + 1];
  std::fill(start.begin() + static_cast<std::ptrdiff_t>(hi + 2), start.end(), total);
  entries.resize(total);
  fill.resize(tileCount);
  std::copy(start.begin() + static_cast<std::ptrdiff_t>(lo),
            start.begin() + static_cast<std::ptrdiff_t>(hi + 1),
            fill.begin() + static_cast<std::ptrdiff_t>(lo));
  // The run's tile and where its next entry goes; fill[runTile] is stale meanwhile.
  runTile = kManyTiles;
  std::uint32_t next = 0;
  auto endRun = [&] {
    if (runTile != kManyTiles) fill[runTile] = next;
    runTile = kManyTiles;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const auto entry = static_cast<std::uint32_t>(i);
    if (oneTile[i] != kManyTiles) {
      if (oneTile[i] != runTile) {
        endRun();
        runTile = oneTile[i];
        next = fill[runTile];
      }
      entries[next++] = entry;
      continue;
    }
    endRun();
    const SetupTriangle& t = s.triangles[i];
    ForEachTriangleTile(t, ClampTile(t.minX, g.tilesX), ClampTile(t.maxX, g.tilesX),
                        ClampTile(t.minY, g.tilesY), ClampTile(t.maxY, g.tilesY), g,
                        [&](std::size_t tile) { entries[fill[tile]++] = entry; });
  }
  endRun();
  for (std::size_t i = 0; i < s.rects.size(); ++i) {
    const std::uint32_t entry = kRectBit | static_cast<std::uint32_t>(i);
    ForEachRectTile(s.rects[i], g, [&](std::size_t tile) { entries[fill[tile]++] = entry; });
  }
}

// Lists, for each tile, the items with work in it, in item order (clears and copies are in
// every tile), and returns each tile's count of entries: a flush of many small draws would
// otherwise look at every draw in every tile. Relies on: every item is set up and binned.
std::vector<std::uint32_t> TileQueue::ListTileItems(const FlushPlan& plan) {
  const std::size_t tileCount = plan.grid.Count(), itemCount = plan.itemCount;
  std::vector<std::uint32_t> cost(tileCount, 0);
  tileItemStart_.assign(tileCount + 1, 0);
  auto forEachItemTile = [&](auto&& visit) {
    for (std::size_t i = 0; i < itemCount; ++i) {
      const Item& item = *items_[i];
      if (commands_[item.command].draw) {
        for (std::uint32_t t : item.tiles) visit(t, i);
      } else {
        for (std::size_t t = 0; t < tileCount; ++t) visit(t, i);
      }
    }
  };
  forEachItemTile([&](std::size_t t, std::size_t i) {
    ++tileItemStart_[t + 1];
    const Item& item = *items_[i];
    cost[t] += item.tileStart[t + 1] - item.tileStart[t];
  });
  for (std::size_t t = 0; t < tileCount; ++t) tileItemStart_[t + 1] += tileItemStart_[t];
  tileItems_.resize(tileItemStart_[tileCount]);
  std::vector<std::uint32_t> fill(tileItemStart_.begin(), tileItemStart_.end() - 1);
  forEachItemTile(
      [&](std::size_t t, std::size_t i) { tileItems_[fill[t]++] = static_cast<std::uint32_t>(i); });
  return cost;
}

}  // namespace softd3d
