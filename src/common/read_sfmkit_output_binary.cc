/*
 * Reads the cameras, images and points3D files of a sparse model and turns them into cameras,
 * poses, statistics, residual summaries, pixel size samples and ground cells. A file is a 64-bit
 * count followed by entries of varying length without an index, so a pass has to read or skip all
 * bytes of an entry to reach the next. The residual report loads sampled points first and then
 * streams the images against them. Pixel sizes take two steps: samples are gathered from point
 * files into shared state, then reduced to quantiles per camera. Read errors go back to the
 * caller, except in the plain count lookup, which returns no value.
 */
#include "src/common/read_sfmkit_output_binary.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "src/common/chunk_helpers.h"
#include "src/common/json_text.h"
#include "src/common/orderings.h"
#include "src/common/sfmkit_camera_export.h"

namespace corvane::common {
namespace {

namespace residuals = exports::report::sfmkit;

// The smallest entries the files can hold, for bounding reservations.
constexpr std::uint64_t kHeaderBytes = 8;
// Camera id, model id, width, height and three parameters: 48 bytes.
constexpr std::uint64_t kMinCameraBytes = 4 + 4 + 8 + 8 + 3 * 8;
// Image id, seven pose values, camera id, the zero that ends an empty name, and the 2-D point
// count: 73 bytes.
constexpr std::uint64_t kMinImageBytes = 4 + 7 * 8 + 4 + 1 + 8;
// Id, position, colour, error and track length with an empty track: 51 bytes.
constexpr std::uint64_t kMinPointBytes = 8 + 3 * 8 + 3 + 8 + 8;
constexpr std::uint64_t kPoint2DBytes = 24;
// A 32-bit image id and a 32-bit 2-D point index.
constexpr std::uint64_t kTrackElementBytes = 8;
constexpr std::uint64_t kColourBytes = 3;

// How many entries of at least `entry_bytes` bytes a file of `file_size`
// bytes can hold after its header, and no more than `count`.
std::uint64_t Reservable(std::uint64_t count, std::uint64_t file_size, std::uint64_t entry_bytes) {
  // Unsigned subtraction would wrap for a file shorter than its header, so that case gives no room
  // at all.
  const std::uint64_t room = file_size > kHeaderBytes ? file_size - kHeaderBytes : 0;
  // The count comes from the file and may be corrupt, so it must not size an allocation alone. A
  // 5108-byte points file claiming a billion points reserves (5108 - 8) / 51 = 100 entries.
  return std::min(count, room / entry_bytes);
}

// Skips `count` blocks of `block_bytes` bytes; a count whose bytes exceed
// any file ends like a file that is too short.
std::expected<void, FileIoError> SkipBlocks(BinaryReader& reader, std::uint64_t count,
                                            std::uint64_t block_bytes) {
  // Without this test the product could wrap and skip too little, and the bytes after it would be
  // taken for the next entry. With 24-byte blocks, a count of 2^61 would wrap to exactly 0. The
  // division needs block_bytes to be non-zero.
  if (count > std::numeric_limits<std::uint64_t>::max() / block_bytes) {
    return std::unexpected(FileIoError::UnexpectedEof());
  }
  return reader.skip(count * block_bytes);
}

// Returns the error of `expr` from the enclosing function, or declares `var`
// with its value. Every read of these files goes through one of the two.
#define TRY_READ(var, expr)                                    \
  auto var##_read = (expr);                                    \
  if (!var##_read) return std::unexpected(var##_read.error()); \
  auto var = std::move(*var##_read)
// The result lives in the scope of the if, so this macro can be repeated within a block. TRY_READ
// declares names in the surrounding scope and expands to several statements, so it needs a fresh
// `var` and cannot be the unbraced body of an if.
#define TRY_DO(expr) \
  if (auto done = (expr); !done) return std::unexpected(done.error())

// One camera entry after the count.
std::expected<SparseCamera, FileIoError> ReadCameraEntry(BinaryReader& reader,
                                                         const std::filesystem::path& path) {
  TRY_READ(camera_id, reader.read_u32_le());
  TRY_READ(model_id, reader.read_i32_le());
  TRY_READ(width, reader.read_u64_le());
  TRY_READ(height, reader.read_u64_le());
  // The id is kept signed for the message and cast only for the lookup: -1 is looked up as
  // 4294967295 but reported as -1.
  const std::optional<CameraModel> model =
      camera_model_from_engine_id(static_cast<std::uint32_t>(model_id));
  // An unknown model has to stop the read, because the number of parameters, and with it the start
  // of the next entry, depends on the model.
  if (!model) return std::unexpected(unsupported_camera_model_error(model_id, path));
  SparseCamera camera;
  camera.camera_id = camera_id;
  camera.model = *model;
  camera.width = static_cast<std::uint32_t>(width);
  camera.height = static_cast<std::uint32_t>(height);
  const std::size_t count = camera_parameter_keys(*model).size();
  camera.params.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    TRY_READ(param, reader.read_f64_le());
    camera.params.push_back(param);
  }
  return camera;
}

// The fixed part of an image entry up to its 2-D point count.
struct ImageHeader {
  SparseImagePose pose;
  // The 24-byte points themselves are still unread when the header is returned.
  std::uint64_t num_points2d = 0;
};

// Leaves the reader at the first 2-D point. The caller must consume exactly num_points2d blocks
// before it asks for the next header.
std::expected<ImageHeader, FileIoError> ReadImageHeader(BinaryReader& reader) {
  ImageHeader header;
  SparseImagePose& pose = header.pose;
  TRY_READ(image_id, reader.read_u32_le());
  pose.image_id = image_id;
  // The order of the pointers is the order in the file: quaternion with its scalar part first,
  // then translation.
  for (double* field : {&pose.qw, &pose.qx, &pose.qy, &pose.qz, &pose.tx, &pose.ty, &pose.tz}) {
    TRY_READ(value, reader.read_f64_le());
    *field = value;
  }
  TRY_READ(camera_id, reader.read_u32_le());
  pose.camera_id = camera_id;
  TRY_READ(name, reader.read_until_zero());
  pose.name = ToValidUtf8Lossy(name);
  TRY_READ(num_points2d, reader.read_u64_le());
  header.num_points2d = num_points2d;
  return header;
}

// The fields of one point of points3D.bin that a pass wants; the rest is
// skipped.
struct PointEntry {
  std::uint64_t id = 0;
  Vec3 xyz{};
  double error = 0.0;
  std::uint64_t track_length = 0;
};

}  // namespace

// Joins the table entries as name(id), separated by commas. The error messages use it, so their
// list of models follows the lookup table.
std::string supported_camera_models_text() {
  std::string text;
  for (const CameraModelEntry& entry : camera_model_table()) {
    if (!text.empty()) text += ", ";
    text += fmt::format("{}({})", entry.engine_name, entry.engine_id);
  }
  return text;
}

// Tells a caller that does not need the parameters how many 8-byte values to step over; an unknown
// id gives no value.
std::optional<std::size_t> model_param_count(std::uint32_t engine_id) {
  const std::optional<CameraModel> model = camera_model_from_engine_id(engine_id);
  if (!model) return std::nullopt;
  return camera_parameter_keys(*model).size();
}

// Serves both signs of a parameter count that does not fit the file: an end inside an entry and
// bytes left after the last one. The detail text continues the sentence that begins with the path.
FileIoError camera_layout_error(const std::filesystem::path& path, std::string_view detail) {
  return FileIoError::InvalidData(
      fmt::format("{} {} — its layout does not match the supported camera models ({}). It was "
                  "most likely written by a quendar build that predates the current model ids; "
                  "re-run the reconstruction.",
                  path.string(), detail, supported_camera_models_text()));
}

FileIoError unsupported_camera_model_error(std::int32_t model_id,
                                           const std::filesystem::path& path) {
  return FileIoError::InvalidData(
      fmt::format("Unsupported camera model ID {} in {}. Supported: {}.", model_id, path.string(),
                  supported_camera_models_text()));
}

std::expected<std::vector<SparseCamera>, FileIoError> read_cameras_bin(
    const std::filesystem::path& path) {
  TRY_READ(reader, BinaryReader::Open(path));
  TRY_READ(count, reader.read_u64_le());
  std::vector<SparseCamera> cameras;
  cameras.reserve(Reservable(count, reader.file_size(), kMinCameraBytes));
  for (std::uint64_t i = 0; i < count; ++i) {
    auto camera = ReadCameraEntry(reader, path);
    if (!camera) {
      // Entries carry no length, so a file with shorter entries than expected runs out early. Only
      // that case gets the layout message; an unsupported model id, for instance, keeps its own
      // error.
      if (camera.error().kind == FileIoError::Kind::kUnexpectedEof) {
        return std::unexpected(camera_layout_error(path, "ends inside a camera entry"));
      }
      return std::unexpected(camera.error());
    }
    cameras.push_back(std::move(*camera));
  }
  // Entries longer than expected show up here, as the declared number of cameras is used up before
  // the file ends. A count of 0 followed by more bytes is rejected too.
  TRY_READ(at_end, reader.at_end());
  if (!at_end) {
    return std::unexpected(camera_layout_error(
        path, fmt::format("has bytes left over after its {} camera(s)", count)));
  }
  return cameras;
}

std::expected<std::vector<SparseImagePose>, FileIoError> read_images_bin(
    const std::filesystem::path& path) {
  TRY_READ(reader, BinaryReader::Open(path));
  TRY_READ(count, reader.read_u64_le());
  std::vector<SparseImagePose> images;
  images.reserve(Reservable(count, reader.file_size(), kMinImageBytes));
  for (std::uint64_t i = 0; i < count; ++i) {
    TRY_READ(header, ReadImageHeader(reader));
    // The points are not needed for a pose, but the next header begins right after them.
    TRY_DO(SkipBlocks(reader, header.num_points2d, kPoint2DBytes));
    images.push_back(std::move(header.pose));
  }
  return images;
}

// Reads the leading count without checking the entries behind it. A file that cannot be opened or
// is too short for the count gives no value, which lets callers treat the file as optional.
std::optional<std::uint64_t> read_entry_count(const std::filesystem::path& path) {
  auto reader = BinaryReader::Open(path);
  if (!reader) return std::nullopt;
  auto count = reader->read_u64_le();
  if (!count) return std::nullopt;
  return *count;
}

std::expected<ReconstructionStatistics, FileIoError> read_model_statistics(
    const std::filesystem::path& folder) {
  TRY_READ(reader, BinaryReader::Open(folder / "points3D.bin"));
  TRY_READ(count, reader.read_u64_le());
  const std::uint64_t reservable = Reservable(count, reader.file_size(), kMinPointBytes);
  std::vector<double> errors;
  std::vector<double> track_lengths;
  errors.reserve(reservable);
  track_lengths.reserve(reservable);
  std::uint64_t observations = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Steps over id, position and colour, 35 bytes, to reach the error.
    TRY_DO(reader.skip(8 + 3 * 8 + kColourBytes));
    TRY_READ(error, reader.read_f64_le());
    TRY_READ(length, reader.read_u64_le());
    TRY_DO(SkipBlocks(reader, length, kTrackElementBytes));
    errors.push_back(error);
    track_lengths.push_back(static_cast<double>(length));
    // A track element is one observation of the point, so the track lengths add up to the total
    // number of observations.
    observations += length;
  }

