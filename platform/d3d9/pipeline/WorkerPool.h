// The persistent worker pool that runs the software device's heavy work.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace softd3d {

class WorkerPool {
 public:
  // The process-wide pool; created on first use with one worker per hardware thread.
  static WorkerPool& Instance();

  // 0 restores one worker per hardware thread. Waits for running work to finish first. When
  // the system refuses a thread, the pool runs on the workers it could start (down to the
  // calling thread alone) and says so once on stderr.
  void SetWorkerCount(unsigned count);
  unsigned WorkerCount() const;
  // Test hook: from now on, a pool that starts threads fails to start any beyond `count` (as
  // a process limit would have it, which does not stop root); UINT_MAX lifts the limit.
  static void LimitThreadStartsForTesting(unsigned count);

  // Wakes the workers that sleep, to look for work again for a short while: a thread that
  // will run work soon calls it before what it does first (queueing that work, say), so that
  // the wake-up, which takes tens of microseconds on a virtual machine, overlaps with that.
  void WakeWorkers();

  // Calls task(index, worker) for every index in [0, count), spread over the workers; the
  // calling thread takes part as worker 0. Returns when every call has returned. Indices are
  // handed out in increasing order, one at a time. A call made from inside a task runs its
  // tasks on the calling thread (worker id of the caller), so tasks may nest.
  template <typename Task>
  void Run(std::size_t count, Task&& task) {
    RunErased(count, &task, &Call<std::remove_reference_t<Task>>, false);
  }

  // Run, with each index meant for one worker: [0, count) is cut into WorkerCount() parts of
  // equal length (PartBegin), worker w takes the indices of part w from its front, and a
  // worker whose part is done takes the others' from their backs. Every thread keeps its
  // worker id from call to call, so when index i stands for the same work in every call (a
  // tile, a piece of a draw) that work mostly lands on the same thread, whose cache still
  // holds the memory it last wrote there.
  template <typename Task>
  void RunAffine(std::size_t count, Task&& task) {
    RunErased(count, &task, &Call<std::remove_reference_t<Task>>, true);
  }
  // RunAffine with parts of the caller's choosing: worker w's part is [parts[w], parts[w + 1]),
  // and parts[partCount] is the count. `partCount` must be WorkerCount(); otherwise the parts
  // are RunAffine's.
  template <typename Task>
  void RunParts(const std::size_t* parts, unsigned partCount, Task&& task) {
    RunErased(parts[partCount], &task, &Call<std::remove_reference_t<Task>>, true, parts,
              partCount);
  }
  // The first index of part `part` of `parts` over [0, count).
  static std::size_t PartBegin(std::size_t count, unsigned parts, unsigned part) {
    return count * part / parts;
  }

  // Calls task(begin, end, worker) over [0, count) cut into chunks of about `grain` indices.
  template <typename Task>
  void RunChunked(std::size_t count, std::size_t grain, Task&& task) {
    if (grain == 0) grain = 1;
    const std::size_t chunks = (count + grain - 1) / grain;
    Run(chunks, [&](std::size_t chunk, unsigned worker) {
      const std::size_t begin = chunk * grain;
      const std::size_t end = begin + grain < count ? begin + grain : count;
      task(begin, end, worker);
    });
  }

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

 private:
  WorkerPool();
  ~WorkerPool();
  using Trampoline = void (*)(void*, std::size_t, unsigned);
  template <typename Fn>
  static void Call(void* context, std::size_t index, unsigned worker) {
    (*static_cast<Fn*>(context))(index, worker);
  }
  void RunErased(std::size_t count, void* context, Trampoline trampoline, bool affine,
                 const std::size_t* parts = nullptr, unsigned partCount = 0);

  struct Impl;
  Impl* impl_;
};

}  // namespace softd3d
