// Draw calls and the deferred pipeline: a draw copies what it reads, derives (or reuses) the
// snapshot of the state it runs with and queues; the queue runs at hazards and when full.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <emmintrin.h>

#include "Device.h"
#include "Resources.h"
#include "pipeline/PixelProgram.h"
#include "pipeline/Programmable.h"
#include "pipeline/TileQueue.h"
#include "pipeline/VertexProcessing.h"

namespace softd3d {
namespace {

// Vertices (or indices) that `count` primitives of `type` consume; 0 for types the pipeline
// does not draw.
std::size_t ElementsFor(D3DPRIMITIVETYPE type, UINT count) {
  switch (type) {
    case D3DPT_TRIANGLELIST:
      return static_cast<std::size_t>(count) * 3;
    case D3DPT_TRIANGLESTRIP:
    case D3DPT_TRIANGLEFAN:
      return static_cast<std::size_t>(count) + 2;
    default:
      return 0;
  }
}

bool IsTriangleType(D3DPRIMITIVETYPE type) {
  return type == D3DPT_TRIANGLELIST || type == D3DPT_TRIANGLESTRIP || type == D3DPT_TRIANGLEFAN;
}

void ColorToFloats(D3DCOLOR c, float* out) {
  out[0] = static_cast<float>((c >> 16) & 0xFF) / 255.0f;
  out[1] = static_cast<float>((c >> 8) & 0xFF) / 255.0f;
  out[2] = static_cast<float>(c & 0xFF) / 255.0f;
  out[3] = static_cast<float>(c >> 24) / 255.0f;
}

bool StageReadsSpecular(const DeviceState& state) {
  for (UINT s = 0; s < kMaxTextureStages; ++s) {
    const auto& ts = state.stageStates[s];
    if (ts[D3DTSS_COLOROP] == D3DTOP_DISABLE) break;
    for (D3DTEXTURESTAGESTATETYPE t :
         {D3DTSS_COLORARG1, D3DTSS_COLORARG2, D3DTSS_ALPHAARG1, D3DTSS_ALPHAARG2})
      if ((ts[t] & D3DTA_SELECTMASK) == D3DTA_SPECULAR) return true;
  }
  return false;
}

// Draws with more vertices are never the quads that read in place, and are not checked.
constexpr std::size_t kMaxInPlaceVertices = 8;

// Whether every pixel of `job` samples texture stage `stage` only at the texel with the pixel's
// own coordinates: a few pre-transformed vertices with one rhw whose texture coordinates put
// each vertex exactly where u * width = x + 0.5 and v * height = y + 0.5, on a one-level
// texture filtered by POINT or LINEAR. Coordinates are affine in such a draw, so the relation
// holds at every pixel centre: each samples the texel centre of its own x and y (interpolation
// error stays far below the 1/256-texel rounding of texel coordinates), inside its own tile.
bool SamplesInPlace(const DrawJob& job, const VertexLayout& layout, UINT stride, int texSet,
                    const TextureView& texture, const SamplerDesc& sampler) {
  if (!layout.pretransformed || job.vertexCount == 0 || job.vertexCount > kMaxInPlaceVertices ||
      job.Indexed() || texture.levelCount != 1)
    return false;
  for (DWORD filter : {sampler.minFilter, sampler.magFilter})
    if (filter != D3DTEXF_POINT && filter != D3DTEXF_LINEAR) return false;
  if (texSet < 0 || static_cast<UINT>(texSet) >= layout.texSets ||
      layout.texFloats[static_cast<std::size_t>(texSet)] < 2)
    return false;
  const int offset = layout.texOffset[static_cast<std::size_t>(texSet)];
  const float width = static_cast<float>(texture.levels[0].width);
  const float height = static_cast<float>(texture.levels[0].height);
  constexpr float kTolerance = 1.0f / 1024.0f;  // texels, well inside the 1/512 rounding margin
  float rhw = 0.0f;
  for (std::size_t i = 0; i < job.vertexCount; ++i) {
    float p[4], uv[2];
    std::memcpy(p, job.Vertices() + i * stride, sizeof p);
    std::memcpy(uv, job.Vertices() + i * stride + static_cast<std::size_t>(offset), sizeof uv);
    if (i == 0) rhw = p[3];
    if (!(p[3] > 0.0f) || p[3] != rhw || !std::isfinite(p[0]) || !std::isfinite(p[1])) return false;
    if (!(std::fabs(uv[0] * width - (p[0] + 0.5f)) <= kTolerance) ||
        !(std::fabs(uv[1] * height - (p[1] + 0.5f)) <= kTolerance))
      return false;
  }
  return true;
}

// Copies `count` indices of type `Index` at `src` into `out` as 32-bit values and returns the
// smallest and the largest, in one pass.
template <typename Index>
std::pair<std::uint32_t, std::uint32_t> WidenIndices(const std::uint8_t* src, std::size_t count,
                                                     std::uint32_t* out) {
  Index lo = std::numeric_limits<Index>::max(), hi = 0;
  std::size_t i = 0;
  if constexpr (sizeof(Index) == 2) {
    // Eight at a time; SSE2 compares signed 16-bit lanes, so the values are biased by 0x8000.
    const __m128i bias = _mm_set1_epi16(static_cast<short>(0x8000)), zero = _mm_setzero_si128();
    __m128i low = _mm_set1_epi16(0x7FFF), high = _mm_set1_epi16(static_cast<short>(0x8000));
    for (; i + 8 <= count; i += 8) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
      const __m128i biased = _mm_xor_si128(v, bias);
      low = _mm_min_epi16(low, biased);
      high = _mm_max_epi16(high, biased);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi16(v, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4), _mm_unpackhi_epi16(v, zero));
    }
    alignas(16) std::int16_t lows[8], highs[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lows), low);
    _mm_store_si128(reinterpret_cast<__m128i*>(highs), high);
    for (int k = 0; k < 8 && i > 0; ++k) {
      lo = std::min(lo, static_cast<Index>(lows[k] ^ static_cast<std::int16_t>(0x8000)));
      hi = std::max(hi, static_cast<Index>(highs[k] ^ static_cast<std::int16_t>(0x8000)));
    }
  }
  for (; i < count; ++i) {
    Index v;
    std::memcpy(&v, src + sizeof(Index) * i, sizeof(Index));
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    out[i] = v;
  }
  return {lo, hi};
}

