/*
 * Builds the ground control section from the chunk's last error report, joined by id with the list
 * of surveyed points. Each report row becomes one table row and goes to the orientation, control
 * or checkpoint table; the checkpoint errors also feed an overall RMSE. Grades compare an error
 * with the finest GSD, held above a floor, and are given just to rows outside the sample. Notes
 * tell the reader when there is no report, when it is stale or when checkpoints are lacking. The
 * field tables at the end map rows and section to JSON.
 */
#include "src/export/report/model/ground_control.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "src/common/json_fields.h"
#include "src/export/report/format.h"

namespace corvane::exports::report::model {
namespace {

using common::GroundControlPoint;
using common::QualityClass;
using format::format_adaptive;
using format::format_fixed;
using format::format_fixed_plain;
using format::format_thousands;

// The grade of an error against the rating GSD: up to 2, 4, 8 times it.
QualityClass RateAgainstGsd(double error, double gsd) {
  // Checking the quotient covers a non-finite error as well as an unusable GSD. An error of 0.03 m
  // at a GSD of 0.01 m gives 3 and is good.
  const double q = error / gsd;
  if (!std::isfinite(q)) return QualityClass::kUnrated;
  if (q <= 2.0) return QualityClass::kExcellent;
  if (q <= 4.0) return QualityClass::kGood;
  if (q <= 8.0) return QualityClass::kMarginal;
  return QualityClass::kPoor;
}

// Coordinates in the source system win over latitude and longitude, and a pair is used just when
// both halves exist. The height is optional and comes from the same system as the pair: a missing
// source height is not replaced by the altitude.
std::optional<std::string> Surveyed(const GroundControlPoint& point) {
  if (point.source_x && point.source_y) {
    return fmt::format("{} / {}{}", format_fixed_plain(*point.source_x, 3),
                       format_fixed_plain(*point.source_y, 3),
                       point.source_z ? " / " + format_fixed_plain(*point.source_z, 3) : "");
  }
  if (point.lat && point.lon) {
    return fmt::format("{} / {}{}", format_fixed_plain(*point.lat, 7),
                       format_fixed_plain(*point.lon, 7),
                       point.alt ? " / " + format_fixed_plain(*point.alt, 2) : "");
  }
  return std::nullopt;
}

std::optional<std::string> AxisKey(std::optional<common::GroundControlPointAxis> axis) {
  using common::GroundControlPointAxis;
  if (!axis) return std::nullopt;
  switch (*axis) {
    case GroundControlPointAxis::kLevel: return "gcp.axis.level";
    case GroundControlPointAxis::kNorth: return "gcp.axis.north";
    case GroundControlPointAxis::kEast: return "gcp.axis.east";
    case GroundControlPointAxis::kUp: return "gcp.axis.up";
  }
  // Reached for a value outside the named axes. The switch has no default, so compilers can warn
  // when a new axis is not handled.
  return std::nullopt;
}

}  // namespace

std::optional<GcpSection> gcp_section(const common::ProjectChunk& chunk,
                                      std::optional<double> finest_gsd, NoteList& notes) {
  const common::GroundControlInfo& info = chunk.georeference_info.ground_control_info;
  // A chunk without control points is normal and gets no note, unlike the case of points without a
  // report further down.
  if (info.gcp_list.empty()) return std::nullopt;
  // The map holds pointers into the chunk's own list, which must stay unchanged while they are in
  // use. When an id occurs twice, the later point replaces the earlier one.
  std::map<std::string, const GroundControlPoint*> points;
  for (const GroundControlPoint& point : info.gcp_list) points[point.id] = &point;
  // Without a usable GSD nothing is graded. The floor then stands in as a value, but both places
  // that grade check this flag first.
  const bool rated = finest_gsd && std::isfinite(*finest_gsd) && *finest_gsd > 0.0;
  // The floor keeps a very fine GSD from making the grades stricter than kMinRatingGsd allows.
  const double rating_gsd = rated ? std::max(*finest_gsd, kMinRatingGsd) : kMinRatingGsd;

  GcpSection section;
  std::vector<double> checkpoint_errors;
  for (const common::GcpErrorReportRow& report : info.last_error_report_list) {
    // The report may name an id that is not in the list. Its row is still made, with the id as
    // name and the control kind, but without axis, surveyed position and sigma.
    const auto found = points.find(report.gcp_id);
    const GroundControlPoint* point = found == points.end() ? nullptr : found->second;
    const bool orientation =
        point != nullptr && point->kind == common::GroundControlPointKind::kOrientation;
    GcpRow row;
    row.id = report.gcp_id;
    row.name = point ? point->name : report.gcp_id;
    row.kind_key = orientation ? "gcp.kind.orientation" : "gcp.kind.control";
    if (point) {
      row.axis_key = AxisKey(point->axis);
      row.surveyed = Surveyed(*point);
      // Needs both horizontal values; a missing up value is written as zero.
      if (point->std_east && point->std_north) {
        row.sigma = fmt::format("{} / {} / {}", format_fixed(*point->std_east, 3),
                                format_fixed(*point->std_north, 3),
                                format_fixed(point->std_up.value_or(0.0), 3));
      }
    }
    row.observation_count_display = format_thousands(report.num_obs);
    // An angle that is zero, negative or not finite leaves the field absent.
    if (std::isfinite(report.triangulation_angle_max_deg) &&
        report.triangulation_angle_max_deg > 0.0) {
      row.triangulation_angle = format_fixed(report.triangulation_angle_max_deg, 1);
    }
    row.east_error = format_adaptive(report.east_error_meters);
    row.north_error = format_adaptive(report.north_error_meters);
    row.up_error = format_adaptive(report.up_error_meters);
    row.total_error = format_adaptive(report.total_error_meters);
    // The unrounded error is also written to the JSON, beside its display text.
    row.total_error_meters = report.total_error_meters;
    row.reproj_rmse = format_fixed(report.reproj_rmse_px, 2);
    row.reproj_max = format_fixed(report.reproj_max_px, 2);
    row.status = report.status;
    row.in_sample = report.in_sample;
    // Rows in the sample stay unrated however small their error is. An orientation point outside
    // the sample does get a grade.
    row.quality_class = report.in_sample || !rated
                            ? QualityClass::kUnrated
                            : RateAgainstGsd(report.total_error_meters, rating_gsd);
    // The kind is tested before the sample flag, so an orientation point never lands among the
    // control points or checkpoints, and its error does not enter the checkpoint RMSE.
    if (orientation) {
      section.orientation.push_back(std::move(row));
    } else if (report.in_sample) {
      section.control.push_back(std::move(row));
    } else {
      // Takes the error from the report, which stays valid when the row is moved in the next step.
      checkpoint_errors.push_back(report.total_error_meters);
      section.checkpoints.push_back(std::move(row));
    }
  }
  // Points exist but no row came out of the report: the reader gets a note with the number of
  // points, and the section is dropped before the other notes can be added.
  if (section.control.empty() && section.checkpoints.empty() && section.orientation.empty()) {
    notes.push_back(note_with_params("note.gcpNoErrorReport", NoteSeverity::kInfo, ReportScope::kGcp,
                                     {{"count", format_thousands(info.gcp_list.size())}}));
    return std::nullopt;
  }
  // Stale figures are still shown; the note and the flag in the section mark them.
  if (info.error_estimation_stale) notes.push_back(caution_note("note.gcpStale", ReportScope::kGcp));
  if (section.checkpoints.empty()) {
    notes.push_back(caution_note("note.gcpNoCheckpoints", ReportScope::kGcp));
  }
  // Skipped without checkpoints, which avoids dividing by zero and leaves the RMSE absent. Errors
  // of 0.03 and 0.04 m give the root of 0.0025 / 2, about 0.035 m.
  if (!checkpoint_errors.empty()) {
    double squares = 0.0;
    for (double e : checkpoint_errors) squares += e * e;
    const double rmse = std::sqrt(squares / static_cast<double>(checkpoint_errors.size()));
    section.checkpoint_rmse = format_adaptive(rmse);
    // The overall grade uses the same limits and the same floored GSD as the single rows.
    if (rated) section.checkpoint_class = RateAgainstGsd(rmse, rating_gsd);
  }
  // The solve figures are taken over as stored, not computed from the rows above.
  section.solve_rmse_meters = format_adaptive(info.last_solve_rmse_meters);
  section.solve_rmse_pixels = format_fixed(info.last_solve_rmse_pixels, 2);
  section.stale = info.error_estimation_stale;
  if (info.original_crs) section.source_crs = info.original_crs->label;
  return section;
}

}  // namespace corvane::exports::report::model

