// Frames through RenderScene: the standard scenes at 640x360 and 1920x1080 for anti-aliasing
// levels 0, 2 and 4, and at level 0 with each shadow mode and with motion blur, printed as
// milliseconds per frame. Usage: frame_bench [frames]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CD3DRenderer.h"
#include "contexts/RenderContext.h"
#include "platform_test.h"

namespace {

// Builds sphere-grid scenes in memory and times CD3DRenderer::RenderScene on them, printing a line
// per combination of picture size, scene and setting. StandardScene::Build tessellates one sphere,
// copies it for each grid cell and links the result into a SceneDesc of raw pointers. main builds
// the scenes once, then creates a context, a texture and a pixel buffer per size. Each measurement
// follows the same order: change a setting, render one untimed frame, then average the timed ones.
// Effects are switched off again afterwards so that they do not leak into the next measurement.
SceneVertex Vertex(float x, float y, float z, float nx, float ny, float nz, float u, float v) {
  SceneVertex out{};
  const float p[3] = {x, y, z}, n[3] = {nx, ny, nz};
  std::memcpy(out.vPosition, p, 12);
  std::memcpy(out.vNormal, n, 12);
  for (float& c : out.vColor) c = 1.0f;
  out.vTexCoord[0] = u;
  out.vTexCoord[1] = v;
  return out;
}

// A grid of tessellated spheres: `rings` x `rings` x 2 triangles each.
struct StandardScene {
  StandardScene(const char* n, int s, int r, bool t) : name(n), spheres(s), rings(r), textured(t) {}
  const char* name;
  int spheres;  // per side of the grid
  int rings;
  bool textured;
  std::vector<std::vector<SceneTriangle>> triangles;
  std::vector<ObjectPart> parts;
  std::vector<SceneObject> objects;
  std::vector<SceneLight> lights;
  MaterialColor colour{};
  ObjectMaterial material{};
  SceneDesc desc{};
  long long triangleCount = 0;

