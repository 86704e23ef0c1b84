/*
 * Brings a sparse camera model into a local east-north-up frame and updates the pose list to
 * match. Image positions are written as reference lines, the refiner reads them in a child
 * process, and its pose export is parsed and folded into the caller's poses. The aligned model
 * then serves twice: its cameras and points give a metres-per-pixel estimate, and its camera
 * centres replace the exported positions, or supply a whole new pose list. No state is kept
 * between calls; the steps meet through arguments, results and files on disk, so the reference
 * file must be there before the refiner starts, and the aligned model before reconciliation.
 */
#include "src/geotagging/georeference_sparse_reconstruction.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <numbers>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "src/common/chunk_helpers.h"
#include "src/common/distribution_stats.h"
#include "src/common/geo_transformer/geo_transformer.h"
#include "src/common/json_record.h"
#include "src/common/log.h"
#include "src/common/number_text.h"
#include "src/common/orderings.h"
#include "src/common/whole_file.h"
#include "src/quendar/engine_context.h"
#include "src/quendar/quendar_export.h"

namespace corvane::geotagging {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = kGeoreferenceTarget;
constexpr std::size_t kBufferBytes = 8192;
constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr std::uint64_t kMaxGsdPoints = 200000;

// Joins the message and the number of a system error, so a log stays searchable when the message
// is localised: ENOENT ends in "(os error 2)".
std::string OsErrorText(std::error_code code) {
  return fmt::format("{} (os error {})", code.message(), code.value());
}

// The result is a view into `text`, so it lives only as long as the caller's buffer.
std::string_view Trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const std::size_t begin = text.find_first_not_of(kBlank);
  // Text of blanks alone has no first character to keep; without this return, substr would get
  // npos as its start and throw.
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kBlank) - begin + 1);
}

// The sigmas go in as east, north, up, while the accuracy triples of the poses are north, east,
// up, so callers must swap the first two. Nine digits after the point resolve about 0.1 mm of
// latitude.
void AppendReferenceLine(std::string& out, std::string_view name, double lat, double lon,
                         double alt, double std_e, double std_n, double std_u) {
  fmt::format_to(std::back_inserter(out), "{} {:.9f} {:.9f} {:.9f} {:.5f} {:.5f} {:.5f}\n", name,
                 lat, lon, alt, std_e, std_n, std_u);
}

// Commit is reached only after the whole text was accepted; an error from any of the three steps
// goes back to the caller unchanged.
std::expected<void, std::error_code> WriteWhole(const fs::path& path, std::string_view text) {
  auto file = common::WholeFile::Create(path, kBufferBytes);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->Write(text); !written) return written;
  return file->Commit();
}

// The comparison is exact and needs all three values to be zero: a point on the equator at
// longitude 5 still counts as a position. Negative zero counts as zero, NaN does not.
bool IsZero(const std::array<double, 3>& v) { return v[0] == 0.0 && v[1] == 0.0 && v[2] == 0.0; }

// The file name of a path written with "/" or "\", or none.
std::optional<std::string_view> FileNamePart(std::string_view name) {
  // Both separators are looked for on every platform, since names may come from another system:
  // "a\b/c.jpg" gives "c.jpg". A name that ends in a separator gives an empty part, not none.
  const std::size_t slash = name.find_last_of("/\\");
  if (slash == std::string_view::npos) return std::nullopt;
  return name.substr(slash + 1);
}

// The order is that of the numbers in a line of the pose export, and read_aligned_pose_rows
// assigns its fields by these indexes. The first ten are required, the last three optional. The
// array's size also sets the least number of fields in a line, so a new column has to be matched
// there.
constexpr std::array<std::string_view, 13> kExportColumns = {
    "enu_east_m", "enu_north_m", "enu_up_m",     "latitude",      "longitude",
    "altitude",   "qw",          "qx",           "qy",            "qz",
    "error_east_m", "error_north_m", "error_up_m"};

}  // namespace

// ---------------------------------------------------------------------------
// Reference-position files.

void write_geo_reference_header(std::string& out) {
  out +=
      "# Geo-reference file for geo_model_refiner\n"
      "# Format: IMAGE_NAME LAT LON ALT STD_E STD_N STD_U\n"
      "# WGS84 latitude/longitude in degrees, ellipsoidal height and 1-sigma in meters\n"
      "#\n";
}

