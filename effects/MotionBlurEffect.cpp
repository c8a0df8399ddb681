// The motion-blur effect: techniques WorldWithVelocityTwoPasses (velocity image) and
// PostProcessMotionBlur (12 samples along the longer velocity). On Linux its byte form names
// the programs below, which compute what MotionBlurEffect.hlsl computes.
#include <cstring>

#include "effects/EmbeddedEffects.h"

#if !defined(_WIN32)
#include <mutex>

#include "platform/d3dx9/Effect.h"
#endif

namespace r3d {

#if defined(_WIN32)

namespace {
// The included file stands as the initializer, so it has to consist of string literals.
const char kMotionBlurEffect[] =
#include "effects/MotionBlurEffect.hlsl"
    ;
}  // namespace

const void* MotionBlurEffectBytes(UINT* size) {
  *size = static_cast<UINT>(sizeof kMotionBlurEffect - 1);
  return kMotionBlurEffect;
}

#else

namespace {

// The program names must match those registered below. The post-process names no vertex program
// (vs=-), as its quad arrives already in screen coordinates.
const char kMotionBlurEffect[] =
    "r3dfx 1\n"
    "param float4x4 mWorld\n"
    "param float4x4 mWorldViewProjection\n"
    "param float4x4 mWorldViewProjectionLast\n"
    "param float PixelBlurConst 1.0\n"
    "param float RenderTargetWidth\n"
    "param float RenderTargetHeight\n"
    "param float VelocityCapSq 1.0\n"
    "param float ConvertToNonHomogeneous\n"
    "param texture RenderTargetTexture\n"
    "param texture CurFrameVelocityTexture\n"
    "param texture LastFrameVelocityTexture\n"
    "sampler RenderTargetSampler RenderTargetTexture MinFilter=POINT MagFilter=POINT "
    "AddressU=CLAMP AddressV=CLAMP\n"
    "sampler CurFramePixelVelSampler CurFrameVelocityTexture MinFilter=POINT MagFilter=POINT "
    "AddressU=CLAMP AddressV=CLAMP\n"
    "sampler LastFramePixelVelSampler LastFrameVelocityTexture MinFilter=POINT MagFilter=POINT "
    "AddressU=CLAMP AddressV=CLAMP\n"
    "technique WorldWithVelocityTwoPasses\n"
    "pass P0 vs=motionblur.velocity.vs ps=motionblur.velocity.ps\n"
    "technique PostProcessMotionBlur\n"
    "pass P0 vs=- ps=motionblur.post.ps\n";

using softd3d::kBatchSize;

constexpr int kBlurSamples = 12;

// out = (x, y, z, 1) times the row-major matrix m.
inline void TransformPoint(const float* p, const float* m, float* out) {
  for (int c = 0; c < 4; ++c) out[c] = p[0] * m[c] + p[1] * m[4 + c] + p[2] * m[8 + c] + m[12 + c];
}

void RegisterMotionBlurPrograms() {
  // Varyings: the screen velocity (x, y) in texture-coordinate units, y up.
  softd3dx::EffectVertexProgram velocityVs;
  // The order here fixes the layout of a.constants: 16 floats for the current matrix, then 16 for
  // the last one, hence the offset of 16 below.
  velocityVs.inputs = {"mWorldViewProjection", "mWorldViewProjectionLast"};
  velocityVs.varyings = 2;
  velocityVs.run = [](const softd3d::VertexProgramArgs& a) {
    for (std::size_t i = 0; i < a.count; ++i) {
      float pos[3], last[4];
      // The position is the first three floats of a vertex; the stride steps over whatever
      // follows.
      std::memcpy(pos, a.vertices + i * a.stride, sizeof pos);
      float* o = a.out + i * a.outStride;
      TransformPoint(pos, a.constants, o);
      TransformPoint(pos, a.constants + 16, last);
      // Each position is divided by its own w before subtracting. The divided coordinates span -1
      // to 1 but texture coordinates 0 to 1, so the difference is halved: moving from x = 0.10 to
      // 0.14 gives 0.02 of the width. Output slots 0 to 3 hold the position, and the varyings
      // follow.
      o[4] = (o[0] / o[3] - last[0] / last[3]) * 0.5f;
      o[5] = (o[1] / o[3] - last[1] / last[3]) * 0.5f;
    }
  };
  softd3dx::RegisterEffectVertexProgram("motionblur.velocity.vs", velocityVs);

  softd3dx::EffectPixelProgram velocityPs;
  velocityPs.varyings = 2;
  velocityPs.run = [](const softd3d::PixelProgramArgs& a) {
    for (unsigned i = 0; i < kBatchSize; ++i) {
      a.color[0][i] = a.varyings[0][i];
      a.color[1][i] = a.varyings[1][i];
      a.color[2][i] = 1.0f;
      a.color[3][i] = 1.0f;
    }
  };
  softd3dx::RegisterEffectPixelProgram("motionblur.velocity.ps", velocityPs);

  // Varyings: the quad's texture coordinate. Samplers: 0 the composed frame, 1 this frame's
  // velocities, 2 the previous frame's.
  softd3dx::EffectPixelProgram postPs;
  postPs.inputs = {"PixelBlurConst"};
  // The place in this list is the index passed to Sample.
  postPs.samplers = {"RenderTargetSampler", "CurFramePixelVelSampler", "LastFramePixelVelSampler"};
  postPs.varyings = 2;
  postPs.run = [](const softd3d::PixelProgramArgs& a) {
    const float blur = a.constants[0];
    const float* u = a.varyings[0];
    const float* v = a.varyings[1];
    float cur[4][kBatchSize], last[4][kBatchSize];
    a.samplers->Sample(1, u, v, a.mask, cur);
    a.samplers->Sample(2, u, v, a.mask, last);
    float du[kBatchSize], dv[kBatchSize];
    for (unsigned i = 0; i < kBatchSize; ++i) {
      const float curSq = cur[0][i] * cur[0][i] + cur[1][i] * cur[1][i];
      const float lastSq = last[0][i] * last[0][i] + last[1][i] * last[1][i];
      // Taking the longer velocity keeps a pixel blurred just after an object has left it: with
      // current 0 and previous 0.02, the previous one wins. Squared lengths are enough to compare,
      // and a tie takes the current one.
      const bool useCur = curSq >= lastSq;
      // Texture y points down, velocity y up.
      du[i] = (useCur ? cur[0][i] : last[0][i]) * blur;
      dv[i] = -(useCur ? cur[1][i] : last[1][i]) * blur;
    }
    float sum[3][kBatchSize] = {};
    for (int j = 0; j < kBlurSamples; ++j) {
      // Steps run from 0 to 11/12, so the first sample is the pixel itself and the full vector is
      // not reached: du = 0.024 gives offsets 0, 0.002 and so on up to 0.022. With no velocity the
      // samples coincide and the average is the pixel's own colour.
      const float step = static_cast<float>(j) / static_cast<float>(kBlurSamples);
      float su[kBatchSize], sv[kBatchSize], texel[4][kBatchSize];
      for (unsigned i = 0; i < kBatchSize; ++i) {
        su[i] = u[i] + du[i] * step;
        sv[i] = v[i] + dv[i] * step;
      }
      a.samplers->Sample(0, su, sv, a.mask, texel);
      for (int c = 0; c < 3; ++c)
        for (unsigned i = 0; i < kBatchSize; ++i) sum[c][i] += texel[c][i];
    }
    for (int c = 0; c < 3; ++c)
      for (unsigned i = 0; i < kBatchSize; ++i)
        a.color[c][i] = sum[c][i] / static_cast<float>(kBlurSamples);
    for (unsigned i = 0; i < kBatchSize; ++i) a.color[3][i] = 1.0f;
  };
  softd3dx::RegisterEffectPixelProgram("motionblur.post.ps", postPs);
}

}  // namespace

const void* MotionBlurEffectBytes(UINT* size) {
  static std::once_flag registered;
  // Registration runs once and finishes before a caller gets the bytes, even when several threads
  // arrive together, since the effect text refers to the programs by name.
  std::call_once(registered, RegisterMotionBlurPrograms);
  *size = static_cast<UINT>(sizeof kMotionBlurEffect - 1);
  return kMotionBlurEffect;
}

#endif

}  // namespace r3d
