// The effects runtime: a test-only effect in the byte form, with its own names and trivial
// programs, parsed and drawn through the device's programmable path.
#include <d3dx9.h>

#include <cstring>
#include <string>

#include "d3d9/Device.h"
#include "d3dx9/Effect.h"
#include "pipeline/pipeline_fixture.h"

namespace {

// Feeds a small effect text to D3DXCreateEffect and checks parameters, drawing, state restoration,
// call order and parse errors. Passes name their programs by string, so SetUp registers those
// programs before a test parses the text with Create. Drawing tests set parameters and a
// technique, draw between BeginPass and EndPass inside Begin and End, and read pixels back through
// the pipeline fixture. TearDown releases the effect before the base fixture is torn down.
constexpr char kTintEffect[] =
    "r3dfx 1\n"
    "# a tint, a placement matrix and a point-sampled pattern\n"
    "param float4 vTint 0.25 0.5 0.75 1\n"
    "param float fScale 1\n"
    "param int iSteps 7\n"
    "param float4x4 mPlace 1 0 0 0  0 1 0 0  0 0 1 0  0 0 0 1\n"
    "param texture txPattern\n"
    "sampler samPattern txPattern MinFilter=POINT MagFilter=POINT AddressU=CLAMP "
    "AddressV=CLAMP\n"
    "technique Tint\n"
    "pass only vs=test.place ps=test.tint rs27=1\n"
    "technique Pattern\n"
    "pass only vs=- ps=test.pattern\n";

// Ties the program names in the effect text to lambdas. It runs from SetUp for every test, so the
// same names are registered again within one process.
void RegisterTestPrograms() {
  softd3dx::EffectVertexProgram place;
  // The inputs list decides what arrives in `constants`: here one matrix, 16 floats from index 0.
  place.inputs = {"mPlace"};
  place.run = [](const softd3d::VertexProgramArgs& a) {
    const float* m = a.constants;  // row-major, row vectors
    for (std::size_t i = 0; i < a.count; ++i) {
      // Three floats of position are copied over the first three entries and w keeps its 1, so the
      // matrix's last row acts as a translation.
      float p[4] = {0, 0, 0, 1};
      std::memcpy(p, a.vertices + i * a.stride, 12);
      float* o = a.out + i * a.outStride;
      for (int c = 0; c < 4; ++c)
        o[c] = p[0] * m[c] + p[1] * m[4 + c] + p[2] * m[8 + c] + p[3] * m[12 + c];
    }
  };
  softd3dx::RegisterEffectVertexProgram("test.place", place);

  softd3dx::EffectPixelProgram tint;
  // Constants follow the order of this list: vTint takes 0 to 3 and fScale starts at 4.
  tint.inputs = {"vTint", "fScale"};
  tint.run = [](const softd3d::PixelProgramArgs& a) {
    // color is stored channel by channel, with a whole batch in each. fScale dims red, green and
    // blue but leaves alpha alone, so it does not alter blending.
    for (int c = 0; c < 4; ++c)
      for (unsigned i = 0; i < softd3d::kBatchSize; ++i)
        a.color[c][i] = a.constants[c] * (c < 3 ? a.constants[4] : 1.0f);
  };
  softd3dx::RegisterEffectPixelProgram("test.tint", tint);

  softd3dx::EffectPixelProgram pattern;
  // Sample's first argument is an index into this list, so 0 means samPattern. The two varyings
  // are its texture coordinates.
  pattern.samplers = {"samPattern"};
  pattern.varyings = 2;
  pattern.run = [](const softd3d::PixelProgramArgs& a) {
    a.samplers->Sample(0, a.varyings[0], a.varyings[1], a.mask, a.color);
  };
  softd3dx::RegisterEffectPixelProgram("test.pattern", pattern);
}

class EffectRuntimeTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    RegisterTestPrograms();
  }
  // The effect was created on device_, so it has to go before the base class tears down.
  void TearDown() override {
    if (effect_ != nullptr) effect_->Release();
    PipelineTest::TearDown();
  }
  // Stores the effect in effect_ and returns the same pointer, which TearDown releases; the caller
  // must not. There is one slot, so a test should call this once.
  ID3DXEffect* Create(const char* text) {
    ID3DXBuffer* errors = nullptr;
    EXPECT_EQ(D3DXCreateEffect(device_, text, static_cast<UINT>(std::strlen(text)), nullptr,
                               nullptr, D3DXFX_NOT_CLONEABLE, nullptr, &effect_, &errors),
              D3D_OK);
    // Error text counts as a failure even if the call returned D3D_OK, and the buffer is the
    // caller's to release.
    if (errors != nullptr) {
      ADD_FAILURE() << static_cast<const char*>(errors->GetBufferPointer());
      errors->Release();
    }
    return effect_;
  }
  // The quad from (x0, y0) to (x1, y1) in clip space, z = 0.5.
  void DrawClipQuad(float x0, float y0, float x1, float y1) {
    // Strip order: top left, top right, bottom left, bottom right, with y pointing up, so four
    // vertices make two triangles.
    const float quad[4][3] = {{x0, y1, 0.5f}, {x1, y1, 0.5f}, {x0, y0, 0.5f}, {x1, y0, 0.5f}};
    ASSERT_EQ(device_->SetFVF(D3DFVF_XYZ), D3D_OK);
    ASSERT_EQ(device_->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof quad[0]), D3D_OK);
  }
  ID3DXEffect* effect_ = nullptr;
};