  ReconstructionStatistics stats;
  stats.num_points = count;
  // Only points3D.bin is required here; an unreadable images or cameras file is reported as a
  // count of 0.
  stats.num_registered_images = read_entry_count(folder / "images.bin").value_or(0);
  stats.num_cameras = read_entry_count(folder / "cameras.bin").value_or(0);
  stats.num_observations = observations;
  // Three points with 12 observations give 4.0; a model without points gives 0.0 instead of a
  // division by zero.
  stats.mean_track_length =
      count == 0 ? 0.0 : static_cast<double>(observations) / static_cast<double>(count);
  stats.track_length_distribution = distribution_stats(std::move(track_lengths));
  stats.reprojection_error_distribution = distribution_stats(std::move(errors));
  // Taken from the distribution so that the separate figures and the distribution cannot disagree.
  stats.mean_reprojection_error = stats.reprojection_error_distribution.mean;
  stats.median_reprojection_error = stats.reprojection_error_distribution.median;
  return stats;
}

std::expected<CameraSize, FileIoError> read_first_camera_size(const std::filesystem::path& path) {
  TRY_READ(reader, BinaryReader::Open(path));
  TRY_READ(count, reader.read_u64_le());
  if (count == 0)
    return std::unexpected(FileIoError::InvalidData("cameras.bin contains zero cameras"));
  TRY_DO(reader.read_u32_le());  // camera id
  TRY_READ(model_id, reader.read_u32_le());
  TRY_READ(width, reader.read_u64_le());
  TRY_READ(height, reader.read_u64_le());
  const std::optional<std::size_t> params = model_param_count(model_id);
  if (!params) {
    return std::unexpected(
        unsupported_camera_model_error(static_cast<std::int32_t>(model_id), path));
  }
  // The parameters are stepped over so that a file cut off inside its first camera returns an
  // error instead of a size.
  TRY_DO(SkipBlocks(reader, *params, 8));
  return CameraSize{width, height};
}

// ---------------------------------------------------------------------------

ReportPointSampling report_point_sampling(std::uint64_t count, std::uint64_t file_size) {
  ReportPointSampling sampling;
  if (count > kMaxReportPoints) {
    // This is the division rounded up, written so that no addition to a large count can overflow.
    // For a limit L and 2L + 1 points the step is 3; rounding down to 2 would keep L + 1 points,
    // one too many.
    sampling.step = count / kMaxReportPoints + (count % kMaxReportPoints != 0 ? 1 : 0);
  }
  sampling.reserve = Reservable(std::min(count, kMaxReportPoints), file_size, kMinPointBytes);
  return sampling;
}

namespace {

// The sampled positions by point id; a repeated id keeps its later position.
class PointTable {
 public:
  void reserve(std::uint64_t count) { entries_.reserve(count); }
  void add(std::uint64_t id, const Vec3& xyz) { entries_.push_back({id, xyz}); }
  // Must run after the last add and before the first find, which relies on sorted, unique ids.
  void finish() {
    // The sort has to be stable: it keeps equal ids in reading order, which is how the loop below
    // knows the latest.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.id < b.id; });
    // Of each run of equal ids the last one read stays.
    std::size_t kept = 0;
    // Compacts in place. For ids 7, 7, 9 the first 7 is passed over, the second goes to slot 0 and
    // 9 to slot 1. kept never runs ahead of i, so no entry is overwritten before it is read.
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (i + 1 < entries_.size() && entries_[i + 1].id == entries_[i].id) continue;
      entries_[kept++] = entries_[i];
    }
    entries_.resize(kept);
  }
  // Returns null for a point that was not sampled. The pointer refers into the table and holds
  // only while the table is unchanged.
  const Vec3* find(std::uint64_t id) const {
    const auto found =
        std::lower_bound(entries_.begin(), entries_.end(), id,
                         [](const Entry& e, std::uint64_t key) { return e.id < key; });
    // The search returns the first id that is not smaller, which may be a different id.
    if (found == entries_.end() || found->id != id) return nullptr;
    return &found->xyz;
  }

