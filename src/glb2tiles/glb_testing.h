// Helpers for the tests of GLB files: the JSON chunk of written bytes, and
// the vertex data an independent glTF loader finds in a file.
#pragma once

#include <tiny_gltf.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::glb2tiles::testing {

// Copies the four bytes with memcpy because `offset` need not be aligned for a 32-bit read. The
// value takes the host's byte order, so it matches GLB's little-endian fields on a little-endian
// host. The caller must make sure that `offset` + 4 lies within `bytes`.
inline std::uint32_t LoadU32(const std::string& bytes, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The JSON chunk's text of GLB bytes, without its padding.
inline std::string JsonChunk(const std::string& glb) {
  // The 12-byte file header is followed by the first chunk's length at byte 12 and its type at
  // byte 16, so the text starts at byte 20. `glb` must hold at least these 20 bytes.
  std::string text = glb.substr(20, LoadU32(glb, 12));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// One primitive as the outside loader reads it.
struct LoadedPrimitive {
  std::vector<std::array<float, 3>> positions;
  std::vector<std::array<float, 3>> normals;
  std::vector<std::array<float, 2>> texcoords;
  std::vector<std::uint32_t> indices;
  // The indices above are widened to 32 bits, so the width stored in the file can be checked only
  // through this glTF component type.
  int index_component_type = 0;
};

struct LoadedGltf {
  tinygltf::Model model;
  std::vector<LoadedPrimitive> primitives;
};

namespace detail {

// `size` is the byte size of one element and serves as the stride when the view gives none, which
// in glTF means tightly packed. The pointer goes into the model's own buffer and is valid only
// while that buffer lives.
inline const unsigned char* AccessorElement(const tinygltf::Model& model,
                                            const tinygltf::Accessor& accessor, std::size_t i,
                                            std::size_t size) {
  const tinygltf::BufferView& view = model.bufferViews[accessor.bufferView];
  const std::size_t stride = view.byteStride != 0 ? view.byteStride : size;
  return model.buffers[view.buffer].data.data() + view.byteOffset + accessor.byteOffset +
         i * stride;
}

// The accessor must hold 32-bit floats with N components, as neither is checked here. For packed
// data with N = 3, element 2 is read 24 bytes after the first.
template <std::size_t N>
std::vector<std::array<float, N>> Floats(const tinygltf::Model& model, int index) {
  std::vector<std::array<float, N>> out;
  const tinygltf::Accessor& accessor = model.accessors[index];
  for (std::size_t i = 0; i < accessor.count; ++i) {
    std::array<float, N> value;
    std::memcpy(value.data(), AccessorElement(model, accessor, i, 4 * N), 4 * N);
    out.push_back(value);
  }
  return out;
}

}  // namespace detail

// Loads the GLB at `path` with tinygltf; fails the test on its error.
inline LoadedGltf LoadWithTinyGltf(const std::filesystem::path& path) {
  LoadedGltf out;
  tinygltf::TinyGLTF loader;
  std::string error;
  std::string warning;
  const bool loaded = loader.LoadBinaryFromFile(&out.model, &error, &warning, path.string());
  EXPECT_TRUE(loaded) << error;
  EXPECT_EQ(error, "");
  // The expectations above don't end the function, so a failed load returns here with no
  // primitives; callers should check the count before indexing.
  if (!loaded) return out;
  for (const tinygltf::Mesh& mesh : out.model.meshes) {
    for (const tinygltf::Primitive& primitive : mesh.primitives) {
      LoadedPrimitive loaded_primitive;
      for (const auto& [name, index] : primitive.attributes) {
        // An attribute the file lacks leaves its vector empty, which lets a test tell a missing
        // attribute from a present one.
        if (name == "POSITION") loaded_primitive.positions = detail::Floats<3>(out.model, index);
        if (name == "NORMAL") loaded_primitive.normals = detail::Floats<3>(out.model, index);
        if (name == "TEXCOORD_0") loaded_primitive.texcoords = detail::Floats<2>(out.model, index);
      }
      const tinygltf::Accessor& accessor = out.model.accessors[primitive.indices];
      loaded_primitive.index_component_type = accessor.componentType;
      const std::size_t size = accessor.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT ? 4 : 2;
      for (std::size_t i = 0; i < accessor.count; ++i) {
        const unsigned char* element = detail::AccessorElement(out.model, accessor, i, size);
        // Must start at zero: a 16-bit index overwrites just two of the four bytes.
        std::uint32_t value = 0;
        std::memcpy(&value, element, size);
        loaded_primitive.indices.push_back(value);
      }
      out.primitives.push_back(std::move(loaded_primitive));
    }
  }
  return out;
}

}  // namespace corvane::glb2tiles::testing