TEST_F(EffectRuntimeTest, ParametersSetGetAndUnknownNames) {
  ID3DXEffect* fx = Create(kTintEffect);
  ASSERT_NE(fx, nullptr);
  float f = 0;
  EXPECT_EQ(fx->GetFloat("fScale", &f), D3D_OK);
  EXPECT_EQ(f, 1.0f);  // the default
  // An int parameter can be read as a float, and the value is converted.
  EXPECT_EQ(fx->GetFloat("iSteps", &f), D3D_OK);
  EXPECT_EQ(f, 7.0f);

  D3DXHANDLE scale = fx->GetParameterByName(nullptr, "fScale");
  ASSERT_NE(scale, nullptr);
  EXPECT_EQ(fx->SetFloat(scale, 0.5f), D3D_OK);
  EXPECT_EQ(fx->GetFloat("fScale", &f), D3D_OK);  // a handle and the name are the same
  EXPECT_EQ(f, 0.5f);
  EXPECT_EQ(fx->SetInt("iSteps", -3), D3D_OK);
  EXPECT_EQ(fx->GetFloat("iSteps", &f), D3D_OK);
  EXPECT_EQ(f, -3.0f);

  D3DXMATRIX m;
  // The values 1 to 16 all differ, so a transposed copy would show: _12 is 2 and _21 is 5.
  for (int i = 0; i < 16; ++i) m.m[i / 4][i % 4] = static_cast<float>(i + 1);
  EXPECT_EQ(fx->SetMatrix("mPlace", &m), D3D_OK);
  D3DXMATRIX back;
  EXPECT_EQ(fx->GetMatrix("mPlace", &back), D3D_OK);
  EXPECT_EQ(std::memcmp(&back, &m, sizeof m), 0);  // stored untransposed

  // Unknown names: no handle, and setting them changes nothing.
  EXPECT_EQ(fx->GetParameterByName(nullptr, "g_mMissing"), nullptr);
  EXPECT_EQ(fx->GetTechniqueByName("Missing"), nullptr);
  EXPECT_EQ(fx->SetFloat("g_fMissing", 2.0f), D3DERR_INVALIDCALL);
  EXPECT_EQ(fx->SetMatrix("g_mMissing", &m), D3DERR_INVALIDCALL);
  EXPECT_EQ(fx->SetTexture("g_txMissing", nullptr), D3DERR_INVALIDCALL);
  EXPECT_EQ(fx->SetTechnique("Missing"), D3DERR_INVALIDCALL);
  // Wrong kinds of value.
  EXPECT_EQ(fx->SetMatrix("fScale", &m), D3DERR_INVALIDCALL);
  EXPECT_EQ(fx->SetTexture("fScale", nullptr), D3DERR_INVALIDCALL);
  EXPECT_EQ(fx->SetFloat("txPattern", 1.0f), D3DERR_INVALIDCALL);
  // The refused calls above must not have disturbed the 0.5 set earlier.
  EXPECT_EQ(fx->GetFloat("fScale", &f), D3D_OK);
  EXPECT_EQ(f, 0.5f);

  EXPECT_EQ(fx->SetTechnique(fx->GetTechniqueByName("Pattern")), D3D_OK);
  // D3DXHANDLE is a const char pointer, and this runtime's technique handle reads as the
  // technique's name.
  EXPECT_STREQ(fx->GetCurrentTechnique(), "Pattern");
}

