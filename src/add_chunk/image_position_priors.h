// Per-image position priors from a column file (an RTK log, a flight log).
//
// `load_position_priors` reads the file with the user's column layout,
// checks every row, converts all positions at once to WGS84 latitude,
// longitude and ellipsoidal height (crs_reproject) and indexes the rows by
// their normalised name: the name cell trimmed of white space and of double
// quotes, cut after its last "/" or "\", then trimmed of Unicode white space
// and lower-cased fully. A later row of the same name replaces the earlier
// one and the name is reported once as a duplicate. Stems (the text before
// the last ".") that occur once among the names also find their row, so a
// row "IMG_0001" serves the image "IMG_0001.JPG".
//
// Accuracies: a row's own σ values when it has them (horizontal: the mean of
// east and north, each falling back to σ Horizontal), else the defaults
// (5 m horizontal, 10 m vertical, or those of the import).
//
// Log target kPositionPriorsTarget. The GDAL children run in the calling
// thread's job.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/common/app_handle.h"
#include "src/common/column_import.h"
#include "src/common/frontend_error_message.h"
#include "src/common/geo_errors.h"
#include "src/common/project_chunk.h"

namespace corvane::add_chunk::image_position_priors {

inline constexpr std::string_view kPositionPriorsTarget =
    "corvane_lib::add_chunk::image_position_priors";

struct PositionPrior {
  std::string display_name;
  double latitude = 0.0;
  double longitude = 0.0;
  double height = 0.0;
  double accuracy_horizontal = 0.0;
  double accuracy_vertical = 0.0;
};

struct PositionPriorIndex {
  std::map<std::string, PositionPrior> by_name;
  std::map<std::string, std::string> by_stem;  // only stems that occur once
  std::set<std::string> matched;
  std::vector<std::string> duplicates;  // display names, each once
  std::size_t row_count = 0;            // data rows in the file
  std::string crs_label;
};

// Why the file cannot be used: the user-facing code, message and params,
// or the geoid sampler's own failure.
struct PositionPriorError {
  std::string code;
  std::string message;
  std::vector<std::pair<std::string, common::ParamValue>> params;
  std::optional<common::GeoidSampleError> geoid;

  std::string text() const;
  common::FrontendErrorMessage into_frontend_error(common::ErrorContext context) const;
};

// The name cell's normalised form (see the file comment).
std::string normalized_name(std::string_view text);

std::expected<PositionPriorIndex, PositionPriorError> load_position_priors(
    const common::ImagePositionPriorImport& import, const common::AppHandle& app);

// Writes the row for `image_name` into `image` and records it as matched;
// false when no row serves the name.
bool apply_prior(PositionPriorIndex& index, std::string_view image_name,
                 common::ImageExtractedInformation& image);

// The display names of the rows that never matched, in byte order.
std::vector<std::string> unmatched_rows(const PositionPriorIndex& index);

}  // namespace corvane::add_chunk::image_position_priors
