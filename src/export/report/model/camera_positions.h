// The camera positions section of the processing report: the solved camera
// positions and, for a chunk georeferenced with GPS positions, how far
// each lies from the position recorded with its image.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/common/project_chunk.h"
#include "src/export/report/model/matches.h"
#include "src/export/report/model/notes.h"

namespace corvane::exports::report::model {

inline constexpr double kMinDrawnOffset = 0.15;

struct PositionOffset : common::JsonRecord<PositionOffset> {
  PointTriple from{};  // the GPS position
  PointTriple to{};    // the solved position

  bool operator==(const PositionOffset&) const = default;
};

struct CameraPositionsSection : common::JsonRecord<CameraPositionsSection> {
  std::vector<PointTriple> computed;  // per registered image with a solved position
  std::vector<PointTriple> prior;     // per such image that has a GPS position too
  std::vector<PositionOffset> offsets;  // the pairs at least 0.15 apart
  std::string registered_display;
  std::string total_display;
  std::uint64_t uncalibrated_count = 0;
  std::string uncalibrated_display;
  std::optional<std::string> mean_offset;
  std::optional<std::string> max_offset;
  bool is_georeferenced = false;
  std::string units_key;

  bool operator==(const CameraPositionsSection&) const = default;
};

// The ENU position of a WGS84 point about `origin` (latitude, longitude in
// degrees, altitude in metres).
PointTriple enu_about(double lat, double lon, double alt, const std::array<double, 3>& origin);

// The section of the model in `folder`, or the reason it cannot be built.
std::expected<CameraPositionsSection, std::string> camera_positions_section(
    const std::filesystem::path& folder, const common::ProjectChunk& chunk, NoteList& notes);

}  // namespace corvane::exports::report::model

namespace corvane::common {
extern template struct JsonRecord<exports::report::model::PositionOffset>;
extern template struct JsonRecord<exports::report::model::CameraPositionsSection>;
}  // namespace corvane::common
