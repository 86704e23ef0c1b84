// Writing splat PLY files: the trainer's result as every other program
// reads it.
//
// A file is an ASCII header (lines ended by a single line feed) followed
// directly by a binary little-endian body:
//   ply
//   format binary_little_endian 1.0
//   comment Exported from Marrel
//   comment Vertical axis: y            (or "Vertical axis: {x} {y} {z}")
//   comment SH degree: {d}
//   comment SplatRenderMode: {default|mip}
//   element vertex {N}
//   property float {name}              (x y z scale_0-2 opacity rot_0-3
//                                       f_dc_0-2 f_rest_0 ... f_rest_{R-1})
//   end_header
// and N rows of (14 + R) little-endian 32-bit floats, R = 3·((d + 1)² − 1).
// "f_rest" values are channel-major: f_rest index c·(K − 1) + (k − 1) holds
// coefficient k of channel c (K = (d + 1)² coefficients a channel).
// Positions and log-scales are in the dataset's units; rotations are unit
// quaternions (w, x, y, z), a zero quaternion written as zeros.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crates/marrel-error/error.h"
#include "crates/marrel-render/gaussian_splats.h"

namespace marrel::serde {

// One row as written: the 14 fixed properties in file order, then f_rest.
struct SplatPlyRow {
  static constexpr std::array<std::string_view, 14> kFixedNames = {
      "x",     "y",     "z",     "scale_0", "scale_1", "scale_2", "opacity",
      "rot_0", "rot_1", "rot_2", "rot_3",   "f_dc_0",  "f_dc_1",  "f_dc_2"};
  std::array<float, 14> fixed{};
  std::vector<float> f_rest;  // at most 72 values
};

// Header and body for `comments` and `rows`; the property lines follow the
// first row (none without rows).
std::vector<uint8_t> WriteSplatRows(std::span<const std::string> comments,
                                    std::span<const SplatPlyRow> rows);

// The four comment texts of an export.
std::vector<std::string> SplatPlyComments(const std::optional<std::array<float, 3>>& up_axis,
                                          uint32_t sh_degree, render::SplatRenderMode mode);

// `v` in the shortest decimal that reads back to the same float, without
// exponent (1, -0.5, -0).
std::string ShortestDecimal(float v);

// The whole file for `splats` (read back from the device in one transfer).
// Neither scales nor touches the file system.
Result<std::vector<uint8_t>> SplatToPly(render::Splats splats,
                                        const std::optional<std::array<float, 3>>& up_axis);

// The export step: creates `folder` (with its parents), names the file from
// `name_template` ("{iter}" becomes `step`, zero-padded to the digits of
// `padding_reference`), scales the splats by `units_per_meter`, folds their
// minimum scale in and writes the file whole (an earlier file of that name
// stays until the new one is complete). Errors: "Creating export directory
// {folder}", "Serializing splat data", "Failed to export ply \"{folder}\"".
Result<void> ExportSplatPly(render::Splats splats, const std::filesystem::path& folder,
                            std::string_view name_template, uint32_t step,
                            uint32_t padding_reference, float units_per_meter,
                            const std::optional<std::array<float, 3>>& up_axis);

// `text` between double quotes, backslashes and double quotes escaped.
std::string QuotedText(std::string_view text);

}  // namespace marrel::serde