namespace corvane::common {

using namespace fields;
using exports::report::model::GcpRow;
using exports::report::model::GcpSection;

// Opt marks the members that are left unset above when the point is unknown or the value unusable.
// Names here are what readers of the JSON see, so renaming a member does not change the output but
// editing a string does.
template <>
struct RecordFields<GcpRow> {
  static constexpr std::string_view kName = "GcpRow";
  static const auto& Rows() {
    using R = GcpRow;
    static const auto rows = std::tuple{
        Required<Text>("id", &R::id),
        Required<Text>("name", &R::name),
        Required<Text>("kindKey", &R::kind_key),
        Opt<Text>("axisKey", &R::axis_key),
        Opt<Text>("surveyed", &R::surveyed),
        Opt<Text>("sigma", &R::sigma),
        Required<Text>("observationCountDisplay", &R::observation_count_display),
        Opt<Text>("triangulationAngle", &R::triangulation_angle),
        Required<Text>("eastError", &R::east_error),
        Required<Text>("northError", &R::north_error),
        Required<Text>("upError", &R::up_error),
        Required<Text>("totalError", &R::total_error),
        Required<F64>("totalErrorMeters", &R::total_error_meters),
        Required<Text>("reprojRmse", &R::reproj_rmse),
        Required<Text>("reprojMax", &R::reproj_max),
        Required<Text>("status", &R::status),
        Required<Bool>("inSample", &R::in_sample),
        Required<Enum<QualityClass>>("class", &R::quality_class),
    };
    return rows;
  }
};

// The three tables share one row layout and differ just in which points they hold.
template <>
struct RecordFields<GcpSection> {
  static constexpr std::string_view kName = "GcpSection";
  static const auto& Rows() {
    using R = GcpSection;
    static const auto rows = std::tuple{
        Required<List<Record<GcpRow>>>("control", &R::control),
        Required<List<Record<GcpRow>>>("checkpoints", &R::checkpoints),
        Required<List<Record<GcpRow>>>("orientation", &R::orientation),
        Required<Text>("solveRmseMeters", &R::solve_rmse_meters),
        Required<Text>("solveRmsePixels", &R::solve_rmse_pixels),
        Opt<Text>("checkpointRmse", &R::checkpoint_rmse),
        Required<Enum<QualityClass>>("checkpointClass", &R::checkpoint_class),
        Required<Bool>("stale", &R::stale),
        Opt<Text>("sourceCrs", &R::source_crs),
    };
    return rows;
  }
};

// The matching definitions have to follow both field tables, as a specialization must be declared
// before its first instantiation.
template struct JsonRecord<GcpRow>;
template struct JsonRecord<GcpSection>;

}  // namespace corvane::common