// Gives `job` the `bytes` of `vb` from `offset` (which lies inside the buffer): read in place
// when the buffer is not locked (a caller holding a lock may be writing it) and holds them
// whole, copied otherwise (the last vertex may end before a full stride does). Also records
// where they come from for the lit colour cache; dynamic buffers are rewritten between draws,
// so keeping their lighting would only cost memory.
void TakeVertices(const VertexBuffer& vb, std::size_t offset, std::size_t bytes, DrawJob* job) {
  const std::size_t available = vb.Size() - offset;
  const std::uint64_t stamp = vb.ContentStamp();
  if (stamp != 0 && bytes <= available) {
    job->sourceVertices = vb.Data() + offset;
    job->sourceBuffer = &vb;
  } else {
    job->vertices.assign(vb.Data() + offset, vb.Data() + offset + std::min(available, bytes));
    job->vertices.resize(bytes);
  }
  job->sourceStamp = (vb.Info().usage & D3DUSAGE_DYNAMIC) != 0 ? 0 : stamp;
  job->sourceOffset = offset;
}

}  // namespace

void Device::TileQueueDeleter::operator()(TileQueue* queue) const { delete queue; }

TileQueue& Device::Queue() {
  if (!tileQueue_) tileQueue_.reset(new TileQueue);
  return *tileQueue_;
}

void Device::SetPrograms(std::shared_ptr<const ProgramPair> programs, const float* constants,
                         std::size_t constantCount) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  programs_ = std::move(programs);
  programConstants_.assign(constants, constants + (constants != nullptr ? constantCount : 0));
  ++state_.generation;
}

void Device::DeriveVertexPart(const VertexLayout& layout, UINT stride, unsigned stageCount,
                              DrawState* st) const {
  int texSets[kMaxTextureStages];
  for (UINT s = 0; s < stageCount; ++s)
    texSets[s] = static_cast<int>(state_.stageStates[s][D3DTSS_TEXCOORDINDEX] & 0xFFFF);
  const bool specularUsed =
      state_.renderStates[D3DRS_SPECULARENABLE] != FALSE || StageReadsSpecular(state_);
  DeriveVertexState(state_, layout, stride, specularUsed, programs_ ? 0 : stageCount, texSets,
                    &st->vertex);
  if (programs_) st->vertex.varyings = programs_->varyings;
}

