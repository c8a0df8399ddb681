// Data that flows through the software device's pipeline: vertex layouts, the per-draw state
// derived at draw time, set-up triangles and the commands that tile bins run.
#pragma once

#include <d3d9.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "DeviceLimits.h"
#include "PixelImage.h"
#include "Programmable.h"

namespace softd3d {

constexpr int kTileShift = 6;
constexpr int kTileSize = 1 << kTileShift;
constexpr unsigned kDiffuseSlot = 0;
constexpr unsigned kSpecularSlot = 4;
constexpr unsigned kTexCoordSlot = 8;

// Leaves the elements that resize and emplace_back add uninitialised, for arrays whose every
// element is written before it is read (set-up records, vertex results, widened indices):
// value-initialising them first would write them twice, and on the thread queueing the work.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) {}
  template <typename U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Byte layout of one vertex of a flexible vertex format.
struct VertexLayout {
  DWORD fvf = 0;
  UINT size = 0;  // bytes the FVF describes
  bool pretransformed = false;
  int normal = -1;  // byte offsets, -1 when absent
  int diffuse = -1;
  int specular = -1;
  UINT texSets = 0;
  std::array<int, kMaxTexCoordSets> texOffset{};
  std::array<int, kMaxTexCoordSets> texFloats{};
};

// False for layouts the pipeline cannot read (no position, vertex blending weights).
bool DecodeFvf(DWORD fvf, VertexLayout* out);

struct Vec3 {
  float x, y, z;
};

// A light as vertex processing uses it: camera space, cone cosines precomputed.
struct CameraLight {
  D3DLIGHTTYPE type = D3DLIGHT_DIRECTIONAL;
  D3DCOLORVALUE diffuse{}, specular{}, ambient{};
  Vec3 position{};  // point and spot
  Vec3 toLight{};   // directional: unit vector towards the light
  Vec3 spotAxis{};  // spot: unit vector from the light along its direction
  float range = 0.0f;
  float falloff = 1.0f;
  float att0 = 0.0f, att1 = 0.0f, att2 = 0.0f;
  float cosHalfTheta = 1.0f, cosHalfPhi = 1.0f;
};

// Viewport mapping from clip space to pixels.
struct ViewportTransform {
  float x = 0, y = 0, width = 1, height = 1, minZ = 0, maxZ = 1;
};

// Everything fixed-function vertex processing needs, derived from the device state once per
// state change.
struct VertexState {
  VertexLayout layout;
  UINT stride = 0;
  D3DMATRIX worldView{};
  D3DMATRIX worldViewProj{};
  float normalMatrix[3][3]{};  // inverse transpose of the upper 3x3 of worldView
  bool lighting = false;
  bool normalizeNormals = false;
  bool specularOut = false;  // specular varyings are used downstream
  // Colour sources (D3DMCS_*) after COLORVERTEX and the vertex's colours were considered.
  DWORD ambientSource = D3DMCS_MATERIAL, diffuseSource = D3DMCS_MATERIAL;
  DWORD specularSource = D3DMCS_MATERIAL, emissiveSource = D3DMCS_MATERIAL;
  D3DMATERIAL9 material{};
  float globalAmbient[3]{};
  unsigned lightCount = 0;
  std::array<CameraLight, kMaxActiveLights> lights{};
  // Per texture slot: the vertex's coordinate set, or -1 for (0, 0).
  unsigned texSlots = 0;
  std::array<int, kMaxTextureStages> texSource{};
  unsigned varyings = kTexCoordSlot;
};

// Raster state of one draw.
struct RasterState {
  ViewportTransform viewport;
  // Pixels that may be written: the viewport within the target, [min, max).
  int clipMinX = 0, clipMinY = 0, clipMaxX = 0, clipMaxY = 0;
  DWORD cullMode = D3DCULL_CCW;
  bool pretransformed = false;
  unsigned varyings = 0;
  // Varyings taken from the provoking vertex (flat shading): bit i = varying i.
  std::uint32_t flatMask = 0;
};

// How a stage samples its texture.
struct SamplerDesc {
  DWORD addressU = D3DTADDRESS_WRAP, addressV = D3DTADDRESS_WRAP;
  D3DCOLOR border = 0;
  DWORD magFilter = D3DTEXF_POINT, minFilter = D3DTEXF_POINT, mipFilter = D3DTEXF_NONE;
  float lodBias = 0.0f;
  DWORD maxMipLevel = 0;
};

// A bound texture as the sampler reads it: its levels, largest first.
struct TextureView {
  const PixelImage* levels = nullptr;
  unsigned levelCount = 0;
};

class PixelProgram;

// Values a pixel routine reads that are not part of its cache key.
struct PixelConstants {
  float textureFactor[4]{};
  float blendFactor[4]{};
  std::uint8_t alphaRef = 0;
  std::uint8_t stencilRef = 0, stencilMask = 0xFF, stencilWriteMask = 0xFF;
  std::array<TextureView, kMaxSamplers> textures{};
  std::array<SamplerDesc, kMaxSamplers> samplers{};
  std::array<std::vector<PixelImage>, kMaxSamplers> levelStore;  // backs `textures`
  // Copies of texture levels that the draw also renders to.
  std::vector<std::shared_ptr<PixelStorage>> copies;
  // Programmable path only.
  std::vector<float> programConstants;
};

struct ProgramPair;

// The constants of a span blend (the source alpha being constant over the draw): per colour
// channel the source scale and the two blend factors, and for alpha the constant source term
// and the target's factor.
struct SpanBlendTable {
  float sourceScale = 0.0f;  // texel byte to source value, as the sampler converts it
  bool specularAdd = false;
  float source[3] = {};  // red, green, blue factors
  float destination[3] = {};
  bool targetAlpha = false;      // A8R8G8B8: alpha blends; X8R8G8B8 stores 255
  float alphaSourceTerm = 0.0f;  // source alpha times its factor
  float alphaDestination = 0.0f;
  // Integer weights that reproduce every output byte: (s * source + t * destination + 127)
  // / 255 per channel (b, g, r, a order of the texel word), s being the texel byte (the
  // constant alphaByte for alpha); set only when checked against the float result for every
  // pair of bytes.
  bool integer = false;
  std::uint16_t sourceWeight[4] = {}, destinationWeight[4] = {};
  std::uint8_t alphaByte = 0;
};
using SharedSpanBlendTable = std::shared_ptr<const SpanBlendTable>;

// A span blend table derived from the draw on first use. Copies start empty, since the copy's
// constants may change before it is used.
class SpanBlendCache {
 public:
  SpanBlendCache() = default;
  SpanBlendCache(const SpanBlendCache&) {}
  SpanBlendCache& operator=(const SpanBlendCache&) {
    std::lock_guard<std::mutex> lock(mutex_);
    table_.reset();
    built_ = false;
    return *this;
  }
  // The table `build` derives (null when it returns null), built once.
  template <typename Build>
  const SpanBlendTable* Get(Build&& build) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!built_) {
      table_ = build();
      built_ = true;
    }
    return table_.get();
  }

 private:
  mutable std::mutex mutex_;
  mutable SharedSpanBlendTable table_;
  mutable bool built_ = false;
};

