// The Win32 subset: events, waits, threads, critical sections and code-page conversion.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <windows.h>

#include "platform_test.h"

namespace {

// Exercises events, waits, threads, critical sections, interlocked counters and text conversion
// through the plain Win32 calls, judging them by return values and last-error codes. The tests
// create their own objects and close them at the end. A wait with timeout 0 polls a handle's
// state, and taking an auto-reset event's signal is part of that poll, so the order of the checks
// matters. Infinite waits stand where a signal is already set or certain to come. The time scale
// outlives a test, so the test that sets it to 0 puts it back to 1.
TEST(Events, AutoResetWakesOneWaitAndManualResetStays) {
  HANDLE autoEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE manualEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
  SetEvent(autoEvent);
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);  // the wait took the signal
  // Created with manual reset and already signalled, so waits in a row succeed without consuming
  // anything; ResetEvent is what ends the signal.
  EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_OBJECT_0);
  ResetEvent(manualEvent);
  EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(autoEvent));
  EXPECT_TRUE(CloseHandle(manualEvent));
  EXPECT_FALSE(SetEvent(nullptr));
  EXPECT_FALSE(CloseHandle(nullptr));
}

TEST(Events, WaitForAnyReportsTheLowestSignalledIndex) {
  HANDLE events[3];
  for (HANDLE& e : events) e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  SetEvent(events[2]);
  SetEvent(events[1]);
  // Event 2 was set before event 1, yet the answer is index 1: array position decides, not the
  // order of signalling. The wait consumes event 1 alone, which leaves event 2 for the next call
  // and nothing for the third.
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, INFINITE), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 10), WAIT_TIMEOUT);
  // A count of zero or a null entry is an error even with timeout 0, and must not be mistaken for
  // WAIT_TIMEOUT.
  EXPECT_EQ(WaitForMultipleObjects(0, events, FALSE, 0), WAIT_FAILED);
  HANDLE withNull[2] = {events[0], nullptr};
  EXPECT_EQ(WaitForMultipleObjects(2, withNull, FALSE, 0), WAIT_FAILED);
  // A signal from another thread ends an infinite wait.
  std::thread setter([&] { SetEvent(events[0]); });
  // No event is signalled here, so the setter alone can end this wait. If it runs first, the
  // auto-reset event holds the signal until the wait takes it.
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, INFINITE), WAIT_OBJECT_0);
  // Joined before the handles are closed, so SetEvent cannot still be using one.
  setter.join();
  for (HANDLE e : events) CloseHandle(e);
}

// The parameter must point to an atomic counter that outlives the thread. The return value becomes
// the thread's exit code.
DWORD WINAPI CountAndReturn(LPVOID parameter) {
  static_cast<std::atomic<int>*>(parameter)->fetch_add(1);
  return 42;
}

TEST(Threads, SuspendedThreadRunsOnlyAfterResume) {
  std::atomic<int> runs{0};
  HANDLE thread = CreateThread(nullptr, 0, CountAndReturn, &runs, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(thread, nullptr);
  // A thread handle is signalled when its thread ends. The timeout shows it has not ended, and the
  // zero count below shows it has not even begun.
  EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT);
  EXPECT_EQ(runs.load(), 0);
  // ResumeThread returns the previous suspend count: 1 means this call took it to 0 and let the
  // thread run.
  EXPECT_EQ(ResumeThread(thread), 1u);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(runs.load(), 1);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
  // An ended thread stays signalled.
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
  // Linux cannot stop a thread safely: the call says so instead of pretending.
  EXPECT_FALSE(TerminateThread(thread, 0));
  EXPECT_TRUE(CloseHandle(thread));
}