HRESULT Device::DeriveDrawState(DWORD fvf, UINT stride, std::shared_ptr<const DrawState>* out) {
  if (drawState_ && drawStateGeneration_ == state_.generation && drawStateFvf_ == fvf &&
      drawStateStride_ == stride && drawStateEpoch_ == PipelineEpoch()) {
    if (drawStateVertexGeneration_ == state_.vertexGeneration) {
      *out = drawState_;
      return D3D_OK;
    }
    // Only what vertex processing reads changed: the rest of the last state holds.
    VertexLayout layout;
    const bool decoded = DecodeFvf(fvf, &layout);
    if (decoded || programs_) {
      if (!decoded) layout.size = stride;
      const DrawState& last = *drawState_;
      auto st = std::make_shared<DrawState>();
      st->raster = last.raster;
      st->program = last.program;
      st->constants = last.constants;
      st->programs = last.programs;
      st->target = last.target;
      st->depth = last.depth;
      DeriveVertexPart(layout, stride, st->program->Key().stageCount, st.get());
      if (st->vertex.varyings == st->raster.varyings) {
        drawState_ = st;
        drawStateVertexGeneration_ = state_.vertexGeneration;
        *out = std::move(st);
        return D3D_OK;
      }
    }
  }
  if (renderTarget_ == nullptr) return D3DERR_INVALIDCALL;
  if (programs_ && programs_->varyings > kMaxVaryings) return D3DERR_INVALIDCALL;
  VertexLayout layout;
  const bool decoded = DecodeFvf(fvf, &layout);
  if (!programs_ && !decoded) return D3DERR_INVALIDCALL;
  if (!decoded) layout.size = stride;
  if (stride < layout.size || stride == 0) return D3DERR_INVALIDCALL;

  auto st = std::make_shared<DrawState>();
  const auto& rs = state_.renderStates;
  st->target = static_cast<Surface*>(renderTarget_)->Image();
  if (depthStencil_ != nullptr) st->depth = static_cast<Surface*>(depthStencil_)->Image();
  bool copiedTexture = false;

  // Textures as the samplers see them. A texture that is also the target (or depth buffer)
  // is read from a copy taken now, so that no pixel of the draw reads what another writes.
  auto constants = std::make_shared<PixelConstants>();
  PixelConstants& pc = *constants;
  st->constants = constants;
  const UINT samplers = programs_ ? kMaxSamplers : kMaxTextureStages;
  for (UINT s = 0; s < samplers; ++s) {
    Texture* texture = AsTexture(textures_[s]);
    if (texture == nullptr || texture->LevelCount() == 0) continue;
    auto& levels = pc.levelStore[s];
    for (UINT i = 0; i < texture->LevelCount(); ++i) {
      PixelImage image = texture->Level(i);
      if (image.bits == st->target.bits || image.bits == st->depth.bits) {
        if (tileQueue_) tileQueue_->Flush();  // the copy must see queued draws
        auto copy = std::make_shared<PixelStorage>();
        if (!copy->Allocate(image.format, image.width, image.height, image.bytesPerPixel))
          return E_OUTOFMEMORY;
        for (UINT y = 0; y < image.height; ++y)
          std::memcpy(copy->Image().Row(y), image.Row(y),
                      static_cast<std::size_t>(image.width) * image.bytesPerPixel);
        pc.copies.push_back(copy);
        image = copy->Image();
        copiedTexture = true;
      }
      levels.push_back(image);
    }
    pc.textures[s] = TextureView{levels.data(), static_cast<unsigned>(levels.size())};
    const auto& ss = state_.samplerStates[s];
    SamplerDesc& d = pc.samplers[s];
    d.addressU = ss[D3DSAMP_ADDRESSU];
    d.addressV = ss[D3DSAMP_ADDRESSV];
    d.border = ss[D3DSAMP_BORDERCOLOR];
    d.magFilter = ss[D3DSAMP_MAGFILTER];
    d.minFilter = ss[D3DSAMP_MINFILTER];
    d.mipFilter = ss[D3DSAMP_MIPFILTER];
    std::memcpy(&d.lodBias, &ss[D3DSAMP_MIPMAPLODBIAS], sizeof(float));
    d.maxMipLevel = ss[D3DSAMP_MAXMIPLEVEL];
  }
  ColorToFloats(rs[D3DRS_TEXTUREFACTOR], pc.textureFactor);
  ColorToFloats(rs[D3DRS_BLENDFACTOR], pc.blendFactor);
  pc.alphaRef = static_cast<std::uint8_t>(rs[D3DRS_ALPHAREF] & 0xFF);
  pc.stencilRef = static_cast<std::uint8_t>(rs[D3DRS_STENCILREF] & 0xFF);
  pc.stencilMask = static_cast<std::uint8_t>(rs[D3DRS_STENCILMASK] & 0xFF);
  pc.stencilWriteMask = static_cast<std::uint8_t>(rs[D3DRS_STENCILWRITEMASK] & 0xFF);
  pc.programConstants = programConstants_;

  PixelKey key;
  BuildPixelKey(state_, st->target, depthStencil_ != nullptr ? &st->depth : nullptr, pc.textures,
                programs_ != nullptr, programs_ ? programs_->varyings : 0, &key);
  st->program = FindOrDerivePixelProgram(key);
  st->programs = programs_;

  // Vertex processing for the stages that run.
  DeriveVertexPart(layout, stride, key.stageCount, st.get());

  RasterState& r = st->raster;
  r.viewport = ViewportTransform{static_cast<float>(viewport_.X),
                                 static_cast<float>(viewport_.Y),
                                 static_cast<float>(viewport_.Width),
                                 static_cast<float>(viewport_.Height),
                                 viewport_.MinZ,
                                 viewport_.MaxZ};
  UINT maxX = std::min(viewport_.X + viewport_.Width, st->target.width);
  UINT maxY = std::min(viewport_.Y + viewport_.Height, st->target.height);
  // Pixels beyond a smaller depth buffer are not drawn (they have no depth to test).
  if (st->depth.bits != nullptr) {
    maxX = std::min(maxX, st->depth.width);
    maxY = std::min(maxY, st->depth.height);
  }
  r.clipMinX = static_cast<int>(viewport_.X);
  r.clipMinY = static_cast<int>(viewport_.Y);
  r.clipMaxX = static_cast<int>(maxX);
  r.clipMaxY = static_cast<int>(maxY);
  r.cullMode = rs[D3DRS_CULLMODE];
  r.pretransformed = layout.pretransformed && !programs_;
  r.varyings = st->vertex.varyings;
  if (!programs_ && rs[D3DRS_SHADEMODE] == D3DSHADE_FLAT) r.flatMask = 0xFF;

  if (copiedTexture) {
    drawState_.reset();  // the copy belongs to this draw only
  } else {
    drawState_ = st;
    drawStateGeneration_ = state_.generation;
    drawStateVertexGeneration_ = state_.vertexGeneration;
    drawStateFvf_ = fvf;
    drawStateStride_ = stride;
    drawStateEpoch_ = PipelineEpoch();
  }
  *out = std::move(st);
  return D3D_OK;
}

