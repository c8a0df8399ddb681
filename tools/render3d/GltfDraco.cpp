// KHR_draco_mesh_compression, decoded with Debian's libdraco once the buffer view is checked.
// The decoded counts must match the accessors', which the triangle limit was taken from.
#include <draco/compression/decode.h>

#include "GltfAccessors.h"
#include "GltfParser.h"
#include "LoadError.h"

namespace render3d {

// Decodes the whole buffer first, then checks each attribute and the index list against its
// accessor before storing the result with Override. A failure part way leaves the earlier
// overrides in place.
void DecodeDraco(GltfAccessors& accessors, const tinygltf::Primitive& primitive,
                 const DracoPrimitive& d, const std::string& element) {
  const std::string de = element + ".extensions.KHR_draco_mesh_compression";
  // Throws every time, so the code after a failed check is not reached.
  auto fail = [&](const std::string& what) {
    throw LoadError(FormatLoadError(accessors.File(), de, what));
  };
  size_t size = 0;
  const std::uint8_t* bytes = accessors.View(d.bufferView, de, &size);
  draco::DecoderBuffer buffer;
  buffer.Init(reinterpret_cast<const char*>(bytes), size);
  draco::Decoder decoder;
  auto decoded = decoder.DecodeMeshFromBuffer(&buffer);
  if (!decoded.ok())
    fail("cannot decode the Draco data (" + decoded.status().error_msg_string() + ")");
  const std::unique_ptr<draco::Mesh>& mesh = decoded.value();
  const auto& model = accessors.Model();
  for (const auto& [name, id] : d.attributes) {
    auto it = primitive.attributes.find(name);
    // An attribute listed only in the extension has no accessor to fill and is skipped.
    if (it == primitive.attributes.end()) continue;
    const std::string ae = de + ".attributes." + name;
    const draco::PointAttribute* a = mesh->GetAttributeByUniqueId(static_cast<std::uint32_t>(id));
    if (!a) fail("the Draco data has no attribute " + std::to_string(id) + " for " + name);
    if (it->second < 0 || static_cast<size_t>(it->second) >= model.accessors.size()) {
      fail("accessor " + std::to_string(it->second) + " does not exist");
    }
    const tinygltf::Accessor& accessor = model.accessors[static_cast<size_t>(it->second)];
    const int components = tinygltf::GetNumComponentsInType(static_cast<uint32_t>(accessor.type));
    // The conversion below writes this many floats per point into the output, so the two counts
    // must agree.
    if (components <= 0 || components > 4 || a->num_components() != components) {
      fail(name + ": the Draco attribute has " + std::to_string(a->num_components()) +
           " components, the accessor " + std::to_string(components));
    }
    if (mesh->num_points() != accessor.count) {
      fail(name + ": the Draco data has " + std::to_string(mesh->num_points()) +
           " points, the accessor counts " + std::to_string(accessor.count));
    }
    AccessorData out;
    out.count = mesh->num_points();
    out.components = components;
    out.values.resize(out.count * static_cast<size_t>(components));
    // Draco can share one stored value among several points; mapped_index finds it, and the output
    // gets a copy per point. With 3 components, point 5 starts at float 15.
    for (draco::PointIndex i(0); i < mesh->num_points(); ++i) {
      if (!a->ConvertValue<float>(a->mapped_index(i), static_cast<std::int8_t>(components),
                                  &out.values[i.value() * static_cast<size_t>(components)])) {
        fail(name + ": the Draco attribute cannot be read as numbers");
      }
    }
    accessors.Override(it->second, std::move(out));
  }
  // A negative index means the primitive has no index accessor, so only attributes are replaced.
  if (d.indices >= 0) {
    if (static_cast<size_t>(d.indices) >= model.accessors.size()) {
      fail("accessor " + std::to_string(d.indices) + " does not exist");
    }
    const tinygltf::Accessor& accessor = model.accessors[static_cast<size_t>(d.indices)];
    // Widened to 64 bits before multiplying so that three times the face count cannot wrap. 12
    // faces need an accessor count of 36.
    if (static_cast<std::uint64_t>(mesh->num_faces()) * 3 != accessor.count) {
      fail("the Draco data has " + std::to_string(mesh->num_faces()) +
           " triangles, the index accessor counts " + std::to_string(accessor.count) + " indices");
    }
    std::vector<std::uint32_t> indices;
    indices.reserve(accessor.count);
    for (draco::FaceIndex f(0); f < mesh->num_faces(); ++f) {
      // Face corners are point numbers, the same numbering the attributes were expanded in above,
      // so they serve directly as vertex indices.
      for (const draco::PointIndex& p : mesh->face(f)) indices.push_back(p.value());
    }
    accessors.Override(d.indices, std::move(indices));
  }
}

}  // namespace render3d
