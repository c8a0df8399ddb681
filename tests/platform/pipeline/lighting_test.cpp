// Fixed-function vertex lighting against values worked out by hand from the lighting
// equations (camera space, one vertex, view = identity so camera space is world space).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "d3d9/pipeline/VertexProcessing.h"

namespace {

using softd3d::DeviceState;

// XYZ | NORMAL | DIFFUSE | SPECULAR.
struct LitVertex {
  // The members follow the order the vertex format prescribes, 12 + 12 + 4 + 4 = 32 bytes, because
  // the vertex is read as raw bytes.
  float x, y, z;
  float nx, ny, nz;
  D3DCOLOR diffuse, specular;
};

constexpr float kGa = 32.0f / 255.0f;  // AMBIENT 0x00202020

// Everything not set here is zero, including the other two attenuation factors, so at distance 5
// the light arrives at full strength. The colours differ per channel to expose mixed-up channels.
D3DLIGHT9 Light(D3DLIGHTTYPE type) {
  D3DLIGHT9 l{};
  l.Type = type;
  l.Diffuse = {1.0f, 0.5f, 0.25f, 1.0f};
  l.Specular = {1.0f, 1.0f, 1.0f, 1.0f};
  l.Ambient = {0.1f, 0.2f, 0.3f, 1.0f};
  l.Range = 100.0f;
  l.Attenuation0 = 1.0f;
  // An exponent of 1 makes the spot factor linear in the cosine between the cones, which the
  // expected values rely on.
  l.Falloff = 1.0f;
  return l;
}

struct Result {
  float diffuse[4];
  float specular[3];
};

struct LightCase {
  const char* name;
  LitVertex vertex;
  DWORD fvf;
  // Applied after the shared defaults, so a case states just what differs from them.
  std::function<void(DeviceState&)> setup;
  Result expected;
};

// Runs one vertex through the real path: device state, decoded vertex format, derived vertex
// state, processing. The case's setup must come before DeriveVertexState, which reads the state.
Result Light(const LightCase& c) {
  DeviceState state;
  state.SetDefaults(false);
  state.renderStates[D3DRS_AMBIENT] = 0x00202020;
  state.renderStates[D3DRS_SPECULARENABLE] = TRUE;
  state.material.Diffuse = {0.8f, 0.6f, 0.4f, 0.5f};
  state.material.Ambient = {1.0f, 1.0f, 1.0f, 1.0f};
  state.material.Specular = {0.5f, 0.5f, 0.5f, 1.0f};
  state.material.Emissive = {0.05f, 0.0f, 0.0f, 0.0f};
  state.material.Power = 10.0f;
  c.setup(state);
  softd3d::VertexLayout layout;
  // An ASSERT would not compile here, since it needs a function returning void.
  EXPECT_TRUE(softd3d::DecodeFvf(c.fvf, &layout));
  softd3d::VertexState vs;
  // The stride is the full struct even for formats without colours, whose bytes are then simply
  // not declared.
  softd3d::DeriveVertexState(state, layout, sizeof(LitVertex), true, 0, nullptr, &vs);
  float out[4 + softd3d::kMaxVaryings];
  softd3d::ProcessVertices(vs, reinterpret_cast<const std::uint8_t*>(&c.vertex), 1, out);
  Result r;
  // The first four floats of the output are skipped; diffuse takes floats 4 to 7 and specular
  // starts at 8.
  std::memcpy(r.diffuse, out + 4, sizeof r.diffuse);
  std::memcpy(r.specular, out + 8, sizeof r.specular);
  return r;
}

void Enable(DeviceState& s, const D3DLIGHT9& l) { s.lights[0] = softd3d::LightSlot{l, true}; }

// Vertex at z = 5 facing the camera at the origin; a spot or point light at the origin.
LitVertex Facing(float angleDegrees) {
  const float a = angleDegrees * 3.14159265f / 180.0f;
  // The normal is the unit vector from the vertex back to the origin. N.L is therefore 1 at any
  // angle, and the cone factor alone changes the result.
  const float x = 5.0f * std::tan(a), d = std::sqrt(x * x + 25.0f);
  return LitVertex{x, 0, 5, -x / d, 0, -5 / d, 0, 0};
}

TEST(LightingTest, MatchesHandComputedValues) {
  constexpr DWORD kPlain = D3DFVF_XYZ | D3DFVF_NORMAL;
  constexpr DWORD kColored = D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_DIFFUSE | D3DFVF_SPECULAR;
  const LitVertex front{0, 0, 5, 0, 0, -1, 0, 0};
  // The light travels along +z, straight against the normal of the front vertex, so N.L and N.H
  // are both 1.
  auto directional = [](DeviceState& s) {
    D3DLIGHT9 l = Light(D3DLIGHT_DIRECTIONAL);
    l.Direction = {0, 0, 1};
    Enable(s, l);
  };
  // Spot cone: Theta 20 degrees, Phi 60 (half angles 10 and 30).
  auto spot = [](DeviceState& s) {
    D3DLIGHT9 l = Light(D3DLIGHT_SPOT);
    l.Direction = {0, 0, 1};
    l.Theta = 20.0f * 3.14159265f / 180.0f;
    l.Phi = 60.0f * 3.14159265f / 180.0f;
    Enable(s, l);
  };
  const float cos10 = std::cos(10.0f * 3.14159265f / 180.0f);
  const float cos20 = std::cos(20.0f * 3.14159265f / 180.0f);
  const float cos30 = std::cos(30.0f * 3.14159265f / 180.0f);
  // About (0.9397 - 0.8660) / (0.9848 - 0.8660) = 0.62.
  const float spot20 = (cos20 - cos30) / (cos10 - cos30);
  // Ambient = Ca (Ga + Atten Spot La); Diffuse = Cd Ld (N.L) Atten Spot; + emissive (0.05,0,0).
  const LightCase cases[] = {
      {"directional, head on",
       front,
       kPlain,
       directional,
       {{1.0f, 0.32549f + 0.3f, 0.42549f + 0.1f, 0.5f}, {0.5f, 0.5f, 0.5f}}},
      {"point inside range, attenuation 1/(1 + 0.04 d^2) = 0.5",
       front,
       kPlain,
       [](DeviceState& s) {
         D3DLIGHT9 l = Light(D3DLIGHT_POINT);
         // The factor 0.5 halves the light's own ambient (0.1 to 0.05) and diffuse (0.8 to 0.4),
         // but not the global ambient.
         l.Attenuation2 = 0.04f;
         l.Range = 5.01f;
         Enable(s, l);
       },
       {{0.05f + kGa + 0.05f + 0.4f, kGa + 0.1f + 0.15f, kGa + 0.15f + 0.05f, 0.5f},
        {0.25f, 0.25f, 0.25f}}},
      {"point just outside range",
       front,
       kPlain,
       [](DeviceState& s) {
         D3DLIGHT9 l = Light(D3DLIGHT_POINT);
         // The vertex is 5 away, so the light drops out entirely, its ambient included.
         l.Range = 4.99f;
         Enable(s, l);
       },
       {{0.05f + kGa, kGa, kGa, 0.5f}, {0, 0, 0}}},
      {"spot inside Theta",
       Facing(5),
       kPlain,
       spot,
       {{1.0f, 0.32549f + 0.3f, 0.42549f + 0.1f, 0.5f}, {0.5f, 0.5f, 0.5f}}},
      {"spot between Theta and Phi",
       Facing(20),
       kPlain,
       spot,
       {{0.05f + kGa + 0.1f * spot20 + 0.8f * spot20, kGa + 0.2f * spot20 + 0.3f * spot20,
         kGa + 0.3f * spot20 + 0.1f * spot20, 0.5f},
        {0.5f * spot20, 0.5f * spot20, 0.5f * spot20}}},
      {"spot outside Phi", Facing(40), kPlain, spot, {{0.05f + kGa, kGa, kGa, 0.5f}, {0, 0, 0}}},
      {"diffuse from vertex colour 1, ambient from colour 2",
       LitVertex{0, 0, 5, 0, 0, -1, 0x80FF0000, 0xFF0000FF},
       kColored,
       [&](DeviceState& s) {
         directional(s);
         // The global ambient is filtered by this colour too: blue is 0.12549 + 0.3, while red and
         // green get no ambient.
         s.renderStates[D3DRS_AMBIENTMATERIALSOURCE] = D3DMCS_COLOR2;
       },
       // Cd = (1, 0, 0, 128/255), Ca = (0, 0, 1); Cs is colour 2 as well (the default).
       {{0.05f + 1.0f, 0.0f, 0.42549f, 128.0f / 255.0f}, {0.0f, 0.0f, 1.0f}}},
      {"COLORVERTEX off uses the material",
       LitVertex{0, 0, 5, 0, 0, -1, 0x80FF0000, 0xFF0000FF},
       kColored,
       [&](DeviceState& s) {
         directional(s);
         s.renderStates[D3DRS_COLORVERTEX] = FALSE;
       },
       {{1.0f, 0.32549f + 0.3f, 0.42549f + 0.1f, 0.5f}, {0.5f, 0.5f, 0.5f}}},
      {"emissive from colour 1",
       LitVertex{0, 0, 5, 0, 0, -1, 0xFF204060, 0},
       kColored,
       [&](DeviceState& s) {
         // No light is enabled, so emissive and global ambient remain. Diffuse comes from the
         // material so that alpha is 0.5 and not the 1.0 of the vertex colour.
         s.renderStates[D3DRS_EMISSIVEMATERIALSOURCE] = D3DMCS_COLOR1;
         s.renderStates[D3DRS_DIFFUSEMATERIALSOURCE] = D3DMCS_MATERIAL;
         s.renderStates[D3DRS_SPECULARMATERIALSOURCE] = D3DMCS_MATERIAL;
       },
       {{32 / 255.0f + kGa, 64 / 255.0f + kGa, 96 / 255.0f + kGa, 0.5f}, {0, 0, 0}}},
      {"scaled world without NORMALIZENORMALS halves N.L",
       front,
       kPlain,
       [&](DeviceState& s) {
         directional(s);
         // The position moves to z = 10, which a directional light ignores; only the normal's
         // length matters.
         s.world._11 = s.world._22 = s.world._33 = 2.0f;
       },
       // |N| = 1/2: N.L = N.H = 1/2, specular 0.5 * 0.5^10.
       {{0.05f + 0.22549f + 0.4f, 0.32549f + 0.15f, 0.42549f + 0.05f, 0.5f},
        {0.5f / 1024, 0.5f / 1024, 0.5f / 1024}}},
      {"scaled world with NORMALIZENORMALS",
       front,
       kPlain,
       [&](DeviceState& s) {
         directional(s);
         s.world._11 = s.world._22 = s.world._33 = 2.0f;
         s.renderStates[D3DRS_NORMALIZENORMALS] = TRUE;
       },
       {{1.0f, 0.32549f + 0.3f, 0.42549f + 0.1f, 0.5f}, {0.5f, 0.5f, 0.5f}}},
      {"no normal: ambient and emissive only",
       front,
       D3DFVF_XYZ,
       directional,
       {{0.05f + 0.22549f, 0.32549f, 0.42549f, 0.5f}, {0, 0, 0}}},
  };
  for (const LightCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Light(c);
    // The table may hold sums above 1, such as 0.05 + 1.0, so they are clamped here as the output
    // is.
    for (int i = 0; i < 4; ++i)
      EXPECT_NEAR(r.diffuse[i], std::min(c.expected.diffuse[i], 1.0f), 1e-4) << i;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(r.specular[i], c.expected.specular[i], 1e-4) << i;
  }
}

TEST(LightingTest, SpecularUsesTheHalfwayVector) {
  // Light from +x (direction -x), vertex at z = 5 with normal towards the camera: L = (1,0,0),
  // V = (0,0,-1), H = (1,0,-1)/sqrt2, N = (0,0,-1): N.L = 0 gives no highlight; tilting the
  // normal to (1,0,-1)/sqrt2 gives N.L = 1/sqrt2 and N.H = 1.
  const float s = 1.0f / std::sqrt(2.0f);
  // The expected result stays empty because this test compares single channels itself.
  LightCase c{"",
              LitVertex{0, 0, 5, s, 0, -s, 0, 0},
              D3DFVF_XYZ | D3DFVF_NORMAL,
              [](DeviceState& st) {
                D3DLIGHT9 l = Light(D3DLIGHT_DIRECTIONAL);
                l.Direction = {-1, 0, 0};
                Enable(st, l);
              },
              {}};
  Result r = Light(c);
  EXPECT_NEAR(r.specular[0], 0.5f, 1e-4);
  // Green: ambient 0.32549 plus 0.6 * 0.5 * 0.7071 = 0.2121, about 0.5376.
  EXPECT_NEAR(r.diffuse[1], 0.32549f + 0.6f * 0.5f * s, 1e-4);
  c.vertex.nx = 0;
  c.vertex.nz = -1;
  r = Light(c);
  // N.H is still 0.7071 here, and 0.5 * 0.7071^10 would be about 0.0156. The zero therefore comes
  // from N.L = 0 switching the highlight off.
  EXPECT_NEAR(r.specular[0], 0.0f, 1e-6);
}

}  // namespace
