// The JSON scene reader: valid files map onto the model as documented; invalid ones fail with
// a message naming the file, the JSON pointer and what was expected.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "LoadError.h"
#include "PngWriter.h"
#include "SceneLoader.h"

namespace render3d {
namespace {

namespace fs = std::filesystem;

// A folder with one small PNG (2x1: red, then half-transparent blue) for texture references.
// Each process gets its own folder: ctest runs every case as a separate process at the same time,
// and a shared folder would let one case read a file another is rewriting.
class SceneLoaderTest : public ::testing::Test {
 protected:
  // Runs once per suite, before its first test. SceneLoaderBadInput counts as a suite of its own,
  // so in a single process the folder may be created, removed and created again; a test must not
  // rely on files left by the other suite.
  static void SetUpTestSuite() {
    dir_ = fs::path(R3D_TEST_OUTPUT_DIR) / "scene_loader_test.data" / std::to_string(::getpid());
    fs::create_directories(dir_);
    // Red, then blue with alpha 128 (blue-green-red-alpha bytes).
    const std::uint8_t pixels[] = {0, 0, 255, 255, 255, 0, 0, 128};
    // WritePng returns an empty string on success. The 8 is the length of one row: 2 pixels of 4
    // bytes. A failed ASSERT leaves this function at once, so broken.png would not be written
    // either.
    ASSERT_EQ(WritePng((dir_ / "two.png").string(), pixels, 2, 1, 8, true), "");
    // The temporary stream closes at the end of the statement, so the bytes are on disk before a
    // test opens the file.
    std::ofstream(dir_ / "broken.png", std::ios::binary) << "not an image";
  }
  // "scene.json" serves as the name in messages and need not exist; dir_ is the folder against
  // which relative texture names such as "two.png" are resolved. With the default options an
  // unreadable texture becomes a warning, not an exception.
  static Scene Parse(const std::string& text, const LoadOptions& options = {}) {
    return ParseJsonScene(text, "scene.json", dir_.string(), options);
  }
  // Strict, so that unreadable textures are errors too.
  static std::string ErrorOf(const std::string& text, LoadOptions options = {}) {
    // options is a by-value copy, so a test can pass the same limits to ErrorOf and later to Parse
    // without strict leaking into them.
    options.strict = true;
    try {
      Parse(text, options);
    } catch (const LoadError& e) {
      return e.what();
    }
    // Stands in for a message when nothing was thrown. It contains no expected text, so a scene
    // that is wrongly accepted fails the caller's search instead of passing silently.
    return "(no error)";
  }
  // The error_code overload does not throw on a file system error, so a folder that can't be
  // removed does not fail the suite.
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // Static because SetUpTestSuite fills it before any fixture object exists.
  static fs::path dir_;
};
fs::path SceneLoaderTest::dir_;

// An empty object is a valid scene: one camera is supplied and marked by defaultCamera, and the
// picture is 640 x 360.
TEST_F(SceneLoaderTest, MinimalSceneGetsDefaults) {
  const Scene s = Parse("{}");
  ASSERT_EQ(s.cameras.size(), 1u);
  EXPECT_TRUE(s.defaultCamera);
  EXPECT_TRUE(s.lights.empty());  // the renderer supplies its default light
  EXPECT_EQ(s.settings.width, 640);
  EXPECT_EQ(s.settings.height, 360);
}

// Follows one object through every stage: render settings, flattened indices, material, computed
// normal and decoded image. The edges (1,0,0) and (0,1,0) have the cross product (0,0,1), which is
// the normal expected below.
TEST_F(SceneLoaderTest, InlineMeshWithMaterialAndTexture) {
  const Scene s = Parse(R"({
    "render": {"width": 32, "height": 16, "antialias": 0, "shadows": "stencil",
               "motionBlur": 0.5, "stereo": {"mode": "offaxis", "layout": "anaglyph"}},
    "objects": [{"name": "tri", "mesh": {
        "positions": [[0,0,0],[1,0,0],[0,1,0]],
        "uvs": [[0,0],[1,0],[0,1]],
        "triangles": [[0,1,2]]},
      "material": {"color": [1, 0.5, 0], "alpha": 0.5, "texture": "two.png"}}]})");
  EXPECT_EQ(s.settings.width, 32);
  EXPECT_EQ(s.settings.shadows, ShadowMode::kStencil);
  // The single number 0.5 in the JSON does two things: it switches motion blur on and becomes its
  // constant.
  EXPECT_TRUE(s.settings.motionBlur);
  EXPECT_FLOAT_EQ(s.settings.motionBlurConst, 0.5f);
  EXPECT_EQ(s.settings.stereo, StereoMode::kOffAxis);
  EXPECT_EQ(s.settings.layout, StereoLayout::kAnaglyph);
  // ASSERT rather than EXPECT before each element access: with an empty vector the test must stop
  // here, not index past the end.
  ASSERT_EQ(s.objects.size(), 1u);
  const Object& o = s.objects[0];
  ASSERT_EQ(o.parts.size(), 1u);
  EXPECT_EQ(o.parts[0].indices, (std::vector<std::uint32_t>{0, 1, 2}));
  ASSERT_EQ(o.materials.size(), 1u);
  // The JSON "color" sets diffuse and ambient alike. Channel 1 is compared because its 0.5 differs
  // from both neighbours, 1 and 0, so swapped channels would show.
  EXPECT_FLOAT_EQ(o.materials[0].diffuse[1], 0.5f);
  EXPECT_FLOAT_EQ(o.materials[0].ambient[1], 0.5f);
  // Normals were not given: the triangle's own (counter-clockwise, so +z).
  EXPECT_FLOAT_EQ(o.vertices[0].normal[2], 1.0f);
  ASSERT_EQ(s.images.size(), 1u);
  const Image& img = s.images[0];
  EXPECT_EQ(img.width, 2);
  EXPECT_EQ(img.height, 1);
  EXPECT_TRUE(img.hasAlpha);
  // Red, then blue with alpha 128, in blue-green-red-alpha order.
  EXPECT_EQ(img.bgra, (std::vector<std::uint8_t>{0, 0, 255, 255, 255, 0, 0, 128}));
}

// Three references give two images. "two.png" and "./two.png" as textures share one entry, so
// different spellings of a path must compare equal, while the same file used as opacity gets a
// second entry.
TEST_F(SceneLoaderTest, SameImageLoadsOnceButAMaskIsItsOwnImage) {
  const Scene s = Parse(R"({"objects": [
    {"shape": {"type": "box"}, "material": {"texture": "two.png", "opacity": "two.png"}},
    {"shape": {"type": "plane"}, "material": {"texture": "./two.png"}}]})");
  EXPECT_EQ(s.images.size(), 2u);
  EXPECT_EQ(s.objects[0].materials[0].texture, s.objects[1].materials[0].texture);
}

