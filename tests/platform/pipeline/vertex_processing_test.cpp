// Fixed-function vertex processing: the loops specialised per state against the general loop,
// float for float, over layouts that move every field and every texture slot's source.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "d3d9/pipeline/VertexProcessing.h"

namespace {

using softd3d::DeviceState;
using softd3d::VertexLayout;
using softd3d::VertexState;

// FVF size code of texture set `set` holding `floats` floats.
constexpr DWORD TexSize(int set, int floats) {
  const DWORD code = floats == 1 ? 3 : static_cast<DWORD>(floats - 2);
  return code << (16 + 2 * set);
}

struct Layout {
  const char* name;
  DWORD fvf;
};
constexpr Layout kLayouts[] = {
    {"position only", D3DFVF_XYZ},
    {"diffuse", D3DFVF_XYZ | D3DFVF_DIFFUSE},
    {"normal, diffuse, one pair", D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_DIFFUSE | D3DFVF_TEX1},
    {"normal, specular, one single",
     D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_SPECULAR | D3DFVF_TEX1 | TexSize(0, 1)},
    {"both colours, sets of 3 and 4",
     D3DFVF_XYZ | D3DFVF_DIFFUSE | D3DFVF_SPECULAR | D3DFVF_TEX2 | TexSize(0, 3) | TexSize(1, 4)},
    {"everything, sets of 2 and 1",
     D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_DIFFUSE | D3DFVF_SPECULAR | D3DFVF_TEX2 | TexSize(1, 1)},
    {"point size before the colour",
     D3DFVF_XYZ | D3DFVF_PSIZE | D3DFVF_DIFFUSE | D3DFVF_TEX1 | TexSize(0, 4)},
    {"pre-transformed", D3DFVF_XYZRHW},
    {"pre-transformed, diffuse, one pair", D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1},
    {"pre-transformed, both colours, sets of 1 and 3", D3DFVF_XYZRHW | D3DFVF_DIFFUSE |
                                                           D3DFVF_SPECULAR | D3DFVF_TEX2 |
                                                           TexSize(0, 1) | TexSize(1, 3)},
};

// The coordinate set each texture slot reads; sets the layout lacks read as (0, 0).
struct Slots {
  unsigned count;
  int sets[3];
};
constexpr Slots kSlots[] = {{0, {}},     {1, {0}},       {1, {1}},    {2, {0, 1}},
                            {2, {1, 0}}, {3, {0, 0, 1}}, {2, {2, 0}}, {1, {-1}}};

enum class Mode { kLit, kLitReused, kUnlit };
struct ModeCase {
  const char* name;
  Mode mode;
};
constexpr ModeCase kModes[] = {
    {"lighting", Mode::kLit}, {"lit colours reused", Mode::kLitReused}, {"unlit", Mode::kUnlit}};

// Extra bytes after the layout in each vertex, which no field may read.
constexpr unsigned kStridePadding[] = {0, 12};
// Counts that leave every remainder of four.
constexpr std::size_t kCounts[] = {1, 6, 13};

// A device state with transforms whose every element matters and one light.
DeviceState MakeState(bool lighting) {
  DeviceState state;
  state.SetDefaults(false);
  state.renderStates[D3DRS_LIGHTING] = lighting ? TRUE : FALSE;
  state.renderStates[D3DRS_AMBIENT] = 0x00203040;
  const float world[16] = {0.9f, 0.1f,   -0.2f, 0, 0.15f, 1.1f,  0.3f, 0,
                           0.2f, -0.25f, 0.8f,  0, 0.5f,  -0.7f, 0.3f, 1};
  const float view[16] = {1, 0, 0, 0, 0, 0.96f, -0.28f, 0, 0, 0.28f, 0.96f, 0, 0.1f, 0.2f, 6, 1};
  const float projection[16] = {1.3f,  0,     0,      0, 0, 1.7f, 0,     0,
                                0.01f, 0.02f, 1.001f, 1, 0, 0,    -0.1f, 0.05f};
  std::memcpy(state.world.m, world, sizeof world);
  std::memcpy(state.view.m, view, sizeof view);
  std::memcpy(state.projection.m, projection, sizeof projection);
  D3DLIGHT9 light{};
  light.Type = D3DLIGHT_DIRECTIONAL;
  light.Direction = {-0.3f, -0.5f, -1.0f};
  light.Diffuse = {1.0f, 0.9f, 0.8f, 1.0f};
  light.Specular = {1.0f, 1.0f, 1.0f, 1.0f};
  state.lights[0] = softd3d::LightSlot{light, true};
  state.material.Diffuse = {0.8f, 0.6f, 0.4f, 0.5f};
  state.material.Specular = {0.5f, 0.5f, 0.5f, 1.0f};
  state.material.Power = 9.0f;
  return state;
}

// Every 4-byte word of the vertices a finite float of either sign, so that a field read from
// the wrong place or a colour channel taken from the wrong byte shows.
std::vector<std::uint8_t> MakeVertices(std::size_t bytes, std::mt19937& random) {
  std::uniform_real_distribution<float> value(-3.0f, 3.0f);
  std::vector<std::uint8_t> vertices(bytes);
  for (std::size_t i = 0; i + 4 <= bytes; i += 4) {
    const float f = value(random);
    std::memcpy(vertices.data() + i, &f, 4);
  }
  return vertices;
}

// Floats no loop wrote keep these, different per loop, so that a missed output shows too.
constexpr std::uint32_t kUnwritten[2] = {0x7FC00001, 0x7FC00002};

std::vector<float> Unwritten(std::size_t floats, int which) {
  float f;
  std::memcpy(&f, &kUnwritten[which], 4);
  return std::vector<float>(floats, f);
}

// What the general loop (expected) and ProcessVertices (actual) make of the same vertices, into
// outputs of `floats` floats that start unwritten, and the lit colours each keeps.
struct BothLoops {
  std::vector<float> expected, actual, expectedLit, actualLit;
};
BothLoops RunBothLoops(const VertexState& vs, const std::vector<std::uint8_t>& vertices,
                       std::size_t count, const float* litIn, std::size_t floats) {
  BothLoops r{Unwritten(floats, 0), Unwritten(floats, 1),
              std::vector<float>(count * softd3d::kLitColorFloats),
              std::vector<float>(count * softd3d::kLitColorFloats)};
  softd3d::ProcessVerticesGeneral(vs, vertices.data(), count, r.expected.data(), litIn,
                                  r.expectedLit.data());
  softd3d::ProcessVertices(vs, vertices.data(), count, r.actual.data(), litIn, r.actualLit.data());
  return r;
}

TEST(VertexProcessingTest, SpecialisedLoopsMatchTheGeneralLoopBitForBit) {
  std::mt19937 random(7);
  for (const ModeCase& mode : kModes) {
    const DeviceState state = MakeState(mode.mode != Mode::kUnlit);
    for (const Layout& l : kLayouts) {
      VertexLayout layout;
      ASSERT_TRUE(softd3d::DecodeFvf(l.fvf, &layout)) << l.name;
      for (const Slots& slots : kSlots) {
        for (unsigned padding : kStridePadding) {
          const UINT stride = layout.size + padding;
          VertexState vs;
          softd3d::DeriveVertexState(state, layout, stride, true, slots.count, slots.sets, &vs);
          const unsigned outFloats = softd3d::VertexOutputFloats(vs.varyings);
          for (std::size_t count : kCounts) {
            SCOPED_TRACE(testing::Message()
                         << mode.name << ", " << l.name << ", " << slots.count
                         << " slots from sets " << slots.sets[0] << " " << slots.sets[1] << " "
                         << slots.sets[2] << ", stride " << stride << ", " << count << " vertices");
            const std::vector<std::uint8_t> vertices = MakeVertices(stride * count, random);
            std::vector<float> litIn;
            if (mode.mode == Mode::kLitReused) {
              std::uniform_real_distribution<float> colour(0.0f, 1.0f);
              for (std::size_t i = 0; i < count * softd3d::kLitColorFloats; ++i)
                litIn.push_back(colour(random));
            }
            const float* lit = litIn.empty() ? nullptr : litIn.data();
            // One vertex more than processed: nothing may be written past the last one.
            const std::size_t floats = (count + 1) * outFloats;
            const auto [expected, actual, expectedLit, actualLit] =
                RunBothLoops(vs, vertices, count, lit, floats);
            for (std::size_t i = 0; i < count * outFloats; ++i) {
              std::uint32_t e, a;
              std::memcpy(&e, &expected[i], 4);
              std::memcpy(&a, &actual[i], 4);
              ASSERT_EQ(e, a) << "vertex " << i / outFloats << " float " << i % outFloats;
            }
            for (std::size_t i = count * outFloats; i < floats; ++i) {
              std::uint32_t a;
              std::memcpy(&a, &actual[i], 4);
              ASSERT_EQ(a, kUnwritten[1]) << "written past the last vertex: float " << i;
            }
            EXPECT_EQ(std::memcmp(expectedLit.data(), actualLit.data(),
                                  expectedLit.size() * sizeof(float)),
                      0);
          }
        }
      }
    }
  }
}

// The lighting of four vertices at a time against the general loop over the states it covers
// (directional lights only) and one it hands back (a point light), every output float and the
// kept colours compared bit for bit.
TEST(VertexProcessingTest, LightingFourAtATimeMatchesTheGeneralLoopBitForBit) {
  struct Case {
    const char* name;
    void (*change)(DeviceState&);
    bool specularUsed;
  } cases[] = {
      {"one light", [](DeviceState&) {}, true},
      {"specular unused", [](DeviceState&) {}, false},
      {"no light", [](DeviceState& st) { st.lights[0].enabled = false; }, true},
      {"two lights, light ambient, negative colours, normalised normals",
       [](DeviceState& st) {
         D3DLIGHT9 light{};
         light.Type = D3DLIGHT_DIRECTIONAL;
         light.Direction = {0.6f, -0.2f, 0.5f};
         light.Diffuse = {-0.4f, 0.7f, 1.5f, 1.0f};
         light.Specular = {0.3f, -0.2f, 0.9f, 1.0f};
         light.Ambient = {0.1f, 0.2f, -0.05f, 1.0f};
         st.lights[1] = softd3d::LightSlot{light, true};
         st.renderStates[D3DRS_NORMALIZENORMALS] = TRUE;
         st.material.Power = 0.5f;
       },
       true},
      {"colours from the vertex",
       [](DeviceState& st) {
         st.renderStates[D3DRS_COLORVERTEX] = TRUE;
         st.renderStates[D3DRS_DIFFUSEMATERIALSOURCE] = D3DMCS_COLOR1;
         st.renderStates[D3DRS_SPECULARMATERIALSOURCE] = D3DMCS_COLOR2;
         st.renderStates[D3DRS_AMBIENTMATERIALSOURCE] = D3DMCS_COLOR1;
         st.renderStates[D3DRS_EMISSIVEMATERIALSOURCE] = D3DMCS_COLOR2;
         st.material.Emissive = {0.1f, 0.0f, 0.2f, 0.0f};
       },
       true},
      {"a point light",
       [](DeviceState& st) {
         D3DLIGHT9 light{};
         light.Type = D3DLIGHT_POINT;
         light.Position = {0.5f, 1.0f, -2.0f};
         light.Diffuse = {1.0f, 1.0f, 1.0f, 1.0f};
         light.Range = 100.0f;
         light.Attenuation0 = 1.0f;
         st.lights[1] = softd3d::LightSlot{light, true};
       },
       true},
  };
  constexpr DWORD kFvfs[] = {
      D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_DIFFUSE | D3DFVF_SPECULAR | D3DFVF_TEX1,
      D3DFVF_XYZ | D3DFVF_DIFFUSE};
  std::mt19937 random(11);
  for (const Case& c : cases) {
    DeviceState state = MakeState(true);
    c.change(state);
    for (DWORD fvf : kFvfs) {
      VertexLayout layout;
      ASSERT_TRUE(softd3d::DecodeFvf(fvf, &layout));
      const int sets[3] = {0, 0, 0};
      VertexState vs;
      softd3d::DeriveVertexState(state, layout, layout.size, c.specularUsed, 1, sets, &vs);
      const unsigned outFloats = softd3d::VertexOutputFloats(vs.varyings);
      for (std::size_t count : kCounts) {
        SCOPED_TRACE(testing::Message() << c.name << ", fvf " << fvf << ", " << count);
        const std::vector<std::uint8_t> vertices = MakeVertices(layout.size * count, random);
        const auto [expected, actual, expectedLit, actualLit] =
            RunBothLoops(vs, vertices, count, nullptr, count * outFloats);
        EXPECT_EQ(std::memcmp(expected.data(), actual.data(), expected.size() * sizeof(float)), 0);
        EXPECT_EQ(
            std::memcmp(expectedLit.data(), actualLit.data(), expectedLit.size() * sizeof(float)),
            0);
      }
    }
  }
}

}  // namespace
