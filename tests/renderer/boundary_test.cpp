// The library boundary as a host meets it, through Allocate3DRenderer and the interface only:
// slots called without a device, contexts destroyed or never made, and operations whose
// memory runs out, each answered with the slot's failure value and nothing thrown.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "I3DRenderer.h"

#include "../package/TriangleScene.h"  // after the interface it builds on

namespace {

// Allocations through operator new fail on a thread while this is set.
thread_local bool tFailAllocations = false;

}  // namespace

// Every form that pairs with a plain operator delete is replaced, so that all of them go to
// malloc and free (the sanitizers' own forms would take the pairs for mismatches). Kept out of
// line: inlined into a caller, the compiler takes the free for a mismatch too.
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return tFailAllocations ? nullptr : std::malloc(size == 0 ? 1 : size);
}
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (void* p = ::operator new(size, std::nothrow)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return ::operator new(size); }
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return ::operator new(size, std::nothrow);
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

constexpr int kOutOfMemoryClass = 6;  // GetLastErrorClass of E_OUTOFMEMORY

// Runs `call` with every allocation of this thread failing.
template <typename Call>
auto WithoutMemory(Call call) {
  tFailAllocations = true;
  auto result = call();
  tFailAllocations = false;
  return result;
}

constexpr unsigned kSize = 32;
const RenderContextDesc kDesc{kSize, kSize, 0, 0, 1, 7, 0};

// The middle pixel's green byte after rendering the triangle scene into the current context,
// or -1 when RenderScene fails. Allocates nothing itself.
int RenderMiddleGreen(I3DRenderer* r, const SceneDesc* scene) {
  static std::uint8_t pixels[kSize * kSize * 4];
  if (!r->RenderScene(pixels, kSize * 4, scene, 0, true, 0)) return -1;
  return pixels[(kSize / 2 * kSize + kSize / 2) * 4 + 1];
}

// A slot call that must give the slot's failure value on a renderer without a device.
struct NoDeviceCase {
  const char* slot;
  std::function<bool(I3DRenderer*)> fails;
};

std::vector<NoDeviceCase> NoDeviceCases(const SceneDesc* scene) {
  static std::uint8_t pixels[kSize * kSize * 4];
  static const std::uint32_t texel = 0xFF00FF00u;
  return {
      {"CreateRenderContext",
       [](I3DRenderer* r) { return !r->CreateRenderContext(&kDesc, nullptr); }},
      {"RenderScene",
       [scene](I3DRenderer* r) { return !r->RenderScene(pixels, kSize * 4, scene, 0, true, 0); }},
      {"RenderSceneToSurface",
       [scene](I3DRenderer* r) {
         return !r->RenderSceneToSurface(pixels, kSize * 4, scene, 0, true, 0, nullptr);
       }},
      {"BeginFrame", [](I3DRenderer* r) { return !r->BeginFrame(false); }},
      {"RenderSceneToContext",
       [scene](I3DRenderer* r) { return !r->RenderSceneToContext(scene, 0, nullptr, 0); }},
      {"ComposeStereoEye",
       [](I3DRenderer* r) { return !r->ComposeStereoEye(pixels, kSize * 4, 0); }},
      {"SetOption",
       [](I3DRenderer* r) {
         const std::int32_t level = 1;
         return !r->SetOption(0, &level);
       }},
      {"AddTexture",
       [](I3DRenderer* r) {
         unsigned id = 0;
         return !r->AddTexture(&id, &texel, 1, 1, 4, 0, nullptr, true);
       }},
      {"SetShadowMode", [](I3DRenderer* r) { return !r->SetShadowMode(1); }},
      {"SetMotionBlur", [](I3DRenderer* r) { return !r->SetMotionBlur(true, 1.0f); }},
      {"CreateOverlayTexture", [](I3DRenderer* r) { return !r->CreateOverlayTexture(8, 8, 32); }},
      {"PickObject",
       [scene](I3DRenderer* r) {
         int o = 0, m = 0, p = 0, t = 0;
         return !r->PickObject(scene, 0, 1, 1, &o, &m, &p, &t);
       }},
      {"SetText3D",
       [](I3DRenderer* r) {
         D3DXMATRIX identity{};
         for (int d = 0; d < 4; ++d) identity.m[d][d] = 1;
         LOGFONTW font{};
         font.lfHeight = 1;
         const WCHAR text[] = {'a', 0};
         return r->SetText3D(0, &identity, text, &font, nullptr, 0.01f, 0.1f) < 0;
       }},
      {"GetContextWidth", [](I3DRenderer* r) { return r->GetContextWidth() == 0; }},
      {"GetContextTag", [](I3DRenderer* r) { return r->GetContextTag() == 0; }},
  };
}

TEST(Boundary, SlotsWithoutADeviceFail) {
  TriangleScene scene;
  I3DRenderer* never = Allocate3DRenderer();  // no InitDevice at all
  ASSERT_NE(never, nullptr);
  EXPECT_TRUE(never->ReleaseDevice());
  EXPECT_TRUE(never->ReleaseDevice());
  I3DRenderer* released = Allocate3DRenderer();
  ASSERT_TRUE(released->InitDevice(nullptr, nullptr, nullptr));
  EXPECT_TRUE(released->ReleaseDevice());
  for (I3DRenderer* r : {never, released}) {
    const char* state = r == never ? "never initialised" : "after ReleaseDevice";
    for (const NoDeviceCase& c : NoDeviceCases(&scene.desc))
      EXPECT_TRUE(c.fails(r)) << c.slot << ", " << state;
  }
  EXPECT_TRUE(Release3DRenderer(never));
  EXPECT_TRUE(Release3DRenderer(released));
}

class BoundaryWithDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    r = Allocate3DRenderer();
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->InitDevice(nullptr, nullptr, nullptr));
  }
  void TearDown() override {
    r->ReleaseDevice();
    Release3DRenderer(r);
  }

  I3DRenderer* r = nullptr;
  TriangleScene scene;
};

// A context pointer that was destroyed, or never came from this renderer, is ignored by the
// slots that return nothing and refused by the others; nothing reads through it.
TEST_F(BoundaryWithDevice, DestroyedAndUnknownContextsAreRefused) {
  RenderContext* kept = r->CreateRenderContext(&kDesc, nullptr);
  RenderContext* gone = r->CreateRenderContext(&kDesc, nullptr);
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(gone, nullptr);
  r->DestroyRenderContext(gone);
  std::uint64_t foreign[64] = {};  // never a context of this renderer
  const WCHAR name[] = {'a', '.', 'p', 'n', 'g', 0};
  for (RenderContext* bad : {gone, reinterpret_cast<RenderContext*>(foreign)}) {
    SCOPED_TRACE(bad == gone ? "destroyed" : "unknown");
    r->SelectRenderContext(kept);
    r->SelectRenderContext(bad);  // ignored: the selection stays
    EXPECT_EQ(r->GetContextWidth(), kSize);
    EXPECT_FALSE(r->SetTextureName(bad, name, 1));
    r->SetBackgroundImageName(bad, name);
    EXPECT_FALSE(r->RenderSceneToContext(&scene.desc, 0, bad, 0));
    r->DestroyRenderContext(bad);
    r->DestroyClonedContext(bad);
    EXPECT_EQ(RenderMiddleGreen(r, &scene.desc), 255);
  }
  for (std::uint64_t word : foreign) EXPECT_EQ(word, 0u);

  // A destroyed clone is refused in the same way; its source stays usable.
  RenderContext* clone = nullptr;
  r->CloneRenderContext(&clone);
  ASSERT_NE(clone, nullptr);
  r->DestroyClonedContext(clone);
  r->DestroyClonedContext(clone);
  r->SelectRenderContext(clone);
  EXPECT_EQ(RenderMiddleGreen(r, &scene.desc), 255);

  // The current context destroyed leaves none; selecting it again does not bring it back.
  r->DestroyRenderContext(kept);
  r->SelectRenderContext(kept);
  EXPECT_EQ(r->GetContextWidth(), 0u);
  EXPECT_EQ(RenderMiddleGreen(r, &scene.desc), -1);
}

// An operation whose memory runs out returns its failure value with the out-of-memory class,
// and the renderer goes on working once memory is back.
TEST_F(BoundaryWithDevice, LackOfMemoryIsAFailureValueNotAnException) {
  RenderContext* context = r->CreateRenderContext(&kDesc, nullptr);
  ASSERT_NE(context, nullptr);
  r->SelectRenderContext(context);
  ASSERT_EQ(RenderMiddleGreen(r, &scene.desc), 255);

  const std::string longName(100, 'm');  // beyond any small-string buffer
  const WCHAR fileName[] = {'a', '-', 'l', 'o', 'n', 'g', '-', 'f', 'i', 'l', 'e',
                            '-', 'n', 'a', 'm', 'e', '.', 'p', 'n', 'g', 0};
  struct Case {
    const char* slot;
    std::function<bool()> failed;
  };
  const Case cases[] = {
      {"AddMatteName", [&] { return !r->AddMatteName(0, longName.c_str()); }},
      {"CreateRenderContext", [&] { return r->CreateRenderContext(&kDesc, nullptr) == nullptr; }},
      {"SetTextureName", [&] { return !r->SetTextureName(context, fileName, 1); }},
      {"SetText3D",
       [&] {
         D3DXMATRIX identity{};
         for (int d = 0; d < 4; ++d) identity.m[d][d] = 1;
         LOGFONTW font{};
         font.lfHeight = 1;
         const WCHAR text[] = {'a', 'b', 0};
         return r->SetText3D(0, &identity, text, &font, nullptr, 0.01f, 0.1f) < 0;
       }},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(WithoutMemory(c.failed)) << c.slot;
    EXPECT_EQ(r->GetLastErrorClass(), kOutOfMemoryClass) << c.slot;
  }
  // These may fail or get by without new memory; either way nothing escapes them.
  WithoutMemory([&] {
    r->SetFocusTextureName(fileName);
    r->SetBackgroundImageName(context, fileName);
    scene.object.bGeometryChanged = 1;
    return RenderMiddleGreen(r, &scene.desc);
  });

  EXPECT_TRUE(r->AddMatteName(0, longName.c_str()));
  EXPECT_TRUE(r->RemoveMatteName(0, longName.c_str()));
  EXPECT_EQ(RenderMiddleGreen(r, &scene.desc), 255);
  r->DestroyRenderContext(context);
}

}  // namespace
