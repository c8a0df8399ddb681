// Per-stage account of the pipeline's work, for the benchmark runner's roofline: where a
// frame's time goes (vertex work, set-up and binning, rasterization, pixel shading, clears,
// copies and rectangles in tiles) and how much work each stage did. Off by default; while off,
// each instrumented place costs one relaxed load and a predicted branch. Profiling reads the
// time stamp counter around pieces of work and never changes what is computed, so pictures are
// the same either way. Switch it only between flushes.
#pragma once

#include <x86intrin.h>

#include <atomic>
#include <cstdint>

namespace softd3d {

// Thread-time buckets, in time stamp counter ticks summed over every thread that ran them.
enum class StageBucket : int {
  kVertex,     // transform and lighting of vertices (vertex pieces and fused draws)
  kSetup,      // primitive assembly, clipping, set-up and binning by tile, in the items
  kTileRun,    // the whole tile run; the buckets below are parts of it
  kShade,      // pixel routines on the primitives' pixels, batches included
  kClearCopy,  // clears and copies run in tiles
  kRect,       // screen-aligned rectangles (composition quads), their shading included
  kCount
};

// Counts of the work done, for the bounds.
struct StageWork {
  unsigned long long vertices = 0;     // vertices transformed (lit or with copied colours)
  unsigned long long litVertices = 0;  // of those, the ones lit (not copied)
  unsigned long long vertexBytes = 0;  // bytes of vertex results written
  unsigned long long primitives = 0;   // primitives assembled
  unsigned long long triangles = 0;    // set-up triangles kept (culled ones not included)
  unsigned long long setupBytes = 0;   // bytes of set-up records and planes written
  unsigned long long binEntries = 0;   // tile bin entries
  unsigned long long pixels = 0;       // pixels a primitive's pixel routine ran on
  unsigned long long rectPixels = 0;   // pixels of rectangles
  unsigned long long shadeCalls = 0;   // pixel routine calls timed
  unsigned long long clearBytes = 0;   // bytes cleared in tiles
  unsigned long long copyBytes = 0;    // bytes copied in tiles (each read once, written once)
};

struct StageProfile {
  double ticksPerNs = 0;  // of the time stamp counter
  // What timing the pixel routines' calls cost (a calibrated cost a call times the calls),
  // already taken off the tile run's thread time.
  double shadeTimerNs = 0;
  double threadNs[static_cast<int>(StageBucket::kCount)] = {};  // summed over threads
  // Wall-clock time of the flush and of its stages as the queueing thread sees them.
  double flushNs = 0, vertexWallNs = 0, setupWallNs = 0, binWallNs = 0, tileWallNs = 0;
  unsigned long long flushes = 0;
  StageWork work;
};

bool StageProfiling();
void SetStageProfiling(bool enabled);
// Zeroes the account; GetStageProfile reports what ran since.
void ResetStageProfile();
StageProfile GetStageProfile();

// Adds to the account (only while profiling).
void AddStageTicks(StageBucket bucket, std::uint64_t ticks);
void AddStageWork(const StageWork& work);
void AddFlushWall(double flushNs, double vertexNs, double setupNs, double binNs, double tileNs);

namespace profile_detail {
extern std::atomic<bool> enabled;
struct ThreadShade {
  std::uint64_t ticks = 0, pixels = 0, calls = 0;
};
extern thread_local ThreadShade shade;
}  // namespace profile_detail

inline bool StageProfilingFast() { return profile_detail::enabled.load(std::memory_order_relaxed); }

// Times a pixel routine's call on this thread while profiling; RunTile hands the thread's sum
// on at the end of each tile.
class ShadeTimer {
 public:
  explicit ShadeTimer(unsigned pixels) : on_(StageProfilingFast()) {
    if (on_) {
      profile_detail::shade.pixels += pixels;
      ++profile_detail::shade.calls;
      start_ = __rdtsc();
    }
  }
  ~ShadeTimer() {
    if (on_) profile_detail::shade.ticks += __rdtsc() - start_;
  }
  ShadeTimer(const ShadeTimer&) = delete;
  ShadeTimer& operator=(const ShadeTimer&) = delete;

 private:
  bool on_;
  std::uint64_t start_ = 0;
};

// Adds the ticks of its scope to `bucket` while profiling.
class StageTimer {
 public:
  explicit StageTimer(StageBucket bucket) : bucket_(bucket), on_(StageProfilingFast()) {
    if (on_) start_ = __rdtsc();
  }
  ~StageTimer() {
    if (on_) AddStageTicks(bucket_, __rdtsc() - start_);
  }
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

 private:
  StageBucket bucket_;
  bool on_;
  std::uint64_t start_ = 0;
};

}  // namespace softd3d
