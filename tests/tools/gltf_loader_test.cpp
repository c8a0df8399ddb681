// glTF models as scenes: cameras, KHR_lights_punctual lights, meshes and their errors.
#include <gtest/gtest.h>

#include <cmath>

#include "LoadError.h"
#include "SceneLoader.h"

namespace render3d {
namespace {

// glTF gives angles in radians while the scene holds degrees; the tests convert with this
// constant.
constexpr double kPi = 3.14159265358979323846;

// The name given here is the one that load errors start with, as in "model.gltf: not a valid glTF
// 2.0 file". A LoadError is not caught, so a model that should load but does not fails its test.
Scene Parse(const std::string& text) { return ParseGltfScene(text, "model.gltf", "."); }

// Only LoadError is turned into text; an exception of another type leaves this function and fails
// the test. The fallback text matches none of the expected messages, so a bad model that loads is
// reported as a mismatch.
std::string ErrorOf(const std::string& text) {
  try {
    Parse(text);
  } catch (const LoadError& e) {
    return e.what();
  }
  return "(no error)";
}

// One triangle (0,0,0), (1,0,0), (0,1,0) as a base64 buffer: 36 bytes of positions and three
// 16-bit indices.
const char* kTriangleBuffer =
    R"("buffers": [{"byteLength": 44, "uri": "data:application/octet-stream;base64,AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAAAAABAAIAAAA="}],
       "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": 36},
                       {"buffer": 0, "byteOffset": 36, "byteLength": 6}])";

// The accessors must be a complete JSON array, and the rest one or more members without a comma at
// either end, because the separators and the closing brace are added here. The result is not
// checked, so a slip in either argument shows up as a load error.
std::string Model(const std::string& accessors, const std::string& rest) {
  return std::string(R"({"asset": {"version": "2.0"}, )") + kTriangleBuffer + R"(, "accessors": )" +
         accessors + ", " + rest + "}";
}

// Component type 5126 is a 32-bit float and 5123 an unsigned 16-bit integer. Three VEC3 positions
// take 3 * 12 = 36 bytes and three indices 3 * 2 = 6, which fill the two buffer views exactly.
const char* kGoodAccessors =
    R"([{"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3"},
        {"bufferView": 1, "componentType": 5123, "count": 3, "type": "SCALAR"}])";

TEST(GltfLoader, PerspectiveCameraMapsToTheSceneCamera) {
  const Scene s = Parse(R"({"asset": {"version": "2.0"},
    "nodes": [{"camera": 0, "translation": [1, 2, 3], "rotation": [0, 0.7071068, 0, 0.7071068]},
              {"camera": 1}],
    "cameras": [{"type": "perspective", "name": "wide",
                 "perspective": {"yfov": 1.0, "aspectRatio": 1.5, "znear": 0.5, "zfar": 50}},
                {"type": "perspective", "perspective": {"yfov": 0.5, "znear": 0.1}}]})");
  // The first camera frames the model; the file's cameras follow it.
  ASSERT_EQ(s.cameras.size(), 3u);
  EXPECT_EQ(s.cameras[0].name, "default");
  const Camera& c = s.cameras[1];
  EXPECT_EQ(c.name, "wide");
  // The field of view of 1 radian is 180 / pi, about 57.2958 degrees.
  EXPECT_NEAR(c.fovDegrees, 180.0 / kPi, 1e-4);
  EXPECT_FLOAT_EQ(c.aspect, 1.5f);
  EXPECT_FLOAT_EQ(c.nearPlane, 0.5f);
  EXPECT_FLOAT_EQ(c.farPlane, 50.0f);
  EXPECT_FLOAT_EQ(c.eye[0], 1);
  EXPECT_FLOAT_EQ(c.eye[2], 3);
  // Turned 90 degrees about +y, the camera's -z looks along -x.
  EXPECT_NEAR(c.target[0] - c.eye[0], -1, 1e-6);
  // The target lies one unit ahead of the eye, so target minus eye is the unit view direction; for
  // the eye (1, 2, 3) the target is (0, 2, 3).
  EXPECT_NEAR(c.target[2] - c.eye[2], 0, 1e-6);
  EXPECT_NEAR(c.up[1], 1, 1e-6);
  // Without aspectRatio the picture's aspect is used; without zfar the far plane is 1000.
  EXPECT_EQ(s.cameras[2].aspect, 0.0f);
  EXPECT_FLOAT_EQ(s.cameras[2].farPlane, 1000.0f);
  // The model has no lights, so the loader marks the scene as using a default one; the light test
  // below expects the opposite.
  EXPECT_TRUE(s.defaultLight);
}

