// The peer's workload (shared/peer) rendered through RenderScene: K lit, textured spheres on a
// grid as indexed geometry, anti-aliasing level L (1, 4 or 16 passes), read back to the host.
// When the peer executable is given (or found), each row runs it right after the renderer with
// the same triangle count, pass count, size and thread count, and prints both medians and their
// ratio. The machine is shared: only ratios from one run mean anything. The geometry is the
// peer's: uploaded once (its vertex buffers are static), so after the first frame the objects
// say their vertices did not change; --geometry-changed has the host rewrite them every frame.
//   scene_bench [--tris LIST] [--levels LIST] [--size LIST] [--threads LIST] [--frames N]
//               [--warmup N] [--warmup-ms MS] [--peer PATH|none] [--extras] [--no-table]
//               [--geometry-changed] [--roofline]
// --roofline adds below each row the stage account of one more frame, rendered with the
// pipeline's stage profile on, beside each stage's lower bound (Roofline.h).
// "all" in --threads means one worker per hardware thread.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchArgs.h"
#include "CD3DRenderer.h"
#include "Roofline.h"
#include "contexts/RenderContext.h"
#include "platform_test.h"

namespace {

// std::exit flushes stdio, so rows already printed are kept, but it runs no destructors of main's
// locals and so skips ReleaseDevice.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "scene_bench: %s\n", what.c_str());
  std::exit(1);
}

// Empty fields are dropped, so "1e3,,1e4" yields two entries and a blank line in the peer's output
// yields none.
std::vector<std::string> Split(const std::string& s, char sep) { return bench::SplitList(s, sep); }

// Takes what ParseCount takes, so "1e5" gives 100000 and "2.6" gives 3. A negative number,
// trailing text or a value above 2e9 ends the program.
int ParseInt(const std::string& s) {
  int v = 0;
  if (!bench::ParseCount(s, &v)) Die("bad number " + s);
  return v;
}

struct Size {
  int w, h;
};

// Extra rows: renderer features without a peer counterpart.
enum class Variant { kBase, kShadowMap, kStencilShadow, kMotionBlur, kStereo, kTriangleList };

// The labels fill a 13-character column in main's table; "triangle-list" uses all of it, so a
// longer name would push the later columns out of line.
const char* VariantName(Variant v) {
  switch (v) {
    case Variant::kBase:
      return "indexed";
    case Variant::kShadowMap:
      return "shadow-1";
    case Variant::kStencilShadow:
      return "shadow-2";
    case Variant::kMotionBlur:
      return "motion-blur";
    case Variant::kStereo:
      return "stereo-sbs";
    case Variant::kTriangleList:
      return "triangle-list";
  }
  return "?";
}

// `level` is the base-2 logarithm of the pass count: level 0 is 1 pass, level 2 is 4 and level 4
// is 16.
struct Row {
  int tris;
  int level;
  Size size;
  Variant variant;
};

// Caps only the part of the warm-up that is driven by time. A larger --warmup count is still run
// in full.
constexpr int kMaxWarmupFrames = 500;

struct Options {
  std::vector<Row> rows;
  std::vector<unsigned> threads;  // 0: all
  int frames = 5;
  // Warm-up: at least `warmup` frames and `warmupMs` of them, so that a row of fast frames
  // starts timing in the steady state (the peer's run just before leaves the caches and the
  // processors' state to it) as a row of slow ones does. The peer gets the same count.
  int warmup = 2;
  int warmupMs = 300;
  std::string peer;
  bool geometryChanged = false;  // every frame's objects say their vertices changed
  bool roofline = false;
};

// The environment variable wins and is returned without a check that the file can be run.
// Otherwise the first executable path is taken. An empty result means that no peer runs.
std::string FindPeer() {
  if (const char* env = std::getenv("R3D_PEER")) return env;
  for (const char* path : {"/tmp/peer/peer_gl", "../shared/peer/peer_gl"})
    if (access(path, X_OK) == 0) return path;
  return "";
}

