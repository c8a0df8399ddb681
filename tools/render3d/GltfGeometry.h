// Texture wrap modes on the CPU. The renderer samples every texture with mirrored addressing,
// which is glTF's MIRRORED_REPEAT; for REPEAT and CLAMP_TO_EDGE a triangle is cut at the whole
// texture-coordinate lines it crosses and each piece is moved into 0..1, where mirrored
// addressing draws what the wrap mode asks (REPEAT: the piece shifted by whole repeats;
// CLAMP_TO_EDGE: pieces outside 0..1 pinned to the edge).
#pragma once

#include <array>
#include <vector>

namespace render3d {

enum class Wrap { kRepeat, kMirror, kClamp };

// A corner of a cut piece: its place in the original triangle (barycentric weights of the
// three corners) and its texture coordinates, already moved into 0..1.
struct CutCorner {
  std::array<float, 3> weight;
  std::array<float, 2> uv;
};

// Most cells of the texture grid one triangle may be cut into; beyond it the triangle is drawn
// uncut (mirrored) and the caller says so.
constexpr int kMaxWrapCells = 64;

// Appends the cut pieces of the triangle as triangles, three corners each, in the triangle's
// winding. Returns false, appending nothing, when it would make more than kMaxWrapCells cells.
bool CutAtWrapLines(const std::array<std::array<float, 2>, 3>& uv, Wrap s, Wrap t,
                    std::vector<CutCorner>* out);

}  // namespace render3d
