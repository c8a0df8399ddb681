// One 8-bit texture selected as the colour: the routine that skips the stage machinery for
// it, and the texel copy that skips shading altogether.
#include <cstring>

#include "OutputMerge.h"
#include "PixelRoutines.h"
#include "Sampling.h"

namespace softd3d {
namespace pixel {

// The routine for one 8-bit texture selected as the colour, alpha from the texture, the texture
// factor or the diffuse colour, no tests: what composition quads and texture copies with
// blending draw. It computes exactly what Shade computes for such a key, skipping the general
// register machinery.
template <bool kFull>
void ShadeTexelSelect(const PixelProgram& program, const ShadeContext& c, int x, int y,
                      unsigned mask) {
  const PixelKey& k = program.Key();
  const DrawState& draw = *c.draw;
  const PixelConstants& pc = *draw.constants;
  if (kFull) mask = kAllLanes;
  Lanes dx, z, w;
  float dy;
  BatchPosition(c, x, y, dx, &dy, z, w);
  const std::uint32_t flatMask = draw.raster.flatMask;
  Lanes u, v;
  InterpolateVarying(c, flatMask, kTexCoordSlot, dx, dy, w, u);
  InterpolateVarying(c, flatMask, kTexCoordSlot + 1, dx, dy, w, v);
  Lanes color[4];
  SampleTexture(pc.textures[0], pc.samplers[0], false, u, v, nullptr, mask, color);
  const StageConfig& st = k.stages[0];
  const std::uint8_t alphaArg = st.alphaOp == D3DTOP_SELECTARG1 ? st.alphaArg1 : st.alphaArg2;
  if (alphaArg == D3DTA_TFACTOR) {
    for (unsigned i = 0; i < kBatchSize; ++i) color[3][i] = pc.textureFactor[3];
  } else if (alphaArg == D3DTA_DIFFUSE) {
    InterpolateVarying(c, flatMask, kDiffuseSlot + 3, dx, dy, w, color[3]);
  }
  if (k.specularAdd) {
    for (int ch = 0; ch < 3; ++ch) {
      Lanes specular;
      InterpolateVarying(c, flatMask, kSpecularSlot + static_cast<unsigned>(ch), dx, dy, w,
                         specular);
      for (int h = 0; h < 8; h += 4)
        _mm_storeu_ps(color[ch] + h,
                      Sat4(_mm_add_ps(_mm_loadu_ps(color[ch] + h), _mm_loadu_ps(specular + h))));
    }
  }
  BlendAndWrite(k, pc, draw.target, x, y, color, mask);
}

template void ShadeTexelSelect<true>(const PixelProgram&, const ShadeContext&, int, int, unsigned);
template void ShadeTexelSelect<false>(const PixelProgram&, const ShadeContext&, int, int, unsigned);

bool IsTexelSelect(const PixelKey& key) {
  const StageConfig& st = key.stages[0];
  auto plainAlpha = [](std::uint8_t arg) {
    return arg == D3DTA_TEXTURE || arg == D3DTA_TFACTOR || arg == D3DTA_DIFFUSE;
  };
  const bool alpha = (st.alphaOp == D3DTOP_SELECTARG1 && plainAlpha(st.alphaArg1)) ||
                     (st.alphaOp == D3DTOP_SELECTARG2 && plainAlpha(st.alphaArg2));
  return !key.programmable && key.stageCount == 1 && st.sampled && !st.needsLambda &&
         Is8Bit(st.textureFormat) && IsUnorm(key.targetFormat) && st.colorOp == D3DTOP_SELECTARG1 &&
         st.colorArg1 == D3DTA_TEXTURE && !st.resultTemp && alpha && !key.alphaTest &&
         !key.depthTest && !key.stencil;
}

}  // namespace pixel

using namespace pixel;

bool PixelProgram::CopyTexels(const ShadeContext& c, int x, int y, unsigned mask) const {
  const PixelConstants& pc = *c.draw->constants;
  const TextureView& texture = pc.textures[0];
  const SamplerDesc& s = pc.samplers[0];
  const PixelImage& image = texture.levels[0];
  const bool linear = s.magFilter == D3DTEXF_LINEAR;
  // The coordinates exactly as Shade computes them.
  const float dy = static_cast<float>(y) - c.refY;
  const Plane& qp = c.planes[1];
  const Plane& pu = c.planes[2 + kTexCoordSlot];
  const Plane& pv = c.planes[3 + kTexCoordSlot];
  const float qbase = qp.dy * dy + qp.c, ubase = pu.dy * dy + pu.c, vbase = pv.dy * dy + pv.c;
  const float fw = static_cast<float>(image.width), fh = static_cast<float>(image.height);
  std::uint32_t texels[kBatchSize];
  for (unsigned i = 0; i < kBatchSize; ++i) {
    if (!(mask & (1u << i))) continue;
    const float dx = static_cast<float>(x + static_cast<int>(i)) - c.refX;
    const float w = 1.0f / (qp.dx * dx + qbase);
    const float u = (pu.dx * dx + ubase) * w, v = (pv.dx * dx + vbase) * w;
    const std::int64_t qx = QuantizeTexel(linear ? u * fw - 0.5f : u * fw);
    const std::int64_t qy = QuantizeTexel(linear ? v * fh - 0.5f : v * fh);
    if (linear && ((qx & 255) != 0 || (qy & 255) != 0)) return false;
    const int tx = Address(qx >> 8, static_cast<int>(image.width), s.addressU);
    const int ty = Address(qy >> 8, static_cast<int>(image.height), s.addressV);
    if (tx < 0 || ty < 0) return false;
    std::memcpy(&texels[i], image.Row(static_cast<UINT>(ty)) + static_cast<std::size_t>(tx) * 4, 4);
  }
  // An X8R8G8B8 texel reads alpha 1 and an X8R8G8B8 target stores 255.
  const std::uint32_t alpha =
      image.format == D3DFMT_X8R8G8B8 || key_.targetFormat == D3DFMT_X8R8G8B8 ? 0xFF000000u : 0u;
  const PixelImage& target = c.draw->target;
  std::uint8_t* row = target.Row(static_cast<UINT>(y)) + static_cast<std::size_t>(x) * 4;
  for (unsigned i = 0; i < kBatchSize; ++i) {
    if (!(mask & (1u << i))) continue;
    const std::uint32_t p = texels[i] | alpha;
    std::memcpy(row + 4 * i, &p, 4);
  }
  return true;
}

}  // namespace softd3d
