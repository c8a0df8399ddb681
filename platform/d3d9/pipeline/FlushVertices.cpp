// The vertex stages of a flush: which draws reuse lit colours and which run their vertex work
// inside their one set-up item (fusion), the working memory for the vertex results, and the
// vertex pieces of the other draws.
#include <algorithm>
#include <functional>

#include "FlushStages.h"
#include "StageProfile.h"
#include "VertexProcessing.h"

namespace softd3d {
namespace {

// Work is cut into pieces whose size depends only on what the flush holds, never on the
// worker count, so the same primitives land in the same order whatever the pool looks like:
// about kPieces pieces of vertices and of primitives, each at least the smallest grain (below
// it the cost of handing a piece out dominates) and at most the largest.
constexpr std::size_t kPieces = 64;
constexpr std::size_t kMinVertexGrain = 256, kMaxVertexGrain = 2048;
constexpr std::size_t kMinPrimitiveGrain = 256, kMaxPrimitiveGrain = 1024;
// A draw whose primitives fit one set-up item and that has at most this many vertices runs its
// vertex work in that item (it is fused): set-up then reads the results from the cache of the
// thread that wrote them, and they never travel to another core. This many vertices' results,
// at about 76 bytes a vertex with the projected form, stay within a 512 KiB L2 cache.
constexpr std::size_t kMaxFusedVertices = 4096;
// Memory of larger flushes that stays beyond the working-memory limit, of each kind.
constexpr std::size_t kMaxKeptBytes = std::size_t{4} << 20;

std::size_t Grain(std::size_t total, std::size_t least, std::size_t most) {
  return std::clamp(total / kPieces, least, most);
}

}  // namespace

// Finds each draw's lit colours (to copy, to fill, or none) and whether it is fused, and sums
// what the draws that are not fused need of the vertex result arrays. Relies on: the cache's
// entries stay put until litCache_.Finish at the end of set-up; a draw filling colours that a
// draw not fused copies in the vertex phase must light them in that phase too, so it is not
// fused (fused draws light theirs during set-up).
void TileQueue::ChooseFusedDraws(FlushPlan& plan) {
  for (const Command& c : commands_) plan.totalPrimitives += c.draw ? c.draw->primitiveCount : 1;
  plan.primitiveGrain = Grain(plan.totalPrimitives, kMinPrimitiveGrain, kMaxPrimitiveGrain);
  LitVertexCache::Key litKey;
  std::vector<const LitVertexCache::Colors*> copiedEarly;
  for (const Command& c : commands_) {
    if (!c.draw) continue;
    DrawJob& job = *c.draw;
    job.lit = {};
    if (!job.state->programs && PipelineFastPaths() &&
        LitVertexCache::MakeKey(job.state->vertex, job.sourceStamp, job.sourceOffset,
                                job.vertexCount, &litKey))
      job.lit = litCache_.Find(litKey, flushes_);
    if (job.lit.colors && !job.lit.fill) plan.litReused += job.vertexCount;
    job.fused = job.primitiveCount <= plan.primitiveGrain && job.vertexCount <= kMaxFusedVertices;
    if (!job.fused && job.lit.pending) copiedEarly.push_back(job.lit.colors.get());
  }
  std::sort(copiedEarly.begin(), copiedEarly.end(), std::less<>());
  for (const Command& c : commands_) {
    if (!c.draw) continue;
    DrawJob& job = *c.draw;
    if (job.fused && job.lit.fill &&
        std::binary_search(copiedEarly.begin(), copiedEarly.end(), job.lit.colors.get(),
                           std::less<>()))
      job.fused = false;
    if (job.fused) continue;
    plan.totalVertices += job.vertexCount;
    plan.totalFloats += job.vertexCount * VertexOutputFloats(job.state->raster.varyings);
    if (Projects(job)) plan.totalProjected += job.vertexCount;
  }
}

// Sizes the vertex result arrays for this flush and drops what larger flushes left beyond its
// needs (result arrays, items beyond its count) once the working-memory limit is passed.
// Relies on: the result arrays' contents need not survive from flush to flush; items beyond
// plan.itemCount hold nothing this flush reads.
void TileQueue::SizeWorkingMemory(const FlushPlan& plan) {
  // What stays is kept for the flushes of a window, but not past the working-memory limit: a
  // scene whose colours fill the cache after one whose flushes were large would hold both. A
  // few MiB stay whatever the limit: the flushes of a frame differ a little in size, and
  // dropping that much each time would have the next flush allocate it again.
  const std::size_t totalFloats = plan.totalFloats, totalProjected = plan.totalProjected;
  std::size_t itemsBeyond = 0, resultsBeyond = 0;
  for (std::size_t i = plan.itemCount; i < items_.size(); ++i) itemsBeyond += items_[i]->Bytes();
  if (processed_.capacity() > totalFloats)
    resultsBeyond += (processed_.capacity() - totalFloats) * sizeof(float);
  if (projected_.capacity() > totalProjected)
    resultsBeyond += (projected_.capacity() - totalProjected) * sizeof(ProjectedVertex);
  const bool over =
      commandBytes_ + litCache_.Bytes() + itemsBeyond + resultsBeyond > kMaxWorkingBytes;
  if (over && itemsBeyond > kMaxKeptBytes) items_.resize(plan.itemCount);
  const bool trimResults = over && resultsBeyond > kMaxKeptBytes;
  // Grown to what this flush needs, not more.
  if (totalFloats > processed_.capacity() || (trimResults && totalFloats < processed_.capacity())) {
    Release(processed_);
    processed_.reserve(totalFloats);
  }
  if (totalProjected > projected_.capacity() ||
      (trimResults && totalProjected < projected_.capacity())) {
    Release(projected_);
    projected_.reserve(totalProjected);
  }
  processed_.resize(totalFloats);
  projected_.resize(totalProjected);
}

// Places each draw that is not fused in the result arrays and cuts its vertices into pieces.
// Relies on: the arrays were sized for exactly these draws (SizeWorkingMemory); pieces of
// draws that copy colours another draw of the flush lights go to `laterPieces`, which run once
// every other piece has.
void TileQueue::LayOutVertexPieces(FlushPlan& plan) {
  float* nextProcessed = processed_.data();
  ProjectedVertex* nextProjected = projected_.data();
  const std::size_t vertexGrain = Grain(plan.totalVertices, kMinVertexGrain, kMaxVertexGrain);
  for (Command& c : commands_) {
    if (!c.draw || c.draw->fused) continue;
    DrawJob& job = *c.draw;
    job.processed = nextProcessed;
    nextProcessed += job.vertexCount * VertexOutputFloats(job.state->raster.varyings);
    job.projected = Projects(job) ? nextProjected : nullptr;
    if (job.projected != nullptr) nextProjected += job.vertexCount;
    auto& pieces = job.lit.pending ? plan.laterPieces : plan.vertexPieces;
    for (std::size_t b = 0; b < job.vertexCount; b += vertexGrain)
      pieces.push_back({&job, b, std::min(job.vertexCount, b + vertexGrain)});
  }
}

void ProcessVertexRange(const DrawJob& job, std::size_t begin, std::size_t end, float* processed,
                        ProjectedVertex* projected) {
  const StageTimer timer(StageBucket::kVertex);
  const DrawState& st = *job.state;
  const unsigned floats = VertexOutputFloats(st.raster.varyings);
  const std::uint8_t* src = job.Vertices() + begin * st.vertex.stride;
  float* out = processed + begin * floats;
  if (st.programs) {
    VertexProgramArgs args{src,
                           st.vertex.stride,
                           end - begin,
                           st.constants->programConstants.data(),
                           st.constants->programConstants.size(),
                           out,
                           floats};
    st.programs->vertex(args);
  } else {
    const LitVertexCache::Use& lit = job.lit;
    float* colors = lit.colors ? lit.colors->values.data() + begin * kLitColorFloats : nullptr;
    ProcessVertices(st.vertex, src, end - begin, out, lit.fill ? nullptr : colors,
                    lit.fill ? colors : nullptr);
  }
  // Once per vertex what set-up would otherwise derive for every triangle using it.
  if (projected != nullptr) ProjectVertices(st.raster, out, end - begin, projected + begin);
  if (StageProfilingFast()) {
    StageWork work;
    work.vertices = end - begin;
    work.litVertices = st.programs || !job.lit.colors || job.lit.fill ? work.vertices : 0;
    work.vertexBytes = work.vertices * (floats * sizeof(float) +
                                        (projected != nullptr ? sizeof(ProjectedVertex) : 0));
    AddStageWork(work);
  }
}

// Runs the vertex pieces. Relies on: each piece writes only its own range of its draw's
// results (and of its lit colours); the later pieces read colours that only the first run
// writes.
void TileQueue::RunVertexPieces(const FlushPlan& plan) const {
  // Affine runs: a piece, an item and a tile stand for the same work from one frame to the
  // next, so their memory stays with one thread.
  auto processOwnPiece = [](const FlushPlan::VertexPiece& p) {
    ProcessVertexRange(*p.job, p.begin, p.end, p.job->processed, p.job->projected);
  };
  WorkerPool& pool = WorkerPool::Instance();
  pool.RunAffine(plan.vertexPieces.size(),
                 [&](std::size_t i, unsigned) { processOwnPiece(plan.vertexPieces[i]); });
  pool.RunAffine(plan.laterPieces.size(),
                 [&](std::size_t i, unsigned) { processOwnPiece(plan.laterPieces[i]); });
}

}  // namespace softd3d
