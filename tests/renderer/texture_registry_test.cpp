// The texture registry on the software device: ids, stored parameters, pixel copies with
// host pitches, stereo updates, file textures named by a scene, the purge before a reset,
// and concurrent use of the registry from two threads.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "contexts/RenderContext.h"
#include "platform_test.h"
#include "renderer/CD3DRenderer.h"

namespace {

// These tests drive the renderer's texture registry through its own calls and check the outcome by
// looking up records and reading pixels back. Each test gets its own renderer and device, so ids
// and texture maps start fresh. Tests that depend on context settings must call SelectContext
// before adding textures, and TearDown destroys that context before the renderer. Pattern makes
// the host pixels, Record finds a texture by id and eye, and Read returns its pixels as packed
// rows ready for comparison.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    renderer = std::make_unique<CD3DRenderer>();
    // A fatal failure here makes gtest skip the test body, so the tests can use the renderer and
    // its device without checking them again.
    ASSERT_TRUE(renderer->InitDevice(nullptr, nullptr, nullptr));
    ASSERT_NE(renderer->pDevice, nullptr);
  }

  // A context selected as current, with mipmaps off (one level per texture).
  RenderContext* SelectContext() {
    const RenderContextDesc desc{8, 8, 0, 0, 0, 0, 0};
    // The context is kept in the fixture so that TearDown can destroy it. On failure null is
    // returned and nothing is selected, so callers assert on the result.
    context = renderer->CreateRenderContext(&desc, nullptr);
    if (context != nullptr) renderer->SelectRenderContext(context);
    return context;
  }
  void TearDown() override {
    // The context is destroyed through the renderer, so this must come before the reset. Tests
    // that never selected a context skip it.
    if (context != nullptr) renderer->DestroyRenderContext(context);
    renderer.reset();
  }

  // Level 0 of a texture, rows of w x 4 bytes.
  static std::vector<std::uint8_t> Read(IDirect3DTexture9* texture, unsigned w, unsigned h) {
    D3DLOCKED_RECT locked{};
    // A failed lock gives an empty vector, which cannot equal a non-empty expected image, so the
    // comparison in the test fails instead of reading a null pointer.
    if (FAILED(texture->LockRect(0, &locked, nullptr, D3DLOCK_READONLY))) return {};
    std::vector<std::uint8_t> out(static_cast<size_t>(w) * h * 4);
    // Rows are copied one by one because the locked pitch may be larger than w * 4. The result has
    // no padding: with w = 3, row 1 starts at byte 12 whatever the pitch is.
    for (unsigned y = 0; y < h; ++y)
      std::memcpy(&out[y * w * 4], static_cast<std::uint8_t*>(locked.pBits) + y * locked.Pitch,
                  w * 4);
    texture->UnlockRect(0);
    return out;
  }
  // A missing id is reported as a non-fatal failure labelled with that id. Each call looks the
  // texture up again, so a test can compare its state before and after an update.
  TextureRecord Record(unsigned id, bool secondEye) {
    TextureRecord record;
    EXPECT_TRUE(renderer->FindTextureRecord(id, secondEye, &record)) << id;
    return record;
  }

  std::unique_ptr<CD3DRenderer> renderer;
  RenderContext* context = nullptr;
};

// Byte i is i * 13 + seed, cut to 8 bits: seed 1 gives 1, 14, 27, and i = 20 gives 261, stored as
// 5. Because 13 is odd, values repeat only after 256 bytes, so a wrong row, offset or eye shows up
// in small images.
std::vector<std::uint8_t> Pattern(size_t bytes, int seed) {
  std::vector<std::uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<std::uint8_t>(i * 13 + seed);
  return v;
}

