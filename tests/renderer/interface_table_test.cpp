// The interface table: 61 slots in the documented order, read from the raw table.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "CD3DRenderer.h"

namespace {

// A pointer to a virtual member function under the Itanium C++ ABI (GCC and Clang on Linux):
// its first word is 1 plus the byte offset of the function's slot in the table.
template <typename Pmf>
std::ptrdiff_t SlotOf(Pmf pmf) {
  // The pointer must be exactly two words, the function word and the adjustment to the object
  // address. Where it has another size the build stops here, because the copy below reads two full
  // words from it.
  static_assert(sizeof(Pmf) == 2 * sizeof(std::uintptr_t));
  std::uintptr_t words[2];
  // C++ has no cast from a member pointer to an integer, so the bytes are copied out.
  std::memcpy(words, &pmf, sizeof words);
  // Slot offsets are multiples of the pointer size, so adding 1 leaves a remainder of 1. The check
  // is EXPECT because ASSERT cannot be used in a function that returns a value; after a failure
  // the result below means nothing.
  EXPECT_EQ(words[0] % sizeof(void*), 1u) << "not a virtual function";
  // With 8-byte pointers a first word of 25 gives (25 - 1) / 8 = slot 3. The offset counts from
  // where an object's table pointer points, so the same number indexes the raw table in the next
  // test.
  return static_cast<std::ptrdiff_t>((words[0] - 1) / sizeof(void*));
}

// Pins each operation to its position without creating a renderer. Inserting, removing or moving a
// virtual function shifts those after it: one added behind InitDevice would put ReleaseDevice at 6
// and fail its row and the later ones.
TEST(InterfaceTable, SlotsAreInTableOrder) {
  struct Row {
    std::ptrdiff_t slot;
    std::ptrdiff_t expected;
    const char* name;
  };
  // The expected numbers are written out rather than taken from the row's position, so reordering
  // rows here changes nothing. Each name must stay free of overloads, or the template cannot
  // deduce which function is meant.
  const Row rows[] = {
      {SlotOf(&I3DRenderer::DeletingDestructor), 0, "DeletingDestructor"},
      {SlotOf(&I3DRenderer::GetDeviceCapsSummary), 1, "GetDeviceCapsSummary"},
      {SlotOf(&I3DRenderer::TestDeviceCaps), 2, "TestDeviceCaps"},
      {SlotOf(&I3DRenderer::GetLastErrorClass), 3, "GetLastErrorClass"},
      {SlotOf(&I3DRenderer::InitDevice), 4, "InitDevice"},
      {SlotOf(&I3DRenderer::ReleaseDevice), 5, "ReleaseDevice"},
      {SlotOf(&I3DRenderer::SetOption), 6, "SetOption"},
      {SlotOf(&I3DRenderer::AddMatteName), 7, "AddMatteName"},
      {SlotOf(&I3DRenderer::RemoveMatteName), 8, "RemoveMatteName"},
      {SlotOf(&I3DRenderer::AddTexture), 9, "AddTexture"},
      {SlotOf(&I3DRenderer::RemoveTexture), 10, "RemoveTexture"},
      {SlotOf(&I3DRenderer::SetTextureName), 11, "SetTextureName"},
      {SlotOf(&I3DRenderer::RenderSceneToSurface), 12, "RenderSceneToSurface"},
      {SlotOf(&I3DRenderer::RenderScene), 13, "RenderScene"},
      {SlotOf(&I3DRenderer::GetContextWidth), 14, "GetContextWidth"},
      {SlotOf(&I3DRenderer::GetContextHeight), 15, "GetContextHeight"},
      {SlotOf(&I3DRenderer::GetDeviceWindow), 16, "GetDeviceWindow"},
      {SlotOf(&I3DRenderer::GetTransparentBackground), 17, "GetTransparentBackground"},
      {SlotOf(&I3DRenderer::GetContextTag), 18, "GetContextTag"},
      {SlotOf(&I3DRenderer::PickObject), 19, "PickObject"},
      {SlotOf(&I3DRenderer::SetHighlightPart), 20, "SetHighlightPart"},
      {SlotOf(&I3DRenderer::SetHighlightTexture), 21, "SetHighlightTexture"},
      {SlotOf(&I3DRenderer::ClearHighlightPart), 22, "ClearHighlightPart"},
      {SlotOf(&I3DRenderer::SetShadowMode), 23, "SetShadowMode"},
      {SlotOf(&I3DRenderer::GetShadowMode), 24, "GetShadowMode"},
      {SlotOf(&I3DRenderer::SetText3D), 25, "SetText3D"},
      {SlotOf(&I3DRenderer::ClearText3D), 26, "ClearText3D"},
      {SlotOf(&I3DRenderer::SetText3DAlignment), 27, "SetText3DAlignment"},
      {SlotOf(&I3DRenderer::DrawText3D), 28, "DrawText3D"},
      {SlotOf(&I3DRenderer::CreateOverlayTexture), 29, "CreateOverlayTexture"},
      {SlotOf(&I3DRenderer::UpdateOverlayTexture), 30, "UpdateOverlayTexture"},
      {SlotOf(&I3DRenderer::GetOverlayTextureSize), 31, "GetOverlayTextureSize"},
      {SlotOf(&I3DRenderer::GetTextureInfo), 32, "GetTextureInfo"},
      {SlotOf(&I3DRenderer::UpdateStereoTexture), 33, "UpdateStereoTexture"},
      {SlotOf(&I3DRenderer::UpdateStereoTextureSideBySide), 34, "UpdateStereoTextureSideBySide"},
      {SlotOf(&I3DRenderer::SetFocusTextureName), 35, "SetFocusTextureName"},
      {SlotOf(&I3DRenderer::GetIndexFormatCaps), 36, "GetIndexFormatCaps"},
      {SlotOf(&I3DRenderer::SetBackgroundImageName), 37, "SetBackgroundImageName"},
      {SlotOf(&I3DRenderer::SetMotionBlur), 38, "SetMotionBlur"},
      {SlotOf(&I3DRenderer::OverlayImage), 39, "OverlayImage"},
      {SlotOf(&I3DRenderer::RenderMotionBlurFrame), 40, "RenderMotionBlurFrame"},
      {SlotOf(&I3DRenderer::ReadSurfacePixels), 41, "ReadSurfacePixels"},
      {SlotOf(&I3DRenderer::SetContextResetCallback), 42, "SetContextResetCallback"},
      {SlotOf(&I3DRenderer::UploadBackground), 43, "UploadBackground"},
      {SlotOf(&I3DRenderer::GetPartScreenCoverage), 44, "GetPartScreenCoverage"},
      {SlotOf(&I3DRenderer::CreateRenderContext), 45, "CreateRenderContext"},
      {SlotOf(&I3DRenderer::DestroyRenderContext), 46, "DestroyRenderContext"},
      {SlotOf(&I3DRenderer::SelectRenderContext), 47, "SelectRenderContext"},
      {SlotOf(&I3DRenderer::BeginFrame), 48, "BeginFrame"},
      {SlotOf(&I3DRenderer::RenderSceneToContext), 49, "RenderSceneToContext"},
      {SlotOf(&I3DRenderer::ComposeStereoEye), 50, "ComposeStereoEye"},
      {SlotOf(&I3DRenderer::CloneRenderContext), 51, "CloneRenderContext"},
      {SlotOf(&I3DRenderer::DestroyClonedContext), 52, "DestroyClonedContext"},
      {SlotOf(&I3DRenderer::SetResetCallback), 53, "SetResetCallback"},
      {SlotOf(&I3DRenderer::SetDoubledOverlayRows), 54, "SetDoubledOverlayRows"},
      {SlotOf(&I3DRenderer::SetUseCameraZero), 55, "SetUseCameraZero"},
      {SlotOf(&I3DRenderer::AddSecondEyeTexture), 56, "AddSecondEyeTexture"},
      {SlotOf(&I3DRenderer::SetSecondEyeTextures), 57, "SetSecondEyeTextures"},
      {SlotOf(&I3DRenderer::AddStereoTexture), 58, "AddStereoTexture"},
      {SlotOf(&I3DRenderer::TestDeviceReset), 59, "TestDeviceReset"},
      {SlotOf(&I3DRenderer::SetFlatDrawing), 60, "SetFlatDrawing"},
  };
  // Catches a row lost while editing. It counts rows, not virtual functions, so one appended after
  // slot 60 needs its own row and a new count here.
  static_assert(sizeof(rows) / sizeof(rows[0]) == 61);
  // EXPECT lets the loop run on, so a single run names every displaced function.
  for (const Row& row : rows) EXPECT_EQ(row.slot, row.expected) << row.name;
}

// Calls through the raw table reach the operations of their slots.
TEST(InterfaceTable, RawTableDispatch) {
  // Released through slot 0 at the end. The checks in between are EXPECT, so a failure does not
  // skip that call.
  I3DRenderer* renderer = Allocate3DRenderer();
  // The first word of a polymorphic object is its table pointer under this ABI. The table holds
  // plain code addresses that take the object as an ordinary first argument, hence the function
  // types below.
  void** table = *reinterpret_cast<void***>(renderer);
  using GetInt = int (*)(I3DRenderer*);
  using SetFlat = int (*)(I3DRenderer*, bool);
  using UseCameraZero = bool (*)(I3DRenderer*, bool);
  // No InitDevice has been called, so this is the value of a renderer without a device.
  EXPECT_EQ(reinterpret_cast<GetInt>(table[3])(renderer), 0);               // GetLastErrorClass
  EXPECT_EQ(reinterpret_cast<SetFlat>(table[60])(renderer, true), 0);       // SetFlatDrawing
  // The function type has to return bool here: reading the result as int could pick up undefined
  // upper bits.
  EXPECT_TRUE(reinterpret_cast<UseCameraZero>(table[55])(renderer, true));  // SetUseCameraZero
  // The return values alone could come from a wrong slot; the fields of the concrete class show
  // that both setters really ran.
  auto* object = static_cast<CD3DRenderer*>(renderer);
  EXPECT_TRUE(object->bFlatDrawing);
  EXPECT_TRUE(object->bUseCameraZero);
  // Slot 0 destroys and frees with flag 1; it returns the object.
  using Destroy = void* (*)(I3DRenderer*, unsigned);
  // Has to stay the last use of the object, since renderer and object dangle afterwards. Only the
  // returned address is compared; nothing is read through it.
  EXPECT_EQ(reinterpret_cast<Destroy>(table[0])(renderer, 1), static_cast<void*>(renderer));
}

}  // namespace