 private:
  struct Entry {
    std::uint64_t id;
    Vec3 xyz;
  };
  std::vector<Entry> entries_;
};

// Stops at the first track element, so the caller has to read or skip track_length elements before
// the next point.
std::expected<PointEntry, FileIoError> ReadPositionAndTrackLength(BinaryReader& reader) {
  PointEntry point;
  TRY_READ(id, reader.read_u64_le());
  point.id = id;
  for (double& coordinate : point.xyz) {
    TRY_READ(value, reader.read_f64_le());
    coordinate = value;
  }
  // Colour and error, 11 bytes.
  TRY_DO(reader.skip(kColourBytes + 8));
  TRY_READ(length, reader.read_u64_le());
  point.track_length = length;
  return point;
}

// The grid cell index of an observation along one axis of `size` pixels
// split into `cells`, or none outside the image.
std::optional<std::size_t> CellIndex(double position, std::uint32_t size, std::size_t cells) {
  const double extent = static_cast<double>(size);
  // A size of 0 leaves no valid position, so the division below never has a zero divisor.
  if (!std::isfinite(position) || position < 0.0 || !(position < extent)) return std::nullopt;
  // With 4000 pixels and 10 cells, position 1250 gives 3.125 and so cell 3.
  const auto index =
      static_cast<std::size_t>(std::floor(position / extent * static_cast<double>(cells)));
  // Rounding for a position just below the far edge could yield `cells` itself, one past the last
  // index.
  return std::min(index, cells - 1);
}

}  // namespace

