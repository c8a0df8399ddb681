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

  // 0 restores one worker per hardware thread. Waits for running work to finish first.
  void SetWorkerCount(unsigned count);
  unsigned WorkerCount() const;

  // Calls task(index, worker) for every index in [0, count), spread over the workers; the
  // calling thread takes part as worker 0. Returns when every call has returned. Indices are
  // handed out in increasing order, one at a time. A call made from inside a task runs its
  // tasks on the calling thread (worker id of the caller), so tasks may nest.
  template <typename Task>
  void Run(std::size_t count, Task&& task) {
    using Fn = std::remove_reference_t<Task>;
    RunErased(count, &task, [](void* context, std::size_t index, unsigned worker) {
      (*static_cast<Fn*>(context))(index, worker);
    });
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
  void RunErased(std::size_t count, void* context, Trampoline trampoline);

  struct Impl;
  Impl* impl_;
};

}  // namespace softd3d