TEST_F(RegistryTest, IdsStereoPairsAndStoredParameters) {
  const unsigned one = 1;
  const auto a = Pattern(4 * 4 * 4, 1), b = Pattern(4 * 4 * 4, 2), c = Pattern(4 * 4 * 4, 3);
  unsigned id = 0;
  // No context is selected here, so a null level count has nothing to fall back on. The pitch test
  // makes the same kind of call with a context, and there it succeeds.
  EXPECT_FALSE(renderer->AddTexture(&id, a.data(), 4, 4, 16, 0, nullptr, false));  // no levels
  EXPECT_FALSE(renderer->AddTexture(&id, nullptr, 4, 4, 16, 0, &one, false));
  EXPECT_EQ(id, 0u);

  ASSERT_TRUE(renderer->AddTexture(&id, a.data(), 4, 4, 16, 2, &one, false));
  // The two refused calls used up no id, so the first success still gets 1.
  EXPECT_EQ(id, 1u);
  unsigned w = 0, h = 0, p = 0, alpha = 0;
  ASSERT_TRUE(renderer->GetTextureInfo(1, &w, &h, &p, &alpha));
  EXPECT_EQ(alpha, 2u);  // stored as given, not reduced to 0/1
  D3DSURFACE_DESC desc{};
  Record(1, false).texture->GetLevelDesc(0, &desc);
  EXPECT_EQ(desc.Format, D3DFMT_A8R8G8B8);

  ASSERT_TRUE(renderer->AddStereoTexture(&id, a.data(), b.data(), 4, 4, 16, 0, &one, false));
  EXPECT_EQ(id, 2u);
  // This call attaches to an existing id instead of taking a new one, which is why the next
  // AddTexture further down gets 3 and not 4.
  ASSERT_TRUE(renderer->AddSecondEyeTexture(&id, c.data(), 4, 4, 16, 0, &one, false));
  EXPECT_EQ(id, 2u);                                  // the most recent first-eye id
  EXPECT_EQ(Read(Record(2, true).texture, 4, 4), c);  // replaced the stereo pair's second eye
  EXPECT_EQ(Read(Record(2, false).texture, 4, 4), a);

  // Second-eye info only once the host asks for second-eye textures.
  EXPECT_TRUE(renderer->GetTextureInfo(1, &w, &h, &p, &alpha));
  renderer->SetSecondEyeTextures(true);
  // Texture 1 was added for one eye only, so it has no second-eye entry to report, while texture 2
  // has one.
  EXPECT_FALSE(renderer->GetTextureInfo(1, &w, &h, &p, &alpha));
  EXPECT_TRUE(renderer->GetTextureInfo(2, &w, &h, &p, &alpha));
  // Switched back so that the info check after the removal asks for the first eye again.
  renderer->SetSecondEyeTextures(false);

  EXPECT_TRUE(renderer->RemoveTexture(2));
  // Removing an id drops both eyes. A null record pointer is accepted when only the presence of
  // the texture matters.
  EXPECT_FALSE(renderer->FindTextureRecord(2, true, nullptr));
  EXPECT_FALSE(renderer->RemoveTexture(2));
  EXPECT_FALSE(renderer->GetTextureInfo(2, &w, &h, &p, &alpha));
  ASSERT_TRUE(renderer->AddTexture(&id, a.data(), 4, 4, 16, 0, &one, false));
  EXPECT_EQ(id, 3u);  // ids are never reused
}

TEST_F(RegistryTest, HostPitchWiderThanTheRowSkipsItsPadding) {
  // The context is needed because the calls below pass a null level count.
  ASSERT_NE(SelectContext(), nullptr);
  // Width 3, pitch 16: 12 bytes per row come from the host, the other 4 are skipped.
  const auto host = Pattern(16 * 2, 5);
  std::vector<std::uint8_t> expected;
  // Row 0 is host bytes 0 to 11 and row 1 is bytes 16 to 27. Bytes 12 to 15 and 28 to 31 are
  // padding and must not appear in the texture.
  for (int y = 0; y < 2; ++y) expected.insert(expected.end(), &host[y * 16], &host[y * 16 + 12]);
  for (bool deviceLocal : {false, true}) {
    unsigned id = 0;
    ASSERT_TRUE(renderer->AddTexture(&id, host.data(), 3, 2, 16, 1, nullptr, deviceLocal));
    const TextureRecord record = Record(id, false);
    EXPECT_EQ(record.deviceLocal, deviceLocal);
    // The record keeps the host's pitch of 16, not the 12 bytes that a packed row would take.
    EXPECT_EQ(record.pitch, 16);
    // Direct3D 9 does not allow locking a default-pool texture unless it is dynamic, so pixels are
    // read back only for the other kind.
    if (!deviceLocal) {
      EXPECT_EQ(Read(record.texture, 3, 2), expected);
    }
  }
}