TEST(GltfLoader, PunctualLightsMapToTheSceneLights) {
  const Scene s = Parse(R"({"asset": {"version": "2.0"},
    "extensionsUsed": ["KHR_lights_punctual"],
    "extensions": {"KHR_lights_punctual": {"lights": [
      {"type": "spot", "color": [1, 0.5, 0.25], "intensity": 2,
       "spot": {"innerConeAngle": 0.2, "outerConeAngle": 0.4}},
      {"type": "directional"},
      {"type": "point", "intensity": 0.5}]}},
    "nodes": [{"translation": [0, 5, 0], "rotation": [-0.7071068, 0, 0, 0.7071068],
               "extensions": {"KHR_lights_punctual": {"light": 0}}},
              {"extensions": {"KHR_lights_punctual": {"light": 1}}},
              {"translation": [1, 2, 3], "extensions": {"KHR_lights_punctual": {"light": 2}}}]})");
  ASSERT_EQ(s.lights.size(), 3u);
  const Light& spot = s.lights[0];
  EXPECT_EQ(spot.type, LightType::kSpot);
  EXPECT_FLOAT_EQ(spot.color[1], 0.5f);
  // The scene counts in percent, so intensity 2 becomes 200 and 0.5 becomes 50. The directional
  // light gives no intensity and gets the glTF default of 1, which is 100.
  EXPECT_FLOAT_EQ(spot.intensity, 200.0f);  // glTF intensity 1 = 100 %
  EXPECT_EQ(spot.attenuation, Attenuation::kQuadratic);
  // Cone angles: glTF measures from the axis, the renderer the whole cone, in degrees.
  EXPECT_NEAR(spot.innerAngle, 2 * 0.2 * 180 / kPi, 1e-3);
  // The outer angle of 0.4 radians from the axis becomes 0.8 radians across the cone, about 45.8
  // degrees.
  EXPECT_NEAR(spot.outerAngle, 2 * 0.4 * 180 / kPi, 1e-3);
  EXPECT_FLOAT_EQ(spot.position[1], 5);
  // Turned -90 degrees about x, the light's -z points down.
  EXPECT_NEAR(spot.direction[1], -1, 1e-6);
  const Light& sun = s.lights[1];
  EXPECT_EQ(sun.type, LightType::kDirectional);
  EXPECT_EQ(sun.attenuation, Attenuation::kConstant);
  // This light's node has no rotation, so the direction is the glTF default, straight along -z.
  EXPECT_NEAR(sun.direction[2], -1, 1e-6);
  EXPECT_FLOAT_EQ(sun.intensity, 100.0f);
  EXPECT_EQ(s.lights[2].type, LightType::kPoint);
  EXPECT_FLOAT_EQ(s.lights[2].intensity, 50.0f);
  EXPECT_FLOAT_EQ(s.lights[2].position[2], 3);
  EXPECT_FALSE(s.defaultLight);
  // Defaults for lights and cameras are decided separately: this model brings lights but no
  // camera.
  EXPECT_TRUE(s.defaultCamera);
}

