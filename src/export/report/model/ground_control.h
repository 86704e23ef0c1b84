// The ground control section of the processing report: every point of the
// chunk's last error report with its surveyed coordinates, stated accuracy
// and errors, split into the points used in the solve, the independent
// checkpoints and the orientation points, and the checkpoint accuracy
// graded against the finest ground sampling distance.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "src/common/project_chunk.h"
#include "src/common/report_camera_records.h"
#include "src/export/report/model/notes.h"

namespace corvane::exports::report::model {

// The ground sampling distance below which a checkpoint is graded as if
// it were this one, in metres.
inline constexpr double kMinRatingGsd = 0.02;

struct GcpRow : common::JsonRecord<GcpRow> {
  std::string id;
  std::string name;
  std::string kind_key;
  std::optional<std::string> axis_key;
  std::optional<std::string> surveyed;
  std::optional<std::string> sigma;
  std::string observation_count_display;
  std::optional<std::string> triangulation_angle;
  std::string east_error, north_error, up_error, total_error;
  double total_error_meters = 0.0;
  std::string reproj_rmse;
  std::string reproj_max;
  std::string status;
  bool in_sample = false;
  common::QualityClass quality_class = common::QualityClass::kUnrated;

  bool operator==(const GcpRow&) const = default;
};

struct GcpSection : common::JsonRecord<GcpSection> {
  std::vector<GcpRow> control;
  std::vector<GcpRow> checkpoints;
  std::vector<GcpRow> orientation;
  std::string solve_rmse_meters;
  std::string solve_rmse_pixels;
  std::optional<std::string> checkpoint_rmse;
  common::QualityClass checkpoint_class = common::QualityClass::kUnrated;
  bool stale = false;
  std::optional<std::string> source_crs;

  bool operator==(const GcpSection&) const = default;
};

// The section, or none when the chunk has no points or no error report
// rows (the latter with "note.gcpNoErrorReport"). `finest_gsd` is the
// smallest metres per pixel of the overview's GSD rows, none without rows.
std::optional<GcpSection> gcp_section(const common::ProjectChunk& chunk,
                                      std::optional<double> finest_gsd, NoteList& notes);

}  // namespace corvane::exports::report::model

namespace corvane::common {
extern template struct JsonRecord<exports::report::model::GcpRow>;
extern template struct JsonRecord<exports::report::model::GcpSection>;
}  // namespace corvane::common