// Collects the lists first and builds the rows only after the last argument, so the order of the
// options does not matter. --tris, --levels and --size replace their defaults, while --threads
// appends and gets its default only if it is still empty at the end.
Options ParseArgs(int argc, char** argv) {
  Options o;
  std::vector<int> tris{1000, 10000, 100000, 1000000}, levels{0, 2, 4};
  std::vector<Size> sizes{{1920, 1080}, {640, 360}};
  bool extras = false, table = true, peerGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances the loop's own `i`, so the value taken here is not read again as an option.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--tris") {
      tris.clear();
      for (auto& s : Split(next(), ',')) tris.push_back(ParseInt(s));
    } else if (a == "--levels") {
      levels.clear();
      // Levels above 4 are lowered to 4, which keeps the pass count at 16 or less.
      for (auto& s : Split(next(), ',')) levels.push_back(std::min(4, ParseInt(s)));
    } else if (a == "--size") {
      sizes.clear();
      for (auto& s : Split(next(), ',')) {
        Size z{};
        if (std::sscanf(s.c_str(), "%dx%d", &z.w, &z.h) != 2 || z.w <= 0 || z.h <= 0)
          Die("bad size " + s);
        sizes.push_back(z);
      }
    } else if (a == "--threads") {
      for (auto& s : Split(next(), ','))
        o.threads.push_back(s == "all" ? 0u : static_cast<unsigned>(ParseInt(s)));
    } else if (a == "--frames") {
      // At least one timed frame is needed, because Median reads an element of the list without
      // checking that it has any.
      o.frames = std::max(1, ParseInt(next()));
    } else if (a == "--warmup") {
      o.warmup = ParseInt(next());
    } else if (a == "--warmup-ms") {
      o.warmupMs = std::max(0, ParseInt(next()));
    } else if (a == "--peer") {
      o.peer = next();
      if (o.peer == "none") o.peer.clear();
      // Remembered apart from the path, since "none" leaves the path empty and FindPeer would
      // otherwise fill it in again.
      peerGiven = true;
    } else if (a == "--extras") {
      extras = true;
    } else if (a == "--no-table") {
      table = false;
    } else if (a == "--roofline") {
      o.roofline = true;
    } else if (a == "--geometry-changed") {
      o.geometryChanged = true;
    } else if (a == "-h" || a == "--help") {
      std::puts(
          "usage: scene_bench [--tris 1e3,1e4,1e5,1e6] [--levels 0,2,4]\n"
          "                   [--size 1920x1080,640x360] [--threads 1,2,4,8,all]\n"
          "                   [--frames 5] [--warmup 2] [--warmup-ms 300] [--peer PATH|none]\n"
          "                   [--extras]\n"
          "                   [--no-table] [--geometry-changed] [--roofline]\n"
          "--extras adds the shadow, motion-blur, stereo and triangle-list rows (1e4 triangles,\n"
          "level 2, first size); --no-table keeps only those. The peer defaults to $R3D_PEER\n"
          "or /tmp/peer/peer_gl when present. The vertices are uploaded once, as the peer's\n"
          "are; --geometry-changed has the host mark them changed on every frame instead.\n"
          "--roofline prints each stage's time in one more frame beside its lower bound.");
      std::exit(0);
    } else {
      Die("unknown option " + a);
    }
  }
  if (!peerGiven) o.peer = FindPeer();
  if (o.threads.empty()) o.threads = {1, 2, 4, 8, 0};
  // Size varies slowest and level fastest, so the rows that differ only in pass count are printed
  // next to each other. A count of 0 is raised to 1.
  if (table)
    for (Size z : sizes)
      for (int t : tris)
        for (int l : levels) o.rows.push_back({std::max(1, t), l, z, Variant::kBase});
  if (extras)
    for (Variant v : {Variant::kShadowMap, Variant::kStencilShadow, Variant::kMotionBlur,
                      Variant::kStereo, Variant::kTriangleList})
      o.rows.push_back({10000, 2, sizes.empty() ? Size{1920, 1080} : sizes[0], v});
  return o;
}

// `n` is a unit vector that serves as both position and normal, as the sphere has radius 1 around
// the origin. Each copy is 12 bytes, three floats. The colour runs from 50/255 where a component
// is -1 to 250/255 where it is 1.
SceneVertex MakeVertex(const float n[3], float u, float v) {
  SceneVertex out{};
  std::memcpy(out.vPosition, n, 12);
  std::memcpy(out.vNormal, n, 12);
  for (int k = 0; k < 3; ++k) out.vColor[k] = (150.0f + 100.0f * n[k]) / 255.0f;
  out.vColor[3] = 1.0f;
  out.vTexCoord[0] = u;
  out.vTexCoord[1] = v;
  return out;
}

