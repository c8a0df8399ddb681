#include "GltfVertexColors.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "SceneLoader.h"

namespace render3d {

namespace {

// Two colours within this many 1/255 steps in every channel share a texel: adjacent triangles
// of a smooth gradient meet with the same colour along their edge.
constexpr int kTolerance = 3;
// Texels whose centre lies within this many texels of a triangle are sampled by the bilinear
// filter when the triangle is drawn: they get the colour of the triangle's nearest point unless
// another triangle of the layer covers them.
constexpr float kReach = 1.5f;

enum : std::uint8_t { kFree = 0, kRing = 1, kCovered = 2 };

struct Texel {
  std::size_t index;
  bool covered;
  std::array<std::uint8_t, 4> color;
};

struct Layer {
  std::vector<std::uint8_t> color;  // 4 per texel: the multiplier, red, green, blue, alpha
  std::vector<std::uint8_t> state;
};

std::uint8_t Quantize(float v) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255));
}

// The closest point of segment a-b to p, as the weight of b.
float SegmentWeight(const float* a, const float* b, float px, float py) {
  const float dx = b[0] - a[0], dy = b[1] - a[1];
  const float len2 = dx * dx + dy * dy;
  if (!(len2 > 0)) return 0;
  return std::clamp(((px - a[0]) * dx + (py - a[1]) * dy) / len2, 0.0f, 1.0f);
}

// The texels the triangle colours in a w x h texture: those whose centre it covers, and the
// ring within kReach. A triangle too thin to cover a texel centre covers the texel under its
// centroid, so that overlaps of small triangles are still found.
void Rasterize(const ColorTriangle& t, int w, int h, std::vector<Texel>* out) {
  out->clear();
  float p[3][2];
  for (size_t k = 0; k < 3; ++k) {
    p[k][0] = t.uv[k][0] * static_cast<float>(w);
    p[k][1] = t.uv[k][1] * static_cast<float>(h);
  }
  auto colorAt = [&](const float(&wt)[3]) {
    std::array<std::uint8_t, 4> c{};
    for (size_t i = 0; i < 4; ++i) {
      c[i] = Quantize(wt[0] * t.color[0][i] + wt[1] * t.color[1][i] + wt[2] * t.color[2][i]);
    }
    return c;
  };
  const float area =
      (p[1][0] - p[0][0]) * (p[2][1] - p[0][1]) - (p[2][0] - p[0][0]) * (p[1][1] - p[0][1]);
  const int x0 =
      std::max(0, static_cast<int>(std::floor(std::min({p[0][0], p[1][0], p[2][0]}) - kReach)));
  const int x1 =
      std::min(w - 1, static_cast<int>(std::ceil(std::max({p[0][0], p[1][0], p[2][0]}) + kReach)));
  const int y0 =
      std::max(0, static_cast<int>(std::floor(std::min({p[0][1], p[1][1], p[2][1]}) - kReach)));
  const int y1 =
      std::min(h - 1, static_cast<int>(std::ceil(std::max({p[0][1], p[1][1], p[2][1]}) + kReach)));
  bool anyCovered = false;
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      const float cx = static_cast<float>(x) + 0.5f, cy = static_cast<float>(y) + 0.5f;
      const std::size_t index =
          static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
      if (std::fabs(area) > 1e-12f) {
        const float b1 =
            ((cx - p[0][0]) * (p[2][1] - p[0][1]) - (p[2][0] - p[0][0]) * (cy - p[0][1])) / area;
        const float b2 =
            ((p[1][0] - p[0][0]) * (cy - p[0][1]) - (cx - p[0][0]) * (p[1][1] - p[0][1])) / area;
        const float b0 = 1 - b1 - b2;
        if (b0 >= 0 && b1 >= 0 && b2 >= 0) {
          const float wt[3] = {b0, b1, b2};
          out->push_back({index, true, colorAt(wt)});
          anyCovered = true;
          continue;
        }
      }
      // Outside: the nearest point on the three edges.
      float best = 1e30f, bestW[3] = {1, 0, 0};
      for (size_t e = 0; e < 3; ++e) {
        const size_t a = e, b = (e + 1) % 3;
        const float s = SegmentWeight(p[a], p[b], cx, cy);
        const float qx = p[a][0] + s * (p[b][0] - p[a][0]);
        const float qy = p[a][1] + s * (p[b][1] - p[a][1]);
        const float d = (qx - cx) * (qx - cx) + (qy - cy) * (qy - cy);
        if (d < best) {
          best = d;
          bestW[0] = bestW[1] = bestW[2] = 0;
          bestW[a] = 1 - s;
          bestW[b] = s;
        }
      }
      if (best <= kReach * kReach) out->push_back({index, false, colorAt(bestW)});
    }
  }
  if (!anyCovered) {
    const float cx = (p[0][0] + p[1][0] + p[2][0]) / 3, cy = (p[0][1] + p[1][1] + p[2][1]) / 3;
    const std::size_t index = static_cast<std::size_t>(std::clamp(static_cast<int>(cy), 0, h - 1)) *
                                  static_cast<std::size_t>(w) +
                              static_cast<std::size_t>(std::clamp(static_cast<int>(cx), 0, w - 1));
    const float third[3] = {1.0f / 3, 1.0f / 3, 1.0f / 3};
    out->push_back({index, true, colorAt(third)});
  }
}

bool Conflicts(const Layer& layer, const std::vector<Texel>& texels) {
  for (const Texel& t : texels) {
    if (!t.covered || layer.state[t.index] != kCovered) continue;
    for (size_t i = 0; i < 4; ++i) {
      if (std::abs(int{layer.color[4 * t.index + i]} - int{t.color[i]}) > kTolerance) return true;
    }
  }
  return false;
}

