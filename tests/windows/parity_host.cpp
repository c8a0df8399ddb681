// Drives the renderer library over the parity scenes and compares frames.
//
//   parity_host list                      one line per scene: name, tab, pending reason (or empty)
//   parity_host render OUT_DIR NAME...    renders each named scene into OUT_DIR/NAME.pam
//   parity_host compare REF TEST DIFF     compares two frames; writes DIFF (PPM) when they differ
//
// The same source is built on Linux (linked against librenderer3d) and for Windows (loads
// renderer3d.dll at run time), so both builds see identical scene records and host calls.
// Exit status: 0 success or match, 1 mismatch or failed render, 2 usage or file error.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "ParityScenes.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

using parity::HostImage;
using parity::Scene;

// Channel tolerance and the share of pixels allowed beyond it.
constexpr int kChannelTolerance = 2;
// The share is taken of the whole frame: at 640x480 there are 307200 pixels, so 307 may lie beyond
// the tolerance and 308 fail the comparison.
constexpr double kMaxBeyondShare = 0.001;

using AllocateFn = I3DRenderer* (*)();
using ReleaseFn = bool (*)(I3DRenderer*);

// The two entry points belong together: a renderer obtained through allocate is handed back
// through release of the same library, as RenderOne does at its end.
struct Library {
  AllocateFn allocate = nullptr;
  ReleaseFn release = nullptr;
};

// On Windows the addresses are looked up by name at run time; elsewhere the linker has already
// bound them. The module handle is never freed, so the pointers stay valid until the process ends.
// A true result means both are set, and RenderOne calls them without checking again.
bool LoadRenderer(Library& lib) {
#if defined(_WIN32)
  HMODULE module = LoadLibraryW(L"renderer3d.dll");
  if (module == nullptr) {
    std::fprintf(stderr, "parity: LoadLibraryW(renderer3d.dll) failed: %lu\n",
                 static_cast<unsigned long>(GetLastError()));
    return false;
  }
  // Through void* because a FARPROC does not convert to a typed function pointer directly.
  lib.allocate = reinterpret_cast<AllocateFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "Allocate3DRenderer")));
  lib.release = reinterpret_cast<ReleaseFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "Release3DRenderer")));
#else
  lib.allocate = &Allocate3DRenderer;
  lib.release = &Release3DRenderer;
#endif
  // GetProcAddress gives null for an export it cannot find, so a DLL that loads but lacks either
  // name is refused here.
  if (lib.allocate == nullptr || lib.release == nullptr) {
    std::fprintf(stderr, "parity: renderer3d exports not found\n");
    return false;
  }
  return true;
}

// Frames are stored as PAM (RGB_ALPHA) so that alpha is compared as well.
bool WritePam(const std::string& path, const HostImage& image) {
  // Binary mode matters on Windows, where text mode would turn each pixel byte of value 10 into
  // two bytes.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::fprintf(f, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
               image.width, image.height);
  std::vector<std::uint8_t> rgba(image.bytes.size());
  // Host pixels lie in memory as blue, green, red, alpha, while PAM wants red first, so the outer
  // two colours swap: 10 20 30 255 is written as 30 20 10 255.
  for (std::size_t i = 0; i + 3 < image.bytes.size(); i += 4) {
    rgba[i] = image.bytes[i + 2];
    rgba[i + 1] = image.bytes[i + 1];
    rgba[i + 2] = image.bytes[i];
    rgba[i + 3] = image.bytes[i + 3];
  }
  const bool ok = std::fwrite(rgba.data(), 1, rgba.size(), f) == rgba.size();
  // The close comes first in the expression so that the file is closed even after a short write,
  // and its result counts because buffered bytes may only reach the disk then.
  return std::fclose(f) == 0 && ok;
}