// The peer's sphere: shared vertices, counter-clockwise front faces seen from outside.
void MakeSphere(int slices, int stacks, std::vector<SceneVertex>* vertices,
                std::vector<std::uint32_t>* indices) {
  const float pi = 3.14159265f;
  // Both loops include their end, giving (stacks + 1) * (slices + 1) vertices. The last column
  // repeats the positions of the first with u = 4 instead of 0, so the texture does not run
  // backwards across the seam.
  for (int i = 0; i <= stacks; ++i) {
    const float th = pi * static_cast<float>(i) / static_cast<float>(stacks);
    for (int j = 0; j <= slices; ++j) {
      const float ph = 2 * pi * static_cast<float>(j) / static_cast<float>(slices);
      const float n[3] = {std::sin(th) * std::cos(ph), std::cos(th), std::sin(th) * std::sin(ph)};
      vertices->push_back(MakeVertex(n, 4.0f * static_cast<float>(j) / static_cast<float>(slices),
                                     2.0f * static_cast<float>(i) / static_cast<float>(stacks)));
    }
  }
  // One ring holds slices + 1 vertices, so adding `row` to an index moves to the same column of
  // the next ring.
  const std::uint32_t row = static_cast<std::uint32_t>(slices + 1);
  for (int i = 0; i < stacks; ++i)
    for (int j = 0; j < slices; ++j) {
      const std::uint32_t a = static_cast<std::uint32_t>(i) * row + static_cast<std::uint32_t>(j),
                          b = a + row;
      // At the first ring a and a + 1 both lie on the pole, and at the last ring b and b + 1 do,
      // so the triangle without area is left out in each case. The total is 2 * slices * (stacks -
      // 1): 33 slices and 16 stacks give 990.
      if (i != 0) indices->insert(indices->end(), {a, a + 1, b});
      if (i != stacks - 1) indices->insert(indices->end(), {a + 1, b + 1, b});
    }
}

// Row-major, row vectors: v' = v M.
void Multiply(const float a[16], const float b[16], float out[16]) {
  // `out` is written while `a` and `b` are still being read, so it must be a different array from
  // both.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      float s = 0;
      for (int k = 0; k < 4; ++k) s += a[r * 4 + k] * b[k * 4 + c];
      out[r * 4 + c] = s;
    }
}

// Owns everything the scene description points to. `desc`, the objects and the parts hold
// addresses of this object's members and of its vectors' storage, so it must stay in place,
// uncopied, with those vectors unresized, until the last RenderScene of its row.
struct Workload {
  int objects = 0;
  long long tris = 0;
  std::vector<SceneVertex> vertices;
  std::vector<std::uint32_t> indices;
  std::vector<SceneTriangle> triangles;  // the same sphere for triangle-list mode
  std::vector<ObjectPart> parts;
  std::vector<SceneObject> objectRecords;
  MaterialColor colour{};
  ObjectMaterial material{};
  SceneLight light{};
  SceneDesc desc{};

