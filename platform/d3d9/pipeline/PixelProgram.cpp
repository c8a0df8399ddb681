// The general pixel routine (every stage in order, for any key), the choice of routine for a
// key, the key itself, the cache of routines and the process-wide switches.
#include "PixelProgram.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "DepthStencil.h"
#include "DeviceState.h"
#include "Formats.h"
#include "ObjectRoutine.h"
#include "OutputMerge.h"
#include "PixelRoutines.h"
#include "Sampling.h"
#include "StageCombiner.h"

namespace softd3d {
namespace {

// Read when a PixelProgram is constructed, not per pixel, so a switch reaches drawing only through
// newly derived routines.
std::atomic<bool> gFastPaths{true};

// Whether the CPU (and the operating system, which must save the 256-bit registers) runs
// AVX2 code.
bool CpuHasAvx2() {
#if SOFTD3D_WIDE_LANES
  // Static initialisers may run before the compiler runtime's own detection.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}
// The setter combines its argument with CpuHasAvx2 again, so this cannot become true on a CPU
// without AVX2.
std::atomic<bool> gWideLanes{CpuHasAvx2()};

// Whether the CPU (and the operating system, which must save the 512-bit and mask registers)
// runs the AVX-512 code of the 16-lane forms.
bool CpuHasAvx512() {
#if SOFTD3D_WIDE_LANES
  __builtin_cpu_init();
  // All four subsets are required because SOFTD3D_AVX512 lets the 16-lane functions use
  // instructions from each of them.
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
#else
  return false;
#endif
}
// May be true while gWideLanes is false; it then has no effect, since the constructor looks at it
// only inside the wide-lane branch.
std::atomic<bool> gAvx512Lanes{CpuHasAvx512()};
std::atomic<std::uint64_t> gEpoch{1};

}  // namespace

namespace pixel {

// The mask only ever loses bits on its way through the tests. Lanes outside it are still
// interpolated, but tests and writes go by the mask.
template <bool kFull>
void Shade(const PixelProgram& program, const ShadeContext& c, int x, int y, unsigned mask) {
  const PixelKey& k = program.Key();
  const DrawState& draw = *c.draw;
  const PixelConstants& pc = *draw.constants;
  if (kFull) mask = kAllLanes;
  Lanes dx, z, w;
  float dy;
  BatchPosition(c, x, y, dx, &dy, z, w);
  // An early test may update depth and stencil before shading, which is right only if no later
  // step drops the pixel. With alpha testing on, a rejected pixel must leave depth alone, so the
  // test waits until after it.
  const bool early = program.EarlyDepthStencil();
  if (early && k.depthFormat != 0) {
    mask = DepthStencil(k, c, x, y, z, mask);
    if (mask == 0) return;
  }
  // Only the first k.varyings entries are filled; the rest stay uninitialised and must not be
  // read.
  Lanes var[kMaxVaryings];
  const std::uint32_t flatMask = draw.raster.flatMask;
  for (unsigned v = 0; v < k.varyings; ++v) InterpolateVarying(c, flatMask, v, dx, dy, w, var[v]);
  Lanes color[4];
  CombineStages(k, c, var, w, x, y, mask, color);
  if (k.alphaTest) {
    // Alpha is compared as a rounded 8-bit value: 0.5 gives 0.5 * 255 + 0.5 = 128, so 128 is what
    // meets alphaRef. Lanes already masked off are compared too, harmlessly, because bits are only
    // cleared.
    for (unsigned i = 0; i < kBatchSize; ++i)
      if (!Compare(k.alphaFunc, ToUnorm8(color[3][i]), pc.alphaRef)) mask &= ~(1u << i);
    if (mask == 0) return;
  }
  if (!early && k.depthFormat != 0) {
    mask = DepthStencil(k, c, x, y, z, mask);
    if (mask == 0) return;
  }
  BlendAndWrite(k, pc, draw.target, x, y, color, mask);
}

// The template body lives in this file, so both forms are instantiated here for users of the
// declaration in PixelRoutines.h.
template void Shade<true>(const PixelProgram&, const ShadeContext&, int, int, unsigned);
template void Shade<false>(const PixelProgram&, const ShadeContext&, int, int, unsigned);

// The rows of the blocks with lanes, one call each, for the states the object routine has no
// form for.
void ShadeBlockRows(const PixelProgram& program, const ShadeContext& c, const CoveredBlock* blocks,
                    int count) {
  for (int b = 0; b < count; ++b) {
    for (int r = 0; r < 8; ++r) {
      // A mask of 0x0F in a block at x = 16 shades pixels 16 to 19 of that row, and an empty row
      // costs no call.
      const unsigned mask = blocks[b].rowMask[r];
      if (mask == kAllLanes) {
        Shade<true>(program, c, blocks[b].x, blocks[b].y + r, mask);
      } else if (mask != 0) {
        Shade<false>(program, c, blocks[b].x, blocks[b].y + r, mask);
      }
    }
  }
}

}  // namespace pixel

using namespace pixel;

// Starts from the general routine and replaces the pointers when a narrower form takes the key. If
// a key satisfied both predicates, the object routine would win because it is assigned last.
PixelProgram::PixelProgram(const PixelKey& key) : key_(key) {
  // Depth and stencil may run first when nothing after shading can reject a pixel.
  early_ = gFastPaths.load(std::memory_order_relaxed) && !key.alphaTest;
  const bool fast = gFastPaths.load(std::memory_order_relaxed);
  // With fast paths off, ShadeFull still passes 0xFF, so the masked form covers the same pixels.
  full_ = fast ? &Shade<true> : &Shade<false>;
  masked_ = &Shade<false>;
  if (fast && IsTexelSelect(key)) {
    full_ = &ShadeTexelSelect<true>;
    masked_ = &ShadeTexelSelect<false>;
  }
  if (fast && IsObjectModulate(key)) {
    full_ = &ShadeObjectModulate<true>;
    masked_ = &ShadeObjectModulate<false>;
    block_ = &ShadeObjectBlock;
#if SOFTD3D_WIDE_LANES
    if (gWideLanes.load(std::memory_order_relaxed)) {
      batch16_ = gAvx512Lanes.load(std::memory_order_relaxed);
      block_ = batch16_ ? &ShadeObjectBlock16 : &ShadeObjectBlock8;
      // Set only for the 8- and 16-lane forms, so CanBatch refuses a routine that has just the
      // 4-lane block form.
      batch_ = true;
    }
#endif
  }
  const StageConfig& st = key.stages[0];
  const bool eightBitTarget = IsUnorm(key.targetFormat);
  // X8R8G8B8 has no alpha channel to get wrong, so for that target the alpha operation need not
  // select the texture.
  texelCopy_ = gFastPaths.load(std::memory_order_relaxed) && !key.programmable &&
               key.stageCount == 1 && st.sampled && !st.needsLambda && Is8Bit(st.textureFormat) &&
               eightBitTarget && st.colorOp == D3DTOP_SELECTARG1 && st.colorArg1 == D3DTA_TEXTURE &&
               !st.resultTemp &&
               ((st.alphaOp == D3DTOP_SELECTARG1 && st.alphaArg1 == D3DTA_TEXTURE) ||
                key.targetFormat == D3DFMT_X8R8G8B8) &&
               !key.specularAdd && !key.alphaTest && !key.depthTest && !key.stencil && !key.blend &&
               key.colorWriteMask == 0xF;
  // Accepts the factors that stay the same over a draw once source alpha is constant. Factors that
  // read the destination or the source colour change per pixel and are refused.
  auto constantFactor = [](std::uint8_t f) {
    return f == D3DBLEND_ZERO || f == D3DBLEND_ONE || f == D3DBLEND_SRCALPHA ||
           f == D3DBLEND_INVSRCALPHA || f == D3DBLEND_BLENDFACTOR || f == D3DBLEND_INVBLENDFACTOR;
  };
  const std::uint8_t alphaArg = st.alphaOp == D3DTOP_SELECTARG1 ? st.alphaArg1 : st.alphaArg2;
  // The alpha argument must equal D3DTA_TFACTOR exactly, so one with a complement or replicate
  // modifier does not qualify.
  spanBlend_ = fast && IsTexelSelect(key) && alphaArg == D3DTA_TFACTOR && key.blend &&
               !key.separateAlpha && key.blendOp == D3DBLENDOP_ADD &&
               constantFactor(key.srcBlend) && constantFactor(key.dstBlend) &&
               IsUnorm(key.targetFormat) && key.colorWriteMask == 0xF;
}

// Settings that a disabled feature makes irrelevant are mostly left at zero, so that states which
// draw alike share one cached routine. The result is built in a local and copied out at the end.
void BuildPixelKey(const DeviceState& state, const PixelImage& target, const PixelImage* depth,
                   const std::array<TextureView, kMaxSamplers>& textures, bool programmable,
                   unsigned programVaryings, PixelKey* out) {
  PixelKey k;
  // The key is hashed and compared as raw bytes, so an unset byte would make equal states miss
  // each other in the cache.
  std::memset(&k, 0, sizeof k);
  const auto& rs = state.renderStates;
  k.targetFormat = target.format;
  // A depth image without memory counts as no depth surface, which also forces the depth and
  // stencil fields below to zero.
  k.depthFormat = depth != nullptr && depth->bits != nullptr ? depth->format : 0;
  k.programmable = programmable;
  if (programmable) {
    k.varyings = static_cast<std::uint8_t>(programVaryings);
  } else {
    unsigned count = 0;
    for (unsigned s = 0; s < kMaxTextureStages; ++s) {
      const auto& ts = state.stageStates[s];
      const std::uint8_t colorOp = static_cast<std::uint8_t>(ts[D3DTSS_COLOROP]);
      if (colorOp == D3DTOP_DISABLE) break;
      // Value initialisation zeroes the pad bytes, which become part of the key's bytes.
      StageConfig st{};
      st.colorOp = colorOp;
      st.alphaOp = static_cast<std::uint8_t>(ts[D3DTSS_ALPHAOP]);
      st.colorArg1 = static_cast<std::uint8_t>(ts[D3DTSS_COLORARG1]);
      st.colorArg2 = static_cast<std::uint8_t>(ts[D3DTSS_COLORARG2]);
      st.alphaArg1 = static_cast<std::uint8_t>(ts[D3DTSS_ALPHAARG1]);
      st.alphaArg2 = static_cast<std::uint8_t>(ts[D3DTSS_ALPHAARG2]);
      st.resultTemp = (ts[D3DTSS_RESULTARG] & D3DTA_SELECTMASK) == D3DTA_TEMP;
      const bool hasTexture = textures[s].levelCount > 0;
      auto isTexture = [](std::uint8_t arg) { return (arg & D3DTA_SELECTMASK) == D3DTA_TEXTURE; };
      // A colour argument naming a missing texture ends the cascade before this stage.
      if (!hasTexture && ((UsesArg1(colorOp) && isTexture(st.colorArg1)) ||
                          (UsesArg2(colorOp) && isTexture(st.colorArg2))))
        break;
      // An alpha argument naming a missing texture reads the diffuse alpha.
      if (!hasTexture) {
        // Only the source selector is replaced; modifiers survive. A complemented texture
        // argument, 0x12, becomes complemented diffuse, 0x10.
        if (isTexture(st.alphaArg1))
          st.alphaArg1 = (st.alphaArg1 & ~D3DTA_SELECTMASK) | D3DTA_DIFFUSE;
        if (isTexture(st.alphaArg2))
          st.alphaArg2 = (st.alphaArg2 & ~D3DTA_SELECTMASK) | D3DTA_DIFFUSE;
      }
      const bool alphaUsed = st.alphaOp != D3DTOP_DISABLE;
      // These operations read the texture's alpha even when no argument names the texture.
      const bool blendsTexture =
          colorOp == D3DTOP_BLENDTEXTUREALPHA || colorOp == D3DTOP_BLENDTEXTUREALPHAPM ||
          (alphaUsed &&
           (st.alphaOp == D3DTOP_BLENDTEXTUREALPHA || st.alphaOp == D3DTOP_BLENDTEXTUREALPHAPM));
      // An argument counts only if its operation reads it: SELECTARG1 of diffuse does not sample
      // merely because argument 2 names the texture.
      st.sampled = hasTexture && (blendsTexture || (UsesArg1(colorOp) && isTexture(st.colorArg1)) ||
                                  (UsesArg2(colorOp) && isTexture(st.colorArg2)) ||
                                  (alphaUsed && UsesArg1(st.alphaOp) && isTexture(st.alphaArg1)) ||
                                  (alphaUsed && UsesArg2(st.alphaOp) && isTexture(st.alphaArg2)));
      if (st.sampled) {
        const auto& ss = state.samplerStates[s];
        const bool mips = ss[D3DSAMP_MIPFILTER] != D3DTEXF_NONE && textures[s].levelCount > 1;
        // The footprint matters only for choosing a mip level or between differing min and mag
        // filters. A mip filter on a single-level texture does not count.
        st.needsLambda = mips || ss[D3DSAMP_MINFILTER] != ss[D3DSAMP_MAGFILTER];
        st.textureFormat = TexelFormatIndex(textures[s].levels[0].format);
      }
      // Looks at all four arguments, even those the operation ignores, so the flags may be set
      // without need but do not miss a use. It runs after the alpha rewrite to see the final
      // sources.
      for (std::uint8_t arg : {st.colorArg1, st.colorArg2, st.alphaArg1, st.alphaArg2}) {
        const unsigned reg = arg & D3DTA_SELECTMASK;
        if (reg == D3DTA_TEMP) k.usesTemp = 1;
        if (reg == D3DTA_TFACTOR || reg == D3DTA_CONSTANT) k.usesFactor = 1;
      }
      if (st.resultTemp) k.usesTemp = 1;
      // This operation takes its weight from the texture factor without any argument naming it.
      if (colorOp == D3DTOP_BLENDFACTORALPHA || st.alphaOp == D3DTOP_BLENDFACTORALPHA)
        k.usesFactor = 1;
      // Stages are never skipped, only cut off by a break, so the index here equals the stage
      // number s.
      k.stages[count++] = st;
    }
    k.stageCount = static_cast<std::uint8_t>(count);
    // Each kept stage adds two varyings, sampled or not, so two stages need four beyond
    // kTexCoordSlot.
    k.varyings = static_cast<std::uint8_t>(kTexCoordSlot + 2 * count);
    k.specularAdd = rs[D3DRS_SPECULARENABLE] != FALSE;
  }
  k.alphaTest = rs[D3DRS_ALPHATESTENABLE] != FALSE;
  k.alphaFunc = static_cast<std::uint8_t>(rs[D3DRS_ALPHAFUNC]);
  // Without this, states differing only in an unused compare function would get separate routines.
  if (!k.alphaTest) k.alphaFunc = 0;
  const bool hasDepth = k.depthFormat != 0;
  k.depthTest = hasDepth && rs[D3DRS_ZENABLE] != D3DZB_FALSE;
  // Direct3D writes no depth while the depth test is off, whatever ZWRITEENABLE says.
  k.depthWrite = k.depthTest && rs[D3DRS_ZWRITEENABLE] != FALSE;
  k.depthFunc = k.depthTest ? static_cast<std::uint8_t>(rs[D3DRS_ZFUNC]) : 0;
  k.stencil = hasDepth && HasStencil(static_cast<D3DFORMAT>(k.depthFormat)) &&
              rs[D3DRS_STENCILENABLE] != FALSE;
  if (k.stencil) {
    k.twoSided = rs[D3DRS_TWOSIDEDSTENCILMODE] != FALSE;
    k.stencilFunc[0] = static_cast<std::uint8_t>(rs[D3DRS_STENCILFUNC]);
    k.stencilFail[0] = static_cast<std::uint8_t>(rs[D3DRS_STENCILFAIL]);
    k.stencilZFail[0] = static_cast<std::uint8_t>(rs[D3DRS_STENCILZFAIL]);
    k.stencilPass[0] = static_cast<std::uint8_t>(rs[D3DRS_STENCILPASS]);
    // Index 1 holds the counter-clockwise states, copied whether or not twoSided is set.
    k.stencilFunc[1] = static_cast<std::uint8_t>(rs[D3DRS_CCW_STENCILFUNC]);
    k.stencilFail[1] = static_cast<std::uint8_t>(rs[D3DRS_CCW_STENCILFAIL]);
    k.stencilZFail[1] = static_cast<std::uint8_t>(rs[D3DRS_CCW_STENCILZFAIL]);
    k.stencilPass[1] = static_cast<std::uint8_t>(rs[D3DRS_CCW_STENCILPASS]);
  }
  k.blend = rs[D3DRS_ALPHABLENDENABLE] != FALSE;
  if (k.blend) {
    k.separateAlpha = rs[D3DRS_SEPARATEALPHABLENDENABLE] != FALSE;
    k.srcBlend = static_cast<std::uint8_t>(rs[D3DRS_SRCBLEND]);
    k.dstBlend = static_cast<std::uint8_t>(rs[D3DRS_DESTBLEND]);
    k.blendOp = static_cast<std::uint8_t>(rs[D3DRS_BLENDOP]);
    if (k.separateAlpha) {
      k.srcBlendAlpha = static_cast<std::uint8_t>(rs[D3DRS_SRCBLENDALPHA]);
      k.dstBlendAlpha = static_cast<std::uint8_t>(rs[D3DRS_DESTBLENDALPHA]);
      k.blendOpAlpha = static_cast<std::uint8_t>(rs[D3DRS_BLENDOPALPHA]);
    }
  }
  // Only the four channel bits matter; higher bits would split the cache.
  k.colorWriteMask = static_cast<std::uint8_t>(rs[D3DRS_COLORWRITEENABLE] & 0xF);
  *out = k;
}

namespace {

// The list keeps the order of use and the map finds entries by key bytes. Both must change
// together, under the mutex.
struct ProgramCache {
  static constexpr std::size_t kCapacity = 256;
  std::mutex mutex;
  // Most recently used first.
  std::list<std::pair<std::string, std::shared_ptr<const PixelProgram>>> order;
  // Storing iterators works because list nodes stay put when others are inserted, moved or erased.
  std::unordered_map<std::string, decltype(order)::iterator> index;
};

ProgramCache& Cache() {
  static ProgramCache cache;
  return cache;
}

}  // namespace

// Callers share ownership, so a routine dropped from the cache lives on while a draw holds it.
// With fast paths off, each call builds a fresh, uncached one.
std::shared_ptr<const PixelProgram> FindOrDerivePixelProgram(const PixelKey& key) {
  if (!gFastPaths.load(std::memory_order_relaxed)) return std::make_shared<PixelProgram>(key);
  ProgramCache& cache = Cache();
  // The explicit length keeps zero bytes, which would otherwise end the string early.
  std::string bytes(reinterpret_cast<const char*>(&key), sizeof key);
  std::lock_guard<std::mutex> lock(cache.mutex);
  const auto it = cache.index.find(bytes);
  if (it != cache.index.end()) {
    // Moves the node to the front without copying it, so the iterator in the index stays valid.
    cache.order.splice(cache.order.begin(), cache.order, it->second);
    return it->second->second;
  }
  // Derived while holding the lock, so two threads asking for the same new key do not both build
  // it.
  auto program = std::make_shared<const PixelProgram>(key);
  // The list takes a copy first, because the next line moves the string into the index.
  cache.order.emplace_front(bytes, program);
  cache.index.emplace(std::move(bytes), cache.order.begin());
  if (cache.order.size() > ProgramCache::kCapacity) {
    // The index entry goes first because its key is read from the list node that pop_back
    // destroys. The newest entry is at the front, so the 257th insertion drops another one.
    cache.index.erase(cache.order.back().first);
    cache.order.pop_back();
  }
  return program;
}

namespace {

// Routines derived before a switch are stale.
void ForgetPrograms() {
  gEpoch.fetch_add(1);
  ProgramCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.index.clear();
  cache.order.clear();
}

}  // namespace

void SetPipelineFastPaths(bool enabled) {
  // Stored before the cache is emptied: the other way round, a routine derived in between would be
  // cached with the old setting.
  gFastPaths.store(enabled);
  ForgetPrograms();
}

// Depends on the draw as well as the key, so it must be asked per draw. With 4-byte floats the
// plane limit is 2147483647 / 12, or 178956970 planes.
bool PixelProgram::CanBatch(const DrawState& draw, std::size_t planeCount) const {
#if SOFTD3D_WIDE_LANES
  if (!batch_) return false;
  const ObjectDraw s(*this, draw);
  // The gathers take 32-bit offsets: into the texture and the surfaces in bytes, into the
  // planes in floats.
  return s.usable && s.offsets32 &&
         planeCount <= static_cast<std::size_t>(INT32_MAX) / (3 * sizeof(float));
#else
  (void)draw;
  (void)planeCount;
  return false;
#endif
}

// Call only after CanBatch accepted this draw: nothing is checked again here, and without a batch
// form it would still enter the 8-lane code.
void PixelProgram::ShadeBatch(const DrawState& draw, const Plane* planes,
                              const PixelBatch& batch) const {
#if SOFTD3D_WIDE_LANES
  const ObjectSetup s(ObjectDraw(*this, draw));
  // Uses the width fixed at construction, so a routine still held after a switch keeps its own
  // form.
  if (batch16_) {
    ShadeObjectPixels16(s, draw, planes, batch);
  } else {
    ShadeObjectPixels8(s, draw, planes, batch);
  }
#else
  (void)draw;
  (void)planes;
  (void)batch;
#endif
}

void SetPipelineWideLanes(bool enabled) {
  gWideLanes.store(enabled && CpuHasAvx2());
  ForgetPrograms();
}

// Independent of the wide-lane switch: enabling this while wide lanes are off takes effect once
// they are turned on.
void SetPipelineAvx512Lanes(bool enabled) {
  gAvx512Lanes.store(enabled && CpuHasAvx512());
  ForgetPrograms();
}

bool PipelineFastPaths() { return gFastPaths.load(std::memory_order_relaxed); }

bool PipelineWideLanes() { return gWideLanes.load(std::memory_order_relaxed); }

// Repeats the constructor's nesting of the two switches, so it reports what newly derived routines
// will use.
bool PipelineAvx512Lanes() {
  return gAvx512Lanes.load(std::memory_order_relaxed) && PipelineWideLanes();
}

std::uint64_t PipelineEpoch() { return gEpoch.load(std::memory_order_relaxed); }

}  // namespace softd3d