// Parts index into the mesh's one vertex array, so the second part can use vertex 3 without
// positions of its own. A part without a material gets -1, not the index of its neighbour's
// material.
TEST_F(SceneLoaderTest, PartsShareTheMeshVertices) {
  const Scene s = Parse(R"({"objects": [{"mesh": {"positions": [[0,0,0],[1,0,0],[0,1,0],[1,1,0]]},
    "parts": [{"triangles": [[0,1,2]], "material": {"color": [1,0,0]}},
              {"triangles": [[1,3,2]]}]}]})");
  const Object& o = s.objects[0];
  ASSERT_EQ(o.parts.size(), 2u);
  EXPECT_EQ(o.parts[0].material, 0);
  EXPECT_EQ(o.parts[1].material, -1);
}

TEST_F(SceneLoaderTest, ShapesAreClosedAndFaceOutwards) {
  const Scene s = Parse(R"({"objects": [{"shape": {"type": "box", "size": [2, 4, 6]}},
    {"shape": {"type": "sphere", "segments": 8}}, {"shape": {"type": "plane", "size": 3}}]})");
  // Box: 12 triangles, each facing away from the centre; the plane 24 x 24 quads, so that
  // lights computed per vertex vary across it.
  const std::pair<size_t, size_t> expected[] = {{0, 12}, {2, 2 * 24 * 24}};
  // Object 1, the sphere, is left out of the counts; its triangles are still checked for direction
  // below.
  for (auto [object, triangles] : expected) {
    EXPECT_EQ(s.objects[object].parts[0].indices.size() / 3, triangles) << object;
  }
  for (const Object& o : s.objects) {
    const auto& idx = o.parts[0].indices;
    for (size_t t = 0; t < idx.size(); t += 3) {
      const Vec3 &a = o.vertices[idx[t]].position, &b = o.vertices[idx[t + 1]].position,
                 &c = o.vertices[idx[t + 2]].position;
      // u and v are the edges from a, and n = u x v points to the side from which a, b, c run
      // counter-clockwise. Its length doesn't matter, as only signs are tested.
      const Vec3 u{b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
      const Vec3 n{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
      const Vec3 centre{(a[0] + b[0] + c[0]) / 3, (a[1] + b[1] + c[1]) / 3,
                        (a[2] + b[2] + c[2]) / 3};
      // For a convex shape around the origin, the normal of an outward triangle has a positive dot
      // product with the triangle's centre. On the box's x = 1 side, a normal (k,0,0) gives k when
      // wound outwards and -k when reversed. A triangle of zero area gives 0 and fails too, so a
      // sphere may not contain collapsed triangles at its poles.
      const float outward = n[0] * centre[0] + n[1] * centre[1] + n[2] * centre[2];
      // Compares addresses, so the loop has to take o by reference; a copy would never match. The
      // plane needs its own test because a flat sheet has no inside to face away from.
      if (&o == &s.objects[2]) {
        EXPECT_GT(n[1], 0) << "plane faces +y";
      } else {
        EXPECT_GT(outward, 0) << "triangle " << t / 3;
      }
    }
  }
}

// A box with 3 segments has 6 sides of 3 x 3 quads, so 108 triangles, and 6 grids of 4 x 4 points,
// so 96 vertices. The sides do not share vertices along the edges. One segment leaves the plane a
// single quad.
TEST_F(SceneLoaderTest, SegmentsSubdivideBoxesAndPlanes) {
  const Scene s = Parse(R"({"objects": [{"shape": {"type": "box", "segments": 3}},
    {"shape": {"type": "plane", "segments": 1}}]})");
  EXPECT_EQ(s.objects[0].parts[0].indices.size() / 3, 6u * 3 * 3 * 2);
  EXPECT_EQ(s.objects[0].vertices.size(), 6u * 4 * 4);
  EXPECT_EQ(s.objects[1].parts[0].indices.size() / 3, 2u);
}