TEST_F(RegistryTest, MipmapOptionBuildsAFullChain) {
  ASSERT_NE(SelectContext(), nullptr);
  const std::uint8_t on = 1;
  ASSERT_TRUE(renderer->SetOption(2, &on));
  // The caller asks for one level on purpose: with the option on, the explicit count is overridden
  // and the full chain is built.
  const unsigned oneLevel = 1;
  const auto host = Pattern(8 * 8 * 4, 0);
  unsigned id = 0;
  ASSERT_TRUE(renderer->AddTexture(&id, host.data(), 8, 8, 32, 0, &oneLevel, false));
  EXPECT_EQ(Record(id, false).texture->GetLevelCount(), 4u);  // 8, 4, 2, 1
}

TEST_F(RegistryTest, StereoUpdates) {
  const unsigned one = 1;
  const auto zero = std::vector<std::uint8_t>(4 * 2 * 4, 0);
  unsigned stereo = 0, mono = 0;
  ASSERT_TRUE(renderer->AddTexture(&mono, zero.data(), 4, 2, 16, 0, &one, false));
  ASSERT_TRUE(
      renderer->AddStereoTexture(&stereo, zero.data(), zero.data(), 4, 2, 16, 0, &one, false));

  // Same pitch as the texture rows: one block into both eyes.
  const auto block = Pattern(16 * 2, 7);
  // A texture without a second eye is refused, and the next check shows that its first eye was not
  // written before the refusal.
  EXPECT_FALSE(renderer->UpdateStereoTexture(mono, block.data(), 4, 2, 16));
  EXPECT_EQ(Read(Record(mono, false).texture, 4, 2), zero);
  // The pitch of 16 equals the stored row of 4 pixels x 4 bytes, so the 99 x 99 size is ignored
  // and the stored 4 x 2 size decides. Only 32 bytes are supplied, so using the given size would
  // read past the block.
  ASSERT_TRUE(renderer->UpdateStereoTexture(stereo, block.data(), 99, 99, 16));
  EXPECT_EQ(Read(Record(stereo, false).texture, 4, 2), block);
  EXPECT_EQ(Read(Record(stereo, true).texture, 4, 2), block);

  // Side by side with an odd pitch: the second eye starts pitch / 2 bytes into each row.
  struct Case {
    int pitch, width, height;
    bool ok;
  };
  const Case cases[] = {
      {4002, 4, 2, true},  // 2001-byte offset, used as it is
      {40, 2, 1, true},    // a smaller size updates only that corner
      {40, 5, 2, false},   // wider than the stored texture: refused
      {40, 4, 3, false},   // taller: refused
      {40, -1, 2, false},
  };
  // The cases run in order on the same texture, so each one starts from the pixels the last
  // accepted case left behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pitch * 100 + c.width * 10 + c.height);
    // Three rows are allocated so that the source also covers the case with height 3.
    const auto source = Pattern(static_cast<size_t>(c.pitch) * 3, c.pitch);
    const auto beforeFirst = Read(Record(stereo, false).texture, 4, 2);
    const auto beforeSecond = Read(Record(stereo, true).texture, 4, 2);
    EXPECT_EQ(
        renderer->UpdateStereoTextureSideBySide(stereo, source.data(), c.width, c.height, c.pitch),
        c.ok);
    // The expected images start as copies of the old pixels. A refused update must leave both eyes
    // exactly like this, and a smaller one must keep everything outside its corner.
    auto first = beforeFirst, second = beforeSecond;
    if (c.ok) {
      for (int y = 0; y < c.height; ++y) {
        std::memcpy(&first[y * 16], &source[y * c.pitch], c.width * 4);
        // The offset is counted in bytes, not pixels. Pitch 40 puts the second eye at byte 20, so
        // the 2 x 1 case takes bytes 0 to 7 for the first eye and 20 to 27 for the second.
        std::memcpy(&second[y * 16], &source[y * c.pitch + c.pitch / 2], c.width * 4);
      }
    }
    EXPECT_EQ(Read(Record(stereo, false).texture, 4, 2), first);
    EXPECT_EQ(Read(Record(stereo, true).texture, 4, 2), second);
  }
  EXPECT_EQ(4002 / 2, 2001);
}

