// The programmable path: a vertex program and a pixel program, C++ callables compiled into the
// library, take the place of fixed-function vertex processing and the texture stages. Clipping,
// set-up, rasterization, alpha test, depth, stencil and blending stay shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace softd3d {

constexpr unsigned kBatchSize = 8;
// Interpolated values per vertex besides the position. Fixed function uses diffuse (4),
// specular (4) and two per texture stage; programs may use up to this many.
constexpr unsigned kMaxVaryings = 32;

struct VertexProgramArgs {
  const std::uint8_t* vertices;  // first vertex of the batch in stream 0
  unsigned stride;               // bytes between vertices
  std::size_t count;             // vertices in the batch
  const float* constants;        // the constant block given with the programs
  std::size_t constantCount;
  // Per vertex: clip-space x, y, z, w followed by `varyings` floats; `outStride` floats apart.
  float* out;
  unsigned outStride;
};

// Samples bound texture `sampler` (its stage's sampler states apply) at 8 coordinates; lanes
// outside `mask` are left unspecified.
class ProgramSampler {
 public:
  virtual void Sample(unsigned sampler, const float* u, const float* v, unsigned mask,
                      float (*rgba)[kBatchSize]) const = 0;

 protected:
  ~ProgramSampler() = default;
};

struct PixelProgramArgs {
  // varyings[k][lane]: perspective-correct values of the batch's pixels.
  const float (*varyings)[kBatchSize];
  unsigned mask;  // lanes covered
  int x, y;       // pixel of lane 0; lane i is (x + i, y)
  const float* constants;
  std::size_t constantCount;
  const ProgramSampler* samplers;
  float (*color)[kBatchSize];  // out: r, g, b, a per lane
};

struct ProgramPair {
  unsigned varyings = 0;  // at most kMaxVaryings
  std::function<void(const VertexProgramArgs&)> vertex;
  std::function<void(const PixelProgramArgs&)> pixel;
};

}  // namespace softd3d