HRESULT Device::SubmitDraw(std::unique_ptr<DrawJob> job, DWORD fvf, UINT stride) {
  std::shared_ptr<const DrawState> st;
  const HRESULT hr = DeriveDrawState(fvf, stride, &st);
  if (FAILED(hr)) return hr;
  TileQueue& queue = Queue();
  // Samplers whose reads stay in place (see TileQueue.h): they neither wait for queued writes
  // to their texture nor make later writes wait.
  unsigned inPlace = 0;
  if (st->raster.pretransformed && job->vertexCount <= kMaxInPlaceVertices && PipelineFastPaths()) {
    VertexLayout layout;
    if (DecodeFvf(fvf, &layout)) {
      const PixelKey& key = st->program->Key();
      for (UINT s = 0; s < key.stageCount; ++s) {
        const TextureView& t = st->constants->textures[s];
        if (t.levelCount == 0) continue;
        const DWORD index = state_.stageStates[s][D3DTSS_TEXCOORDINDEX];
        const int set = static_cast<int>(index & 0xFFFF);
        // Coordinates straight from the vertices only: no generation, no transform.
        const bool fromVertices =
            (index >> 16) == 0 &&
            state_.stageStates[s][D3DTSS_TEXTURETRANSFORMFLAGS] == 0;  // transforms off
        if (!key.stages[s].sampled || (fromVertices && SamplesInPlace(*job, layout, stride, set, t,
                                                                      st->constants->samplers[s])))
          inPlace |= 1u << s;
      }
    }
  }
  // Read-after-write and write-after-read between this draw and queued work on other tiles.
  bool hazard = queue.Reads(st->target.bits) || queue.Reads(st->depth.bits);
  for (UINT s = 0; s < kMaxSamplers && !hazard; ++s) {
    if (inPlace & (1u << s)) continue;
    const TextureView& t = st->constants->textures[s];
    for (unsigned i = 0; i < t.levelCount && !hazard; ++i) hazard = queue.Writes(t.levels[i].bits);
  }
  if (hazard) queue.Submit();

  auto* target = static_cast<Surface*>(renderTarget_);
  queue.NoteObject(target);
  queue.NoteObject(target->Container());
  queue.NoteWritten(st->target.bits);
  if (depthStencil_ != nullptr) {
    queue.NoteObject(static_cast<Surface*>(depthStencil_));
    queue.NoteWritten(st->depth.bits);
  }
  for (UINT s = 0; s < kMaxSamplers; ++s) {
    if (st->constants->textures[s].levelCount == 0) continue;
    Texture* texture = AsTexture(textures_[s]);
    queue.NoteObject(texture);
    for (UINT i = 0; i < texture->LevelCount(); ++i) {
      queue.NoteObject(texture->LevelSurface(i));
      if (!(inPlace & (1u << s))) queue.NoteRead(st->constants->textures[s].levels[i].bits);
    }
  }
  queue.NoteObject(job->sourceBuffer);
  queue.NoteObject(job->indexBuffer);
  job->state = std::move(st);
  queue.QueueDraw(std::move(job));
  if (queue.Full()) queue.Submit();
  return D3D_OK;
}