std::expected<ResidualPass, FileIoError> read_model_for_report(
    const std::filesystem::path& folder, const std::vector<SparseCamera>& cameras) {
  PointTable points;
  {
    TRY_READ(reader, BinaryReader::Open(folder / "points3D.bin"));
    TRY_READ(count, reader.read_u64_le());
    const ReportPointSampling sampling = report_point_sampling(count, reader.file_size());
    points.reserve(sampling.reserve);
    for (std::uint64_t i = 0; i < count; ++i) {
      TRY_READ(point, ReadPositionAndTrackLength(reader));
      TRY_DO(SkipBlocks(reader, point.track_length, kTrackElementBytes));
      // The step only decides what is stored; skipped points were still read in full above. With
      // step 3 the points 0, 3, 6 and so on are kept.
      if (i % sampling.step == 0) points.add(point.id, point.xyz);
    }
    points.finish();
  }

  struct CameraState {
    // Points into the caller's vector, which must stay unchanged during the call.
    const SparseCamera* camera;
    CameraProjection projection;
  };
  std::unordered_map<std::uint32_t, CameraState> camera_table;
  for (const SparseCamera& camera : cameras) {
    // If a camera id occurs twice, the later entry is used for projection.
    camera_table.insert_or_assign(camera.camera_id, CameraState{&camera, CameraProjection(camera)});
  }

  ResidualPass pass;
  residuals::ResidualGrids grids;
  residuals::ResidualMagnitudes magnitudes;
  TRY_READ(reader, BinaryReader::Open(folder / "images.bin"));
  TRY_READ(count, reader.read_u64_le());
  for (std::uint64_t i = 0; i < count; ++i) {
    TRY_READ(header, ReadImageHeader(reader));
    const SparseImagePose& pose = header.pose;
    const auto found = camera_table.find(pose.camera_id);
    const SparseCamera* camera = found == camera_table.end() ? nullptr : found->second.camera;
    // An image with an unknown camera or an empty size is passed over without being listed
    // anywhere.
    const bool usable = camera != nullptr && camera->width > 0 && camera->height > 0;
    if (!usable || camera->model == CameraModel::kSphereCamera) {
      // Spherical images give no residuals; their cameras are listed.
      if (usable && std::find(pass.sphere_camera_ids.begin(), pass.sphere_camera_ids.end(),
                              camera->camera_id) == pass.sphere_camera_ids.end()) {
        pass.sphere_camera_ids.push_back(camera->camera_id);
      }
      TRY_DO(SkipBlocks(reader, header.num_points2d, kPoint2DBytes));
      continue;
    }

    const CameraProjection& projection = found->second.projection;
    const RotationMatrix rotation = rotation_matrix({pose.qw, pose.qx, pose.qy, pose.qz});
    const Vec3 translation = {pose.tx, pose.ty, pose.tz};
    // The camera's state, looked up once per image; the grid is created on
    // the first residual inside the image.
    std::unique_ptr<residuals::ResidualGrid>& grid = grids[camera->camera_id];
    std::vector<double>* camera_magnitudes = nullptr;
    double squares = 0.0;
    std::uint64_t image_count = 0;
    for (std::uint64_t k = 0; k < header.num_points2d; ++k) {
      // The three values are read before any test, so each `continue` below leaves the reader at
      // the next 2-D point. This also holds once the residual limit is reached: the rest of the
      // file is still walked through.
      TRY_READ(x, reader.read_f64_le());
      TRY_READ(y, reader.read_f64_le());
      TRY_READ(point_id, reader.read_u64_le());
      // Negative ids include the all-ones marker of a 2-D point without a
      // 3-D point.
      if (static_cast<std::int64_t>(point_id) < 0 ||
          pass.observation_count >= kMaxReportResiduals) {
        continue;
      }
      const Vec3* xyz = points.find(point_id);
      // With sampling in effect many observations end here, since their point was not kept.
      if (xyz == nullptr) continue;
      const std::optional<Vec2> uv =
          projection.project(camera_from_world_rotated(rotation, translation, *xyz));
      if (!uv) continue;
      // The residual is the observed position minus the projected one, in pixels: offsets of 3 and
      // 4 have magnitude 5.
      const double rx = x - (*uv)[0];
      const double ry = y - (*uv)[1];
      const double m = std::sqrt(rx * rx + ry * ry);
      // The finite test is needed beside the limit, because a NaN compares false with it and would
      // spoil the sums.
      if (!std::isfinite(m) || m > kMaxReportResidual) continue;

      // The cell follows from the observed position, not from the projected one.
      const std::optional<std::size_t> column =
          CellIndex(x, camera->width, residuals::kResidualGridColumns);
      const std::optional<std::size_t> row =
          CellIndex(y, camera->height, residuals::kResidualGridRows);
      // An observation outside the image has no cell but still counts in the magnitudes and in the
      // image's RMS below.
      if (column && row) {
        if (!grid) grid = std::make_unique<residuals::ResidualGrid>();
        // Cells are stored row by row, so row 2, column 3 is at two full rows plus 3.
        residuals::ResidualCell& cell = (*grid)[*row * residuals::kResidualGridColumns + *column];
        cell.sum_x += rx;
        cell.sum_y += ry;
        cell.sum_magnitude += m;
        ++cell.count;
      }
      // Looked up at the first accepted residual, so an image without residuals adds no empty list
      // for its camera.
      if (camera_magnitudes == nullptr) camera_magnitudes = &magnitudes[camera->camera_id];
      camera_magnitudes->push_back(m);
      squares += m * m;
      ++image_count;
      ++pass.observation_count;
    }
    // Avoids dividing by zero and leaves out images without residuals. For magnitudes 3 and 4 the
    // squares sum to 25, and the RMS is sqrt(25 / 2), about 3.54.
    if (image_count > 0) {
      pass.images.push_back(ImageResidual{
          pose.name, std::sqrt(squares / static_cast<double>(image_count)), image_count});
    }
  }

  // Follows the caller's camera order, which keeps the output independent of map order. Cameras
  // without a summary are left out.
  for (const SparseCamera& camera : cameras) {
    if (auto summary = residuals::camera_residual_summary(camera, grids, magnitudes)) {
      pass.cameras.push_back(std::move(*summary));
    }
  }
  // Largest RMS first; equal values keep file order. The residual filter above lets no NaN
  // through, which this comparison depends on.
  std::stable_sort(pass.images.begin(), pass.images.end(),
                   [](const ImageResidual& a, const ImageResidual& b) { return a.rms > b.rms; });
  return pass;
}

