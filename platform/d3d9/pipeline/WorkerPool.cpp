#include "WorkerPool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "platform_test.h"

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
#include <immintrin.h>
#endif

namespace softd3d {
namespace {
// Set while a thread runs a task of the pool: nested runs go serial on that thread.
thread_local int tWorkerId = -1;
constexpr std::chrono::microseconds kSpin{100};
// Thread starts beyond this many fail, as a process limit would have them (test hook).
std::atomic<unsigned> gThreadStartLimit{std::numeric_limits<unsigned>::max()};
std::atomic<bool> gShortPoolReported{false};

// Says once per process that the pool runs short of the workers it was asked for.
void ReportShortPool(unsigned started, unsigned wanted, const char* why) {
  if (gShortPoolReported.exchange(true)) return;
  std::fprintf(stderr,
               "renderer3d: the software device runs on %u of %u workers: a worker thread could "
               "not be started (%s)\n",
               started, wanted, why);
}
inline void Pause() {
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
  _mm_pause();
#endif
}
}  // namespace

struct WorkerPool::Impl {
  // One job at a time; callers from several threads queue on this.
  std::mutex jobMutex;

  // Only for sleeping and waking: joining and leaving a job take no lock, since on a virtual
  // machine a handful of threads passing one mutex between them at every job's start and end
  // cost microseconds each time.
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable done;
  std::vector<std::thread> threads;  // workers 1..n-1; the caller is worker 0
  bool stopping = false;             // under `mutex`
  std::uint64_t wakeSerial = 0;      // WakeWorkers calls, under `mutex`
  std::atomic<unsigned> sleeping{0};       // workers waiting on `wake`
  std::atomic<bool> callerWaiting{false};  // the caller sleeps on `done`

  // The current job. Workers join it only while it is open; the caller closes it once every
  // index is handed out and then waits only for the workers that joined, so a worker that
  // wakes late costs the caller nothing. `job` is the job's serial number times two, plus one
  // while it is open; the fields below are set before it opens and read only by its members.
  std::atomic<std::uint64_t> job{0};
  std::atomic<unsigned> active{0};  // workers in the current job (or about to find it closed)
  void* context = nullptr;
  Trampoline trampoline = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  bool affine = false;
  // An affine job's parts, one per worker: the indices [front, back) not yet taken, packed as
  // front | back << 32 so that the owner (front) and thieves (back) agree in one exchange.
  struct alignas(64) Part {
    std::atomic<std::uint64_t> range{0};
  };
  // One part per worker wanted; the first WorkerCount() of them are used.
  std::vector<Part> parts;
  unsigned partCount = 1;  // threads.size() + 1

  static bool TakeFront(Part& part, std::size_t* index) {
    std::uint64_t r = part.range.load(std::memory_order_relaxed);
    for (;;) {
      const std::uint32_t front = static_cast<std::uint32_t>(r), back = r >> 32;
      if (front >= back) return false;
      if (part.range.compare_exchange_weak(r, r + 1, std::memory_order_relaxed)) {
        *index = front;
        return true;
      }
    }
  }
  static bool TakeBack(Part& part, std::size_t* index) {
    std::uint64_t r = part.range.load(std::memory_order_relaxed);
    for (;;) {
      const std::uint32_t front = static_cast<std::uint32_t>(r), back = r >> 32;
      if (front >= back) return false;
      const std::uint64_t taken = (static_cast<std::uint64_t>(back - 1) << 32) | front;
      if (part.range.compare_exchange_weak(r, taken, std::memory_order_relaxed)) {
        *index = back - 1;
        return true;
      }
    }
  }

  void Work(unsigned worker) {
    if (affine) {
      // Parts never grow, so once every other part was found empty, all indices are taken.
      const unsigned n = partCount;
      std::size_t index;
      while (TakeFront(parts[worker], &index)) trampoline(context, index, worker);
      for (unsigned k = 1; k < n; ++k) {
        Part& victim = parts[(worker + k) % n];
        while (TakeBack(victim, &index)) trampoline(context, index, worker);
      }
      return;
    }
    for (;;) {
      const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
      if (index >= count) break;
      trampoline(context, index, worker);
    }
  }

  // A job this worker has not been in yet and that is open.
  static bool Joinable(std::uint64_t state, std::uint64_t seen) {
    return (state & 1u) != 0 && state != seen;
  }

  // Wake-ups spread from worker to worker, two by each: a thread that wakes all sleepers
  // itself pays a system call (and an interrupt to another processor) for each of them.
  void PassWakeOn() {
    const unsigned waiting = sleeping.load();
    if (waiting != 0) wake.notify_one();
    if (waiting > 1) wake.notify_one();
  }

  void Leave() {
    // Sequentially consistent with the caller's flag: either this sees it set or the
    // caller, setting it, then sees no one active.
    if (active.fetch_sub(1) == 1 && callerWaiting.load()) {
      std::lock_guard<std::mutex> lock(mutex);
      done.notify_all();
    }
  }