  Workload(int trisRequested, float aspect, bool indexed) {
    // One sphere for about every 1000 triangles, and at least one.
    objects = std::max(1, static_cast<int>(std::lround(trisRequested / 1000.0)));
    const double per = static_cast<double>(trisRequested) / objects;
    // With stacks = slices / 2 a sphere has about s * s - 2 * s triangles, and solving that for s
    // gives 1 + sqrt(1 + per). A request for 10000 makes 10 objects of 1000 each: s = 32.6,
    // rounded to 33, with 16 stacks, 990 triangles a sphere and 9900 in all. `tris` keeps this
    // real count for the table.
    const int slices = std::max(4, static_cast<int>(std::lround(1.0 + std::sqrt(1.0 + per))));
    const int stacks = std::max(2, slices / 2);
    MakeSphere(slices, stacks, &vertices, &indices);
    const int sphereTris = static_cast<int>(indices.size() / 3);
    tris = static_cast<long long>(sphereTris) * objects;
    // The list is completed before the parts take its address below, since growing it later could
    // move the storage. All objects share this one copy.
    if (!indexed)
      for (std::size_t i = 0; i < indices.size(); i += 3)
        triangles.push_back(SceneTriangle{
            {vertices[indices[i]], vertices[indices[i + 1]], vertices[indices[i + 2]]}});

    // Ambient from the vertex colour (the renderer damps it), diffuse 0.8 of it through the
    // light, specular 0.5 with exponent 32 (Power = 10 log2 shininess).
    for (int k = 0; k < 3; ++k) {
      colour.vAmbient[k] = 1.0f;
      colour.vDiffuse[k] = 1.0f;
      colour.vSpecular[k] = 0.5f;
    }
    colour.fAlpha = 1.0f;
    // Worked through the formula above: 10 * log2(2^3.2) = 32.
    colour.fShininess = std::pow(2.0f, 3.2f);
    const char16_t file[] = u"checker.png";
    // The size includes the terminating zero. The name has to stay equal to the one main gives to
    // SetTextureName.
    std::memcpy(material.szTextureFile, file, sizeof file);

    // Picks a grid with about the picture's proportions. For 100 objects at 16:9 the root is 13.3,
    // so 13 columns, and rounding up gives 8 rows with the last one partly filled. There are never
    // more columns than objects.
    int cols = std::max(1, static_cast<int>(std::lround(std::sqrt(objects * aspect))));
    cols = std::min(cols, objects);
    const int rows = (objects + cols - 1) / cols;
    const float spacing = 2.2f, pi = 3.14159265f;
    // Both arrays get their full size before the loop, because each object record stores the
    // address of its part.
    parts.assign(static_cast<std::size_t>(objects), ObjectPart{});
    objectRecords.assign(static_cast<std::size_t>(objects), SceneObject{});
    for (int k = 0; k < objects; ++k) {
      ObjectPart& part = parts[static_cast<std::size_t>(k)];
      part.bEnabled = 1;
      part.nTriangles = sphereTris;
      part.pTriangles = indexed ? nullptr : triangles.data();
      part.nMaterial = 0;
      part.nOpacityMap = -1;
      part.nColor = 0;
      SceneObject& o = objectRecords[static_cast<std::size_t>(k)];
      o.bVisible = 1;
      // Starts as changed so that the first frame presents the vertices as new; main clears the
      // flag after that frame unless --geometry-changed is given.
      o.bGeometryChanged = 1;
      // Centres the grid on the origin. With 13 columns x runs from -6 * 2.2 = -13.2 to 13.2. The
      // first row is at the top, and a spacing of 2.2 leaves a gap of 0.2 between spheres of
      // radius 1.
      const float x = (static_cast<float>(k % cols) - static_cast<float>(cols - 1) * 0.5f) *
                      spacing,
                  y = (static_cast<float>(rows - 1) * 0.5f - static_cast<float>(k / cols)) *
                      spacing;
      // Each sphere is turned 37 degrees further about y than the one before, so neighbours show
      // different sides, and all are tilted by the same 25 degrees about x.
      const float ay = 37.0f * static_cast<float>(k) * pi / 180.0f, ax = 25.0f * pi / 180.0f;
      const float ry[16] = {std::cos(ay), 0, -std::sin(ay), 0, 0, 1, 0, 0,
                            std::sin(ay), 0, std::cos(ay),  0, 0, 0, 0, 1};
      const float rx[16] = {
          1, 0, 0, 0, 0, std::cos(ax), std::sin(ax), 0, 0, -std::sin(ax), std::cos(ax),
          0, 0, 0, 0, 1};
      float r[16];
      // With row vectors the left factor acts first: the turn about y, then the tilt about x. The
      // translation therefore goes into the fourth row, elements 12 and 13, and z stays 0.
      Multiply(ry, rx, r);
      r[12] = x;
      r[13] = y;
      std::memcpy(o.mWorld, r, sizeof r);
      // In triangle-list mode these fields stay zero and the part's pTriangles carries the
      // geometry instead.
      if (indexed) {
        o.nIndexedTriangles = sphereTris;
        o.nVertices = static_cast<std::int32_t>(vertices.size());
        o.pVertices = vertices.data();
        o.pIndices = indices.data();
      }
      o.nParts = 1;
      o.pParts = &part;
      o.nMaterials = 1;
      o.pMaterials = &material;
      o.nColors = 1;
      o.pColors = &colour;
      // A unit sphere fills the same box however it is turned, so the bounds need only the centre
      // plus and minus 1.
      for (int c = 0; c < 3; ++c) {
        o.vBoundsMin[c] = (c == 0 ? x : c == 1 ? y : 0.0f) - 1.0f;
        o.vBoundsMax[c] = (c == 0 ? x : c == 1 ? y : 0.0f) + 1.0f;
      }
    }
    light.nType = 1;
    // Dividing by the length makes the direction a unit vector.
    const float len = std::sqrt(0.3f * 0.3f + 0.5f * 0.5f + 1.0f);
    light.vDirection[0] = -0.3f / len;
    light.vDirection[1] = -0.5f / len;
    light.vDirection[2] = -1.0f / len;
    light.vColor[0] = light.vColor[1] = light.vColor[2] = 1.0f;
    light.fIntensity = 80;

    // Half the height the view must cover: the grid's own height, or its width divided by the
    // aspect ratio if that is larger, so that wide grids fit as well.
    const float halfH =
        std::max(static_cast<float>(rows) * spacing, static_cast<float>(cols) * spacing / aspect) *
        0.5f;
    // 22.5 degrees is half the field of view. The added 1 is the sphere radius, so the grid fits
    // at the plane of the nearest sphere points. A single sphere in a wide picture gives halfH =
    // 1.1 and a distance of about 3.66.
    const float dist = halfH / std::tan(22.5f * pi / 180.0f) + 1.0f;
    for (SceneCamera& camera : desc.cameras) {
      camera.fFovDegrees = 45.0f;
      camera.fAspect = aspect;
      // The spheres lie between dist - 1 and dist + 1 from the eye, so the two planes leave 0.5 to
      // spare on each side and keep the depth range short.
      camera.fNear = std::max(0.1f, dist - 1.5f);
      camera.fFar = dist + 1.5f;
      camera.vEye[2] = dist;
      camera.vUp[1] = 1.0f;
    }
    desc.bIndexedGeometry = indexed ? 1 : 0;
    desc.nLights = 1;
    desc.pLights = &light;
    desc.nObjects = objects;
    desc.pObjects = objectRecords.data();
  }

