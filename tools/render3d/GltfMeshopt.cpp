// EXT_meshopt_compression, decoded with Debian's meshoptimizer. The library's decoders stay
// inside the bytes they are given but assert their own preconditions (strides, counts), so
// every number from the file is checked here first.
#include <meshoptimizer.h>

#include "GltfAccessors.h"
#include "GltfParser.h"
#include "LoadError.h"
#include "SceneLoader.h"

namespace render3d {

// Each compressed view is checked, decoded into a fresh buffer appended to model.buffers, and then
// pointed at that buffer, so code that reads through the buffer view afterwards sees plain bytes.
// Every m.view must be a valid index into model.bufferViews. A failure throws LoadError, and the
// views handled before it stay repointed.
void DecodeMeshopt(tinygltf::Model& model, const MeshoptViews& views, const std::string& file) {
  std::uint64_t total = 0;
  for (const MeshoptView& m : views) {
    const std::string element =
        "bufferViews[" + std::to_string(m.view) + "].extensions.EXT_meshopt_compression";
    auto fail = [&](const std::string& what) {
      throw LoadError(FormatLoadError(file, element, what));
    };
    const bool attributes = m.mode == "ATTRIBUTES";
    if (!attributes && m.mode != "TRIANGLES" && m.mode != "INDICES") {
      fail("expected mode ATTRIBUTES, TRIANGLES or INDICES");
    }
    // Vertex strides are multiples of 4 up to 256 and index strides are 2 or 4, so 12 suits
    // ATTRIBUTES while 6 and 260 fail. Refusing 0 here also keeps the division by m.stride below
    // defined.
    if (attributes ? m.stride == 0 || m.stride > 256 || m.stride % 4 != 0
                   : m.stride != 2 && m.stride != 4) {
      fail("byteStride " + std::to_string(m.stride) + " does not suit mode " + m.mode);
    }
    if (m.mode == "TRIANGLES" && m.count % 3 != 0) fail("count is not a multiple of 3");
    // Filters rewrite vertex elements, so index modes accept only NONE. EXPONENTIAL works on
    // 32-bit words and needs no more than the multiple of 4 checked above. An unknown filter name
    // fails here too.
    const bool filterFits =
        m.filter == "NONE" ||
        (attributes && m.filter == "OCTAHEDRAL" && (m.stride == 4 || m.stride == 8)) ||
        (attributes && m.filter == "QUATERNION" && m.stride == 8) ||
        (attributes && m.filter == "EXPONENTIAL");
    if (!filterFits)
      fail("filter " + m.filter + " does not suit mode " + m.mode + " and byteStride " +
           std::to_string(m.stride));
    // The decoded bytes of all views together stay within the largest file read.
    if (m.count > (kMaxGltfFileBytes - total) / m.stride) {
      fail("count " + std::to_string(m.count) + " x byteStride " + std::to_string(m.stride) +
           " decodes to more than " + std::to_string(kMaxGltfFileBytes) + " bytes in all");
    }
    // The product cannot wrap, because the limit was tested by division: with 100 bytes left and
    // stride 12, 100 / 12 = 8, so a count of 8 (96 bytes) passes and 9 fails.
    const auto size = static_cast<std::size_t>(m.count * m.stride);
    total += size;

    tinygltf::BufferView& view = model.bufferViews[static_cast<std::size_t>(m.view)];
    if (view.buffer < 0 || static_cast<std::size_t>(view.buffer) >= model.buffers.size()) {
      fail("names no buffer");
    }
    // This refers to an element of model.buffers, so it must not be used after the push_back
    // below, which may move the elements.
    const std::vector<unsigned char>& source =
        model.buffers[static_cast<std::size_t>(view.buffer)].data;
    if (!RangeWithin(view.byteOffset, view.byteLength, source.size())) {
      fail("the compressed bytes extend past their buffer");
    }
    tinygltf::Buffer decoded;
    decoded.name = "decoded " + element;
    decoded.data.resize(size);
    const unsigned char* in = source.data() + view.byteOffset;
    int rc = 0;
    if (attributes) {
      rc = meshopt_decodeVertexBuffer(decoded.data.data(), m.count, m.stride, in, view.byteLength);
    } else if (m.mode == "TRIANGLES") {
      rc = meshopt_decodeIndexBuffer(decoded.data.data(), m.count, m.stride, in, view.byteLength);
    } else {
      rc = meshopt_decodeIndexSequence(decoded.data.data(), m.count, m.stride, in, view.byteLength);
    }
    if (rc != 0) fail("cannot decode the compressed data (error " + std::to_string(rc) + ")");
    // The filters work in place on decoded elements, so they run only after the return code is
    // checked.
    if (m.filter == "OCTAHEDRAL") meshopt_decodeFilterOct(decoded.data.data(), m.count, m.stride);
    if (m.filter == "QUATERNION") meshopt_decodeFilterQuat(decoded.data.data(), m.count, m.stride);
    if (m.filter == "EXPONENTIAL") meshopt_decodeFilterExp(decoded.data.data(), m.count, m.stride);
    model.buffers.push_back(std::move(decoded));
    view.buffer = static_cast<int>(model.buffers.size() - 1);
    view.byteOffset = 0;
    view.byteLength = size;
  }
}

}  // namespace render3d
