// Reading point-cloud PLY files: the header, one streaming pass over every
// vertex, and single vertices by their index.
//
// The reader takes a small PLY subset: one "vertex" element of scalar
// properties, in text ("ascii") or binary (either byte order) form, after
// any elements that can be skipped (binary: scalar properties only, so
// their size is known; text: any, skipped line by line).
//
// `read_point_cloud` opens a file and parses its header only, answering a
// `PlyCloud`: where the vertices start, one vertex's layout, and which
// properties hold x, y, z and the colour ("red"/"r"/"diffuse_red" and so on;
// the cloud has colour only when all three channels were found). The record
// is immutable; each pass opens the file again by its path, so several
// passes may run at once.
//
// `read_points_streaming` hands every vertex, in file order, to a visitor in
// chunks of 65,536 `CloudPoint` records (the last chunk may be shorter; a
// cloud of no vertices makes no call). The chunk's storage is reused, so a
// visitor copies what it keeps. The visitor's first error ends the pass and
// is returned unchanged.
//
// `read_points_at` answers the exact stored coordinates of vertices asked
// for by index, in the order asked, seeking in binary files and reading a
// text file forward once.
//
// Colours: a float or double channel in [0, 1] is a fraction of full
// intensity (x 255); a larger one is taken on the 0-255 scale; an integer
// channel is taken as it is. The result is rounded half away from zero and
// clamped to 0..255. Without colour every channel reads 255.
//
// Every failure is one text naming the file by its path ("Failed to open PLY
// <path>: <system error>", "<path> is not a PLY file", ...); nothing is
// logged here.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::pointcloud {

enum class PlyFormat : std::uint8_t { kAscii, kBinaryLittleEndian, kBinaryBigEndian };

enum class PlyScalarType : std::uint8_t {
  kChar,
  kUchar,
  kShort,
  kUshort,
  kInt,
  kUint,
  kFloat,
  kDouble
};

// The size of one value in a binary record.
std::uint64_t scalar_size(PlyScalarType type);

// Where one vertex property lies: its byte offset in a binary record and its
// column in a text line.
struct PlyPropertyRef {
  std::uint64_t offset = 0;
  std::uint64_t column = 0;
  PlyScalarType type = PlyScalarType::kFloat;

  bool operator==(const PlyPropertyRef&) const = default;
};

struct PlyCloud {
  std::filesystem::path path;
  PlyPropertyRef x, y, z;
  std::optional<std::array<PlyPropertyRef, 3>> colour;  // red, green, blue
  std::uint64_t vertex_count = 0;
  std::uint64_t data_offset = 0;  // binary: the first vertex record's byte
  std::uint64_t skip_lines = 0;   // text: lines before the first vertex line
  std::uint64_t stride = 0;       // binary: bytes of one vertex record
  PlyFormat format = PlyFormat::kAscii;
};

// One vertex as a pass hands it over: 20 bytes.
struct CloudPoint {
  float x = 0.0f, y = 0.0f, z = 0.0f;
  std::uint32_t index = 0;  // the vertex's ordinal in the file
  std::uint8_t red = 255, green = 255, blue = 255;
};
static_assert(sizeof(CloudPoint) == 20);

inline constexpr std::size_t kPlyChunkPoints = 65536;

// Success, or an error text.
using PlyStatus = std::expected<void, std::string>;
using PointVisitor = std::function<PlyStatus(std::span<const CloudPoint>)>;

std::expected<PlyCloud, std::string> read_point_cloud(const std::filesystem::path& path);
PlyStatus read_points_streaming(const PlyCloud& cloud, const PointVisitor& visitor);

// The type named exactly `name` ("float" or "float32", ...), or none.
std::optional<PlyScalarType> parse_scalar_type(std::string_view name);
// The value of `type` at the start of `bytes` (which holds at least its
// size), byte-swapped when `big_endian`.
double read_scalar(PlyScalarType type, const unsigned char* bytes, bool big_endian);
// The colour rule above for a value stored as `type`.
std::uint8_t colour_channel_to_byte(double value, PlyScalarType type);
// One binary vertex record of `cloud` as vertex `index`.
CloudPoint decode_binary_vertex(const unsigned char* record, const PlyCloud& cloud, bool big_endian,
                                std::uint32_t index);

// One picked vertex: {"sourceIndex", "position", "color"}.
struct PickedPoint {
  std::uint32_t source_index = 0;
  std::array<double, 3> position{};
  std::array<std::uint8_t, 3> color{255, 255, 255};

  nlohmann::ordered_json to_json() const;
  bool operator==(const PickedPoint&) const = default;
};

// The vertices `indices` (any order, repeats allowed) in the order asked.
// An index at or past the vertex count fails before the file is opened:
// "PLY <path> holds <count> points; point <index> was asked for".
std::expected<std::vector<PickedPoint>, std::string> read_points_at(
    const PlyCloud& cloud, std::span<const std::uint32_t> indices);

}  // namespace corvane::pointcloud
