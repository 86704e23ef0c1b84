// Readers of the engine's binary sparse model: a model folder holds
// "cameras.bin", "images.bin" and "points3D.bin", each an unsigned 64-bit
// entry count followed by its entries, all numbers little-endian, nothing
// after the last entry.
//
// - cameras.bin, per camera: id (u32), engine model id (i32), width and
//   height (u64), the model's parameters (f64 each).
// - images.bin, per registered image: id (u32), camera-from-world pose
//   qw qx qy qz tx ty tz (f64), camera id (u32), the name ended by a zero
//   byte, the number of 2-D points (u64), per 2-D point x and y (f64) and
//   the id of its 3-D point (u64, all bits set for none).
// - points3D.bin, per point: id (u64), x y z (f64), colour (3 bytes),
//   reprojection error (f64), track length (u64), per track element an
//   image id and a 2-D point index (u32 each).
//
// The application never links the engine; these readers are its only
// access to the model. Every reader reads its file once, front to back,
// through a `BinaryReader`, returns whole results or an error (never a
// partial list), keeps no state between calls and may run on any thread.
// A list is reserved from its header count only as far as the file can
// hold such entries, so a header that claims too much ends in the error of
// the first missing entry.
//
// The report passes are bounded so that models of millions of points stay
// cheap: the residual pass keeps at most 2,000,000 points and takes at most
// 2,000,000 residuals; the GSD samples are thinned by the caller's stride.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "src/common/binary_reader.h"
#include "src/common/distribution_stats.h"
#include "src/common/project_chunk.h"
#include "src/export/report/sfmkit/residuals.h"

namespace corvane::common {

// One camera of cameras.bin: its kind, the low 32 bits of the stored width
// and height, and exactly as many parameters as the kind has.
using SparseCamera = CameraIntrinsics;

// One image of images.bin, without its 2-D points.
struct SparseImagePose {
  std::uint32_t image_id = 0;
  std::uint32_t camera_id = 0;
  double qw = 0.0, qx = 0.0, qy = 0.0, qz = 0.0;  // camera-from-world, as stored
  double tx = 0.0, ty = 0.0, tz = 0.0;
  std::string name;  // invalid UTF-8 replaced by U+FFFD

  bool operator==(const SparseImagePose&) const = default;
};

// "SIMPLE_PINHOLE(0), SIMPLE_RADIAL(2), ..., SCARAMUZZA(13)": the supported
// models with their engine ids, in table order.
std::string supported_camera_models_text();

// The number of parameters stored for engine model id `engine_id`, or none
// for an id the application does not read.
std::optional<std::size_t> model_param_count(std::uint32_t engine_id);

// "{path} {detail} — its layout does not match the supported camera models
// (...). ..." (invalid data).
FileIoError camera_layout_error(const std::filesystem::path& path, std::string_view detail);
// "Unsupported camera model ID {id} in {path}. Supported: {...}." (invalid
// data).
FileIoError unsupported_camera_model_error(std::int32_t model_id,
                                           const std::filesystem::path& path);

// The cameras in file order. A camera entry cut short by the file's end or
// bytes left after the last camera are a layout error; a file too short
// for its count is the plain end-of-file error.
std::expected<std::vector<SparseCamera>, FileIoError> read_cameras_bin(
    const std::filesystem::path& path);

// The images in file order; their 2-D points are skipped.
std::expected<std::vector<SparseImagePose>, FileIoError> read_images_bin(
    const std::filesystem::path& path);

// The count at the start of a model file, or none when it cannot be read.
std::optional<std::uint64_t> read_entry_count(const std::filesystem::path& path);

// The statistics of the model in `folder`: counts, track lengths and the
// points' reprojection errors. Fails only for points3D.bin; a missing
// images.bin or cameras.bin counts 0.
std::expected<ReconstructionStatistics, FileIoError> read_model_statistics(
    const std::filesystem::path& folder);

// The size of the first camera of a cameras.bin; nothing after it is read.
struct CameraSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;

