// A small host that renders a bundled example scene to a PNG through the public interface:
// two lit cubes (one textured with a checkerboard) on a floor, anti-aliased.
// Usage: r3d-example [output.png] (default examples/out/example.png).
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <I3DRenderer.h>

namespace {

// The picture's size is fixed here: the render context, the camera's aspect, the pixel buffer and
// WritePng's row arithmetic all derive from these two, so one change keeps them in step.
constexpr unsigned kWidth = 640;
constexpr unsigned kHeight = 360;

// Builds a vertex from a position and a normal of three floats each, hence the 12 bytes copied.
// The colour is white, and fields not set here stay zero from the value-initialisation.
SceneVertex Vertex(const float p[3], const float n[3], float u, float v) {
  SceneVertex out{};
  std::memcpy(out.vPosition, p, 12);
  std::memcpy(out.vNormal, n, 12);
  for (float& c : out.vColor) c = 1.0f;
  out.vTexCoord[0] = u;
  out.vTexCoord[1] = v;
  return out;
}

// Corners counter-clockwise as seen from outside.
void AddQuad(std::vector<SceneTriangle>& out, const float a[3], const float b[3],
             const float c[3], const float d[3], const float n[3]) {
  const SceneVertex va = Vertex(a, n, 0, 1), vb = Vertex(b, n, 1, 1), vc = Vertex(c, n, 1, 0),
                    vd = Vertex(d, n, 0, 0);
  // Both triangles share the diagonal a-c and keep the quad's order, so the counter-clockwise
  // winding of the corners carries over to each.
  out.push_back(SceneTriangle{{va, vb, vc}});
  out.push_back(SceneTriangle{{va, vc, vd}});
}

// Corners 0 to 3 lie at z = -s and 4 to 7 at z = +s. Row f of faces goes with row f of normals:
// {4, 5, 6, 7} is the +z side and has the normal (0, 0, 1). Six quads give 12 triangles.
std::vector<SceneTriangle> Cube(float s) {
  std::vector<SceneTriangle> t;
  const float p[8][3] = {{-s, -s, -s}, {s, -s, -s}, {s, s, -s}, {-s, s, -s},
                         {-s, -s, s},  {s, -s, s},  {s, s, s},  {-s, s, s}};
  const int faces[6][4] = {{4, 5, 6, 7}, {1, 0, 3, 2}, {5, 1, 2, 6},
                           {0, 4, 7, 3}, {7, 6, 2, 3}, {0, 1, 5, 4}};
  const float normals[6][3] = {{0, 0, 1}, {0, 0, -1}, {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}};
  for (int f = 0; f < 6; ++f)
    AddQuad(t, p[faces[f][0]], p[faces[f][1]], p[faces[f][2]], p[faces[f][3]], normals[f]);
  return t;
}

MaterialColor Colour(float r, float g, float b) {
  MaterialColor m{};
  const float c[3] = {r, g, b};
  std::memcpy(m.vAmbient, c, 12);
  std::memcpy(m.vDiffuse, c, 12);
  m.vSpecular[0] = m.vSpecular[1] = m.vSpecular[2] = 0.4f;
  m.fAlpha = 1.0f;
  m.fShininess = 16.0f;
  return m;
}

// Writes an identity matrix with the offset in elements 12 to 14; textPlacement in main keeps its
// offset in the same places.
void Translation(float out[16], float x, float y, float z) {
  std::memset(out, 0, 64);
  out[0] = out[5] = out[10] = out[15] = 1.0f;
  out[12] = x;
  out[13] = y;
  out[14] = z;
}

// Expects kWidth x kHeight pixels of 4 bytes without padding between rows, top row first. Returns
// false when the file can't be opened, libpng reports an error or closing fails.
bool WritePng(const std::string& path, const std::vector<std::uint8_t>& bgra) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  // libpng reports errors by a longjmp that lands here, so one branch cleans up after a failure at
  // any later png call. The null test comes first because png_jmpbuf needs a valid png, and info
  // is null whenever png is.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_set_bgr(png);  // the renderer's pixels are blue, green, red, alpha
  for (unsigned y = 0; y < kHeight; ++y)
    png_write_row(png, const_cast<png_bytep>(&bgra[static_cast<std::size_t>(y) * kWidth * 4]));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Buffered data may reach the disk only at the close, so a full disk can show up here and has to
  // count as a failure.
  return std::fclose(file) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string output = argc > 1 ? argv[1] : "examples/out/example.png";
  std::error_code ignored;
  const std::filesystem::path parent = std::filesystem::path(output).parent_path();
  // A bare file name has no parent to create. A failure here is ignored because fopen in WritePng
  // then fails and main reports it.
  if (!parent.empty()) std::filesystem::create_directories(parent, ignored);

