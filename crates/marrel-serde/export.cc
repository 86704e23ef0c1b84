/*
 * Turns a splat set on the device into the bytes of a PLY file and puts them on disk.
 * ExportSplatPly drives the work: it creates the folder, scales the splats, has SplatToPly
 * serialize them and writes the result. SplatToPly reads the tensors back in one transfer,
 * regroups them into one row per splat and leaves the layout of header and body to WriteSplatRows.
 * A failing stage returns its error at once, so the later stages do not run.
 */
#include "crates/marrel-serde/export.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <system_error>

#include "crates/marrel-error/io_error.h"
#include "crates/marrel-error/text.h"
#include "crates/marrel-process/export_names.h"
#include "crates/marrel-render/sh.h"
#include "crates/marrel-serde/splat_export_error.h"
#include "crates/marrel-serde/write_file.h"
#include "platform/tensor/ops.h"

namespace marrel::serde {
namespace {

namespace pt = platform::tensor;

void AppendLine(std::vector<uint8_t>& out, std::string_view line) {
  out.insert(out.end(), line.begin(), line.end());
  out.push_back('\n');
}

// The body is little-endian whatever the host is, so a big-endian host swaps the bytes first.
void AppendFloat(std::vector<uint8_t>& out, float v) {
  uint32_t bits = std::bit_cast<uint32_t>(v);
  if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&bits);
  out.insert(out.end(), bytes, bytes + 4);
}

}  // namespace

// The header describes one row layout for the whole body, so every row must have as many `f_rest`
// values as the first; a different length would shift all values after it for a reader.
std::vector<uint8_t> WriteSplatRows(std::span<const std::string> comments,
                                    std::span<const SplatPlyRow> rows) {
  std::vector<uint8_t> out;
  AppendLine(out, "ply");
  AppendLine(out, "format binary_little_endian 1.0");
  for (const std::string& comment : comments) AppendLine(out, "comment " + comment);
  AppendLine(out, fmt::format("element vertex {}", rows.size()));
  if (!rows.empty()) {
    for (std::string_view name : SplatPlyRow::kFixedNames) {
      AppendLine(out, fmt::format("property float {}", name));
    }
    // 72 is 3 · (5² − 1), the count for degree 4. The body loop applies the same cap, which keeps
    // the declared properties and the written floats in step.
    const size_t rest = std::min<size_t>(rows.front().f_rest.size(), 72);
    for (size_t i = 0; i < rest; ++i) AppendLine(out, fmt::format("property float f_rest_{}", i));
  }
  AppendLine(out, "end_header");
  for (const SplatPlyRow& row : rows) {
    for (float v : row.fixed) AppendFloat(out, v);
    const size_t rest = std::min<size_t>(row.f_rest.size(), 72);
    for (size_t i = 0; i < rest; ++i) AppendFloat(out, row.f_rest[i]);
  }
  return out;
}

