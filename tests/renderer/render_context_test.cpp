// Render contexts on the software device: creation rules, options, selection, clones, reset
// callbacks, overlays and the host pixel transfers of backgrounds and read-backs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "contexts/RenderContext.h"
#include "platform_test.h"
#include "renderer/CD3DRenderer.h"

namespace {

// A renderer with a device on an adapter without multisampling, so that every context
// target is single-sampled and can be read back directly.
class ContextTest : public ::testing::Test {
 protected:
  // The adapter override is set before the renderer exists, so device creation already sees these
  // caps. ASSERT stops the set-up at the first failure, and gtest then skips the test body but
  // still runs TearDown, which is why TearDown checks pDevice for null.
  void SetUp() override {
    platform::SetAdapterOverride(platform::SoftwareDeviceCaps(), 0);
    renderer = std::make_unique<CD3DRenderer>();
    ASSERT_TRUE(renderer->InitDevice(nullptr, nullptr, nullptr));
    ASSERT_NE(renderer->pDevice, nullptr);
  }
  void TearDown() override {
    // Contexts go first: they hold targets and textures of the device, which would otherwise show
    // up in the live count below.
    for (RenderContext* c : created) renderer->DestroyRenderContext(c);
    if (renderer->pDevice != nullptr) {
      // The device's own bindings keep the last bound targets alive; unbind them first.
      renderer->pDevice->SetRenderTarget(0, renderer->pDeviceTarget);
      renderer->pDevice->SetDepthStencilSurface(nullptr);
      // Acts as a leak check for each test of this fixture: one missed Release on a surface or
      // texture leaves the count above zero and fails the test that caused it.
      EXPECT_EQ(platform::LiveResourceCount(renderer->pDevice), 0u);
    }
    renderer.reset();
    platform::ClearAdapterOverride();
  }

  // Builds the descriptor in its own field order, which differs from the parameter order here, and
  // creates the context without selecting it. The fixed 77 is the tag that the tests expect back
  // from nTag and GetContextTag.
  RenderContext* Create(std::uint32_t w, std::uint32_t h, std::uint32_t transparent = 0,
                        std::uint32_t fullW = 0, std::uint32_t fullH = 0, std::int32_t ms = 0) {
    const RenderContextDesc desc{w, h, fullW, fullH, ms, 77, transparent};
    RenderContext* c = renderer->CreateRenderContext(&desc, nullptr);
    // A failed creation returns null and is not recorded, so TearDown handles just real contexts.
    if (c != nullptr) created.push_back(c);
    return c;
  }
  // Destroys a context in mid-test and takes it off the list, since TearDown would otherwise
  // destroy the same pointer a second time.
  void Destroy(RenderContext* c) {
    renderer->DestroyRenderContext(c);
    created.erase(std::remove(created.begin(), created.end(), c), created.end());
  }

