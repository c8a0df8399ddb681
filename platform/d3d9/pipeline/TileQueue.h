// Deferred execution: draws, clears and same-place copies queue up with immutable snapshots of
// their state; a flush runs vertex work and set-up in parallel, bins the primitives into 64x64
// tiles and runs the tiles in parallel, each tile's commands in submission order. Pictures are
// therefore the same for any worker count, and a sequence such as clear, draw, copy, compose
// runs tile by tile while the tile's pixels are still in cache.
//
// Hazards: every command writes only the pixels of the tile it runs in. A read is "in place"
// when each pixel reads only the texel at its own coordinates (copies, and quads that map pixel
// centres onto texel centres 1:1); in-place reads cannot see another tile's work, so only reads
// that are not in place are recorded, and writing what such a read samples forces a flush.
#pragma once

#include <d3d9.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "LitVertexCache.h"
#include "PipelineTypes.h"
#include "Setup.h"

namespace softd3d {

// One draw call as it waits in the queue: its state and its own copy of the vertices and
// indices it reads, so that buffers may change after the call.
struct DrawJob {
  std::shared_ptr<const DrawState> state;
  // The vertices the draw reads: its own copy, or a vertex buffer's memory (`sourceBuffer`
  // set), which cannot change while the draw waits since locking the buffer without
  // NOOVERWRITE and releasing it run the queue first.
  std::vector<std::uint8_t> vertices;
  const std::uint8_t* sourceVertices = nullptr;
  const void* sourceBuffer = nullptr;
  const std::uint8_t* Vertices() const {
    return sourceVertices != nullptr ? sourceVertices : vertices.data();
  }
  std::size_t vertexCount = 0;
  // The indices: its own copy, or an index buffer's 32-bit indices less `indexBias`
  // (`indexBuffer` set), which cannot change while the draw waits, as for the vertices. Neither:
  // vertices are used in order.
  std::vector<std::uint32_t, UninitialisedAllocator<std::uint32_t>> indices;
  const std::uint8_t* sourceIndices = nullptr;
  const void* indexBuffer = nullptr;
  std::uint32_t indexBias = 0;
  bool Indexed() const { return sourceIndices != nullptr || !indices.empty(); }
  std::uint32_t Index(std::size_t i) const {
    if (sourceIndices == nullptr) return indices[i];
    std::uint32_t index;
    std::memcpy(&index, sourceIndices + 4 * i, 4);
    return index - indexBias;
  }
  // The vertex slots of corners [first, first + count): Index(i), or i without indices.
  void Slots(std::size_t first, std::size_t count, std::uint32_t* out) const {
    if (sourceIndices != nullptr) {
      // One pass that vector loads and stores: a copy and then the subtraction would pass
      // twice, and the copy of a few hundred bytes ends up a string move slow to start.
      const std::uint8_t* from = sourceIndices + 4 * first;
      for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t index;
        std::memcpy(&index, from + 4 * i, 4);
        out[i] = index - indexBias;
      }
    } else if (!indices.empty()) {
      std::memcpy(out, indices.data() + first, 4 * count);
    } else {
      for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint32_t>(first + i);
    }
  }
  D3DPRIMITIVETYPE type = D3DPT_TRIANGLELIST;
  UINT primitiveCount = 0;
  // Where `vertices` were copied from: a buffer's content stamp (0 for the caller's memory or
  // a buffer that changes often) and the byte offset of the first vertex in it.
  std::uint64_t sourceStamp = 0;
  std::size_t sourceOffset = 0;
  // Filled during the flush, in the queue's arrays for all of its draws, unless `fused`: then
  // its one set-up item runs its vertex work too, into its worker's own arrays.
  float* processed = nullptr;
  ProjectedVertex* projected = nullptr;  // clip-space draws only
  bool fused = false;
  LitVertexCache::Use lit;

  // Back to a new job's state, keeping the memory of its arrays for the next draw.
  void Reset();
  std::size_t ArrayBytes() const;  // what its arrays hold
};

