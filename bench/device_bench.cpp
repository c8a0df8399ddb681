// The peer benchmark's workload (shared/peer) rendered through the software device directly:
// a grid of lit, textured, indexed spheres drawn in P jittered passes, each pass copied into a
// texture and blended into a composition target, the composition read back. Prints the
// peer's CSV columns so that the two tables line up row by row.
//   device_bench [--tris LIST] [--passes LIST] [--size LIST] [--config T:P:WxH]...
//                [--threads LIST] [--frames N] [--warmup N] [--tris-per-object N]
#include <d3d9.h>
#include <d3dx9.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "BenchArgs.h"
#include "platform_test.h"

namespace {

// Times multi-pass sphere rendering through Direct3D 9 and prints one CSV row per configuration
// and thread count. main turns the command line into Options, asks Bench for a cached Target per
// picture size and a cached Scene per workload, then calls RenderFrame repeatedly. RenderFrame
// draws the passes, averages them in a composition surface and leaves the pixels in a host buffer,
// which Coverage and Fnv1a reduce to two columns. Scenes and targets are created before the timed
// calls, so their cost stays out of the measurements. Errors end in Die, which exits without
// unwinding the stack, so the Bench destructor does not run then.
[[noreturn]] void Die(const char* what, HRESULT hr = 0) {
  std::fprintf(stderr, "device_bench: %s (0x%08x)\n", what, static_cast<unsigned>(hr));
  std::exit(1);
}

void Check(HRESULT hr, const char* what) {
  if (FAILED(hr)) Die(what, hr);
}

// One requested workload. tris is a wish for the whole scene: the tessellation may give a slightly
// different number, which is kept in Scene::tris.
struct Config {
  int tris;
  int passes;
  int width, height;
};

struct Options {
  std::vector<Config> configs;
  std::vector<unsigned> threads;
  // Timed samples per config. ParseArgs insists on at least one, because Median and min_element
  // need a sample; warmup may be 0.
  int frames = 7;
  int warmup = 3;
  int trisPerObject = 1000;
  std::string dumpDir;  // writes each config's final picture as PPM
};

// Empty fields vanish, so "1,,4" yields 1 and 4. A --tris, --passes or --size list of bare commas
// yields nothing and counts as not given.
std::vector<std::string> Split(const std::string& s, char sep) { return bench::SplitList(s, sep); }

// "1e5" gives 100000 and "2.5" rounds to 3; a negative number, trailing text or a value above 2e9
// ends the program.
int ParseInt(const std::string& s) {
  int v = 0;
  if (!bench::ParseCount(s, &v)) Die(("bad number " + s).c_str());
  return v;
}

void ParseSize(const std::string& s, int* w, int* h) {
  // The field count is tested first, so *w and *h are read only once sscanf has filled both.
  if (std::sscanf(s.c_str(), "%dx%d", w, h) != 2 || *w <= 0 || *h <= 0) Die("bad size");
}

// Collects the options first and expands the lists afterwards, so the order of --tris, --passes
// and --size on the command line does not matter. Checks on T, P and the counts come last and so
// cover defaults and --config entries too.
Options ParseArgs(int argc, char** argv) {
  Options o;
  std::vector<int> tris, passes;
  std::vector<std::pair<int, int>> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Captures i by reference: taking a value also advances the loop past it, so the value is not
    // parsed as an option.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Die(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--tris") {
      for (auto& s : Split(next(), ',')) tris.push_back(ParseInt(s));
    } else if (a == "--passes") {
      for (auto& s : Split(next(), ',')) passes.push_back(ParseInt(s));
    } else if (a == "--size") {
      for (auto& s : Split(next(), ',')) {
        int w, h;
        ParseSize(s, &w, &h);
        sizes.push_back({w, h});
      }
    } else if (a == "--config") {
      const auto f = Split(next(), ':');
      if (f.size() != 3) Die("bad --config (want T:P:WxH)");
      Config c{ParseInt(f[0]), ParseInt(f[1]), 0, 0};
      ParseSize(f[2], &c.width, &c.height);
      o.configs.push_back(c);
    } else if (a == "--threads") {
      for (auto& s : Split(next(), ',')) o.threads.push_back(static_cast<unsigned>(ParseInt(s)));
    } else if (a == "--frames") {
      o.frames = ParseInt(next());
    } else if (a == "--warmup") {
      o.warmup = ParseInt(next());
    } else if (a == "--dump-dir") {
      o.dumpDir = next();
    } else if (a == "--tris-per-object") {
      o.trisPerObject = ParseInt(next());
    } else if (a == "-h" || a == "--help") {
      std::puts(
          "usage: device_bench [--tris 1e3,1e4] [--passes 1,4,16] [--size 1920x1080]\n"
          "                    [--config T:P:WxH]... [--threads 1,8] [--frames 7] [--warmup 3]\n"
          "                    [--tris-per-object 1000] [--dump-dir DIR]\n"
          "default: the peer's table (T = 1e3..1e6 x P = 1,4,16 at 1920x1080, 1e4:16:640x360)");
      std::exit(0);
    } else {
      Die(("unknown option " + a).c_str());
    }
  }
  // One list is enough to ask for a cross product; the missing ones get a single default. "--tris
  // 1e3,1e4 --passes 1,4" appends 1000:1, 1000:4, 10000:1 and 10000:4 at 1920x1080, after any
  // --config entries.
  if (!tris.empty() || !passes.empty() || !sizes.empty()) {
    if (tris.empty()) tris = {10000};
    if (passes.empty()) passes = {1};
    if (sizes.empty()) sizes = {{1920, 1080}};
    for (auto s : sizes)
      for (int t : tris)
        for (int p : passes) o.configs.push_back({t, p, s.first, s.second});
  }
  // With neither lists nor --config, 4 x 3 combinations plus the small-picture case make 13
  // configs.
  if (o.configs.empty()) {
    for (int t : {1000, 10000, 100000, 1000000})
      for (int p : {1, 4, 16}) o.configs.push_back({t, p, 1920, 1080});
    o.configs.push_back({10000, 16, 640, 360});
  }
  // Without --threads, main still needs one turn of its outer loop; it hands this 0 to
  // SetWorkerCount.
  if (o.threads.empty()) o.threads.push_back(0);
  for (auto& c : o.configs)
    if (c.tris < 1 || c.passes < 1) Die("T and P must be >= 1");
  // Eight triangles is the coarsest sphere SceneFor builds: 4 slices and 2 stacks.
  if (o.frames < 1 || o.trisPerObject < 8) Die("need --frames >= 1, --tris-per-object >= 8");
  return o;
}

