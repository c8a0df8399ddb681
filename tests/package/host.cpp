// A host compiled only against the installed package, with -I<prefix>/include and nothing
// else: it uses no declaration the headers do not give it. Exits non-zero on the first failure.
#include <renderer3d/I3DRenderer.h>

#include "TriangleScene.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// The do-while makes the macro a single statement, so it also works in an unbraced if. A failure
// returns 1 from the enclosing function, so use it only where an int is returned.
#define CHECK(condition)                                            \
  do {                                                              \
    if (!(condition)) {                                             \
      std::fprintf(stderr, "host: check failed: %s\n", #condition); \
      return 1;                                                     \
    }                                                               \
  } while (0)

// Nothing but Allocate3DRenderer throws.
static_assert(noexcept(Release3DRenderer(nullptr)));
static_assert(noexcept(std::declval<I3DRenderer&>().RenderScene(nullptr, 0, nullptr, 0, true, 0)));
static_assert(noexcept(std::declval<I3DRenderer&>().DestroyRenderContext(nullptr)));
static_assert(sizeof(SceneDesc) == 1032 && sizeof(LOGFONTW) == 92 && sizeof(D3DXMATRIX) == 64);

namespace {

constexpr unsigned kSize = 64;

}  // namespace

int main() {
  I3DRenderer* p = Allocate3DRenderer();
  CHECK(p != nullptr);
  CHECK(p->ReleaseDevice());  // no device yet: harmless
  CHECK(p->InitDevice(nullptr, nullptr, nullptr));
  CHECK(p->GetLastErrorClass() == 0);
  const WCHAR* report = p->TestDeviceCaps(1920, 1080);
  std::string text;
  for (const WCHAR* c = report; *c != 0; ++c) text += static_cast<char>(*c);
  size_t third = 0;
  for (int line = 0; line < 2; ++line) third = text.find("\r\n", third) + 2;
  CHECK(text.compare(third, 18, "==Caps Testing==\r\n") == 0);
  CHECK(text.find("[Error]") == std::string::npos);
  CHECK(p->GetIndexFormatCaps() == 2);

  // A frame: the triangle's middle is white, the corners the black background.
  TriangleScene scene;
  const RenderContextDesc desc{kSize, kSize, 0, 0, 1, 42, 0};
  RenderContext* context = p->CreateRenderContext(&desc, nullptr);
  CHECK(context != nullptr);
  p->SelectRenderContext(context);
  CHECK(p->GetContextTag() == 42);
  std::vector<std::uint8_t> pixels(kSize * kSize * 4);
  CHECK(p->RenderScene(pixels.data(), kSize * 4, &scene.desc, 0, true, 0));
  const std::uint8_t* middle = &pixels[(kSize / 2 * kSize + kSize / 2) * 4];
  CHECK(middle[0] == 255 && middle[1] == 255 && middle[2] == 255 && middle[3] == 255);
  CHECK(pixels[0] == 0 && pixels[1] == 0 && pixels[2] == 0 && pixels[3] == 255);

  // 3D text from the host's font and matrix records.
  LOGFONTW font{};
  font.lfHeight = 1;
  font.lfWeight = 700;
  const char face[] = "DejaVu Sans";
  for (std::size_t i = 0; i < sizeof face; ++i) font.lfFaceName[i] = static_cast<WCHAR>(face[i]);
  D3DXMATRIX identity{};
  for (unsigned d = 0; d < 4; ++d) identity(d, d) = 1;
  const WCHAR word[] = {'h', 'o', 's', 't', 0};
  CHECK(p->SetText3D(0, &identity, word, &font, nullptr, 0.01f, 0.1f) >= 0);
  CHECK(p->ClearText3D(0));

  // A destroyed context is refused, not freed or drawn through again.
  p->DestroyRenderContext(context);
  p->DestroyRenderContext(context);
  p->SelectRenderContext(context);
  CHECK(p->GetContextWidth() == 0);
  CHECK(!p->RenderScene(pixels.data(), kSize * 4, &scene.desc, 0, true, 0));

  // After ReleaseDevice every operation that needs the device fails.
  CHECK(p->ReleaseDevice());
  CHECK(p->ReleaseDevice());
  CHECK(p->CreateRenderContext(&desc, nullptr) == nullptr);
  CHECK(!p->BeginFrame(false));
  CHECK(Release3DRenderer(p));
  CHECK(!Release3DRenderer(nullptr));
  return 0;
}
