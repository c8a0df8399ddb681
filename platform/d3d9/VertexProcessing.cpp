/*
 * Decodes fixed-function vertex formats and turns raw vertices into float records for set-up: four
 * position floats, eight colour floats, then two floats per texture slot. The layout from
 * DecodeFvf goes into DeriveVertexState, which folds the device state into a VertexState;
 * ProcessVertices reads that state and picks a loop. The general loop computes lighting, while the
 * templated SSE2 loops handle states that need none computed. Both kinds must produce identical
 * floats, so their arithmetic has to change together. Lit colours saved through litOut can be
 * handed back as litIn to skip the lighting of the same vertices.
 */
#include "VertexProcessing.h"

#include <emmintrin.h>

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
  // The negated comparison also catches a NaN length, which then gives the zero vector.
  if (!(length > 0.0f)) return {0.0f, 0.0f, 0.0f};
  return {v.x / length, v.y / length, v.z / length};
}

// Vectors are rows, so the translation sits in the fourth row. No w is computed, which suits the
// affine world and view matrices passed here but not a projection.
Vec3 TransformPoint(const Vec3& v, const D3DMATRIX& m) {
  return {v.x * m._11 + v.y * m._21 + v.z * m._31 + m._41,
          v.x * m._12 + v.y * m._22 + v.z * m._32 + m._42,
          v.x * m._13 + v.y * m._23 + v.z * m._33 + m._43};
}

// Leaves out the translation row: moving the camera must not bend a light's direction.
Vec3 TransformDirection(const Vec3& v, const D3DMATRIX& m) {
  return {v.x * m._11 + v.y * m._21 + v.z * m._31, v.x * m._12 + v.y * m._22 + v.z * m._32,
          v.x * m._13 + v.y * m._23 + v.z * m._33};
}

// Copies through memcpy because a vertex stride or offset need not keep floats aligned.
Vec3 ReadVec3(const std::uint8_t* p) {
  float f[3];
  std::memcpy(f, p, sizeof f);
  return {f[0], f[1], f[2]};
}

// Alpha is the top byte: 0x80FF0000 gives r = 1, g = b = 0 and a = 128/255, about 0.502.
D3DCOLORVALUE ColorValue(D3DCOLOR c) {
  return {static_cast<float>((c >> 16) & 0xFF) / 255.0f,
          static_cast<float>((c >> 8) & 0xFF) / 255.0f, static_cast<float>(c & 0xFF) / 255.0f,
          static_cast<float>(c >> 24) / 255.0f};
}

// NaN reads as 0 so that nothing undefined reaches the integer conversions downstream.
float Saturate(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

// Returns a reference to one of its arguments, so they must outlive the result. Values other than
// the two vertex colours select the material.
const D3DCOLORVALUE& Source(DWORD source, const D3DCOLORVALUE& material,
                            const D3DCOLORVALUE& color1, const D3DCOLORVALUE& color2) {
  if (source == D3DMCS_COLOR1) return color1;
  if (source == D3DMCS_COLOR2) return color2;
  return material;
}

}  // namespace

// With row vectors the product applies a first and then b, hence world times view times projection
// below.
D3DMATRIX MultiplyMatrices(const D3DMATRIX& a, const D3DMATRIX& b) {
  D3DMATRIX r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      r.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j] +
                  a.m[i][3] * b.m[3][j];
  return r;
}

// Works in double to limit cancellation in the cofactors. A scale of (2, 1, 1) has cofactors (1,
// 2, 2) on the diagonal and determinant 2, giving (0.5, 1, 1). A singular matrix gives zeros and
// false; normals sent through those zeros receive no diffuse or specular light.
bool NormalMatrix(const D3DMATRIX& m, float out[3][3]) {
  // Inverse transpose = cofactor matrix / determinant.
  const double a = m._11, b = m._12, c = m._13, d = m._21, e = m._22, f = m._23, g = m._31,
               h = m._32, i = m._33;
  const double cof[3][3] = {{e * i - f * h, -(d * i - f * g), d * h - e * g},
                            {-(b * i - c * h), a * i - c * g, -(a * h - b * g)},
                            {b * f - c * e, -(a * f - c * d), a * e - b * d}};
  // Expands along the first row, reusing the cofactors already computed.
  const double det = a * cof[0][0] + b * cof[0][1] + c * cof[0][2];
  if (det == 0.0) {
    std::memset(out, 0, sizeof(float) * 9);
    return false;
  }
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) out[r][k] = static_cast<float>(cof[r][k] / det);
  return true;
}