// Reads only what WritePam writes; anything else is refused. Pixels come back as RGBA.
bool ReadPam(const std::string& path, HostImage& image) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  int w = 0, h = 0, depth = 0, maxval = 0;
  char tupl[32] = {0};
  // A blank in the format matches any run of white space, including the newlines between header
  // lines. The width of 31 leaves room for the terminator in tupl.
  const int fields = std::fscanf(f, "P7 WIDTH %d HEIGHT %d DEPTH %d MAXVAL %d TUPLTYPE %31s", &w,
                                 &h, &depth, &maxval, tupl);
  char end[8] = {0};
  // Exactly one newline is consumed after ENDHDR. Skipping white space in general would also
  // swallow leading pixel bytes that happen to have the value of a blank or newline.
  const bool header = fields == 5 && std::fscanf(f, " %7s", end) == 1 &&
                      std::strcmp(end, "ENDHDR") == 0 && std::fgetc(f) == '\n';
  // The bounds are checked before anything is allocated; the largest accepted frame, 16384x16384,
  // takes 1 GiB.
  if (!header || w <= 0 || h <= 0 || w > 16384 || h > 16384 || depth != 4 || maxval != 255) {
    std::fclose(f);
    return false;
  }
  image.width = w;
  image.height = h;
  image.bytes.assign(static_cast<std::size_t>(w) * h * 4, 0);
  const bool ok = std::fread(image.bytes.data(), 1, image.bytes.size(), f) == image.bytes.size();
  std::fclose(f);
  return ok;
}

// Both images must have the same size, since b is indexed with the width and height of a; Compare
// makes sure of that before calling.
bool WriteDiff(const std::string& path, const HostImage& a, const HostImage& b) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  // Left: reference, middle: test, right: red where a channel is beyond the tolerance, yellow
  // where it differs within it, a dim copy of the reference elsewhere.
  std::fprintf(f, "P6\n%d %d\n255\n", a.width * 3, a.height);
  // One output row holds three panels of 3 bytes per pixel. For a width of 2, the left panel takes
  // bytes 0 to 5, the middle one 6 to 11 and the right one 12 to 17.
  std::vector<std::uint8_t> row(static_cast<std::size_t>(a.width) * 9);
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const std::uint8_t* p = &a.bytes[(static_cast<std::size_t>(y) * a.width + x) * 4];
      const std::uint8_t* q = &b.bytes[(static_cast<std::size_t>(y) * a.width + x) * 4];
      int worst = 0;
      // Alpha takes part here although the panels show only colour, so the right panel can be red
      // where the left and middle ones look alike.
      for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(p[c] - q[c]));
      std::uint8_t* left = &row[static_cast<std::size_t>(x) * 3];
      std::uint8_t* middle = &row[static_cast<std::size_t>(a.width + x) * 3];
      std::uint8_t* right = &row[static_cast<std::size_t>(2 * a.width + x) * 3];
      for (int c = 0; c < 3; ++c) {
        left[c] = p[c];
        middle[c] = q[c];
      }
      if (worst > kChannelTolerance) {
        right[0] = 255, right[1] = 0, right[2] = 0;
      } else if (worst > 0) {
        right[0] = 160, right[1] = 160, right[2] = 0;
      } else {
        for (int c = 0; c < 3; ++c) right[c] = static_cast<std::uint8_t>(p[c] / 4);
      }
    }
    std::fwrite(row.data(), 1, row.size(), f);
  }
  return std::fclose(f) == 0;
}

int Compare(const std::string& refPath, const std::string& testPath, const std::string& diff) {
  HostImage a, b;
  if (!ReadPam(refPath, a)) {
    std::printf("cannot read %s\n", refPath.c_str());
    return 2;
  }
  if (!ReadPam(testPath, b)) {
    std::printf("cannot read %s\n", testPath.c_str());
    return 2;
  }
  // Frames of different size count as a mismatch, not as a file error, and no difference image is
  // written because there is no pixel-to-pixel pairing.
  if (a.width != b.width || a.height != b.height) {
    std::printf("size %dx%d against %dx%d\n", a.width, a.height, b.width, b.height);
    return 1;
  }
  // This cannot be zero, because ReadPam refuses empty frames; the percentage below divides by it.
  const std::size_t pixels = static_cast<std::size_t>(a.width) * a.height;
  std::size_t beyond = 0, differing = 0;
  int maxDelta = 0;
  for (std::size_t i = 0; i < pixels; ++i) {
    int worst = 0;
    for (int c = 0; c < 4; ++c)
      worst = std::max(worst, std::abs(a.bytes[i * 4 + c] - b.bytes[i * 4 + c]));
    maxDelta = std::max(maxDelta, worst);
    // A pixel is judged by its worst channel and counted once: deltas of 1, 0, 3 and 0 give 3,
    // which adds to both counters, while a worst delta of 2 adds only to this one.
    if (worst > 0) ++differing;
    if (worst > kChannelTolerance) ++beyond;
  }
  const bool pass = static_cast<double>(beyond) <= kMaxBeyondShare * static_cast<double>(pixels);
  std::printf("max delta %d, %zu of %zu pixels differ, %zu beyond %d (%.3f%%)\n", maxDelta,
              differing, pixels, beyond, kChannelTolerance, 100.0 * beyond / pixels);
  // The difference image is only an aid: failing to write it is reported, but the status stays 1
  // for the mismatch.
  if (!pass && !WriteDiff(diff, a, b)) std::printf("cannot write %s\n", diff.c_str());
  return pass ? 0 : 1;
}