// Both references fail, yet the scene loads: the indices become -1 and no image slot is used up,
// so the next object's texture gets index 0. Warnings come in the order texture, opacity, and
// carry the JSON pointer.
TEST_F(SceneLoaderTest, UnreadableTexturesAreWarningsAndThePartIsUntextured) {
  const Scene s = Parse(R"({"objects": [
    {"shape": {"type": "box"}, "material": {"texture": "nope.png", "opacity": "broken.png"}},
    {"shape": {"type": "box"}, "material": {"texture": "two.png"}}]})");
  EXPECT_EQ(s.objects[0].materials[0].texture, -1);
  EXPECT_EQ(s.objects[0].materials[0].opacity, -1);
  EXPECT_EQ(s.objects[1].materials[0].texture, 0);
  ASSERT_EQ(s.warnings.size(), 2u);
  EXPECT_NE(s.warnings[0].find("/objects/0/material/texture: "), std::string::npos);
  EXPECT_NE(s.warnings[0].find("drawn without it"), std::string::npos) << s.warnings[0];
  EXPECT_NE(s.warnings[1].find("broken.png: not a decodable"), std::string::npos) << s.warnings[1];
}

TEST_F(SceneLoaderTest, HostileScenesAreRefusedBeforeTheyCost) {
  // Device limits as a small device reports them.
  LoadOptions small;
  // Width and height limits differ so that a mix-up of the two shows: 65 exceeds only the width
  // limit by one, 33 only the height limit.
  small.maxTextureWidth = 64;
  small.maxTextureHeight = 32;
  std::string bomb = R"({"objects": [)";
  // The comma goes before every entry but the first, which keeps the list valid JSON; the refusal
  // must come from the triangle count, not from the parser.
  for (int i = 0; i < 400; ++i) {
    bomb += std::string(i ? "," : "") + R"({"shape": {"type": "sphere", "segments": 512}})";
  }
  bomb += "]}";
  // The triangle count is summed over the scene and includes the refused shape. Spheres: 17 x
  // 262144 = 4456448, while 16 of them, 4194304, still pass. Boxes: 6 x 512 x 512 x 2 = 3145728
  // each, so the first passes and the second brings the sum to 6291456.
  const struct {
    const char* name;
    std::string json;
    const char* message;
  } cases[] = {
      // 400 spheres of 262144 triangles: refused at the 17th, before it is built.
      {"sphere bomb", bomb, "/objects/16/shape: the scene's shapes would generate 4456448"},
      {"box bomb", R"({"objects": [{"shape": {"type": "box", "segments": 512}},
         {"shape": {"type": "box", "segments": 512}}]})",
       "/objects/1/shape: the scene's shapes would generate 6291456"},
      {"wide picture", R"({"render": {"width": 65}})",
       "/render/width: the device's largest picture side is 64, found 65"},
      {"tall picture", R"({"render": {"height": 33}})",
       "/render/height: the device's largest picture side is 32, found 33"},
      {"wide texture",
       R"({"objects": [{"shape": {"type": "box"}, "material": {"texture": "wide.png"}}]})",
       "wide.png: image size 65x1 is larger than the device's largest texture, 64x32"},
  };
  std::vector<std::uint8_t> wide(65 * 4, 255);
  ASSERT_EQ(WritePng((dir_ / "wide.png").string(), wide.data(), 65, 1, 65 * 4, false), "");
  for (const auto& c : cases) {
    EXPECT_NE(ErrorOf(c.json, small).find(c.message), std::string::npos)
        << c.name << ": " << ErrorOf(c.json, small);
  }
  // Within the limits the same texture loads.
  LoadOptions large = small;
  // Exactly the width of wide.png, which shows that the limit is inclusive. Parse is not strict
  // here, so a refused texture might not throw; the image count of 1 is what proves it was loaded.
  large.maxTextureWidth = 65;
  EXPECT_EQ(
      Parse(R"({"objects": [{"shape": {"type": "box"}, "material": {"texture": "wide.png"}}]})",
            large)
          .images.size(),
      1u);
}

