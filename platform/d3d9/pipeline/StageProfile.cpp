/*
 * Keeps one shared account of stage ticks, work counts and flush wall times, and turns it into a
 * StageProfile on request. The Add functions accumulate with relaxed atomics, and
 * ResetStageProfile zeroes the totals, sets the time origin and calibrates the cost of a
 * ShadeTimer. GetStageProfile derives the tick rate from the time passed since that origin and
 * takes the timers' cost off the tile run.
 */
#include "StageProfile.h"

#include <algorithm>
#include <chrono>

namespace softd3d {
namespace profile_detail {
std::atomic<bool> enabled{false};
thread_local ThreadShade shade;
}  // namespace profile_detail

namespace {

constexpr int kBuckets = static_cast<int>(StageBucket::kCount);
// StageWork is copied to and from a flat array, so each of its fields must be an unsigned long
// long.
constexpr int kWorkFields = sizeof(StageWork) / sizeof(unsigned long long);
constexpr int kWalls = 5;

struct Account {
  std::atomic<std::uint64_t> ticks[kBuckets]{};
  std::atomic<unsigned long long> work[kWorkFields]{};
  std::atomic<std::uint64_t> wallNs[kWalls]{};
  std::atomic<unsigned long long> flushes{0};
  std::chrono::steady_clock::time_point resetAt = std::chrono::steady_clock::now();
  std::uint64_t resetTicks = __rdtsc();
  // Zero until the first reset, so no timer cost is taken off before then.
  double ticksPerShadeTimer = 0;
};

// Ticks one ShadeTimer adds to the time around it: an empty timed scope, at its best of a
// few runs.
double CalibrateShadeTimer() {
  // The timed scopes below add to this thread's own counters, so these are saved and put back
  // afterwards.
  const profile_detail::ThreadShade kept = profile_detail::shade;
  const bool was = profile_detail::enabled.exchange(true);
  constexpr int kCalls = 2000;
  std::uint64_t best = ~std::uint64_t{0};
  for (int run = 0; run < 5; ++run) {
    const std::uint64_t start = __rdtsc();
    for (int i = 0; i < kCalls; ++i) {
      const ShadeTimer timer(0);
      asm volatile("" ::: "memory");
    }
    const std::uint64_t took = __rdtsc() - start;
    // The shortest run is the one least stretched by interruptions.
    if (took < best) best = took;
  }
  profile_detail::enabled.store(was);
  profile_detail::shade = kept;
  return static_cast<double>(best) / kCalls;
}

Account& TheAccount() {
  static Account account;
  return account;
}

}  // namespace

bool StageProfiling() { return StageProfilingFast(); }

void SetStageProfiling(bool enabled) {
  profile_detail::enabled.store(enabled, std::memory_order_relaxed);
}

void ResetStageProfile() {
  Account& a = TheAccount();
  for (auto& t : a.ticks) t = 0;
  for (auto& w : a.work) w = 0;
  for (auto& w : a.wallNs) w = 0;
  a.flushes = 0;
  a.resetAt = std::chrono::steady_clock::now();
  a.resetTicks = __rdtsc();
  a.ticksPerShadeTimer = CalibrateShadeTimer();
}

StageProfile GetStageProfile() {
  Account& a = TheAccount();
  StageProfile p;
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - a.resetAt)
          .count();
  // Both clocks span the same interval: 3,000,000 ticks over 1,000,000 ns is 3 ticks per ns. The
  // fallback of 1 avoids dividing by zero.
  p.ticksPerNs = ns > 0 ? static_cast<double>(__rdtsc() - a.resetTicks) / ns : 1.0;
  for (int b = 0; b < kBuckets; ++b)
    p.threadNs[b] = static_cast<double>(a.ticks[b].load()) / p.ticksPerNs;
  unsigned long long work[kWorkFields];
  for (int i = 0; i < kWorkFields; ++i) work[i] = a.work[i].load();
  static_assert(sizeof work == sizeof p.work);
  __builtin_memcpy(&p.work, work, sizeof work);
  double& tileRun = p.threadNs[static_cast<int>(StageBucket::kTileRun)];
  // Capped so that the tile run cannot go negative: an estimated cost of 10,000 ns against a run
  // of 8,000 ns takes off 8,000. The work counts must be copied in first.
  p.shadeTimerNs = std::min(
      tileRun, static_cast<double>(p.work.shadeCalls) * a.ticksPerShadeTimer / p.ticksPerNs);
  tileRun -= p.shadeTimerNs;
  p.flushNs = static_cast<double>(a.wallNs[0].load());
  p.vertexWallNs = static_cast<double>(a.wallNs[1].load());
  p.setupWallNs = static_cast<double>(a.wallNs[2].load());
  p.binWallNs = static_cast<double>(a.wallNs[3].load());
  p.tileWallNs = static_cast<double>(a.wallNs[4].load());
  p.flushes = a.flushes.load();
  return p;
}

void AddStageTicks(StageBucket bucket, std::uint64_t ticks) {
  TheAccount().ticks[static_cast<int>(bucket)].fetch_add(ticks, std::memory_order_relaxed);
}

void AddStageWork(const StageWork& work) {
  unsigned long long fields[kWorkFields];
  __builtin_memcpy(fields, &work, sizeof fields);
  Account& a = TheAccount();
  for (int i = 0; i < kWorkFields; ++i)
    if (fields[i] != 0) a.work[i].fetch_add(fields[i], std::memory_order_relaxed);
}

void AddFlushWall(double flushNs, double vertexNs, double setupNs, double binNs, double tileNs) {
  Account& a = TheAccount();
  // This order fixes the wallNs indices that GetStageProfile reads back. Times must not be
  // negative, and the conversion drops fractions of a nanosecond.
  const double walls[kWalls] = {flushNs, vertexNs, setupNs, binNs, tileNs};
  for (int i = 0; i < kWalls; ++i)
    a.wallNs[i].fetch_add(static_cast<std::uint64_t>(walls[i]), std::memory_order_relaxed);
  a.flushes.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace softd3d
