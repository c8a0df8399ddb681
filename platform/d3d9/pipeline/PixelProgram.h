// Pixel routines: the per-pixel work of a draw (texture stages or a pixel program, specular
// add, alpha test, stencil, depth, blending, the write in the target's format), derived once
// per state combination and cached by key. A routine runs on batches of 8 pixels of one row.
#pragma once

#include <cstdint>
#include <memory>

#include "PipelineTypes.h"
#include "Programmable.h"
#include "StageProfile.h"

namespace softd3d {

struct DeviceState;

// One texture stage after the cascade rules were applied.
struct StageConfig {
  std::uint8_t colorOp, alphaOp;                            // D3DTOP_*
  std::uint8_t colorArg1, colorArg2, alphaArg1, alphaArg2;  // D3DTA_* with modifiers
  std::uint8_t resultTemp;                                  // writes TEMP instead of CURRENT
  std::uint8_t sampled;                                     // this stage samples its texture
  std::uint8_t needsLambda;    // mip level or min/mag choice depends on the footprint
  std::uint8_t textureFormat;  // index of the texel format (see Sampler)
  std::uint8_t pad[2];
};

// Everything that selects a pixel routine; compared and hashed as bytes, so it has no padding
// that is left uninitialised (the whole struct is zeroed before it is filled).
struct PixelKey {
  std::uint32_t targetFormat;
  std::uint32_t depthFormat;  // 0 without a depth-stencil surface
  std::uint8_t programmable;
  std::uint8_t stageCount;
  std::uint8_t specularAdd;
  std::uint8_t alphaTest, alphaFunc;
  std::uint8_t depthTest, depthWrite, depthFunc;
  std::uint8_t stencil, twoSided;
  std::uint8_t stencilFunc[2], stencilFail[2], stencilZFail[2], stencilPass[2];
  std::uint8_t blend, separateAlpha;
  std::uint8_t srcBlend, dstBlend, blendOp, srcBlendAlpha, dstBlendAlpha, blendOpAlpha;
  std::uint8_t colorWriteMask;
  std::uint8_t varyings;
  std::uint8_t usesTemp, usesFactor;  // the stages read TEMP / TFACTOR
  StageConfig stages[kMaxTextureStages];
};

// What a routine needs of the primitive it shades.
struct ShadeContext {
  const DrawState* draw;
  const Plane* planes;  // depth, rhw, varyings
  float refX, refY;
  bool counterClockwise;
};

// An 8x8 block of a primitive's pixels (x and y multiples of 8): bit i of rowMask[r] is pixel
// (x + i, y + r).
struct CoveredBlock {
  std::int32_t x, y;
  std::uint8_t rowMask[8];
};

// Pixels of several primitives of one draw, no two at the same place, for ShadeBatch: pixel i
// is (x[i], y[i]) of the primitive whose planes start at float planeAt[i] of the draw's plane
// array, (dx[i], dy[i]) its offset from that primitive's reference point. Entries from `count`
// up to the next multiple of 16 repeat one of the pixels (they are shaded, never stored).
inline unsigned CountPixels(const CoveredBlock* blocks, int count) {
  unsigned n = 0;
  for (int b = 0; b < count; ++b)
    for (std::uint8_t row : blocks[b].rowMask) n += static_cast<unsigned>(__builtin_popcount(row));
  return n;
}

struct PixelBatch {
  static constexpr int kCapacity = 64;
  int count = 0;
  alignas(32) std::int32_t x[kCapacity + 8], y[kCapacity + 8], planeAt[kCapacity + 8];
  alignas(32) float dx[kCapacity + 8], dy[kCapacity + 8];
};

class PixelProgram {
 public:
  explicit PixelProgram(const PixelKey& key);
  const PixelKey& Key() const { return key_; }
  // Shades pixels (x + i, y) for the bits i of `mask`; `kFull` forms assume mask == 0xFF.
  void ShadeMasked(const ShadeContext& c, int x, int y, unsigned mask) const {
    const ShadeTimer timer(static_cast<unsigned>(__builtin_popcount(mask)));
    masked_(*this, c, x, y, mask);
  }
  void ShadeFull(const ShadeContext& c, int x, int y) const {
    const ShadeTimer timer(8);
    full_(*this, c, x, y, 0xFF);
  }
  // The routine has a form for 8x8 blocks: ShadeBlocks may run instead of ShadeMasked on each
  // row of the blocks.
  bool HasBlock() const { return block_ != nullptr; }
  // Shades the pixels of `blocks`, all of the primitive of `c` and no two at one place: what
  // ShadeMasked writes called on their rows with lanes. Rows without lanes are not touched.
  void ShadeBlocks(const ShadeContext& c, const CoveredBlock* blocks, int count) const {
    const ShadeTimer timer(StageProfilingFast() ? CountPixels(blocks, count) : 0);
    block_(*this, c, blocks, count);
  }
  // The routine can shade the pixels of several primitives of `draw` at once (ShadeBatch);
  // `planeCount` is the size of the draw's plane array.
  bool CanBatch(const DrawState& draw, std::size_t planeCount) const;
  // Writes what ShadeBlocks would write for each pixel of `batch`; `planes` is the plane array
  // the batch's planeAt index.
  void ShadeBatch(const DrawState& draw, const Plane* planes, const PixelBatch& batch) const;
  // Whether the depth and stencil tests may run before shading without changing results.
  bool EarlyDepthStencil() const { return early_; }
  // The routine writes the stage-0 texel unchanged (8-bit texture and target, SELECTARG1 of
  // TEXTURE, no tests, no blending): CopyTexels may run instead of ShadeMasked.
  bool IsTexelCopy() const { return texelCopy_; }
  // Writes the texels the routine would write for the lanes of `mask`, or returns false
  // (writing nothing) when a lane would need filtering or the border colour.
  bool CopyTexels(const ShadeContext& c, int x, int y, unsigned mask) const;
  // The routine blends one 8-bit texel per pixel into an 8-bit target with a source alpha
  // and blend factors constant over the draw: BlendSpan may run instead of ShadeMasked.
  bool IsSpanBlend() const { return spanBlend_; }
  // The draw's table for BlendSpan, or null when its constants do not allow one.
  const SpanBlendTable* SpanBlendTableFor(const DrawState& draw) const;
  // Writes what the routine would write for the lanes of `mask`, or returns false (writing
  // nothing) when a lane falls between texels, outside the texture or gets a specular colour.
  bool BlendSpan(const ShadeContext& c, const SpanBlendTable& table, int x, int y,
                 unsigned mask) const;
  // BlendSpan over the rectangle [x0, x1) x [y0, y1) of a set-up rectangle whose texture
  // coordinates vary with one screen axis each and whose rhw is constant: the texel of each
  // column and row is found once. Returns false (writing nothing) when that does not hold or
  // BlendSpan would refuse any pixel.
  bool BlendRect(const ShadeContext& c, const SpanBlendTable& table, int x0, int x1, int y0,
                 int y1) const;