HRESULT Device::DrawPrimitive(D3DPRIMITIVETYPE PrimitiveType, UINT StartVertex,
                              UINT PrimitiveCount) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!inScene_) return D3DERR_INVALIDCALL;
  if (!IsTriangleType(PrimitiveType)) return E_NOTIMPL;
  if (DrawsAreDiscarded() || PrimitiveCount == 0) return D3D_OK;
  auto* vb = static_cast<VertexBuffer*>(stream0_.buffer);
  if (vb == nullptr || stream0_.stride == 0) return D3DERR_INVALIDCALL;
  VertexLayout layout;
  const bool decoded = DecodeFvf(state_.fvf, &layout);
  const std::size_t count = ElementsFor(PrimitiveType, PrimitiveCount);
  const std::size_t stride = stream0_.stride;
  const std::size_t first = stream0_.offset + static_cast<std::size_t>(StartVertex) * stride;
  const std::size_t bytes = (count - 1) * stride + (decoded ? layout.size : stride);
  if (first + bytes > vb->Size()) return D3DERR_INVALIDCALL;
  try {
    auto job = Queue().NewDrawJob();
    TakeVertices(*vb, first, count * stride, job.get());
    job->vertexCount = count;
    job->type = PrimitiveType;
    job->primitiveCount = PrimitiveCount;
    return SubmitDraw(std::move(job), state_.fvf, stream0_.stride);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT Device::DrawIndexedPrimitive(D3DPRIMITIVETYPE PrimitiveType, INT BaseVertexIndex,
                                     UINT /*MinVertexIndex*/, UINT /*NumVertices*/, UINT startIndex,
                                     UINT primCount) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!inScene_) return D3DERR_INVALIDCALL;
  if (!IsTriangleType(PrimitiveType)) return E_NOTIMPL;
  if (DrawsAreDiscarded() || primCount == 0) return D3D_OK;
  auto* vb = static_cast<VertexBuffer*>(stream0_.buffer);
  auto* ib = static_cast<IndexBuffer*>(indices_);
  if (vb == nullptr || ib == nullptr || stream0_.stride == 0) return D3DERR_INVALIDCALL;
  const std::size_t count = ElementsFor(PrimitiveType, primCount);
  const std::size_t indexSize = ib->IndexSize();
  if ((static_cast<std::size_t>(startIndex) + count) * indexSize > ib->Size())
    return D3DERR_INVALIDCALL;
  try {
    auto job = Queue().NewDrawJob();
    // The vertices the indices really use. MinVertexIndex and NumVertices are hints that a
    // caller can get wrong; the range read is checked against the buffer instead.
    const std::uint8_t* src = ib->Data() + static_cast<std::size_t>(startIndex) * indexSize;
    std::pair<std::uint32_t, std::uint32_t> range;
    // 32-bit indices of a buffer that is not locked are read in place (as vertices are) and
    // rebased as they are read; the range of a static mesh is found once.
    const bool inPlace = indexSize == 4 && ib->ContentStamp() != 0;
    if (inPlace) {
      range = ib->Range(startIndex, static_cast<UINT>(count));
      job->sourceIndices = src;
      job->indexBuffer = ib;
      job->indexBias = range.first;
    } else {
      job->indices.resize(count);
      range = indexSize == 2 ? WidenIndices<std::uint16_t>(src, count, job->indices.data())
                             : WidenIndices<std::uint32_t>(src, count, job->indices.data());
    }
    const auto [lo, hi] = range;
    const std::int64_t firstVertex = static_cast<std::int64_t>(BaseVertexIndex) + lo;
    const std::int64_t lastVertex = static_cast<std::int64_t>(BaseVertexIndex) + hi;
    VertexLayout layout;
    const bool decoded = DecodeFvf(state_.fvf, &layout);
    const std::size_t stride = stream0_.stride;
    const std::size_t needed = decoded ? layout.size : stride;
    if (firstVertex < 0 ||
        stream0_.offset + static_cast<std::size_t>(lastVertex) * stride + needed > vb->Size())
      return D3DERR_INVALIDCALL;
    const std::size_t vertexCount = static_cast<std::size_t>(lastVertex - firstVertex) + 1;
    const std::size_t firstByte = stream0_.offset + static_cast<std::size_t>(firstVertex) * stride;
    TakeVertices(*vb, firstByte, vertexCount * stride, job.get());
    if (lo != 0 && !inPlace)
      for (auto& index : job->indices) index -= lo;
    job->vertexCount = vertexCount;
    job->type = PrimitiveType;
    job->primitiveCount = primCount;
    return SubmitDraw(std::move(job), state_.fvf, stream0_.stride);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT Device::DrawPrimitiveUP(D3DPRIMITIVETYPE PrimitiveType, UINT PrimitiveCount,
                                const void* pVertexStreamZeroData, UINT VertexStreamZeroStride) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (pVertexStreamZeroData == nullptr || VertexStreamZeroStride == 0) return D3DERR_INVALIDCALL;
  if (!inScene_) return D3DERR_INVALIDCALL;
  if (!IsTriangleType(PrimitiveType)) return E_NOTIMPL;
  // Stream 0 is unbound by a user-pointer draw.
  if (stream0_.buffer != nullptr) {
    stream0_.buffer->Release();
    ++state_.generation;
  }
  stream0_ = StreamBinding{};
  if (DrawsAreDiscarded() || PrimitiveCount == 0) return D3D_OK;
  try {
    auto job = Queue().NewDrawJob();
    const std::size_t count = ElementsFor(PrimitiveType, PrimitiveCount);
    const auto* bytes = static_cast<const std::uint8_t*>(pVertexStreamZeroData);
    job->vertices.assign(bytes, bytes + count * VertexStreamZeroStride);
    job->vertexCount = count;
    job->type = PrimitiveType;
    job->primitiveCount = PrimitiveCount;
    return SubmitDraw(std::move(job), state_.fvf, VertexStreamZeroStride);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT Device::DrawIndexedPrimitiveUP(D3DPRIMITIVETYPE PrimitiveType, UINT /*MinVertexIndex*/,
                                       UINT NumVertices, UINT PrimitiveCount,
                                       const void* pIndexData, D3DFORMAT IndexDataFormat,
                                       const void* pVertexStreamZeroData,
                                       UINT VertexStreamZeroStride) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (pIndexData == nullptr || pVertexStreamZeroData == nullptr || VertexStreamZeroStride == 0 ||
      (IndexDataFormat != D3DFMT_INDEX16 && IndexDataFormat != D3DFMT_INDEX32))
    return D3DERR_INVALIDCALL;
  if (!inScene_) return D3DERR_INVALIDCALL;
  if (!IsTriangleType(PrimitiveType)) return E_NOTIMPL;
  if (stream0_.buffer != nullptr || indices_ != nullptr) ++state_.generation;
  if (stream0_.buffer != nullptr) stream0_.buffer->Release();
  stream0_ = StreamBinding{};
  if (indices_ != nullptr) indices_->Release();
  indices_ = nullptr;
  if (DrawsAreDiscarded() || PrimitiveCount == 0) return D3D_OK;
  try {
    auto job = Queue().NewDrawJob();
    const std::size_t count = ElementsFor(PrimitiveType, PrimitiveCount);
    job->indices.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (IndexDataFormat == D3DFMT_INDEX16) {
        std::uint16_t v;
        std::memcpy(&v, static_cast<const std::uint8_t*>(pIndexData) + 2 * i, 2);
        job->indices[i] = v;
      } else {
        std::memcpy(&job->indices[i], static_cast<const std::uint8_t*>(pIndexData) + 4 * i, 4);
      }
    }
    // The caller's vertex array holds NumVertices vertices (from index 0 of the pointer).
    for (std::uint32_t index : job->indices)
      if (index >= NumVertices) return D3DERR_INVALIDCALL;
    const auto* bytes = static_cast<const std::uint8_t*>(pVertexStreamZeroData);
    job->vertices.assign(bytes,
                         bytes + static_cast<std::size_t>(NumVertices) * VertexStreamZeroStride);
    job->vertexCount = NumVertices;
    job->type = PrimitiveType;
    job->primitiveCount = PrimitiveCount;
    return SubmitDraw(std::move(job), state_.fvf, VertexStreamZeroStride);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT Device::QueueClear(Surface* target, Surface* depth, DWORD depthFlags, D3DCOLOR color,
                           float z, DWORD stencil, std::vector<RECT> rects) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  try {
    TileQueue& queue = Queue();
    ClearJob job;
    if (target != nullptr) job.target = target->Image();
    if (depth != nullptr && depthFlags != 0) {
      job.depth = depth->Image();
      job.depthFlags = depthFlags;
    }
    job.color = color;
    job.z = z;
    job.stencil = stencil;
    job.rects = std::move(rects);
    // A queued draw that samples what this clear writes must run first.
    if (queue.Reads(job.target.bits) || queue.Reads(job.depth.bits)) queue.Submit();
    for (Surface* s : {target, depth}) {
      if (s == nullptr) continue;
      queue.NoteObject(s);
      queue.NoteObject(s->Container());
      queue.NoteWritten(s->Image().bits);
    }
    queue.QueueClear(std::move(job));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return D3D_OK;
}

HRESULT Device::QueueCopy(Surface* source, Surface* destination, const RECT& rect) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  try {
    TileQueue& queue = Queue();
    CopyJob job;
    job.source = source->Image();
    job.destination = destination->Image();
    job.rect = rect;
    // The copy reads in place; a queued draw sampling the destination elsewhere runs first.
    if (queue.Reads(job.destination.bits)) queue.Submit();
    for (Surface* s : {source, destination}) {
      queue.NoteObject(s);
      queue.NoteObject(s->Container());
    }
    queue.NoteWritten(job.destination.bits);
    queue.QueueCopy(job);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return D3D_OK;
}

void Device::FlushFor(const void* resource) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (tileQueue_ && !tileQueue_->Empty() && tileQueue_->ReferencesObject(resource))
    tileQueue_->Flush();
}

void Device::ForgetContents(std::uint64_t stamp) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (tileQueue_) tileQueue_->ForgetContents(stamp);
}

void Device::FlushAll() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (tileQueue_) tileQueue_->Flush();
}

}  // namespace softd3d
