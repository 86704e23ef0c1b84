/*
 * Turns one segment's data and model statistics into the texts, keys and grades of the report's
 * overview, and maps those records to JSON. build_overview drives the work: it reads the request,
 * calls the small helpers for dates, steps, run times and coordinate references, and appends notes
 * as it goes, so the order of its blocks is also the order of the notes. Input that cannot be
 * used, such as an unreadable PLY header, leaves an optional member absent. The area is found
 * separately by area_from_points. The second half lists the JSON fields of each record and then
 * instantiates the JsonRecord templates that the header declares extern.
 */
#include "src/export/report/model/overview.h"

#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <limits>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "src/common/json_fields.h"
#include "src/common/read_sfmkit_output_binary.h"
#include "src/export/report/format.h"
#include "src/export/report/model/cameras.h"

namespace corvane::exports::report::model {
namespace {

using common::QualityClass;
using format::format_fixed;
using format::format_thousands;

// The joined text is a lookup key, for example "origin." followed by an enum's name, so changing
// what enum_name returns also changes the key the report template has to know.
std::string Key(std::string_view prefix, std::string_view name) {
  return fmt::format("{}{}", prefix, name);
}

KeyWithParams CrsText(std::string key, std::map<std::string, std::string> params = {}) {
  KeyWithParams text;
  text.key = std::move(key);
  text.params = std::move(params);
  return text;
}

ReportStep Step(std::string key, bool done) {
  ReportStep step;
  step.key = std::move(key);
  step.done = done;
  return step;
}

// Takes a fraction, not a percentage: 0.97 becomes "97.0%". Callers replace an undefined share by
// 0 first, so that no "nan%" reaches the page.
std::string Percent(double share) { return format_fixed(share * 100.0, 1) + "%"; }

// "%Y-%m-%d" or "%Y-%m-%d %H:%M" of `seconds` in local time.
std::optional<std::string> LocalText(std::int64_t seconds, const char* pattern) {
  // The range is tested before the cast because time_t may be narrower than 64 bits, and a
  // narrowed value would give a wrong but plausible date.
  if (seconds < std::numeric_limits<std::time_t>::min() ||
      seconds > std::numeric_limits<std::time_t>::max()) {
    return std::nullopt;
  }
  const std::time_t instant = static_cast<std::time_t>(seconds);
  std::tm local{};
  // localtime_r writes into the caller's struct, so concurrent calls share no static buffer. It
  // returns null when the year does not fit the struct's int field.
  if (localtime_r(&instant, &local) == nullptr) return std::nullopt;
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, pattern, &local);
  // strftime returns 0 when the text does not fit, and the buffer's contents are then unspecified,
  // so it must not be read.
  if (length == 0) return std::nullopt;
  return std::string(text, length);
}

// The unsigned decimal of `text`: an optional "+", then digits only.
std::optional<std::uint64_t> ParseCount(std::string_view text) {
  // At most one sign is dropped: "++12" fails at the second plus, and a lone "+" leaves an empty
  // text that the next check refuses. A minus is never accepted.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. For
    // 18446744073709551616 the value before the last digit is 1844674407370955161, while the limit
    // for digit 6 is 1844674407370955160, so the text is refused; with a last digit of 5 the limit
    // is 1844674407370955161 and it passes.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The result is a view into the caller's characters, so it is valid only as long as they are. A
// blank text gives an empty view, which ParseCount refuses.
std::string_view TrimAscii(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const std::size_t begin = text.find_first_not_of(kBlank);
  if (begin == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(kBlank);
  return text.substr(begin, end - begin + 1);
}

// The last-modified text of the segment: its stored stamp (seconds, or
// milliseconds above the threshold), else the folder's modification time.
std::optional<std::string> LastModified(const common::ProjectChunk& chunk) {
  std::uint64_t stamp = chunk.chunk_last_modification_unix_timestamp;
  // A stamp of 0 counts as not stored, so the folder is asked instead. The error_code overload
  // makes a missing folder end in no text rather than an exception.
  if (stamp == 0) {
    std::error_code error;
    const auto written = std::filesystem::last_write_time(chunk.chunk_path, error);
    if (error) return std::nullopt;
    // The file clock's epoch is up to the implementation, so the time is converted to the system
    // clock, which counts from 1970, before seconds are taken.
    const auto system = std::chrono::file_clock::to_sys(written);
    // floor rounds towards the past, so a time half a second before 1970 becomes -1 and is refused
    // below, where truncation would have made it 0.
    const std::int64_t seconds =
        std::chrono::floor<std::chrono::seconds>(system.time_since_epoch()).count();
    if (seconds < 0) return std::nullopt;
    stamp = static_cast<std::uint64_t>(seconds);
  } else if (stamp > kMillisecondStampThreshold) {
    // Integer division drops the milliseconds: 1700000000123 becomes 1700000000. A stamp equal to
    // the threshold does not come here and is kept as seconds.
    stamp /= 1000;
  }
  if (stamp > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return format_local_datetime(static_cast<std::int64_t>(stamp));
}

// Lists the steps in a fixed order, finished or not, so the result has the same length for every
// segment. Dense, splat and mesh each count as done when either the local or the georeferenced
// variant exists; the dense point count in build_overview is stricter and looks only at the
// variant in use.
std::vector<ReportStep> Steps(const common::ProjectChunk& chunk) {
  const auto& reconstruction = chunk.reconstruction_info;
  const auto& georeference = chunk.georeference_info;
  const auto& tiling = chunk.tiling_info;
  return {
      Step("step.sparse", reconstruction.is_reconstructed),
      Step("step.georeferenced", georeference.is_georeferenced),
      Step("step.dense",
           reconstruction.is_dense_reconstructed || georeference.is_dense_reconstructed),
      Step("step.splat", chunk.splat_info.is_splatted || chunk.splat_info.is_geo_splatted),
      Step("step.mesh", reconstruction.is_meshed || georeference.is_meshed),
      Step("step.dsm", tiling.has_digital_surface_model),
      Step("step.dtm", tiling.has_digital_terrain_model),
      Step("step.ortho", tiling.has_orthophoto),
  };
}

// Works in two passes over the stage times: the first keeps the usable ones and sums them, the
// second derives texts and shares, which need the finished total. Stages of 30 s and 90 s give a
// total of 120 s and shares of 0.25 and 0.75, shown as "25.0%" and "75.0%".
RuntimeSummary Runtime(const common::ProjectChunk& chunk) {
  const auto& r = chunk.reconstruction_info.reconstruction_step_timings;
  const auto& m = chunk.reconstruction_info.meshify_step_timings;
  const auto& t = chunk.tiling_info.tiling_step_timings;
  const auto& s = chunk.splat_info.splat_step_timings;
  const auto& e = chunk.splat_info.splat_enu_step_timings;
  // The row order is the order of the steps in the report. The size has to follow the number of
  // rows: too many rows do not compile, while too few leave trailing entries with an empty key and
  // no time, which the loop skips.
  const std::array<std::pair<std::string_view, std::optional<double>>, 20> stages = {{
      {"runtime.featureExtraction", r.feature_extraction_seconds},
      {"runtime.featureMatching", r.feature_matching_seconds},
      {"runtime.sparseReconstruction", r.sparse_reconstruction_seconds},
      {"runtime.densification", r.densification_seconds},
      {"runtime.delaunayMeshing", m.delaunay_meshing_seconds},
      {"runtime.meshOptimization", m.mesh_optimization_seconds},
      {"runtime.meshDecimation", m.mesh_decimation_seconds},
      {"runtime.meshTexturing", m.mesh_texturing_seconds},
      {"runtime.meshDecimatedTexturing", m.mesh_decimated_texturing_seconds},
      {"runtime.cubicProjectionExport", t.cubic_projection_export_seconds},
      {"runtime.dsm", t.dsm_seconds},
      {"runtime.orthorectification", t.orthorectification_seconds},
      {"runtime.splatDatasetPreparation", s.dataset_preparation_seconds},
      {"runtime.splatPreview", s.preview_seconds},
      {"runtime.splatTraining", s.training_seconds},
      {"runtime.splatCleaning", s.cleaning_seconds},
      {"runtime.geoSplatDatasetPreparation", e.dataset_preparation_seconds},
      {"runtime.geoSplatPreview", e.preview_seconds},
      {"runtime.geoSplatTraining", e.training_seconds},
      {"runtime.geoSplatCleaning", e.cleaning_seconds},
  }};
  RuntimeSummary runtime;
  runtime.total_seconds = -0.0;  // an empty runtime sums to negative zero
  for (const auto& [key, seconds] : stages) {
    // A stage without a time, or with a zero, negative, infinite or NaN time, is dropped
    // altogether, so it gets no step and cannot spoil the total.
    if (!seconds || !std::isfinite(*seconds) || !(*seconds > 0.0)) continue;
    runtime.total_seconds += *seconds;
    RuntimeStep step;
    step.key = std::string(key);
    step.seconds = *seconds;
    runtime.steps.push_back(std::move(step));
  }
  runtime.total = format::format_duration(runtime.total_seconds);
  // Iterates by reference because the kept steps are completed in place.
  for (RuntimeStep& step : runtime.steps) {
    step.value = format::format_duration(step.seconds);
    step.share = runtime.total_seconds > 0.0 ? step.seconds / runtime.total_seconds : 0.0;
    step.share_percent = Percent(step.share);
  }
  return runtime;
}

// The two coordinate reference texts of a georeferenced segment; appends
// the vertical-datum note where the heights stay ellipsoidal.
void CoordinateReferences(const ReportBuildRequest& request, ReportOverview& overview,
                          NoteList& notes) {
  const auto& original = request.chunk.georeference_info.ground_control_info.original_crs;
  const std::optional<std::uint32_t> epsg = request.export_crs.specific_epsg();
  // Control points given in a local frame take precedence over the export's EPSG code, so the text
  // is "crs.local" even when a code is set.
  if (original && original->mode == "LOCAL") {
    overview.horizontal_crs = CrsText("crs.local");
  } else if (epsg) {
    overview.horizontal_crs = CrsText("crs.epsg", {{"code", std::to_string(*epsg)}});
  } else {
    overview.horizontal_crs = CrsText("crs.enu");
  }
  const auto& geoid = request.export_crs.geoid_model;
  // The geoid counts only if the EPSG text was really chosen above. Testing epsg instead would
  // name a geoid for a segment whose horizontal text is "crs.local".
  if (overview.horizontal_crs.key == "crs.epsg" && geoid) {
    if (geoid->vertical_epsg) {
      overview.vertical_reference =
          CrsText("crs.vertical.geoidEpsg",
                  {{"model", geoid->name}, {"code", std::to_string(*geoid->vertical_epsg)}});
    } else {
      overview.vertical_reference = CrsText("crs.vertical.geoid", {{"model", geoid->name}});
    }
    // Leaves before the caution note is added, because heights related to a geoid are not
    // ellipsoidal.
    return;
  }
  // Control points in an EPSG frame with no height reference name their own frame by its label,
  // but the caution below is added for them as well.
  if (original && original->mode == "SPECIFIC_EPSG" && !original->height_reference) {
    overview.vertical_reference = CrsText("crs.vertical.fromGcp", {{"label", original->label}});
  } else {
    overview.vertical_reference = CrsText("crs.vertical.ellipsoidal");
  }
  notes.push_back(caution_note("note.verticalDatumEllipsoidal", ReportScope::kOverview));
}

}  // namespace

QualityClass registration_class(double share) {
  // Needed because NaN fails each comparison below and would otherwise be graded poor.
  // build_overview passes NaN for a segment without images, from 0 / 0.
  if (!std::isfinite(share)) return QualityClass::kUnrated;
  if (share >= 0.98) return QualityClass::kExcellent;
  if (share >= 0.9) return QualityClass::kGood;
  if (share >= 0.75) return QualityClass::kMarginal;
  return QualityClass::kPoor;
}

// Smaller is better here, so the limits are tested from below and each one belongs to the better
// grade: 0.6 is excellent, while 0.64 is good.
QualityClass reprojection_class(double rms) {
  if (!std::isfinite(rms)) return QualityClass::kUnrated;
  if (rms <= 0.6) return QualityClass::kExcellent;
  if (rms <= 1.0) return QualityClass::kGood;
  if (rms <= 2.0) return QualityClass::kMarginal;
  return QualityClass::kPoor;
}

std::optional<std::string> format_local_datetime(std::int64_t seconds) {
  return LocalText(seconds, "%Y-%m-%d %H:%M");
}

std::optional<std::uint64_t> ply_vertex_count(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error) || error) return std::nullopt;
  std::ifstream file;
  std::array<char, 8192> buffer;
  // The buffer is handed over before the file is opened, since a library such as libstdc++ ignores
  // the call on an open file. Binary mode keeps "\r" in the lines, and TrimAscii removes it.
  file.rdbuf()->pubsetbuf(buffer.data(), buffer.size());
  file.open(path, std::ios::binary);
  if (!file) return std::nullopt;
  // The trailing blank is part of the prefix, so an element whose name merely starts with "vertex"
  // does not match.
  constexpr std::string_view kPrefix = "element vertex ";
  std::string line;
  for (std::size_t read = 0; read < kMaxPlyHeaderLines && std::getline(file, line); ++read) {
    const std::string_view trimmed = TrimAscii(line);
    // A line shorter than the 15 characters of the prefix cannot hold a count, so only here is
    // "end_header" looked for. A bare "element vertex" trims to 14 characters and is passed over
    // like a comment.
    if (trimmed.size() < kPrefix.size()) {
      if (trimmed == "end_header") return std::nullopt;
      continue;
    }
    // The first matching line decides: if its number is malformed the result is none, and later
    // lines are not tried. The second trim allows extra blanks before the number.
    if (trimmed.starts_with(kPrefix)) return ParseCount(TrimAscii(trimmed.substr(kPrefix.size())));
  }
  return std::nullopt;
}

// Fills the record block by block. Blocks that add notes come in the order the notes should have,
// and the blocks on registration and point counts read members set just before them, so moving
// lines needs care.
ReportOverview build_overview(const ReportBuildRequest& request, std::string_view version,
                              const common::ReconstructionStatistics& statistics,
                              NoteList& notes, const common::DateTime& now) {
  const common::ProjectChunk& chunk = request.chunk;
  const common::GeoreferenceInfo& georeference = chunk.georeference_info;
  const bool georeferenced = georeference.is_georeferenced;
  ReportOverview overview;

  // The map is ordered by camera id, so the labels are listed by ascending id. It is kept because
  // the GSD rows below look up their labels in it.
  const std::map<std::uint32_t, std::string> labels = cameras::camera_labels(chunk.camera_list);
  for (const auto& [id, label] : labels) overview.camera_labels.push_back(label);

  notes.push_back(note("note.lastModifiedTimestamp", NoteSeverity::kInfo, ReportScope::kOverview));
  if (chunk.is_merged_chunk) {
    notes.push_back(note_with_params(
        "note.mergedChunk", NoteSeverity::kCaution, ReportScope::kOverview,
        {{"parents", format_thousands(chunk.merged_chunk_parent_id_list.size())}}));
  }

  // Rows keep the order of the estimates. Dropping non-finite values here is what lets the
  // headline compare rows with plain operators.
  for (const common::GsdEstimate& entry : georeference.estimated_gsd_list) {
    if (!std::isfinite(entry.meters_per_pixel) || entry.meters_per_pixel < kMinOverviewGsd) {
      continue;
    }
    const auto label = labels.find(entry.camera_id);
    GsdRow row;
    // An estimate may refer to a camera that has no label; it still gets a row, named after its
    // id, such as "Camera 7".
    row.camera_label =
        label != labels.end() ? label->second : fmt::format("Camera {}", entry.camera_id);
    row.median = format::format_gsd(entry.meters_per_pixel);
    row.p10 = format::format_gsd(entry.p10_meters_per_pixel);
    row.p90 = format::format_gsd(entry.p90_meters_per_pixel);
    row.observation_count = format_thousands(entry.observation_count);
    row.image_count = format_thousands(entry.image_count);
    row.meters_per_pixel = entry.meters_per_pixel;
    overview.gsd_list.push_back(std::move(row));
  }
  if (!overview.gsd_list.empty()) {
    notes.push_back(note("note.gsdFromModel", NoteSeverity::kInfo, ReportScope::kOverview));
    // The rows hold finite values only, so plain comparisons give the total
    // order; the first smallest and the last largest row are taken.
    const GsdRow* finest = &overview.gsd_list.front();
    // Both pointers refer to elements of gsd_list, so the list must not grow while they are in
    // use. With a single row they point to the same one.
    const GsdRow* coarsest = finest;
    for (const GsdRow& row : overview.gsd_list) {
      if (row.meters_per_pixel < finest->meters_per_pixel) finest = &row;
      if (row.meters_per_pixel >= coarsest->meters_per_pixel) coarsest = &row;
    }
    // The texts are compared, not the numbers, so values that differ only beyond the shown digits
    // give one figure instead of a range with two equal ends.
    overview.gsd_headline = finest->median == coarsest->median
                                ? finest->median
                                : fmt::format("{} \u2013 {}", finest->median, coarsest->median);
  }

  const common::DistributionStats& errors = statistics.reprojection_error_distribution;
  if (errors.count > 0) {
    // The mean of the squares equals the squared mean plus the variance, so the RMS follows from
    // the two stored figures without the single errors: mean 0.5 and deviation 0.4 give the root
    // of 0.41, about 0.64.
    const double rms = std::sqrt(errors.mean * errors.mean + errors.std_dev * errors.std_dev);
    ReprojectionSummary& summary = overview.reprojection.emplace();
    summary.rms = format_fixed(rms, 2);
    summary.mean = format_fixed(errors.mean, 2);
    summary.median = format_fixed(errors.median, 2);
    summary.p95 = format_fixed(errors.p95, 2);
    summary.point_count = format_thousands(errors.count);
    // Grades the unrounded value, so an RMS of 0.604 is shown as "0.60" and is still only good.
    summary.quality_class = reprojection_class(rms);
    summary.distribution = errors;
  }

  if (georeferenced) {
    CoordinateReferences(request, overview, notes);
  } else {
    // A segment that is not georeferenced has no datum to name, so the export CRS and its geoid
    // are ignored and no height caution is added.
    overview.horizontal_crs = CrsText("crs.sfmLocal");
    overview.vertical_reference = CrsText("crs.sfmLocal");
  }

  overview.project_name = request.project_name;
  overview.segment_name = chunk.chunk_name;
  // The report date is a required text, so a date the calendar cannot hold becomes an empty string
  // rather than an absent member.
  overview.report_date = LocalText(now.seconds, "%Y-%m-%d").value_or("");
  overview.software_version = std::string(version);
  overview.last_modified = LastModified(chunk);

  overview.device_type_key = Key("device.type.", common::enum_name(chunk.image_origin_device_type));
  overview.device_make_key = Key("device.make.", common::enum_name(chunk.image_origin_make));
  overview.image_order_key = Key("device.order.", common::enum_name(chunk.image_order_type));

  overview.images_registered = statistics.num_registered_images;
  overview.images_total = chunk.image_extracted_information_list.size();
  overview.images_registered_display = format_thousands(overview.images_registered);
  overview.images_total_display = format_thousands(overview.images_total);
  // With no images the division gives NaN, or infinity if a registered count is present. The
  // percentage replaces it by 0, while the grade uses the raw share and becomes unrated, so "0.0%"
  // of nothing is not graded poor.
  const double share = static_cast<double>(overview.images_registered) /
                       static_cast<double>(overview.images_total);
  overview.registered_percent = Percent(overview.images_total == 0 ? 0.0 : share);
  overview.registration_class = registration_class(share);
  overview.sparse_points_display = format_thousands(statistics.num_points);

  // Only the cloud in the segment's current frame is counted. A georeferenced segment without its
  // ENU cloud shows no dense count, even if a local cloud exists, because there is no fallback
  // between the two.
  std::optional<std::string> dense_cloud;
  if (georeferenced && georeference.is_dense_reconstructed) {
    dense_cloud = georeference.dense_reconstruction_enu_ply_file_path;
  } else if (!georeferenced && chunk.reconstruction_info.is_dense_reconstructed) {
    dense_cloud = chunk.reconstruction_info.dense_reconstruction_ply_file_path;
  }
  if (dense_cloud) {
    // A cloud whose header yields no count leaves the display absent, so the report shows nothing
    // rather than a false zero.
    if (const auto count = ply_vertex_count(*dense_cloud)) {
      overview.dense_points_display = format_thousands(*count);
    }
  }

  // The origin is given only for georeferenced segments; otherwise the member stays absent.
  if (georeferenced) {
    overview.georeference_origin_key =
        Key("origin.", common::enum_name(georeference.geo_information_origin));
  }
  overview.steps = Steps(chunk);
  overview.runtime = Runtime(chunk);
  return overview;
}

// The set keeps each unit square once however many points fall in it, so its size is the covered
// area in square units. Two points at (0.1, 0.2) and (0.9, 0.7) share a square and give "1". The
// flag changes only the unit's key, not the number.
std::optional<ReportArea> area_from_points(const std::filesystem::path& folder,
                                           bool georeferenced) {
  std::uint64_t finite_points = 0;
  std::set<std::pair<std::int64_t, std::int64_t>> cells;
  if (!common::collect_xy_cells(folder / "points3D.bin", finite_points, cells)) {
    return std::nullopt;
  }
  if (finite_points == 0 || cells.empty()) return std::nullopt;
  ReportArea area;
  area.value = format_thousands(cells.size());
  area.unit_key = georeferenced ? "unit.m2" : "unit.u2";
  area.source_key = "overview.areaFromPoints";
  return area;
}

}  // namespace corvane::exports::report::model