// An unscaled copy of `rect` between two surfaces of one format, at the same coordinates.
struct CopyJob {
  PixelImage source;
  PixelImage destination;
  RECT rect{};
};

// A clear of the target and/or its depth-stencil surface over rectangles.
struct ClearJob {
  PixelImage target;  // bits null: colour untouched
  PixelImage depth;   // bits null: depth and stencil untouched
  DWORD depthFlags = 0;
  D3DCOLOR color = 0;
  float z = 1.0f;
  DWORD stencil = 0;
  std::vector<RECT> rects;
};

// The queue has two sides. The device's thread queues commands (under the device's lock);
// Submit hands what is queued to the queue's flush thread, which runs it while the device's
// thread queues the next commands, so that the serial work of queueing draws overlaps with the
// workers' work. One batch runs at a time, in the order submitted, so the work runs in
// submission order as with a single queue. With one worker there is no flush thread: every
// flush runs on the device's thread.
class TileQueue {
 public:
  TileQueue();
  ~TileQueue();

  // Nothing queued and nothing running.
  bool Empty() const;
  // A job to fill for QueueDraw: one the last flush ran, with its memory, when there is one.
  std::unique_ptr<DrawJob> NewDrawJob();
  // Queues work. NoteObject records a resource the work touches (for ReferencesObject),
  // NoteWritten pixel memory it writes and NoteRead pixel memory it samples other than in place.
  void QueueDraw(std::unique_ptr<DrawJob> job);
  void QueueClear(ClearJob job);
  void QueueCopy(const CopyJob& job);
  void NoteObject(const void* object);
  void NoteWritten(const std::uint8_t* bits);
  void NoteRead(const std::uint8_t* bits);

  // Whether queued work or the work running touches `object`.
  bool ReferencesObject(const void* object) const;
  // Whether queued work writes or reads `bits` (work running before it needs no check: it
  // ends before the queued work starts).
  bool Writes(const std::uint8_t* bits) const;
  bool Reads(const std::uint8_t* bits) const;
  // Whether the queue has grown enough that it should run now.
  bool Full() const;

  // Runs everything queued and returns once it, and all work submitted before it, has run.
  void Flush();
  // Starts everything queued running and returns once the flush thread has taken it (once
  // the work submitted before it has run); without a flush thread, Flush.
  void Submit();
  // No draw, queued or to come, reads buffer contents `stamp`: what was kept of them goes
  // (before the next flush, when one runs now).
  void ForgetContents(std::uint64_t stamp);

 private:
  struct Command {
    std::unique_ptr<DrawJob> draw;  // null for a clear or a copy
    ClearJob clear;
    CopyJob copy;
    bool isCopy = false;
  };
  struct Item;
  struct FlushPlan;
  struct FlushThread;
  void Push(Command&& c);
  // Whether a batch waits for the flush thread or runs there.
  bool Busy() const;
  // Waits until the flush thread has run everything submitted (rethrowing what it threw).
  void WaitIdle();
  // Starts the flush thread if the pool has more than one worker; false without one.
  bool UseFlushThread();
  void FlushThreadLoop(FlushThread& thread);
  // Moves the queued batch to the flushing side. Relies on: no flush runs meanwhile.
  void TakeQueued();
  // Runs the batch taken, on whichever thread flushes.
  void RunFlush();
  // Hands the jobs the last flush gave back to NewDrawJob. Relies on: no flush runs.
  void TakeReturnedJobs();

  // The stages of Flush, in the order it runs them (each states what it relies on where it is
  // defined).
  void ChooseFusedDraws(FlushPlan& plan);
  void LayOutItems(FlushPlan& plan);
  void SizeWorkingMemory(const FlushPlan& plan);
  void FindGrid(FlushPlan& plan) const;
  void LayOutVertexPieces(FlushPlan& plan);
  void RunVertexPieces(const FlushPlan& plan) const;
  void FindFlushKind(FlushPlan& plan);
  void RunSetUp(const FlushPlan& plan);
  void SetUpItem(const FlushPlan& plan, Item& item, unsigned worker);
  void CountBinned(const FlushPlan& plan) const;
  std::vector<std::uint32_t> ListTileItems(const FlushPlan& plan);
  void BalanceTiles(FlushPlan& plan, const std::vector<std::uint32_t>& cost);
  void RunTiles(const FlushPlan& plan) const;
  void RunTile(const FlushPlan& plan, std::size_t tile, unsigned worker) const;
  void RecordHeldMemory() const;
  void KeepMemoryForNextFlush(const FlushPlan& plan);