  std::unique_ptr<CD3DRenderer> renderer;
  std::vector<RenderContext*> created;
};

// Makes tightly packed 4-byte pixels whose bytes differ between neighbours, so swapped channels or
// shifted rows show up in a comparison. The sum wraps at 256. With seed 9, byte 0 is 9, byte 3 is
// 21 + 9 = 30 without the pixel index, and byte 4 is 28 + 9 + 1 = 38.
std::vector<std::uint8_t> Gradient(std::uint32_t w, std::uint32_t h, std::uint8_t seed) {
  std::vector<std::uint8_t> pixels(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = static_cast<std::uint8_t>(i * 7 + seed + (i % 4 == 3 ? 0 : i / 4));
  return pixels;
}

// Each case creates a 16 by 8 context and checks what is stored. With a full size of 64 and 0, the
// width stays 64 and the missing height becomes 8. A multisample value of 1000 is cut to 255,
// while -3 passes through; compared as unsigned it would be huge and end as 255 too.
TEST_F(ContextTest, DescriptorRules) {
  struct Case {
    std::uint32_t fullW, fullH;
    std::int32_t ms;
    std::uint32_t expectFullW, expectFullH;
    std::int32_t expectMs;
  };
  const Case cases[] = {
      {0, 0, 0, 16, 8, 0},                              // full size 0 means the size
      {64, 0, 4, 64, 8, 4},                             // each half of the pair on its own
      {0, 0, 1000, 16, 8, 255},                         // above 255 is 255
      {0, 0, 255, 16, 8, 255},  {0, 0, -3, 16, 8, -3},  // the comparison is signed
  };
  for (const Case& c : cases) {
    RenderContext* context = Create(16, 8, 0, c.fullW, c.fullH, c.ms);
    ASSERT_NE(context, nullptr) << c.ms;
    EXPECT_EQ(context->nFullWidth, c.expectFullW);
    EXPECT_EQ(context->nFullHeight, c.expectFullH);
    EXPECT_EQ(context->nMultiSample, c.expectMs);
    EXPECT_EQ(context->nTag, 77u);
    // These are starting values that no descriptor field sets; -1 stands for no highlight texture.
    EXPECT_EQ(context->nAntiAliasLevel, 4);
    EXPECT_EQ(context->nHighlightTexture, -1);
    EXPECT_NE(context->pRenderTarget, nullptr);
    EXPECT_NE(context->pCompositionTexture, nullptr);
    EXPECT_EQ(renderer->pCurrentContext, nullptr);  // creation does not select
  }
}

// Clears a frame for each transparency value and reads it back from the context's own target. The
// format depends on zero or non-zero, the cleared alpha on the value being exactly 1, so 2 is the
// case that tells the two rules apart.
TEST_F(ContextTest, TargetFormatAndClearColourFollowTransparency) {
  struct Case {
    std::uint32_t transparent;
    D3DFORMAT format;
    std::uint8_t alpha;  // of the cleared frame
  };
  // Only the value 1 clears to transparent black; 2 still gets alpha targets.
  const Case cases[] = {
      {0, D3DFMT_X8R8G8B8, 255}, {1, D3DFMT_A8R8G8B8, 0}, {2, D3DFMT_A8R8G8B8, 255}};
  for (const Case& c : cases) {
    RenderContext* context = Create(4, 3, c.transparent);
    ASSERT_NE(context, nullptr);
    D3DSURFACE_DESC desc{};
    context->pRenderTarget->GetDesc(&desc);
    EXPECT_EQ(desc.Format, c.format) << c.transparent;
    renderer->SelectRenderContext(context);
    EXPECT_EQ(renderer->GetTransparentBackground(), c.transparent);
    // False asks for a plain clear instead of the uploaded background, so the pixels read below
    // are the clear colour itself.
    ASSERT_TRUE(renderer->BeginFrame(false));
    // The fill 0x55 is neither 0 nor 255, so a read-back that wrote nothing would fail both the
    // colour and the alpha check. The stride of 16 is 4 pixels of 4 bytes, without padding.
    std::vector<std::uint8_t> out(4 * 3 * 4, 0x55);
    renderer->ReadSurfacePixels(out.data(), 16, context->pRenderTarget);
    // An X8 target has no alpha channel and its fourth byte carries no meaning, so the pixel
    // checks are limited to the alpha format.
    if (c.format == D3DFMT_A8R8G8B8) {
      for (size_t i = 0; i < out.size(); i += 4) {
        ASSERT_EQ(out[i + 0], 0);
        ASSERT_EQ(out[i + 3], c.alpha) << c.transparent;
      }
    }
  }
}

// The getters read the current context and give 0 when there is none. That holds before the first
// selection and again after the current context is destroyed, which must clear pCurrentContext so
// that it does not dangle.
TEST_F(ContextTest, SelectionAndDestruction) {
  EXPECT_EQ(renderer->GetContextWidth(), 0u);
  EXPECT_EQ(renderer->GetContextTag(), 0u);
  RenderContext* a = Create(32, 16);
  RenderContext* b = Create(8, 4);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  renderer->SelectRenderContext(a);
  // Null does not deselect: the getters below still answer for a.
  renderer->SelectRenderContext(nullptr);  // ignored
  EXPECT_EQ(renderer->GetContextWidth(), 32u);
  EXPECT_EQ(renderer->GetContextHeight(), 16u);
  EXPECT_EQ(renderer->GetContextTag(), 77u);

  Destroy(b);  // not current: a stays current
  EXPECT_EQ(renderer->GetContextWidth(), 32u);
  Destroy(a);
  EXPECT_EQ(renderer->pCurrentContext, nullptr);
  EXPECT_EQ(renderer->GetContextWidth(), 0u);
  EXPECT_TRUE(renderer->contexts.empty());
  // Destroying null is a no-op, even with the list already empty.
  renderer->DestroyRenderContext(nullptr);
}

TEST_F(ContextTest, SettersActOnTheCurrentContext) {
  // Without a current context nothing is stored anywhere.
  renderer->SetHighlightPart(1, 2);
  // The calls made before a context exists must not be kept and applied later, which is why the
  // new context is checked for its untouched values.
  renderer->SetFocusTextureName(r3d::WidenAscii("X").c_str());
  RenderContext* c = Create(8, 8);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->nHighlightObject, -1);
  EXPECT_TRUE(c->sFocusTextureName.empty());

  renderer->SelectRenderContext(c);
  renderer->SetHighlightPart(3, 5);
  renderer->SetHighlightTexture(9);
  EXPECT_EQ(c->nHighlightObject, 3);
  EXPECT_EQ(c->nHighlightMaterial, 5);
  // Clearing resets the object and material pair to -1 but leaves the highlight texture, still 9,
  // as it was.
  renderer->ClearHighlightPart();
  EXPECT_EQ(c->nHighlightObject, -1);
  EXPECT_EQ(c->nHighlightMaterial, -1);
  EXPECT_EQ(c->nHighlightTexture, 9);

  // Only A to Z fold; other characters stay as they are.
  r3d::WString name = r3d::WidenAscii("Wood_GRAIN.PNG");
  // The same character is appended to the expected string, so a locale-aware lower-casing, which
  // would turn 0x00C4 into 0x00E4, fails the comparison.
  name.push_back(static_cast<WCHAR>(0x00C4));  // a capital letter outside A to Z
  renderer->SetFocusTextureName(name.c_str());
  r3d::WString expected = r3d::WidenAscii("wood_grain.png");
  expected.push_back(static_cast<WCHAR>(0x00C4));
  EXPECT_EQ(c->sFocusTextureName, expected);
  // Null is a valid argument here and empties the stored name.
  renderer->SetFocusTextureName(nullptr);
  EXPECT_TRUE(c->sFocusTextureName.empty());

  // Unlike the focus texture name, this setter takes its context as an argument instead of using
  // the current one. It folds case in the same way and ignores a null context.
  renderer->SetBackgroundImageName(c, r3d::WidenAscii("Sky.JPG").c_str());
  EXPECT_EQ(c->sBackgroundImageName, r3d::WidenAscii("sky.jpg"));
  renderer->SetBackgroundImageName(nullptr, r3d::WidenAscii("x").c_str());
}

// SetOption takes an untyped pointer, and the id decides what is read through it: a 32-bit integer
// for 0, a float for 11, a window handle for 6 and a single byte for the others. A caller passing
// the wrong type would have the wrong number of bytes read.
TEST_F(ContextTest, SetOptionStoresEveryOption) {
  const std::int32_t v0 = 0;
  EXPECT_FALSE(renderer->SetOption(0, &v0));  // no current context
  RenderContext* c = Create(8, 8);
  ASSERT_NE(c, nullptr);
  renderer->SelectRenderContext(c);
  EXPECT_FALSE(renderer->SetOption(0, nullptr));

  struct IntCase {
    std::int32_t value, stored;
  };
  // The level has an upper limit of 4, so 7 is stored as 4, while -1 is kept and not raised to 0.
  for (const IntCase& k : {IntCase{7, 4}, IntCase{-1, -1}, IntCase{2, 2}, IntCase{4, 4}}) {
    EXPECT_TRUE(renderer->SetOption(0, &k.value));
    EXPECT_EQ(c->nAntiAliasLevel, k.stored) << k.value;
  }

  // Pairs an option id with a reader for the field it should change. The lambdas capture nothing
  // and so convert to plain function pointers, and returning a byte lets fields of different types
  // share one table.
  struct ByteCase {
    unsigned id;
    std::uint8_t value;
    std::uint8_t (*field)(const RenderContext&);
  };
  const ByteCase bytes[] = {
      {1, 1, [](const RenderContext& r) { return static_cast<std::uint8_t>(r.bMattePass); }},
      {3, 0, [](const RenderContext& r) { return r.bLighting; }},
      {4, 1, [](const RenderContext& r) { return r.bSubtextureOnly; }},
      {5, 1, [](const RenderContext& r) { return r.bCulling; }},
      {7, 1, [](const RenderContext& r) { return r.bContextAspect; }},
      {8, 3, [](const RenderContext& r) { return r.nOverlayBlend; }},
      {10, 3, [](const RenderContext& r) { return r.nStereoMode; }},
      {12, 2, [](const RenderContext& r) { return r.nStereoLayout; }},
      {13, 128, [](const RenderContext& r) { return r.nAlphaRef; }},
  };
  for (const ByteCase& k : bytes) {
    EXPECT_TRUE(renderer->SetOption(k.id, &k.value)) << k.id;
    EXPECT_EQ(k.field(*c), k.value) << k.id;
  }

  const float separation = 0.065f;
  EXPECT_TRUE(renderer->SetOption(11, &separation));
  // Exact float equality is fine here, because the value is copied and not computed.
  EXPECT_EQ(c->fEyeSeparation, separation);
  // The handle needs more than 32 bits, so on a 64-bit build a store cut to 32 bits would leave
  // 0x23456789 and fail the comparison.
  HWND window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x123456789ull));
  EXPECT_TRUE(renderer->SetOption(6, &window));
  EXPECT_EQ(c->hPresentWindow, window);
  const std::uint8_t on = 1;
  // Option 9 is stored in the renderer and not in the context, although it too goes through
  // SetOption.
  EXPECT_TRUE(renderer->SetOption(9, &on));
  EXPECT_TRUE(renderer->bNoDeviceRecovery);

  // One option changes two things: the context's mipmap flag and the mip filter in its sampler
  // settings, which have to agree.
  EXPECT_TRUE(renderer->SetOption(2, &on));
  EXPECT_EQ(c->bMipmaps, 1u);
  EXPECT_EQ(c->settings.mipFilter, static_cast<UINT>(D3DTEXF_LINEAR));
  // Ids 0 to 13 are all accepted above, so 14 is the first one past the end.
  for (unsigned id : {14u, 100u}) EXPECT_FALSE(renderer->SetOption(id, &on)) << id;
}