// The camera is chosen by the "camera" member of "render" and must match the name of an entry in
// "cameras"; here the list holds just "front".
TEST_F(SceneLoaderTest, CommandLineCameraMustExistInFileToo) {
  EXPECT_NE(ErrorOf(R"({"render": {"camera": "side"}, "cameras": [{"name": "front"}]})")
                .find("/render/camera: no camera is named \"side\""),
            std::string::npos);
}

struct BadCase {
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // and underscores.
  const char* name;
  const char* json;
  const char* message;  // expected part of the message, after "scene.json: "
};

// Derives from the fixture to reuse ErrorOf and the files in dir_, such as broken.png, which some
// cases name.
class SceneLoaderBadInput : public SceneLoaderTest,
                            public ::testing::WithParamInterface<BadCase> {};

TEST_P(SceneLoaderBadInput, FailsWithPlaceAndExpectation) {
  const std::string message = ErrorOf(GetParam().json);
  // rfind with position 0 can match only at the start, so this checks that the message begins with
  // the file name, not merely that it contains it.
  EXPECT_EQ(message.rfind("scene.json: ", 0), 0u) << message;
  EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
}

// Lines and columns count from 1, JSON pointers from 0. "Malformed" has 13 characters, so input
// that ends too early is reported at column 14, one past the end; "triangles/0/2" is the third
// index of the first triangle. Cases that need escapes such as \n or \xff use ordinary literals,
// since raw strings would keep the backslash. Missing and undecodable images are errors here
// because ErrorOf is strict.
const BadCase kBadCases[] = {
    {"Malformed", "{\"objects\": [", "line 1, column 14: malformed JSON"},
    {"MalformedSecondLine", "{\n  \"render\": }", "line 2, column 13: malformed JSON"},
    {"NumberBeyondDouble", R"({"render": {"width": 888E4444}})", "malformed JSON"},
    {"NotAnObject", "[1, 2]", "/: expected an object, found an array"},
    {"UnknownMember", R"({"objects": [{"shape": {"type": "box"}, "colour": 1}]})",
     "/objects/0/colour: unknown member; expected one of: name, visible"},
    {"WrongType", R"({"render": {"width": "640"}})",
     "/render/width: expected an integer, found a string"},
    {"SizeTooLarge", R"({"render": {"width": 65537}})",
     "/render/width: expected an integer in 1..65536"},
    {"AntiAliasOutOfRange", R"({"render": {"antialias": 5}})",
     "/render/antialias: expected an integer in 0..4"},
    {"BadChoice", R"({"render": {"shadows": "soft"}})",
     "/render/shadows: expected one of \"none\", \"map\", \"stencil\", found \"soft\""},
    {"ColourOutOfRange", R"({"lights": [{"type": "point", "color": [1, 2, 0]}]})",
     "/lights/0/color/1: expected a number in 0..1, found 2"},
    {"LightWithoutType", R"({"lights": [{}]})", "/lights/0: expected a member \"type\""},
    {"ShortVector", R"({"cameras": [{"eye": [0, 0]}]})",
     "/cameras/0/eye: expected an array of 3 numbers, found an array of 2"},
    {"EyeOnTarget", R"({"cameras": [{"eye": [1, 1, 1], "target": [1, 1, 1]}]})",
     "/cameras/0/target: expected a target apart from the eye"},
    {"NearBeyondFar", R"({"cameras": [{"near": 10, "far": 1}]})",
     "/cameras/0/far: expected far > near"},
    {"IndexOutsideArray",
     R"({"objects": [{"mesh": {"positions": [[0,0,0],[1,0,0],[0,1,0]], "triangles": [[0,1,3]]}}]})",
     "/objects/0/mesh/triangles/0/2: expected an integer in 0..2, found 3"},
    {"NegativeIndex",
     R"({"objects": [{"mesh": {"positions": [[0,0,0],[1,0,0],[0,1,0]], "triangles": [[0,-1,2]]}}]})",
     "/objects/0/mesh/triangles/0/1: expected an integer in 0..2, found -1"},
    {"PerVertexCountMismatch",
     R"({"objects": [{"mesh": {"positions": [[0,0,0]], "normals": [], "triangles": []}}]})",
     "/objects/0/mesh/normals: expected an array with one entry per position (1)"},
    {"TwoGeometries", R"({"objects": [{"shape": {"type": "box"}, "gltf": "a.glb"}]})",
     "/objects/0: expected exactly one of \"mesh\", \"shape\" and \"gltf\""},
    {"MissingImage",
     R"({"objects": [{"shape": {"type": "box"}, "material": {"texture": "nope.png"}}]})",
     "/objects/0/material/texture: "},
    {"UndecodableImage",
     R"({"objects": [{"shape": {"type": "box"}, "material": {"opacity": "broken.png"}}]})",
     "broken.png: not a decodable PNG, JPEG, BMP or TGA image"},
    {"MissingGltf", R"({"objects": [{"gltf": "missing.glb"}]})", "/objects/0/gltf: "},
    {"KeyframesOutOfOrder",
     R"({"objects": [{"shape": {"type": "box"}, "keyframes": [{"frame": 5, "translation": [0,0,0]},
        {"frame": 5, "translation": [1,0,0]}]}]})",
     "/objects/0/keyframes/1/frame: expected frames of the translation keys to increase"},
    {"KeyframesOnMatrix",
     R"({"objects": [{"shape": {"type": "box"}, "transform": {"matrix": [1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1]},
        "keyframes": [{"frame": 0}]}]})",
     "/objects/0/keyframes: keyframes need a translation/rotation/scale transform"},
    {"ZeroQuaternion",
     R"({"objects": [{"shape": {"type": "box"}, "transform": {"rotation": [0,0,0,0]}}]})",
     "/objects/0/transform/rotation: expected a non-zero quaternion"},
    {"FontNameTooLong",
     R"({"texts": [{"text": "a", "font": "abcdefghijklmnopqrstuvwxyz0123456789"}]})",
     "/texts/0/font: expected a string of at most 31 bytes"},
    {"BadUtf8", "{\"texts\": [{\"text\": \"\xff\"}]}", "malformed JSON"},
    {"PathIndexOutside", R"({"texts": [{"text": "a", "path": [[0,0,0],[1,0,0]], "pathIndex": 2}]})",
     "/texts/0/pathIndex: expected an integer in 0..1"},
    {"TooDeep",
     "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]"
     "]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
     "nesting deeper than 64 levels"},
    {"FramesReversed", R"({"render": {"frames": [10, 2]}})",
     "/render/frames: expected last >= first"},
};

