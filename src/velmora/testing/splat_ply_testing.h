// Test helpers: small splat PLY files written by the tests themselves.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "src/common/testing.h"

namespace corvane::velmora::testing {

// Little-endian 32-bit floats, row after row.
inline std::string FloatBytes(const std::vector<std::vector<float>>& rows) {
  std::string bytes;
  for (const std::vector<float>& row : rows) {
    for (const float value : row) {
      char raw[4];
      std::memcpy(raw, &value, 4);
      bytes.append(raw, 4);
    }
  }
  return bytes;
}

// The header of a binary little-endian splat with `count` rows of the
// float properties `names`, lines ended by `eol`.
inline std::string SplatHeaderText(std::size_t count, const std::vector<std::string>& names,
                                   const std::string& eol = "\n") {
  std::string text = "ply" + eol + "format binary_little_endian 1.0" + eol +
                     "comment written by a test" + eol + "element vertex " +
                     std::to_string(count) + eol;
  for (const std::string& name : names) text += "property float " + name + eol;
  return text + "end_header" + eol;
}

// A whole splat file: header and rows.
inline void WriteSplat(const std::filesystem::path& path, const std::vector<std::string>& names,
                       const std::vector<std::vector<float>>& rows,
                       const std::string& eol = "\n") {
  testutil::WriteFile(path, SplatHeaderText(rows.size(), names, eol) + FloatBytes(rows));
}

// The trainer's column names with `rest` f_rest_ columns.
inline std::vector<std::string> TrainerColumns(int rest = 0) {
  std::vector<std::string> names = {"x",     "y",     "z",     "f_dc_0",  "f_dc_1",  "f_dc_2"};
  for (int i = 0; i < rest; ++i) names.push_back("f_rest_" + std::to_string(i));
  for (const char* name : {"opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2",
                           "rot_3"}) {
    names.push_back(name);
  }
  return names;
}

// A model's points3D.bin of `count` points on a 0.1 grid in rows of 20 at
// z = 0, without tracks.
inline void WriteGridPoints(const std::filesystem::path& path, int count) {
  std::string bytes;
  const auto put = [&bytes](const auto& value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
  };
  put(static_cast<std::uint64_t>(count));
  for (int i = 0; i < count; ++i) {
    put(static_cast<std::uint64_t>(i + 1));
    for (const double xyz : {0.1 * (i % 20), 0.1 * (i / 20), 0.0}) put(xyz);
    bytes.append(3, '\x80');
    put(0.5);
    put(std::uint64_t{0});
  }
  testutil::WriteFile(path, bytes);
}

}  // namespace corvane::velmora::testing
