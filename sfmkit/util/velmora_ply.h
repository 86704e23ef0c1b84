// Reader of Gaussian-splat PLY files as the splat trainer writes them.
//
// Only the strict form whose rows can be addressed by their offset is
// accepted: a binary little-endian body, one vertex element first whose
// properties are all 32-bit floats, no list properties, no later element with
// rows, and a file long enough for every declared row. Anything else is
// refused with a message saying what is wrong.
//
// The higher-order spherical-harmonics coefficients ("f_rest_*") are the
// largest part of a row; callers under a memory budget leave them out of the
// full load and re-read them range by range through a SplatPlyStream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sfmkit/util/ply.h"

namespace sfmkit {

// Header lines allowed before the "end_header" line.
inline constexpr uint64_t kMaxHeaderLines = 100000;
// Allowed numbers of "f_rest_" columns; the position is the degree (0 to 3).
inline constexpr uint64_t kSplatShRestCounts[] = {0, 9, 24, 45};
// Name the first element must have.
inline constexpr char kVertexElement[] = "vertex";

struct SplatPlyHeader {
  // Declared number of splats (rows).
  uint64_t vertex_count = 0;
  // Names of the vertex properties in declaration order.
  std::vector<std::string> properties;
  // Bytes per row: 4 per property.
  uint64_t row_bytes = 0;
  // Byte offset of the first row (the header's length, line ends included).
  uint64_t data_offset = 0;

  bool HasProperty(const std::string& name) const;

  // Checks that the "f_rest_" columns are f_rest_0 ... f_rest_(n-1) with n one
  // of kSplatShRestCounts; stores n (when `num_sh_rest` is set) and returns the
  // spherical-harmonics degree.
  uint8_t Validate(uint64_t* num_sh_rest) const;

  // Byte offset within a row of the first property called `name`; fails when
  // there is none.
  uint64_t ByteOffset(const std::string& name) const;

  // Byte offsets of f_rest_0 ... f_rest_(n-1), in that order.
  std::vector<uint64_t> ShRestOffsets(uint64_t n) const;
};

class SplatPlyReader {
 public:
  // The number of "f_rest_" columns (0, 9, 24 or 45), with the checks of
  // SplatPlyHeader::Validate; stores the degree when `sh_bands` is set.
  static uint64_t ShRestCount(const SplatPlyHeader& header, uint8_t* sh_bands = nullptr);
};

// Per-attribute arrays of all splats, copied bit for bit from the file.
struct SplatPlyData {
  uint64_t count = 0;
  std::vector<float> positions;  // x, y, z per splat
  std::vector<float> scales;     // scale_0 .. scale_2
  std::vector<float> rotations;  // rot_0 .. rot_3
  std::vector<float> opacities;  // opacity
  std::vector<float> sh_dc;      // f_dc_0 .. f_dc_2
  // f_rest_0 .. f_rest_(num_sh_rest-1) per splat; empty when not loaded.
  std::vector<float> sh_rest;
  uint8_t sh_bands = 0;
  // Number of f_rest columns of the file, also when `sh_rest` is not loaded.
  uint64_t num_sh_rest = 0;
};

// Reads and checks the header of a splat PLY file, including that the file
// holds all declared rows.
SplatPlyHeader ReadSplatPly(const std::filesystem::path& path);

// Reads all rows of the file described by `header`. With `stream_sh_rest` the
// f_rest coefficients are left out (read them with a SplatPlyStream).
SplatPlyData ReadSplatPlyRows(const std::filesystem::path& path, const SplatPlyHeader& header,
                              bool stream_sh_rest);

// Re-reads the f_rest coefficients of row ranges from an open file. A read
// that continues where the previous one ended does not seek. Serves one
// caller at a time.
class SplatPlyStream {
 public:
  SplatPlyStream(const std::filesystem::path& path, const SplatPlyHeader& header);
  SplatPlyStream(const SplatPlyStream&) = delete;
  SplatPlyStream& operator=(const SplatPlyStream&) = delete;

  // Fills `out` (room for num_rows x number of rest columns floats) with the
  // f_rest coefficients of rows [first_row, first_row + num_rows), row after
  // row. Does nothing when `num_rows` is 0 or the file has no rest columns.
  void ReadShRows(uint64_t first_row, uint64_t num_rows, float* out);

  uint64_t num_sh_rest() const { return num_sh_rest_; }
  // How often the file position was moved; for diagnostics.
  uint64_t num_seeks() const { return num_seeks_; }

 private:
  std::filesystem::path path_;
  std::ifstream file_;
  uint64_t data_offset_ = 0;
  uint64_t row_bytes_ = 0;
  uint64_t vertex_count_ = 0;
  uint64_t num_sh_rest_ = 0;
  std::vector<uint64_t> rest_offsets_;
  std::vector<char> buffer_;
  // Row at which `file_` stands, -1 when unknown.
  int64_t next_row_ = -1;
  uint64_t num_seeks_ = 0;
};

// Opens `path` for reading the f_rest coefficients of row ranges.
std::unique_ptr<SplatPlyStream> OpenSplatPlyStream(const std::filesystem::path& path,
                                                   const SplatPlyHeader& header);

}  // namespace sfmkit