  void WorkerLoop(unsigned worker) {
    tWorkerId = static_cast<int>(worker);
    std::uint64_t seen = 0;  // the open state of the last job joined
    for (;;) {
      // The phases of a flush follow each other within microseconds, and waking a thread
      // that sleeps costs far more than that (most of all on a virtual machine, whose idle
      // processor is descheduled): look for the next job for a while before sleeping.
      const auto until = std::chrono::steady_clock::now() + kSpin;
      std::uint64_t state = job.load(std::memory_order_acquire);
      while (!Joinable(state, seen) && std::chrono::steady_clock::now() < until) {
        Pause();
        state = job.load(std::memory_order_acquire);
      }
      if (Joinable(state, seen)) {
        // Counted first, then checked still open: a job that closed in between is left
        // without touching its fields (its caller may be setting up the next one).
        active.fetch_add(1);
        if (job.load() == state) {
          seen = state;
          Work(worker);
        }
        Leave();
        continue;
      }
      std::unique_lock<std::mutex> lock(mutex);
      const std::uint64_t wakeSeen = wakeSerial;
      sleeping.fetch_add(1);
      wake.wait(lock,
                [&] { return stopping || Joinable(job.load(), seen) || wakeSerial != wakeSeen; });
      sleeping.fetch_sub(1);
      if (stopping) return;
      lock.unlock();
      // A job, or an early wake-up: either way look for work again, and pass the wake-up on.
      PassWakeOn();
    }
  }

  // Starts up to `workers` - 1 threads; when the system refuses one (a process or memory
  // limit), the pool runs on those it has, down to the calling thread alone (a pool without
  // threads runs every job on the caller and reads no part). No job is open meanwhile, so the
  // threads started read nothing that is still being set.
  void Start(unsigned workers) {
    stopping = false;
    try {
      parts = std::vector<Part>(workers);
      threads.reserve(workers - 1);
      for (unsigned i = 1; i < workers; ++i) {
        if (threads.size() >= gThreadStartLimit.load())
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        threads.emplace_back([this, i] { WorkerLoop(i); });
      }
    } catch (const std::system_error& e) {
      ReportShortPool(static_cast<unsigned>(threads.size()) + 1, workers, e.what());
    } catch (const std::bad_alloc&) {
      ReportShortPool(static_cast<unsigned>(threads.size()) + 1, workers, "out of memory");
    }
    partCount = static_cast<unsigned>(threads.size()) + 1;
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    wake.notify_all();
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
  return n == 0 ? 1 : n;
}
}  // namespace

WorkerPool::WorkerPool() : impl_(new Impl) { impl_->Start(HardwareWorkers()); }

WorkerPool::~WorkerPool() {
  impl_->Stop();
  delete impl_;
}

void WorkerPool::SetWorkerCount(unsigned count) {
  std::lock_guard<std::mutex> job(impl_->jobMutex);
  if (count == 0) count = HardwareWorkers();
  if (count == impl_->threads.size() + 1 && count == impl_->parts.size()) return;
  impl_->Stop();
  impl_->Start(count);
}

unsigned WorkerPool::WorkerCount() const {
  std::lock_guard<std::mutex> job(impl_->jobMutex);
  return static_cast<unsigned>(impl_->threads.size() + 1);
}

void WorkerPool::WakeWorkers() {
  if (impl_->sleeping.load() == 0) return;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    ++impl_->wakeSerial;
  }
  impl_->PassWakeOn();
}

void WorkerPool::RunErased(std::size_t count, void* context, Trampoline trampoline, bool affine,
                           const std::size_t* parts, unsigned partCount) {
  if (count == 0) return;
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
  Impl& pool = *impl_;
  pool.context = context;
  pool.trampoline = trampoline;
  pool.count = count;
  pool.next.store(0, std::memory_order_relaxed);
  // Packed ranges hold 32-bit indices; larger jobs are handed out in order.
  pool.affine = affine && count <= UINT32_MAX;
  if (pool.affine) {
    const unsigned n = pool.partCount;
    const bool given = parts != nullptr && partCount == n;
    for (unsigned w = 0; w < n; ++w) {
      const std::size_t begin = given ? parts[w] : PartBegin(count, n, w);
      const std::size_t end = given ? parts[w + 1] : PartBegin(count, n, w + 1);
      pool.parts[w].range.store(begin | std::uint64_t{end} << 32, std::memory_order_relaxed);
    }
  }
  const std::uint64_t open = (pool.job.load(std::memory_order_relaxed) | 1u) + 2;
  pool.job.store(open);
  // Sequentially consistent with a worker going to sleep: either it counted itself before
  // this looks, or it sees the job open before it sleeps.
  if (pool.sleeping.load() != 0) {
    { std::lock_guard<std::mutex> lock(pool.mutex); }
    pool.PassWakeOn();
  }
  tWorkerId = 0;
  pool.Work(0);
  tWorkerId = -1;
  // Every index is handed out: close the job and wait for the calls still running, which
  // mostly end within microseconds.
  pool.job.store(open - 1);
  const auto until = std::chrono::steady_clock::now() + kSpin;
  while (pool.active.load(std::memory_order_acquire) != 0 &&
         std::chrono::steady_clock::now() < until)
    Pause();
  if (pool.active.load() != 0) {
    std::unique_lock<std::mutex> lock(pool.mutex);
    pool.callerWaiting.store(true);
    pool.done.wait(lock, [&] { return pool.active.load() == 0; });
    pool.callerWaiting.store(false);
  }
}

void WorkerPool::LimitThreadStartsForTesting(unsigned count) { gThreadStartLimit.store(count); }

}  // namespace softd3d

namespace platform {
void SetWorkerCount(unsigned count) { softd3d::WorkerPool::Instance().SetWorkerCount(count); }
unsigned GetWorkerCount() { return softd3d::WorkerPool::Instance().WorkerCount(); }
}  // namespace platform
