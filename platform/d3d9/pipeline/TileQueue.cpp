#include "TileQueue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <immintrin.h>
#include <sched.h>

#include "FlushStages.h"
#include "PixelProgram.h"
#include "StageProfile.h"
#include "VertexProcessing.h"
#include "WorkerPool.h"
#include "platform_test.h"

namespace softd3d {
namespace {

constexpr std::size_t kSetupBytesPerPrimitive = 160;
// Jobs kept for later draws: about a full flush of them, none that is large.
constexpr std::size_t kMaxSpareBytes = std::size_t{8} << 20;
constexpr std::size_t kMaxSpareJobBytes = std::size_t{256} << 10;
// Flushes over which the vertex result arrays must have been needed to stay as large.
constexpr unsigned kResultsWindow = 32;
bool Contains(const std::vector<const std::uint8_t*>& v, const std::uint8_t* p) {
  return std::find(v.begin(), v.end(), p) != v.end();
}

}  // namespace

FlushCounters& GlobalCounters() {
  static FlushCounters counters;
  return counters;
}

void CountFlush() { GlobalCounters().flushes.fetch_add(1, std::memory_order_relaxed); }

void DrawJob::Reset() {
  state.reset();
  vertices.clear();
  sourceVertices = nullptr;
  sourceBuffer = nullptr;
  vertexCount = 0;
  indices.clear();
  sourceIndices = nullptr;
  indexBuffer = nullptr;
  indexBias = 0;
  type = D3DPT_TRIANGLELIST;
  primitiveCount = 0;
  sourceStamp = 0;
  sourceOffset = 0;
  processed = nullptr;
  projected = nullptr;
  fused = false;
  lit = {};
}

std::size_t DrawJob::ArrayBytes() const { return vertices.capacity() + indices.capacity() * 4; }

// The hand-over between the device's thread and the flush thread. `waiting`: a batch is
// queued for the thread, whose queueing side the device's thread leaves alone until the thread
// has taken it (TakeQueued); `running`: the thread runs a batch.
struct TileQueue::FlushThread {
  std::mutex mutex;
  std::condition_variable wake;     // the thread: a batch waits, or stop
  std::condition_variable changed;  // the device's thread: a batch was taken, or one ended
  std::atomic<bool> waiting{false};
  std::atomic<bool> running{false};
  bool stopping = false;
  std::exception_ptr error;  // what the last batch threw, for the device's thread
  std::thread thread;
};

TileQueue::TileQueue() = default;

TileQueue::~TileQueue() {
  if (!flushThread_) return;
  FlushThread& t = *flushThread_;
  {
    // A batch handed over still runs (its error, if any, has no one to go to).
    std::unique_lock<std::mutex> lock(t.mutex);
    t.changed.wait(lock, [&] { return !t.waiting.load() && !t.running.load(); });
    t.stopping = true;
  }
  t.wake.notify_all();
  t.thread.join();
}

bool TileQueue::Empty() const { return queued_.empty() && !Busy(); }

bool TileQueue::Busy() const {
  return flushThread_ && (flushThread_->waiting.load() || flushThread_->running.load());
}

namespace {

std::atomic<platform::FlushOverlap> gFlushOverlap{platform::FlushOverlap::kSpareProcessor};

// The processors this process may run on.
unsigned ProcessorsAllowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

}  // namespace

bool TileQueue::UseFlushThread() {
  const platform::FlushOverlap mode = gFlushOverlap.load(std::memory_order_relaxed);
  const unsigned workers = WorkerPool::Instance().WorkerCount();
  if (mode == platform::FlushOverlap::kNever || workers < 2) return false;
  if (mode == platform::FlushOverlap::kSpareProcessor) {
    // Asked once per worker count: the call is a system call, and the count changes rarely.
    if (workers != processorsCheckedFor_) {
      processorsCheckedFor_ = workers;
      spareProcessor_ = ProcessorsAllowed() > workers;
    }
    if (!spareProcessor_) return false;
  }
  if (flushThread_) return true;
  auto t = std::make_unique<FlushThread>();
  try {
    t->thread = std::thread([this, raw = t.get()] { FlushThreadLoop(*raw); });
  } catch (const std::system_error&) {
    return false;  // flushes run on the device's thread
  }
  flushThread_ = std::move(t);
  return true;
}

void TileQueue::FlushThreadLoop(FlushThread& thread) {
  FlushThread* t = &thread;
  for (;;) {
    // The next batch mostly comes while this one runs or soon after: look for it for a
    // while before sleeping, since a wake-up costs tens of microseconds on a virtual machine.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    while (!t->waiting.load() && std::chrono::steady_clock::now() < until) _mm_pause();
    std::unique_lock<std::mutex> lock(t->mutex);
    t->wake.wait(lock, [&] { return t->stopping || t->waiting.load(); });
    if (!t->waiting.load()) return;
    TakeQueued();
    t->running.store(true);
    t->waiting.store(false);
    lock.unlock();
    t->changed.notify_all();
    std::exception_ptr error;
    try {
      RunFlush();
    } catch (...) {
      error = std::current_exception();
      commands_.clear();
    }
    lock.lock();
    if (error) t->error = error;
    t->running.store(false);
    lock.unlock();
    t->changed.notify_all();
  }
}

void TileQueue::WaitIdle() {
  if (!flushThread_) return;
  FlushThread& t = *flushThread_;
  std::unique_lock<std::mutex> lock(t.mutex);
  t.changed.wait(lock, [&] { return !t.waiting.load() && !t.running.load(); });
  if (t.error) std::rethrow_exception(std::exchange(t.error, nullptr));
}

void TileQueue::TakeQueued() {
  CountFlush();
  commands_.swap(queued_);  // queued_ is left empty: a flush clears its commands at the end
  runningObjects_.swap(objects_);
  objects_.clear();
  written_.clear();
  read_.clear();
  commandBytes_ = queuedBytes_;
  queuedBytes_ = 0;
  litQueuedBytes_ = 0;
  for (const std::uint64_t stamp : forgotten_) litCache_.Forget(stamp);
  forgotten_.clear();
  litBytesSeen_ = litCache_.Bytes();
  TakeReturnedJobs();
  spareBytesSeen_ = spareBytes_;
}

void TileQueue::TakeReturnedJobs() {
  for (auto& job : returnedJobs_) spareJobs_.push_back(std::move(job));
  returnedJobs_.clear();
  spareBytes_ += returnedBytes_;
  returnedBytes_ = 0;
}

void TileQueue::Submit() {
  if (queued_.empty()) return;
  if (!UseFlushThread()) {
    Flush();
    return;
  }
  FlushThread& t = *flushThread_;
  std::unique_lock<std::mutex> lock(t.mutex);
  t.waiting.store(true);
  t.wake.notify_one();
  t.changed.wait(lock, [&] { return !t.waiting.load(); });
  if (t.error) std::rethrow_exception(std::exchange(t.error, nullptr));
}

void TileQueue::ForgetContents(std::uint64_t stamp) {
  if (Busy()) {
    forgotten_.push_back(stamp);
  } else {
    litCache_.Forget(stamp);
    litBytesSeen_ = litCache_.Bytes();
  }
}

std::unique_ptr<DrawJob> TileQueue::NewDrawJob() {
  if (spareJobs_.empty()) return std::make_unique<DrawJob>();
  std::unique_ptr<DrawJob> job = std::move(spareJobs_.back());
  spareJobs_.pop_back();
  spareBytes_ -= job->ArrayBytes();
  return job;
}

void TileQueue::Push(Command&& c) {
  // The flush that runs this work follows within the time the workers keep looking for work
  // after a wake-up (for a frame's first command, as a rule), so they are up when it comes.
  if (queued_.empty()) WorkerPool::Instance().WakeWorkers();
  queued_.push_back(std::move(c));
}

void TileQueue::QueueDraw(std::unique_ptr<DrawJob> job) {
  queuedBytes_ += job->vertices.size() + job->indices.size() * 4 +
                  job->vertexCount * (VertexOutputFloats(job->state->raster.varyings) * 4 +
                                      sizeof(ProjectedVertex)) +
                  static_cast<std::size_t>(job->primitiveCount) * kSetupBytesPerPrimitive;
  // Whether the draw lights colours into the cache is known when the flush looks it up; until
  // then every draw of stamped vertices may.
  if (job->sourceStamp != 0) litQueuedBytes_ += job->vertexCount * kLitColorFloats * sizeof(float);
  Command c;
  c.draw = std::move(job);
  Push(std::move(c));
}

void TileQueue::QueueClear(ClearJob job) {
  Command c;
  c.clear = std::move(job);
  Push(std::move(c));
}

void TileQueue::QueueCopy(const CopyJob& job) {
  Command c;
  c.copy = job;
  c.isCopy = true;
  Push(std::move(c));
}

void TileQueue::NoteObject(const void* object) {
  if (object != nullptr && std::find(objects_.begin(), objects_.end(), object) == objects_.end())
    objects_.push_back(object);
}

void TileQueue::NoteWritten(const std::uint8_t* bits) {
  if (bits != nullptr && !Contains(written_, bits)) written_.push_back(bits);
}

void TileQueue::NoteRead(const std::uint8_t* bits) {
  if (bits != nullptr && !Contains(read_, bits)) read_.push_back(bits);
}

bool TileQueue::ReferencesObject(const void* object) const {
  return std::find(objects_.begin(), objects_.end(), object) != objects_.end() ||
         (Busy() && std::find(runningObjects_.begin(), runningObjects_.end(), object) !=
                        runningObjects_.end());
}

bool TileQueue::Writes(const std::uint8_t* bits) const { return Contains(written_, bits); }
bool TileQueue::Reads(const std::uint8_t* bits) const { return Contains(read_, bits); }

bool TileQueue::Full() const {
  // The colours as the last batch taken found them: those of a batch running are not known
  // yet, and the flush points stay the same from run to run.
  const std::size_t lit = std::min(litBytesSeen_, LitVertexCache::kMaxBytes);
  return queuedBytes_ + lit + std::min(LitVertexCache::kMaxBytes - lit, litQueuedBytes_) >
         kMaxWorkingBytes;
}

void TileQueue::Flush() {
  WaitIdle();
  if (queued_.empty()) return;
  TakeQueued();
  RunFlush();
  // The flushing side is the device thread's again.
  litBytesSeen_ = litCache_.Bytes();
  TakeReturnedJobs();
}

// Runs the stages in turn, each on the worker pool. Relies on: only the queueing side changes
// meanwhile; the pool's worker count is read once, for the part lists of set-up and tiles.
void TileQueue::RunFlush() {
  ++flushes_;
  using Clock = std::chrono::steady_clock;
  const bool profiling = StageProfilingFast();
  Clock::time_point marks[6];
  auto mark = [&](int i) {
    if (profiling) marks[i] = Clock::now();
  };
  mark(0);
  FlushPlan plan;
  ChooseFusedDraws(plan);
  LayOutItems(plan);
  SizeWorkingMemory(plan);
  FindGrid(plan);
  LayOutVertexPieces(plan);
  RunVertexPieces(plan);
  mark(1);
  FindFlushKind(plan);
  plan.parts = WorkerPool::Instance().WorkerCount();
  RunSetUp(plan);
  litCache_.Finish(flushes_);
  GlobalCounters().litReused.fetch_add(plan.litReused, std::memory_order_relaxed);
  mark(2);
  CountBinned(plan);
  BalanceTiles(plan, ListTileItems(plan));
  mark(3);
  RunTiles(plan);
  mark(4);
  RecordHeldMemory();
  KeepMemoryForNextFlush(plan);
  mark(5);
  if (profiling) {
    auto ns = [&](int a, int b) {
      return std::chrono::duration<double, std::nano>(marks[b] - marks[a]).count();
    };
    AddFlushWall(ns(0, 5), ns(0, 1), ns(1, 2), ns(2, 3), ns(3, 4));
  }
}

// The most memory a flush held, for the counters.
void TileQueue::RecordHeldMemory() const {
  std::size_t held = 0;
  for (const Command& c : commands_)
    if (c.draw) held += c.draw->ArrayBytes();
  held += spareBytesSeen_ + returnedBytes_;
  held += litCache_.Bytes();
  // Items beyond this flush's count keep their memory too.
  for (const auto& item : items_) held += item->Bytes();
  held += (tileItemStart_.capacity() + tileItems_.capacity()) * 4;
  for (const TileTimes& k : tileTimes_)
    held += k.times.capacity() * sizeof(float) + k.itemWorker.capacity() * sizeof(std::uint32_t);
  held += processed_.capacity() * sizeof(float) + projected_.capacity() * sizeof(ProjectedVertex);
  for (const auto& results : fusedResults_)
    held += results->processed.capacity() * sizeof(float) +
            results->projected.capacity() * sizeof(ProjectedVertex);
  FlushCounters& counters = GlobalCounters();
  unsigned long long peak = counters.peakBytes.load(std::memory_order_relaxed);
  while (held > peak && !counters.peakBytes.compare_exchange_weak(peak, held)) {
  }
}

// Empties the queue, keeping for the next flushes what they are likely to need.
void TileQueue::KeepMemoryForNextFlush(const FlushPlan& plan) {
  // Jobs go back for later draws (a bounded amount, none that is large): allocating and
  // freeing their arrays for every draw is work on the thread that queues them.
  for (Command& c : commands_) {
    if (!c.draw) continue;
    DrawJob& job = *c.draw;
    const std::size_t bytes = job.ArrayBytes();
    if (bytes > kMaxSpareJobBytes || spareBytesSeen_ + returnedBytes_ + bytes > kMaxSpareBytes)
      continue;
    job.Reset();
    returnedBytes_ += bytes;
    returnedJobs_.push_back(std::move(c.draw));
  }
  commands_.clear();
  // Keep the memory of the items this flush used for the next one but drop what is large. The
  // items beyond them go once no flush of a window needed them: a few large flushes would
  // otherwise hold their memory for good, while the flushes of a frame differ in size and every
  // frame repeats them. Dropping the items beyond each smaller flush would have the next larger
  // one allocate and grow them again, and the queueing thread spend its time between flushes
  // freeing memory that the workers filled.
  for (std::size_t i = 0; i < plan.itemCount; ++i) {
    if (items_[i]->entries.capacity() > (std::size_t{1} << 20)) Release(items_[i]->entries);
  }
  itemsWanted_ = std::max(itemsWanted_, plan.itemCount);
  // The vertex result arrays likewise: released when, over a window of flushes, none needed
  // half of what they hold (the next flush allocates what it needs).
  resultsWanted_ = std::max(resultsWanted_, plan.totalFloats * sizeof(float) +
                                                plan.totalProjected * sizeof(ProjectedVertex));
  if (++resultsWindow_ == kResultsWindow) {
    const std::size_t resultBytes =
        processed_.capacity() * sizeof(float) + projected_.capacity() * sizeof(ProjectedVertex);
    if (resultBytes > 2 * resultsWanted_) {
      Release(processed_);
      Release(projected_);
    }
    // Only ever shrinks: the limit above may have dropped items a flush of the window had.
    if (items_.size() > itemsWanted_) items_.resize(itemsWanted_);
    itemsWanted_ = 0;
    resultsWanted_ = 0;
    resultsWindow_ = 0;
  }
}

}  // namespace softd3d

