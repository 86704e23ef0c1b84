// The georeference tail that the georeference commands share: the
// reference-position file for the engine's geo model refiner, the refiner
// run with its progress and its ENU pose export, the reconciliation of the
// pose list with the aligned model and the ground sampling estimate of that
// model.
//
// The aligned model lies in the chunk's "recon_geo/sparse" in a local
// east-north-up frame (metres) around the WGS84 origin of its
// "enu_origin.txt"; a camera's ENU position is its projection centre
// -R^T t. Geodetic triples are (latitude, longitude, ellipsoidal height),
// accuracy triples one-sigma metres (north, east, up).
//
// Every function runs on the calling thread; only `run_geo_model_aligner`
// starts a child (the engine, in the thread's current job, so a cancel of
// the job ends it) and blocks until it exits.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <istream>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/common/app_handle.h"
#include "src/common/chunk_paths.h"
#include "src/common/geo_errors.h"
#include "src/common/project_chunk.h"
#include "src/common/read_sfmkit_output_binary.h"
#include "src/common/step_cleanup.h"
#include "src/process/subprocess_runner.h"
#include "src/velmora/velmora_view.h"

namespace corvane::geotagging {

inline constexpr std::string_view kGeoreferenceTarget =
    "corvane_lib::geotagging::georeference_sparse_reconstruction";

// ---------------------------------------------------------------------------
// Reference-position files: four header lines, then one line per written
// image, "NAME LAT LON ALT STD_E STD_N STD_U" (9 digits after the point for
// the position, 5 for the sigmas). The engine splits the lines at white
// space, so an image whose name holds white space or a control character
// is never written (it would be read as another image at a wrong place).

// Appends the four header lines to `out`.
void write_geo_reference_header(std::string& out);

// Whether `name` can stand as the first field of a reference line.
bool usable_reference_name(std::string_view name);

// Writes the poses that have no failure reason and a position other than
// (0, 0, 0), in list order, replacing `path`; logs the skipped ones and
// prints "Wrote geo-reference file to: {path}" on standard output.
std::expected<void, std::error_code> write_geo_reference_file(
    std::span<const common::GeoreferenceImagePose> poses, const std::filesystem::path& path);

// Writes the images that have a GPS prior other than (0, 0, 0); answers the
// number of lines written.
std::expected<std::size_t, std::error_code> write_image_gps_priors(
    std::span<const common::ImageExtractedInformation> images, const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// The refiner run.

// One iteration report of the geo bundle adjustment.
struct BundleAdjustmentProgress {
  std::int32_t current_ba_iteration = 0;
  std::int32_t max_ba_iterations = 0;

  bool operator==(const BundleAdjustmentProgress&) const = default;
};

// The text after "QUENDAR-BUNDLE:" as one JSON object with the integer keys
// "current_ba_iteration" and "max_ba_iterations", or "Failed to parse BA
// progress JSON: {reason}".
std::expected<BundleAdjustmentProgress, std::string> parse_ba_progress(std::string_view text);

// The runner's line handler: each parsed report is sent as
// "georeference_bundle_adjustment_progress" {"currentBaIteration",
// "maxBaIterations"}; a malformed line is a parse error (logged only).
process::LineAnswer ba_progress_answer(std::string_view text);

// One data line of the ENU pose export.
struct AlignedPoseRow {
  std::string filename;
  double latitude = 0.0, longitude = 0.0, altitude = 0.0;
  double enu_east = 0.0, enu_north = 0.0, enu_up = 0.0;
  double qw = 0.0, qx = 0.0, qy = 0.0, qz = 0.0;
  double error_east = 0.0, error_north = 0.0, error_up = 0.0;

  bool operator==(const AlignedPoseRow&) const = default;
};

// The failure of a refiner run.
struct GeoModelAlignError {
  enum class Kind : std::uint8_t { kRunner, kResultOpen, kResultRead, kResultValue };
  Kind kind = Kind::kRunner;
  // kRunner: the child's failure, or none when a model folder could not be
  // created (the engine was then never started).
  std::optional<process::SubprocessError> runner;
  std::string message;                 // kRunner: the whole text
  common::AlignmentResultError result;  // the other kinds

  std::string text() const;
};

// Reads the ENU pose export from `in`. Comment lines ("#") and blank lines
// are skipped; a line of fewer than 14 comma-separated fields is skipped
// with a warning. The last 13 fields are the numbers, everything before
// them (commas included) the file name. A required number that does not
// read fails with its column; an unreadable error column is 0.
std::expected<std::vector<AlignedPoseRow>, common::AlignmentResultError> read_aligned_pose_rows(
    std::istream& in);

// Folds the rows into `poses` (first pose of the same name, byte for byte);
// answers the number of updates.
std::size_t fold_aligned_pose_rows(std::span<const AlignedPoseRow> rows,
                                   std::vector<common::GeoreferenceImagePose>& poses);

// What the refiner is given.
struct GeoModelAlignerInput {
  std::filesystem::path input_model;
  std::filesystem::path database;
  std::filesystem::path output_model;
  std::filesystem::path reference_file;
  std::filesystem::path pose_export;
  std::filesystem::path engine;
  common::DeviceType device_type = common::DeviceType::kRgbDrone;
  std::optional<std::filesystem::path> gcp_file;
};

// The refiner's arguments after the executable.
std::vector<std::string> geo_model_refiner_args(const GeoModelAlignerInput& input);

// Creates both model folders, runs the refiner, folds its pose export into
// `poses` and answers the GSD estimate of the aligned model (empty when it
// cannot be made). On failure `poses` is unchanged.
std::expected<std::vector<common::GsdEstimate>, GeoModelAlignError> run_geo_model_aligner(
    const GeoModelAlignerInput& input, std::vector<common::GeoreferenceImagePose>& poses,
    const common::AppHandleRef& app);

// ---------------------------------------------------------------------------
// Reconciling poses with the aligned model.

// One image of the model.
struct ModelImagePose {
  std::string name;
  std::uint32_t image_id = 0;
  std::uint32_t camera_id = 0;
  std::array<double, 4> quaternion{};  // camera-from-world, as stored
  std::array<double, 3> centre{};      // -R^T t
};

// The model's images in file order, found by name: a full name always
// matches its own image; a name with "/" or "\" also matches by its file
// name, and a file name also finds the first image of that file name.
struct CameraPoseIndex {
  std::vector<ModelImagePose> images;
  std::unordered_map<std::string, std::size_t> positions;

  const ModelImagePose* find(std::string_view name) const;
};

// "Failed to read camera poses from {folder}: {error}" on failure.
std::expected<CameraPoseIndex, std::string> read_camera_poses(const std::filesystem::path& model);

// The geodetic position (latitude, longitude, height) of an ENU point.
std::array<double, 3> enu_point_to_geodetic(const std::array<double, 3>& enu,
                                            const std::array<double, 3>& origin);

// Median and maximum of a delta list (0 and 0 when empty).
std::array<double, 2> median_and_max(std::vector<double> values);

// The angle in degrees between two orientations (q and -q are the same),
// or none when a quaternion has no usable length.
std::optional<double> orientation_delta_deg(const std::array<double, 4>& a,
                                            const std::array<double, 4>& b);

// Sets the final ENU position, orientation, geodetic position and camera of
// every pose whose image the model holds; `origin` is (latitude, longitude,
// height). Answers the count, or the index's error (poses unchanged).
std::expected<std::size_t, std::string> reconcile_poses(
    const std::filesystem::path& model, const std::array<double, 3>& origin,
    std::vector<common::GeoreferenceImagePose>& poses);

// A new pose list, one per model image in model order, timed from `images`.
std::expected<std::vector<common::GeoreferenceImagePose>, std::string> build_poses_from_enu_model(
    const std::filesystem::path& model, const std::array<double, 3>& origin,
    std::span<const common::ImageExtractedInformation> images);

// ---------------------------------------------------------------------------
// The georeference record and the earlier products.

// A new georeference of the aligned model of `paths`: georeferenced from
// `origin`, nothing densified or meshed yet, with the ENU product paths of
// the tree. The caller fills the ENU origin, the poses and the rest.
common::GeoreferenceInfo enu_georeference_info(const common::GeoReconPaths& paths,
                                               common::GeoInformationOrigin origin);

// Sets the chunk's earlier georeferenced products aside; when that fails
// they are removed (each failure a warning "Pre-cleanup for {step} failed:
// {reason}") and none, so a failed run then cannot bring them back.
std::optional<common::GeoReconSetAside> set_earlier_products_aside(
    const common::ProjectChunk& chunk, std::string_view step);

// The log form of an ENU origin: "EnuOrigin { ellipsoid: \"WGS84\",
// latitude_deg: .., longitude_deg: .., altitude_m: .. }".
std::string enu_origin_text(const velmora::EnuOrigin& origin);

// ---------------------------------------------------------------------------
// Ground sampling distance.

// How a camera's samples are made: depth / scale (perspective) or distance
// from the centre / scale; none when the camera is excluded (logged).
std::optional<common::GsdImageEntry> gsd_projection(const common::CameraIntrinsics& camera);

// The sampling step for a model of `points` points: at most 200,000 sampled.
std::uint64_t gsd_sampling_step(std::uint64_t points);

// The estimate per camera of the model in `model`, by ascending camera id,
// or the reason none can be made.
std::expected<std::vector<common::GsdEstimate>, std::string> read_model_for_georeference(
    const std::filesystem::path& model);

}  // namespace corvane::geotagging