// The immutable snapshot one draw runs with: shared by every triangle of the draw.
struct DrawState {
  VertexState vertex;
  RasterState raster;
  std::shared_ptr<const PixelProgram> program;
  // Shared by the states of draws that differ only in their vertex processing.
  std::shared_ptr<const PixelConstants> constants;
  std::shared_ptr<const ProgramPair> programs;  // null: fixed function
  PixelImage target;
  PixelImage depth;  // bits null when there is no depth-stencil surface
  SpanBlendCache spanBlend;
};

// A triangle ready for rasterization. Edge k: E(px, py) = a*px + b*py + c at pixel centres,
// the pixel is inside when every E >= 0 (the top-left rule is folded into c).
struct SetupTriangle {
  int minX, minY, maxX, maxY;  // inclusive pixel bounds, inside the clip rectangle
  float refX, refY;            // plane equations are relative to this point
  std::uint32_t planes;        // index of the first plane in the item's plane array
  bool counterClockwise;       // screen winding, for two-sided stencil
  // Set for most triangles whose bounds span at most 8 pixels each way (CoverSmallTriangle):
  // set-up stored the pixels inside in `coverage`, bit 8 r + i for pixel (minX + i, minY + r),
  // and the rasterizer reads them instead of the edges. `fullBlock`: the bounds are one whole
  // 8x8 block and every edge holds all of it. Both are left unset without `hasCoverage`.
  bool hasCoverage;
  bool fullBlock;
  std::uint64_t coverage;
  // Only for triangles without `hasCoverage`: set-up leaves them unwritten for the others, so
  // that a small triangle's record is the fields above (a record's first line or two) both
  // for the set-up that writes it and for the tile worker that reads it on another core.
  std::int64_t a[3], b[3], c[3];
};
// What a covered triangle's reader touches.
inline constexpr std::size_t kCoveredRecordBytes = offsetof(SetupTriangle, a);

// Plane of a screen-linear quantity: value(px, py) = dx * (px - refX) + dy * (py - refY) + c.
struct Plane {
  float dx, dy, c;
};

// A screen-aligned rectangle whose attributes are affine in x and y (pre-transformed vertices
// with one rhw), run by the span paths. Covers [x0, x1) x [y0, y1) in pixels.
struct SetupRect {
  int x0, y0, x1, y1;
  float refX, refY;
  std::uint32_t planes;
  bool counterClockwise;
};

}  // namespace softd3d