// Renders one scene with a renderer of its own, so that no state leaks from scene to scene.
bool RenderOne(const Library& lib, Scene& scene, const std::string& outPath) {
  I3DRenderer* r = lib.allocate();
  if (r == nullptr) {
    std::fprintf(stderr, "parity: %s: Allocate3DRenderer returned no renderer\n",
                 scene.name.c_str());
    return false;
  }
  // Set only once the frame is on disk, so each early break below reports failure and still passes
  // through the cleanup after the loop.
  bool ok = false;
  RenderContext* context = nullptr;
  std::vector<unsigned int> textureIds;
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "parity: %s: %s failed (error class %d)\n", scene.name.c_str(), what,
                 r->GetLastErrorClass());
  };
  do {
    if (!r->InitDevice(nullptr, nullptr, nullptr)) {
      fail("InitDevice");
      break;
    }
    RenderContextDesc desc{};
    desc.nWidth = static_cast<std::uint32_t>(scene.width);
    desc.nHeight = static_cast<std::uint32_t>(scene.height);
    desc.nMultiSample = 0;
    desc.nTag = 11;
    desc.bTransparentBackground = scene.transparentBackground ? 1 : 0;
    context = r->CreateRenderContext(&desc, nullptr);
    if (context == nullptr) {
      fail("CreateRenderContext");
      break;
    }
    // This has to precede the textures: AddTexture is given no mip count below, so it takes the
    // choice of levels from the current context and returns false when there is none.
    r->SelectRenderContext(context);

    // Setup failures are gathered rather than ending the scene at once, so that one run reports
    // them all; the check before rendering then stops the scene.
    bool setUp = true;
    for (const parity::OptionValue& o : scene.options) {
      if (!r->SetOption(o.id, o.bytes.data())) {
        fail(("SetOption " + std::to_string(o.id)).c_str());
        setUp = false;
      }
    }
    unsigned int highlightId = 0;
    for (const parity::TextureSpec& t : scene.textures) {
      unsigned int id = 0;
      // The source rows are tightly packed, hence a pitch of width times 4. The final false asks
      // for a managed texture rather than a device-local one.
      if (!r->AddTexture(&id, t.image.bytes.data(), t.image.width, t.image.height,
                         t.image.width * 4, t.alpha ? 1 : 0, nullptr, false)) {
        fail(("AddTexture " + t.name).c_str());
        setUp = false;
        continue;
      }
      // Recorded before the name is bound, so the texture is removed at the end even when the
      // binding fails.
      textureIds.push_back(id);
      if (!r->SetTextureName(context, parity::Widen(t.name).c_str(), id)) {
        fail("SetTextureName");
        setUp = false;
      }
      if (t.name == scene.highlightTexture) highlightId = id;
    }
    if (!scene.backgroundTexture.empty())
      r->SetBackgroundImageName(context, parity::Widen(scene.backgroundTexture).c_str());
    if (!scene.focusTexture.empty())
      r->SetFocusTextureName(parity::Widen(scene.focusTexture).c_str());
    if (scene.highlight) {
      r->SetHighlightPart(scene.highlightObject, scene.highlightMaterial);
      if (!scene.highlightTexture.empty()) r->SetHighlightTexture(highlightId);
    }
    if (!scene.overlay.bytes.empty()) {
      const HostImage& o = scene.overlay;
      if (!r->CreateOverlayTexture(static_cast<unsigned>(o.width), static_cast<unsigned>(o.height),
                                   static_cast<unsigned>(o.width * 4))) {
        fail("CreateOverlayTexture");
        setUp = false;
      } else {
        r->UpdateOverlayTexture(o.bytes.data());
      }
    }
    if (!scene.backgroundPixels.bytes.empty())
      r->UploadBackground(scene.backgroundPixels.bytes.data());
    if (scene.shadowMode != 0 && !r->SetShadowMode(scene.shadowMode)) {
      fail("SetShadowMode");
      setUp = false;
    }
    for (const std::string& name : scene.matteNames) r->AddMatteName(0, name.c_str());
    for (const parity::TextSpec& t : scene.texts) {
      LOGFONTW font{};
      font.lfHeight = 1;
      font.lfWidth = 1;
      font.lfWeight = 400;  // normal
      font.lfCharSet = 1;   // the default character set
      const parity::WideString face = parity::Widen(t.face);
      // The copy stops one element short of the array, and the zeroed struct supplies the
      // terminator; a longer face name is cut.
      for (std::size_t i = 0; i < face.size() && i + 1 < std::size(font.lfFaceName); ++i)
        font.lfFaceName[i] = face[i];
      D3DXMATRIX identity;
      for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column) identity.m[row][column] = row == column ? 1 : 0;
      // This call reports through an HRESULT, where negative values mean failure, so the code is
      // printed directly instead of going through fail.
      const HRESULT hr = r->SetText3D(t.group, &identity, parity::Widen(t.text).c_str(), &font,
                                      nullptr, t.deviation, t.extrusion);
      if (hr < 0) {
        std::fprintf(stderr, "parity: %s: SetText3D failed: 0x%08lx\n", scene.name.c_str(),
                     static_cast<unsigned long>(hr));
        setUp = false;
      }
      r->SetText3DAlignment(t.group, t.alignment);
    }
    if (!setUp) break;

    const SceneDesc* desc2 = scene.Wire();
    // The buffer starts zeroed with rows of width times 4 bytes and no padding, the layout that
    // WritePam expects.
    HostImage frame{
        scene.width, scene.height,
        std::vector<std::uint8_t>(static_cast<std::size_t>(scene.width) * scene.height * 4)};
    if (!r->RenderScene(frame.bytes.data(), static_cast<unsigned>(scene.width * 4), desc2, 0, true,
                        scene.clearMode)) {
      fail("RenderScene");
      break;
    }
    if (!WritePam(outPath, frame)) {
      std::fprintf(stderr, "parity: cannot write %s\n", outPath.c_str());
      break;
    }
    ok = true;
  } while (false);

  // Context and textures go while the device still exists, then the device, and the renderer
  // itself last because the calls before it need it. After an early failure the context is null
  // and the id list empty or partial, so just what was created is undone.
  if (context != nullptr) r->DestroyRenderContext(context);
  for (unsigned int id : textureIds) r->RemoveTexture(id);
  r->ReleaseDevice();
  lib.release(r);
  return ok;
}

