// Moving exported point clouds, splats and meshes from a chunk's local
// east-north-up frame into a coordinate reference system given by its EPSG
// code. The program does not project coordinates itself: all positions of
// one file go to gdaltransform in a single batch.
//
// Protocol of one transform (PLY and OBJ alike):
//   1. the vertex positions are written, one "east north up" line each,
//      into a coordinates file of a unique name (mkstemp) in the working
//      folder, so two transforms in one folder never share one;
//   2. `enu_to_wgs84_file` rewrites it into "longitude latitude height";
//   3. gdaltransform -s_srs EPSG:4979 -t_srs EPSG:<code> reads it on its
//      standard input and writes the transformed points to a second file;
//   4. `read_transformed_coords` reads them back and checks their count;
//   5. with a geoid sampler, `apply_geoid` lowers every height by the
//      geoid undulation at the point (sampled once, through the lattice).
// Both files are removed when the transform ends, whatever the outcome.
// Numbers the program writes are plain shortest round-trip decimals.
// Outputs (transformed PLY and OBJ) are written whole under a temporary
// sibling name and renamed when complete: a failure leaves no partial
// output. Every failure is one text; nothing is retried.
// Log target "corvane_lib::common::geo_transformer".
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/geoid/geoid_sampler.h"

namespace corvane::common {

inline constexpr std::string_view kGeoTransformerTarget = "corvane_lib::common::geo_transformer";

// An ENU offset at a WGS84 origin to (longitude, latitude, ellipsoidal
// height): longitude first. Pure; the latitude is found by 10 fixed
// iterations, and near a pole the height comes from the polar form.
std::array<double, 3> enu_to_geodetic(double east, double north, double up, double origin_lat,
                                      double origin_lon, double origin_height);

// The geodetic anchor of a chunk's ENU frame.
struct EnuFrameOrigin {
  double latitude = 0.0;
  double longitude = 0.0;
  double height = 0.0;
};

// ---- PLY reading ---------------------------------------------------------

enum class PlyFormat { kAscii, kBinaryLittleEndian, kBinaryBigEndian };
// "Ascii", "BinaryLittleEndian", "BinaryBigEndian".
std::string_view PlyFormatName(PlyFormat format);

struct PlyProperty {
  std::string name;
  std::string type;  // the scalar word as written, or "list <count> <item>"
  std::uint64_t size = 0;  // bytes; 0 for a list
  bool list = false;
};

struct PlyElement {
  std::string name;
  std::vector<PlyProperty> properties;
  std::uint64_t count = 0;
  // Whether any property is a list; the byte size of a row without lists.
  bool HasList() const;
  std::uint64_t Stride() const;
};

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using PlyFile = std::unique_ptr<std::FILE, FileCloser>;

// A parsed header with the file open at the first body byte.
struct PlyHeader {
  PlyFormat format = PlyFormat::kAscii;
  std::vector<PlyElement> elements;
  std::vector<std::string> lines;  // "ply" through "end_header", terminators kept
  std::size_t vertex_element = 0;
  PlyFile file;
};

// Bytes of a scalar type (4 for a name outside the table).
std::uint64_t ply_type_size(std::string_view type);
// "Unsupported PLY property type '<name>'" for a name outside the table.
std::expected<void, std::string> check_ply_type(std::string_view type);
// Reads and checks the header (a vertex element with float or double x, y,
// z and no list).
std::expected<PlyHeader, std::string> read_ply_vertices(const std::filesystem::path& path);
// Property `index` of a binary row, decoded as a double (0 for a type
// outside the table).
double read_binary_property(std::span<const std::uint8_t> row,
                            std::span<const std::uint64_t> offsets,
                            std::span<const PlyProperty> properties, std::size_t index,
                            PlyFormat format);
// A float or double coordinate from its bytes (0 for other types).
double decode_coordinate(std::span<const std::uint8_t> bytes, std::string_view type,
                         bool little_endian);
// The byte offset of each property in a row: the sum of the sizes before it.
std::vector<std::uint64_t> ply_property_offsets(std::span<const PlyProperty> properties);
std::expected<void, std::string> skip_binary_element(std::FILE* file, const PlyElement& element,
                                                     PlyFormat format);
// The raw bytes of one binary row with lists (counts included).
std::expected<std::string, std::string> read_list_row(std::FILE* file,
                                                      std::span<const PlyProperty> properties,
                                                      PlyFormat format);
// A colour channel as 16 bits, by its property's type.
std::uint16_t color_to_u16(double value, std::string_view type);

struct PlyVertex {
  bool has_color = false;
  std::uint16_t red = 0, green = 0, blue = 0;
  double x = 0.0, y = 0.0, z = 0.0;
};

// Reads vertices one at a time from a PLY body of any format.
class PlyVertexReader {
 public:
  const PlyHeader& header() const { return header_; }
  std::uint64_t count() const { return count_; }
  bool has_color() const { return color_; }

