// Threads, events, waits and critical sections of the Win32 subset.
//
// Every waitable object (thread or event) is guarded by one process-wide mutex and condition
// variable. The renderer waits on a handful of objects a frame, so one shared condition costs
// nothing measurable and makes WaitForMultipleObjects over mixed objects simply correct.
//
// A thread is signalled only once it has really ended, as on Windows: after its routine
// returns it still runs this file's code and its thread-local destructors, so a wait that
// returned earlier would let the caller unload the library under it. The first wait that
// finds the routine returned joins the system thread before the object counts as signalled.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "platform_test.h"

namespace {

// Never destroyed: a thread nobody waits for may still signal them while the process exits.
// They live in the library's own memory, not on the heap, so that unloading the library
// leaves nothing of them behind.
template <typename T>
union Undestroyed {
  Undestroyed() : object() {}
  ~Undestroyed() {}
  T object;
};
Undestroyed<std::mutex> gWaitMutexStorage;
Undestroyed<std::condition_variable> gWaitChangedStorage;
std::mutex& gWaitMutex = gWaitMutexStorage.object;
std::condition_variable& gWaitChanged = gWaitChangedStorage.object;
std::atomic<double> gTimeScale{1.0};
thread_local DWORD tLastError = ERROR_SUCCESS;

constexpr DWORD kStillActive = 259;
constexpr DWORD kErrorNotSupported = 50;
constexpr DWORD kErrorNotEnoughMemory = 8;

enum class ObjectKind : std::uint32_t { Event = 0x45564e54, Thread = 0x54485244 };

// Objects are shared between their handle and, for threads, the running thread: each holds
// one reference, and the last one out deletes the object.
struct KernelObject {
  explicit KernelObject(ObjectKind k) : kind(k) {}
  virtual ~KernelObject() = default;
  void Acquire() { references.fetch_add(1, std::memory_order_relaxed); }
  void Drop() {
    if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  const ObjectKind kind;
  std::atomic<int> references{1};
  bool signalled = false;  // guarded by gWaitMutex
};

struct EventObject final : KernelObject {
  EventObject(bool manual, bool initial) : KernelObject(ObjectKind::Event), manualReset(manual) {
    signalled = initial;
  }
  const bool manualReset;
};

struct ThreadObject final : KernelObject {
  ThreadObject() : KernelObject(ObjectKind::Thread) {}
  // Never joined: nobody waits for the system thread any more, so it frees itself when it ends.
  ~ThreadObject() override {
    if (!joined) pthread_detach(system);
  }
  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID parameter = nullptr;
  pthread_t system{};
  DWORD suspendCount = 0;         // guarded by gWaitMutex
  DWORD exitCode = kStillActive;  // guarded by gWaitMutex
  bool returned = false;          // the routine has returned; guarded by gWaitMutex
  std::mutex joinMutex;           // one waiter joins, others wait for it here
  bool joined = false;            // guarded by joinMutex, then set before `signalled`
};

KernelObject* ToObject(HANDLE h) { return static_cast<KernelObject*>(h); }

bool IsKind(HANDLE h, ObjectKind kind) { return h != nullptr && ToObject(h)->kind == kind; }

std::chrono::steady_clock::time_point Deadline(DWORD milliseconds) {
  const double scaled = static_cast<double>(milliseconds) * gTimeScale.load();
  return std::chrono::steady_clock::now() +
         std::chrono::microseconds(static_cast<long long>(scaled * 1000.0));
}

// A satisfied wait takes the signal of an auto-reset event.
void Consume(KernelObject* object) {
  if (object->kind == ObjectKind::Event && !static_cast<EventObject*>(object)->manualReset) {
    object->signalled = false;
  }
}

void* RunThread(void* parameter) {
  auto* thread = static_cast<ThreadObject*>(parameter);
  {
    std::unique_lock<std::mutex> lock(gWaitMutex);
    gWaitChanged.wait(lock, [&] { return thread->suspendCount == 0; });
  }
  const DWORD code = thread->start(thread->parameter);
  {
    std::lock_guard<std::mutex> lock(gWaitMutex);
    thread->exitCode = code;
    thread->returned = true;
  }
  gWaitChanged.notify_all();
  thread->Drop();
  return nullptr;
}

// A thread among `handles` whose routine has returned but which nobody has joined yet.
ThreadObject* FindEndingThread(DWORD count, const HANDLE* handles) {
  for (DWORD i = 0; i < count; ++i) {
    if (!IsKind(handles[i], ObjectKind::Thread)) continue;
    auto* thread = static_cast<ThreadObject*>(ToObject(handles[i]));
    if (thread->returned && !thread->signalled) return thread;
  }
  return nullptr;
}

// Waits, without gWaitMutex held, until the system thread has ended, then marks the object
// signalled. False when `deadline` passed first; INFINITE waits have no deadline.
bool JoinEndedThread(ThreadObject* thread, bool infinite,
                     std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard<std::mutex> join(thread->joinMutex);
    if (!thread->joined) {
      int result;
      if (infinite) {
        result = pthread_join(thread->system, nullptr);
      } else {
        // The join's time-out runs on the real-time clock.
        const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                                   std::chrono::steady_clock::duration::zero());
        const auto until = std::chrono::system_clock::now().time_since_epoch() +
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(until);
        timespec at{};
        at.tv_sec = static_cast<time_t>(seconds.count());
        at.tv_nsec = static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(until - seconds).count());
        result = pthread_timedjoin_np(thread->system, nullptr, &at);
      }
      if (result != 0) return false;
      thread->joined = true;
    }
  }
  {
    std::lock_guard<std::mutex> lock(gWaitMutex);
    thread->signalled = true;
  }
  gWaitChanged.notify_all();
  return true;
}

}  // namespace