bool usable_reference_name(std::string_view name) {
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 limit.
    // The cast keeps them large, so UTF-8 names with accents or other scripts pass.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

// Collects the whole file in memory and touches the disk only at the end, so skipping poses cannot
// leave a partly written file. Skipped poses are named one by one at debug level and summed up
// once at info level.
std::expected<void, std::error_code> write_geo_reference_file(
    std::span<const common::GeoreferenceImagePose> poses, const fs::path& path) {
  std::string text;
  write_geo_reference_header(text);
  std::size_t written = 0, skipped = 0;
  for (const common::GeoreferenceImagePose& pose : poses) {
    std::string_view reason;
    // The tests run in order and the first one that applies gives the logged reason, so a pose
    // with a tagging failure is reported with that failure even if its position is also zero.
    if (pose.tagging_failed_reason) {
      reason = *pose.tagging_failed_reason;
    } else if (IsZero(pose.tagged_geo_position)) {
      reason = "invalid GPS position";
    } else if (!usable_reference_name(pose.filename)) {
      reason = "image name contains white space or a control character";
    }
    if (!reason.empty()) {
      ++skipped;
      log::Debug(kTarget, "Skipping image '{}' - {}", pose.filename, reason);
      continue;
    }
    const auto& p = pose.tagged_geo_position;
    const auto& a = pose.tagged_geo_accuracy_meters;
    // The accuracy is held as north, east, up but the line wants east first, hence a[1] before
    // a[0]: {0.02, 0.03, 0.05} is written as "0.03000 0.02000 0.05000".
    AppendReferenceLine(text, pose.filename, p[0], p[1], p[2], a[1], a[0], a[2]);
    ++written;
  }
  if (skipped > 0) {
    log::Info(kTarget,
              "Skipped {} invalid/not-tagged poses, wrote {} valid poses to geo-reference file",
              skipped, written);
  }
  if (auto done = WriteWhole(path, text); !done) return done;
  // Printed only once the file is committed. Standard output is usually fully buffered when it
  // goes to a pipe, so the flush is what lets a reader see the line at once.
  std::fputs(fmt::format("Wrote geo-reference file to: {}\n", path.string()).c_str(), stdout);
  std::fflush(stdout);
  return {};
}

// Works like write_geo_reference_file, but from the GPS data read from the images instead of
// tagged poses. Images without a usable prior are passed over without a log line of their own; the
// closing message gives written against total.
std::expected<std::size_t, std::error_code> write_image_gps_priors(
    std::span<const common::ImageExtractedInformation> images, const fs::path& path) {
  std::string text;
  write_geo_reference_header(text);
  std::size_t written = 0;
  for (const common::ImageExtractedInformation& image : images) {
    if (!image.has_geo_prior ||
        IsZero({image.prior_lat, image.prior_lon, image.prior_alt})) {
      continue;
    }
    if (!usable_reference_name(image.image_name)) {
      log::Debug(kTarget, "Skipping image '{}' - {}", image.image_name,
                 "image name contains white space or a control character");
      continue;
    }
    // A prior has a single horizontal accuracy, which therefore stands for both the east and the
    // north sigma.
    AppendReferenceLine(text, image.image_name, image.prior_lat, image.prior_lon, image.prior_alt,
                        image.accuracy_horizontal_meters, image.accuracy_horizontal_meters,
                        image.accuracy_vertical_meters);
    ++written;
  }
  if (auto done = WriteWhole(path, text); !done) return std::unexpected(done.error());
  log::Info(kTarget, "Wrote {} of {} image GPS priors to {}", written, images.size(),
            path.string());
  return written;
}

// ---------------------------------------------------------------------------
// The refiner run.

std::expected<BundleAdjustmentProgress, std::string> parse_ba_progress(std::string_view text) {
  auto fail = [](std::string_view reason) {
    return std::unexpected(fmt::format("Failed to parse BA progress JSON: {}", reason));
  };
  nlohmann::json value;
  // The JSON library reports malformed text by throwing; the exception is turned into an error
  // value here, so it does not travel up through the code that handles the child's output.
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
  // Without this test an array such as [2, 10] would be reported as a missing field, because a
  // lookup by key finds nothing in a value that is not an object.
  if (!value.is_object()) return fail("expected a JSON object");
  BundleAdjustmentProgress progress;
  // Pairs each key with the member it fills, so both numbers pass the same checks. The first key
  // that fails ends the parse, and its name is in the message.
  for (auto [key, field] : {std::pair{"current_ba_iteration", &progress.current_ba_iteration},
                            std::pair{"max_ba_iterations", &progress.max_ba_iterations}}) {
    const auto found = value.find(key);
    if (found == value.end()) return fail(fmt::format("missing field `{}`", key));
    // Numbers with a fraction or exponent are floating point to the parser, so 3.0 is refused just
    // like "3" in quotes.
    if (!found->is_number_integer()) return fail(fmt::format("`{}` is not an integer", key));
    // The parser stores non-negative integers as unsigned. They are compared as such, because
    // reading 18446744073709551615 as a signed number would give -1 and pass the range check.
    // Negative values take the signed branch, so the narrowing below cannot change a value.
    const bool in_range =
        found->is_number_unsigned()
            ? found->get<std::uint64_t>() <=
                  static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
            : found->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                  found->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
    if (!in_range) return fail(fmt::format("`{}` is out of range", key));
    const auto number = found->get<std::int64_t>();
    *field = static_cast<std::int32_t>(number);
  }
  log::Info(kTarget, "Bundle adjustment: iteration {}/{}", progress.current_ba_iteration,
            progress.max_ba_iterations);
  return progress;
}

// Turns one report into what the runner passes on: a payload with camel-case keys and a text form
// for logs. {"current_ba_iteration": 2, "max_ba_iterations": 10} becomes {"currentBaIteration": 2,
// "maxBaIterations": 10}, and the ordered JSON type keeps the keys in that order.
process::LineAnswer ba_progress_answer(std::string_view text) {
  auto progress = parse_ba_progress(text);
  if (!progress) return process::LineAnswer::ParseError(std::move(progress.error()));
  nlohmann::ordered_json payload = {{"currentBaIteration", progress->current_ba_iteration},
                                    {"maxBaIterations", progress->max_ba_iterations}};
  std::string debug = fmt::format("BundleAdjustmentProgress {{ current_ba_iteration: {}, "
                                  "max_ba_iterations: {} }}",
                                  progress->current_ba_iteration, progress->max_ba_iterations);
  return process::LineAnswer::MakeUpdate({std::move(payload), std::move(debug)});
}

// For a runner failure the text is the stored message; for the result kinds it is built from
// `result`, so `kind` and `result` have to be set before this is called.
std::string GeoModelAlignError::text() const {
  switch (kind) {
    case Kind::kRunner:
      return message;
    case Kind::kResultOpen:
      return fmt::format("Failed to open the geo-reference output file: {}", result.io_error);
    case Kind::kResultRead:
      return fmt::format("Failed to read the geo-reference output file: {}", result.io_error);
    case Kind::kResultValue:
      return fmt::format("Invalid value in column '{}' of line '{}'", result.column, result.line);
  }
  // Reached only if `kind` holds none of the named values. The switch has no default, which lets
  // compilers warn when a new kind is added without a text.
  return message;
}

// Splits each line at its commas and then counts back from the end, since the number of commas in
// the name is not known. A line that is too short costs only itself, but one bad required number
// ends the read and drops the rows gathered so far.
std::expected<std::vector<AlignedPoseRow>, common::AlignmentResultError> read_aligned_pose_rows(
    std::istream& in) {
  std::vector<AlignedPoseRow> rows;
  std::string raw;
  while (std::getline(in, raw)) {
    // Trimming also takes off the carriage return of files with CRLF line ends. `line` and the
    // fields cut from it point into `raw`, so they are valid only until the next getline.
    const std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> fields;
    // Empty fields are kept, so "a,,b" yields three. That matters for the count: an empty error
    // column must still hold its place among the last 13.
    for (std::size_t begin = 0;;) {
      const std::size_t comma = line.find(',', begin);
      fields.push_back(line.substr(begin, comma == std::string_view::npos ? comma : comma - begin));
      if (comma == std::string_view::npos) break;
      begin = comma + 1;
    }
    if (fields.size() < 1 + kExportColumns.size()) {
      log::Warn(kTarget, "Skipping malformed line: {}", line);
      continue;
    }
    // A file name may hold commas: the numbers are the last 13 fields.
    const std::size_t first_number = fields.size() - kExportColumns.size();
    AlignedPoseRow row;
    // The name is everything before the comma in front of the first number, found by the distance
    // between two pointers into the same line. In "a,b.jpg,1,..." with 15 fields, the first number
    // is field 2 at offset 8, so 7 characters are kept: "a,b.jpg". This works only while the
    // fields are untrimmed slices of `line`.
    row.filename = std::string(Trim(line.substr(0, static_cast<std::size_t>(
                                                       fields[first_number].data() - line.data() -
                                                       1))));
    // Starts at zero so that an error column that cannot be read keeps 0 without further handling.
    std::array<double, 13> numbers{};
    for (std::size_t i = 0; i < kExportColumns.size(); ++i) {
      const std::optional<double> value = common::ParseDecimal(Trim(fields[first_number + i]));
      // Indexes 0 to 9 are the ENU position, the geodetic position and the quaternion, without
      // which a pose is of no use. From 10 on come the error estimates, which may be absent.
      if (value) {
        numbers[i] = *value;
      } else if (i < 10) {
        return std::unexpected(common::AlignmentResultError{
            common::AlignmentResultError::Kind::kInvalidValue, "", std::string(line),
            std::string(kExportColumns[i])});
      }
    }
    row.enu_east = numbers[0];
    row.enu_north = numbers[1];
    row.enu_up = numbers[2];
    row.latitude = numbers[3];
    row.longitude = numbers[4];
    row.altitude = numbers[5];
    row.qw = numbers[6];
    row.qx = numbers[7];
    row.qy = numbers[8];
    row.qz = numbers[9];
    row.error_east = numbers[10];
    row.error_north = numbers[11];
    row.error_up = numbers[12];
    rows.push_back(std::move(row));
  }
  // Plain end of file sets other flags; bad() tells of a real read failure. The stream does not
  // keep the system's error number, so the general input/output error is given in its place.
  if (in.bad()) {
    return std::unexpected(common::AlignmentResultError{
        common::AlignmentResultError::Kind::kRead, OsErrorText(std::error_code(EIO,
                                                                               std::generic_category())),
        "", ""});
  }
  return rows;
}

// Only the final_* fields are written; the tagged position and its accuracy stay as they were. If
// a name occurs in several rows, the last one holds, and each of them adds to the count.
std::size_t fold_aligned_pose_rows(std::span<const AlignedPoseRow> rows,
                                   std::vector<common::GeoreferenceImagePose>& poses) {
  // An empty list is a valid state, not an error. Leaving here also avoids a warning for every
  // row.
  if (poses.empty()) {
    log::Info(kTarget,
              "No seeded pose list to fold the geo-reference file into; poses will be read from "
              "the aligned model");
    return 0;
  }
  std::size_t updated = 0;
  for (const AlignedPoseRow& row : rows) {
    const auto pose = std::find_if(poses.begin(), poses.end(), [&](const auto& candidate) {
      return candidate.filename == row.filename;
    });
    if (pose == poses.end()) {
      log::Warn(kTarget, "Image '{}' found in geo-reference file but not in geo_image_pose list",
                row.filename);
      continue;
    }
    // The positions and the quaternion set here are what reconcile_poses later compares with the
    // model and overwrites. The error triple is left alone there, so this is its only source in
    // this code.
    pose->final_geo_position = {row.latitude, row.longitude, row.altitude};
    pose->final_geo_position_enu = {row.enu_east, row.enu_north, row.enu_up};
    pose->final_quaternion = {row.qw, row.qx, row.qy, row.qz};
    pose->final_geo_position_enu_error = {row.error_east, row.error_north, row.error_up};
    ++updated;
  }
  log::Info(kTarget, "Updated {} out of {} image poses with final geo-reference data", updated,
            poses.size());
  return updated;
}

// Each flag and each value is an element of its own, so a path with spaces stays one argument. An
// RGB drone gets up to 10 refinements with a change limit of 0.000001, any other device 5 with
// 0.00005.
std::vector<std::string> geo_model_refiner_args(const GeoModelAlignerInput& input) {
  const bool drone = input.device_type == common::DeviceType::kRgbDrone;
  std::vector<std::string> args = {
      "geo_model_refiner",
      "--input_path",
      input.input_model.string(),
      "--output_path",
      input.output_model.string(),
      "--ref_images_path",
      input.reference_file.string(),
      "--database_path",
      input.database.string(),
      "--initial_alignment_max_error",
      "20.0",
      "--gps_export_path",
      input.pose_export.string(),
      "--GeoRefinement.max_refinements",
      drone ? "10" : "5",
      "--GeoRefinement.max_refinement_change",
      drone ? "0.000001" : "0.00005",
      "--GeoRefinement.prior_position_weight_K",
      "0",
      "--GeoRefinement.ba_use_block_solver",
      "1",
      "--GeoRefinement.tri_ignore_two_view_tracks",
      "false",
      "--GeoRefinement.tri_re_max_trials",
      "0",
      "--GeoRefinement.tri_complete_max_transitivity",
      "0",
      "--GeoRefinement.tri_merge_max_reproj_error",
      "1e-9",
  };
  // The flag is left out altogether when there are no control points, rather than passed with an
  // empty path.
  if (input.gcp_file) {
    log::Info(kTarget, "Adding GCP constraints to the geo bundle from {}",
              input.gcp_file->string());
    args.push_back("--gcp_path");
    args.push_back(input.gcp_file->string());
  }
  return args;
}

// The steps run in a fixed order: folders, child process, export, fold, estimate. `poses` is first
// touched after the export has been parsed to its end, which is why every error return leaves it
// as it was.
std::expected<std::vector<common::GsdEstimate>, GeoModelAlignError> run_geo_model_aligner(
    const GeoModelAlignerInput& input, std::vector<common::GeoreferenceImagePose>& poses,
    const common::AppHandleRef& app) {
  // A folder that already exists is no error. A failure here keeps the default kind and leaves
  // `runner` empty, which is how a caller can tell it from a failure of the child.
  for (const fs::path* folder : {&input.input_model, &input.output_model}) {
    std::error_code code;
    fs::create_directories(*folder, code);
    if (code) {
      GeoModelAlignError error;
      error.message = fmt::format("Failed to create {}: {}", folder->string(), OsErrorText(code));
      return std::unexpected(std::move(error));
    }
  }
  // The refinement count and change limit in the log line are written out a second time, apart
  // from geo_model_refiner_args. A change to the values there has to be made here too, or the log
  // will tell of settings that were not used.
  const bool drone = input.device_type == common::DeviceType::kRgbDrone;
  log::Info(kTarget,
            "Running iterative geo model aligner (device={}, ba_refinements={}, ba_change={})...",
            common::log_text(input.device_type), drone ? "10" : "5", drone ? "0.000001" : "0.00005");
  log::Debug(kTarget, "Output model folder: {}", input.output_model.string());

  const process::SubprocessRunner runner = process::geo_model_refiner_runner(app);
  auto ran = runner.run(quendar::engine_command(input.engine, geo_model_refiner_args(input)),
                        &ba_progress_answer);
  if (!ran) {
    GeoModelAlignError error;
    // The text is taken before the error is moved into `runner`; after the move there might be
    // nothing left to describe.
    error.message = ran.error().text();
    error.runner = std::move(ran.error());
    return std::unexpected(std::move(error));
  }
  log::Info(kTarget, "Model georeferencing completed successfully!");
  log::Info(kTarget, "Aligned ENU model saved to: {}", input.output_model.string());

  auto result_error = [](common::AlignmentResultError result) {
    GeoModelAlignError error;
    error.kind = result.kind == common::AlignmentResultError::Kind::kOpen ? GeoModelAlignError::Kind::kResultOpen
                 : result.kind == common::AlignmentResultError::Kind::kRead
                     ? GeoModelAlignError::Kind::kResultRead
                     : GeoModelAlignError::Kind::kResultValue;
    error.result = std::move(result);
    // text() reads both `kind` and `result`, so this line has to follow the two assignments above
    // it.
    error.message = error.text();
    return std::unexpected(std::move(error));
  };
  std::ifstream in(input.pose_export, std::ios::binary);
  if (!in) {
    // errno is saved before any other call can change it. Streams need not set it, so 0 is
    // replaced by ENOENT to keep the report from saying that the failed open was a success.
    const int open_errno = errno;
    return result_error({common::AlignmentResultError::Kind::kOpen,
                         OsErrorText(std::error_code(open_errno ? open_errno : ENOENT,
                                                     std::generic_category())),
                         "", ""});
  }
  char buffer[kBufferBytes];
  in.rdbuf()->pubsetbuf(buffer, sizeof(buffer));
  auto rows = read_aligned_pose_rows(in);
  if (!rows) return result_error(std::move(rows.error()));
  log::Info(kTarget, "Parsed {} image poses from geo-reference file", rows->size());
  fold_aligned_pose_rows(*rows, poses);

  auto estimates = read_model_for_georeference(input.output_model);
  // The alignment itself has worked by now and the poses are updated, so a missing estimate is
  // only a warning and an empty list, not a failed run.
  if (!estimates) {
    log::Warn(kTarget, "Could not estimate GSD for the georeferenced model: {}",
              estimates.error());
    return std::vector<common::GsdEstimate>{};
  }
  // The list sits inside the expected object, so returning it without the move would copy it.
  return std::move(*estimates);
}

// ---------------------------------------------------------------------------
// Reconciliation.

const ModelImagePose* CameraPoseIndex::find(std::string_view name) const {
  // The exact name is tried first, and the bare file name only when that fails, so "front/7.jpg"
  // finds a model image "7.jpg" unless the model has "front/7.jpg" itself. The returned pointer
  // leads into `images` and is good only while that vector is unchanged.
  auto found = positions.find(std::string(name));
  if (found == positions.end()) {
    if (const auto file_name = FileNamePart(name)) found = positions.find(std::string(*file_name));
  }
  return found == positions.end() ? nullptr : &images[found->second];
}

std::expected<CameraPoseIndex, std::string> read_camera_poses(const fs::path& model) {
  auto read = quendar::read_camera_poses(model);
  if (!read) {
    return std::unexpected(
        fmt::format("Failed to read camera poses from {}: {}", model.string(), read.error()));
  }
  CameraPoseIndex index;
  index.images.reserve(read->poses.size());
  // An image whose name has a folder adds two keys, its full name and its file name, so twice the
  // image count is enough to avoid rehashing.
  index.positions.reserve(2 * read->poses.size());
  for (const common::VisualOdometryImagePose& pose : read->poses) {
    // The map holds indexes instead of pointers, so it stays valid when the index object is moved
    // or copied.
    const std::size_t position = index.images.size();
    index.images.push_back({pose.image_name, pose.image_id, pose.camera_id, pose.quaternion,
                            pose.camera_center});
    // try_emplace leaves an existing entry alone, so the first image keeps a shared file name, and
    // a full name that was entered earlier is never displaced by a shortened one.
    if (const auto file_name = FileNamePart(pose.image_name)) {
      index.positions.try_emplace(std::string(*file_name), position);
    }
    // A full name does replace an entry, which makes it win whatever the order. With "a/1.jpg" at
    // 0 and "1.jpg" at 1, the key "1.jpg" first points to 0 and is then set to 1.
    index.positions.insert_or_assign(pose.image_name, position);
  }
  return index;
}

std::array<double, 3> enu_point_to_geodetic(const std::array<double, 3>& enu,
                                            const std::array<double, 3>& origin) {
  // The conversion answers longitude first, while the geodetic triples here start with latitude,
  // so the first two are swapped on return. `origin` goes in latitude first.
  const auto [lon, lat, height] =
      common::enu_to_geodetic(enu[0], enu[1], enu[2], origin[0], origin[1], origin[2]);
  return {lat, lon, height};
}

// Takes the list by value because it has to sort it; callers that no longer need theirs move it
// in. After the sort the maximum is simply the last value.
std::array<double, 2> median_and_max(std::vector<double> values) {
  if (values.empty()) return {0.0, 0.0};
  std::sort(values.begin(), values.end());
  return {common::quantile(values, 0.5), values.back()};
}

// Scales both quaternions to unit length and doubles the angle between them as 4-vectors. No
// rotation, (1, 0, 0, 0), against a quarter turn about z, (0.7071, 0, 0, 0.7071), has a dot
// product of 0.7071; its arc cosine is 45°, so the answer is 90°.
std::optional<double> orientation_delta_deg(const std::array<double, 4>& a,
                                            const std::array<double, 4>& b) {
  auto norm = [](const std::array<double, 4>& q) {
    return std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  };
  const double na = norm(a), nb = norm(b);
  // A zero or non-finite length cannot be divided by; answering none keeps NaN out of the median
  // and maximum, where it would also upset the sort.
  if (!std::isfinite(na) || !std::isfinite(nb) || na < 1e-9 || nb < 1e-9) return std::nullopt;
  double dot = 0.0;
  for (int i = 0; i < 4; ++i) dot += (a[i] / na) * (b[i] / nb);
  // The absolute value treats q and -q as one orientation. Rounding can lift the product of two
  // equal quaternions slightly above 1, where acos gives NaN, hence the cap.
  return 2.0 * std::acos(std::min(std::abs(dot), 1.0)) * kDegreesPerRadian;
}

// The model has the last word: matched poses take over its values, and the differences only go to
// the log as a measure of how well export and model agree. Poses without a match keep what they
// had and are not counted.
std::expected<std::size_t, std::string> reconcile_poses(
    const fs::path& model, const std::array<double, 3>& origin,
    std::vector<common::GeoreferenceImagePose>& poses) {
  auto index = read_camera_poses(model);
  if (!index) return std::unexpected(std::move(index.error()));
  std::vector<double> position_deltas, orientation_deltas;
  std::size_t count = 0;
  for (common::GeoreferenceImagePose& pose : poses) {
    const ModelImagePose* match = index->find(pose.filename);
    if (match == nullptr) continue;
    const auto& enu = pose.final_geo_position_enu;
    // Both deltas need the old values, so they have to be measured before the assignments below.
    position_deltas.push_back(std::hypot(enu[0] - match->centre[0], enu[1] - match->centre[1],
                                         enu[2] - match->centre[2]));
    // A pose without a usable orientation is left out of the orientation figures only; it still
    // receives the model's quaternion.
    if (const auto delta = orientation_delta_deg(pose.final_quaternion, match->quaternion)) {
      orientation_deltas.push_back(*delta);
    }
    pose.final_geo_position_enu = match->centre;
    pose.final_quaternion = match->quaternion;
    pose.final_geo_position = enu_point_to_geodetic(match->centre, origin);
    pose.camera_id = match->camera_id;
    ++count;
  }
  const auto [position_median, position_max] = median_and_max(std::move(position_deltas));
  const auto [orientation_median, orientation_max] = median_and_max(std::move(orientation_deltas));
  log::Info(kTarget,
            "Reconciled {} of {} georeferenced poses with the ENU model ({} registered): position "
            "delta median {:.3f} m / max {:.3f} m, orientation delta median {:.2f}° / max {:.2f}°",
            count, poses.size(), index->images.size(), position_median, position_max,
            orientation_median, orientation_max);
  return count;
}

// For use when there is no pose list to reconcile. Every registered image gives a pose, with or
// without a timestamp, so the result has the same length and order as the model.
std::expected<std::vector<common::GeoreferenceImagePose>, std::string> build_poses_from_enu_model(
    const fs::path& model, const std::array<double, 3>& origin,
    std::span<const common::ImageExtractedInformation> images) {
  auto index = read_camera_poses(model);
  if (!index) return std::unexpected(std::move(index.error()));
  std::unordered_map<std::string, common::DateTime> timestamps;
  for (const common::ImageExtractedInformation& image : images) {
    // If two images share a name, the later one's timestamp holds.
    if (image.timestamp) timestamps.insert_or_assign(image.image_name, *image.timestamp);
  }
  // Looks a name up in two steps, as CameraPoseIndex::find does. The fallback works one way only:
  // the model's "front/7.jpg" can find an extracted "7.jpg", but not the reverse.
  auto timestamp_of = [&](std::string_view name) -> std::optional<common::DateTime> {
    auto found = timestamps.find(std::string(name));
    if (found == timestamps.end()) {
      if (const auto file_name = FileNamePart(name)) found = timestamps.find(std::string(*file_name));
    }
    if (found == timestamps.end()) return std::nullopt;
    return found->second;
  };
  std::vector<common::GeoreferenceImagePose> poses;
  std::size_t missing = 0;
  for (const ModelImagePose& image : index->images) {
    common::GeoreferenceImagePose pose;
    pose.filename = image.name;
    pose.camera_id = image.camera_id;
    pose.original_timestamp = timestamp_of(image.name);
    if (!pose.original_timestamp) ++missing;
    pose.adjusted_timestamp = pose.original_timestamp;
    // All zeros is no valid rotation and so marks the tagged orientation as absent;
    // orientation_delta_deg answers none for such a value.
    pose.tagged_quaternion = {0.0, 0.0, 0.0, 0.0};
    pose.final_geo_position_enu = image.centre;
    pose.final_quaternion = image.quaternion;
    pose.final_geo_position = enu_point_to_geodetic(image.centre, origin);
    poses.push_back(std::move(pose));
  }
  if (missing > 0) {
    log::Warn(kTarget, "{} of {} registered images have no extracted timestamp; their poses stay "
                       "untimed",
              missing, index->images.size());
  }
  log::Info(kTarget, "Built {} georeferenced poses from the ENU model at {}", poses.size(),
            model.string());
  return poses;
}

// ---------------------------------------------------------------------------
// The georeference record and the earlier products.

common::GeoreferenceInfo enu_georeference_info(const common::GeoReconPaths& paths,
                                               common::GeoInformationOrigin origin) {
  common::GeoreferenceInfo info;
  info.is_georeferenced = true;
  info.geo_information_origin = origin;
  // The paths are only copied as text; nothing is checked on disk, since the dense cloud and the
  // mesh need not exist yet.
  info.sparse_reconstruction_enu_ply_file_path = paths.sparse_enu_ply.string();
  info.dense_reconstruction_enu_ply_file_path = paths.enu_dense_ply.string();
  info.mesh_reconstruction_enu_ply_file_path = paths.geo_enu_mesh_ply.string();
  info.sparse_enu_dir_path = paths.geo_sparse_dir.string();
  info.dense_enu_dir_path = paths.enu_dense_dir.string();
  info.mesh_enu_dir_path = paths.enu_mesh_dir.string();
  return info;
}

// Neither failure stops the caller's run: a failed set-aside leads to removal, and a failed
// removal to a second warning. Only a returned object stands for products that were set aside.
std::optional<common::GeoReconSetAside> set_earlier_products_aside(
    const common::ProjectChunk& chunk, std::string_view step) {
  auto aside = common::GeoReconSetAside::begin(chunk);
  if (aside) return std::move(*aside);
  log::Warn(kTarget, "Pre-cleanup for {} failed: {}", step, OsErrorText(aside.error()));
  if (auto removed = common::remove_geo_recon_outputs(chunk); !removed) {
    log::Warn(kTarget, "Pre-cleanup for {} failed: {}", step, OsErrorText(removed.error()));
  }
  return std::nullopt;
}

// A plain {} prints the shortest digits that read back as the same number, so the log holds the
// origin without rounding. Doubled braces stand for literal ones.
std::string enu_origin_text(const velmora::EnuOrigin& origin) {
  return fmt::format(
      "EnuOrigin {{ ellipsoid: \"{}\", latitude_deg: {}, longitude_deg: {}, altitude_m: {} }}",
      origin.ellipsoid, origin.latitude, origin.longitude, origin.altitude);
}

// ---------------------------------------------------------------------------
// Ground sampling distance.

std::optional<common::GsdImageEntry> gsd_projection(const common::CameraIntrinsics& camera) {
  common::GsdImageEntry entry;
  entry.camera_id = camera.camera_id;
  if (camera.model == common::CameraModel::kSphereCamera) {
    // The scale below would be 0, and dividing a distance by it gives no meaningful sample.
    if (camera.width == 0) {
      log::Warn(kTarget,
                "Camera {} is a 360° camera with no width; its images are excluded from the GSD "
                "estimate",
                camera.camera_id);
      return std::nullopt;
    }
    entry.projection = common::GsdProjection::kSpherical;
    // The full width covers 2π radians, so the scale is in pixels per radian. An image 6283 pixels
    // wide has about 1000, and a surface 20 m away then comes out at 0.02 m per pixel.
    entry.scale = static_cast<double>(camera.width) / (2.0 * std::numbers::pi);
    return entry;
  }
  // A parameter that the camera lacks becomes 0 and is refused by the same test as a bad value.
  const double fx = common::camera_model_has_parameter(camera, "param.fx").value_or(0.0);
  const double fy = common::camera_model_has_parameter(camera, "param.fy").value_or(0.0);
  auto usable = [](double f) { return std::isfinite(f) && f > 0.0; };
  if (!usable(fx) || !usable(fy)) {
    log::Warn(kTarget,
              "Camera {} has unusable focal lengths (fx={}, fy={}); its images are excluded from "
              "the GSD estimate",
              camera.camera_id, fx, fy);
    return std::nullopt;
  }
  const double f = (fx + fy) / 2.0;
  // With fx = 1000 and fy = 1030 the mean is 1015 and the difference about 3 %, above the 1 %
  // limit. This only warns; the camera stays in the estimate.
  if (std::abs(fx - fy) / f > 0.01) {
    log::Warn(kTarget,
              "Camera {} has non-square pixels (fx={:.2f}, fy={:.2f}); the GSD estimate uses their "
              "mean and understates the difference between axes",
              camera.camera_id, fx, fy);
  }
  entry.scale = f;
  switch (camera.model) {
    case common::CameraModel::kSimplePinhole:
    case common::CameraModel::kSimpleRadial:
    case common::CameraModel::kRadial:
    case common::CameraModel::kFullOpencv:
      entry.projection = common::GsdProjection::kPerspective;
      break;
    // Models outside the list above, including ones added later, are measured by distance from the
    // centre instead of depth, with the focal length as scale.
    default:
      entry.projection = common::GsdProjection::kSpherical;
      break;
  }
  return entry;
}

// Divides rounding up: 200,000 points give a step of 1, 200,001 a step of 2 and 500,000 a step of
// 3. Rounding down would let up to twice the limit through. The lower bound of 1 matters for 0
// points, where the division gives 0.
std::uint64_t gsd_sampling_step(std::uint64_t points) {
  return std::max<std::uint64_t>(1, (points + kMaxGsdPoints - 1) / kMaxGsdPoints);
}

std::expected<std::vector<common::GsdEstimate>, std::string> read_model_for_georeference(
    const fs::path& model) {
  const fs::path cameras_file = model / "cameras.bin";
  const fs::path images_file = model / "images.bin";
  const fs::path points_file = model / "points3D.bin";
  auto failed = [](const fs::path& path, const common::FileIoError& error) {
    return std::unexpected(fmt::format("Failed to read {}: {}", path.string(), error.message));
  };
  auto cameras = common::read_cameras_bin(cameras_file);
  if (!cameras) return failed(cameras_file, cameras.error());
  auto images = common::read_images_bin(images_file);
  if (!images) return failed(images_file, images.error());

  // An excluded camera is stored as an empty entry. Its images are then passed over silently
  // below, as gsd_projection has already warned once for the camera.
  std::unordered_map<std::uint32_t, std::optional<common::GsdImageEntry>> projections;
  for (const common::CameraIntrinsics& camera : *cameras) {
    projections.insert_or_assign(camera.camera_id, gsd_projection(camera));
  }
  common::GsdSampling sampling;
  for (const common::SparseImagePose& image : *images) {
    const std::array<double, 4> q = {image.qw, image.qx, image.qy, image.qz};
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (!std::isfinite(n) || n < 1e-9) {
      log::Warn(kTarget, "Image '{}' has a degenerate quaternion; excluded from the GSD estimate",
                image.name);
      continue;
    }
    const auto projection = projections.find(image.camera_id);
    if (projection == projections.end() || !projection->second) continue;
    common::GsdImageEntry entry = *projection->second;
    // The quaternion is divided by its length first, so the matrix is a pure rotation and depths
    // are not stretched.
    const common::RotationMatrix r =
        common::rotation_matrix({q[0] / n, q[1] / n, q[2] / n, q[3] / n});
    // The third row of the rotation with tz gives a point's depth in one dot product: r20·x +
    // r21·y + r22·z + tz. With no rotation and tz = 5, a point at z = 20 has a depth of 25.
    entry.depth_row = {r[2][0], r[2][1], r[2][2], image.tz};
    entry.centre = common::camera_center(q, {image.tx, image.ty, image.tz});
    sampling.images.insert_or_assign(image.image_id, entry);
  }
  // Checked before the points file is opened, which spares reading it when no image could use a
  // point.
  if (sampling.images.empty()) {
    return std::unexpected(
        std::string("No usable camera poses in the georeferenced model; cannot estimate GSD"));
  }
  // A count that cannot be read is taken as 0 and ends in the same message as a model without
  // points.
  const std::uint64_t points = common::read_entry_count(points_file).value_or(0);
  if (points == 0) {
    return std::unexpected(fmt::format("{} contains no 3D points; cannot estimate GSD",
                                       points_file.string()));
  }
  // The step has to be set before the samples are collected. The same object then brings back the
  // samples, the images per camera and the number of rejected observations.
  sampling.stride = gsd_sampling_step(points);
  auto observations = common::collect_gsd_samples(points_file, sampling);
  if (!observations) return failed(points_file, observations.error());
  // The samples are moved out, so `sampling.samples` must not be read after this; the rejected
  // count and the step used in the messages below are unaffected.
  std::vector<common::GsdEstimate> estimates =
      common::gsd_estimates(std::move(sampling.samples), sampling.camera_images);
  if (estimates.empty()) {
    return std::unexpected(fmt::format(
        "No valid observations for a GSD estimate ({} points, {} observations, {} rejected)",
        points, *observations, sampling.rejected));
  }
  std::stable_sort(estimates.begin(), estimates.end(),
                   [](const auto& a, const auto& b) { return a.camera_id < b.camera_id; });
  log::Info(kTarget,
            "Estimated GSD for {} camera(s) (sampled every {} of {} points, {} observations "
            "total, {} rejected as behind the camera or degenerate)",
            estimates.size(), sampling.stride, points, *observations, sampling.rejected);
  for (const common::GsdEstimate& e : estimates) {
    log::Info(kTarget,
              "  camera {}: {:.4f} m/px (p10 {:.4f}, p90 {:.4f}) from {} observations across {} "
              "images",
              e.camera_id, e.meters_per_pixel, e.p10_meters_per_pixel, e.p90_meters_per_pixel,
              e.observation_count, e.image_count);
  }
  return estimates;
}

}  // namespace corvane::geotagging
