// GLB files (glTF 2.0 in its single-file binary container) of the tile
// builder: one flat triangle mesh with its embedded images.
//
// Reading covers the subset the tiles need: positions, optional normals,
// optional first texture coordinates, triangle indices and images stored in
// the BIN chunk. Everything else in a file (nodes and their transforms,
// materials, external buffers, sparse accessors, the primitive mode, ...) is
// ignored; every primitive of every mesh is merged into one triangle list.
// A mesh read successfully has every index below its vertex count, and its
// normal and texture-coordinate lists are either empty or one per vertex.
//
// Writing emits one scene, node, mesh, primitive and material, and turns the
// mesh's z-up frame into glTF's y-up frame ((x, y, z) is stored as
// (x, z, -y)); reading does not undo that turn.
//
// The container and the number format of the JSON chunk are shared with the
// OBJ converter, whose files this reader reads back.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "src/process/process_registry.h"

namespace corvane::glb2tiles {

using process::IoError;

struct GlbImage {
  std::string data;  // the encoded image, as stored
  std::string mime_type;
};

struct GlbMesh {
  // File stem of the GLB it was read from; tiles carry derived names. Not
  // written into a GLB.
  std::string name;
  std::vector<std::array<float, 3>> positions;
  std::vector<std::array<float, 3>> normals;
  std::vector<std::array<float, 2>> texcoords;
  std::vector<std::uint32_t> indices;  // three per triangle
  std::vector<GlbImage> images;        // in the order of the file's "images"
};

// The mesh of the GLB at `path`. Fails with the file-system error, or with an
// invalid-data error naming what is wrong ("GLB too short", "Accessor out of
// range", "Index 7 out of range for 3 vertices", the JSON parser's text, ...).
std::expected<GlbMesh, IoError> read_glb(const std::filesystem::path& path);

// Writes `mesh` to `path`, replacing any file there. Normals and texture
// coordinates are written only when there is one per vertex; the mesh is
// textured (white material showing texture 0, every image embedded) when
// texture coordinates are written and it has images, otherwise grey. Fails
// with the file-system error, or with an invalid-data error for a position
// that is not finite or a file of 4 GiB or more.
std::expected<void, IoError> write_glb(const GlbMesh& mesh, const std::filesystem::path& path);

// Shared by the GLB writers of the application.

// Appends a float of the JSON chunk: an integral value with one decimal
// ("12.0", "-0.0", all 39 digits of 3.4028235e38 and ".0"), any other value
// with the fewest digits that read back as the same 32-bit float, never with
// an exponent ("0.125", "1234.5677"). The value must be finite.
void append_glb_float(std::string& out, float value);

// Appends zero bytes to `buffer` up to the next multiple of 4.
void pad_to_four(std::string& buffer);

// Appends `value` as 4 little-endian bytes.
void append_u32(std::string& out, std::uint32_t value);

// The BIN chunk of a GLB being written, with the JSON texts of its buffer
// views and accessors (objects joined by commas, without the brackets).
// Every block of data starts at a multiple of 4 and gets its own view; all
// views refer to buffer 0.
class GlbBuffer {
 public:
  // Pads the buffer and returns the offset where the next block starts.
  std::size_t begin_block();
  void put_f32(float value);
  void put_bytes(std::string_view bytes) { bytes_ += bytes; }

  // Adds the view of the block from `start` to the end of the buffer:
  // {"buffer":0,"byteOffset":O,"byteLength":L} with `stride` and `target`
  // after it when not 0. Returns the view's index.
  std::size_t add_view(std::size_t start, int stride, int target);
  // Adds {"bufferView":V,"byteOffset":0,"componentType":C,"count":N,
  // "type":T} with "min" and "max" after it when given. Returns the
  // accessor's index.
  std::size_t add_accessor(std::size_t view, int component_type, std::size_t count,
                           std::string_view type, const std::array<float, 3>* min = nullptr,
                           const std::array<float, 3>* max = nullptr);
  // Adds float vertex data (stride 4 * N, target 34962) and its accessor
  // ("VEC2" or "VEC3", float), with the minimum and maximum of each
  // component (from +-3.4028235e38) when `with_bounds`. Returns the
  // accessor's index.
  template <std::size_t N>
  std::size_t add_vertex_data(const std::vector<std::array<float, N>>& values,
                              bool with_bounds = false) {
    static_assert(N == 2 || N == 3);
    constexpr float kMax = std::numeric_limits<float>::max();
    std::array<float, 3> min{kMax, kMax, kMax};
    std::array<float, 3> max{-kMax, -kMax, -kMax};
    const std::size_t start = begin_block();
    for (const auto& value : values) {
      for (std::size_t k = 0; k < N; ++k) {
        put_f32(value[k]);
        min[k] = std::min(min[k], value[k]);
        max[k] = std::max(max[k], value[k]);
      }
    }
    return add_accessor(add_view(start, 4 * N, 34962), 5126, values.size(),
                        N == 2 ? "VEC2" : "VEC3", with_bounds ? &min : nullptr,
                        with_bounds ? &max : nullptr);
  }
  // Adds triangle indices (target 34963) and their accessor: unsigned 16-bit
  // (5123) for meshes of at most 65534 vertices, unsigned 32-bit (5125)
  // otherwise. Returns the accessor's index.
  std::size_t add_indices(const std::vector<std::uint32_t>& indices, std::size_t vertex_count);

  // Pads the buffer to its final length.
  void finish() { pad_to_four(bytes_); }

  const std::string& bytes() const { return bytes_; }
  const std::string& views() const { return views_; }
  const std::string& accessors() const { return accessors_; }

 private:
  std::string bytes_;
  std::string views_;
  std::string accessors_;
  std::size_t view_count_ = 0;
  std::size_t accessor_count_ = 0;
};

// The bytes of a GLB file: the header, the JSON chunk (`json` followed by
// blanks up to a multiple of 4) and the BIN chunk (`buffer`, whose length the
// caller has made a multiple of 4; present even when empty). Refuses with
// "GLB would exceed 4 GiB" (invalid data) when the total length does not fit
// the header's 32-bit field.
std::expected<std::string, IoError> glb_file_bytes(std::string_view json, std::string_view buffer);

// Writes `bytes` as the whole content of `path`, replacing any file there.
std::expected<void, IoError> write_file_bytes(const std::filesystem::path& path,
                                              std::string_view bytes);
// The whole content of the file at `path`.
std::expected<std::string, IoError> read_file_bytes(const std::filesystem::path& path);

}  // namespace corvane::glb2tiles
