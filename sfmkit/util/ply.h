// PLY point clouds and triangle meshes, and the textured OBJ export.
//
// Points and meshes are read from ASCII and binary PLY files of either byte
// order and written as binary little-endian PLY. Positions and normals are
// 32-bit floats in the reconstruction's local frame; a file that declares
// them as doubles is refused (it is most likely a georeferenced export).
//
// Writers build the file under "<path>.tmp" and put it in place only when it
// was written completely, so a failed write never leaves a partial product
// under the final name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace sfmkit {

// Largest vertex and face counts a PLY file may declare.
inline constexpr uint64_t kMaxPlyVertices = 4294967296ULL;
inline constexpr uint64_t kMaxPlyFaces = 4294967296ULL;

struct PlyPoint {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float nx = 0.0f;
  float ny = 0.0f;
  float nz = 0.0f;
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
};

// What the header says about the vertex element of a point file. Indices are
// columns among the vertex properties, byte positions offsets within a binary
// row; both are -1 for a property that was not recognised.
struct PlyPointLayout {
  bool is_binary = false;
  bool is_little_endian = false;
  uint64_t num_bytes_per_line = 0;
  uint64_t num_vertices = 0;

  int32_t X_index = -1;
  int32_t Y_index = -1;
  int32_t Z_index = -1;
  int32_t NX_index = -1;
  int32_t NY_index = -1;
  int32_t NZ_index = -1;
  int32_t R_index = -1;
  int32_t G_index = -1;
  int32_t B_index = -1;

  int32_t X_byte_pos = -1;
  int32_t Y_byte_pos = -1;
  int32_t Z_byte_pos = -1;
  int32_t NX_byte_pos = -1;
  int32_t NY_byte_pos = -1;
  int32_t NZ_byte_pos = -1;
  int32_t R_byte_pos = -1;
  int32_t G_byte_pos = -1;
  int32_t B_byte_pos = -1;
};

// Parses a point file's header from `file` (opened in binary mode at its
// start) and leaves the stream on the first byte after "end_header". With
// `check_normal_types`, normals declared as doubles are refused as well.
PlyPointLayout ReadPlyPointLayout(std::istream& file, bool check_normal_types);

// Fails when `type` is "double" or "float64": positions and normals must be
// 32-bit floats.
void RejectDoublePlyProperty(const std::string& type, const std::string& name);

// Positions, and normals and colours where the file declares all three of
// their components. Missing normals and colours are 0.
std::vector<PlyPoint> ReadPly(const std::filesystem::path& path);

// Positions only, in large blocks. `progress`, when set, is called with the
// number of points read so far and the declared total.
std::vector<Eigen::Vector3d> ReadPlyPositions(
    const std::filesystem::path& path,
    const std::function<void(size_t, size_t)>& progress = {});

// Writes the points as a binary little-endian vertex element with colours and,
// when `write_normals`, normals.
void WritePlyPoints(const std::filesystem::path& path, const std::vector<PlyPoint>& points,
                    bool write_normals);

struct PlyMeshVertex {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
};

struct PlyMeshFace {
  uint64_t vertex_idx1 = 0;
  uint64_t vertex_idx2 = 0;
  uint64_t vertex_idx3 = 0;
};

struct PlyMesh {
  std::vector<PlyMeshVertex> vertices;
  std::vector<PlyMeshFace> faces;
};

struct PlyTexturedMesh {
  PlyMesh mesh;
  // Empty, or u and v of the first, second and third corner of every face,
  // face after face.
  std::vector<float> face_uvs;
  // Name of the texture image; empty when there is none.
  std::string texture_file;
};

// Reads a triangle mesh with optional vertex colours (a vertex without them
// is 200, 200, 200), per-face texture coordinates and a "comment TextureFile"
// line naming the texture.
PlyTexturedMesh ReadPlyMesh(const std::filesystem::path& path);

// Writes positions, faces and texture coordinates (colours are not written)
// as binary little-endian PLY.
void WritePlyMesh(const std::filesystem::path& path, const PlyTexturedMesh& mesh);

// Writes the mesh as Wavefront OBJ and, when it has a texture, the material
// file beside it (the OBJ path with the extension ".mtl").
void WriteTexturedMeshObj(const std::filesystem::path& path, const PlyTexturedMesh& mesh);

// Decodes one binary integer of `size` bytes (4, 2 or 1): sign-extended when
// signed, zero-extended when unsigned.
int64_t ReadPlyInteger(bool is_little_endian, const char* bytes, size_t size,
                       bool is_unsigned);

}  // namespace sfmkit