  using Routine = void (*)(const PixelProgram&, const ShadeContext&, int, int, unsigned);
  using BlockRoutine = void (*)(const PixelProgram&, const ShadeContext&, const CoveredBlock*, int);

 private:
  PixelKey key_;
  bool early_ = false;
  bool texelCopy_ = false;
  bool spanBlend_ = false;
  bool batch_ = false;
  bool batch16_ = false;  // the batch routine's 16-lane form (AVX-512)
  Routine full_ = nullptr;
  Routine masked_ = nullptr;
  BlockRoutine block_ = nullptr;
};

// Builds the key of the current state. `textures` are the views of the bound textures.
void BuildPixelKey(const DeviceState& state, const PixelImage& target, const PixelImage* depth,
                   const std::array<TextureView, kMaxSamplers>& textures, bool programmable,
                   unsigned programVaryings, PixelKey* key);

// The cached routine for `key` (least recently used ones are dropped).
std::shared_ptr<const PixelProgram> FindOrDerivePixelProgram(const PixelKey& key);

// Sampler index of the texel format of `format`, 0 for formats it cannot read.
std::uint8_t TexelFormatIndex(D3DFORMAT format);

// Samples one texture over a batch (also serves the programmable path).
void SampleTexture(const TextureView& texture, const SamplerDesc& sampler, bool needsLambda,
                   const float* u, const float* v, const float* lambda, unsigned mask,
                   float (*rgba)[kBatchSize]);

// Switches every fast path (whole-block forms, early depth, the specialised routines,
// rectangles, span copies, the routine cache) off or on. Results are identical either way.
void SetPipelineFastPaths(bool enabled);
bool PipelineFastPaths();
// Lets routines that have an 8-lane form use it where the CPU has AVX2 (the default), or
// keeps them to their 4-lane forms. Results are identical either way.
void SetPipelineWideLanes(bool enabled);
bool PipelineWideLanes();
// Lets routines that have a 16-lane form use it in place of their 8-lane form where the CPU
// has AVX-512 (the default), or keeps them to their 8-lane forms. Results are identical
// either way.
void SetPipelineAvx512Lanes(bool enabled);
// Whether the 16-lane forms run: the switch above is on and so are wide lanes.
bool PipelineAvx512Lanes();
// Changes whenever the fast paths or lane widths are switched: derived state from before is
// stale.
std::uint64_t PipelineEpoch();

}  // namespace softd3d
