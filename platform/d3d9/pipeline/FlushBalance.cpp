// Tile-cost balancing: which worker runs which tiles, and in what order, from the times the
// tiles took in the last flush of the same kind. It decides only where and when a tile runs,
// never what it does, so pictures are the same whatever it decides.
#include <algorithm>

#include "FlushStages.h"

namespace softd3d {

// A flush's kind is its grid and its numbers of commands and primitives: the flushes of a frame
// may differ (one may end where the queue filled), and every frame repeats them. Found before
// set-up: one seen before says on which worker each item's tiles ran. Relies on: the grid is
// found and plan.totalPrimitives summed.
void TileQueue::FindFlushKind(FlushPlan& plan) {
  plan.kind = nullptr;
  for (TileTimes& k : tileTimes_)
    if (k.tilesX == plan.grid.tilesX && k.tilesY == plan.grid.tilesY &&
        k.commands == commands_.size() && k.primitives == plan.totalPrimitives)
      plan.kind = &k;
  plan.repeated = plan.kind != nullptr;
}

// Each worker's part is a band of tiles of about equal cost, the busiest first so that no
// long tile starts last (thieves take the least busy from the back). A tile's cost is its
// time in the last flush of this kind, which the next frame repeats closely (the number of
// its entries says little of its pixels); without one, its entries (`cost`). The bands then
// move little from one frame to the next, so a tile mostly runs on the thread whose cache holds
// its pixels, and little is left to steal: a stolen tile's pixels are in another core's cache.
// Also records, for the next flush of the kind, which worker's band held most of each item's
// entries. Relies on: plan.parts is the pool's worker count for the whole flush.
void TileQueue::BalanceTiles(FlushPlan& plan, const std::vector<std::uint32_t>& cost) {
  const std::size_t tileCount = plan.grid.Count(), itemCount = plan.itemCount;
  const unsigned parts = plan.parts;
  std::vector<float> tileCost(tileCount);
  for (std::size_t t = 0; t < tileCount; ++t)
    tileCost[t] = plan.repeated ? plan.kind->times[t] : static_cast<float>(cost[t]) + 1.0f;
  if (!plan.repeated) {
    if (tileTimes_.size() < kTimedKinds) {
      plan.kind = &tileTimes_.emplace_back();
    } else {
      plan.kind = &*std::min_element(
          tileTimes_.begin(), tileTimes_.end(),
          [](const auto& a, const auto& b) { return a.lastFlush < b.lastFlush; });
    }
    *plan.kind = {
        plan.grid.tilesX, plan.grid.tilesY, commands_.size(), plan.totalPrimitives, 0, {}, {}, 0};
    plan.kind->times.resize(tileCount);
  }
  TileTimes& kind = *plan.kind;
  kind.lastFlush = flushes_;
  std::vector<std::size_t>& partBegin = plan.partBegin;
  partBegin.assign(parts + 1, tileCount);
  {
    double total = 0.0;
    for (float c : tileCost) total += c;
    double before = 0.0;
    unsigned part = 0;
    for (std::size_t t = 0; t < tileCount; ++t) {
      // Tile t opens every part whose share of the cost starts before its middle.
      while (part < parts && before + 0.5 * tileCost[t] >= total * part / parts)
        partBegin[part++] = t;
      before += tileCost[t];
    }
    partBegin[0] = 0;
  }
  std::vector<std::uint32_t>& order = plan.order;
  order.resize(tileCount);
  for (std::size_t t = 0; t < tileCount; ++t) order[t] = static_cast<std::uint32_t>(t);
  for (unsigned w = 0; w < parts; ++w)
    std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(partBegin[w]),
                     order.begin() + static_cast<std::ptrdiff_t>(partBegin[w + 1]),
                     [&](std::uint32_t a, std::uint32_t b) { return tileCost[a] > tileCost[b]; });
  if (parts <= 1) return;
  std::vector<std::uint32_t> tileWorker(tileCount);
  for (unsigned w = 0; w < parts; ++w)
    for (std::size_t slot = partBegin[w]; slot < partBegin[w + 1]; ++slot)
      tileWorker[order[slot]] = w;
  kind.itemWorker.resize(itemCount);
  kind.itemWorkers = parts;
  std::vector<std::uint32_t> entriesOf(parts);  // an item's entries in each worker's band
  for (std::size_t i = 0; i < itemCount; ++i) {
    const Item& item = *items_[i];
    std::fill(entriesOf.begin(), entriesOf.end(), 0u);
    for (std::uint32_t t : item.tiles)
      entriesOf[tileWorker[t]] += item.tileStart[t + 1] - item.tileStart[t];
    kind.itemWorker[i] = static_cast<std::uint32_t>(
        std::max_element(entriesOf.begin(), entriesOf.end()) - entriesOf.begin());
  }
}

}  // namespace softd3d