// The lambda names each test after its case instead of a running number, so a case keeps its name
// when others are inserted before it. A new row in kBadCases needs no further registration.
INSTANTIATE_TEST_SUITE_P(Cases, SceneLoaderBadInput, ::testing::ValuesIn(kBadCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(SceneLoaderTest, PathsThatAreNotRegularFilesAreRefusedWithoutBlocking) {
  // A FIFO without a writer would block a plain open for ever.
  const fs::path fifo = dir_ / "scene.fifo.json";
  // mkfifo fails if the path already exists, so a leftover has to go first; removing an absent
  // file is not an error.
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string what;
    std::string message;
  } cases[] = {
      {"scene", "scene.fifo.json: is a FIFO, not a regular file"},
      {"texture", "/objects/0/material/texture: " + fifo.string() + ": is a FIFO"},
      {"folder", "/objects/0/material/texture: " + dir_.string() + ": is a folder"},
  };
  // The scene case opens the FIFO through LoadSceneFile; the other two place a path in a material.
  // That path is pasted into the JSON unescaped, so the output folder's name must not contain
  // quotes or backslashes.
  for (const auto& c : cases) {
    std::string message = "(no error)";
    try {
      if (c.what == "scene") {
        LoadSceneFile(fifo.string());
      } else {
        // Refused even without --strict: this is not a file that could not be read.
        Parse(R"({"objects": [{"shape": {"type": "box"}, "material": {"texture": ")" +
              (c.what == "folder" ? dir_.string() : fifo.string()) + R"("}}]})");
      }
    } catch (const LoadError& e) {
      message = e.what();
    }
    EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
  }
  fs::remove(fifo);
}

TEST_F(SceneLoaderTest, LoadSceneFileNamesAMissingFile) {
  try {
    LoadSceneFile((dir_ / "absent.json").string());
    // FAIL records the failure and returns; it does not throw a LoadError, so the handler below
    // can't swallow it.
    FAIL() << "no error";
  } catch (const LoadError& e) {
    EXPECT_NE(std::string(e.what()).find("absent.json: cannot open the file"), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace render3d