  bool operator==(const CameraSize&) const = default;
};
std::expected<CameraSize, FileIoError> read_first_camera_size(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// The residual pass of the processing report.

inline constexpr std::uint64_t kMaxReportPoints = 2'000'000;
inline constexpr std::uint64_t kMaxReportResiduals = 2'000'000;
inline constexpr double kMaxReportResidual = 50.0;

// Which points of a points3D.bin of `count` points (by its header) the
// residual pass keeps: every `step`-th in file order, at most 2,000,000;
// `reserve` is what the point table reserves, bounded by what a file of
// `file_size` bytes can hold.
struct ReportPointSampling {
  std::uint64_t step = 1;
  std::uint64_t reserve = 0;

  bool operator==(const ReportPointSampling&) const = default;
};
ReportPointSampling report_point_sampling(std::uint64_t count, std::uint64_t file_size);

struct ImageResidual {
  std::string name;
  double rms = 0.0;         // pixels
  std::uint64_t count = 0;  // residuals of the image

  bool operator==(const ImageResidual&) const = default;
};

struct ResidualPass {
  // Per camera of the given list, in its order; cameras without a residual
  // inside their image have none.
  std::vector<exports::report::sfmkit::CameraResidualSummary> cameras;
  // Images with residuals, largest RMS first (ties in file order).
  std::vector<ImageResidual> images;
  // The SPHERE_CAMERA cameras of registered images, each once, in order of
  // first appearance; their images give no residuals.
  std::vector<std::uint32_t> sphere_camera_ids;
  std::uint64_t observation_count = 0;  // residuals taken
};

// Reprojects the sampled points of the model in `folder` into its images
// with `cameras` (as `read_cameras_bin` gave them) and summarises the
// residuals of at most 50 pixels per camera and per image. Observations
// that cannot be evaluated (unknown camera, zero image size, no 3-D point
// or one not sampled, no projection) are passed over. Fails with the error
// of points3D.bin or images.bin.
std::expected<ResidualPass, FileIoError> read_model_for_report(
    const std::filesystem::path& folder, const std::vector<SparseCamera>& cameras);

// ---------------------------------------------------------------------------
// Ground sample distances, for georeferencing.

enum class GsdProjection : std::uint8_t { kPerspective, kSpherical };

// One image, prepared by the caller.
struct GsdImageEntry {
  std::uint32_t camera_id = 0;
  GsdProjection projection = GsdProjection::kPerspective;
  // Pixels per metre at unit depth: the focal length in pixels, or for a
  // spherical camera its width / 2 pi (pixels per radian).
  double scale = 1.0;
  // r31 r32 r33 tz of the camera-from-world pose: the depth of X is
  // r31 X.x + r32 X.y + r33 X.z + tz.
  std::array<double, 4> depth_row{};
  std::array<double, 3> centre{};  // camera centre in world coordinates
};

// The caller's state across the points files it samples.
struct GsdSampling {
  std::uint64_t point_counter = 0;  // points seen so far, sampled or not
  std::uint64_t stride = 1;         // a point is sampled when the counter is a multiple
  std::unordered_map<std::uint32_t, GsdImageEntry> images;
  std::uint64_t rejected = 0;  // observations with an unusable depth or distance
  std::unordered_map<std::uint32_t, std::vector<double>> samples;  // per camera
  std::unordered_map<std::uint32_t, std::unordered_set<std::uint32_t>> camera_images;
};

// Adds the metres-per-pixel samples of the sampled points of `points_file`
// to `sampling` and returns the number of observations in the file (all
// track lengths). On failure what was added stays.
std::expected<std::uint64_t, FileIoError> collect_gsd_samples(
    const std::filesystem::path& points_file, GsdSampling& sampling);

// The estimate of each camera with samples (median, 10th and 90th
// percentile); in no particular order.
std::vector<GsdEstimate> gsd_estimates(
    std::unordered_map<std::uint32_t, std::vector<double>> samples,
    const std::unordered_map<std::uint32_t, std::unordered_set<std::uint32_t>>& camera_images);

// ---------------------------------------------------------------------------
// The covered area of the report's overview.

// Adds the 1 x 1 cell (floor x, floor y) of every point of `points_file`
// with finite x and y to `cells`, counting those points in
// `finite_points`; returns the file's point count. On failure what was
// added stays.
std::expected<std::uint64_t, FileIoError> collect_xy_cells(
    const std::filesystem::path& points_file, std::uint64_t& finite_points,
    std::set<std::pair<std::int64_t, std::int64_t>>& cells);

}  // namespace corvane::common