// Walks the components in the order the format fixes, adding up byte offsets. Position, normal,
// diffuse and one two-float texture set put the normal at 12, diffuse at 24, the texture set at 28
// and the size at 36. On failure *out is left untouched.
bool DecodeFvf(DWORD fvf, VertexLayout* out) {
  VertexLayout layout;
  layout.fvf = fvf;
  UINT offset = 0;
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
    // Pre-transformed vertices skip lighting, and the format does not allow them a normal.
    if (layout.pretransformed) return false;
    layout.normal = static_cast<int>(offset);
    offset += 12;
  }
  // The point size is not used, but its four bytes still shift what follows.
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
  // Must come before the loop, which indexes the per-set arrays by this count.
  if (layout.texSets > kMaxTexCoordSets) return false;
  for (UINT i = 0; i < layout.texSets; ++i) {
    // Size code per set: 0 = 2 floats, 1 = 3, 2 = 4, 3 = 1.
    static constexpr int kFloats[4] = {2, 3, 4, 1};
    // Two bits per set, from bit 16 up: set 1 has its code in bits 18 and 19.
    const int floats = kFloats[(fvf >> (16 + 2 * i)) & 3];
    layout.texOffset[i] = static_cast<int>(offset);
    layout.texFloats[i] = floats;
    offset += 4 * floats;
  }
  layout.size = offset;
  *out = layout;
  return true;
}

// The early returns leave the later fields of *out as they were: the matrices for pre-transformed
// vertices, the material and lights when unlit. No output depends on them in those modes, so code
// that starts to use them must fill them first.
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
    // A slot that names no set, or one the vertex lacks, becomes -1, which the loops turn into
    // coordinates (0, 0).
    s.texSource[k] = set >= 0 && static_cast<UINT>(set) < layout.texSets ? set : -1;
  }
  s.varyings = kTexCoordSlot + 2 * texSlotCount;
  if (layout.pretransformed) {
    s.lighting = false;
    return;
  }
  // Kept apart from the full product because lighting works in camera space, before projection.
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
  // Without this fallback a missing diffuse colour would read as white and a missing specular as
  // black, the defaults of the vertex loop, instead of the material's colour.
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
    // Testing the count before the increment below keeps writes inside the light array; enabled
    // lights beyond the limit are ignored.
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
    // Lights are given in world space, so the view matrix alone brings them to the camera space of
    // the vertex positions.
    const Vec3 direction =
        TransformDirection({l.Direction.x, l.Direction.y, l.Direction.z}, state.view);
    c.position = TransformPoint({l.Position.x, l.Position.y, l.Position.z}, state.view);
    const Vec3 unit = Normalize(direction);
    // Points from the surface back to the light: a light shining along (0, -1, 0) gives (0, 1, 0),
    // so its dot product with an upward normal is positive.
    c.toLight = {-unit.x, -unit.y, -unit.z};
    c.spotAxis = c.toLight;
    // Theta and Phi are full cone angles. Storing cosines of their halves lets the loop compare
    // dot products directly, without an arc cosine per vertex.
    c.cosHalfTheta = std::cos(l.Theta / 2.0f);
    c.cosHalfPhi = std::cos(l.Phi / 2.0f);
  }
}

