/*
 * Turns the per-image position errors of a GPS-georeferenced chunk into graded, formatted figures
 * for the report, and maps the result to JSON. One pass over the poses gathers accuracies, fix
 * qualities, interpolation counts and the error columns, from which the RMSE values, axis rows and
 * histogram follow. The image rows are built separately, sorted by total error and cut down to the
 * worst ones. Grading works on unrounded numbers throughout; the texts are made for display alone.
 * The field tables at the end decide what is written and under which name.
 */
#include "src/export/report/model/geolocation.h"

#include <algorithm>
#include <cmath>

#include "src/common/json_fields.h"
#include "src/export/report/format.h"
#include "src/export/report/model/time_offsets.h"

namespace corvane::exports::report::model {
namespace {

using common::QualityClass;
using format::format_adaptive;
using format::format_fixed;
using format::format_thousands;

// An upper bound: a chunk with fewer images lists them all.
constexpr std::size_t kWorstImages = 5;

// The limits are inclusive and must ascend. The finite check comes first because NaN fails each
// comparison and would otherwise be graded poor.
QualityClass RateByThresholds(double value, double excellent, double good, double marginal) {
  if (!std::isfinite(value)) return QualityClass::kUnrated;
  if (value <= excellent) return QualityClass::kExcellent;
  if (value <= good) return QualityClass::kGood;
  if (value <= marginal) return QualityClass::kMarginal;
  return QualityClass::kPoor;
}

// Needs at least one value, since an empty list would give 0 / 0. The section builder ensures this
// by returning early when there are no poses.
double Rms(const std::vector<double>& values) {
  double squares = 0.0;
  for (double v : values) squares += v * v;
  return std::sqrt(squares / static_cast<double>(values.size()));
}

// Takes a fraction and rounds to whole percent: 2 of 7 is 0.2857 and gives "29%".
std::string Percent(double share) { return format_fixed(share * 100.0, 0) + "%"; }

}  // namespace

// An expected accuracy that is zero, negative or not finite counts as absent, which also keeps the
// division valid. The basis can change the grade: 0.12 m against an expected 0.05 m is a ratio of
// 2.4 and marginal, while 0.12 m on its own is good.
QualityClass rate_geolocation_error(double error, std::optional<double> expected) {
  if (expected && std::isfinite(*expected) && *expected > 0.0) {
    return RateByThresholds(error / *expected, 1.0, 2.0, 3.0);
  }
  return RateByThresholds(error, 0.1, 0.5, 2.0);
}

std::vector<GeoImageRow> rate_geolocation_rows(
    const std::vector<common::GeoreferenceImagePose>& poses) {
  std::vector<GeoImageRow> rows;
  rows.reserve(poses.size());
  for (const common::GeoreferenceImagePose& pose : poses) {
    const auto& [e, n, u] = pose.final_geo_position_enu_error;
    double sum = 0.0;
    int count = 0;
    for (double accuracy : pose.tagged_geo_accuracy_meters) {
      // Unusable entries are left out of both sum and count, so they do not distort the mean:
      // {0.05, -1, NaN} gives 0.05, not a third of it.
      if (std::isfinite(accuracy) && accuracy > 0.0) {
        sum += accuracy;
        ++count;
      }
    }
    const std::optional<double> expected =
        count > 0 ? std::optional<double>(sum / count) : std::nullopt;
    GeoImageRow row;
    // Kept as a number beside the text because grading and sorting need the unrounded value.
    row.total_meters = std::sqrt(e * e + n * n + u * u);
    row.image_name = pose.filename;
    row.east = format_adaptive(e);
    row.north = format_adaptive(n);
    row.up = format_adaptive(u);
    row.total = format_adaptive(row.total_meters);
    if (expected) row.reported_accuracy = format_adaptive(*expected);
    row.quality_class = rate_geolocation_error(row.total_meters, expected);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<GeolocationSection> geolocation_section(const common::ProjectChunk& chunk,
                                                      bool full_tables, NoteList& notes) {
  using common::GeoInformationOrigin;
  const common::GeoreferenceInfo& geo = chunk.georeference_info;
  const std::vector<common::GeoreferenceImagePose>& poses = geo.georeferenced_image_pose_list;
  const bool from_gps = geo.geo_information_origin == GeoInformationOrigin::kNmea ||
                        geo.geo_information_origin == GeoInformationOrigin::kImageAnchorExif ||
                        geo.geo_information_origin == GeoInformationOrigin::kReconstructionImageExif;
  // Comes before any note is added, so a refused chunk leaves the list untouched. Past this line
  // there is at least one pose, which the divisions by the pose count below depend on.
  if (!geo.is_georeferenced || poses.empty() || !from_gps) return std::nullopt;

  const double n = static_cast<double>(poses.size());
  GeolocationSection section;
  section.images_with_priors_display = format_thousands(poses.size());

  // These pool the single accuracy entries of all poses, so a pose with more usable entries weighs
  // more. One pose with 0.05 and another with three times 0.1 give 0.35 / 4 = 0.0875, not the
  // 0.075 that averaging the two row means would give.
  double accuracy_sum = 0.0;
  std::size_t accuracy_count = 0;
  std::size_t with_quality = 0, rtk_fixed = 0, interpolated = 0;
  std::vector<double> east, north, up, total;
  for (const common::GeoreferenceImagePose& pose : poses) {
    for (double accuracy : pose.tagged_geo_accuracy_meters) {
      if (std::isfinite(accuracy) && accuracy > 0.0) {
        accuracy_sum += accuracy;
        ++accuracy_count;
      }
    }
    // Poses without a quality value are not counted at all, so the RTK share is taken among those
    // that have one.
    if (pose.gps_quality) {
      ++with_quality;
      if (*pose.gps_quality == 4) ++rtk_fixed;
    }
    if (pose.gps_interpolated) ++interpolated;
    // The north error is called "no" here because "n" already holds the pose count.
    const auto& [e, no, u] = pose.final_geo_position_enu_error;
    east.push_back(e);
    north.push_back(no);
    up.push_back(u);
    total.push_back(std::sqrt(e * e + no * no + u * u));
  }
  std::optional<double> accuracy_mean;
  if (accuracy_count > 0) {
    accuracy_mean = accuracy_sum / static_cast<double>(accuracy_count);
    section.reported_accuracy_mean = format_adaptive(*accuracy_mean);
  }
  // Without any quality value the share stays absent instead of reading 0%.
  if (with_quality > 0) {
    section.rtk_fix_share =
        Percent(static_cast<double>(rtk_fixed) / static_cast<double>(with_quality));
  }
  // Unlike the RTK share, this one is relative to all poses.
  if (interpolated > 0) {
    section.interpolated_share = Percent(static_cast<double>(interpolated) / n);
    notes.push_back(note_with_params("note.interpolatedPriors", NoteSeverity::kInfo,
                                     ReportScope::kGeolocation,
                                     {{"count", format_thousands(interpolated)}}));
  }
  // The RMS of the 3D lengths, which equals the root of the summed squares of the three axis
  // RMSEs. The number is kept for the grade below.
  const double rmse_3d = Rms(total);
  section.rmse_east = format_adaptive(Rms(east));
  section.rmse_north = format_adaptive(Rms(north));
  section.rmse_up = format_adaptive(Rms(up));
  section.rmse_3d = format_adaptive(rmse_3d);
  section.quality_class = rate_geolocation_error(rmse_3d, accuracy_mean);
  // The axis rows get the signed errors, so a shift to one side stays visible there; the histogram
  // gets the lengths, which have no sign.
  section.axes = {geolocation_axis_row("geo.axis.east", east),
                  geolocation_axis_row("geo.axis.north", north),
                  geolocation_axis_row("geo.axis.up", up)};
  section.total_histogram = axis_histogram(total);

  std::vector<GeoImageRow> rows = rate_geolocation_rows(poses);
  // Largest error first; the stable sort leaves images with equal errors in pose order, so the
  // tables come out the same on each run.
  std::stable_sort(rows.begin(), rows.end(), [](const GeoImageRow& a, const GeoImageRow& b) {
    return a.total_meters > b.total_meters;
  });
  // Copies the leading rows, and has to do so before the full list is moved away below.
  section.worst_images.assign(rows.begin(),
                              rows.begin() + static_cast<std::ptrdiff_t>(
                                                 std::min(rows.size(), kWorstImages)));
  // The full table keeps the sorted order, not the order of the poses.
  if (full_tables) section.all_images = std::move(rows);

  // The mean covers just the offsets this helper returns, not all poses: offsets of 1.5 and 2.0
  // among seven images give "1.75".
  const std::vector<double> offsets = applied_time_offsets(poses);
  if (!offsets.empty()) {
    double sum = 0.0;
    for (double offset : offsets) sum += offset;
    section.time_offset_applied = format_fixed(sum / static_cast<double>(offsets.size()), 2);
  }
  return section;
}

}  // namespace corvane::exports::report::model

namespace corvane::common {

using namespace fields;
using exports::report::model::GeoImageRow;
using exports::report::model::GeolocationAxisRow;
using exports::report::model::GeolocationSection;
using exports::report::model::Histogram;

// Pairs each JSON name with its member; Opt goes with the optional member. The numeric total is
// not listed, so it does not reach the JSON.
template <>
struct RecordFields<GeoImageRow> {
  static constexpr std::string_view kName = "GeoImageRow";
  static const auto& Rows() {
    using R = GeoImageRow;
    static const auto rows = std::tuple{
        Required<Text>("imageName", &R::image_name),
        Required<Text>("east", &R::east),
        Required<Text>("north", &R::north),
        Required<Text>("up", &R::up),
        Required<Text>("total", &R::total),
        Opt<Text>("reportedAccuracy", &R::reported_accuracy),
        Required<Enum<QualityClass>>("class", &R::quality_class),
    };
    return rows;
  }
};

// A new member of the section has to be added here as well to be written. The grade appears under
// the name "class".
template <>
struct RecordFields<GeolocationSection> {
  static constexpr std::string_view kName = "GeolocationSection";
  static const auto& Rows() {
    using R = GeolocationSection;
    static const auto rows = std::tuple{
        Required<Text>("imagesWithPriorsDisplay", &R::images_with_priors_display),
        Opt<Text>("rtkFixShare", &R::rtk_fix_share),
        Opt<Text>("interpolatedShare", &R::interpolated_share),
        Required<Text>("rmseEast", &R::rmse_east),
        Required<Text>("rmseNorth", &R::rmse_north),
        Required<Text>("rmseUp", &R::rmse_up),
        Required<Text>("rmse3d", &R::rmse_3d),
        Required<Enum<QualityClass>>("class", &R::quality_class),
        Opt<Text>("reportedAccuracyMean", &R::reported_accuracy_mean),
        Required<List<Record<GeolocationAxisRow>>>("axes", &R::axes),
        Required<Record<Histogram>>("totalHistogram", &R::total_histogram),
        Required<List<Record<GeoImageRow>>>("worstImages", &R::worst_images),
        Opt<Text>("timeOffsetApplied", &R::time_offset_applied),
        Required<List<Record<GeoImageRow>>>("allImages", &R::all_images),
    };
    return rows;
  }
};

// These match the extern template declarations in the header, and stand below the field tables,
// which must be declared before anything instantiates them.
template struct JsonRecord<GeoImageRow>;
template struct JsonRecord<GeolocationSection>;

}  // namespace corvane::common