TEST_F(ContextTest, MipmapOptionNeedsLinearMipFiltering) {
  RenderContext* c = Create(8, 8);
  ASSERT_NE(c, nullptr);
  renderer->SelectRenderContext(c);
  // The caps are replaced after the device was created, so the refusal below shows that SetOption
  // asks for them at the time of the call.
  D3DCAPS9 caps = platform::SoftwareDeviceCaps();
  caps.TextureFilterCaps &= ~static_cast<DWORD>(D3DPTFILTERCAPS_MIPFLINEAR);
  platform::SetAdapterOverride(caps, 0);
  const std::uint8_t on = 1, off = 0;
  // POINT is neither what switching on would store (LINEAR) nor what switching off would (NONE),
  // so a refused call that still wrote the filter would be noticed.
  c->settings.mipFilter = D3DTEXF_POINT;
  EXPECT_FALSE(renderer->SetOption(2, &on));
  EXPECT_EQ(c->bMipmaps, 0u);
  EXPECT_EQ(c->settings.mipFilter, static_cast<UINT>(D3DTEXF_POINT));  // nothing changed
  // Switching off needs no capability and succeeds on the same adapter.
  EXPECT_TRUE(renderer->SetOption(2, &off));
  EXPECT_EQ(c->settings.mipFilter, static_cast<UINT>(D3DTEXF_NONE));
}