TEST(Threads, HandleClosedWhileTheThreadRuns) {
  // This lives on the test's stack while the thread uses it, so the test may not return before the
  // thread's last access, the store to waited.
  struct Shared {
    HANDLE release;
    std::atomic<bool> waited{false};
  } shared{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  auto body = [](LPVOID parameter) -> DWORD {
    auto* s = static_cast<Shared*>(parameter);
    WaitForSingleObject(s->release, INFINITE);
    // Stored after the wait has returned. The release order pairs with the acquire load in the
    // loop below, so a caller that reads true knows the wait is over.
    s->waited.store(true, std::memory_order_release);
    return 0;
  };
  HANDLE thread = CreateThread(nullptr, 0, body, &shared, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  // Closing gives up the caller's reference only; the thread keeps running and still has to see
  // the event.
  EXPECT_TRUE(CloseHandle(thread));
  SetEvent(shared.release);
  // The thread ends on its own and frees its object. The event may only go once its wait has
  // returned: a handle closed during a wait on it is the caller's fault, as on Windows.
  while (!shared.waited.load(std::memory_order_acquire)) Sleep(1);
  CloseHandle(shared.release);
}

// Work a thread does after its routine has returned: a thread-local destructor that takes its
// time. A wait on the thread returns only once that is done too, so that the waiter may unload
// the code the thread ran.
struct SlowExit {
  std::atomic<bool>* done = nullptr;
  ~SlowExit() {
    if (done == nullptr) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    done->store(true);
  }
};
thread_local SlowExit tSlowExit;

DWORD WINAPI ReturnBeforeExit(LPVOID parameter) {
  tSlowExit.done = static_cast<std::atomic<bool>*>(parameter);
  return 7;
}

TEST(Threads, SignalledOnlyOnceTheThreadHasEnded) {
  for (bool waitAll : {false, true}) {
    SCOPED_TRACE(waitAll);
    std::atomic<bool> exited{false};
    HANDLE thread = CreateThread(nullptr, 0, ReturnBeforeExit, &exited, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    HANDLE other = CreateEventW(nullptr, TRUE, waitAll, nullptr);
    HANDLE both[2] = {other, thread};
    // Waiting for either: the event is not set, so only the thread's end satisfies the wait.
    EXPECT_EQ(WaitForMultipleObjects(2, both, waitAll, INFINITE),
              waitAll ? WAIT_OBJECT_0 : WAIT_OBJECT_0 + 1);
    EXPECT_TRUE(exited.load());
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    CloseHandle(other);
    CloseHandle(thread);
  }
  // A time-out shorter than the thread's exit runs out first; the next wait still sees it end.
  std::atomic<bool> exited{false};
  HANDLE thread = CreateThread(nullptr, 0, ReturnBeforeExit, &exited, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, 5), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(exited.load());
  CloseHandle(thread);
}

TEST(CriticalSections, AreReentrantForTheirOwner) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  // Starts as true so that the check fails if the other thread never writes it. The join orders
  // that write before the read, which is why a plain bool will do.
  bool otherGotIt = true;
  // The attempt has to come from a second thread, because the owner would be let in again.
  std::thread other([&] { otherGotIt = TryEnterCriticalSection(&cs) != FALSE; });
  other.join();
  EXPECT_FALSE(otherGotIt);
  // Two entries need two leaves; after just one the section would still be held and the last
  // attempt would fail.
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  std::thread after([&] {
    otherGotIt = TryEnterCriticalSection(&cs) != FALSE;
    // The thread that entered must also leave, before the section is deleted.
    if (otherGotIt) LeaveCriticalSection(&cs);
  });
  after.join();
  EXPECT_TRUE(otherGotIt);
  DeleteCriticalSection(&cs);
}

TEST(Sleep, FollowsTheTimeScale) {
  platform::SetTimeScale(0.0);
  Sleep(100000);  // returns at once
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // At scale 0 the 100 seconds shrink to nothing, but the result is still a timeout and not a
  // signal.
  EXPECT_EQ(WaitForSingleObject(e, 100000), WAIT_TIMEOUT);
  CloseHandle(e);
  platform::SetTimeScale(1.0);
}

TEST(Interlocked, IncrementReturnsTheNewValue) {
  volatile LONG value = 41;
  EXPECT_EQ(InterlockedIncrement(&value), 42);
  EXPECT_EQ(InterlockedDecrement(&value), 41);
}

TEST(MultiByteToWideChar, ConvertsUtf8WithTheDocumentedCounts) {
  struct Case {
    const char* input;
    int inputBytes;
    std::u16string expected;  // what is written, terminator included when counted
    int result;
  };
  // Results count UTF-16 units, not bytes or characters: the third input has five bytes plus a
  // terminator and gives 4. Expected strings that include the terminator need an explicit length,
  // or they would end before it.
  const Case cases[] = {
      {"abc", -1, std::u16string(u"abc\0", 4), 4},  // -1: the terminator is converted too
      {"abc", 3, u"abc", 3},                        // an explicit length: no terminator
      {"\xC3\xA9t\xC3\xA9", -1, std::u16string(u"\u00E9t\u00E9\0", 4), 4},
      {"\xF0\x9F\x98\x80", 4, u"\U0001F600", 2},  // beyond the BMP: a surrogate pair
      {"a\xFF"
       "b",
       3, u"a\uFFFDb", 3},                  // an invalid byte becomes U+FFFD
      {"\xE2\x82", 2, u"\uFFFD\uFFFD", 2},  // a truncated sequence
      {"\xC0\xAF", 2, u"\uFFFD\uFFFD", 2},  // an overlong form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // A null buffer of size 0 asks for the count alone, which must equal what the real conversion
    // below returns.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, c.input, c.inputBytes, nullptr, 0), c.result);
    WCHAR buffer[16] = {};
    // ASSERT, because the result is used next as the length to read from the buffer.
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, c.input, c.inputBytes, buffer, 16), c.result);
    EXPECT_EQ(std::u16string(buffer, static_cast<size_t>(c.result)), c.expected);
  }
}

TEST(MultiByteToWideChar, RefusesWhatItCannotDo) {
  WCHAR small[2];
  // With its terminator the text needs 4 units and only 2 fit, so the call returns 0 and not a
  // partial count.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, small, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // With this flag an invalid byte is an error instead of U+FFFD, even when only the count is
  // asked for.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, "a\xFF", 2, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  // Length 0 is refused; -1 is the value that means "up to the terminator".
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 0, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, nullptr, -1, nullptr, 0), 0);
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", -1, nullptr, 0), 0);
}

TEST(Windows, NoWindowSystem) {
  EXPECT_EQ(GetTopWindow(nullptr), nullptr);
  EXPECT_EQ(GetWindow(nullptr, GW_HWNDNEXT), nullptr);
  EXPECT_EQ(GetDesktopWindow(), nullptr);
  // A marker value: still 7 afterwards, it shows that a failed call leaves the output alone.
  DWORD pid = 7;
  EXPECT_EQ(GetWindowThreadProcessId(nullptr, &pid), 0u);
  EXPECT_EQ(pid, 7u);
}

}  // namespace