namespace corvane::common {

using namespace fields;
using exports::report::model::GsdRow;
using exports::report::model::KeyWithParams;
using exports::report::model::ReportArea;
using exports::report::model::ReportOverview;
using exports::report::model::ReportStep;
using exports::report::model::ReprojectionSummary;
using exports::report::model::RuntimeStep;
using exports::report::model::RuntimeSummary;

// The quoted names are the JSON format, so changing one changes the written data. The table is a
// function-local static, built on the first call and then returned by reference.
template <>
struct RecordFields<ReportArea> {
  static constexpr std::string_view kName = "ReportArea";
  static const auto& Rows() {
    using R = ReportArea;
    static const auto rows = std::tuple{
        Required<Text>("value", &R::value),
        Required<Text>("unitKey", &R::unit_key),
        Required<Text>("sourceKey", &R::source_key),
    };
    return rows;
  }
};

// Carries the raw metres per pixel beside the texts, which are rounded and cannot be turned back
// into the number.
template <>
struct RecordFields<GsdRow> {
  static constexpr std::string_view kName = "GsdRow";
  static const auto& Rows() {
    using R = GsdRow;
    static const auto rows = std::tuple{
        Required<Text>("cameraLabel", &R::camera_label),
        Required<Text>("median", &R::median),
        Required<Text>("p10", &R::p10),
        Required<Text>("p90", &R::p90),
        Required<Text>("observationCount", &R::observation_count),
        Required<Text>("imageCount", &R::image_count),
        Required<F64>("metersPerPixel", &R::meters_per_pixel),
    };
    return rows;
  }
};

template <>
struct RecordFields<ReportStep> {
  static constexpr std::string_view kName = "ReportStep";
  static const auto& Rows() {
    using R = ReportStep;
    static const auto rows = std::tuple{
        Required<Text>("key", &R::key),
        Required<Bool>("done", &R::done),
    };
    return rows;
  }
};

template <>
struct RecordFields<RuntimeStep> {
  static constexpr std::string_view kName = "RuntimeStep";
  static const auto& Rows() {
    using R = RuntimeStep;
    static const auto rows = std::tuple{
        Required<Text>("key", &R::key),
        Required<F64>("seconds", &R::seconds),
        Required<Text>("value", &R::value),
        Required<F64>("share", &R::share),
        Required<Text>("sharePercent", &R::share_percent),
    };
    return rows;
  }
};

// Uses the RuntimeStep record as a list element, so that type's specialisation has to stand above
// this one.
template <>
struct RecordFields<RuntimeSummary> {
  static constexpr std::string_view kName = "RuntimeSummary";
  static const auto& Rows() {
    using R = RuntimeSummary;
    static const auto rows = std::tuple{
        Required<F64>("totalSeconds", &R::total_seconds),
        Required<Text>("total", &R::total),
        Required<List<Record<RuntimeStep>>>("steps", &R::steps),
    };
    return rows;
  }
};

// The grade is named "class" in JSON, a word C++ reserves, so the member has another name.
template <>
struct RecordFields<ReprojectionSummary> {
  static constexpr std::string_view kName = "ReprojectionSummary";
  static const auto& Rows() {
    using R = ReprojectionSummary;
    static const auto rows = std::tuple{
        Required<Text>("rms", &R::rms),
        Required<Text>("mean", &R::mean),
        Required<Text>("median", &R::median),
        Required<Text>("p95", &R::p95),
        Required<Text>("pointCount", &R::point_count),
        Required<Enum<QualityClass>>("class", &R::quality_class),
        Required<Record<DistributionStats>>("distribution", &R::distribution),
    };
    return rows;
  }
};

// Opt is used for exactly the members that are std::optional. A new member of ReportOverview needs
// a row here as well, or it will be missing from the JSON while still taking part in operator==.
template <>
struct RecordFields<ReportOverview> {
  static constexpr std::string_view kName = "ReportOverview";
  static const auto& Rows() {
    using R = ReportOverview;
    static const auto rows = std::tuple{
        Required<Text>("projectName", &R::project_name),
        Required<Text>("segmentName", &R::segment_name),
        Required<Text>("reportDate", &R::report_date),
        Opt<Text>("lastModified", &R::last_modified),
        Required<Text>("softwareVersion", &R::software_version),
        Required<Text>("deviceTypeKey", &R::device_type_key),
        Required<Text>("deviceMakeKey", &R::device_make_key),
        Required<Text>("imageOrderKey", &R::image_order_key),
        Required<List<Text>>("cameraLabels", &R::camera_labels),
        Required<U64>("imagesRegistered", &R::images_registered),
        Required<U64>("imagesTotal", &R::images_total),
        Required<Text>("imagesRegisteredDisplay", &R::images_registered_display),
        Required<Text>("imagesTotalDisplay", &R::images_total_display),
        Required<Text>("registeredPercent", &R::registered_percent),
        Required<Enum<QualityClass>>("registrationClass", &R::registration_class),
        Required<Text>("sparsePointsDisplay", &R::sparse_points_display),
        Opt<Text>("densePointsDisplay", &R::dense_points_display),
        Opt<Record<ReportArea>>("area", &R::area),
        Required<List<Record<GsdRow>>>("gsdList", &R::gsd_list),
        Opt<Text>("gsdHeadline", &R::gsd_headline),
        Opt<Text>("georeferenceOriginKey", &R::georeference_origin_key),
        Required<Record<KeyWithParams>>("horizontalCrs", &R::horizontal_crs),
        Required<Record<KeyWithParams>>("verticalReference", &R::vertical_reference),
        Required<List<Record<ReportStep>>>("steps", &R::steps),
        Required<Record<RuntimeSummary>>("runtime", &R::runtime),
        Opt<Record<ReprojectionSummary>>("reprojection", &R::reprojection),
    };
    return rows;
  }
};

// These match the extern declarations in the header, so other sources link to the code generated
// here. They must follow the RecordFields specialisations, and a new record needs a line in both
// places.
template struct JsonRecord<ReportArea>;
template struct JsonRecord<GsdRow>;
template struct JsonRecord<ReportStep>;
template struct JsonRecord<RuntimeStep>;
template struct JsonRecord<RuntimeSummary>;
template struct JsonRecord<ReprojectionSummary>;
template struct JsonRecord<ReportOverview>;

}  // namespace corvane::common
