// The geolocation section of the processing report: how well the solved
// camera positions of a chunk georeferenced from GPS positions (image
// metadata or an NMEA log) agree with those positions. Built from the
// chunk's georeferenced image poses alone; no model file is read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "src/common/project_chunk.h"
#include "src/common/report_camera_records.h"
#include "src/export/report/model.h"
#include "src/export/report/model/notes.h"

namespace corvane::exports::report::model {

// One image of the geolocation tables.
struct GeoImageRow : common::JsonRecord<GeoImageRow> {
  std::string image_name;
  // `format_adaptive` texts of the east, north, up and total errors.
  std::string east, north, up, total;
  std::optional<std::string> reported_accuracy;  // the expected accuracy
  common::QualityClass quality_class = common::QualityClass::kUnrated;
  double total_meters = 0.0;  // the total error; not written

  bool operator==(const GeoImageRow&) const = default;
};

struct GeolocationSection : common::JsonRecord<GeolocationSection> {
  std::string images_with_priors_display;
  std::optional<std::string> rtk_fix_share;
  std::optional<std::string> interpolated_share;
  std::string rmse_east, rmse_north, rmse_up, rmse_3d;
  common::QualityClass quality_class = common::QualityClass::kUnrated;
  std::optional<std::string> reported_accuracy_mean;
  std::vector<GeolocationAxisRow> axes;
  Histogram total_histogram;
  std::vector<GeoImageRow> worst_images;
  std::optional<std::string> time_offset_applied;
  std::vector<GeoImageRow> all_images;

  bool operator==(const GeolocationSection&) const = default;
};

// The grade of an error of `error` metres: against the expected accuracy
// when there is one (ratio up to 1, 2, 3), else on the error itself (up to
// 0.1, 0.5, 2 m); unrated when the figure that decides is not finite.
common::QualityClass rate_geolocation_error(double error, std::optional<double> expected);

// One row per pose, in input order: the errors, the mean of the positive,
// finite prior accuracies as the expected accuracy, and the grade.
std::vector<GeoImageRow> rate_geolocation_rows(
    const std::vector<common::GeoreferenceImagePose>& poses);

// The section, or none for a chunk that is not georeferenced from GPS
// positions (or has no poses). Appends "note.interpolatedPriors" when
// some positions were interpolated; all rows go to "allImages" only when
// `full_tables` is set.
std::optional<GeolocationSection> geolocation_section(const common::ProjectChunk& chunk,
                                                      bool full_tables, NoteList& notes);

}  // namespace corvane::exports::report::model

namespace corvane::common {
extern template struct JsonRecord<exports::report::model::GeoImageRow>;
extern template struct JsonRecord<exports::report::model::GeolocationSection>;
}  // namespace corvane::common