int Usage() {
  std::fprintf(stderr,
               "usage: parity_host list | render OUT_DIR NAME... | compare REF TEST DIFF\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "list") {
    // Each scene is built just to read its pending text; no renderer is loaded, so listing works
    // without the library.
    for (const parity::SceneEntry& e : parity::AllScenes())
      std::printf("%s\t%s\n", e.name, e.make()->pending.c_str());
    return 0;
  }
  if (command == "compare") {
    if (argc != 5) return Usage();
    return Compare(argv[2], argv[3], argv[4]);
  }
  if (command == "render") {
    if (argc < 4) return Usage();
    Library lib;
    if (!LoadRenderer(lib)) return 2;
    // A failing scene does not stop the ones after it, and a later success never sets the status
    // back to 0.
    int status = 0;
    for (int i = 3; i < argc; ++i) {
      std::unique_ptr<Scene> scene = parity::MakeScene(argv[i]);
      if (scene == nullptr) {
        std::fprintf(stderr, "parity: unknown scene %s\n", argv[i]);
        status = 2;
        continue;
      }
      // OUT_DIR must already exist, since opening a file for writing does not create directories.
      const std::string path = std::string(argv[2]) + "/" + argv[i] + ".pam";
      if (!RenderOne(lib, *scene, path)) status = 1;
    }
    return status;
  }
  return Usage();
}