TEST_F(EffectRuntimeTest, DrawsWhatItsProgramsSayAndRestoresState) {
  ID3DXEffect* fx = Create(kTintEffect);
  ASSERT_NE(fx, nullptr);
  // The pass only switches blending on; the factors come from the device. Blending starts as FALSE
  // so that undoing the pass is visible afterwards.
  device_->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
  device_->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
  device_->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
  const D3DXVECTOR4 tint(1.0f, 0.5f, 0.0f, 0.5f);
  fx->SetVector("vTint", &tint);
  // mPlace halves x: the unit quad covers the middle half of the target's width.
  D3DXMATRIX half;
  D3DXMatrixScaling(&half, 0.5f, 1.0f, 1.0f);
  fx->SetMatrix("mPlace", &half);
  ASSERT_EQ(fx->SetTechnique("Tint"), D3D_OK);
  UINT passes = 0;
  ASSERT_EQ(fx->Begin(&passes, 0), D3D_OK);
  ASSERT_EQ(passes, 1u);
  ASSERT_EQ(fx->BeginPass(0), D3D_OK);
  // Clip y from -1 to 0 is rows 32 to 63 of the 64-pixel target, and the halved x covers columns
  // 16 to 47.
  DrawClipQuad(-1, -1, 1, 0);  // bottom half of the target
  // A change inside the pass reaches the device only through CommitChanges.
  const D3DXVECTOR4 blue(0.0f, 0.0f, 1.0f, 1.0f);
  fx->SetVector("vTint", &blue);
  DrawClipQuad(-1, 0.5f, 1, 1);  // top quarter: still the old tint
  ASSERT_EQ(fx->CommitChanges(), D3D_OK);
  // Rows 16 to 31, now in blue. The checks below sample row 24 for this quad, and rows 48 and 8
  // for the two drawn with the old tint.
  DrawClipQuad(-1, 0.0f, 1, 0.5f);
  EXPECT_EQ(fx->EndPass(), D3D_OK);
  EXPECT_EQ(fx->End(), D3D_OK);

  DWORD blend = 99;
  device_->GetRenderState(D3DRS_ALPHABLENDENABLE, &blend);
  EXPECT_EQ(blend, static_cast<DWORD>(FALSE));  // the pass's render state is undone

  // Blending of the pass: tint at alpha 0.5 over black gives half the tint.
  for (int y : {48, 8}) {
    const std::uint32_t p = Pixel(32, y);
    // Red is 255 * 1.0 * 0.5 = 127.5, so 127 and 128 both pass. Green is 255 * 0.5 * 0.5 = 63.75,
    // where 63 and 64 pass.
    EXPECT_NEAR(Channel(p, 2), 127.5, 0.5) << y;
    EXPECT_NEAR(Channel(p, 1), 63.75, 0.75) << y;
    EXPECT_EQ(Channel(p, 0), 0) << y;
  }
  EXPECT_EQ(Pixel(32, 24), 0xFF0000FFu);  // alpha 1 replaces
  for (int y : {8, 24, 48}) {
    EXPECT_EQ(Pixel(8, y), 0xFF000000u) << y;  // outside the halved quad
    EXPECT_EQ(Pixel(56, y), 0xFF000000u) << y;
  }

  // Fixed function again after End: a pre-transformed white triangle draws white.
  DrawTl({V(0, 0), V(64, 0), V(0, 64)});
  // This pixel lies left of column 16, outside the effect's quads, so white can come only from the
  // new triangle.
  EXPECT_EQ(Pixel(1, 1), 0xFFFFFFFFu);
}

