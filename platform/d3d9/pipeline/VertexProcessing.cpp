/*
 * Turns raw vertex buffer bytes into the float records that later stages read: four position
 * floats, two colours, then a pair of texture coordinates per slot. DecodeFvf finds where each
 * element lies in a vertex, and DeriveVertexState combines that layout with the device state into
 * a VertexState, so both must run before ProcessVertices. ProcessVertices then picks a loop: a
 * general scalar one that handles each kind of state, or SSE2 loops for the common cases. The fast
 * loops repeat the scalar arithmetic in the same order, so a change to the maths in one path has
 * to be made in the other too.
 */
#include "VertexProcessing.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace softd3d {
namespace {

Vec3 Sub(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 Add(const Vec3& a, const Vec3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
float Dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// The zero vector stays zero.
Vec3 Normalize(const Vec3& v) {
  const float length = std::sqrt(Dot(v, v));
  // The negated test also catches a NaN length, which a plain length <= 0 check would let through
  // to the divisions.
  if (!(length > 0.0f)) return {0.0f, 0.0f, 0.0f};
  return {v.x / length, v.y / length, v.z / length};
}

// Vectors are rows here, so the translation is the fourth matrix row. The fourth column is
// ignored, which suits world and view matrices but not a projection; clip positions are computed
// separately with w.
Vec3 TransformPoint(const Vec3& v, const D3DMATRIX& m) {
  return {v.x * m._11 + v.y * m._21 + v.z * m._31 + m._41,
          v.x * m._12 + v.y * m._22 + v.z * m._32 + m._42,
          v.x * m._13 + v.y * m._23 + v.z * m._33 + m._43};
}

// Leaves out the translation row, since moving the origin must not change a direction.
Vec3 TransformDirection(const Vec3& v, const D3DMATRIX& m) {
  return {v.x * m._11 + v.y * m._21 + v.z * m._31, v.x * m._12 + v.y * m._22 + v.z * m._32,
          v.x * m._13 + v.y * m._23 + v.z * m._33};
}

// Copying the bytes avoids an aligned float access: the offset and stride come from the
// application's vertex format.
Vec3 ReadVec3(const std::uint8_t* p) {
  float f[3];
  std::memcpy(f, p, sizeof f);
  return {f[0], f[1], f[2]};
}

// D3DCOLOR keeps alpha in the top byte, then red, green and blue. 0xFF804020 gives r = 128/255, g
// = 64/255, b = 32/255 and a = 1.
D3DCOLORVALUE ColorValue(D3DCOLOR c) {
  return {static_cast<float>((c >> 16) & 0xFF) / 255.0f,
          static_cast<float>((c >> 8) & 0xFF) / 255.0f, static_cast<float>(c & 0xFF) / 255.0f,
          static_cast<float>(c >> 24) / 255.0f};
}

// NaN reads as 0 so that nothing undefined reaches the integer conversions downstream.
float Saturate(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

// Returns a reference to one of its arguments, so the caller must keep the material and both
// colours alive while it uses the result.
const D3DCOLORVALUE& Source(DWORD source, const D3DCOLORVALUE& material,
                            const D3DCOLORVALUE& color1, const D3DCOLORVALUE& color2) {
  if (source == D3DMCS_COLOR1) return color1;
  if (source == D3DMCS_COLOR2) return color2;
  return material;
}

}  // namespace

// With row vectors the product applies `a` first and `b` second, which is why world * view *
// projection is built from left to right.
D3DMATRIX MultiplyMatrices(const D3DMATRIX& a, const D3DMATRIX& b) {
  D3DMATRIX r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      r.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j] +
                  a.m[i][3] * b.m[3][j];
  return r;
}

// The inverse transpose keeps normals perpendicular to surfaces under uneven scaling. For a scale
// of (2, 1, 1) the cofactors are (1, 2, 2) on the diagonal and the determinant is 2, which gives
// (0.5, 1, 1).
bool NormalMatrix(const D3DMATRIX& m, float out[3][3]) {
  // Inverse transpose = cofactor matrix / determinant.
  const double a = m._11, b = m._12, c = m._13, d = m._21, e = m._22, f = m._23, g = m._31,
               h = m._32, i = m._33;
  const double cof[3][3] = {{e * i - f * h, -(d * i - f * g), d * h - e * g},
                            {-(b * i - c * h), a * i - c * g, -(a * h - b * g)},
                            {b * f - c * e, -(a * f - c * d), a * e - b * d}};
  const double det = a * cof[0][0] + b * cof[0][1] + c * cof[0][2];
  // A singular matrix has no inverse, so the output becomes all zeros. DeriveVertexState does not
  // look at the result: transformed normals are then zero, N.L is never positive, and only the
  // emissive and ambient terms light the vertex.
  if (det == 0.0) {
    std::memset(out, 0, sizeof(float) * 9);
    return false;
  }
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) out[r][k] = static_cast<float>(cof[r][k] / det);
  return true;
}

// Adds up offsets in the fixed order in which FVF elements are stored, so the order of the blocks
// below matters. XYZ | NORMAL | DIFFUSE with one 2-float set gives normal at 12, diffuse at 24,
// texture at 28 and size 36. `*out` is written only on success.
bool DecodeFvf(DWORD fvf, VertexLayout* out) {
  VertexLayout layout;
  layout.fvf = fvf;
  UINT offset = 0;
  // The whole position field is compared, so formats with blend weights match neither case and are
  // rejected.
  const DWORD position = fvf & D3DFVF_POSITION_MASK;
  if (position == D3DFVF_XYZ) {
    offset = 12;
  } else if (position == D3DFVF_XYZRHW) {
    offset = 16;
    layout.pretransformed = true;
  } else {
    return false;
  }
  if (fvf & D3DFVF_NORMAL) {
    if (layout.pretransformed) return false;
    layout.normal = static_cast<int>(offset);
    offset += 12;
  }
  // The point size is not kept in the layout, but its four bytes must be counted or each later
  // offset would be wrong.
  if (fvf & D3DFVF_PSIZE) offset += 4;
  if (fvf & D3DFVF_DIFFUSE) {
    layout.diffuse = static_cast<int>(offset);
    offset += 4;
  }
  if (fvf & D3DFVF_SPECULAR) {
    layout.specular = static_cast<int>(offset);
    offset += 4;
  }
  layout.texSets = (fvf & D3DFVF_TEXCOUNT_MASK) >> D3DFVF_TEXCOUNT_SHIFT;
  // This must come before the loop, which uses the set number to index the layout arrays and to
  // form the shift.
  if (layout.texSets > kMaxTexCoordSets) return false;
  for (UINT i = 0; i < layout.texSets; ++i) {
    // Size code per set: 0 = 2 floats, 1 = 3, 2 = 4, 3 = 1.
    static constexpr int kFloats[4] = {2, 3, 4, 1};
    // Each set has two bits starting at bit 16, so set 1 reads bits 18 and 19. A code of 3 there
    // means one float and adds 4 bytes.
    const int floats = kFloats[(fvf >> (16 + 2 * i)) & 3];
    layout.texOffset[i] = static_cast<int>(offset);
    layout.texFloats[i] = floats;
    offset += 4 * floats;
  }
  layout.size = offset;
  *out = layout;
  return true;
}

// Fills only what the draw will need: the early returns leave the matrices unset for
// pre-transformed vertices and the lighting fields unset for unlit ones. Readers must therefore
// check layout.pretransformed and lighting before touching those fields.
void DeriveVertexState(const DeviceState& state, const VertexLayout& layout, UINT stride,
                       bool specularUsed, unsigned texSlotCount, const int* texSlotSets,
                       VertexState* out) {
  VertexState& s = *out;
  const auto& rs = state.renderStates;
  s.layout = layout;
  s.stride = stride;
  s.specularOut = specularUsed;
  s.texSlots = texSlotCount;
  for (unsigned k = 0; k < texSlotCount; ++k) {
    const int set = texSlotSets[k];
    // A slot naming a set that the vertex does not carry gets -1, which the vertex loops turn into
    // coordinates (0, 0) instead of reading past the vertex.
    s.texSource[k] = set >= 0 && static_cast<UINT>(set) < layout.texSets ? set : -1;
  }
  // The colours take the first kTexCoordSlot floats and each texture slot adds two. The four
  // position floats are not part of this count.
  s.varyings = kTexCoordSlot + 2 * texSlotCount;
  if (layout.pretransformed) {
    s.lighting = false;
    return;
  }
  s.worldView = MultiplyMatrices(state.world, state.view);
  s.worldViewProj = MultiplyMatrices(s.worldView, state.projection);
  s.lighting = rs[D3DRS_LIGHTING] != FALSE;
  if (!s.lighting) return;
  NormalMatrix(s.worldView, s.normalMatrix);
  s.normalizeNormals = rs[D3DRS_NORMALIZENORMALS] != FALSE;
  s.material = state.material;
  const D3DCOLORVALUE ambient = ColorValue(rs[D3DRS_AMBIENT]);
  s.globalAmbient[0] = ambient.r;
  s.globalAmbient[1] = ambient.g;
  s.globalAmbient[2] = ambient.b;
  // A colour source falls back to the material while COLORVERTEX is off or the vertex lacks
  // the colour it names.
  const bool colorVertex = rs[D3DRS_COLORVERTEX] != FALSE;
  // For example, a diffuse source of D3DMCS_COLOR1 on a vertex without a diffuse colour becomes
  // D3DMCS_MATERIAL. The loops can then select a source without checking the layout again.
  auto source = [&](DWORD value) -> DWORD {
    if (!colorVertex) return D3DMCS_MATERIAL;
    if (value == D3DMCS_COLOR1 && layout.diffuse >= 0) return D3DMCS_COLOR1;
    if (value == D3DMCS_COLOR2 && layout.specular >= 0) return D3DMCS_COLOR2;
    return D3DMCS_MATERIAL;
  };
  s.ambientSource = source(rs[D3DRS_AMBIENTMATERIALSOURCE]);
  s.diffuseSource = source(rs[D3DRS_DIFFUSEMATERIALSOURCE]);
  s.specularSource = source(rs[D3DRS_SPECULARMATERIALSOURCE]);
  s.emissiveSource = source(rs[D3DRS_EMISSIVEMATERIALSOURCE]);

  s.lightCount = 0;
  for (const auto& [index, slot] : state.lights) {
    // Enabled lights past kMaxActiveLights are dropped, so the iteration order of state.lights
    // decides which ones count.
    if (!slot.enabled || s.lightCount == kMaxActiveLights) continue;
    const D3DLIGHT9& l = slot.light;
    CameraLight& c = s.lights[s.lightCount++];
    c.type = l.Type;
    c.diffuse = l.Diffuse;
    c.specular = l.Specular;
    c.ambient = l.Ambient;
    c.range = l.Range;
    c.falloff = l.Falloff;
    c.att0 = l.Attenuation0;
    c.att1 = l.Attenuation1;
    c.att2 = l.Attenuation2;
    const Vec3 direction =
        TransformDirection({l.Direction.x, l.Direction.y, l.Direction.z}, state.view);
    // Lights are moved to camera space once per draw, because vertex positions and normals are lit
    // there and the eye is simply the origin.
    c.position = TransformPoint({l.Position.x, l.Position.y, l.Position.z}, state.view);
    const Vec3 unit = Normalize(direction);
    c.toLight = {-unit.x, -unit.y, -unit.z};
    // The spot axis is stored reversed, pointing back towards the light like the per-vertex
    // toLight vector, so their dot product is 1 at the centre of the cone.
    c.spotAxis = c.toLight;
    // Theta and Phi are full cone angles. Keeping the cosines of their halves lets the loop
    // compare them with a dot product and avoid an arccosine per vertex.
    c.cosHalfTheta = std::cos(l.Theta / 2.0f);
    c.cosHalfPhi = std::cos(l.Phi / 2.0f);
  }
}

// The reference path, one vertex at a time. `litIn` supplies colours kept from earlier and skips
// lighting; `litOut`, when given, receives the colours computed here and is left untouched if
// `litIn` was used or lighting is off. Both hold kLitColorFloats per vertex, indexed from the
// first vertex of this call.
void ProcessVerticesGeneral(const VertexState& s, const std::uint8_t* vertices, std::size_t count,
                            float* out, const float* litIn, float* litOut) {
  // The lit block is copied whole to the start of the varyings, so it must end exactly where the
  // texture coordinates begin.
  static_assert(kLitColorFloats == kTexCoordSlot);
  const VertexLayout& layout = s.layout;
  const unsigned outFloats = VertexOutputFloats(s.varyings);
  const D3DCOLORVALUE white{1.0f, 1.0f, 1.0f, 1.0f};
  const D3DCOLORVALUE black{0.0f, 0.0f, 0.0f, 0.0f};
  for (std::size_t i = 0; i < count; ++i, vertices += s.stride, out += outFloats) {
    float* v = out + 4;
    if (layout.pretransformed) {
      // Pre-transformed vertices already hold x, y, z and rhw, which pass through unchanged.
      std::memcpy(out, vertices, 16);
    } else {
      const Vec3 p = ReadVec3(vertices);
      const D3DMATRIX& m = s.worldViewProj;
      out[0] = p.x * m._11 + p.y * m._21 + p.z * m._31 + m._41;
      out[1] = p.x * m._12 + p.y * m._22 + p.z * m._32 + m._42;
      out[2] = p.x * m._13 + p.y * m._23 + p.z * m._33 + m._43;
      out[3] = p.x * m._14 + p.y * m._24 + p.z * m._34 + m._44;
    }
    if (s.lighting && litIn != nullptr) {
      std::memcpy(v, litIn + i * kLitColorFloats, kLitColorFloats * sizeof(float));
    } else {
      // These defaults stand for colours the vertex lacks: opaque white for diffuse, and black
      // with zero alpha for specular.
      D3DCOLORVALUE color1 = white, color2 = black;
      if (layout.diffuse >= 0) {
        D3DCOLOR c;
        std::memcpy(&c, vertices + layout.diffuse, 4);
        color1 = ColorValue(c);
      }
      if (layout.specular >= 0) {
        D3DCOLOR c;
        std::memcpy(&c, vertices + layout.specular, 4);
        color2 = ColorValue(c);
      }
      if (!s.lighting) {
        v[0] = color1.r, v[1] = color1.g, v[2] = color1.b, v[3] = color1.a;
        v[4] = color2.r, v[5] = color2.g, v[6] = color2.b, v[7] = color2.a;
      } else {
        const D3DMATERIAL9& mat = s.material;
        const D3DCOLORVALUE& ca = Source(s.ambientSource, mat.Ambient, color1, color2);
        const D3DCOLORVALUE& cd = Source(s.diffuseSource, mat.Diffuse, color1, color2);
        const D3DCOLORVALUE& cs = Source(s.specularSource, mat.Specular, color1, color2);
        const D3DCOLORVALUE& ce = Source(s.emissiveSource, mat.Emissive, color1, color2);
        const Vec3 position = TransformPoint(ReadVec3(vertices), s.worldView);
        const bool hasNormal = layout.normal >= 0;
        Vec3 n{0.0f, 0.0f, 0.0f};
        if (hasNormal) {
          const Vec3 raw = ReadVec3(vertices + layout.normal);
          const float(&nm)[3][3] = s.normalMatrix;
          n = {raw.x * nm[0][0] + raw.y * nm[1][0] + raw.z * nm[2][0],
               raw.x * nm[0][1] + raw.y * nm[1][1] + raw.z * nm[2][1],
               raw.x * nm[0][2] + raw.y * nm[1][2] + raw.z * nm[2][2]};
          // Without this step a scaling world matrix changes the length of the normals, and with
          // it the brightness.
          if (s.normalizeNormals) n = Normalize(n);
        }
        const Vec3 toEye = Normalize({-position.x, -position.y, -position.z});
        float amb[3] = {s.globalAmbient[0], s.globalAmbient[1], s.globalAmbient[2]};
        float dif[3] = {0, 0, 0}, spe[3] = {0, 0, 0};
        for (unsigned li = 0; li < s.lightCount; ++li) {
          const CameraLight& l = s.lights[li];
          Vec3 toLight;
          float scale = 1.0f;
          if (l.type == D3DLIGHT_DIRECTIONAL) {
            toLight = l.toLight;
          } else {
            const Vec3 d = Sub(l.position, position);
            const float distance = std::sqrt(Dot(d, d));
            // Skips the whole light, its ambient part included, once the vertex is beyond the
            // range.
            if (distance > l.range) continue;
            // A light exactly at the vertex has no direction. The zero vector avoids 0/0, and N.L
            // is then 0, so only the light's ambient part is added.
            toLight = distance > 0.0f ? Vec3{d.x / distance, d.y / distance, d.z / distance}
                                      : Vec3{0.0f, 0.0f, 0.0f};
            // With att0 = 1, att1 = 0 and att2 = 0.25, a distance of 2 gives 1 / (1 + 0 + 1) =
            // 0.5.
            scale = 1.0f / (l.att0 + l.att1 * distance + l.att2 * distance * distance);
            if (l.type == D3DLIGHT_SPOT) {
              const float rho = Dot(l.spotAxis, toLight);
              // Outside the outer cone there is no light, inside the inner cone it is full, and
              // between them it fades. With cosines 0.5 (outer) and 0.9 (inner), rho = 0.7 and
              // falloff 1 give a factor of 0.5. When both cones are equal the fade is never
              // reached, so its divisor cannot be zero there.
              if (rho <= l.cosHalfPhi) {
                scale = 0.0f;
              } else if (!(rho > l.cosHalfTheta)) {
                scale *=
                    std::pow((rho - l.cosHalfPhi) / (l.cosHalfTheta - l.cosHalfPhi), l.falloff);
              }
            }
          }
          // Ambient light is added before the facing test, so surfaces turned away from the light
          // still receive it.
          amb[0] += scale * l.ambient.r;
          amb[1] += scale * l.ambient.g;
          amb[2] += scale * l.ambient.b;
          const float nDotL = Dot(n, toLight);
          // Skips diffuse and specular together for surfaces facing away, and for a NaN dot
          // product as well.
          if (!(nDotL > 0.0f)) continue;
          const float kd = nDotL * scale;
          dif[0] += kd * l.diffuse.r;
          dif[1] += kd * l.diffuse.g;
          dif[2] += kd * l.diffuse.b;
          if (s.specularOut) {
            // The highlight uses the half vector between the eye and light directions. The test
            // below keeps zero and negative bases out of std::pow.
            const float nDotH = Dot(n, Normalize(Add(toEye, toLight)));
            if (nDotH > 0.0f) {
              const float ks = std::pow(nDotH, mat.Power) * scale;
              spe[0] += ks * l.specular.r;
              spe[1] += ks * l.specular.g;
              spe[2] += ks * l.specular.b;
            }
          }
        }
        v[0] = Saturate(ce.r + ca.r * amb[0] + cd.r * dif[0]);
        v[1] = Saturate(ce.g + ca.g * amb[1] + cd.g * dif[1]);
        v[2] = Saturate(ce.b + ca.b * amb[2] + cd.b * dif[2]);
        // Alpha comes from the diffuse source alone; lights do not affect it.
        v[3] = Saturate(cd.a);
        v[4] = Saturate(cs.r * spe[0]);
        v[5] = Saturate(cs.g * spe[1]);
        v[6] = Saturate(cs.b * spe[2]);
        v[7] = Saturate(cs.a);
        if (litOut != nullptr)
          std::memcpy(litOut + i * kLitColorFloats, v, kLitColorFloats * sizeof(float));
      }
    }
    for (unsigned k = 0; k < s.texSlots; ++k) {
      const int set = s.texSource[k];
      float uv[2] = {0.0f, 0.0f};
      if (set >= 0) {
        const int floats = layout.texFloats[set];
        // A one-float set fills only u and leaves v at 0. For sets of three or four floats, the
        // extra ones are not output.
        std::memcpy(uv, vertices + layout.texOffset[set], floats >= 2 ? 8 : 4);
      }
      v[kTexCoordSlot + 2 * k] = uv[0];
      v[kTexCoordSlot + 2 * k + 1] = uv[1];
    }
  }
}

namespace {

// These choices are template parameters, so each combination compiles to a loop with its branches
// already resolved.
enum class Position { kTransform, kCopy };
enum class Colors { kCopyLit, kConvert };
enum class TexCoords { kNone, kOnePair, kTable };

// Where texture slot k's two output floats come from: `bytes` (0, 4 or 8) at `offset` in the
// vertex; what is not copied is zero.
struct TexCopy {
  int offset = 0;
  unsigned bytes = 0;
};

// ColorValue on four lanes: the channels reach the division as the same exact integers, and
// the division rounds as the scalar one does.
__m128 ColorValue4(const std::uint8_t* p) {
  std::int32_t bits;
  std::memcpy(&bits, p, 4);
  const __m128i zero = _mm_setzero_si128();
  // Unpacking against zero twice widens each byte without its sign, so 0xFF becomes 255 and not
  // -1.
  __m128i c = _mm_unpacklo_epi8(_mm_cvtsi32_si128(bits), zero);
  c = _mm_unpacklo_epi16(c, zero);                    // b, g, r, a
  c = _mm_shuffle_epi32(c, _MM_SHUFFLE(3, 0, 1, 2));  // r, g, b, a
  return _mm_div_ps(_mm_cvtepi32_ps(c), _mm_set1_ps(255.0f));
}

// The general loop without its per-vertex decisions, for every state but lighting computed
// here. Lane j of the position is ((x m1j + y m2j) + z m3j) + m4j, the scalar expression's
// operations in its order, so the floats are the same.
template <Position kPosition, Colors kColors, TexCoords kTex>
void ProcessVerticesFast(const VertexState& s, const std::uint8_t* vertices, std::size_t count,
                         float* out, const float* litIn) {
  const VertexLayout& layout = s.layout;
  const std::size_t stride = s.stride;
  const unsigned outFloats = VertexOutputFloats(s.varyings);
  const D3DMATRIX& m = s.worldViewProj;
  const __m128 row0 = _mm_loadu_ps(m.m[0]), row1 = _mm_loadu_ps(m.m[1]);
  const __m128 row2 = _mm_loadu_ps(m.m[2]), row3 = _mm_loadu_ps(m.m[3]);
  const int diffuse = layout.diffuse, specular = layout.specular;
  const __m128 white = _mm_set1_ps(1.0f), black = _mm_setzero_ps();
  // Slots without a source keep the defaults, zero bytes, and so produce (0, 0). texSlots must not
  // exceed kMaxTextureStages.
  TexCopy tex[kMaxTextureStages];
  for (unsigned k = 0; k < s.texSlots; ++k) {
    const int set = s.texSource[k];
    if (set < 0) continue;
    tex[k].offset = layout.texOffset[set];
    tex[k].bytes = layout.texFloats[set] >= 2 ? 8 : 4;
  }
  // Used only by the kOnePair loop, which is chosen when slot 0 has a source with at least two
  // floats.
  const int pairOffset = tex[0].offset;
  for (std::size_t i = 0; i < count; ++i, vertices += stride, out += outFloats) {
    if constexpr (kPosition == Position::kCopy) {
      std::memcpy(out, vertices, 16);
    } else {
      float p[3];
      std::memcpy(p, vertices, sizeof p);
      __m128 r = _mm_mul_ps(_mm_set1_ps(p[0]), row0);
      r = _mm_add_ps(r, _mm_mul_ps(_mm_set1_ps(p[1]), row1));
      r = _mm_add_ps(r, _mm_mul_ps(_mm_set1_ps(p[2]), row2));
      // The input w is taken as 1, so the last row is added without a multiplication.
      _mm_storeu_ps(out, _mm_add_ps(r, row3));
    }
    float* v = out + 4;
    if constexpr (kColors == Colors::kCopyLit) {
      const float* lit = litIn + i * kLitColorFloats;
      _mm_storeu_ps(v, _mm_loadu_ps(lit));
      _mm_storeu_ps(v + 4, _mm_loadu_ps(lit + 4));
    } else {
      _mm_storeu_ps(v, diffuse >= 0 ? ColorValue4(vertices + diffuse) : white);
      _mm_storeu_ps(v + 4, specular >= 0 ? ColorValue4(vertices + specular) : black);
    }
    float* uv = v + kTexCoordSlot;
    if constexpr (kTex == TexCoords::kOnePair) {
      std::memcpy(uv, vertices + pairOffset, 8);
    } else if constexpr (kTex == TexCoords::kTable) {
      for (unsigned k = 0; k < s.texSlots; ++k, uv += 2) {
        const TexCopy& t = tex[k];
        if (t.bytes == 8) {
          std::memcpy(uv, vertices + t.offset, 8);
        } else {
          uv[0] = 0.0f;
          uv[1] = 0.0f;
          if (t.bytes == 4) std::memcpy(uv, vertices + t.offset, 4);
        }
      }
    }
  }
}

// Picks the texture loop for the draw. The direct 8-byte copy needs exactly one slot with at least
// two floats; one slot fed by a one-float set, or by no set, goes through the table.
template <Position kPosition, Colors kColors>
void ProcessVerticesFast(const VertexState& s, const std::uint8_t* vertices, std::size_t count,
                         float* out, const float* litIn) {
  const int set = s.texSlots == 1 ? s.texSource[0] : -1;
  if (s.texSlots == 0)
    ProcessVerticesFast<kPosition, kColors, TexCoords::kNone>(s, vertices, count, out, litIn);
  else if (set >= 0 && s.layout.texFloats[set] >= 2)
    ProcessVerticesFast<kPosition, kColors, TexCoords::kOnePair>(s, vertices, count, out, litIn);
  else
    ProcessVerticesFast<kPosition, kColors, TexCoords::kTable>(s, vertices, count, out, litIn);
}

// Vectors of four vertices, one in each lane, for LightFour.
struct FourLanes {
  __m128 x, y, z;
};

// Each mask lane must be all ones or all zeros, as the SSE comparisons produce; anything else
// would mix the bits of both values.
__m128 Select(__m128 mask, __m128 yes, __m128 no) {
  return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
}
__m128 Dot4(const FourLanes& a, const FourLanes& b) {
  return _mm_add_ps(_mm_add_ps(_mm_mul_ps(a.x, b.x), _mm_mul_ps(a.y, b.y)), _mm_mul_ps(a.z, b.z));
}
FourLanes Normalize4(const FourLanes& v) {
  const __m128 length = _mm_sqrt_ps(Dot4(v, v));
  // A zero-length lane divides 0 by 0 and gets NaN; the mask then clears it to zero, matching
  // Normalize.
  const __m128 positive = _mm_cmpgt_ps(length, _mm_setzero_ps());
  return {_mm_and_ps(positive, _mm_div_ps(v.x, length)),
          _mm_and_ps(positive, _mm_div_ps(v.y, length)),
          _mm_and_ps(positive, _mm_div_ps(v.z, length))};
}
// Saturate: max(v, 0) takes 0 for NaN and -0, as the comparisons do.
__m128 Saturate4(__m128 v) {
  // The operand order matters: _mm_max_ps returns its second operand when either one is NaN, so
  // the zero has to come second.
  return _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(1.0f));
}
// The three floats at `offset` of four vertices `stride` bytes apart, transformed by the rows
// of `m` (a 3x3 block, row r = m[r][0..2]) plus `add`: ((x m0j + y m1j) + z m2j) + add[j].
FourLanes Transform4(const std::uint8_t* v, std::size_t stride, const float (*m)[4],
                     const float* add) {
  float p[4][3];
  // Exactly 12 bytes are read per vertex. A 16-byte load could run past the end of the last vertex
  // in the buffer.
  for (int k = 0; k < 4; ++k) std::memcpy(p[k], v + k * stride, sizeof p[k]);
  const __m128 x = _mm_setr_ps(p[0][0], p[1][0], p[2][0], p[3][0]);
  const __m128 y = _mm_setr_ps(p[0][1], p[1][1], p[2][1], p[3][1]);
  const __m128 z = _mm_setr_ps(p[0][2], p[1][2], p[2][2], p[3][2]);
  __m128 r[3];
  for (int j = 0; j < 3; ++j) {
    r[j] = _mm_add_ps(
        _mm_add_ps(_mm_mul_ps(x, _mm_set1_ps(m[0][j])), _mm_mul_ps(y, _mm_set1_ps(m[1][j]))),
        _mm_mul_ps(z, _mm_set1_ps(m[2][j])));
    // Positions pass the translation row here, while normals pass null and are only rotated and
    // scaled.
    if (add != nullptr) r[j] = _mm_add_ps(r[j], _mm_set1_ps(add[j]));
  }
  return {r[0], r[1], r[2]};
}

// Returns true for a state with no lights, which LightFour handles as emissive plus global
// ambient.
bool LightsAreDirectional(const VertexState& s) {
  for (unsigned li = 0; li < s.lightCount; ++li)
    if (s.lights[li].type != D3DLIGHT_DIRECTIONAL) return false;
  return true;
}

// The general loop's lighting of four consecutive vertices, one in each lane, for states whose
// lights are all directional: lit + k * kLitColorFloats receives vertex k's colours. Every lane
// does the scalar operations in their order (a sum a + b + c as (a + b) + c, the same divisions
// and square roots, std::pow per lane), and where the scalar code skips a light's contribution
// the lane keeps its sum unchanged, so the floats are the same bit for bit.
void LightFour(const VertexState& s, const std::uint8_t* vertices, float* lit) {
  const VertexLayout& layout = s.layout;
  const std::size_t stride = s.stride;
  const D3DMATERIAL9& mat = s.material;
  // The colours in channel-major lanes: c[channel] holds that channel of the four vertices.
  auto colors = [&](int offset, float fill, __m128(&c)[4]) {
    if (offset < 0) {
      for (__m128& v : c) v = _mm_set1_ps(fill);
      return;
    }
    __m128 v0 = ColorValue4(vertices + offset), v1 = ColorValue4(vertices + stride + offset);
    __m128 v2 = ColorValue4(vertices + 2 * stride + offset);
    __m128 v3 = ColorValue4(vertices + 3 * stride + offset);
    // Turns four r, g, b, a vectors into one vector per channel, so each channel can be lit across
    // four vertices at once.
    _MM_TRANSPOSE4_PS(v0, v1, v2, v3);
    c[0] = v0, c[1] = v1, c[2] = v2, c[3] = v3;
  };
  __m128 color1[4], color2[4];
  colors(layout.diffuse, 1.0f, color1);
  colors(layout.specular, 0.0f, color2);
  // Source() per channel: the material's value in every lane, or a vertex colour.
  auto source = [&](DWORD which, const D3DCOLORVALUE& m, __m128(&c)[4]) {
    if (which == D3DMCS_COLOR1) {
      std::copy(color1, color1 + 4, c);
    } else if (which == D3DMCS_COLOR2) {
      std::copy(color2, color2 + 4, c);
    } else {
      c[0] = _mm_set1_ps(m.r), c[1] = _mm_set1_ps(m.g), c[2] = _mm_set1_ps(m.b);
      c[3] = _mm_set1_ps(m.a);
    }
  };
  __m128 ca[4], cd[4], cs[4], ce[4];
  source(s.ambientSource, mat.Ambient, ca);
  source(s.diffuseSource, mat.Diffuse, cd);
  source(s.specularSource, mat.Specular, cs);
  source(s.emissiveSource, mat.Emissive, ce);

  const FourLanes position = Transform4(vertices, stride, s.worldView.m, s.worldView.m[3]);
  FourLanes n{_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
  if (layout.normal >= 0) {
    const float(&nm)[3][3] = s.normalMatrix;
    // Transform4 expects rows of four floats, so the 3x3 matrix is padded; the fourth column is
    // never read.
    const float rows[3][4] = {{nm[0][0], nm[0][1], nm[0][2], 0.0f},
                              {nm[1][0], nm[1][1], nm[1][2], 0.0f},
                              {nm[2][0], nm[2][1], nm[2][2], 0.0f}};
    n = Transform4(vertices + layout.normal, stride, rows, nullptr);
    if (s.normalizeNormals) n = Normalize4(n);
  }
  // Flipping the sign bit matches the scalar unary minus even for zero, where 0 - x would give +0
  // instead of -0.
  const __m128 negZero = _mm_set1_ps(-0.0f);
  const FourLanes toEye =
      Normalize4({_mm_xor_ps(position.x, negZero), _mm_xor_ps(position.y, negZero),
                  _mm_xor_ps(position.z, negZero)});
  __m128 amb[3], dif[3], spe[3];
  for (int c = 0; c < 3; ++c) {
    amb[c] = _mm_set1_ps(s.globalAmbient[c]);
    dif[c] = spe[c] = _mm_setzero_ps();
  }
  const __m128 zero = _mm_setzero_ps();
  for (unsigned li = 0; li < s.lightCount; ++li) {
    const CameraLight& l = s.lights[li];
    const FourLanes toLight{_mm_set1_ps(l.toLight.x), _mm_set1_ps(l.toLight.y),
                            _mm_set1_ps(l.toLight.z)};
    // The scale of a directional light is 1: its products are the values themselves.
    const float ambient[3] = {l.ambient.r, l.ambient.g, l.ambient.b};
    const float diffuse[3] = {l.diffuse.r, l.diffuse.g, l.diffuse.b};
    const float specular[3] = {l.specular.r, l.specular.g, l.specular.b};
    for (int c = 0; c < 3; ++c) amb[c] = _mm_add_ps(amb[c], _mm_set1_ps(ambient[c]));
    const __m128 nDotL = Dot4(n, toLight);
    const __m128 lit1 = _mm_cmpgt_ps(nDotL, zero);
    // If no lane faces the light there is nothing more to add. The ambient part is already in, as
    // in the scalar loop.
    if (_mm_movemask_ps(lit1) == 0) continue;
    for (int c = 0; c < 3; ++c)
      dif[c] = Select(lit1, _mm_add_ps(dif[c], _mm_mul_ps(nDotL, _mm_set1_ps(diffuse[c]))), dif[c]);
    if (!s.specularOut) continue;
    const FourLanes h = Normalize4({_mm_add_ps(toEye.x, toLight.x), _mm_add_ps(toEye.y, toLight.y),
                                    _mm_add_ps(toEye.z, toLight.z)});
    const __m128 nDotH = Dot4(n, h);
    // The facing mask is included because the scalar loop leaves the light before its specular
    // step when N.L is not positive.
    const __m128 shiny = _mm_and_ps(lit1, _mm_cmpgt_ps(nDotH, zero));
    const int which = _mm_movemask_ps(shiny);
    if (which == 0) continue;
    alignas(16) float dots[4], ks[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    _mm_store_ps(dots, nDotH);
    for (int k = 0; k < 4; ++k)
      if (which & (1 << k)) ks[k] = std::pow(dots[k], mat.Power);
    const __m128 k4 = _mm_load_ps(ks);
    for (int c = 0; c < 3; ++c)
      spe[c] = Select(shiny, _mm_add_ps(spe[c], _mm_mul_ps(k4, _mm_set1_ps(specular[c]))), spe[c]);
  }
  __m128 v[kLitColorFloats];
  for (int c = 0; c < 3; ++c) {
    v[c] = Saturate4(
        _mm_add_ps(_mm_add_ps(ce[c], _mm_mul_ps(ca[c], amb[c])), _mm_mul_ps(cd[c], dif[c])));
    v[4 + c] = Saturate4(_mm_mul_ps(cs[c], spe[c]));
  }
  v[3] = Saturate4(cd[3]);
  v[7] = Saturate4(cs[3]);
  // Transposes back from channels to vertices: v[0] to v[3] become the first colours of vertices 0
  // to 3, and v[4] to v[7] their second colours.
  _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
  _MM_TRANSPOSE4_PS(v[4], v[5], v[6], v[7]);
  for (int k = 0; k < 4; ++k) {
    _mm_storeu_ps(lit + k * kLitColorFloats, v[k]);
    _mm_storeu_ps(lit + k * kLitColorFloats + 4, v[4 + k]);
  }
}

// Lit draws without kept colours whose lights are all directional: runs of vertices lit four
// at a time by LightFour (into litOut, or a local block without it) and completed by the copying
// loop, the last count % 4 by the general loop.
void ProcessVerticesLit(const VertexState& s, const std::uint8_t* vertices, std::size_t count,
                        float* out, float* litOut) {
  // Bounds the local block used when the caller does not want the lit colours. It must stay a
  // multiple of 4, because LightFour writes four vertices at a time.
  constexpr std::size_t kRun = 64;
  alignas(16) float local[kRun * kLitColorFloats];
  const unsigned outFloats = VertexOutputFloats(s.varyings);
  std::size_t i = 0;
  while (count - i >= 4) {
    // Rounds the remainder down to a multiple of four. For 70 vertices the runs are 64 and 4, and
    // the last 2 go to the general loop.
    const std::size_t n = std::min(kRun, (count - i) & ~std::size_t{3});
    const std::uint8_t* v = vertices + i * s.stride;
    float* lit = litOut != nullptr ? litOut + i * kLitColorFloats : local;
    for (std::size_t k = 0; k < n; k += 4)
      LightFour(s, v + k * s.stride, lit + k * kLitColorFloats);
    // Each call numbers its vertices from 0, so the vertex, output and lit pointers must all be
    // moved forward to the start of the run.
    ProcessVerticesFast<Position::kTransform, Colors::kCopyLit>(s, v, n, out + i * outFloats, lit);
    i += n;
  }
  if (i < count)
    ProcessVerticesGeneral(s, vertices + i * s.stride, count - i, out + i * outFloats, nullptr,
                           litOut != nullptr ? litOut + i * kLitColorFloats : nullptr);
}

}  // namespace

// Chooses the cheapest loop that gives the general loop's result. `litOut` is filled only when
// this call computes lighting, so callers should not expect it for unlit draws or when they pass
// `litIn`.
void ProcessVertices(const VertexState& s, const std::uint8_t* vertices, std::size_t count,
                     float* out, const float* litIn, float* litOut) {
  // A single point or spot light sends the whole draw to the general loop, since LightFour has no
  // distance, attenuation or cone terms.
  if (s.lighting && litIn == nullptr && !s.layout.pretransformed && LightsAreDirectional(s)) {
    ProcessVerticesLit(s, vertices, count, out, litOut);
    return;
  }
  // DeriveVertexState never lights pre-transformed vertices; a state that does stays general.
  if (s.lighting && (litIn == nullptr || s.layout.pretransformed)) {
    ProcessVerticesGeneral(s, vertices, count, out, litIn, litOut);
  } else if (s.layout.pretransformed) {
    // Reached only with lighting off. The converting loops never read `litIn`, so null is passed.
    ProcessVerticesFast<Position::kCopy, Colors::kConvert>(s, vertices, count, out, nullptr);
  } else if (s.lighting) {
    // Here `litIn` is known to be non-null, because a lit draw without kept colours was handled
    // above.
    ProcessVerticesFast<Position::kTransform, Colors::kCopyLit>(s, vertices, count, out, litIn);
  } else {
    ProcessVerticesFast<Position::kTransform, Colors::kConvert>(s, vertices, count, out, nullptr);
  }
}

}  // namespace softd3d
