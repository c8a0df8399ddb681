// A complete host of the installed library: renders one lit triangle off screen and writes the
// picture as a binary PPM file. It uses only what <renderer3d/I3DRenderer.h> declares.
//
// Build it with CMake (see CMakeLists.txt beside this file) or with pkg-config, on one line:
//   c++ -std=c++17 render_triangle.cpp $(pkg-config --cflags --libs renderer3d)
//       -Wl,-rpath,$(pkg-config --variable=libdir renderer3d) -o render_triangle
// and run it as  ./render_triangle [out.ppm]
#include <renderer3d/I3DRenderer.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr unsigned kWidth = 320;
constexpr unsigned kHeight = 240;

SceneVertex Vertex(float x, float y) {
  SceneVertex v{};
  v.vPosition[0] = x;
  v.vPosition[1] = y;
  v.vNormal[2] = 1;  // facing the camera on +z
  for (float& c : v.vColor) c = 1;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const char* outPath = argc > 1 ? argv[1] : "triangle.ppm";

  // The scene: one triangle (listed counter-clockwise as the camera sees it), an orange
  // material, a white directional light shining along -z, and camera 1 looking down -z.
  SceneTriangle triangle{{Vertex(-1.5f, -1), Vertex(1.5f, -1), Vertex(0, 1.5f)}};
  MaterialColor orange{};
  const float rgb[3] = {1.0f, 0.55f, 0.1f};
  for (int i = 0; i < 3; ++i) {
    orange.vDiffuse[i] = rgb[i];
    orange.vAmbient[i] = 0.2f * rgb[i];
  }
  orange.fAlpha = 1;
  ObjectPart part{};
  part.bEnabled = 1;
  part.nTriangles = 1;
  part.pTriangles = &triangle;
  part.nMaterial = -1;  // untextured
  part.nOpacityMap = -1;
  part.nColor = 0;
  SceneObject object{};
  object.bVisible = 1;
  object.bGeometryChanged = 1;
  for (int i = 0; i < 4; ++i) object.mWorld[i * 5] = 1;  // identity
  object.nParts = 1;
  object.pParts = &part;
  object.nColors = 1;
  object.pColors = &orange;
  for (int i = 0; i < 3; ++i) {
    object.vBoundsMin[i] = -1.5f;
    object.vBoundsMax[i] = 1.5f;
  }
  SceneLight light{};
  light.nType = 1;  // directional
  light.vDirection[2] = -1;
  for (float& c : light.vColor) c = 1;
  light.fIntensity = 100;
  SceneDesc scene{};
  for (SceneCamera& camera : scene.cameras) {
    camera.fFovDegrees = 60;
    camera.fAspect = static_cast<float>(kWidth) / kHeight;
    camera.fNear = 0.1f;
    camera.fFar = 100;
    camera.vEye[2] = 4;
    camera.vUp[1] = 1;
  }
  scene.nLights = 1;
  scene.pLights = &light;
  scene.nObjects = 1;
  scene.pObjects = &object;

  // The renderer's life: allocate, create the device, make and select a context, render,
  // then undo each step in reverse order.
  I3DRenderer* renderer = Allocate3DRenderer();
  if (renderer == nullptr) return 1;
  if (!renderer->InitDevice(nullptr, nullptr, nullptr)) {
    std::fprintf(stderr, "no device (error class %d)\n", renderer->GetLastErrorClass());
    Release3DRenderer(renderer);
    return 1;
  }
  const RenderContextDesc desc{kWidth, kHeight, 0, 0, 1, 0, 0};
  RenderContext* context = renderer->CreateRenderContext(&desc, nullptr);
  bool rendered = false;
  std::vector<std::uint8_t> pixels(kWidth * kHeight * 4);  // blue, green, red, alpha
  if (context != nullptr) {
    renderer->SelectRenderContext(context);
    const std::int32_t antiAliasLevel = 2;  // 4 samples a pixel
    renderer->SetOption(0, &antiAliasLevel);
    rendered = renderer->RenderScene(pixels.data(), kWidth * 4, &scene, 0, true, 0);
    renderer->DestroyRenderContext(context);
  }
  if (!rendered)
    std::fprintf(stderr, "rendering failed (error class %d)\n", renderer->GetLastErrorClass());
  renderer->ReleaseDevice();
  Release3DRenderer(renderer);
  if (!rendered) return 1;

  std::FILE* out = std::fopen(outPath, "wb");
  if (out == nullptr) {
    std::perror(outPath);
    return 1;
  }
  std::fprintf(out, "P6\n%u %u\n255\n", kWidth, kHeight);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    const unsigned char rgbPixel[3] = {pixels[i + 2], pixels[i + 1], pixels[i]};
    std::fwrite(rgbPixel, 1, 3, out);
  }
  if (std::fclose(out) != 0) {
    std::perror(outPath);
    return 1;
  }
  std::printf("wrote %s (%ux%u)\n", outPath, kWidth, kHeight);
  return 0;
}