TEST_F(EffectRuntimeTest, SamplerStatesApplyAtBeginPassAndAreRestored) {
  ID3DXEffect* fx = Create(kTintEffect);
  ASSERT_NE(fx, nullptr);
  // 2x2 pattern, point-sampled through a pre-transformed full-target quad with the half-pixel
  // offset: each quadrant shows one texel.
  IDirect3DTexture9* pattern = MakeTexture(2, 2, {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF});
  // A texture that differs from the pattern, so the pointer check at the end can tell that slot 0
  // was restored.
  IDirect3DTexture9* previous = MakeTexture(1, 1, {0xFF123456});
  fx->SetTexture("txPattern", pattern);
  device_->SetTexture(0, previous);
  // Linear filtering and wrapping are the opposite of what samPattern asks for, so both applying
  // and restoring its states can be seen.
  device_->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
  device_->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
  device_->SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_WRAP);

  struct Quad {
    float x, y, z, rhw, u, v;
  };
  // Direct3D 9 puts pixel centres at whole coordinates, so a quad from -0.5 to 63.5 covers pixels
  // 0 to 63 exactly. Pixel x gets u = (x + 0.5) / 64: 31 gives 0.492 and texel 0, 32 gives 0.508
  // and texel 1.
  const float e = static_cast<float>(kSize) - 0.5f;
  const Quad quad[4] = {{-0.5f, -0.5f, 0.5f, 1, 0, 0},
                        {e, -0.5f, 0.5f, 1, 1, 0},
                        {-0.5f, e, 0.5f, 1, 0, 1},
                        {e, e, 0.5f, 1, 1, 1}};
  ASSERT_EQ(fx->SetTechnique("Pattern"), D3D_OK);
  ASSERT_EQ(device_->SetFVF(D3DFVF_XYZRHW | D3DFVF_TEX1), D3D_OK);
  ASSERT_EQ(fx->Begin(nullptr, 0), D3D_OK);
  ASSERT_EQ(fx->BeginPass(0), D3D_OK);
  DWORD filter = 0;
  device_->GetSamplerState(0, D3DSAMP_MAGFILTER, &filter);
  // Read inside the pass, as EndPass and End put the old filter back.
  EXPECT_EQ(filter, static_cast<DWORD>(D3DTEXF_POINT));
  ASSERT_EQ(device_->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof quad[0]), D3D_OK);
  fx->EndPass();
  fx->End();

  const auto pixels = Pixels();
  EXPECT_EQ(Count(pixels, 0xFFFF0000), 32 * 32);
  EXPECT_EQ(Count(pixels, 0xFF00FF00), 32 * 32);
  EXPECT_EQ(Count(pixels, 0xFF0000FF), 32 * 32);
  EXPECT_EQ(Pixel(0, 0), 0xFFFF0000u);
  EXPECT_EQ(Pixel(63, 0), 0xFF00FF00u);
  EXPECT_EQ(Pixel(0, 63), 0xFF0000FFu);
  EXPECT_EQ(Pixel(63, 63), 0xFFFFFFFFu);

  IDirect3DBaseTexture9* bound = nullptr;
  device_->GetTexture(0, &bound);
  EXPECT_EQ(bound, previous);
  // GetTexture added a reference, which has to be given back.
  if (bound != nullptr) bound->Release();
  for (auto [state, value] : {std::pair{D3DSAMP_MINFILTER, DWORD{D3DTEXF_LINEAR}},
                              std::pair{D3DSAMP_MAGFILTER, DWORD{D3DTEXF_LINEAR}},
                              std::pair{D3DSAMP_ADDRESSU, DWORD{D3DTADDRESS_WRAP}}}) {
    DWORD v = 0;
    device_->GetSamplerState(0, state, &v);
    EXPECT_EQ(v, value) << state;
  }
  // The device slot and the effect parameter are cleared first, so neither refers to a texture
  // when the test drops its own references.
  device_->SetTexture(0, nullptr);
  fx->SetTexture("txPattern", nullptr);
  pattern->Release();
  previous->Release();
}

