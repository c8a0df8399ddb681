// The programmable path: a vertex program and a pixel program drawn through the shared set-up,
// rasterizer, depth test and blending.
#include <memory>

#include "d3d9/Device.h"
#include "d3d9/pipeline/Programmable.h"
#include "pipeline_fixture.h"

namespace {

TEST_F(PipelineTest, VertexAndPixelProgramsReplaceFixedFunction) {
  // Vertex program: position (x, y) in [0, 1] to clip space scaled by constant 0, with two
  // varyings (x, y). Pixel program: red = varying 0, green = varying 1, blue = the blue of
  // sampler 0 at (0.5, 0.5), alpha = constant 1.
  auto programs = std::make_shared<softd3d::ProgramPair>();
  programs->varyings = 2;
  programs->vertex = [](const softd3d::VertexProgramArgs& a) {
    for (std::size_t i = 0; i < a.count; ++i) {
      float p[3];
      std::memcpy(p, a.vertices + i * a.stride, sizeof p);
      float* o = a.out + i * a.outStride;
      o[0] = (p[0] * 2 - 1) * a.constants[0];
      o[1] = (1 - p[1] * 2) * a.constants[0];
      o[2] = 0.5f;
      o[3] = 1.0f;
      o[4] = p[0];
      o[5] = p[1];
    }
  };
  programs->pixel = [](const softd3d::PixelProgramArgs& a) {
    float u[8], v[8], texel[4][8];
    for (int i = 0; i < 8; ++i) u[i] = v[i] = 0.5f;
    a.samplers->Sample(0, u, v, a.mask, texel);
    for (int i = 0; i < 8; ++i) {
      a.color[0][i] = a.varyings[0][i];
      a.color[1][i] = a.varyings[1][i];
      a.color[2][i] = texel[2][i];
      a.color[3][i] = a.constants[1];
    }
  };
  IDirect3DTexture9* tex = MakeTexture(1, 1, {0xFF0000C0});
  device_->SetTexture(0, tex);
  const float constants[2] = {1.0f, 0.5f};
  auto* device = static_cast<softd3d::Device*>(device_);
  device->SetPrograms(programs, constants, 2);
  device_->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
  device_->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
  device_->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
  const float quad[4][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  device_->SetFVF(D3DFVF_XYZ);
  ASSERT_EQ(device_->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof quad[0]), D3D_OK);
  device->SetPrograms(nullptr, nullptr, 0);
  // Pixel (x, y) sits at clip x = x / 32 - 1, so varying 0 = x / 64; blended at alpha 0.5 over
  // the black clear.
  for (int x : {0, 16, 48, 63}) {
    for (int y : {0, 32, 63}) {
      const std::uint32_t p = Pixel(x, y);
      EXPECT_NEAR(Channel(p, 2), 0.5 * x / 64.0 * 255, 1) << x << "," << y;
      EXPECT_NEAR(Channel(p, 1), 0.5 * y / 64.0 * 255, 1) << x << "," << y;
      EXPECT_NEAR(Channel(p, 0), 0.5 * 0xC0, 1) << x << "," << y;
    }
  }
  // Fixed function is back: a white triangle draws white.
  Clear(0xFF000000);
  device_->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
  device_->SetTexture(0, nullptr);
  DrawTl({V(0, 0), V(64, 0), V(0, 64)});
  EXPECT_EQ(Pixel(1, 1), 0xFFFFFFFFu);
  tex->Release();
}

}  // namespace