namespace platform {
void SetTimeScale(double scale) { gTimeScale.store(scale < 0.0 ? 0.0 : scale); }
double GetTimeScale() { return gTimeScale.load(); }
}  // namespace platform

DWORD GetLastError() { return tLastError; }
VOID SetLastError(DWORD dwErrCode) { tLastError = dwErrCode; }

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR) {
  auto* event = new (std::nothrow) EventObject(bManualReset != FALSE, bInitialState != FALSE);
  if (event == nullptr) SetLastError(kErrorNotEnoughMemory);
  return event;
}

BOOL SetEvent(HANDLE hEvent) {
  if (!IsKind(hEvent, ObjectKind::Event)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(gWaitMutex);
    ToObject(hEvent)->signalled = true;
  }
  gWaitChanged.notify_all();
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  if (!IsKind(hEvent, ObjectKind::Event)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(gWaitMutex);
  ToObject(hEvent)->signalled = false;
  return TRUE;
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds) {
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  for (DWORD i = 0; i < nCount; ++i) {
    if (!IsKind(lpHandles[i], ObjectKind::Event) && !IsKind(lpHandles[i], ObjectKind::Thread)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  // Returns the index of the object that satisfies the wait, or nCount when none does yet.
  auto satisfied = [&]() -> DWORD {
    if (bWaitAll) {
      for (DWORD i = 0; i < nCount; ++i)
        if (!ToObject(lpHandles[i])->signalled) return nCount;
      for (DWORD i = 0; i < nCount; ++i) Consume(ToObject(lpHandles[i]));
      return 0;
    }
    for (DWORD i = 0; i < nCount; ++i) {
      if (ToObject(lpHandles[i])->signalled) {
        Consume(ToObject(lpHandles[i]));
        return i;
      }
    }
    return nCount;
  };
  const auto deadline = Deadline(dwMilliseconds);
  const bool infinite = dwMilliseconds == INFINITE;
  std::unique_lock<std::mutex> lock(gWaitMutex);
  for (;;) {
    const DWORD index = satisfied();
    if (index < nCount) return WAIT_OBJECT_0 + index;
    if (ThreadObject* ending = FindEndingThread(nCount, lpHandles)) {
      // The handle keeps the object alive while the lock is released.
      lock.unlock();
      const bool ended = JoinEndedThread(ending, infinite, deadline);
      lock.lock();
      if (!ended) {
        const DWORD last = satisfied();
        return last < nCount ? WAIT_OBJECT_0 + last : WAIT_TIMEOUT;
      }
      continue;
    }
    if (infinite) {
      gWaitChanged.wait(lock);
    } else if (gWaitChanged.wait_until(lock, deadline) == std::cv_status::timeout) {
      const DWORD last = satisfied();
      return last < nCount ? WAIT_OBJECT_0 + last : WAIT_TIMEOUT;
    }
  }
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
  if (lpStartAddress == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* thread = new (std::nothrow) ThreadObject();
  if (thread == nullptr) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  thread->start = lpStartAddress;
  thread->parameter = lpParameter;
  thread->suspendCount = (dwCreationFlags & CREATE_SUSPENDED) != 0 ? 1 : 0;
  thread->Acquire();  // the running thread's reference
  // Joinable: the first wait that sees the routine returned joins it (see the top).
  if (pthread_create(&thread->system, nullptr, RunThread, thread) != 0) {
    thread->joined = true;  // there is no system thread to detach
    thread->Drop();
    thread->Drop();
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  if (lpThreadId != nullptr) *lpThreadId = 0;
  return thread;
}

DWORD ResumeThread(HANDLE hThread) {
  if (!IsKind(hThread, ObjectKind::Thread)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  auto* thread = static_cast<ThreadObject*>(ToObject(hThread));
  DWORD previous;
  {
    std::lock_guard<std::mutex> lock(gWaitMutex);
    previous = thread->suspendCount;
    if (thread->suspendCount > 0) --thread->suspendCount;
  }
  gWaitChanged.notify_all();
  return previous;
}

// Linux has no safe way to stop another thread at an arbitrary point: cancelling it would
// skip its destructors and could leave locks held. So the thread is left to run to its end;
// its object lives on until both the thread and the handle are gone. The call reports
// failure (ERROR_NOT_SUPPORTED) rather than pretending the thread stopped.
BOOL TerminateThread(HANDLE hThread, DWORD) {
  if (!IsKind(hThread, ObjectKind::Thread)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  SetLastError(kErrorNotSupported);
  return FALSE;
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  if (!IsKind(hThread, ObjectKind::Thread) || lpExitCode == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(gWaitMutex);
  *lpExitCode = static_cast<ThreadObject*>(ToObject(hThread))->exitCode;
  return TRUE;
}

BOOL CloseHandle(HANDLE hObject) {
  if (!IsKind(hObject, ObjectKind::Event) && !IsKind(hObject, ObjectKind::Thread)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  ToObject(hObject)->Drop();
  return TRUE;
}

VOID Sleep(DWORD dwMilliseconds) {
  const double scaled = static_cast<double>(dwMilliseconds) * gTimeScale.load();
  if (scaled <= 0.0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(scaled * 1000.0)));
}

LONG InterlockedIncrement(LONG volatile* Addend) {
  return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedDecrement(LONG volatile* Addend) {
  return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}

DWORD GetCurrentThreadId() {
  return static_cast<DWORD>(std::hash<std::thread::id>()(std::this_thread::get_id()));
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

VOID InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  lpCriticalSection->pImpl = new std::recursive_mutex();
}

VOID DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  delete static_cast<std::recursive_mutex*>(lpCriticalSection->pImpl);
  lpCriticalSection->pImpl = nullptr;
}

VOID EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  static_cast<std::recursive_mutex*>(lpCriticalSection->pImpl)->lock();
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  return static_cast<std::recursive_mutex*>(lpCriticalSection->pImpl)->try_lock() ? TRUE : FALSE;
}

VOID LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  static_cast<std::recursive_mutex*>(lpCriticalSection->pImpl)->unlock();
}
