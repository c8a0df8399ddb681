/*
 * Produces the colours of one batch of pixels, either by running the bound pixel program or by
 * evaluating the fixed-function texture stages. On the fixed-function path CombineStages fills a
 * Registers block; each stage then samples its texture if it has one, gathers arguments through
 * FetchArg, runs ApplyOp for colour and for alpha, and stores the result where later stages can
 * read it. The program path reaches its textures through BoundSamplers instead. Colours are held
 * channel by channel, one float per pixel lane.
 */
#include "StageCombiner.h"

#include <cmath>
#include <cstring>

namespace softd3d::pixel {
namespace {

struct Registers {
  const Lanes* diffuse;  // the interpolated colours, not copied
  const Lanes* specular;
  // Not initialised here: temp and factor are filled only when the key's usesTemp and usesFactor
  // are set, so those flags must cover every argument that names them. A stage that does not
  // sample leaves texture as it was.
  Lanes current[4], temp[4], texture[4], factor[4];
};

inline const Lanes* Register(const Registers& r, std::uint8_t arg) {
  // The mask drops the modifier bits, which FetchArg applies. D3DTA_CONSTANT shares the texture
  // factor's register.
  switch (arg & D3DTA_SELECTMASK) {
    case D3DTA_DIFFUSE:
      return r.diffuse;
    case D3DTA_TEXTURE:
      return r.texture;
    case D3DTA_TFACTOR:
    case D3DTA_CONSTANT:
      return r.factor;
    case D3DTA_SPECULAR:
      return r.specular;
    case D3DTA_TEMP:
      return r.temp;
    default:
      return r.current;
  }
}

// Channels [c0, c1) of argument `arg` with its modifiers.
inline void FetchArg(const Registers& r, std::uint8_t arg, int c0, int c1, Lanes* out) {
  const Lanes* src = Register(r, arg);
  const bool replicate = (arg & D3DTA_ALPHAREPLICATE) != 0;
  const bool complement = (arg & D3DTA_COMPLEMENT) != 0;
  for (int c = c0; c < c1; ++c) {
    // Replication picks the channel before the complement is taken, so alpha 0.25 with both
    // modifiers gives 0.75 in each channel asked for.
    const float* s = src[replicate ? 3 : c];
    for (unsigned i = 0; i < kBatchSize; ++i) out[c][i] = complement ? 1.0f - s[i] : s[i];
  }
}

// Writes only channels [c0, c1) of `out`, so colour and alpha can run different ops into one
// result. `blendAlpha` is read by the blend ops alone.
inline void ApplyOp(std::uint8_t op, const Lanes* a1, const Lanes* a2, const float* blendAlpha,
                    int c0, int c1, Lanes* out) {
  for (int c = c0; c < c1; ++c) {
    const float* x = a1[c];
    const float* y = a2[c];
    float* o = out[c];
    switch (op) {
      case D3DTOP_SELECTARG2:
        for (unsigned i = 0; i < kBatchSize; ++i) o[i] = y[i];
        break;
      case D3DTOP_MODULATE:
        // Two SSE halves of four lanes cover the batch, which relies on kBatchSize being 8.
        for (int h = 0; h < 8; h += 4)
          _mm_storeu_ps(o + h, Sat4(_mm_mul_ps(_mm_loadu_ps(x + h), _mm_loadu_ps(y + h))));
        break;
      case D3DTOP_MODULATE2X:
        for (unsigned i = 0; i < kBatchSize; ++i) o[i] = Sat(2.0f * x[i] * y[i]);
        break;
      case D3DTOP_MODULATE4X:
        // Saturation comes after the scale: 0.5 times 0.75 gives 1.5 here and is clamped to 1.
        for (unsigned i = 0; i < kBatchSize; ++i) o[i] = Sat(4.0f * x[i] * y[i]);
        break;
      case D3DTOP_ADD:
        for (unsigned i = 0; i < kBatchSize; ++i) o[i] = Sat(x[i] + y[i]);
        break;
      case D3DTOP_ADDSIGNED:
        for (unsigned i = 0; i < kBatchSize; ++i) o[i] = Sat(x[i] + y[i] - 0.5f);
        break;
      case D3DTOP_ADDSIGNED2X:
        // The bias goes before the doubling: 0.25 and 0.5 give 2 * 0.25 = 0.5.
        for (unsigned i = 0; i < kBatchSize; ++i) o[i] = Sat(2.0f * (x[i] + y[i] - 0.5f));
        break;
      case D3DTOP_SUBTRACT:
        for (unsigned i = 0; i < kBatchSize; ++i) o[i] = Sat(x[i] - y[i]);
        break;
      case D3DTOP_ADDSMOOTH:
        for (unsigned i = 0; i < kBatchSize; ++i) o[i] = Sat(x[i] + y[i] - x[i] * y[i]);
        break;
      case D3DTOP_BLENDDIFFUSEALPHA:
      case D3DTOP_BLENDTEXTUREALPHA:
      case D3DTOP_BLENDFACTORALPHA:
      case D3DTOP_BLENDCURRENTALPHA:
        for (unsigned i = 0; i < kBatchSize; ++i)
          o[i] = Sat(x[i] * blendAlpha[i] + y[i] * (1.0f - blendAlpha[i]));
        break;
      case D3DTOP_BLENDTEXTUREALPHAPM:
        // The first argument already carries its alpha, so only the second is weighted: 0.2 over
        // 0.8 at alpha 0.25 gives 0.2 + 0.6 = 0.8.
        for (unsigned i = 0; i < kBatchSize; ++i) o[i] = Sat(x[i] + y[i] * (1.0f - blendAlpha[i]));
        break;
      default:  // SELECTARG1, and ops the caps do not report
        for (unsigned i = 0; i < kBatchSize; ++i) o[i] = x[i];
        break;
    }
  }
}

// Returns a pointer into the registers, so it must be used before the stage's result overwrites
// them. Ops that do not blend get current's alpha, which ApplyOp ignores.
inline const float* BlendAlpha(std::uint8_t op, const Registers& r) {
  switch (op) {
    case D3DTOP_BLENDDIFFUSEALPHA:
      return r.diffuse[3];
    case D3DTOP_BLENDTEXTUREALPHA:
    case D3DTOP_BLENDTEXTUREALPHAPM:
      return r.texture[3];
    case D3DTOP_BLENDFACTORALPHA:
      return r.factor[3];
    default:
      return r.current[3];
  }
}

class BoundSamplers final : public ProgramSampler {
 public:
  explicit BoundSamplers(const PixelConstants& pc) : pc_(pc) {}
  void Sample(unsigned sampler, const float* u, const float* v, unsigned mask,
              float (*rgba)[kBatchSize]) const override {
    // An index of kMaxSamplers or more gets an empty view with sampler 0's description, so neither
    // array is read out of range.
    static const TextureView kNone{};
    const TextureView& t = sampler < kMaxSamplers ? pc_.textures[sampler] : kNone;
    const SamplerDesc& s = pc_.samplers[sampler < kMaxSamplers ? sampler : 0];
    SampleTexture(t, s, false, u, v, nullptr, mask, rgba);
  }