  // The queueing side: the device's thread alone touches these.
  std::vector<Command> queued_;
  std::vector<const void*> objects_;
  std::vector<const std::uint8_t*> written_;
  std::vector<const std::uint8_t*> read_;
  std::size_t queuedBytes_ = 0;
  std::size_t litQueuedBytes_ = 0;        // what the queued draws may light into litCache_
  std::size_t litBytesSeen_ = 0;          // litCache_.Bytes() when the last batch was taken
  std::vector<std::uint64_t> forgotten_;  // stamps to forget before the next flush
  std::vector<std::unique_ptr<DrawJob>> spareJobs_;
  std::size_t spareBytes_ = 0;  // their ArrayBytes
  // What the batch running touches, for ReferencesObject; set as it is taken.
  std::vector<const void*> runningObjects_;
  std::unique_ptr<FlushThread> flushThread_;
  unsigned processorsCheckedFor_ = 0;  // the worker count spareProcessor_ was found for
  bool spareProcessor_ = false;

  // The flushing side: the thread that runs a batch alone touches these while it runs, the
  // device's thread only while none runs.
  std::vector<Command> commands_;
  std::size_t commandBytes_ = 0;                        // queuedBytes_ of the batch
  std::size_t spareBytesSeen_ = 0;                      // spareBytes_ when the batch was taken
  std::vector<std::unique_ptr<DrawJob>> returnedJobs_;  // for spareJobs_, once no flush runs
  std::size_t returnedBytes_ = 0;
  // The vertex results of a flush's draws. One array for them all, kept from flush to flush:
  // each draw's own would be allocated and freed again by every flush of a scene of many
  // draws, and the allocator hands such memory back to the system and faults it in again.
  std::vector<float, UninitialisedAllocator<float>> processed_;
  std::vector<ProjectedVertex, UninitialisedAllocator<ProjectedVertex>> projected_;
  std::size_t resultsWanted_ = 0;  // the most a flush of the current window needed, in bytes
  std::size_t itemsWanted_ = 0;    // the most items a flush of that window had
  unsigned resultsWindow_ = 0;     // flushes in that window
  std::vector<std::unique_ptr<Item>> items_;  // reused between flushes
  // Each worker's vertex results for the fused draws it sets up, one draw at a time.
  struct FusedResults {
    std::vector<float, UninitialisedAllocator<float>> processed;
    std::vector<ProjectedVertex, UninitialisedAllocator<ProjectedVertex>> projected;
  };
  std::vector<std::unique_ptr<FusedResults>> fusedResults_;
  // The items with work in tile t: tileItems_[tileItemStart_[t], tileItemStart_[t + 1]).
  std::vector<std::uint32_t> tileItemStart_, tileItems_;
  // Each tile's time in the last flushes of a few kinds, in microseconds. A kind is the grid
  // and the number of commands and primitives: the flushes of a frame may differ (one may end
  // where the queue filled), and every frame repeats them.
  struct TileTimes {
    int tilesX = 0, tilesY = 0;
    std::size_t commands = 0, primitives = 0;
    std::uint64_t lastFlush = 0;
    std::vector<float> times;
    // For each item, the worker whose band held most of its entries in that flush, for that
    // many workers: the next flush of the kind sets the item up there, so that its records
    // are read where they were written.
    std::vector<std::uint32_t> itemWorker;
    unsigned itemWorkers = 0;
  };
  static constexpr std::size_t kTimedKinds = 4;
  std::vector<TileTimes> tileTimes_;
  LitVertexCache litCache_;
  std::uint64_t flushes_ = 0;
};

// Counters behind platform::GetPipelineCounters.
void CountFlush();

}  // namespace softd3d