// 36 bytes: XYZ | NORMAL | DIFFUSE | TEX1.
struct Vertex {
  float pos[3];
  float normal[3];
  D3DCOLOR color;
  float uv[2];
};
// sizeof(Vertex) is the stream stride and kVertexFvf fixes the field order, so padding or a
// reordered member would make the device read wrong attributes. The fields add up to 12 + 12 + 4 +
// 8 bytes.
static_assert(sizeof(Vertex) == 36, "36-byte vertices");
constexpr DWORD kVertexFvf = D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_DIFFUSE | D3DFVF_TEX1;

// Already in screen space: XYZRHW vertices skip transformation and lighting, so the scene's
// matrices do not affect the composite quad.
struct QuadVertex {
  float x, y, z, rhw;
  D3DCOLOR color;
  float u, v;
};
constexpr DWORD kQuadFvf = D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1;

// The peer's clear colour (0.10, 0.12, 0.16).
constexpr D3DCOLOR kClear = 0xFF1A1F29;

// UV sphere of radius 1 as the peer builds it: counter-clockwise front faces.
void MakeSphere(int slices, int stacks, std::vector<Vertex>* vertices,
                std::vector<std::uint32_t>* indices) {
  const float pi = 3.14159265f;
  for (int i = 0; i <= stacks; ++i) {
    const float th = pi * static_cast<float>(i) / static_cast<float>(stacks);
    // j runs to slices inclusive: the last column repeats the first column's position, but with u
    // = 4 instead of 0, so the texture does not run backwards across the seam.
    for (int j = 0; j <= slices; ++j) {
      const float ph = 2 * pi * static_cast<float>(j) / static_cast<float>(slices);
      const float n[3] = {std::sin(th) * std::cos(ph), std::cos(th), std::sin(th) * std::sin(ph)};
      Vertex v;
      // On a unit sphere around the origin the position is also the unit normal.
      for (int k = 0; k < 3; ++k) v.pos[k] = v.normal[k] = n[k];
      const auto channel = [&](int k) {
        // Components in [-1, 1] map to 50..250, which fits a byte without wrapping.
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(150 + 100 * n[k]));
      };
      v.color = 0xFF000000u | channel(0) << 16 | channel(1) << 8 | channel(2);
      // The texture repeats four times around and twice from pole to pole, which relies on the
      // WRAP addressing set in RenderFrame.
      v.uv[0] = 4.0f * static_cast<float>(j) / static_cast<float>(slices);
      v.uv[1] = 2.0f * static_cast<float>(i) / static_cast<float>(stacks);
      vertices->push_back(v);
    }
  }
  // Vertices per ring, counting the repeated seam column; b is the vertex one ring below a.
  const std::uint32_t row = static_cast<std::uint32_t>(slices + 1);
  for (int i = 0; i < stacks; ++i)
    for (int j = 0; j < slices; ++j) {
      const std::uint32_t a = static_cast<std::uint32_t>(i) * row + static_cast<std::uint32_t>(j),
                          b = a + row;
      // At the poles one edge of the quad collapses to a point, so the first and last stacks emit
      // one triangle per slice instead of two. The total is 2 * slices * (stacks - 1), the formula
      // that SceneFor inverts.
      if (i != 0) indices->insert(indices->end(), {a, a + 1, b});
      if (i != stacks - 1) indices->insert(indices->end(), {a + 1, b + 1, b});
    }
}