  I3DRenderer* renderer = Allocate3DRenderer();
  if (!renderer->InitDevice(nullptr, nullptr, nullptr)) {
    std::fprintf(stderr, "device creation failed (error class %d)\n",
                 renderer->GetLastErrorClass());
    Release3DRenderer(renderer);
    return 1;
  }
  const RenderContextDesc desc{kWidth, kHeight, 0, 0, 0, 0, 0};
  RenderContext* context = renderer->CreateRenderContext(&desc, nullptr);
  if (context == nullptr) {
    std::fprintf(stderr, "render context creation failed (error class %d)\n",
                 renderer->GetLastErrorClass());
    renderer->ReleaseDevice();
    Release3DRenderer(renderer);
    return 1;
  }
  renderer->SelectRenderContext(context);
  const std::int32_t antiAlias = 3;  // 8 passes
  renderer->SetOption(0, &antiAlias);

  // A checkerboard texture, registered under the name the materials use.
  std::vector<std::uint8_t> checker(64 * 64 * 4);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      std::uint8_t* p = &checker[(static_cast<std::size_t>(y) * 64 + x) * 4];
      // Squares are 8 texels wide, 8 to a side: texel (8, 0) gives 1 + 0, odd and dark, while (8,
      // 8) gives 1 + 1, even and light.
      const bool light = ((x / 8) + (y / 8)) % 2 == 0;
      p[0] = light ? 60 : 20;
      p[1] = light ? 200 : 40;
      p[2] = light ? 250 : 90;
      p[3] = 255;
    }
  unsigned textureId = 0;
  renderer->AddTexture(&textureId, checker.data(), 64, 64, 64 * 4, 1, nullptr, false);
  // Spelled out unit by unit because an L"" literal consists of wchar_t, which is 32 bits wide on
  // Linux.
  const WCHAR textureName[] = {'c', 'h', 'e', 'c', 'k', 'e', 'r', '.', 'p', 'n', 'g', 0};
  renderer->SetTextureName(context, textureName, textureId);

  // Two parts point at this one vector's data, so it must neither grow nor go out of scope before
  // RenderScene has returned. The same holds for floor.
  const std::vector<SceneTriangle> cube = Cube(1.0f);
  std::vector<SceneTriangle> floor;
  // The floor lies at y = -1, the underside of a cube with s = 1, so the cubes stand on it.
  const float a[3] = {-8, -1, 8}, b[3] = {8, -1, 8}, c[3] = {8, -1, -8}, d[3] = {-8, -1, -8};
  const float up[3] = {0, 1, 0};
  AddQuad(floor, a, b, c, d, up);

  ObjectMaterial textured{};
  // Copies the seven letters without a terminator; the zeroed struct supplies it, as it does for
  // szTextureFile in the next line.
  std::memcpy(textured.szName, "checker", 7);
  for (int i = 0; textureName[i] != 0; ++i) textured.szTextureFile[i] = textureName[i];
  const MaterialColor colours[3] = {Colour(0.9f, 0.9f, 0.9f), Colour(0.9f, 0.3f, 0.2f),
                                    Colour(0.4f, 0.5f, 0.6f)};
  ObjectPart parts[3] = {};
  parts[0] = ObjectPart{1, {}, static_cast<std::int32_t>(cube.size()), cube.data(), 0, -1, 0, {}};
  parts[1] = ObjectPart{1, {}, static_cast<std::int32_t>(cube.size()), cube.data(), -1, -1, 1, {}};
  parts[2] =
      ObjectPart{1, {}, static_cast<std::int32_t>(floor.size()), floor.data(), -1, -1, 2, {}};
  SceneObject objects[3] = {};
  // The cubes span x = -2.4 to -0.4 and 0.6 to 2.6, so they don't touch; the floor stays where its
  // vertices put it.
  const float offsets[3][3] = {{-1.4f, 0, 0}, {1.6f, 0, -1.0f}, {0, 0, 0}};
  for (int i = 0; i < 3; ++i) {
    SceneObject& o = objects[i];
    std::snprintf(o.szName, sizeof o.szName, "object%d", i);
    o.bVisible = 1;
    o.bGeometryChanged = 1;
    Translation(o.mWorld, offsets[i][0], offsets[i][1], offsets[i][2]);
    o.nParts = 1;
    o.pParts = &parts[i];
    o.nMaterials = 1;
    o.pMaterials = &textured;
    o.nColors = 3;
    o.pColors = colours;
    for (int k = 0; k < 3; ++k) {
      // One generous box serves all three objects: it just holds the floor, which reaches 8 in x
      // and z, and is far larger than either cube.
      o.vBoundsMin[k] = -8;
      o.vBoundsMax[k] = 8;
    }
  }

  SceneLight lights[2] = {};
  lights[0].nType = 1;
  const float direction[3] = {-0.5f, -1.0f, -0.7f};
  std::memcpy(lights[0].vDirection, direction, 12);
  lights[0].vColor[0] = lights[0].vColor[1] = lights[0].vColor[2] = 1.0f;
  lights[0].fIntensity = 90;
  lights[1].nType = 0;
  const float position[3] = {3, 3, 4};
  std::memcpy(lights[1].vPosition, position, 12);
  lights[1].vColor[0] = 0.4f;
  lights[1].vColor[1] = 0.5f;
  lights[1].vColor[2] = 0.9f;
  lights[1].fIntensity = 60;

  SceneDesc scene{};
  // Each camera of the scene gets the same view, so the picture doesn't depend on which of them is
  // used.
  for (SceneCamera& camera : scene.cameras) {
    camera.fFovDegrees = 50.0f;
    camera.fAspect = static_cast<float>(kWidth) / static_cast<float>(kHeight);
    camera.fNear = 0.5f;
    camera.fFar = 100.0f;
    const float eye[3] = {-3.0f, 2.4f, 7.5f}, target[3] = {0, -0.2f, 0};
    std::memcpy(camera.vEye, eye, 12);
    std::memcpy(camera.vTarget, target, 12);
    camera.vUp[1] = 1.0f;
  }
  scene.nLights = 2;
  scene.pLights = lights;
  scene.nObjects = 3;
  scene.pObjects = objects;

  // A line of extruded text above the cubes. Glyph outlines come in the x-z plane standing up
  // along z; this placement turns them back into the x-y plane, facing the camera.
  LOGFONTW font{};
  font.lfHeight = 1;
  font.lfWidth = 1;
  font.lfWeight = 700;  // bold
  const char faceName[] = "DejaVu Sans";
  for (std::size_t i = 0; i < sizeof faceName; ++i) font.lfFaceName[i] = static_cast<WCHAR>(faceName[i]);
  // Read as rows applied to a row vector, this maps (x, y, z) to (x, z + 1.45, -y): the glyph
  // point (2, 0, 1) lands at (2, 2.45, 0). The lift of 1.45 clears the cubes' tops at y = 1.
  const float textPlacement[16] = {1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 0, 1.45f, 0, 1};
  D3DXMATRIX groupMatrix;
  std::memcpy(&groupMatrix, textPlacement, sizeof textPlacement);
  const char textAscii[] = "renderer3d";
  WCHAR text[sizeof textAscii];
  for (std::size_t i = 0; i < sizeof textAscii; ++i) text[i] = static_cast<WCHAR>(textAscii[i]);
  SceneText textRecord{};
  textRecord.nMatrices = 1;
  textRecord.nMatrixIndex = 0;
  textRecord.pMatrices = textPlacement;
  // A negative result means failure. The scene then keeps its zero text count and is still
  // rendered.
  if (renderer->SetText3D(0, &groupMatrix, text, &font, nullptr, 0.01f, 0.25f) < 0) {
    std::fprintf(stderr, "3D text could not be built; rendering without it\n");
  } else {
    scene.nTexts = 1;
    scene.pTexts = &textRecord;
  }

  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kWidth) * kHeight * 4);
  const bool rendered = renderer->RenderScene(pixels.data(), kWidth * 4, &scene, 0, true, 0);
  // From here on failures only set the status, so that the release calls at the end run on every
  // path.
  int status = 0;
  if (!rendered) {
    std::fprintf(stderr, "rendering failed (error class %d)\n", renderer->GetLastErrorClass());
    status = 1;
  } else if (!WritePng(output, pixels)) {
    std::fprintf(stderr, "cannot write %s\n", output.c_str());
    status = 1;
  } else {
    std::printf("wrote %s (%u x %u)\n", output.c_str(), kWidth, kHeight);
  }
  // Released in the reverse order of creation: texture, context, device and finally the renderer
  // itself.
  renderer->RemoveTexture(textureId);
  renderer->DestroyRenderContext(context);
  renderer->ReleaseDevice();
  Release3DRenderer(renderer);
  return status;
}
