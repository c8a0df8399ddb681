/*
 * Runs indexed tasks on persistent threads together with the calling thread. RunErased publishes a
 * job under a mutex and wakes the threads; they and the caller claim indices from a shared atomic
 * counter, and the caller then waits for the participants to reach zero. jobMutex serialises jobs
 * and resizes and is taken before the inner mutex, an order that new code must keep.
 */
#include "WorkerPool.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform_test.h"

namespace softd3d {
namespace {
// Set while a thread runs a task of the pool: nested runs go serial on that thread.
thread_local int tWorkerId = -1;
}  // namespace

struct WorkerPool::Impl {
  // One job at a time; callers from several threads queue on this.
  std::mutex jobMutex;

  // Guards the job fields, the stop flag and the participant count; both condition variables wait
  // on it.
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable done;
  std::vector<std::thread> threads;  // workers 1..n-1; the caller is worker 0
  bool stopping = false;
  std::uint64_t jobSerial = 0;

  // The current job, valid while `pending` > 0.
  void* context = nullptr;
  Trampoline trampoline = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  unsigned participants = 0;  // workers that have not yet finished the current job

  // Relaxed order is enough for claiming: the counter just has to hand out distinct indices, and
  // the job's fields are published through the mutex.
  void Work(unsigned worker) {
    for (;;) {
      const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
      if (index >= count) break;
      trampoline(context, index, worker);
    }
  }

  void WorkerLoop(unsigned worker) {
    tWorkerId = static_cast<int>(worker);
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return stopping || jobSerial != seen; });
        if (stopping) return;
        seen = jobSerial;
      }
      Work(worker);
      std::lock_guard<std::mutex> lock(mutex);
      if (--participants == 0) done.notify_all();
    }
  }

  void Start(unsigned workers) {
    // Stop leaves the flag set, and new threads would exit at once if it stayed so.
    stopping = false;
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([this, i] { WorkerLoop(i); });
  }

  void Stop() {
    {
      // Setting the flag under the mutex keeps a worker from missing the wake-up between testing
      // its condition and going to sleep.
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    // Threads must be joined before clear, as destroying a joinable thread ends the process.
    for (auto& thread : threads) thread.join();
    threads.clear();
  }
};

WorkerPool& WorkerPool::Instance() {
  static WorkerPool pool;
  return pool;
}

namespace {
unsigned HardwareWorkers() {
  const unsigned n = std::thread::hardware_concurrency();
  // The library may report 0 when the number is unknown.
  return n == 0 ? 1 : n;
}
}  // namespace

WorkerPool::WorkerPool() : impl_(new Impl) { impl_->Start(HardwareWorkers()); }

WorkerPool::~WorkerPool() {
  impl_->Stop();
  delete impl_;
}

void WorkerPool::SetWorkerCount(unsigned count) {
  // A pooled job holds this lock until its tasks end, so calling this from one of them would
  // block.
  std::lock_guard<std::mutex> job(impl_->jobMutex);
  if (count == 0) count = HardwareWorkers();
  if (count == impl_->threads.size() + 1) return;
  impl_->Stop();
  impl_->Start(count);
}

unsigned WorkerPool::WorkerCount() const {
  std::lock_guard<std::mutex> job(impl_->jobMutex);
  return static_cast<unsigned>(impl_->threads.size() + 1);
}

void WorkerPool::RunErased(std::size_t count, void* context, Trampoline trampoline) {
  if (count == 0) return;
  // A nested run must not reach jobMutex, which the outer run holds. A single task leaves
  // tWorkerId at -1, so runs inside it can still spread out.
  if (tWorkerId >= 0 || count == 1) {
    const unsigned worker = tWorkerId >= 0 ? static_cast<unsigned>(tWorkerId) : 0;
    for (std::size_t i = 0; i < count; ++i) trampoline(context, i, worker);
    return;
  }
  std::lock_guard<std::mutex> job(impl_->jobMutex);
  if (impl_->threads.empty()) {
    for (std::size_t i = 0; i < count; ++i) trampoline(context, i, 0);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->context = context;
    impl_->trampoline = trampoline;
    impl_->count = count;
    impl_->next.store(0, std::memory_order_relaxed);
    impl_->participants = static_cast<unsigned>(impl_->threads.size());
    ++impl_->jobSerial;
  }
  impl_->wake.notify_all();
  // Marks the caller as worker 0 so that runs nested in its tasks stay serial.
  tWorkerId = 0;
  impl_->Work(0);
  tWorkerId = -1;
  std::unique_lock<std::mutex> lock(impl_->mutex);
  // The context points at the caller's task object, which has to outlive its use by the workers.
  impl_->done.wait(lock, [&] { return impl_->participants == 0; });
}

}  // namespace softd3d

namespace platform {
void SetWorkerCount(unsigned count) { softd3d::WorkerPool::Instance().SetWorkerCount(count); }
unsigned GetWorkerCount() { return softd3d::WorkerPool::Instance().WorkerCount(); }
}  // namespace platform