// Mirrors the base-b digits of index behind the point, giving well-spread values in [0, 1). In
// base 2, indices 1, 2, 3 give 0.5, 0.25, 0.75: for 2 the digits 0 then 1 add 0 * 0.5 + 1 * 0.25.
float Halton(int index, int base) {
  float f = 1, r = 0;
  for (int i = index; i > 0; i /= base) {
    f /= static_cast<float>(base);
    r += f * static_cast<float>(i % base);
  }
  return r;
}

// Mixes in the bytes one at a time, with the product wrapping modulo 2^64, so the result depends
// on their order as well as their values. With n = 0 it is the starting value.
std::uint64_t Fnv1a(const std::uint8_t* p, std::size_t n) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

// One sphere mesh shared by all objects, plus a world matrix per object. vertexCount and
// indexCount describe the single mesh, while tris covers the whole scene. Copies share the raw
// buffer pointers; the Bench destructor releases the entry in scenes_.
struct Scene {
  int objects = 0, tris = 0;
  UINT vertexCount = 0, indexCount = 0;
  IDirect3DVertexBuffer9* vb = nullptr;
  IDirect3DIndexBuffer9* ib = nullptr;
  std::vector<D3DXMATRIX> worlds;
  D3DXMATRIX view, proj;
};

// The surfaces for one picture size, in the order a pass uses them: draw into scene with depth,
// copy to passLevel, sample it as pass, blend into comp, and finally fetch comp into readback.
struct Target {
  int w = 0, h = 0;
  IDirect3DSurface9* scene = nullptr;
  IDirect3DSurface9* depth = nullptr;
  IDirect3DTexture9* pass = nullptr;
  IDirect3DSurface9* passLevel = nullptr;
  IDirect3DSurface9* comp = nullptr;
  IDirect3DSurface9* readback = nullptr;
};

