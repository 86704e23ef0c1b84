// Conversion of a textured Wavefront OBJ mesh, with its MTL material file
// and one texture image, into a self-contained GLB beside it (same stem,
// extension "glb"): every group of triangles becomes one primitive, and the
// vertex data, indices and the image all sit in the BIN chunk.
//
// Coordinates are carried over unchanged; texture coordinates are flipped
// vertically once, when read (v becomes 1 - v). Malformed lines, unknown
// keywords, out-of-range indices, a missing or unreadable MTL file and a
// missing texture are not errors: they give defaults. Paths named inside
// the files ("mtllib", "map_Kd") must stay inside their file's folder; an
// absolute one, or one that climbs out, counts as missing.
//
// Failures (all of kind I/O): the OBJ cannot be read or is not UTF-8 text;
// a vertex value is not finite ("OBJ value on line {} is not finite"); no
// group has a triangle ("OBJ file contains no geometry"); the texture exists
// but cannot be read; the GLB would reach 4 GiB ("GLB would exceed 4 GiB");
// the GLB cannot be written.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/glb2tiles/glb_io.h"

namespace corvane::obj2gltf {

using process::IoError;

// One future glTF primitive: the vertices of one group, shared by corners
// with the same (position, texture, normal) key. When any vertex has a
// normal (texture coordinate), those without one get (0, 0, 1) ((0, 0)), so
// the lists are either empty or one per vertex.
struct ObjGroup {
  std::vector<std::array<float, 3>> positions;
  std::vector<std::array<float, 3>> normals;
  std::vector<std::array<float, 2>> texcoords;
  std::vector<std::uint32_t> indices;  // three per triangle
  std::optional<std::string> material;  // "usemtl"; none before the first
};

struct MtlMaterial {
  std::array<float, 3> color{1.0f, 1.0f, 1.0f};  // "Kd"
  float alpha = 1.0f;                             // "d", or 1 - "Tr"
  std::optional<std::filesystem::path> texture;   // "map_Kd"
};

using MtlMaterials = std::map<std::string, MtlMaterial>;

// What an OBJ file holds: its groups with triangles, in file order, and the
// MTL file its last "mtllib" line that names an existing file points to.
struct ObjContent {
  std::vector<ObjGroup> groups;
  std::optional<std::filesystem::path> mtl;
};

// Reads the OBJ text of a file in `folder`.
std::expected<ObjContent, IoError> parse_obj(std::string_view text,
                                             const std::filesystem::path& folder);

// Reads the MTL text of a file in `folder`.
MtlMaterials parse_mtl(std::string_view text, const std::filesystem::path& folder);

// An image to embed: its bytes and MIME type.
struct ObjTexture {
  std::string data;
  std::string mime_type;
};

// "image/jpeg" for a path ending in ".jpg" or ".jpeg" (any letter case),
// else "image/png".
std::string texture_mime_type(const std::filesystem::path& path);

// The bytes of the GLB of `groups` (at least one) with their materials and
// the optional embedded image. With `translation` the GLB's one node carries
// it: the positions are then relative to that point (kept as doubles, so
// large projected coordinates lose nothing to the 32-bit positions).
std::expected<std::string, IoError> build_glb(
    const std::vector<ObjGroup>& groups, const MtlMaterials& materials,
    const std::optional<ObjTexture>& texture,
    const std::optional<std::array<double, 3>>& translation = std::nullopt);

// Converts the OBJ at `obj` and writes the GLB beside it, overwriting any file
// there. Without `mtl` the OBJ's "mtllib" names the MTL file; without
// `texture` a material's "map_Kd" names the image (the first by material
// name, when several do). Returns the GLB's path.
// `translation` is the node's, as for `build_glb`.
std::expected<std::filesystem::path, IoError> convert_obj_to_glb(
    const std::filesystem::path& obj, const std::optional<std::filesystem::path>& mtl,
    const std::optional<std::filesystem::path>& texture,
    const std::optional<std::array<double, 3>>& translation = std::nullopt);

}  // namespace corvane::obj2gltf