  // Fills desc with pointers into this object's own vectors and members. Afterwards the object
  // must stay where it is and its vectors must keep their size. Call it once: triangleCount is
  // added to, not reset.
  void Build() {
    const int count = spheres * spheres;
    // The vectors get their final size before the loop below stores addresses of their elements.
    triangles.assign(static_cast<std::size_t>(count), {});
    parts.assign(static_cast<std::size_t>(count), ObjectPart{});
    objects.assign(static_cast<std::size_t>(count), SceneObject{});
    const float pi = 3.14159265f;
    std::vector<SceneTriangle> sphere;
    auto point = [&](int i, int j) {
      const float theta = pi * static_cast<float>(i) / static_cast<float>(rings);
      const float phi = 2 * pi * static_cast<float>(j) / static_cast<float>(rings);
      const float x = std::sin(theta) * std::cos(phi), y = std::cos(theta),
                  z = std::sin(theta) * std::sin(phi);
      // The position doubles as the normal, since the sphere has radius 1 and is centred on the
      // origin.
      return Vertex(x, y, z, x, y, z, static_cast<float>(j) / static_cast<float>(rings),
                    static_cast<float>(i) / static_cast<float>(rings));
    };
    for (int i = 0; i < rings; ++i)
      for (int j = 0; j < rings; ++j) {
        const SceneVertex a = point(i, j), b = point(i + 1, j), c = point(i + 1, j + 1),
                          d = point(i, j + 1);
        // Both halves of the quad wind the same way, counter-clockwise seen from outside. The pole
        // rows are split like the others, so the count stays at exactly 2 * rings * rings,
        // including triangles with no area.
        sphere.push_back(SceneTriangle{{a, d, c}});
        sphere.push_back(SceneTriangle{{a, c, b}});
      }
    colour.vAmbient[0] = colour.vAmbient[1] = colour.vAmbient[2] = 0.3f;
    colour.vDiffuse[0] = 0.8f;
    colour.vDiffuse[1] = 0.6f;
    colour.vDiffuse[2] = 0.4f;
    colour.vSpecular[0] = colour.vSpecular[1] = colour.vSpecular[2] = 0.5f;
    colour.fAlpha = 1.0f;
    colour.fShininess = 8.0f;
    const char16_t file[] = u"bench.png";
    // Copies the terminator too. The name has to match the one main passes to SetTextureName.
    std::memcpy(material.szTextureFile, file, sizeof file);
    for (int k = 0; k < count; ++k) {
      // Each object owns a copy of the mesh, so the geometry in memory grows with the grid.
      triangles[static_cast<std::size_t>(k)] = sphere;
      ObjectPart& part = parts[static_cast<std::size_t>(k)];
      part.bEnabled = 1;
      part.nTriangles = static_cast<std::int32_t>(sphere.size());
      part.pTriangles = triangles[static_cast<std::size_t>(k)].data();
      // Index 0 is the one material below, which names the texture; untextured scenes use -1
      // instead.
      part.nMaterial = textured ? 0 : -1;
      part.nOpacityMap = -1;
      part.nColor = 0;
      SceneObject& o = objects[static_cast<std::size_t>(k)];
      o.bVisible = 1;
      // Set once here; the benchmark does not clear it between frames.
      o.bGeometryChanged = 1;
      const float spacing = 2.4f;
      std::memset(o.mWorld, 0, 64);
      // An identity matrix with the offset in elements 12 and 13, the translation row for row
      // vectors.
      o.mWorld[0] = o.mWorld[5] = o.mWorld[10] = o.mWorld[15] = 1.0f;
      // Centres the grid on the origin: two spheres per side sit at -1.2 and 1.2, leaving a gap of
      // 0.4 between unit spheres.
      o.mWorld[12] = (static_cast<float>(k % spheres) - (spheres - 1) / 2.0f) * spacing;
      o.mWorld[13] = (static_cast<float>(k / spheres) - (spheres - 1) / 2.0f) * spacing;
      o.nParts = 1;
      o.pParts = &part;
      o.nMaterials = 1;
      o.pMaterials = &material;
      o.nColors = 1;
      o.pColors = &colour;
      // Counted from the real mesh for the throughput column: 8 x 8 spheres with 16 rings make 64
      // * 512 = 32768.
      triangleCount += part.nTriangles;
    }
    lights.assign(2, SceneLight{});
    lights[0].nType = 1;
    lights[0].vDirection[0] = -0.4f;
    lights[0].vDirection[1] = -0.6f;
    lights[0].vDirection[2] = -1.0f;
    lights[0].vColor[0] = lights[0].vColor[1] = lights[0].vColor[2] = 1.0f;
    lights[0].fIntensity = 80;
    lights[1].nType = 0;
    lights[1].vPosition[2] = 10;
    lights[1].vColor[2] = 1.0f;
    lights[1].fIntensity = 50;
    // The side of the grid, from which the eye distance and far plane scale. For 8 spheres it is
    // 19.2, putting the eye at z = 14.52 and the far plane at 76.8.
    const float extent = static_cast<float>(spheres) * 2.4f;
    // Every camera gets the same view.
    for (SceneCamera& camera : desc.cameras) {
      camera.fFovDegrees = 60.0f;
      camera.fAspect = 16.0f / 9.0f;
      camera.fNear = 1.0f;
      camera.fFar = extent * 4;
      camera.vEye[2] = extent * 0.6f + 3;
      camera.vUp[1] = 1.0f;
    }
    desc.nLights = 2;
    desc.pLights = lights.data();
    desc.nObjects = count;
    desc.pObjects = objects.data();
  }
};

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, which max turns into one frame.
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  StandardScene scenes[] = {{"1k triangles", 2, 16, false},
                            {"32k triangles, textured", 8, 16, true},
                            {"1M triangles, textured", 16, 64, true}};
  // Built in place in the array, because the descriptors point into the scenes. These are declared
  // before the renderer and so outlive it.
  for (StandardScene& s : scenes) s.Build();

