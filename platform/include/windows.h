// The subset of the Win32 API that the renderer calls, for Linux. Types have the widths of the
// 64-bit Windows ABI; strings are UTF-16 (WCHAR is char16_t, never the 32-bit Linux wchar_t).
#pragma once

#include <cstddef>
#include <cstdint>

#define WINAPI
#define CALLBACK
#define APIENTRY
#define STDMETHODCALLTYPE
#define CONST const

typedef std::uint8_t BYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
typedef std::uint32_t UINT;
typedef std::int32_t INT;
// Built on int32_t because long is 64 bits wide on 64-bit Linux and would change the layout of
// RECT, POINT and LOGFONTW.
typedef std::int32_t LONG;
typedef std::uint32_t ULONG;
// A 32-bit integer rather than bool, so any nonzero value means true. Compare with FALSE, not
// TRUE: a flag of 2 is set but does not equal TRUE.
typedef std::int32_t BOOL;
typedef std::int32_t HRESULT;
typedef std::int64_t LONGLONG;
typedef std::uint64_t ULONGLONG;
typedef std::uintptr_t UINT_PTR;
typedef std::intptr_t INT_PTR;
typedef std::intptr_t LONG_PTR;
typedef std::uintptr_t ULONG_PTR;
typedef std::uintptr_t DWORD_PTR;
typedef std::size_t SIZE_T;
typedef float FLOAT;
typedef char CHAR;
typedef char16_t WCHAR;
typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef DWORD* LPDWORD;
typedef BOOL* LPBOOL;
typedef LONG* LPLONG;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Both members share the same eight bytes. On a little-endian CPU LowPart overlays the low half: a
// QuadPart of 0x100000002 reads back as HighPart 1 and LowPart 2.
typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER;

// Sixteen bytes without padding: 4 + 2 + 2 + 8.
typedef struct _GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
} GUID, IID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;

inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

// Handles are opaque pointers. Kernel objects (threads, events) share HANDLE; window and GDI
// handles are distinct types so that they cannot be mixed up.
typedef void* HANDLE;
typedef HANDLE* LPHANDLE;
struct HWND__;
typedef HWND__* HWND;
struct HDC__;
typedef HDC__* HDC;
struct HGDIOBJ__;
typedef HGDIOBJ__* HGDIOBJ;
// Only another name for HGDIOBJ, so a font goes to SelectObject and DeleteObject without a cast.
typedef HGDIOBJ HFONT;
struct HMONITOR__;
typedef HMONITOR__* HMONITOR;
struct HINSTANCE__;
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;

typedef struct tagRECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT, *LPRECT;
typedef const RECT* LPCRECT;

typedef struct tagPOINT {
  LONG x;
  LONG y;
} POINT;

typedef struct tagPALETTEENTRY {
  BYTE peRed;
  BYTE peGreen;
  BYTE peBlue;
  BYTE peFlags;
} PALETTEENTRY;

// Left incomplete: code can pass pointers to it but cannot create one or look inside.
typedef struct _RGNDATA RGNDATA;

// ---- results --------------------------------------------------------------------------------
#define S_OK ((HRESULT)0)
// Counts as success: SUCCEEDED(S_FALSE) is true although the value differs from S_OK, so a test
// for equality with S_OK would treat it as a failure.
#define S_FALSE ((HRESULT)1)
// The error codes have bit 31 set. The cast to the signed HRESULT makes them negative, which is
// what FAILED tests.
#define E_FAIL ((HRESULT)0x80004005)
#define E_NOTIMPL ((HRESULT)0x80004001)
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_POINTER ((HRESULT)0x80004003)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

// Bits 0 to 15: 0x12345678 gives 0x5678, and HIWORD gives 0x1234.
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
// The first character lands in the lowest byte: 'D','X','T','1' gives 0x31545844. Each one passes
// through BYTE first, so that a negative char cannot spread its sign bits over the higher bytes.
#define MAKEFOURCC(a, b, c, d)                                                     \
  ((DWORD)(BYTE)(a) | ((DWORD)(BYTE)(b) << 8) | ((DWORD)(BYTE)(c) << 16) | \
   ((DWORD)(BYTE)(d) << 24))

// ---- COM --------------------------------------------------------------------------------------
struct IUnknown {
  // The declaration order of these three fixes their vtable slots, and derived interfaces add
  // theirs after them. Reordering would break callers built against the COM layout.
  virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  // Protected and non-virtual: deleting through an IUnknown pointer does not compile, so owners
  // must call Release, and the destructor takes no vtable slot.
  ~IUnknown() = default;
};
typedef IUnknown* LPUNKNOWN;
extern "C" const IID IID_IUnknown;

// ---- threads, events, waits -------------------------------------------------------------------
typedef struct _SECURITY_ATTRIBUTES SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;
// The routine's return value becomes the thread's exit code.
typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);

#define INFINITE 0xFFFFFFFFu
// A satisfied wait returns this plus the index of the object. With at most 64 handles the results
// are 0 to 63, below WAIT_ABANDONED and WAIT_TIMEOUT.
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
// Same bits as INFINITE, but this is a result and INFINITE an argument.
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64
#define CREATE_SUSPENDED 0x00000004u