 private:
  const PixelConstants& pc_;
};

}  // namespace

void CombineStages(const PixelKey& k, const ShadeContext& c, const Lanes* var, const float* w,
                   int x, int y, unsigned mask, Lanes* color) {
  const DrawState& draw = *c.draw;
  const PixelConstants& pc = *draw.constants;
  // The plane that varyings are divided by after interpolation; `w` holds its reciprocal for each
  // lane.
  const Plane& qp = c.planes[1];
  if (k.programmable) {
    BoundSamplers samplers(pc);
    PixelProgramArgs args{
        var, mask, x, y, pc.programConstants.data(), pc.programConstants.size(), &samplers, color};
    draw.programs->pixel(args);
    if (IsUnorm(k.targetFormat))
      for (int ch = 0; ch < 4; ++ch)
        for (unsigned i = 0; i < kBatchSize; ++i) color[ch][i] = Sat(color[ch][i]);
  } else {
    Registers r;
    r.diffuse = var + kDiffuseSlot;
    r.specular = var + kSpecularSlot;
    // Current starts as the diffuse colour, which is also the result when there are no stages.
    std::memcpy(r.current, var + kDiffuseSlot, sizeof r.current);
    if (k.usesTemp) std::memset(r.temp, 0, sizeof r.temp);
    if (k.usesFactor) {
      for (int ch = 0; ch < 4; ++ch)
        for (unsigned i = 0; i < kBatchSize; ++i) r.factor[ch][i] = pc.textureFactor[ch];
    }
    for (unsigned s = 0; s < k.stageCount; ++s) {
      const StageConfig& st = k.stages[s];
      if (st.sampled) {
        const float* u = var[kTexCoordSlot + 2 * s];
        const float* v = var[kTexCoordSlot + 2 * s + 1];
        // Filled only when st.needsLambda is set; SampleTexture gets the same flag beside it.
        Lanes lambda;
        if (st.needsLambda) {
          const Plane& pu = c.planes[2 + kTexCoordSlot + 2 * s];
          const Plane& pv = c.planes[3 + kTexCoordSlot + 2 * s];
          const PixelImage& top = pc.textures[s].levels[0];
          const float tw = static_cast<float>(top.width), th = static_cast<float>(top.height);
          for (unsigned i = 0; i < kBatchSize; ++i) {
            // The quotient rule on u = pu / q gives (pu.dx - u * q.dx) / q, scaled to texels of
            // the top level. With q constant at 1, a slope of 1/64 on a 256-wide texture is 4
            // texels per pixel.
            const float dudx = (pu.dx - u[i] * qp.dx) * w[i] * tw;
            const float dudy = (pu.dy - u[i] * qp.dy) * w[i] * tw;
            const float dvdx = (pv.dx - v[i] * qp.dx) * w[i] * th;
            const float dvdy = (pv.dy - v[i] * qp.dy) * w[i] * th;
            const float rx = dudx * dudx + dvdx * dvdx, ry = dudy * dudy + dvdy * dvdy;
            const float rho2 = rx > ry ? rx : ry;
            // rho2 is a squared length, so half its log2 is the level: 4 texels per pixel gives
            // 0.5 * log2(16) = 2. A footprint of zero would give minus infinity, so a large
            // negative finite level replaces it.
            lambda[i] = rho2 > 0.0f ? 0.5f * std::log2(rho2) : -1000.0f;
          }
        }
        SampleTexture(pc.textures[s], pc.samplers[s], st.needsLambda != 0, u, v, lambda, mask,
                      r.texture);
      }
      // The result is built apart from the registers, so the alpha op still reads the values from
      // before this stage.
      Lanes a1[4], a2[4], out[4];
      FetchArg(r, st.colorArg1, 0, 3, a1);
      FetchArg(r, st.colorArg2, 0, 3, a2);
      ApplyOp(st.colorOp, a1, a2, BlendAlpha(st.colorOp, r), 0, 3, out);
      if (st.alphaOp == D3DTOP_DISABLE) {
        // A disabled alpha op carries current's alpha along, even when the stage writes to temp.
        for (unsigned i = 0; i < kBatchSize; ++i) out[3][i] = r.current[3][i];
      } else {
        FetchArg(r, st.alphaArg1, 3, 4, a1);
        FetchArg(r, st.alphaArg2, 3, 4, a2);
        ApplyOp(st.alphaOp, a1, a2, BlendAlpha(st.alphaOp, r), 3, 4, out);
      }
      Lanes* dest = st.resultTemp ? r.temp : r.current;
      std::memcpy(dest, out, sizeof out);
    }
    // Only current reaches the output; a result left in temp counts only if a later stage reads
    // it.
    std::memcpy(color, r.current, sizeof r.current);
    if (k.specularAdd) {
      for (int ch = 0; ch < 3; ++ch)
        for (int h = 0; h < 8; h += 4)
          _mm_storeu_ps(color[ch] + h, Sat4(_mm_add_ps(_mm_loadu_ps(color[ch] + h),
                                                       _mm_loadu_ps(r.specular[ch] + h))));
    }
  }
}

}  // namespace softd3d::pixel