TEST_F(ContextTest, ResetCallbacksFireOnceInListOrder) {
  std::vector<int> calls;
  // The callback is a plain function without captures, so the user pointer carries both the list
  // to write to and the number to write. The pairs are locals that outlive the calls made in this
  // test.
  auto record = [](void* user) {
    auto* entry = static_cast<std::pair<std::vector<int>*, int>*>(user);
    entry->first->push_back(entry->second);
  };
  std::pair<std::vector<int>*, int> rendererUser{&calls, 0}, firstUser{&calls, 1},
      secondUser{&calls, 2};
  RenderContext* first = Create(8, 8);
  RenderContext* second = Create(4, 4);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  renderer->SetContextResetCallback(record, &firstUser);  // no current context: ignored
  EXPECT_EQ(first->pfnReset, nullptr);
  // Registered in the opposite order of the list, to show the list decides.
  renderer->SelectRenderContext(second);
  renderer->SetContextResetCallback(record, &secondUser);
  renderer->SelectRenderContext(first);
  renderer->SetContextResetCallback(record, &firstUser);
  renderer->SetResetCallback(record, &rendererUser);

  // Registering a callback does not fire it; the pending flag has to be set first.
  renderer->FireResetCallbacks();  // nothing pending
  EXPECT_TRUE(calls.empty());

  // Set by hand in place of a real device reset. Firing runs the renderer's own callback first
  // (0), then those of the contexts in creation order (1, 2), and clears the flag, so the next
  // call adds nothing.
  renderer->bResetPending = true;
  renderer->FireResetCallbacks();
  EXPECT_EQ(calls, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(renderer->bResetPending);
  renderer->FireResetCallbacks();
  EXPECT_EQ(calls.size(), 3u);

  // The current context's targets are bound again afterwards.
  IDirect3DSurface9* bound = nullptr;
  // GetRenderTarget adds a reference to the surface it returns. Without the Release below, the
  // target would outlive its context and fail the live count in TearDown.
  renderer->pDevice->GetRenderTarget(0, &bound);
  EXPECT_EQ(bound, first->pRenderTarget);
  if (bound != nullptr) bound->Release();
}

TEST_F(ContextTest, BackgroundRoundTripsThroughTheRenderTarget) {
  // Two contexts of different sizes: the background of one comes back byte for byte, in one
  // block when the host stride equals the locked pitch and row by row otherwise.
  RenderContext* small = Create(5, 3);
  // Transparency 1 gives this context an alpha target, so all four bytes of a pixel can survive
  // the round trip; an X8 target would not keep the fourth.
  RenderContext* large = Create(37, 21, 1);
  ASSERT_NE(small, nullptr);
  ASSERT_NE(large, nullptr);
  renderer->SelectRenderContext(large);
  const std::vector<std::uint8_t> background = Gradient(37, 21, 9);
  // The upload goes to the current context, and BeginFrame(true) then draws it into the render
  // target, from which it is read back.
  renderer->UploadBackground(background.data());
  EXPECT_EQ(renderer->hrLast, 0);
  ASSERT_TRUE(renderer->BeginFrame(true));

  // A row has 37 * 4 = 148 bytes, so the strides are 148 and 160. With 160, the last 12 bytes of
  // each host row are padding and must still hold 0xEE, which shows that the copy writes pixels
  // only.
  for (unsigned stride : {37u * 4, 37u * 4 + 12}) {
    std::vector<std::uint8_t> out(static_cast<size_t>(stride) * 21, 0xEE);
    renderer->ReadSurfacePixels(out.data(), stride, large->pRenderTarget);
    for (unsigned y = 0; y < 21; ++y) {
      ASSERT_EQ(std::memcmp(&out[y * stride], &background[y * 37 * 4], 37 * 4), 0)
          << "row " << y << " stride " << stride;
      for (unsigned x = 37 * 4; x < stride; ++x) ASSERT_EQ(out[y * stride + x], 0xEE);
    }
  }

  // The other context keeps its own, untouched background: a cleared frame stays black.
  renderer->SelectRenderContext(small);
  ASSERT_TRUE(renderer->BeginFrame(false));
  std::vector<std::uint8_t> out(5 * 3 * 4, 0xEE);
  renderer->ReadSurfacePixels(out.data(), 20, small->pRenderTarget);
  for (size_t i = 0; i < out.size(); i += 4) ASSERT_EQ(out[i], 0) << i;
}

// Leaves out one needed object at a time: the context, the host pixels, the surface, the host
// buffer. The buffer has the full 64 bytes of a 4 by 4 image, so even an unwanted read-back would
// stay in bounds and show as changed bytes.
TEST_F(ContextTest, TransfersWithoutTheirObjectsDoNothing) {
  std::vector<std::uint8_t> pixels(64, 1);
  renderer->UploadBackground(pixels.data());  // no context
  EXPECT_FALSE(renderer->BeginFrame(false));
  RenderContext* c = Create(4, 4);
  ASSERT_NE(c, nullptr);
  renderer->SelectRenderContext(c);
  renderer->UploadBackground(nullptr);
  renderer->ReadSurfacePixels(pixels.data(), 16, nullptr);
  renderer->ReadSurfacePixels(nullptr, 16, c->pRenderTarget);
  EXPECT_EQ(pixels, std::vector<std::uint8_t>(64, 1));
}

// Reads level 0 of a lockable texture row by row.
std::vector<std::uint8_t> ReadTexture(IDirect3DTexture9* texture, unsigned w, unsigned h) {
  std::vector<std::uint8_t> out(static_cast<size_t>(w) * h * 4);
  D3DLOCKED_RECT locked{};
  // A failed lock gives an empty vector, which cannot equal the non-empty bytes the callers
  // expect.
  if (FAILED(texture->LockRect(0, &locked, nullptr, D3DLOCK_READONLY))) return {};
  // The locked pitch may be larger than w * 4, so the source advances by the pitch and the output
  // by the packed row.
  for (unsigned y = 0; y < h; ++y)
    std::memcpy(&out[y * w * 4], static_cast<std::uint8_t*>(locked.pBits) + y * locked.Pitch,
                w * 4);
  texture->UnlockRect(0);
  return out;
}

TEST_F(ContextTest, OverlayCreateUpdateAndSize) {
  // The 9s show whether the size getter writes: without a context it leaves its outputs alone,
  // while after the overlay is removed it writes zeros.
  unsigned w = 9, h = 9, p = 9;
  EXPECT_FALSE(renderer->CreateOverlayTexture(4, 2, 16));  // no context
  renderer->GetOverlayTextureSize(&w, &h, &p);
  EXPECT_EQ(w, 9u);

  RenderContext* c = Create(8, 6);
  ASSERT_NE(c, nullptr);
  renderer->SelectRenderContext(c);
  // The last argument is the byte pitch of the host image, not of the texture. Creating the
  // overlay also creates the text layer texture and its render target view.
  ASSERT_TRUE(renderer->CreateOverlayTexture(4, 2, 24));
  ASSERT_NE(c->pOverlayTexture, nullptr);
  EXPECT_NE(c->pTextLayerTexture, nullptr);
  EXPECT_NE(c->pTextLayerRTS, nullptr);
  renderer->GetOverlayTextureSize(&w, &h, &p);
  EXPECT_EQ(w, 4u);
  EXPECT_EQ(h, 2u);
  EXPECT_EQ(p, 24u);

  // A host pitch of 24 differs from the texture's: rows of 16 bytes, source by 24.
  std::vector<std::uint8_t> host(24 * 2);
  for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<std::uint8_t>(i);
  renderer->UpdateOverlayTexture(host.data());
  // The renderer remembers the caller's pointer itself, so the pointer is compared here and not
  // just the copied pixels.
  EXPECT_EQ(renderer->pOverlayPixels, host.data());
  // Host rows start at bytes 0 and 24, so the texture holds bytes 0 to 15 and 24 to 39; bytes 16
  // to 23 are padding and are left out.
  std::vector<std::uint8_t> expected(host.begin(), host.begin() + 16);
  expected.insert(expected.end(), host.begin() + 24, host.begin() + 40);
  EXPECT_EQ(ReadTexture(c->pOverlayTexture, 4, 2), expected);

  renderer->UpdateOverlayTexture(nullptr);  // keeps the remembered pointer
  EXPECT_EQ(renderer->pOverlayPixels, host.data());

  // Doubled rows: each texture row is one 8-byte source row written twice.
  renderer->SetDoubledOverlayRows(1);
  renderer->UpdateOverlayTexture(host.data());
  std::vector<std::uint8_t> doubled;
  // The host pitch of 24 plays no part in this mode: source rows lie 8 bytes apart. Texture row 0
  // is bytes 0 to 7 twice, row 1 is bytes 8 to 15 twice.
  for (int row = 0; row < 2; ++row)
    for (int copy = 0; copy < 2; ++copy)
      doubled.insert(doubled.end(), host.begin() + row * 8, host.begin() + row * 8 + 8);
  EXPECT_EQ(ReadTexture(c->pOverlayTexture, 4, 2), doubled);
  renderer->SetDoubledOverlayRows(0);

  // A size of zero removes the overlay and its text layer, and counts as success.
  ASSERT_TRUE(renderer->CreateOverlayTexture(0, 0, 0));
  EXPECT_EQ(c->pOverlayTexture, nullptr);
  EXPECT_EQ(c->pTextLayerTexture, nullptr);
  renderer->GetOverlayTextureSize(&w, &h, &p);
  EXPECT_EQ(w + h + p, 0u);
}

TEST_F(ContextTest, ClonesHoldTheirOwnReferences) {
  RenderContext* source = Create(16, 16);
  ASSERT_NE(source, nullptr);
  RenderContext* clone = nullptr;
  renderer->CloneRenderContext(&clone);  // no current context
  EXPECT_EQ(clone, nullptr);
  renderer->CloneRenderContext(nullptr);

  renderer->SelectRenderContext(source);
  // The temporary lives until the end of the full expression, so the pointer stays valid during
  // the call.
  renderer->SetOption(0, std::make_unique<std::int32_t>(2).get());
  renderer->SetFocusTextureName(r3d::WidenAscii("f.png").c_str());
  renderer->CloneRenderContext(&clone);
  ASSERT_NE(clone, nullptr);
  // The clone did not come from Create, so it is recorded by hand for TearDown to destroy.
  created.push_back(clone);
  EXPECT_EQ(clone->bIsClone, 1);
  EXPECT_EQ(clone->nAntiAliasLevel, 2);
  EXPECT_EQ(clone->pRenderTarget, source->pRenderTarget);
  // The clone takes over the anti-aliasing level and shares the targets, but starts without a
  // focus texture name.
  EXPECT_TRUE(clone->sFocusTextureName.empty());
  // A clone is appended behind its source. The rebuild below relies on that order, because a clone
  // takes its objects from the source, which must have them again by then.
  EXPECT_EQ(renderer->contexts.back(), clone);

  // A reset releases and rebuilds every context in list order; the clone follows its source.
  EnterCriticalSection(&renderer->csContexts);
  for (RenderContext* c : renderer->contexts) renderer->ReleaseContextResources(c);
  for (RenderContext* c : renderer->contexts) ASSERT_EQ(renderer->CreateContextResources(c), S_OK);
  LeaveCriticalSection(&renderer->csContexts);
  ASSERT_NE(source->pRenderTarget, nullptr);
  EXPECT_EQ(clone->pRenderTarget, source->pRenderTarget);

  // The source's destruction leaves the clone's objects alive; once the clone's resources
  // are released it takes nothing again.
  IDirect3DSurface9* shared = clone->pRenderTarget;
  Destroy(source);
  D3DSURFACE_DESC desc{};
  EXPECT_EQ(shared->GetDesc(&desc), D3D_OK);
  EXPECT_EQ(desc.Width, 16u);
  renderer->ReleaseContextResources(clone);
  // With the source gone there is nothing to share, so the call succeeds and leaves the targets
  // null. The clone does not create targets of its own.
  EXPECT_EQ(renderer->CreateContextResources(clone), S_OK);
  EXPECT_EQ(clone->pRenderTarget, nullptr);
  EXPECT_EQ(platform::LiveResourceCount(renderer->pDevice), 0u);
}

}  // namespace