// The security attributes and stack size are ignored. The returned handle owns one reference and
// needs a CloseHandle; the running thread holds another of its own.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId);
// Returns the suspend count from before the call, so 1 for a thread created with CREATE_SUSPENDED,
// which then starts. A handle of another kind gives 0xFFFFFFFF.
DWORD ResumeThread(HANDLE hThread);
// Returns FALSE even for a valid thread, which keeps running; to end a thread, signal it and wait.
BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode);
// Stores 259 while the thread runs. A routine that itself returns 259 looks unfinished, so wait on
// the handle to learn whether it has ended.
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
// The name is ignored, so two events with one name are still separate. With bManualReset FALSE,
// the wait that sees the signal also clears it, and one SetEvent releases one waiter.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                    BOOL bInitialState, LPCWSTR lpName);
// Signals do not add up: two calls before a wait on an auto-reset event satisfy only one wait.
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);
// A time-out of 0 polls, because the object is checked before any waiting. Finite time-outs are
// multiplied by the time scale.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// With bWaitAll, no auto-reset event is cleared until all the objects are signalled together, and
// the result is WAIT_OBJECT_0. Otherwise the lowest signalled index wins and only that object is
// cleared.
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds);
// Gives up the handle's reference only; closing a thread's handle does not stop the thread.
BOOL CloseHandle(HANDLE hObject);
VOID Sleep(DWORD dwMilliseconds);
LONG InterlockedIncrement(LONG volatile* Addend);
// Returns the new value, so a reference count has reached its end when this gives 0.
LONG InterlockedDecrement(LONG volatile* Addend);
// Kept per thread. Successful calls do not reset it, so read it only after a call has reported
// failure.
DWORD GetLastError();
VOID SetLastError(DWORD dwErrCode);

#define ERROR_SUCCESS 0u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_NO_UNICODE_TRANSLATION 1113u
#define ERROR_INVALID_FLAGS 1004u

// Critical sections are re-entrant for their owning thread. The record holds a pointer to the
// lock object that InitializeCriticalSection creates.
typedef struct _RTL_CRITICAL_SECTION {
  void* pImpl;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;
// Allocates the lock, so each call needs a matching DeleteCriticalSection, and the record must not
// be entered before this or after that.
VOID InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
VOID DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
VOID EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// Needed once for each successful enter by the same thread; the lock stays held until the counts
// match.
VOID LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// ---- strings -------------------------------------------------------------------------------------
#define CP_ACP 0u
#define CP_UTF8 65001u
#define MB_ERR_INVALID_CHARS 0x00000008u
// A cchWideChar of 0 only measures: call once for the size, then again with a buffer that large. A
// result of 0 means failure.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        LPBOOL lpUsedDefaultChar);

// ---- windows: there is no window system, so every query finds nothing ------------------------------
#define GW_HWNDFIRST 0u
#define GW_HWNDLAST 1u
#define GW_HWNDNEXT 2u
#define GW_HWNDPREV 3u
#define GW_OWNER 4u
#define GW_CHILD 5u
HWND GetTopWindow(HWND hWnd);
HWND GetWindow(HWND hWnd, UINT uCmd);
// Leaves *lpdwProcessId as it was, so callers must initialise it.
DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);
HWND GetDesktopWindow();

// ---- GDI: fonts for outline text -----------------------------------------------------------------
#define LF_FACESIZE 32
typedef struct tagLOGFONTW {
  LONG lfHeight;
  LONG lfWidth;
  LONG lfEscapement;
  LONG lfOrientation;
  LONG lfWeight;
  BYTE lfItalic;
  BYTE lfUnderline;
  BYTE lfStrikeOut;
  BYTE lfCharSet;
  BYTE lfOutPrecision;
  BYTE lfClipPrecision;
  BYTE lfQuality;
  BYTE lfPitchAndFamily;
  WCHAR lfFaceName[LF_FACESIZE];
} LOGFONTW, *LPLOGFONTW;
// 5 * 4 bytes of LONG, 8 of BYTE and 32 * 2 of name. With a 32-bit character type it would be 156.
static_assert(sizeof(LOGFONTW) == 92, "LOGFONTW is 92 bytes");

#define FW_DONTCARE 0
#define FW_THIN 100
#define FW_NORMAL 400
#define FW_BOLD 700
#define DEFAULT_CHARSET 1
#define ANSI_CHARSET 0
#define OUT_DEFAULT_PRECIS 0
#define OUT_TT_PRECIS 4
#define OUT_OUTLINE_PRECIS 8
#define CLIP_DEFAULT_PRECIS 0
#define DEFAULT_QUALITY 0
#define ANTIALIASED_QUALITY 4
#define DEFAULT_PITCH 0
#define FF_DONTCARE 0

HDC CreateCompatibleDC(HDC hdc);
BOOL DeleteDC(HDC hdc);
HFONT CreateFontIndirectW(const LOGFONTW* lplf);
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h);
BOOL DeleteObject(HGDIOBJ ho);