class Bench {
 public:
  Bench() {
    d3d_ = Direct3DCreate9(D3D_SDK_VERSION);
    if (d3d_ == nullptr) Die("Direct3DCreate9");
    D3DPRESENT_PARAMETERS pp{};
    // The back buffer stays tiny because RenderFrame draws to its own surfaces and nothing is
    // presented.
    pp.BackBufferWidth = 16;
    pp.BackBufferHeight = 16;
    pp.BackBufferFormat = D3DFMT_A8R8G8B8;
    pp.BackBufferCount = 1;
    pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
    pp.Windowed = TRUE;
    Check(d3d_->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, nullptr,
                             D3DCREATE_HARDWARE_VERTEXPROCESSING, &pp, &device_),
          "CreateDevice");
    // The 256x256 checker of the peer, bilinear and repeating.
    Check(device_->CreateTexture(256, 256, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &checker_,
                                 nullptr),
          "CreateTexture");
    D3DLOCKED_RECT lr;
    Check(checker_->LockRect(0, &lr, nullptr, 0), "LockRect");
    for (int y = 0; y < 256; ++y) {
      // Rows are addressed through Pitch, which may be larger than 256 * 4 bytes.
      auto* row =
          reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(lr.pBits) + y * lr.Pitch);
      for (int x = 0; x < 256; ++x) {
        // Squares are 32 texels wide, and the parity of column plus row picks the colour. At (40,
        // 10) the squares are 1 and 0, so odd is true; neither 40 & 31 = 8 nor 10 & 31 = 10 is
        // zero, so it is no grid line and becomes 255, 240, 220.
        const bool odd = ((x >> 5) ^ (y >> 5)) & 1;
        const bool line = (x & 31) == 0 || (y & 31) == 0;
        const std::uint32_t r = line  ? 40
                                : odd ? 255
                                      : 170,
                            g = line  ? 40
                                : odd ? 240
                                      : 190,
                            b = line  ? 40
                                : odd ? 220
                                      : 255;
        row[x] = 0xFF000000u | r << 16 | g << 8 | b;
      }
    }
    checker_->UnlockRect(0);
  }

  // Resources go before the device that made them, and the device before the Direct3D object.
  // passLevel needs its own Release because GetSurfaceLevel adds a reference.
  ~Bench() {
    for (auto& t : targets_) {
      t.scene->Release();
      t.depth->Release();
      t.passLevel->Release();
      t.pass->Release();
      t.comp->Release();
      t.readback->Release();
    }
    for (auto& s : scenes_) {
      s.vb->Release();
      s.ib->Release();
    }
    checker_->Release();
    device_->Release();
    d3d_->Release();
  }

  // Finds the set for this size or creates it. The reference stays valid while further sizes are
  // added, since push_back on a deque does not move existing elements.
  Target& TargetFor(int w, int h) {
    for (auto& t : targets_)
      if (t.w == w && t.h == h) return t;
    Target t;
    t.w = w;
    t.h = h;
    const UINT uw = static_cast<UINT>(w), uh = static_cast<UINT>(h);
    Check(device_->CreateRenderTarget(uw, uh, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE,
                                      &t.scene, nullptr),
          "scene target");
    Check(device_->CreateDepthStencilSurface(uw, uh, D3DFMT_D24S8, D3DMULTISAMPLE_NONE, 0, FALSE,
                                             &t.depth, nullptr),
          "depth");
    // Being both a StretchRect destination and a texture to sample calls for a render-target
    // texture in the default pool.
    Check(device_->CreateTexture(uw, uh, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT,
                                 &t.pass, nullptr),
          "pass texture");
    t.pass->GetSurfaceLevel(0, &t.passLevel);
    Check(device_->CreateRenderTarget(uw, uh, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE,
                                      &t.comp, nullptr),
          "composition");
    // GetRenderTargetData needs a system-memory surface with the size and format of its source,
    // here comp.
    Check(device_->CreateOffscreenPlainSurface(uw, uh, D3DFMT_A8R8G8B8, D3DPOOL_SYSTEMMEM,
                                               &t.readback, nullptr),
          "readback");
    targets_.push_back(t);
    return targets_.back();
  }

  // Looks up or builds the scene for a triangle count and aspect ratio. 1920x1080 and 640x360 both
  // round to 1778, so they share one. trisPerObject is not part of the key and must therefore stay
  // the same for the life of a Bench, as it does in main.
  Scene& SceneFor(int trisReq, int trisPerObject, float aspect) {
    for (std::size_t i = 0; i < scenes_.size(); ++i)
      if (sceneKeys_[i].first == trisReq && sceneKeys_[i].second == std::lround(aspect * 1000))
        return scenes_[i];
    Scene s;
    s.objects =
        std::max(1, static_cast<int>(std::lround(static_cast<double>(trisReq) / trisPerObject)));
    // The triangles wanted per sphere once the object count is rounded: 1500 at 1000 per object
    // makes 2 objects of 750.
    const double per = static_cast<double>(trisReq) / s.objects;
    // With stacks = slices / 2 a sphere has about slices^2 - 2 * slices triangles; solving for
    // slices gives 1 + sqrt(1 + per). For per = 1000 that is 32.6, so 33 slices and 16 stacks, or
    // 2 * 33 * 15 = 990 triangles.
    const int slices = std::max(4, static_cast<int>(std::lround(1.0 + std::sqrt(1.0 + per))));
    const int stacks = std::max(2, slices / 2);
    std::vector<Vertex> vertices;
    std::vector<std::uint32_t> indices;
    MakeSphere(slices, stacks, &vertices, &indices);
    s.vertexCount = static_cast<UINT>(vertices.size());
    s.indexCount = static_cast<UINT>(indices.size());
    s.tris = static_cast<int>(s.indexCount / 3) * s.objects;
    const UINT vbBytes = static_cast<UINT>(vertices.size() * sizeof(Vertex));
    const UINT ibBytes = static_cast<UINT>(indices.size() * 4);
    Check(device_->CreateVertexBuffer(vbBytes, D3DUSAGE_WRITEONLY, kVertexFvf, D3DPOOL_MANAGED,
                                      &s.vb, nullptr),
          "vb");
    Check(device_->CreateIndexBuffer(ibBytes, D3DUSAGE_WRITEONLY, D3DFMT_INDEX32, D3DPOOL_MANAGED,
                                     &s.ib, nullptr),
          "ib");
    void* p;
    Check(s.vb->Lock(0, 0, &p, 0), "vb lock");
    std::memcpy(p, vertices.data(), vbBytes);
    s.vb->Unlock();
    Check(s.ib->Lock(0, 0, &p, 0), "ib lock");
    std::memcpy(p, indices.data(), ibBytes);
    s.ib->Unlock();

    // Picks a grid about as wide as the picture. Ten objects at 16:9 give sqrt(17.8) = 4.2, so 4
    // columns and, rounding up, 3 rows.
    int cols = std::max(1, static_cast<int>(std::lround(std::sqrt(s.objects * aspect))));
    // Without this cap a single object at 4:1 would get two columns and sit off centre.
    cols = std::min(cols, s.objects);
    const int rows = (s.objects + cols - 1) / cols;
    const float spacing = 2.2f;
    // Half the height the view must cover, whichever of rows or columns is the tighter fit. For 4
    // x 3 at 16:9 that is max(6.6, 4.95) / 2 = 3.3.
    const float halfH =
        std::max(static_cast<float>(rows) * spacing, static_cast<float>(cols) * spacing / aspect) *
        0.5f;
    // 22.5 degrees is half the vertical field of view. The extra 1 is the sphere radius, so the
    // grid fits at the plane of the spheres' nearest points: 3.3 / 0.414 + 1 = 8.97.
    const float dist = halfH / std::tan(22.5f * D3DX_PI / 180.0f) + 1.0f;
    // The spheres reach from z = -1 to 1, so planes 1.5 either side of the grid leave a margin of
    // 0.5.
    D3DXMatrixPerspectiveFovRH(&s.proj, 45.0f * D3DX_PI / 180.0f, aspect,
                               std::max(0.1f, dist - 1.5f), dist + 1.5f);
    const D3DXVECTOR3 eye(0, 0, dist), at(0, 0, 0), up(0, 1, 0);
    D3DXMatrixLookAtRH(&s.view, &eye, &at, &up);
    for (int k = 0; k < s.objects; ++k) {
      // Centres the columns on x = 0: four columns sit at -3.3, -1.1, 1.1 and 3.3. Rows run from
      // the top down, and a short last row starts at the left.
      const float x =
          (static_cast<float>(k % cols) - static_cast<float>(cols - 1) * 0.5f) * spacing;
      const float y =
          (static_cast<float>(rows - 1) * 0.5f - static_cast<float>(k / cols)) * spacing;
      D3DXMATRIX ry, rx, t;
      D3DXMatrixRotationY(&ry, 37.0f * static_cast<float>(k) * D3DX_PI / 180.0f);
      D3DXMatrixRotationX(&rx, 25.0f * D3DX_PI / 180.0f);
      D3DXMatrixTranslation(&t, x, y, 0);
      // D3DX multiplies row vectors, so this reads left to right: spin about Y, tilt towards the
      // viewer's axis system, then move into place. Translating first would swing the spheres
      // around the origin.
      s.worlds.push_back(ry * rx * t);
    }
    scenes_.push_back(s);
    // Pushed together with scenes_, since the lookup pairs the two by index.
    sceneKeys_.push_back({trisReq, std::lround(aspect * 1000)});
    return scenes_.back();
  }

  // One frame; returns wall milliseconds from the first clear to the read-back.
  double RenderFrame(const Scene& s, const Target& t, int passes, std::vector<std::uint8_t>* host) {
    // The state is set again for each pass because the composite step at the end of the loop body
    // changes much of it. The clock covers these calls and the copy to host as well as the
    // drawing.
    IDirect3DDevice9* d = device_;
    const auto t0 = std::chrono::steady_clock::now();
    Check(d->BeginScene(), "BeginScene");
    for (int i = 0; i < passes; ++i) {
      // Scene pass.
      d->SetRenderTarget(0, t.scene);
      d->SetDepthStencilSurface(t.depth);
      Check(d->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, kClear, 1.0f, 0), "Clear");
      d->SetRenderState(D3DRS_ZENABLE, D3DZB_TRUE);
      d->SetRenderState(D3DRS_ZFUNC, D3DCMP_LESSEQUAL);
      d->SetRenderState(D3DRS_CULLMODE, D3DCULL_CW);  // right-handed: counter-clockwise is front
      d->SetRenderState(D3DRS_LIGHTING, TRUE);
      d->SetRenderState(D3DRS_SPECULARENABLE, TRUE);
      d->SetRenderState(D3DRS_AMBIENT, 0xFF404040);
      d->SetRenderState(D3DRS_AMBIENTMATERIALSOURCE, D3DMCS_COLOR1);
      d->SetRenderState(D3DRS_DIFFUSEMATERIALSOURCE, D3DMCS_COLOR1);
      d->SetRenderState(D3DRS_SPECULARMATERIALSOURCE, D3DMCS_MATERIAL);
      // Vertex and checker alpha are both 255, so the spheres come out opaque despite blending.
      // The composite quad depends on this blend setup staying in force.
      d->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
      d->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
      d->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
      // One directional light towards (0.3, 0.5, 1) in view space (the view only translates),
      // diffuse 0.8, specular 0.5 with power 32; ambient and diffuse from the vertex colour.
      D3DLIGHT9 light{};
      light.Type = D3DLIGHT_DIRECTIONAL;
      light.Diffuse = {0.8f, 0.8f, 0.8f, 1.0f};
      light.Specular = {0.5f, 0.5f, 0.5f, 1.0f};
      const float len = std::sqrt(0.3f * 0.3f + 0.5f * 0.5f + 1.0f);
      // Direction is the way the light travels, hence the minus signs.
      light.Direction = {-0.3f / len, -0.5f / len, -1.0f / len};
      d->SetLight(0, &light);
      d->LightEnable(0, TRUE);
      D3DMATERIAL9 material{};
      material.Specular = {1.0f, 1.0f, 1.0f, 1.0f};
      material.Power = 32.0f;
      d->SetMaterial(&material);
      // Also takes t.pass off stage 0, where the previous composite left it, before StretchRect
      // writes to it again.
      d->SetTexture(0, checker_);
      d->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
      d->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
      d->SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_WRAP);
      d->SetSamplerState(0, D3DSAMP_ADDRESSV, D3DTADDRESS_WRAP);
      d->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE);
      d->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
      d->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE);
      d->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_MODULATE);
      d->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
      d->SetTextureStageState(0, D3DTSS_ALPHAARG2, D3DTA_DIFFUSE);
      // A lone pass is drawn unshifted. Otherwise index i + 1 skips Halton's 0 and the offsets lie
      // within half a pixel: the second pass gets dx = 0.25 - 0.5 = -0.25.
      const bool jitter = passes > 1;
      const float dx = jitter ? Halton(i + 1, 2) - 0.5f : 0.0f;
      const float dy = jitter ? Halton(i + 1, 3) - 0.5f : 0.0f;
      // A copy, so the cached scene keeps its unshifted projection.
      D3DXMATRIX proj = s.proj;
      const float sx = 2.0f * dx / static_cast<float>(t.w),
                  sy = 2.0f * dy / static_cast<float>(t.h);
      // Adds sx * w to clip x and sy * w to clip y. After the divide by w this is a constant shift
      // at any depth; the picture spans 2 units, so 2 * dx / width is exactly dx pixels.
      for (int r = 0; r < 4; ++r) {
        proj.m[r][0] += sx * proj.m[r][3];
        proj.m[r][1] += sy * proj.m[r][3];
      }
      d->SetTransform(D3DTS_PROJECTION, &proj);
      d->SetTransform(D3DTS_VIEW, &s.view);
      d->SetFVF(kVertexFvf);
      d->SetStreamSource(0, s.vb, 0, sizeof(Vertex));
      d->SetIndices(s.ib);
      for (const D3DXMATRIX& world : s.worlds) {
        d->SetTransform(D3DTS_WORLD, &world);
        Check(d->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, s.vertexCount, 0, s.indexCount / 3),
              "draw");
      }
      // Copy the pass into a texture.
      Check(d->StretchRect(t.scene, nullptr, t.passLevel, nullptr, D3DTEXF_NONE), "StretchRect");
      // Blend it into the composition with alpha floor(255 / (i + 1)) / 255.
      d->SetRenderTarget(0, t.comp);
      // The composite is a flat overlay and needs no depth buffer; the next pass binds t.depth
      // again.
      d->SetDepthStencilSurface(nullptr);
      if (i == 0) Check(d->Clear(0, nullptr, D3DCLEAR_TARGET, kClear, 1.0f, 0), "Clear comp");
      d->SetRenderState(D3DRS_ZENABLE, D3DZB_FALSE);
      d->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
      d->SetRenderState(D3DRS_LIGHTING, FALSE);
      d->SetRenderState(D3DRS_SPECULARENABLE, FALSE);
      d->SetTexture(0, t.pass);
      d->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_POINT);
      d->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_POINT);
      d->SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP);
      d->SetSamplerState(0, D3DSAMP_ADDRESSV, D3DTADDRESS_CLAMP);
      // Colour comes from the pass texture and alpha from the quad's vertex colour. The arguments
      // themselves are still those chosen in the scene part above.
      d->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
      d->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG2);
      // Gives a running mean: pass i enters with weight about 1 / (i + 1), and the earlier ones
      // keep the rest. Four passes use 255, 127, 85 and 63, so the first replaces the target and
      // each ends up near a quarter.
      const D3DCOLOR alpha = static_cast<D3DCOLOR>(255 / (i + 1)) << 24 | 0xFFFFFF;
      // Direct3D 9 puts pixel centres at whole coordinates, so the quad is moved by half a pixel
      // to line texels up with pixels one to one.
      const float w = static_cast<float>(t.w) - 0.5f, h = static_cast<float>(t.h) - 0.5f;
      const QuadVertex quad[4] = {{-0.5f, -0.5f, 0, 1, alpha, 0, 0},
                                  {w, -0.5f, 0, 1, alpha, 1, 0},
                                  {-0.5f, h, 0, 1, alpha, 0, 1},
                                  {w, h, 0, 1, alpha, 1, 1}};
      d->SetFVF(kQuadFvf);
      Check(d->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(QuadVertex)), "composite");
    }
    Check(d->EndScene(), "EndScene");
    // Needs the finished composition, so rendering still pending has to complete before the clock
    // stops.
    Check(d->GetRenderTargetData(t.comp, t.readback), "GetRenderTargetData");
    D3DLOCKED_RECT lr;
    Check(t.readback->LockRect(&lr, nullptr, D3DLOCK_READONLY), "readback lock");
    const std::size_t rowBytes = static_cast<std::size_t>(t.w) * 4;
    host->resize(rowBytes * static_cast<std::size_t>(t.h));
    // Copies row by row because Pitch may exceed rowBytes; host ends up tightly packed, in B, G,
    // R, A byte order.
    for (int y = 0; y < t.h; ++y)
      std::memcpy(host->data() + rowBytes * static_cast<std::size_t>(y),
                  static_cast<std::uint8_t*>(lr.pBits) + static_cast<std::ptrdiff_t>(y) * lr.Pitch,
                  rowBytes);
    t.readback->UnlockRect();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }

 private:
  IDirect3D9* d3d_ = nullptr;
  IDirect3DDevice9* device_ = nullptr;
  IDirect3DTexture9* checker_ = nullptr;
  // Deques: runs keep pointers to their scene and target while more are added.
  std::deque<Target> targets_;
  std::deque<Scene> scenes_;
  // sceneKeys_[i] holds the requested triangles and the rounded aspect * 1000 of scenes_[i].
  std::vector<std::pair<int, long>> sceneKeys_;
};