namespace platform {

PipelineCounters GetPipelineCounters() {
  auto& c = softd3d::GlobalCounters();
  PipelineCounters out{};
  out.flushes = c.flushes.load();
  out.primitivesBinned = c.binned.load();
  out.tilesRun = c.tiles.load();
  for (int i = 0; i < 64; ++i) out.tilesPerWorker[i] = c.perWorker[i].load();
  out.peakQueueBytes = c.peakBytes.load();
  out.litVerticesReused = c.litReused.load();
  return out;
}

unsigned long long ResourceBytes() { return softd3d::ResourceBytes(); }

void ResetPipelineCounters() {
  auto& c = softd3d::GlobalCounters();
  c.flushes = 0;
  c.binned = 0;
  c.tiles = 0;
  for (auto& w : c.perWorker) w = 0;
  c.peakBytes = 0;
  c.litReused = 0;
}

void SetPipelineFastPaths(bool enabled) { softd3d::SetPipelineFastPaths(enabled); }

void SetPipelineWideLanes(bool enabled) { softd3d::SetPipelineWideLanes(enabled); }
void SetPipelineAvx512Lanes(bool enabled) { softd3d::SetPipelineAvx512Lanes(enabled); }

void SetPipelineFlushOverlap(FlushOverlap mode) { softd3d::gFlushOverlap.store(mode); }

}  // namespace platform