TEST_F(RegistryTest, PurgeForgetsDeviceLocalTexturesOnly) {
  const unsigned one = 1;
  const auto host = Pattern(2 * 2 * 4, 4);
  unsigned managed = 0, local = 0, localPair = 0;
  ASSERT_TRUE(renderer->AddTexture(&managed, host.data(), 2, 2, 8, 0, &one, false));
  ASSERT_TRUE(renderer->AddTexture(&local, host.data(), 2, 2, 8, 0, &one, true));
  ASSERT_TRUE(
      renderer->AddStereoTexture(&localPair, host.data(), host.data(), 2, 2, 8, 0, &one, true));
  // Direct3D 9 cannot reset a device while default-pool resources are still alive, so the
  // device-local textures have to go first.
  renderer->PurgeDeviceLocalTextures();
  EXPECT_FALSE(renderer->FindTextureRecord(local, false, nullptr));
  EXPECT_FALSE(renderer->FindTextureRecord(localPair, false, nullptr));
  EXPECT_FALSE(renderer->FindTextureRecord(localPair, true, nullptr));
  EXPECT_EQ(Read(Record(managed, false).texture, 2, 2), host);
  // Four textures were created: one managed, one local and two for the pair. A count of 1 shows
  // that the purge released the device objects and did not just drop the map entries.
  EXPECT_EQ(platform::LiveResourceCount(renderer->pDevice), 1u);
}