  CD3DRenderer renderer;
  if (!renderer.InitDevice(nullptr, nullptr, nullptr)) {
    std::fprintf(stderr, "no device\n");
    return 1;
  }
  std::printf("workers %u, %d frames per measurement\n", platform::GetWorkerCount(), frames);
  std::printf("%-26s %10s %5s %12s %14s\n", "scene", "size", "aa", "ms/frame", "Mtriangles/s");
  const unsigned sizes[2][2] = {{640, 360}, {1920, 1080}};
  std::vector<std::uint8_t> checker(64 * 64 * 4);
  for (std::size_t i = 0; i < checker.size(); ++i)
    checker[i] = static_cast<std::uint8_t>(((i / 4) % 64 / 8 + (i / 4) / 64 / 8) % 2 ? 230 : 40);
  for (const auto& size : sizes) {
    const RenderContextDesc desc{size[0], size[1], 0, 0, 0, 0, 0};
    RenderContext* context = renderer.CreateRenderContext(&desc, nullptr);
    if (context == nullptr) {
      std::fprintf(stderr, "no context\n");
      return 1;
    }
    renderer.SelectRenderContext(context);
    unsigned texture = 0;
    // 256 matches the bytes in one row, 64 texels of 4 bytes. The texture belongs to this turn of
    // the size loop and is removed before the context is destroyed.
    renderer.AddTexture(&texture, checker.data(), 64, 64, 256, 1, nullptr, false);
    renderer.SetTextureName(context, u"bench.png", texture);
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size[0]) * size[1] * 4);
    for (StandardScene& s : scenes) {
      for (std::int32_t level : {0, 2, 4}) {
        renderer.SetOption(0, &level);
        // Absorbs the one-off cost of the new level. It passes true where the timed frames pass
        // false.
        renderer.RenderScene(pixels.data(), size[0] * 4, &s.desc, 0, true, 0);  // warm-up
        const auto start = std::chrono::steady_clock::now();
        for (int f = 0; f < frames; ++f)
          renderer.RenderScene(pixels.data(), size[0] * 4, &s.desc, 0, false, 0);
        const double ms = std::chrono::duration<double, std::milli>(
                              std::chrono::steady_clock::now() - start)
                              .count() /
                          frames;
        // Level n is counted as 2^n passes over the scene, so level 4 multiplies the triangles by
        // 16. At level 2, 32768 triangles in 10 ms give 13.1 million per second.
        const double passes = std::pow(2.0, level);
        std::printf("%-26s %5ux%-4u %5d %12.2f %14.1f\n", s.name, size[0], size[1], level, ms,
                    static_cast<double>(s.triangleCount) * passes / ms / 1000.0);
        std::fflush(stdout);
      }
      // The effects, at anti-aliasing level 0: soft shadow maps, stencil shadows, motion blur.
      const std::int32_t base = 0;
      // The loop above ends at level 4, so the level has to go back to 0 before the effects are
      // timed.
      renderer.SetOption(0, &base);
      for (int effect = 1; effect <= 3; ++effect) {
        const char* names[] = {"", "shadow mode 1", "shadow mode 2", "motion blur"};
        // Effects 1 and 2 are passed on as the shadow mode, and 3 is motion blur; the number also
        // indexes names. A false result prints a row marked unsupported instead of timing
        // anything.
        const bool on = effect == 3 ? renderer.SetMotionBlur(true, 1.0f)
                                    : renderer.SetShadowMode(static_cast<std::uint8_t>(effect));
        if (on) {
          renderer.RenderScene(pixels.data(), size[0] * 4, &s.desc, 0, true, 0);  // warm-up
          const auto start = std::chrono::steady_clock::now();
          for (int f = 0; f < frames; ++f)
            renderer.RenderScene(pixels.data(), size[0] * 4, &s.desc, 0, false, 0);
          const double ms =
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count() /
              frames;
          // The rate counts the scene's triangles once, whatever extra drawing the effect causes,
          // so it compares directly with the level 0 row.
          std::printf("%-26s %5ux%-4u %5s %12.2f %14.1f  %s\n", s.name, size[0], size[1], "0", ms,
                      static_cast<double>(s.triangleCount) / ms / 1000.0, names[effect]);
        } else {
          std::printf("%-26s %5ux%-4u %5s %12s %14s  %s\n", s.name, size[0], size[1], "0",
                      "unsupported", "-", names[effect]);
        }
        std::fflush(stdout);
        // Undone even when the effect was refused, so the next one and the next scene start from
        // the plain state.
        if (effect == 3) {
          renderer.SetMotionBlur(false, 1.0f);
        } else {
          renderer.SetShadowMode(0);
        }
      }
    }
    renderer.RemoveTexture(texture);
    renderer.DestroyRenderContext(context);
  }
  renderer.ReleaseDevice();
  return 0;
}
