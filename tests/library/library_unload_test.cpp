// The shared library loaded and unloaded the way a plugin host does it: once dlclose returns
// its code is gone, so no thread of the renderer may still be running it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "I3DRenderer.h"

namespace {

using AllocateFn = I3DRenderer* (*)();
using ReleaseFn = bool (*)(I3DRenderer*);

TEST(LibraryUnload, NoRendererThreadOutlivesRelease) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    void* library = dlopen(R3D_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    const auto allocate = reinterpret_cast<AllocateFn>(dlsym(library, "Allocate3DRenderer"));
    const auto release = reinterpret_cast<ReleaseFn>(dlsym(library, "Release3DRenderer"));
    ASSERT_TRUE(allocate != nullptr && release != nullptr);
    I3DRenderer* renderer = allocate();
    // With a device the thread creates and releases it too; without one it only quits.
    if (round % 2 == 0) {
      EXPECT_TRUE(renderer->InitDevice(nullptr, nullptr, nullptr));
      EXPECT_TRUE(renderer->ReleaseDevice());
    }
    EXPECT_TRUE(release(renderer));
    ASSERT_EQ(dlclose(library), 0) << dlerror();
    // Really gone, or the rounds would prove nothing.
    ASSERT_EQ(dlopen(R3D_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD), nullptr);
  }
}

}  // namespace