// Writes a 2 x 2 RGB image as PNG or JPEG.
bool WriteImage(const std::string& path, bool png) {
  const unsigned char rgb[12] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = true;
  if (png) {
    png_structp write = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(write);
    // libpng reports errors by jumping back to this point. The failure branch then falls through
    // to the destroy call, so both paths free the structs and close the file.
    if (setjmp(png_jmpbuf(write))) {
      ok = false;
    } else {
      png_init_io(write, file);
      png_set_IHDR(write, info, 2, 2, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                   PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
      png_write_info(write, info);
      for (int y = 0; y < 2; ++y) png_write_row(write, rgb + y * 6);
      png_write_end(write, nullptr);
    }
    png_destroy_write_struct(&write, &info);
  } else {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    // The error handlers must be installed before jpeg_create_compress, which can already report
    // errors through them.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = 2;
    cinfo.image_height = 2;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so it has to be set before this call.
    jpeg_set_defaults(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    for (int y = 0; y < 2; ++y) {
      JSAMPROW row = const_cast<JSAMPROW>(rgb + y * 6);
      jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
  }
  std::fclose(file);
  return ok;
}

void SetName(ObjectMaterial& material, const std::string& name) {
  // Clearing the whole array provides the terminator, since the loop copies characters only and
  // stops after 259. Widening one char at a time suits ASCII names.
  std::memset(material.szTextureFile, 0, sizeof material.szTextureFile);
  for (size_t i = 0; i < name.size() && i < 259; ++i)
    material.szTextureFile[i] = static_cast<char16_t>(name[i]);
}

// Builds the key under which a name is expected in the maps, so the lookups do not depend on the
// case used in the scene.
r3d::WString Folded(const std::string& name) {
  r3d::WString w = r3d::WidenAscii(name);
  return r3d::FoldAsciiCase(w.c_str());
}

// A scene of one object whose one material names `file`.
struct OneFileScene {
  explicit OneFileScene(const std::string& file) {
    SetName(material, file);
    object.nMaterials = 1;
    object.pMaterials = &material;
    desc.nObjects = 1;
    desc.pObjects = &object;
  }
  OneFileScene(const OneFileScene&) = delete;
  ObjectMaterial material{};
  SceneObject object{};
  SceneDesc desc{};
};

TEST_F(RegistryTest, FileTexturesNamedByAScene) {
  EXPECT_FALSE(renderer->LoadFileTextures(nullptr));  // no context
  ASSERT_NE(SelectContext(), nullptr);
  const std::string dir = R3D_TEST_OUTPUT_DIR;
  // Mixed case on disk: the file opens under the scene's spelling, the cache is keyed folded.
  const std::string png = dir + "/Registry_Brick.PNG";
  const std::string jpeg = dir + "/registry_sky.jpg";
  ASSERT_TRUE(WriteImage(png, true));
  ASSERT_TRUE(WriteImage(jpeg, false));
  const std::string bound = dir + "/Host_Supplied.png";  // bound to an id: never opened
  const std::string missing = dir + "/no_such_file.png";
  // No such file is written to disk, so the load below could not succeed if the loader tried to
  // open this name.
  renderer->SetTextureName(context, r3d::WidenAscii(bound).c_str(), 5);
  EXPECT_EQ(context->textureNames.at(Folded(bound)), 5u);

  std::vector<ObjectMaterial> materials(3), opacity(1);
  SetName(materials[0], png);
  SetName(materials[1], bound);
  SetName(materials[2], png);  // a repeated name loads once
  SetName(opacity[0], jpeg);
  // The object and scene hold raw pointers into the two vectors. These must outlive the loads, and
  // a later change to a material is seen without rebuilding the scene.
  SceneObject object{};
  object.nMaterials = 3;
  object.pMaterials = materials.data();
  object.nOpacityMaps = 1;
  object.pOpacityMaps = opacity.data();
  SceneDesc scene{};
  scene.nObjects = 1;
  scene.pObjects = &object;

  // Cleared first, so the check after the load shows that the load itself recorded no error.
  renderer->hrLast = 0;
  EXPECT_TRUE(renderer->LoadFileTextures(&scene));
  EXPECT_EQ(renderer->hrLast, 0);
  // Four names are given, but one is bound to an id and one is a repeat, so two files are cached.
  ASSERT_EQ(renderer->fileTextures.size(), 2u);
  ASSERT_EQ(renderer->fileTextures.count(Folded(png)), 1u);
  ASSERT_EQ(renderer->fileTextures.count(Folded(jpeg)), 1u);
  D3DSURFACE_DESC desc{};
  renderer->fileTextures.at(Folded(png))->GetLevelDesc(0, &desc);
  EXPECT_EQ(desc.Width, 2u);

  // A name that is no readable image fails the load, records why, and the rest goes on.
  SetName(materials[2], missing);
  EXPECT_FALSE(renderer->LoadFileTextures(&scene));
  EXPECT_LT(renderer->hrLast, 0);
  // The failed name adds no entry, and the two textures from the first load stay cached.
  EXPECT_EQ(renderer->fileTextures.size(), 2u);

  renderer->ReleaseFileTextures();
  EXPECT_TRUE(renderer->fileTextures.empty());
  std::remove(png.c_str());
  std::remove(jpeg.c_str());
}

// A scene's spelling of a file name that differs from the disk's only in case still finds the
// file, folder by folder; two files that both match ignoring case leave the name unresolved.
TEST_F(RegistryTest, FileTextureNamesMatchIgnoringCase) {
  ASSERT_NE(SelectContext(), nullptr);
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(R3D_TEST_OUTPUT_DIR) / "registry_case";
  fs::remove_all(dir);
  fs::create_directories(dir / "Leaves");
  for (const char* file : {"wood.png", "Grain.PNG", "Leaves/Oak.png", "dup.png", "DUP.png"})
    ASSERT_TRUE(WriteImage((dir / file).string(), true)) << file;
  struct Case {
    const char* name;
    bool loads;
  } cases[] = {
      {"Wood.PNG", true},        // upper case in the scene, lower case on disk
      {"grain.png", true},       // the reverse
      {"leaves/OAK.PNG", true},  // a folder and its file, each matched on its own
      {"dup.png", true},         // spelled as on disk: opened as given
      {"Dup.png", false},        // dup.png and DUP.png both match: ambiguous
      {"wood.png.png", false},   // no file of that name in any case
      {"Leaves/wood.png", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OneFileScene scene((dir / c.name).string());
    renderer->hrLast = 0;
    EXPECT_EQ(renderer->LoadFileTextures(&scene.desc), c.loads);
    // The cache is keyed by the folded spelling of the scene, whichever file it opened.
    EXPECT_EQ(renderer->fileTextures.count(Folded((dir / c.name).string())), c.loads ? 1u : 0u);
    EXPECT_EQ(renderer->fileTextures.size(), c.loads ? 1u : 0u);
    EXPECT_EQ(renderer->hrLast < 0, !c.loads);
    renderer->ReleaseFileTextures();
  }
  fs::remove_all(dir);
}

// The purge before a reset also lets go of the file textures: they live in the default pool,
// which a reset refuses while anything holds it.
TEST_F(RegistryTest, PurgeReleasesTheFileTextures) {
  ASSERT_NE(SelectContext(), nullptr);
  const std::string file = std::string(R3D_TEST_OUTPUT_DIR) + "/registry_purged.png";
  ASSERT_TRUE(WriteImage(file, true));
  const OneFileScene scene(file);
  const unsigned before = platform::LiveResourceCount(renderer->pDevice);
  ASSERT_TRUE(renderer->LoadFileTextures(&scene.desc));
  ASSERT_EQ(renderer->fileTextures.size(), 1u);
  EXPECT_EQ(platform::LiveResourceCount(renderer->pDevice), before + 1);
  renderer->PurgeDeviceLocalTextures();
  EXPECT_TRUE(renderer->fileTextures.empty());
  EXPECT_EQ(platform::LiveResourceCount(renderer->pDevice), before);
  std::remove(file.c_str());
}

TEST_F(RegistryTest, ConcurrentAddRemoveAndLookup) {
  const unsigned one = 1;
  const auto host = Pattern(2 * 2 * 4, 9);
  std::atomic<bool> done{false};
  // Each round takes a new id and removes both eyes again, so the maps grow and shrink while the
  // main thread searches them.
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      unsigned id = 0;
      if (renderer->AddStereoTexture(&id, host.data(), host.data(), 2, 2, 8, 0, &one, false))
        renderer->RemoveTexture(id);
    }
    done = true;
  });
  unsigned lookups = 0;
  while (!done) {
    for (unsigned id = 1; id < 8; ++id) {
      TextureRecord record;
      // Whether a lookup hits depends on timing, so the count is not checked.
      if (renderer->FindTextureRecord(id, true, &record)) ++lookups;
      unsigned w, h, p, a;
      renderer->GetTextureInfo(id, &w, &h, &p, &a);
    }
  }
  // The maps and the counter are read directly below, so the writer must have finished first.
  writer.join();
  (void)lookups;
  EXPECT_TRUE(renderer->firstEyeTextures.empty());
  EXPECT_TRUE(renderer->secondEyeTextures.empty());
  // The counter holds the last id handed out: 200 adds starting at id 1 end at 200, which also
  // shows that every add succeeded.
  EXPECT_EQ(renderer->nextTextureId, 200u);
}

}  // namespace
