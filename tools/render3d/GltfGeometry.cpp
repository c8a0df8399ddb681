#include "GltfGeometry.h"

#include <algorithm>
#include <cmath>

namespace render3d {

namespace {

using Polygon = std::vector<CutCorner>;

CutCorner Lerp(const CutCorner& a, const CutCorner& b, float t) {
  CutCorner c;
  for (size_t k = 0; k < 3; ++k) c.weight[k] = a.weight[k] + (b.weight[k] - a.weight[k]) * t;
  for (size_t k = 0; k < 2; ++k) c.uv[k] = a.uv[k] + (b.uv[k] - a.uv[k]) * t;
  return c;
}

// The part of a convex polygon on one side of the line uv[axis] = at: keep >= at when `above`.
Polygon Clip(const Polygon& in, size_t axis, float at, bool above) {
  Polygon out;
  for (size_t i = 0; i < in.size(); ++i) {
    const CutCorner& a = in[i];
    const CutCorner& b = in[(i + 1) % in.size()];
    const float da = above ? a.uv[axis] - at : at - a.uv[axis];
    const float db = above ? b.uv[axis] - at : at - b.uv[axis];
    if (da >= 0) out.push_back(a);
    if ((da >= 0) != (db >= 0)) {
      CutCorner c = Lerp(a, b, da / (da - db));
      c.uv[axis] = at;  // exactly on the line, whatever the rounding
      out.push_back(c);
    }
  }
  return out;
}

// The cells of one axis that the range lo..hi touches, as [first, last] cell numbers: whole
// units for REPEAT; below, inside and above 0..1 (-1, 0, 1) for CLAMP_TO_EDGE; one cell for
// mirrored addressing, which needs no cut.
void Cells(Wrap w, float lo, float hi, long* first, long* last) {
  if (w == Wrap::kMirror) {
    *first = *last = 0;
  } else if (w == Wrap::kRepeat) {
    *first = static_cast<long>(std::floor(lo));
    *last = std::max(*first, static_cast<long>(std::ceil(hi)) - 1);
  } else {
    *first = lo < 0 ? -1 : hi > 1 && lo >= 1 ? 1 : 0;
    *last = hi > 1 ? 1 : lo < 0 && hi <= 0 ? -1 : 0;
  }
}

// Cuts `p` to cell `k` of `axis` and moves it into 0..1.
Polygon ToCell(const Polygon& p, size_t axis, Wrap w, long k, bool cut) {
  Polygon out = p;
  if (w == Wrap::kMirror) return out;
  const bool clamp = w == Wrap::kClamp;
  const float lo = clamp ? (k == 1 ? 1.0f : 0.0f) : static_cast<float>(k);
  const float hi = clamp ? (k == -1 ? 0.0f : 1.0f) : static_cast<float>(k + 1);
  if (cut) {
    if (!(clamp && k == -1)) out = Clip(out, axis, lo, true);
    if (!(clamp && k == 1)) out = Clip(out, axis, hi, false);
  }
  for (CutCorner& c : out) {
    if (!clamp) {
      c.uv[axis] -= static_cast<float>(k);
    } else if (k != 0) {
      c.uv[axis] = k < 0 ? 0.0f : 1.0f;
    }
  }
  return out;
}

}  // namespace

bool CutAtWrapLines(const std::array<std::array<float, 2>, 3>& uv, Wrap s, Wrap t,
                    std::vector<CutCorner>* out) {
  long first[2], last[2];
  const Wrap wraps[2] = {s, t};
  for (size_t axis = 0; axis < 2; ++axis) {
    const float lo = std::min({uv[0][axis], uv[1][axis], uv[2][axis]});
    const float hi = std::max({uv[0][axis], uv[1][axis], uv[2][axis]});
    if (!std::isfinite(lo) || !std::isfinite(hi) || std::fabs(lo) > 1e6f || std::fabs(hi) > 1e6f) {
      return false;
    }
    Cells(wraps[axis], lo, hi, &first[axis], &last[axis]);
  }
  if ((last[0] - first[0] + 1) * (last[1] - first[1] + 1) > kMaxWrapCells) return false;
  const Polygon triangle = {{{1, 0, 0}, uv[0]}, {{0, 1, 0}, uv[1]}, {{0, 0, 1}, uv[2]}};
  const bool cutU = last[0] > first[0], cutV = last[1] > first[1];
  for (long i = first[0]; i <= last[0]; ++i) {
    const Polygon column = ToCell(triangle, 0, s, i, cutU);
    if (column.size() < 3) continue;
    for (long j = first[1]; j <= last[1]; ++j) {
      const Polygon piece = ToCell(column, 1, t, j, cutV);
      for (size_t k = 1; k + 1 < piece.size(); ++k) {
        out->push_back(piece[0]);
        out->push_back(piece[k]);
        out->push_back(piece[k + 1]);
      }
    }
  }
  return true;
}

}  // namespace render3d
