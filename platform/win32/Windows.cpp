// Window queries. There is no window system on this platform, so no top-level window exists.
#include <windows.h>

HWND GetTopWindow(HWND) { return nullptr; }

HWND GetWindow(HWND, UINT) { return nullptr; }

// No window exists, so no handle names one: 0, and the process id is left untouched.
DWORD GetWindowThreadProcessId(HWND, LPDWORD) {
  SetLastError(ERROR_INVALID_HANDLE);
  return 0;
}

HWND GetDesktopWindow() { return nullptr; }