// Accepts lit, unlit and pre-transformed states and sets the reference for the fast loops.
// Vertices advance by the stride and output by the record size, while litIn and litOut are indexed
// from their start. litOut is written just where lighting is computed here.
void ProcessVerticesGeneral(const VertexState& s, const std::uint8_t* vertices, std::size_t count,
                            float* out, const float* litIn, float* litOut) {
  static_assert(kLitColorFloats == kTexCoordSlot);
  const VertexLayout& layout = s.layout;
  const unsigned outFloats = VertexOutputFloats(s.varyings);
  const D3DCOLORVALUE white{1.0f, 1.0f, 1.0f, 1.0f};
  const D3DCOLORVALUE black{0.0f, 0.0f, 0.0f, 0.0f};
  for (std::size_t i = 0; i < count; ++i, vertices += s.stride, out += outFloats) {
    float* v = out + 4;
    if (layout.pretransformed) {
      std::memcpy(out, vertices, 16);
    } else {
      const Vec3 p = ReadVec3(vertices);
      const D3DMATRIX& m = s.worldViewProj;
      // The fast loop repeats these operations in this order; regrouping the sums could change the
      // last bit and make the two paths disagree.
      out[0] = p.x * m._11 + p.y * m._21 + p.z * m._31 + m._41;
      out[1] = p.x * m._12 + p.y * m._22 + p.z * m._32 + m._42;
      out[2] = p.x * m._13 + p.y * m._23 + p.z * m._33 + m._43;
      out[3] = p.x * m._14 + p.y * m._24 + p.z * m._34 + m._44;
    }
    if (s.lighting && litIn != nullptr) {
      std::memcpy(v, litIn + i * kLitColorFloats, kLitColorFloats * sizeof(float));
    } else {
      // Defaults for colours the vertex does not carry.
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
        // A vertex without a normal keeps this zero vector, so lights add ambient to it but no
        // diffuse or specular.
        Vec3 n{0.0f, 0.0f, 0.0f};
        if (hasNormal) {
          const Vec3 raw = ReadVec3(vertices + layout.normal);
          const float(&nm)[3][3] = s.normalMatrix;
          n = {raw.x * nm[0][0] + raw.y * nm[1][0] + raw.z * nm[2][0],
               raw.x * nm[0][1] + raw.y * nm[1][1] + raw.z * nm[2][1],
               raw.x * nm[0][2] + raw.y * nm[1][2] + raw.z * nm[2][2]};
          // Without this step a scaled world matrix changes brightness: doubling the model's size
          // halves the normals and so their dot products.
          if (s.normalizeNormals) n = Normalize(n);
        }
        // The eye is the origin of camera space, so the way to it is the negated position.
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
            // Skips the light's ambient part too, not just diffuse and specular.
            if (distance > l.range) continue;
            // A vertex exactly at the light gets a zero direction instead of 0/0, and hence no
            // diffuse light.
            toLight = distance > 0.0f ? Vec3{d.x / distance, d.y / distance, d.z / distance}
                                      : Vec3{0.0f, 0.0f, 0.0f};
            // Factors 1, 0 and 0.25 at distance 2 give 1 / (1 + 0 + 1) = 0.5.
            scale = 1.0f / (l.att0 + l.att1 * distance + l.att2 * distance * distance);
            if (l.type == D3DLIGHT_SPOT) {
              const float rho = Dot(l.spotAxis, toLight);
              // Outside the outer cone the light gives nothing, ambient included; inside the inner
              // cone it keeps its full scale. Between them it fades: cosines of 0.5 outer and 0.9
              // inner with rho 0.7 and falloff 1 give 0.2 / 0.4 = 0.5. The order of the tests
              // keeps that divisor positive.
              if (rho <= l.cosHalfPhi) {
                scale = 0.0f;
              } else if (!(rho > l.cosHalfTheta)) {
                scale *=
                    std::pow((rho - l.cosHalfPhi) / (l.cosHalfTheta - l.cosHalfPhi), l.falloff);
              }
            }
          }
          // Added before the facing test so that surfaces turned away from the light still receive
          // its ambient part.
          amb[0] += scale * l.ambient.r;
          amb[1] += scale * l.ambient.g;
          amb[2] += scale * l.ambient.b;
          const float nDotL = Dot(n, toLight);
          if (!(nDotL > 0.0f)) continue;
          const float kd = nDotL * scale;
          dif[0] += kd * l.diffuse.r;
          dif[1] += kd * l.diffuse.g;
          dif[2] += kd * l.diffuse.b;
          if (s.specularOut) {
            // The halfway vector between eye and light. If the two are exactly opposite, Normalize
            // returns zero and no highlight is added.
            const float nDotH = Dot(n, Normalize(Add(toEye, toLight)));
            // Needed because a power of 0 would turn a zero dot product into pow(0, 0) = 1, a full
            // highlight.
            if (nDotH > 0.0f) {
              const float ks = std::pow(nDotH, mat.Power) * scale;
              spe[0] += ks * l.specular.r;
              spe[1] += ks * l.specular.g;
              spe[2] += ks * l.specular.b;
            }
          }
        }
        // Sums may exceed 1: emissive 0.1, ambient 0.5 * 0.4 and diffuse 1 * 0.9 add up to 1.2,
        // stored as 1.
        v[0] = Saturate(ce.r + ca.r * amb[0] + cd.r * dif[0]);
        v[1] = Saturate(ce.g + ca.g * amb[1] + cd.g * dif[1]);
        v[2] = Saturate(ce.b + ca.b * amb[2] + cd.b * dif[2]);
        // Alpha comes from the diffuse source alone; lights do not affect it.
        v[3] = Saturate(cd.a);
        // The highlight stays in its own channels and is not added to the diffuse colour here.
        v[4] = Saturate(cs.r * spe[0]);
        v[5] = Saturate(cs.g * spe[1]);
        v[6] = Saturate(cs.b * spe[2]);
        v[7] = Saturate(cs.a);
        // Saved after saturation, in the layout that litIn is copied from.
        if (litOut != nullptr)
          std::memcpy(litOut + i * kLitColorFloats, v, kLitColorFloats * sizeof(float));
      }
    }
    for (unsigned k = 0; k < s.texSlots; ++k) {
      const int set = s.texSource[k];
      float uv[2] = {0.0f, 0.0f};
      if (set >= 0) {
        const int floats = layout.texFloats[set];
        // Sets of three or four floats contribute their first two; a one-float set leaves the
        // second coordinate zero.
        std::memcpy(uv, vertices + layout.texOffset[set], floats >= 2 ? 8 : 4);
      }
      v[kTexCoordSlot + 2 * k] = uv[0];
      v[kTexCoordSlot + 2 * k + 1] = uv[1];
    }
  }
}