// ---------------------------------------------------------------------------

std::expected<std::uint64_t, FileIoError> collect_gsd_samples(
    const std::filesystem::path& points_file, GsdSampling& sampling) {
  TRY_READ(reader, BinaryReader::Open(points_file));
  TRY_READ(count, reader.read_u64_le());
  // A stride of 0 counts as 1, as the remainder below needs a non-zero divisor.
  const std::uint64_t stride = std::max<std::uint64_t>(sampling.stride, 1);
  std::uint64_t observations = 0;
  std::vector<std::uint32_t> track;
  for (std::uint64_t i = 0; i < count; ++i) {
    TRY_READ(point, ReadPositionAndTrackLength(reader));
    // The returned total covers sampled and unsampled points alike.
    observations += point.track_length;
    // The elements are read before the point is judged, so the file is read
    // the same whether the point is sampled or not.
    track.clear();
    // The list grows as elements are read, so a corrupt length fails at the end of the file
    // instead of asking for a huge allocation up front.
    for (std::uint64_t k = 0; k < point.track_length; ++k) {
      TRY_READ(image_id, reader.read_u32_le());
      TRY_DO(reader.read_u32_le());  // 2-D point index
      track.push_back(image_id);
    }
    // The counter belongs to the shared state, so the stride runs on across files. With stride 3
    // and a first file of 4 points, indices 0 and 3 are sampled there, and the next file
    // contributes its third point, index 6.
    const std::uint64_t index = sampling.point_counter++;
    if (index % stride != 0 || track.empty() || sampling.images.empty()) continue;

    const auto [x, y, z] = point.xyz;
    for (std::uint32_t image_id : track) {
      const auto found = sampling.images.find(image_id);
      // Images missing from the table are ignored and do not count as rejected.
      if (found == sampling.images.end()) continue;
      const GsdImageEntry& entry = found->second;
      double distance = 0.0;
      bool usable = false;
      if (entry.projection == GsdProjection::kPerspective) {
        const auto& row = entry.depth_row;
        // Depth along the viewing axis instead of straight-line distance. A row of {0, 0, -1, 100}
        // and a point at z = 20 give 80.
        distance = row[0] * x + row[1] * y + row[2] * z + row[3];
        // Drops points behind or level with the camera; a NaN fails the comparisons as well.
        usable = distance > 0.0 && distance < std::numeric_limits<double>::infinity();
      } else {
        const double dx = x - entry.centre[0];
        const double dy = y - entry.centre[1];
        const double dz = z - entry.centre[2];
        const double squared = dx * dx + dy * dy + dz * dz;
        distance = std::sqrt(squared);
        // A point exactly at the camera centre, or a square that overflowed to infinity, gives no
        // usable distance.
        usable = std::isfinite(distance) && squared > 0.0;
      }
      if (!usable) {
        // Counts rejected observations, so one point can add several.
        ++sampling.rejected;
        continue;
      }
      // Distance over scale is the ground size of a pixel: 80 over a scale of 4000 gives 0.02.
      sampling.samples[entry.camera_id].push_back(distance / entry.scale);
      // A set, so an image that sees many sampled points is counted once.
      sampling.camera_images[entry.camera_id].insert(image_id);
    }
  }
  return observations;
}