  void SetGeometryChanged(bool changed) {
    for (SceneObject& o : objectRecords) o.bGeometryChanged = changed ? 1 : 0;
  }
};

// Takes a copy, so the caller's order is kept. The list must not be empty. An even count averages
// the middle two: 1, 2, 3, 10 gives 2.5.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Each byte is mixed in by an exclusive or and then a multiplication that wraps at 64 bits, so the
// result depends on the order of the bytes as well as their values. Equal pictures give equal
// checksums.
std::uint64_t Fnv1a(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

// Linux reports ru_maxrss in KiB. It is the highest value since the process started and never
// falls, so a small row after a large one still shows the large one's peak.
double PeakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The allocator's bytes in use beyond the device's resources (surfaces, texture levels,
// vertex and index buffers), sampled on a thread of its own from construction to Stop: the
// most above what was in use at the start. Sampling takes the allocator's locks, so it
// watches only untimed frames.
class HeapWatch {
 public:
  // `peak_` is initialised from `base_`, which relies on their order of declaration. The thread
  // starts in the body, when all members, including `stop_`, exist.
  HeapWatch() : base_(InUse()), peak_(base_) {
    sampler_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed)) {
        // While the thread runs, only it touches `peak_`, so no atomic is needed; the join in Stop
        // makes the value visible to the caller.
        peak_ = std::max(peak_, InUse());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  ~HeapWatch() { Stop(); }
  // Bytes above the start at the most.
  double StopMiB() {
    // Joins before reading `peak_`, then takes one last sample for growth since the thread's final
    // one. As `peak_` starts at `base_` and only rises, the result cannot be negative.
    Stop();
    return static_cast<double>(std::max(peak_, InUse()) - base_) / (1 << 20);
  }

 private:
  static std::int64_t InUse() {
    // The device resources are read after the allocator, so one allocated in between can make
    // the difference briefly negative.
    const struct mallinfo2 m = mallinfo2();
    // Large blocks that the allocator maps directly are counted in hblkhd and not in uordblks, so
    // the sum is needed.
    const auto heap = static_cast<std::int64_t>(m.uordblks + m.hblkhd);
    return std::max<std::int64_t>(0, heap - static_cast<std::int64_t>(platform::ResourceBytes()));
  }
  void Stop() {
    stop_ = true;
    // The check lets the destructor call Stop again after StopMiB has already joined the thread.
    if (sampler_.joinable()) sampler_.join();
  }
  std::int64_t base_, peak_;
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

// Negative values mean no result. main prints "-" in the peer's columns unless the median is
// positive.
struct PeerResult {
  double medianMs = -1;
  double peakMiB = -1;
};

// Runs the peer for one configuration and takes median_ms (column 12) from its CSV row.
PeerResult RunPeer(const std::string& peer, const Row& row, unsigned threads, int frames,
                   int warmup) {
  PeerResult result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return result;
  }
  const int passes = 1 << row.level;
  if (pid == 0) {
    // The peer's standard output becomes the pipe. Both original descriptors are then closed, so
    // that only descriptor 1 keeps the write end open in the child.
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    const std::string config = std::to_string(row.tris) + ":" + std::to_string(passes) + ":" +
                               std::to_string(row.size.w) + "x" + std::to_string(row.size.h);
    const std::string t = std::to_string(threads), f = std::to_string(frames),
                      w = std::to_string(warmup);
    execl(peer.c_str(), peer.c_str(), "--config", config.c_str(), "--threads", t.c_str(),
          "--frames", f.c_str(), "--warmup", w.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit does not flush the copy of stdout's buffer inherited from
    // the parent, which would otherwise land in the pipe, and the non-zero status makes the parent
    // return an empty result.
    _exit(127);
  }
  // The parent's write end must be closed, or the read loop below would never see the end of the
  // output.
  close(fds[1]);
  std::string out;
  char buffer[4096];
  // The output is drained before waiting: a peer that filled the pipe would block, and waiting for
  // it first would hang both processes.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  rusage usage{};
  // wait4 returns the resource usage of this one child, so the peak does not mix with that of
  // earlier peer runs.
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return result;
  for (const std::string& line : Split(out, '\n')) {
    // Skips remarks and the heading row. If several data rows follow, the last one wins.
    if (line.empty() || line[0] == '#' || line.rfind("backend", 0) == 0) continue;
    const std::vector<std::string> fields = Split(line, ',');
    // Split drops empty fields, so index 11 is column 12 only as long as no earlier column is
    // empty.
    if (fields.size() > 11) result.medianMs = std::strtod(fields[11].c_str(), nullptr);
  }
  result.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return result;
}

// Switches a variant's feature on; false when the renderer does not offer it.
bool EnableVariant(CD3DRenderer& renderer, Variant v) {
  switch (v) {
    case Variant::kBase:
    case Variant::kTriangleList:
      return true;
    case Variant::kShadowMap:
      return renderer.SetShadowMode(1);
    case Variant::kStencilShadow:
      return renderer.SetShadowMode(2);
    case Variant::kMotionBlur:
      return renderer.SetMotionBlur(true, 1.0f);
    // The type behind the pointer depends on the option: an integer for 10 and 12, a float for 11.
    // The first refusal ends the chain and the row counts as unsupported.
    case Variant::kStereo: {
      const std::uint32_t mode = 1, layout = 0;
      const float separation = 0.05f;
      return renderer.SetOption(10, &mode) && renderer.SetOption(11, &separation) &&
             renderer.SetOption(12, &layout);
    }
  }
  return false;
}

// The renderer outlives the row, so a feature left on would carry over into the following rows.
// This also runs when EnableVariant returned false.
void DisableVariant(CD3DRenderer& renderer, Variant v) {
  if (v == Variant::kShadowMap || v == Variant::kStencilShadow) renderer.SetShadowMode(0);
  if (v == Variant::kMotionBlur) renderer.SetMotionBlur(false, 0.0f);
  if (v == Variant::kStereo) {
    const std::uint32_t mode = 0;
    renderer.SetOption(10, &mode);
  }
}

// The peer's 256x256 checker.
std::vector<std::uint8_t> Checker() {
  std::vector<std::uint8_t> px(256 * 256 * 4);
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) {
      // Squares are 32 texels wide. At x = 40, y = 10 the square numbers are 1 and 0, so `odd` is
      // true; neither coordinate is a multiple of 32, so no line is drawn and the first three
      // bytes are 220, 240, 255.
      const bool odd = ((x >> 5) ^ (y >> 5)) & 1;
      const bool line = (x & 31) == 0 || (y & 31) == 0;
      std::uint8_t* p = &px[static_cast<std::size_t>(y * 256 + x) * 4];
      p[2] = line ? 40 : odd ? 255 : 170;
      p[1] = line ? 40 : odd ? 240 : 190;
      p[0] = line ? 40 : odd ? 220 : 255;
      p[3] = 255;
    }
  return px;
}

}  // namespace

// One renderer serves the whole run. Each worker count goes through all rows, and each row builds
// its own scene, context and texture, renders the untimed frames, then the timed ones, then the
// optional profiled one, and runs the peer last.
int main(int argc, char** argv) {
  const Options opt = ParseArgs(argc, argv);
  CD3DRenderer renderer;
  if (!renderer.InitDevice(nullptr, nullptr, nullptr)) Die("no device");
  platform::SetWorkerCount(0);
  const unsigned hardware = platform::GetWorkerCount();
  std::printf(
      "# hardware threads %u; per row at least %d warm-up frames and %d ms of them (the peer "
      "gets the same count), then %d timed frames (median)\n",
      hardware, opt.warmup, opt.warmupMs, opt.frames);
  std::printf("# peer: %s\n", opt.peer.empty() ? "not run" : opt.peer.c_str());
  std::printf("# ratio = peer_ms / ms (above 1: faster than the peer); checksum of the picture\n");
  std::printf(
      "# queue_MiB: the most the device's tile queue held at once (vertex copies and\n"
      "# results, set-up primitives, planes, bins, lit colours kept for later passes and\n"
      "# draw jobs kept for reuse), the working memory beyond surfaces\n"
      "# heap_MiB: the most the allocator had in use beyond the device's resources (surfaces,\n"
      "# textures, vertex and index buffers) during the row's untimed frames, above what it\n"
      "# had before them: the working memory as the allocator sees it\n");
  std::printf("# %-13s %9s %8s %6s %7s %10s %10s %7s %10s %9s %9s %9s %9s %17s\n", "variant",
              "size", "tris", "passes", "workers", "ms", "peer_ms", "ratio", "Mtri/s", "peak_MiB",
              "peer_MiB", "queue_MiB", "heap_MiB", "checksum");
  std::fflush(stdout);
  const std::vector<std::uint8_t> checker = Checker();
  std::vector<std::uint8_t> pixels;

  for (unsigned threadsRequested : opt.threads) {
    platform::SetWorkerCount(threadsRequested);
    const unsigned workers = platform::GetWorkerCount();
    bench::Machine machine;
    if (opt.roofline) {
      // Repeated for every worker count, since the bounds in the stage table must come from the
      // same number of threads as the frame.
      machine = bench::MeasureMachine(workers);
      bench::PrintMachine(machine);
    }
    for (const Row& row : opt.rows) {
      const float aspect = static_cast<float>(row.size.w) / static_cast<float>(row.size.h);
      Workload work(row.tris, aspect, row.variant != Variant::kTriangleList);
      const RenderContextDesc desc{static_cast<std::uint32_t>(row.size.w),
                                   static_cast<std::uint32_t>(row.size.h),
                                   0,
                                   0,
                                   0,
                                   0,
                                   0};
      RenderContext* context = renderer.CreateRenderContext(&desc, nullptr);
      if (context == nullptr) Die("no context");
      renderer.SelectRenderContext(context);
      unsigned texture = 0;
      renderer.AddTexture(&texture, checker.data(), 256, 256, 256 * 4, 0, nullptr, false);
      renderer.SetTextureName(context, u"checker.png", texture);
      const std::int32_t level = row.level;
      renderer.SetOption(0, &level);
      const bool supported = EnableVariant(renderer, row.variant);
      const int passes = 1 << row.level;
      char label[160];
      std::snprintf(label, sizeof label, "  %-13s %4dx%-4d %8lld %6d %7u", VariantName(row.variant),
                    row.size.w, row.size.h, work.tris, passes, workers);
      // An unsupported variant prints n/a and still falls through to the clean-up at the end of
      // the loop.
      if (!supported) {
        std::printf("%s %10s\n", label, "n/a");
      } else {
        const unsigned stride = static_cast<unsigned>(row.size.w) * 4;
        // Reset here so that the queue peak read further down belongs to this row alone.
        platform::ResetPipelineCounters();
        pixels.assign(static_cast<std::size_t>(stride) * static_cast<std::size_t>(row.size.h), 0);
        // Starts after the picture buffer and the scene have been allocated, so both are part of
        // the baseline and do not count as working memory.
        HeapWatch heap;
        bool ok = renderer.RenderScene(pixels.data(), stride, &work.desc, 0, true, 0);
        if (!opt.geometryChanged) work.SetGeometryChanged(false);
        int warmup = 0;
        const auto warmStart = std::chrono::steady_clock::now();
        // Both minimums must be met. With the defaults, frames of 100 ms stop after about 3 and
        // frames of 2 ms after about 150, while frames of 0.1 ms stop at 500. The first frame
        // above is not counted.
        while (warmup < opt.warmup || (std::chrono::steady_clock::now() - warmStart <
                                           std::chrono::milliseconds(opt.warmupMs) &&
                                       warmup < kMaxWarmupFrames)) {
          // The call stands to the left of && so that the frame is rendered even after an earlier
          // failure.
          ok = renderer.RenderScene(pixels.data(), stride, &work.desc, 0, false, 0) && ok;
          ++warmup;
        }
        // Ends the sampling before the timed frames, as its locks and wake-ups would disturb them.
        const double heapMiB = heap.StopMiB();
        std::vector<double> ms;
        for (int f = 0; f < opt.frames; ++f) {
          const auto start = std::chrono::steady_clock::now();
          ok = renderer.RenderScene(pixels.data(), stride, &work.desc, 0, false, 0) && ok;
          ms.push_back(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count());
        }
        if (!ok) Die(std::string("RenderScene failed on a ") + VariantName(row.variant) + " row");
        const double median = Median(ms);
        softd3d::StageProfile profile;
        double profiledMs = 0;
        // The profile needs a frame of its own, so that the cost of its timers stays out of the
        // median. The results are copied before profiling is switched off.
        if (opt.roofline) {
          softd3d::SetStageProfiling(true);
          softd3d::ResetStageProfile();
          const auto start = std::chrono::steady_clock::now();
          ok = renderer.RenderScene(pixels.data(), stride, &work.desc, 0, false, 0) && ok;
          profiledMs =
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count();
          profile = softd3d::GetStageProfile();
          softd3d::SetStageProfiling(false);
        }
        PeerResult peer;
        // Only the base rows have a peer counterpart. It is given the resolved worker count and
        // the number of warm-up frames really run, not the requested minimum.
        if (!opt.peer.empty() && row.variant == Variant::kBase)
          peer = RunPeer(opt.peer, row, workers, opt.frames, warmup);
        char peerMs[32] = "-", ratio[32] = "-", peerMiB[32] = "-";
        if (peer.medianMs > 0) {
          std::snprintf(peerMs, sizeof peerMs, "%.2f", peer.medianMs);
          // With 12 ms for the peer and 8 ms here the ratio is 1.50.
          std::snprintf(ratio, sizeof ratio, "%.2f", peer.medianMs / median);
          std::snprintf(peerMiB, sizeof peerMiB, "%.0f", peer.peakMiB);
        }
        const double queueMiB =
            static_cast<double>(platform::GetPipelineCounters().peakQueueBytes) / (1 << 20);
        // Triangles per millisecond divided by 1000 are millions per second: 9900 triangles in 4
        // passes at 2 ms give 19.8.
        std::printf("%s %10.2f %10s %7s %10.1f %9.0f %9s %9.1f %9.1f  %016llx\n", label, median,
                    peerMs, ratio, static_cast<double>(work.tris) * passes / median / 1e3,
                    PeakMiB(), peerMiB, queueMiB, heapMiB,
                    static_cast<unsigned long long>(Fnv1a(pixels)));
        if (opt.roofline)
          bench::PrintRoofline(machine, profile, profiledMs, median,
                               static_cast<double>(stride) * row.size.h);
      }
      // Shows each row as soon as it is done, even when the output goes to a file, and leaves
      // nothing buffered for the next fork to copy.
      std::fflush(stdout);
      DisableVariant(renderer, row.variant);
      renderer.RemoveTexture(texture);
      renderer.DestroyRenderContext(context);
    }
  }
  renderer.ReleaseDevice();
  return 0;
}
