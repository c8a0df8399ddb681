// The shadow effect: techniques RenderSoftShadowMap (light depth) and RenderSoftShadow (light
// mask). On Linux its byte form names the programs below, which compute what
// ShadowEffect.hlsl computes.
#include "effects/EmbeddedEffects.h"

#include <cstring>

#if !defined(_WIN32)
#include <cmath>
#include <mutex>

#include "platform/d3dx9/Effect.h"
#endif

namespace r3d {

#if defined(_WIN32)

namespace {
const char kShadowEffect[] =
#include "effects/ShadowEffect.hlsl"
    ;
}  // namespace

// The array holds the HLSL text pulled in by the include, and the size leaves out the literal's
// terminating zero. The storage is static, so the pointer stays valid and the caller must not free
// it.
const void* ShadowEffectBytes(UINT* size) {
  *size = static_cast<UINT>(sizeof kShadowEffect - 1);
  return kShadowEffect;
}

#else

namespace {

// The vs= and ps= names have to match the names RegisterShadowPrograms registers, and the
// parameter and sampler names have to match its inputs and samplers lists. A rename needs both
// places changed.
const char kShadowEffect[] =
    "r3dfx 1\n"
    "param float4x4 g_mLightWorldView\n"
    "param float4x4 g_mLightProj\n"
    "param float4x4 g_mWorldView\n"
    "param float4x4 g_mProj\n"
    "param float4x4 g_mViewToLightProj\n"
    "param float3 g_vLightPos\n"
    "param float3 g_vLightDir\n"
    "param float4 g_vLightAmbient 0.3 0.3 0.3 1.0\n"
    "param int g_iSMWidth 128\n"
    "param int g_iSMHeight 128\n"
    "param texture g_txShadow\n"
    "sampler g_samShadow g_txShadow MinFilter=POINT MagFilter=POINT MipFilter=POINT "
    "AddressU=CLAMP AddressV=CLAMP\n"
    "param float16 poissonDisk"
    " -0.94201624 -0.39906216 0.94558609 -0.76890725 -0.094184101 -0.92938870"
    " 0.34495938 0.29387760 -0.91588581 0.45771432 -0.81544232 -0.87912464"
    " -0.38277543 0.27676845 0.97484398 0.75648379\n"
    "technique RenderSoftShadowMap\n"
    "pass p0 vs=shadow.depth.vs ps=shadow.depth.ps\n"
    "technique RenderSoftShadow\n"
    "pass p0 vs=shadow.mask.vs ps=shadow.mask.ps\n";

using softd3d::kBatchSize;

// out = (x, y, z, 1) times the row-major matrix m.
inline void TransformPoint(const float* p, const float* m, float* out) {
  for (int c = 0; c < 4; ++c) out[c] = p[0] * m[c] + p[1] * m[4 + c] + p[2] * m[8 + c] + m[12 + c];
}
// p and out must not overlap, because out[0] is written before p[0] is read again for the next
// column.
inline void Transform4(const float* p, const float* m, float* out) {
  for (int c = 0; c < 4; ++c)
    out[c] = p[0] * m[c] + p[1] * m[4 + c] + p[2] * m[8 + c] + p[3] * m[12 + c];
}

void RegisterShadowPrograms() {
  softd3dx::EffectVertexProgram depthVs;
  // The run function sees the inputs as one flat float array in this order: world-view at 0 to 15,
  // projection from 16. Reordering the list means changing the offsets.
  depthVs.inputs = {"g_mLightWorldView", "g_mLightProj"};
  depthVs.varyings = 2;
  depthVs.run = [](const softd3d::VertexProgramArgs& a) {
    for (std::size_t i = 0; i < a.count; ++i) {
      float pos[3], p[4];
      std::memcpy(pos, a.vertices + i * a.stride, sizeof pos);
      TransformPoint(pos, a.constants, p);
      float* o = a.out + i * a.outStride;
      Transform4(p, a.constants + 16, o);
      // Clip z and w travel as two separate varyings after the four position floats, so that the
      // division happens per pixel in the depth pixel program.
      o[4] = o[2];
      o[5] = o[3];
    }
  };
  softd3dx::RegisterEffectVertexProgram("shadow.depth.vs", depthVs);

  softd3dx::EffectPixelProgram depthPs;
  depthPs.varyings = 2;
  depthPs.run = [](const softd3d::PixelProgramArgs& a) {
    for (unsigned i = 0; i < kBatchSize; ++i) {
      const float d = a.varyings[0][i] / a.varyings[1][i];
      // The depth goes to all four channels; the mask program reads back only channel 0.
      for (int c = 0; c < 4; ++c) a.color[c][i] = d;
    }
  };
  softd3dx::RegisterEffectPixelProgram("shadow.depth.ps", depthPs);

  // Varyings: light-space position q (4), view-space position v (4), view-space normal n (3).
  softd3dx::EffectVertexProgram maskVs;
  maskVs.inputs = {"g_mWorldView", "g_mProj", "g_mViewToLightProj"};
  // 4 + 4 + 3 floats, written at o[4], o[8] and o[12]. The pixel program sees them without the
  // leading position, as varyings 0 to 3, 4 to 7 and 8 to 10.
  maskVs.varyings = 11;
  maskVs.run = [](const softd3d::VertexProgramArgs& a) {
    const float* worldView = a.constants;
    for (std::size_t i = 0; i < a.count; ++i) {
      float pos[3], normal[3], p[4];
      const std::uint8_t* v = a.vertices + i * a.stride;
      std::memcpy(pos, v, sizeof pos);
      // The normal starts at byte 12, right after the three position floats.
      std::memcpy(normal, v + 12, sizeof normal);
      TransformPoint(pos, worldView, p);
      float* o = a.out + i * a.outStride;
      Transform4(p, a.constants + 16, o);
      Transform4(p, a.constants + 32, o + 4);
      std::memcpy(o + 8, p, sizeof p);
      float n[3];
      // Only the upper 3x3 part is applied, since a translation must not change a direction.
      for (int c = 0; c < 3; ++c)
        n[c] =
            normal[0] * worldView[c] + normal[1] * worldView[4 + c] + normal[2] * worldView[8 + c];
      const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      // A zero normal stays zero instead of causing a division by zero; its facing term is then 0,
      // which gives a mask of 1.
      const float scale = length > 0.0f ? 1.0f / length : 0.0f;
      for (int c = 0; c < 3; ++c) o[12 + c] = n[c] * scale;
    }
  };
  softd3dx::RegisterEffectVertexProgram("shadow.mask.vs", maskVs);

  softd3dx::EffectPixelProgram maskPs;
  // Packed as 3, 4 and 16 floats, hence the offsets 0, 3 and 7 in the run function.
  maskPs.inputs = {"g_vLightPos", "g_vLightAmbient", "poissonDisk"};
  maskPs.samplers = {"g_samShadow"};
  maskPs.varyings = 11;
  maskPs.run = [](const softd3d::PixelProgramArgs& a) {
    const float* lightPos = a.constants;
    const float* ambient = a.constants + 3;
    const float* disk = a.constants + 7;
    const auto& q = a.varyings;
    float u[kBatchSize], w[kBatchSize], depth[kBatchSize], lit[kBatchSize], facing[kBatchSize];
    for (unsigned i = 0; i < kBatchSize; ++i) {
      float L[3];
      for (int c = 0; c < 3; ++c) L[c] = a.varyings[4 + c][i] - lightPos[c];
      const float length = std::sqrt(L[0] * L[0] + L[1] * L[1] + L[2] * L[2]);
      const float inv = length > 0.0f ? 1.0f / length : 0.0f;
      // L runs from the light to the pixel, so the negated dot product is positive where the
      // surface faces the light. Both vectors are in view space, which is why g_vLightPos must be
      // too.
      facing[i] = -(L[0] * inv * a.varyings[8][i] + L[1] * inv * a.varyings[9][i] +
                    L[2] * inv * a.varyings[10][i]);
      // Maps clip space -1..1 to texture space 0..1, with v flipped because rows run downwards:
      // x/w = y/w = 0.5 gives u = 0.75 and v = 0.25.
      u[i] = 0.5f * q[0][i] / q[3][i] + 0.5f;
      w[i] = 1.0f - (0.5f * q[1][i] / q[3][i] + 0.5f);
      depth[i] = q[2][i] / q[3][i];
      lit[i] = 0.0f;
    }
    for (int k = 0; k < 8; ++k) {
      float su[kBatchSize], sv[kBatchSize], texel[4][kBatchSize];
      for (unsigned i = 0; i < kBatchSize; ++i) {
        // The disk offsets are scaled to at most about a thousandth of the map's width or height,
        // which is roughly one texel in a map 1000 texels wide.
        su[i] = u[i] + 0.001f * disk[2 * k];
        sv[i] = w[i] + 0.001f * disk[2 * k + 1];
      }
      a.samplers->Sample(0, su, sv, a.mask, texel);
      // The 0.0005 bias keeps a surface from shadowing itself through rounding. With a stored
      // depth of 0.9000, a pixel at 0.9004 counts as lit and one at 0.9006 does not.
      for (unsigned i = 0; i < kBatchSize; ++i)
        if (texel[0][i] + 0.0005f - depth[i] >= 0.0f) lit[i] += 1.0f;
    }
    for (unsigned i = 0; i < kBatchSize; ++i) {
      // Eight taps give steps of one eighth. With 5 lit and an ambient of 0.4 the result is 0.625
      // * 0.6 + 0.4 = 0.775. Pixels facing away from the light get 1, so the mask leaves them
      // undarkened.
      const float visibility = lit[i] * 0.125f;
      for (int c = 0; c < 3; ++c)
        a.color[c][i] = facing[i] <= 0.0f ? 1.0f : visibility * (1.0f - ambient[c]) + ambient[c];
      a.color[3][i] = 1.0f;
    }
  };
  softd3dx::RegisterEffectPixelProgram("shadow.mask.ps", maskPs);
}

}  // namespace

const void* ShadowEffectBytes(UINT* size) {
  static std::once_flag registered;
  // The programs have to be registered before an effect is created from the text that names them.
  // call_once makes repeated or concurrent calls register them a single time.
  std::call_once(registered, RegisterShadowPrograms);
  *size = static_cast<UINT>(sizeof kShadowEffect - 1);
  return kShadowEffect;
}

#endif

}  // namespace r3d