 private:
  friend std::expected<PlyVertexReader, std::string> read_ply_body(const std::filesystem::path&);
  friend std::expected<std::optional<PlyVertex>, std::string> read_ascii_ply_vertices(
      PlyVertexReader&);
  PlyHeader header_;
  std::size_t xyz_[3] = {};
  std::size_t rgb_[3] = {};
  bool color_ = false;
  std::vector<std::uint64_t> offsets_;
  std::vector<std::uint8_t> row_;
  std::uint64_t count_ = 0, remaining_ = 0;
};

// The reader at the first vertex.
std::expected<PlyVertexReader, std::string> read_ply_body(const std::filesystem::path& path);
// The next vertex (ASCII or binary body); none after the last.
std::expected<std::optional<PlyVertex>, std::string> read_ascii_ply_vertices(
    PlyVertexReader& reader);

// ---- The coordinate pipeline ---------------------------------------------

std::expected<void, std::string> enu_to_wgs84_file(const std::filesystem::path& coords,
                                                   const EnuFrameOrigin& origin);
// gdaltransform from EPSG:4979 to EPSG:<code>, `input` in, `output` out.
// `log_command` adds the PLY transform's debug lines.
std::expected<void, std::string> run_gdaltransform(const std::filesystem::path& gdaltransform,
                                                   std::uint32_t epsg,
                                                   const std::filesystem::path& input,
                                                   const std::filesystem::path& output,
                                                   const std::filesystem::path& gdal_folder,
                                                   bool log_command);
std::expected<std::vector<std::array<double, 3>>, std::string> read_transformed_coords(
    const std::filesystem::path& output, std::size_t expected);
std::expected<void, std::string> apply_geoid(const std::filesystem::path& wgs84_coords,
                                             std::vector<std::array<double, 3>>& coords,
                                             const geoid::GeoidSampler& sampler);

// What every transform is given besides its files.
struct CrsTarget {
  EnuFrameOrigin origin;
  std::uint32_t epsg = 0;
  std::filesystem::path gdaltransform;
  std::filesystem::path gdal_folder;
  const geoid::GeoidSampler* geoid = nullptr;  // none: heights stay ellipsoidal
};

// ---- PLY and OBJ transforms ----------------------------------------------

// The transformed position of every vertex of `input`, in vertex order;
// the coordinate files go into `working_folder`.
std::expected<std::vector<std::array<double, 3>>, std::string> transform_ply_crs(
    const std::filesystem::path& input, const CrsTarget& target,
    const std::filesystem::path& working_folder);
// A copy of `input` with the positions in place (float x, y, z become
// double) and an optional header comment.
std::expected<void, std::string> write_transformed_ply(
    const std::filesystem::path& input, std::span<const std::array<double, 3>> positions,
    const std::filesystem::path& output, const std::optional<std::string>& comment);
// Both steps, working in the folder of `output`.
std::expected<void, std::string> transform_splat_ply(const std::filesystem::path& input,
                                                     const CrsTarget& target,
                                                     const std::filesystem::path& output,
                                                     const std::optional<std::string>& comment);
// An OBJ with every "v" line moved (every word after z kept), all other
// lines copied; line endings become line feeds.
std::expected<void, std::string> transform_obj_crs(const std::filesystem::path& input,
                                                   const CrsTarget& target,
                                                   const std::filesystem::path& output);

}  // namespace corvane::common