void Paint(Layer* layer, const std::vector<Texel>& texels) {
  for (const Texel& t : texels) {
    std::uint8_t& s = layer->state[t.index];
    if (s == kCovered || (s == kRing && !t.covered)) continue;
    s = t.covered ? kCovered : kRing;
    std::copy(t.color.begin(), t.color.end(), layer->color.begin() + 4 * t.index);
  }
}

// The texture resampled to w x h (bilinear, edges clamped), as the renderer's filter sees it.
Image Resampled(const Image& in, int w, int h) {
  if (w == in.width && h == in.height) return in;
  Image out;
  out.source = in.source;
  out.hasAlpha = in.hasAlpha;
  out.width = w;
  out.height = h;
  out.bgra.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  const float sx = static_cast<float>(in.width) / static_cast<float>(w);
  const float sy = static_cast<float>(in.height) / static_cast<float>(h);
  auto at = [&](int x, int y, int c) {
    x = std::clamp(x, 0, in.width - 1);
    y = std::clamp(y, 0, in.height - 1);
    return static_cast<float>(
        in.bgra[(static_cast<std::size_t>(y) * static_cast<std::size_t>(in.width) +
                 static_cast<std::size_t>(x)) *
                    4 +
                static_cast<std::size_t>(c)]);
  };
  for (int y = 0; y < h; ++y) {
    const float fy = (static_cast<float>(y) + 0.5f) * sy - 0.5f;
    const int iy = static_cast<int>(std::floor(fy));
    const float ty = fy - static_cast<float>(iy);
    for (int x = 0; x < w; ++x) {
      const float fx = (static_cast<float>(x) + 0.5f) * sx - 0.5f;
      const int ix = static_cast<int>(std::floor(fx));
      const float tx = fx - static_cast<float>(ix);
      for (int c = 0; c < 4; ++c) {
        const float top = at(ix, iy, c) * (1 - tx) + at(ix + 1, iy, c) * tx;
        const float bottom = at(ix, iy + 1, c) * (1 - tx) + at(ix + 1, iy + 1, c) * tx;
        out.bgra[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                  static_cast<std::size_t>(x)) *
                     4 +
                 static_cast<std::size_t>(c)] =
            static_cast<std::uint8_t>(std::lround(top * (1 - ty) + bottom * ty));
      }
    }
  }
  return out;
}

}  // namespace

ColorBake BakeVertexColors(const Image& texture, AlphaMode mode, float cutoff,
                           const std::vector<ColorTriangle>& triangles, std::size_t budget) {
  const std::size_t limit = std::min(kMaxColorBakeTexels, budget);
  ColorBake bake;
  bake.layerOf.assign(triangles.size(), -1);
  const auto texels = [](int w, int h) {
    return static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  };
  int w = texture.width, h = texture.height;
  if (w <= 0 || h <= 0 || texels(w, h) > limit) return bake;
  while (std::max(w, h) < kMinColorLayerSide && std::max(w, h) * 2 <= kMaxTextureSide &&
         texels(w, h) * 4 <= limit) {
    w *= 2;
    h *= 2;
  }
  const std::size_t maxLayers = std::min<std::size_t>(kMaxColorLayers, limit / texels(w, h));

  std::vector<Layer> layers;
  std::vector<Texel> covered;
  float sum[4] = {0, 0, 0, 0};
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    const ColorTriangle& tri = triangles[t];
    bool inside = true;
    for (const auto& uv : tri.uv) {
      inside = inside && uv[0] >= 0 && uv[0] <= 1 && uv[1] >= 0 && uv[1] <= 1;
    }
    if (!inside) continue;
    for (const Vec4& c : tri.color) {
      for (size_t i = 0; i < 4; ++i) sum[i] += c[i];
    }
    Rasterize(tri, w, h, &covered);
    std::size_t l = 0;
    while (l < layers.size() && Conflicts(layers[l], covered)) ++l;
    if (l == layers.size()) {
      if (layers.size() == maxLayers) continue;
      layers.push_back({std::vector<std::uint8_t>(texels(w, h) * 4, 0),
                        std::vector<std::uint8_t>(texels(w, h), kFree)});
    }
    Paint(&layers[l], covered);
    bake.layerOf[t] = static_cast<int>(l);
  }
  if (layers.empty()) return bake;

  // Texels no triangle of a layer samples keep the texture times the average colour.
  const std::size_t corners =
      3 * static_cast<std::size_t>(std::count_if(bake.layerOf.begin(), bake.layerOf.end(),
                                                 [](int l) { return l >= 0; }));
  std::array<std::uint8_t, 4> average{};
  for (size_t i = 0; i < 4; ++i) average[i] = Quantize(sum[i] / static_cast<float>(corners));
  const Image base = Resampled(texture, w, h);
  for (const Layer& layer : layers) {
    Image out = base;
    for (std::size_t i = 0; i < layer.state.size(); ++i) {
      const std::uint8_t* m = layer.state[i] == kFree ? average.data() : &layer.color[4 * i];
      std::uint8_t* p = &out.bgra[4 * i];
      // The multiplier is red, green, blue; the texels blue, green, red.
      for (size_t c = 0; c < 3; ++c)
        p[c] = static_cast<std::uint8_t>((p[c] * m[2 - c] + 127) / 255);
      p[3] = ModeAlpha((p[3] * m[3] + 127) / 255, mode, cutoff);
    }
    out.hasAlpha = mode != AlphaMode::kOpaque;
    bake.layers.push_back(std::move(out));
  }
  return bake;
}

}  // namespace render3d