TEST_F(EffectRuntimeTest, DoNotSaveStateLeavesThePassStates) {
  ID3DXEffect* fx = Create(kTintEffect);
  ASSERT_NE(fx, nullptr);
  device_->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
  fx->SetTechnique("Tint");
  // With this flag End restores nothing, so the alpha blending that the Tint pass switches on is
  // still TRUE afterwards.
  ASSERT_EQ(fx->Begin(nullptr, D3DXFX_DONOTSAVESTATE), D3D_OK);
  fx->BeginPass(0);
  fx->EndPass();
  fx->End();
  DWORD blend = 0;
  device_->GetRenderState(D3DRS_ALPHABLENDENABLE, &blend);
  EXPECT_EQ(blend, static_cast<DWORD>(TRUE));
  // With no saved state to go back to, the programs are taken off by hand. SetPrograms belongs to
  // the software device, so the cast relies on device_ being one.
  static_cast<softd3d::Device*>(device_)->SetPrograms(nullptr, nullptr, 0);
  // Call order: a pass only inside Begin/End, and one at a time.
  EXPECT_EQ(fx->BeginPass(0), D3DERR_INVALIDCALL);
  EXPECT_EQ(fx->End(), D3DERR_INVALIDCALL);
  ASSERT_EQ(fx->Begin(nullptr, 0), D3D_OK);
  // Tint has a single pass, so index 1 is out of range. The refusal must not leave a pass open, or
  // the next BeginPass(0) would fail.
  EXPECT_EQ(fx->BeginPass(1), D3DERR_INVALIDCALL);
  EXPECT_EQ(fx->BeginPass(0), D3D_OK);
  EXPECT_EQ(fx->BeginPass(0), D3DERR_INVALIDCALL);
  fx->EndPass();
  fx->End();
}

TEST_F(EffectRuntimeTest, ByteFormsThatDoNotParse) {
  struct Case {
    const char* text;
    const char* message;  // part of the error text
  };
  // A text declares what it needs to reach the check it is meant for: the "no pixel program" case
  // has mPlace, as test.place would otherwise lack its input, which is the error the following
  // case provokes.
  const Case cases[] = {
      {"fx 2\ntechnique T\npass p vs=test.place ps=test.tint\n", "header"},
      {"r3dfx 1\nshader x\n", "unknown statement"},
      {"r3dfx 1\npass p vs=test.place ps=test.tint\n", "outside a technique"},
      {"r3dfx 1\ntechnique T\n", "no pass"},
      {"r3dfx 1\nparam float4x4 mPlace\ntechnique T\npass p vs=test.place ps=nothing\n",
       "no pixel program"},
      {"r3dfx 1\nparam float4 vTint\nparam float fScale\ntechnique T\n"
       "pass p vs=test.place ps=test.tint\n",
       "mPlace"},
      {"r3dfx 1\nparam float fScale 1 2\n", "too many defaults"},
      {"r3dfx 1\nparam float fScale x\n", "bad default"},
      {"r3dfx 1\nparam float a\nparam int a\n", "declared twice"},
      {"r3dfx 1\nparam float4 vTint\nparam float fScale\nparam float4x4 mPlace\n"
       "technique T\npass p vs=test.place ps=test.tint rsx=1\n",
       "render state"},
      {"r3dfx 1\nparam float f\nsampler s f\n", "not a texture"},
      {"r3dfx 1\nparam texture t\nsampler s t MinFilter=FAST\n", "bad state"},
      {"r3dfx 1\nparam float3x7 m\n", "unknown type"},
      {"", "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A non-null dummy, so the null check below proves that a failed creation clears the output.
    // It must not be dereferenced.
    ID3DXEffect* fx = reinterpret_cast<ID3DXEffect*>(1);
    ID3DXBuffer* errors = nullptr;
    const UINT size = static_cast<UINT>(std::strlen(c.text));
    // Length 0 is rejected as D3DERR_INVALIDCALL, as the last check shows. The zero-length case
    // therefore passes 1, counting the terminating NUL, to reach the parser and get a message.
    const HRESULT hr = D3DXCreateEffect(device_, c.text, size == 0 ? 1 : size, nullptr, nullptr, 0,
                                        nullptr, &fx, &errors);
    EXPECT_EQ(hr, D3DXERR_INVALIDDATA);
    EXPECT_EQ(fx, nullptr);
    ASSERT_NE(errors, nullptr);
    // The error buffer is read as a NUL-terminated string, and a fragment is searched for so that
    // the full wording may vary.
    const std::string message(static_cast<const char*>(errors->GetBufferPointer()));
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    errors->Release();
  }
  ID3DXEffect* fx = nullptr;
  EXPECT_EQ(D3DXCreateEffect(device_, kTintEffect, 0, nullptr, nullptr, 0, nullptr, &fx, nullptr),
            D3DERR_INVALIDCALL);
}

}  // namespace