namespace {

// The three choices fixed at compile time for a fast loop, so that its body does not test them per
// vertex.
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
  // Interleaving with zero widens bytes to 16 and then 32 bits. 0xFF204060 arrives as 60, 40, 20,
  // FF and leaves the shuffle as 20, 40, 60, FF.
  __m128i c = _mm_unpacklo_epi8(_mm_cvtsi32_si128(bits), zero);
  c = _mm_unpacklo_epi16(c, zero);                    // b, g, r, a
  c = _mm_shuffle_epi32(c, _MM_SHUFFLE(3, 0, 1, 2));  // r, g, b, a
  // A real division: multiplying by a rounded 1/255 could differ from ColorValue in the last bit.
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
  // Resolved once per call; slots without a source keep zero bytes.
  TexCopy tex[kMaxTextureStages];
  for (unsigned k = 0; k < s.texSlots; ++k) {
    const int set = s.texSource[k];
    if (set < 0) continue;
    tex[k].offset = layout.texOffset[set];
    tex[k].bytes = layout.texFloats[set] >= 2 ? 8 : 4;
  }
  const int pairOffset = tex[0].offset;
  for (std::size_t i = 0; i < count; ++i, vertices += stride, out += outFloats) {
    if constexpr (kPosition == Position::kCopy) {
      std::memcpy(out, vertices, 16);
    } else {
      float p[3];
      // Copies exactly 12 bytes; a 16-byte load could run past the end of the buffer at the last
      // vertex.
      std::memcpy(p, vertices, sizeof p);
      __m128 r = _mm_mul_ps(_mm_set1_ps(p[0]), row0);
      r = _mm_add_ps(r, _mm_mul_ps(_mm_set1_ps(p[1]), row1));
      r = _mm_add_ps(r, _mm_mul_ps(_mm_set1_ps(p[2]), row2));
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
          // Zeroed first, so a four-byte copy leaves (u, 0) and a slot without a source leaves (0,
          // 0).
          uv[0] = 0.0f;
          uv[1] = 0.0f;
          if (t.bytes == 4) std::memcpy(uv, vertices + t.offset, 4);
        }
      }
    }
  }
}

// Picks the texture variant. A single slot with a one-float set or no set goes to the table loop,
// since the one-pair loop copies eight bytes unconditionally.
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

}  // namespace

// The output needs room for count records. litIn matters just when lighting is on, and litOut is
// filled when lighting is computed, not when it is copied.
void ProcessVertices(const VertexState& s, const std::uint8_t* vertices, std::size_t count,
                     float* out, const float* litIn, float* litOut) {
  // DeriveVertexState never lights pre-transformed vertices; a state that does stays general.
  if (s.lighting && (litIn == nullptr || s.layout.pretransformed)) {
    ProcessVerticesGeneral(s, vertices, count, out, litIn, litOut);
  } else if (s.layout.pretransformed) {
    ProcessVerticesFast<Position::kCopy, Colors::kConvert>(s, vertices, count, out, nullptr);
  } else if (s.lighting) {
    ProcessVerticesFast<Position::kTransform, Colors::kCopyLit>(s, vertices, count, out, litIn);
  } else {
    ProcessVerticesFast<Position::kTransform, Colors::kConvert>(s, vertices, count, out, nullptr);
  }
}

}  // namespace softd3d