// Takes a copy so that sorting leaves the caller's samples in order. An even count averages the
// middle two: 1, 2, 3, 5 gives 2.5. The input must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Fraction of pixels that differ from the clear colour by more than 3 in sum (BGRA bytes).
double Coverage(const std::vector<std::uint8_t>& px) {
  // kClear in the byte order of the read-back; the two have to change together.
  const int bg[3] = {0x29, 0x1F, 0x1A};
  std::size_t hit = 0;
  const std::size_t n = px.size() / 4;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = &px[4 * i];
    // A background pixel that is off by one in each channel sums to 3 and still counts as
    // background. Alpha is ignored.
    if (std::abs(p[0] - bg[0]) + std::abs(p[1] - bg[1]) + std::abs(p[2] - bg[2]) > 3) ++hit;
  }
  return static_cast<double>(hit) / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = ParseArgs(argc, argv);
  Bench bench;
  std::printf("# backend: software device (tiles %dx%d)\n", 64, 64);
  std::printf("# hardware threads: %u\n", platform::GetWorkerCount());
  std::printf("# warmup %d, frames %d per config (interleaved rounds)\n", opt.warmup, opt.frames);
  std::printf(
      "backend,lp_threads,width,height,tris_req,tris,objects,draws_per_pass,passes,variant,frames,"
      "median_ms,min_ms,max_ms,mtris_per_s,mpix_per_s,out_mpix_per_s,coverage,checksum,"
      "bd_total_ms,bd_scene_ms,bd_copy_ms,bd_comp_ms,bd_read_ms\n");
  std::fflush(stdout);
  std::vector<std::uint8_t> host;
  for (unsigned threads : opt.threads) {
    platform::SetWorkerCount(threads);
    // Read back so that the CSV shows the count in effect rather than the one requested.
    const unsigned workers = platform::GetWorkerCount();
    struct Run {
      Config cfg;
      Scene* scene;
      Target* target;
      std::vector<double> ms;
    };
    // Rebuilt per thread count, but the scenes and targets come from Bench's caches after the
    // first turn.
    std::vector<Run> runs;
    for (const Config& c : opt.configs) {
      Target& t = bench.TargetFor(c.width, c.height);
      Scene& s = bench.SceneFor(c.tris, opt.trisPerObject,
                                static_cast<float>(c.width) / static_cast<float>(c.height));
      runs.push_back({c, &s, &t, {}});
    }
    for (Run& r : runs)
      for (int i = 0; i < opt.warmup; ++i)
        bench.RenderFrame(*r.scene, *r.target, r.cfg.passes, &host);
    // A round renders each config once, so a slow drift in machine speed spreads over the rows
    // instead of hitting one.
    for (int round = 0; round < opt.frames; ++round)
      for (Run& r : runs)
        r.ms.push_back(bench.RenderFrame(*r.scene, *r.target, r.cfg.passes, &host));
    for (Run& r : runs) {
      const Config& c = r.cfg;
      // host is shared and holds the last config's picture, so this one is rendered again,
      // untimed, before it is measured and dumped.
      bench.RenderFrame(*r.scene, *r.target, c.passes, &host);
      const double cov = Coverage(host);
      const std::uint64_t sum = Fnv1a(host.data(), host.size());
      if (!opt.dumpDir.empty()) {
        char name[256];
        std::snprintf(name, sizeof name, "/softd3d_T%d_P%d_%dx%d.ppm", c.tris, c.passes, c.width,
                      c.height);
        // If the file cannot be opened, the dump is skipped and the CSV row is still printed.
        if (FILE* f = std::fopen((opt.dumpDir + name).c_str(), "wb")) {
          std::fprintf(f, "P6\n%d %d\n255\n", c.width, c.height);
          for (std::size_t i = 0; i < host.size(); i += 4) {
            // PPM wants R, G, B, so the bytes are swapped and alpha is dropped.
            const std::uint8_t rgb[3] = {host[i + 2], host[i + 1], host[i]};
            std::fwrite(rgb, 1, 3, f);
          }
          std::fclose(f);
        }
      }
      const double med = Median(r.ms);
      const double mn = *std::min_element(r.ms.begin(), r.ms.end());
      const double mx = *std::max_element(r.ms.begin(), r.ms.end());
      const double px = static_cast<double>(c.width) * c.height;
      // Items per millisecond divided by 1000 are millions per second: 9900 triangles x 4 passes
      // in 10 ms is 3.96. The trailing commas leave the five bd_ columns empty.
      std::printf(
          "softd3d,%u,%d,%d,%d,%d,%d,%zu,%d,draws+copy+bgra,%zu,%.3f,%.3f,%.3f,%.2f,%.1f,%.1f,%.3f,"
          "%016llx,,,,,\n",
          workers, c.width, c.height, c.tris, r.scene->tris, r.scene->objects,
          r.scene->worlds.size(), c.passes, r.ms.size(), med, mn, mx,
          r.scene->tris * static_cast<double>(c.passes) / med / 1e3, px * c.passes / med / 1e3,
          px / med / 1e3, cov, static_cast<unsigned long long>(sum));
      std::fflush(stdout);
    }
  }
  return 0;
}
