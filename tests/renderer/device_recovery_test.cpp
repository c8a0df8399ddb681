// Device-loss recovery through the software device's simulated loss.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "contexts/RenderContext.h"
#include "platform_test.h"
#include "renderer/CD3DRenderer.h"

namespace {

// Puts a renderer through simulated device losses and checks what survives. A test creates its
// contexts, simulates the loss and calls CheckDevice, which does the recovery; TestDeviceReset
// then reports it, and the reset callbacks wait for the next BeginFrame. Callback records its
// calls in globals that outlive a test, so SetUp clears them.
int gCalls = 0;
std::vector<int> gOrder;
// The tag is read when the callback fires, not when it is registered, so it must still be alive at
// that BeginFrame.
void Callback(void* user) {
  ++gCalls;
  gOrder.push_back(*static_cast<int*>(user));
}

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetTimeScale(0.0);  // the 200 ms sleeps of a lost device pass at once
    renderer = std::make_unique<CD3DRenderer>();
    ASSERT_TRUE(renderer->InitDevice(nullptr, nullptr, nullptr));
    gCalls = 0;
    gOrder.clear();
  }
  void TearDown() override {
    // Contexts are destroyed through the renderer, so they have to go before it does.
    for (RenderContext* c : contexts) renderer->DestroyRenderContext(c);
    renderer.reset();
    platform::SetTimeScale(1.0);
  }
  RenderContext* Create(std::uint32_t w, std::uint32_t h) {
    const RenderContextDesc desc{w, h, 0, 0, 1, 0, 0};
    RenderContext* c = renderer->CreateRenderContext(&desc, nullptr);
    // Only contexts made here are destroyed by TearDown; a clone must be destroyed by the test
    // that made it.
    if (c != nullptr) contexts.push_back(c);
    return c;
  }
  std::unique_ptr<CD3DRenderer> renderer;
  std::vector<RenderContext*> contexts;
};

TEST_F(RecoveryTest, ResetRebuildsEveryContextAndFiresCallbacksOnce) {
  RenderContext* first = Create(32, 16);
  RenderContext* second = Create(8, 8);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  int rendererTag = 0, firstTag = 1, secondTag = 2;
  renderer->SetResetCallback(Callback, &rendererTag);
  // A context callback goes to the currently selected context, hence the selection before each
  // registration. Second is registered before first, so the expected order 0, 1, 2 cannot be mere
  // registration order. First is selected last and must be current again after the reset.
  renderer->SelectRenderContext(second);
  renderer->SetContextResetCallback(Callback, &secondTag);
  renderer->SelectRenderContext(first);
  renderer->SetContextResetCallback(Callback, &firstTag);

  // A managed texture keeps its pixels; a device-local one does not survive.
  const std::vector<std::uint8_t> pixels(4 * 4 * 4, 0x5A);
  unsigned managed = 0, local = 0;
  ASSERT_TRUE(renderer->AddTexture(&managed, pixels.data(), 4, 4, 16, 1, nullptr, false));
  ASSERT_TRUE(renderer->AddTexture(&local, pixels.data(), 4, 4, 16, 1, nullptr, true));

  // Stencil shadows on the first context: their resources must come back with it.
  ASSERT_TRUE(renderer->SetShadowMode(2));
  ASSERT_NE(first->pStencilMask, nullptr);

  platform::SimulateDeviceLoss(renderer->pDevice, 3);
  renderer->CheckDevice();
  EXPECT_EQ(renderer->pDevice->TestCooperativeLevel(), D3D_OK);
  EXPECT_TRUE(renderer->TestDeviceReset());
  // Asking once clears the flag, so the second call returns false.
  EXPECT_FALSE(renderer->TestDeviceReset());
  EXPECT_EQ(renderer->pCurrentContext, first);  // the previously current context
  EXPECT_NE(first->pRenderTarget, nullptr);
  EXPECT_NE(second->pRenderTarget, nullptr);
  EXPECT_NE(renderer->pDeviceTarget, nullptr);
  EXPECT_EQ(first->nShadowMode, 2);
  EXPECT_NE(first->pStencilMask, nullptr);

  unsigned w = 0, h = 0, pitch = 0, alpha = 0;
  EXPECT_TRUE(renderer->GetTextureInfo(managed, &w, &h, &pitch, &alpha));
  EXPECT_FALSE(renderer->GetTextureInfo(local, &w, &h, &pitch, &alpha));

  // Callbacks fire at the next frame, renderer-wide first, then contexts in list order.
  EXPECT_EQ(gCalls, 0);
  renderer->BeginFrame(false);
  EXPECT_EQ(gOrder, (std::vector<int>{0, 1, 2}));
  renderer->BeginFrame(false);
  // The count is still 3 after a second frame: each callback fired once for the one reset.
  EXPECT_EQ(gCalls, 3);
  renderer->RemoveTexture(managed);
}

TEST_F(RecoveryTest, OptionNineTurnsRecoveryOff) {
  RenderContext* context = Create(8, 8);
  ASSERT_NE(context, nullptr);
  renderer->SelectRenderContext(context);
  // A callback is registered so that the zero count at the end proves that no reset was announced.
  int tag = 0;
  renderer->SetResetCallback(Callback, &tag);
  const std::uint32_t on = 1;
  ASSERT_TRUE(renderer->SetOption(9, &on));
  platform::SimulateDeviceLoss(renderer->pDevice, 1);
  renderer->CheckDevice();
  EXPECT_FALSE(renderer->TestDeviceReset());
  EXPECT_NE(renderer->pDevice->TestCooperativeLevel(), D3D_OK);  // still lost
  renderer->BeginFrame(false);
  EXPECT_EQ(gCalls, 0);
}

TEST_F(RecoveryTest, ACloneSurvivesTheReset) {
  RenderContext* source = Create(16, 16);
  ASSERT_NE(source, nullptr);
  renderer->SelectRenderContext(source);
  RenderContext* clone = nullptr;
  renderer->CloneRenderContext(&clone);
  ASSERT_NE(clone, nullptr);
  platform::SimulateDeviceLoss(renderer->pDevice, 0);
  renderer->CheckDevice();
  ASSERT_TRUE(renderer->TestDeviceReset());
  EXPECT_EQ(renderer->pDevice->TestCooperativeLevel(), D3D_OK);
  EXPECT_EQ(clone->pRenderTarget, source->pRenderTarget);  // taken again from the source
  // Two null targets would also pass the equality check above, so this one is needed as well.
  EXPECT_NE(clone->pRenderTarget, nullptr);
  // The clone shares the source's render target and is released here, before TearDown destroys the
  // source.
  renderer->DestroyClonedContext(clone);
}

}  // namespace