// The triangle is followed from buffer to object: its indices keep their order, its missing
// normals are computed from the winding, and its node's translation ends up in the object's
// matrix.
TEST(GltfLoader, MeshNodeBecomesAnObjectWithItsMaterial) {
  const Scene s = Parse(Model(kGoodAccessors, R"(
    "nodes": [{"name": "tri", "mesh": 0, "translation": [0, 0, -2]}],
    "meshes": [{"primitives": [{"attributes": {"POSITION": 0}, "indices": 1, "material": 0}]}],
    "materials": [{"name": "red", "alphaMode": "BLEND",
                   "pbrMetallicRoughness": {"baseColorFactor": [1, 0, 0, 0.5]}}])"));
  ASSERT_EQ(s.objects.size(), 1u);
  const Object& o = s.objects[0];
  EXPECT_EQ(o.name, "tri");
  ASSERT_TRUE(o.transform.matrix.has_value());
  // A BLEND primitive is an object of its own whose origin is its centre, by which the
  // renderer orders it among the transparent objects.
  EXPECT_FLOAT_EQ((*o.transform.matrix)[12], 0.5f);
  // Elements 12 to 14 of the matrix hold the translation. The triangle spans 0 to 1 in x, so the
  // centre of its bounds is 0.5, and the node moves it to z = -2.
  EXPECT_FLOAT_EQ((*o.transform.matrix)[14], -2);
  EXPECT_EQ(o.parts[0].indices, (std::vector<std::uint32_t>{0, 1, 2}));
  // The origin has moved to the centre, so the positions are no longer those in the buffer; the
  // distance between two vertices does not depend on that shift.
  EXPECT_FLOAT_EQ(o.vertices[1].position[0] - o.vertices[0].position[0], 1);
  EXPECT_NEAR(o.vertices[0].normal[2], 1, 1e-6);  // computed: counter-clockwise faces +z
  EXPECT_EQ(o.materials[0].name, "red");
  EXPECT_FLOAT_EQ(o.materials[0].diffuse[0], 1);
  EXPECT_FLOAT_EQ(o.materials[0].alpha, 0.5f);
  EXPECT_GE(o.materials[0].opacity, 0);  // drawn among the transparent objects
  // The default camera looks at the model from the front, the right and above, and fits it.
  EXPECT_TRUE(s.defaultCamera);
  const Camera& c = s.cameras[0];
  EXPECT_GT(c.eye[0], c.target[0]);
  EXPECT_GT(c.eye[1], c.target[1]);
  EXPECT_GT(c.eye[2], c.target[2]);
  // Half the triangle's width is 0.5, but its far corners lie about 0.707 from the centre of its
  // bounds, so a radius of 0.5 would cut them off.
  EXPECT_GT(c.fitRadius, 0.5f);
}

// Each message has to point at the faulty element. Two vertices with indices 0, 1, 2 fail at the
// third index; four VEC3 positions need 48 bytes of a 36-byte view; the material and light cases
// refer to entries their models do not define; and in the cycle node 0 leads to node 1 and back to
// node 0, which must end in an error and not in endless recursion.
TEST(GltfLoader, BadModelsFailWithTheElement) {
  const struct {
    const char* name;
    std::string text;
    const char* message;
  } cases[] = {
      {"NotJson", "{", "model.gltf: not a valid glTF 2.0 file"},
      {"IndexOutsideVertices",
       Model(
           R"([{"bufferView": 0, "componentType": 5126, "count": 2, "type": "VEC3"},
                 {"bufferView": 1, "componentType": 5123, "count": 3, "type": "SCALAR"}])",
           R"("nodes": [{"mesh": 0}], "meshes": [{"primitives": [{"attributes": {"POSITION": 0}, "indices": 1}]}])"),
       "meshes[0].primitives[0].indices: index 2 at 2 is outside the 2 vertices"},
      {"AccessorPastView",
       Model(
           R"([{"bufferView": 0, "componentType": 5126, "count": 4, "type": "VEC3"}])",
           R"("nodes": [{"mesh": 0}], "meshes": [{"primitives": [{"attributes": {"POSITION": 0}}]}])"),
       "accessors[0] (meshes[0].primitives[0].POSITION): accessor data (byteOffset 0, count 4) "
       "extends past its bufferView"},
      {"WrongAccessorType",
       Model(
           R"([{"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC2"}])",
           R"("nodes": [{"mesh": 0}], "meshes": [{"primitives": [{"attributes": {"POSITION": 0}}]}])"),
       "unexpected accessor type"},
      {"MissingMaterial",
       Model(
           kGoodAccessors,
           R"("nodes": [{"mesh": 0}], "meshes": [{"primitives": [{"attributes": {"POSITION": 0}, "material": 3}]}])"),
       "materials[3]: material does not exist"},
      {"NodeCycle",
       R"({"asset": {"version": "2.0"}, "scenes": [{"nodes": [0]}], "nodes": [{"children": [1]}, {"children": [0]}]})",
       "node is reached twice"},
      {"MissingLight",
       R"({"asset": {"version": "2.0"}, "nodes": [{"extensions": {"KHR_lights_punctual": {"light": 4}}}]})",
       "light 4 does not exist"},
  };
  for (const auto& c : cases) {
    const std::string message = ErrorOf(c.text);
    EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
  }
}

}  // namespace
}  // namespace render3d
