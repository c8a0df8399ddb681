// A host compiled only against the installed package. Exits non-zero on the first failure.
#include <renderer3d/I3DRenderer.h>

#include <cstdio>
#include <string>

// The do-while makes the macro a single statement, so it also works in an unbraced if. A failure
// returns 1 from the enclosing function, so use it only where an int is returned.
#define CHECK(condition)                                            \
  do {                                                              \
    if (!(condition)) {                                             \
      std::fprintf(stderr, "host: check failed: %s\n", #condition); \
      return 1;                                                     \
    }                                                               \
  } while (0)

int main() {
  I3DRenderer* p = Allocate3DRenderer();
  CHECK(p != nullptr);
  CHECK(p->InitDevice(nullptr, nullptr, nullptr));
  CHECK(p->GetLastErrorClass() == 0);
  const WCHAR* report = p->TestDeviceCaps(1920, 1080);
  std::string text;
  for (const WCHAR* c = report; *c != 0; ++c) text += static_cast<char>(*c);
  size_t third = 0;
  // Each pass steps over one line break, so third ends at the start of the third line. The 18
  // characters compared there are the 16 of the heading plus its line break.
  for (int line = 0; line < 2; ++line) third = text.find("\r\n", third) + 2;
  CHECK(text.compare(third, 18, "==Caps Testing==\r\n") == 0);
  CHECK(text.find("[Error]") == std::string::npos);
  CHECK(p->GetIndexFormatCaps() == 2);
  CHECK(p->ReleaseDevice());
  CHECK(Release3DRenderer(p));
  CHECK(!Release3DRenderer(nullptr));
  return 0;
}