// Takes the shortest scientific form apart and places the decimal point by hand. For 12.375 the
// text is "1.2375e+01": the digits are 12375, the exponent is 1, and the point goes after 2
// digits.
std::string ShortestDecimal(float v) {
  if (!std::isfinite(v)) return fmt::format("{}", v);
  // The shortest round-trip digits, then written out without exponent.
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof(text), v, std::chars_format::scientific);
  if (ec != std::errc()) return fmt::format("{}", v);
  const std::string_view sci(text, end - text);
  const size_t e = sci.find('e');
  const bool negative = sci[0] == '-';
  std::string digits;
  for (char c : sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // from_chars does not accept a leading plus sign, so it is skipped; a minus sign stays and is
  // parsed.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  // Value = 0.digits * 10^(exponent + 1).
  const int point = exponent + 1;
  std::string out = negative ? "-" : "";
  if (point <= 0) {
    // 1e-7 has the digit 1 and point -6: six zeros follow "0.", giving 0.0000001.
    out += "0." + std::string(-point, '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // 123456792 has the shortest digits 12345679 and point 9, so one zero is appended: 123456790.
    // Zero also comes here and stays "0".
    out += digits + std::string(point - digits.size(), '0');
  } else {
    out += digits.substr(0, point) + "." + digits.substr(point);
  }
  return out;
}

std::vector<std::string> SplatPlyComments(const std::optional<std::array<float, 3>>& up_axis,
                                          uint32_t sh_degree, render::SplatRenderMode mode) {
  std::vector<std::string> comments;
  comments.emplace_back("Exported from Marrel");
  if (up_axis) {
    comments.push_back(fmt::format("Vertical axis: {} {} {}", ShortestDecimal((*up_axis)[0]),
                                   ShortestDecimal((*up_axis)[1]), ShortestDecimal((*up_axis)[2])));
  } else {
    comments.emplace_back("Vertical axis: y");
  }
  comments.push_back(fmt::format("SH degree: {}", sh_degree));
  // Any mode other than Mip is written as "default".
  comments.push_back(fmt::format("SplatRenderMode: {}",
                                 mode == render::SplatRenderMode::Mip ? "mip" : "default"));
  return comments;
}

Result<std::vector<uint8_t>> SplatToPly(render::Splats splats,
                                        const std::optional<std::array<float, 3>>& up_axis) {
  const uint32_t degree = splats.sh_degree();
  const size_t k = render::sh_coeffs_for_degree(degree);
  // The first coefficient of each channel goes to the f_dc properties, the other k − 1 to f_rest.
  const size_t rest = k - 1;
  const pt::Tensor& transforms = splats.transforms.value().tensor();
  const size_t n = transforms.dim(0);
  // Coefficients grouped by channel: [N, K, 3] -> [N, 3, K].
  const size_t swap[3] = {0, 2, 1};
  // After the swap a channel's k coefficients are adjacent, so the row loop can copy each channel
  // as one range.
  const pt::Tensor by_channel = pt::Permute(splats.sh_coeffs.value().tensor(), swap);
  // This order fixes the meaning of host[0], host[1] and host[2] below.
  const pt::Tensor tensors[3] = {transforms, splats.raw_opacities.value().tensor(), by_channel};
  const std::vector<pt::HostData> host = pt::ReadBack(tensors);
  if (host.size() != 3) return std::unexpected(SplatExportError::Fetch().ToError());
  for (const pt::HostData& h : host) {
    if (h.dtype != pt::DType::kF32) return std::unexpected(SplatExportError::Conversion().ToError());
  }
  const std::vector<float> t = host[0].f32();
  const std::vector<float> opacity = host[1].f32();
  const std::vector<float> sh = host[2].f32();
  // The loop below indexes raw pointers, so the sizes are checked first. A transform holds 10
  // floats: position at 0 to 2, quaternion at 3 to 6, log-scales at 7 to 9.
  if (t.size() != 10 * n || opacity.size() != n || sh.size() != 3 * k * n) {
    return std::unexpected(SplatExportError::Conversion().ToError());
  }

  std::vector<SplatPlyRow> rows(n);
  for (size_t i = 0; i < n; ++i) {
    const float* ti = t.data() + 10 * i;
    const float* si = sh.data() + 3 * k * i;
    SplatPlyRow& row = rows[i];
    const float q[4] = {ti[3], ti[4], ti[5], ti[6]};
    // The floor keeps a zero quaternion from dividing by zero: 0 / 1e-12 is 0, where 0 / 0 would
    // be NaN.
    const float length =
        std::max(std::sqrt(((q[0] * q[0] + q[1] * q[1]) + q[2] * q[2]) + q[3] * q[3]), 1e-12f);
    // The file puts the log-scales and opacity before the rotation, unlike the tensor, so the
    // values are picked in the order of kFixedNames.
    row.fixed = {ti[0],          ti[1],          ti[2],          ti[7],          ti[8],
                 ti[9],          opacity[i],     q[0] / length,  q[1] / length,  q[2] / length,
                 q[3] / length,  si[0],          si[k],          si[2 * k]};
    row.f_rest.reserve(3 * rest);
    for (size_t c = 0; c < 3; ++c) {
      // Skips the channel's first coefficient. At degree 3, with k = 16, channel 1 copies si[17]
      // to si[31] into f_rest 15 to 29.
      row.f_rest.insert(row.f_rest.end(), si + c * k + 1, si + (c + 1) * k);
    }
  }
  const std::vector<std::string> comments = SplatPlyComments(up_axis, degree, splats.render_mode);
  return WriteSplatRows(comments, rows);
}

// Line feeds and other control characters are copied as they are.
std::string QuotedText(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Result<void> ExportSplatPly(render::Splats splats, const std::filesystem::path& folder,
                            std::string_view name_template, uint32_t step,
                            uint32_t padding_reference, float units_per_meter,
                            const std::optional<std::array<float, 3>>& up_axis) {
  std::error_code created;
  // A folder that already exists is not an error, so repeated exports can share one. The
  // error_code overload reports failure without throwing.
  std::filesystem::create_directories(folder, created);
  if (created) {
    return std::unexpected(IoError::FromErrno(created.value())
                               .ToError()
                               .Context("Creating export directory " + PathText(folder)));
  }
  const std::string file_name = process::ExportFileName(name_template, step, padding_reference);
  render::Splats scaled = std::move(splats).scaled_by(units_per_meter).bake_min_scale();
  auto bytes = SplatToPly(scaled.clone(), up_axis);
  // No file has been touched yet, so an earlier export survives a failed serialization.
  if (!bytes) return std::unexpected(std::move(bytes.error()).Context("Serializing splat data"));
  auto written = WriteFileWhole(folder / file_name, *bytes);
  if (!written) {
    return std::unexpected(
        written.error().ToError().Context("Failed to export ply " + QuotedText(PathText(folder))));
  }
  return {};
}

}  // namespace marrel::serde
