#include "src/ground_control/ground_control_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include "src/common/ground_control.h"
#include "src/common/log.h"
#include "src/common/number_text.h"
#include "src/common/unicode_space.h"

namespace corvane::ground_control {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = kGroundControlFilesTarget;

std::string OsErrorText(std::error_code code) {
  return fmt::format("{} (os error {})", code.message(), code.value());
}

}  // namespace

std::expected<void, std::string> write_engine_input(const fs::path& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return std::unexpected(
        fmt::format("Failed to create {}: {}", path.string(),
                    OsErrorText(std::error_code(errno, std::generic_category()))));
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const int write_errno = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    return std::unexpected(fmt::format(
        "Failed to write {}: {}", path.string(),
        OsErrorText(std::error_code(written ? errno : write_errno, std::generic_category()))));
  }
  return {};
}

namespace {

bool Selected(const common::GroundControlPoint& point, GcpSelection selection) {
  switch (selection) {
    case GcpSelection::kAll:
      return true;
    case GcpSelection::kOrientation:
      return point.kind == common::GroundControlPointKind::kOrientation;
    case GcpSelection::kControl:
      return point.kind == common::GroundControlPointKind::kControl;
  }
  return false;
}

}  // namespace

std::vector<const common::GroundControlPoint*> select_gcps(
    std::span<const common::GroundControlPoint> points, GcpSelection selection) {
  std::vector<const common::GroundControlPoint*> selected;
  for (const common::GroundControlPoint& point : points) {
    if (Selected(point, selection)) selected.push_back(&point);
  }
  return selected;
}

fs::path ground_control_folder(const common::ProjectChunk& chunk) {
  return fs::path(chunk.chunk_path) / "ground_control";
}

std::optional<std::string> engine_field_problem(std::string_view what, std::string_view name) {
  const bool control = std::any_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
  if (!control) return std::nullopt;
  return fmt::format("{} “{}” holds a line break or control character", what, name);
}

std::expected<fs::path, std::string> write_gcp_files(const common::ProjectChunk& chunk,
                                                     std::string_view file_name,
                                                     GcpSelection selection, double default_std) {
  const fs::path folder = ground_control_folder(chunk);
  std::error_code code;
  fs::create_directories(folder, code);
  if (code) {
    return std::unexpected(
        fmt::format("Failed to create {}: {}", folder.string(), OsErrorText(code)));
  }
  const fs::path path = folder / file_name;
  const std::vector<const common::GroundControlPoint*> gcps =
      select_gcps(chunk.georeference_info.ground_control_info.gcp_list, selection);
  summarize_gcps("gcp assigned list", gcps);

  std::string text =
      "# Transient GCP file regenerated from gcp_list. Do not edit.\n"
      "# Columns: id image_name pixel_x pixel_y lat lon alt std_e std_n std_u\n";
  for (const common::GroundControlPoint* point : gcps) {
    if (auto problem = engine_field_problem("GCP id", point->id)) {
      if (!point->observation_list.empty()) return std::unexpected(*problem);
    }
    // The columns after the image name are the same on every line of one GCP.
    std::string tail;
    for (const std::optional<double>& value : {point->lat, point->lon, point->alt}) {
      tail += ' ';
      common::AppendPlainDecimal(tail, value.value_or(0.0));
    }
    for (const std::optional<double>& value : {point->std_east, point->std_north, point->std_up}) {
      tail += ' ';
      common::AppendPlainDecimal(tail, value.value_or(default_std));
    }
    for (const common::GroundControlPointObservation& observation : point->observation_list) {
      if (auto problem = engine_field_problem("Image name", observation.image_name)) {
        return std::unexpected(*problem);
      }
      text += point->id;
      text += ' ';
      text += observation.image_name;
      text += ' ';
      common::AppendPlainDecimal(text, observation.pixel_x);
      text += ' ';
      common::AppendPlainDecimal(text, observation.pixel_y);
      text += tail;
      text += '\n';
    }
  }
  if (auto written = write_engine_input(path, text); !written)
    return std::unexpected(written.error());
  return path;
}

void summarize_gcps(std::string_view label,
                    std::span<const common::GroundControlPoint* const> gcps) {
  if (!log::Enabled(log::Level::kDebug)) return;
  std::size_t counted = 0;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double low[3] = {kInf, kInf, kInf};
  double high[3] = {-kInf, -kInf, -kInf};
  for (const common::GroundControlPoint* point : gcps) {
    if (!point->lat || !point->lon || !point->alt) continue;
    ++counted;
    const double values[3] = {*point->lat, *point->lon, *point->alt};
    for (int i = 0; i < 3; ++i) {
      low[i] = std::min(low[i], values[i]);
      high[i] = std::max(high[i], values[i]);
    }
  }
  if (counted == 0) {
    log::Debug(kTarget, "[{}] {} GCP(s), none carrying surveyed coordinates", label, gcps.size());
    return;
  }
  log::Debug(kTarget,
             "[{}] {} of {} GCP(s) with coords — lat [{:.9f}, {:.9f}], lon [{:.9f}, {:.9f}], "
             "alt [{:.3f}, {:.3f}]",
             label, counted, gcps.size(), low[0], high[0], low[1], high[1], low[2], high[2]);
}

void emit_step_update(common::AppHandle& app, std::string_view event,
                      const common::ProjectChunk& chunk) {
  auto payload = chunk.to_json();
  std::expected<void, std::string> sent =
      payload ? app.Emit(event, *payload)
              : std::expected<void, std::string>(std::unexpected(payload.error()));
  if (!sent) log::Error(kTarget, "Failed to emit step update event '{}': {}", event, sent.error());
}

std::optional<std::string> subprocess_failure_detail(const process::SubprocessError& error) {
  if (error.kind != process::SubprocessError::Kind::kProcessFailed) return error.text();
  std::vector<std::string_view> lines;
  std::string_view rest = error.stderr_output;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = common::TrimUnicodeSpace(rest.substr(0, end));
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (lines.empty()) return std::nullopt;
  const std::size_t first = lines.size() > 3 ? lines.size() - 3 : 0;
  std::string detail;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) detail += " · ";
    detail += lines[i];
  }
  return detail;
}

std::size_t count_usable_gcps_of_kind(std::span<const common::GroundControlPoint> points,
                                      common::GroundControlPointKind kind) {
  std::vector<common::GroundControlPoint> of_kind;
  std::copy_if(points.begin(), points.end(), std::back_inserter(of_kind),
               [&](const auto& point) { return point.kind == kind; });
  return common::count_usable_gcps(of_kind);
}

bool has_observed_gcp_of_kind(std::span<const common::GroundControlPoint> points,
                              common::GroundControlPointKind kind) {
  return std::any_of(points.begin(), points.end(), [&](const auto& point) {
    return point.kind == kind && !point.observation_list.empty();
  });
}

}  // namespace corvane::ground_control