std::vector<GsdEstimate> gsd_estimates(
    std::unordered_map<std::uint32_t, std::vector<double>> samples,
    const std::unordered_map<std::uint32_t, std::unordered_set<std::uint32_t>>& camera_images) {
  // The samples arrive by value so that they can be sorted in place. The estimates come out in the
  // map's unspecified order; a caller that needs a fixed order has to sort them.
  std::vector<GsdEstimate> estimates;
  for (auto& [camera_id, values] : samples) {
    if (values.empty()) continue;
    // The quantiles below expect ascending values.
    sort_f64_ascending(values);
    GsdEstimate estimate;
    estimate.camera_id = camera_id;
    estimate.meters_per_pixel = quantile(values, 0.5);
    estimate.p10_meters_per_pixel = quantile(values, 0.1);
    estimate.p90_meters_per_pixel = quantile(values, 0.9);
    estimate.observation_count = values.size();
    const auto images = camera_images.find(camera_id);
    estimate.image_count =
        images == camera_images.end() ? 0 : static_cast<std::uint32_t>(images->second.size());
    estimates.push_back(estimate);
  }
  return estimates;
}

std::expected<std::uint64_t, FileIoError> collect_xy_cells(
    const std::filesystem::path& points_file, std::uint64_t& finite_points,
    std::set<std::pair<std::int64_t, std::int64_t>>& cells) {
  // Both output arguments are added to and never cleared, so several files can be gathered into
  // one result. After a read error they keep what was added up to that point.
  TRY_READ(reader, BinaryReader::Open(points_file));
  TRY_READ(count, reader.read_u64_le());
  // A floor beyond the integer range takes its nearest bound.
  const auto cell = [](double value) {
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    const double floored = std::floor(value);
    // Casting an out-of-range double to an integer is undefined, so the bounds come first. 2^63
    // itself does not fit and is caught by >=, while -2^63 does fit, hence the strict comparison
    // below.
    if (floored >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (floored < -kLimit) return std::numeric_limits<std::int64_t>::min();
    // Flooring keeps cells one unit wide on both sides of zero: -0.5 falls in cell -1 and 0.5 in
    // cell 0, where plain truncation would merge them.
    return static_cast<std::int64_t>(floored);
  };
  for (std::uint64_t i = 0; i < count; ++i) {
    TRY_DO(reader.skip(8));
    TRY_READ(x, reader.read_f64_le());
    TRY_READ(y, reader.read_f64_le());
    // Steps over z, colour and error, 19 bytes.
    TRY_DO(reader.skip(8 + kColourBytes + 8));
    TRY_READ(length, reader.read_u64_le());
    TRY_DO(SkipBlocks(reader, length, kTrackElementBytes));
    // Tested after the track is skipped, so that `continue` lands on the next point. Such points
    // are missing from finite_points but included in the returned count.
    if (!std::isfinite(x) || !std::isfinite(y)) continue;
    ++finite_points;
    cells.emplace(cell(x), cell(y));
  }
  return count;
}

#undef TRY_READ
#undef TRY_DO

}  // namespace corvane::common
