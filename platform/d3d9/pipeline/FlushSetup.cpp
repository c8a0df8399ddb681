// The set-up stage of a flush: the items (pieces of a fixed number of one draw's primitives, or
// one clear or copy), each assembling its primitives into triangles, setting them up and
// binning them by tile.
#include <algorithm>

#include "FlushStages.h"
#include "VertexProcessing.h"

namespace softd3d {

void AssembleAndSetUp(const DrawJob& job, const float* base, const ProjectedVertex* projectedBase,
                      std::size_t first, std::size_t end, SetupOutput& out) {
  const RasterState& rs = job.state->raster;
  const unsigned floats = VertexOutputFloats(rs.varyings);
  // The place of corner i in the processed (and projected) arrays.
  const bool indexed = job.Indexed();
  auto slot = [&](std::size_t i) -> std::size_t { return indexed ? job.Index(i) : i; };
  auto vertex = [&](std::size_t i) -> const float* { return base + slot(i) * floats; };
  if (job.primitiveCount == 2 && first == 0 && rs.pretransformed && PipelineFastPaths()) {
    const float* v[6];
    for (int t = 0; t < 2; ++t) {
      for (int k = 0; k < 3; ++k) {
        std::size_t i;
        if (job.type == D3DPT_TRIANGLELIST) {
          i = 3 * t + k;
        } else if (job.type == D3DPT_TRIANGLESTRIP) {
          static constexpr int kOdd[3] = {0, 2, 1};
          i = static_cast<std::size_t>(t + (t == 0 ? k : kOdd[k]));
        } else {
          static constexpr int kFan[3] = {1, 2, 0};
          const int f = kFan[k];
          i = f == 0 ? 0 : static_cast<std::size_t>(t + f);
        }
        v[3 * t + k] = vertex(i);
      }
    }
    if (SetupRectFromTriangles(rs, v, out)) return;
  }
  const bool projected = projectedBase != nullptr;
  if (projected && job.type == D3DPT_TRIANGLELIST && PipelineFastPaths() &&
      job.vertexCount < (std::size_t{1} << 26)) {
    // A few dozen triangles' vertex slots at a time, for the list form of set-up.
    constexpr std::size_t kChunk = 64;
    std::uint32_t slots[3 * kChunk];
    for (std::size_t p = first; p < end; p += kChunk) {
      const std::size_t n = std::min(kChunk, end - p);
      job.Slots(3 * p, 3 * n, slots);
      SetupTriangleList(rs, base, projectedBase, slots, n, out);
    }
    return;
  }
  for (std::size_t p = first; p < end; ++p) {
    std::size_t i0, i1, i2;
    if (job.type == D3DPT_TRIANGLELIST) {
      i0 = 3 * p, i1 = 3 * p + 1, i2 = 3 * p + 2;
    } else if (job.type == D3DPT_TRIANGLESTRIP) {
      // Odd triangles swap their last two vertices: one winding, first vertex provoking.
      i0 = p;
      i1 = p % 2 == 0 ? p + 1 : p + 2;
      i2 = p % 2 == 0 ? p + 2 : p + 1;
    } else {  // fan: the provoking vertex is p + 1
      i0 = p + 1, i1 = p + 2, i2 = 0;
    }
    // Each index read once, for the processed and the projected vertex.
    const std::size_t s0 = slot(i0), s1 = slot(i1), s2 = slot(i2);
    const float *v0 = base + s0 * floats, *v1 = base + s1 * floats, *v2 = base + s2 * floats;
    if (projected) {
      const ProjectedVertex* pv[3] = {&projectedBase[s0], &projectedBase[s1], &projectedBase[s2]};
      SetupTriangleFromVertices(rs, v0, v1, v2, out, pv);
    } else {
      SetupTriangleFromVertices(rs, v0, v1, v2, out);
    }
  }
}

// Cuts every command into items of plan.primitiveGrain primitives (a clear or a copy is one
// item). Relies on: the grain depends only on what the flush holds, so the items, and with
// them the order of every tile's entries, are the same whatever the worker count.
void TileQueue::LayOutItems(FlushPlan& plan) {
  std::size_t itemCount = 0;
  for (std::size_t ci = 0; ci < commands_.size(); ++ci) {
    const Command& c = commands_[ci];
    const std::size_t prims = c.draw ? c.draw->primitiveCount : 1;
    const bool later = SetsUpLater(c.draw.get());
    for (std::size_t b = 0; b < prims; b += plan.primitiveGrain) {
      if (later) plan.laterItems.push_back(static_cast<std::uint32_t>(itemCount));
      if (itemCount == items_.size()) items_.push_back(std::make_unique<Item>());
      Item& item = *items_[itemCount++];
      item.command = ci;
      item.firstPrimitive = b;
      item.endPrimitive = std::min(prims, b + plan.primitiveGrain);
    }
  }
  plan.itemCount = itemCount;
}

// Sets up and bins one item on `worker`. Relies on: the vertex phase has run (or, fused, the
// item runs its draw's whole vertex work into its worker's own arrays, which no other item
// uses meanwhile: one item at a time per worker); the item writes only its own records.
void TileQueue::SetUpItem(const FlushPlan& plan, Item& item, unsigned worker) {
  const Command& c = commands_[item.command];
  item.setup.Clear();
  if (c.draw && c.draw->fused) {
    const DrawJob& job = *c.draw;
    FusedResults& results = *fusedResults_[worker];
    const std::size_t floats = job.vertexCount * VertexOutputFloats(job.state->raster.varyings);
    if (results.processed.size() < floats) results.processed.resize(floats);
    ProjectedVertex* projected = nullptr;
    if (Projects(job)) {
      if (results.projected.size() < job.vertexCount) results.projected.resize(job.vertexCount);
      projected = results.projected.data();
    }
    ProcessVertexRange(job, 0, job.vertexCount, results.processed.data(), projected);
    AssembleAndSetUp(job, results.processed.data(), projected, item.firstPrimitive,
                     item.endPrimitive, item.setup);
  } else if (c.draw) {
    AssembleAndSetUp(*c.draw, c.draw->processed, c.draw->projected, item.firstPrimitive,
                     item.endPrimitive, item.setup);
  }
  BinByTile(item.setup, plan.grid, item.tileStart, item.entries, item.tiles);
}

// Sets up every item: first all but plan.laterItems, then those. Relies on: the pool having
// plan.parts workers, each with its own fused results; a repeated flush's kind says where each
// item's tiles ran last time, which decides only which thread sets the item up.
void TileQueue::RunSetUp(const FlushPlan& plan) {
  WorkerPool& pool = WorkerPool::Instance();
  while (fusedResults_.size() < plan.parts)
    fusedResults_.push_back(std::make_unique<FusedResults>());
  const unsigned parts = plan.parts;
  const std::size_t itemCount = plan.itemCount;
  const TileTimes* kind = plan.kind;
  auto setUpFirst = [&](std::size_t i, unsigned worker) {
    Item& item = *items_[i];
    if (!SetsUpLater(commands_[item.command].draw.get())) SetUpItem(plan, item, worker);
  };
  if (plan.repeated && parts > 1 && kind->itemWorkers == parts &&
      kind->itemWorker.size() == itemCount) {
    // Each worker's part is the items whose entries lay mostly in its band of tiles last time:
    // their records and bins go into memory that its own tiles read last, where another
    // worker would first have to take the lines from that cache. A worker done with its part
    // still takes the others'.
    std::vector<std::size_t> begin(parts + 1, 0);
    for (std::uint32_t w : kind->itemWorker) ++begin[w + 1];
    for (unsigned w = 0; w < parts; ++w) begin[w + 1] += begin[w];
    std::vector<std::uint32_t> order(itemCount);
    {
      std::vector<std::size_t> fill(begin.begin(), begin.end() - 1);
      for (std::size_t i = 0; i < itemCount; ++i)
        order[fill[kind->itemWorker[i]]++] = static_cast<std::uint32_t>(i);
    }
    pool.RunParts(begin.data(), parts,
                  [&](std::size_t slot, unsigned worker) { setUpFirst(order[slot], worker); });
  } else {
    pool.RunAffine(itemCount, setUpFirst);
  }
  pool.RunAffine(plan.laterItems.size(), [&](std::size_t i, unsigned worker) {
    SetUpItem(plan, *items_[plan.laterItems[i]], worker);
  });
}

void TileQueue::CountBinned(const FlushPlan& plan) const {
  unsigned long long binned = 0;
  for (std::size_t i = 0; i < plan.itemCount; ++i)
    binned += items_[i]->setup.triangles.size() + items_[i]->setup.rects.size();
  GlobalCounters().binned.fetch_add(binned, std::memory_order_relaxed);
}

}  // namespace softd3d
