// The chunk record tree that the front end and the back end exchange as
// JSON: its enumerations and its records.
//
// The front end keeps each chunk as one record tree and sends it whole with
// every chunk command; the back end reads it, changes its copy and sends it
// back in its events. Every record is a plain value that owns its parts and
// offers the operations of JsonRecord (json_record.h): from_json_value,
// to_json, to_json_value, field_from_key. Every enum offers enum_name,
// enum_from_json_value and enum_to_json_value; its ordinal is its
// declaration order, which commands compare.
//
// Members are named after their JSON keys (snake case of the lower camel
// case key) and declared in the keys' order. Paths are held as the
// operating system's text. Fields without a value in JSON (and the empty
// products of a chunk) hold false, empty texts and lists, zeros and none.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/date_time.h"
#include "src/common/json_record.h"
#include "src/common/uuid.h"

namespace corvane::common {

// ---------------------------------------------------------------------------
// Enumerations.

// The kind of images of a chunk.
enum class DeviceType : std::uint8_t { kRgbDrone, kRgbCamera, kRgbSphere, kRgbFisheye };
// The maker class of a chunk's images; "genericFrameCamera" when unknown.
enum class DeviceMake : std::uint8_t {
  kDjiDrone,
  kAutelDrone,
  kUnknownDrone,
  kGenericFrameCamera,
  kSphere,
  kFisheye,
};
// Whether a chunk's images are unordered or frames of a video.
enum class DeviceOrderType : std::uint8_t { kUnordered, kVideoSequence };
// The projection family of a chunk camera.
enum class CameraFamily : std::uint8_t { kFrame, kFisheye, kSphere };
// How much prior knowledge a chunk camera's intrinsics start from.
enum class CameraPriorRung : std::uint8_t { kC0, kC1, kC2, kC3 };
// The camera model of a chunk camera or of solved intrinsics.
enum class CameraModel : std::uint8_t {
  kSimplePinhole,
  kSimpleRadial,
  kRadial,
  kRadialExtended,
  kFrameBrown,
  kFrameBrownFull,
  kFullOpencv,
  kSphereCamera,
  kScaramuzza,
};
// Image undistortion quality of a densification run.
enum class ImageUndistortionQuality : std::uint8_t { kLow, kNormal, kHigh, kUltra, kMax };
// Densification mode.
enum class DensifyMode : std::uint8_t { kNormal, kFine };
// Densification refinement.
enum class DensifyRefinement : std::uint8_t { kPixel, kSubpixel };
// Where a chunk's georeference came from.
enum class GeoInformationOrigin : std::uint8_t {
  kNmea,
  kImageAnchorExif,
  kReconstructionImageExif,
  kGcpFile,
  kGcpAndExif,
};
// What a ground control point is used for.
enum class GroundControlPointKind : std::uint8_t { kControl, kOrientation };
// The axis a ground control point constrains.
enum class GroundControlPointAxis : std::uint8_t { kLevel, kNorth, kEast, kUp };
// The state of a ground control point.
enum class GroundControlPointStatus : std::uint8_t {
  kUnused,
  kIdentified,
  kPending,
  kUsed,
  kFailed,
};

// Workflow steps: the stage the latest run of a staged command reached.
// "none" first (no named stage reached), "finished" last, the command's
// stages between in the order a run reaches them; a stored value other than
// these two marks an interrupted run.
enum class ReconstructionWorkflowStep : std::uint8_t {
  kNone,
  kFeatureExtraction,
  kFeatureMatching,
  kReconstruction,
  kFinished,
};
enum class DensifyWorkflowStep : std::uint8_t { kNone, kPatchMatch, kFusion, kFinished };
enum class OrthophotoWorkflowStep : std::uint8_t { kNone, kDsm, kOrthorectification, kFinished };
enum class MeshifyWorkflowStep : std::uint8_t {
  kNone,
  kDelaunayMeshing,
  kMeshOptimization,
  kMeshDecimation,
  kMeshTexturing,
  kMeshDecimatedTexturing,
  kFinished,
};

template <>
struct EnumNames<DeviceType> {
  static constexpr std::array<std::string_view, 4> kNames = {"rgbDrone", "rgbCamera", "rgbSphere",
                                                             "rgbFisheye"};
};
template <>
struct EnumNames<DeviceMake> {
  static constexpr std::array<std::string_view, 6> kNames = {
      "djiDrone", "autelDrone", "unknownDrone", "genericFrameCamera", "sphere", "fisheye"};
};
template <>
struct EnumNames<DeviceOrderType> {
  static constexpr std::array<std::string_view, 2> kNames = {"unordered", "videoSequence"};
};
template <>
struct EnumNames<CameraFamily> {
  static constexpr std::array<std::string_view, 3> kNames = {"frame", "fisheye", "sphere"};
};
template <>
struct EnumNames<CameraPriorRung> {
  static constexpr std::array<std::string_view, 4> kNames = {"c0", "c1", "c2", "c3"};
};
template <>
struct EnumNames<CameraModel> {
  static constexpr std::array<std::string_view, 9> kNames = {
      "simplePinhole", "simpleRadial", "radial",       "radialExtended", "frameBrown",
      "frameBrownFull", "fullOpencv",  "sphereCamera", "scaramuzza"};
};
template <>
struct EnumNames<ImageUndistortionQuality> {
  static constexpr std::array<std::string_view, 5> kNames = {"low", "normal", "high", "ultra",
                                                             "max"};
};
template <>
struct EnumNames<DensifyMode> {
  static constexpr std::array<std::string_view, 2> kNames = {"normal", "fine"};
};
template <>
struct EnumNames<DensifyRefinement> {
  static constexpr std::array<std::string_view, 2> kNames = {"pixel", "subpixel"};
};
template <>
struct EnumNames<GeoInformationOrigin> {
  static constexpr std::array<std::string_view, 5> kNames = {
      "nmea", "imageAnchorExif", "reconstructionImageExif", "gcpFile", "gcpAndExif"};
};
template <>
struct EnumNames<GroundControlPointKind> {
  static constexpr std::array<std::string_view, 2> kNames = {"control", "orientation"};
};
template <>
struct EnumNames<GroundControlPointAxis> {
  static constexpr std::array<std::string_view, 4> kNames = {"level", "north", "east", "up"};
};
template <>
struct EnumNames<GroundControlPointStatus> {
  static constexpr std::array<std::string_view, 5> kNames = {"unused", "identified", "pending",
                                                             "used", "failed"};
};
template <>
struct EnumNames<ReconstructionWorkflowStep> {
  static constexpr std::array<std::string_view, 5> kNames = {
      "none", "featureExtraction", "featureMatching", "reconstruction", "finished"};
};
template <>
struct EnumNames<DensifyWorkflowStep> {
  static constexpr std::array<std::string_view, 4> kNames = {"none", "patchMatch", "fusion",
                                                             "finished"};
};
template <>
struct EnumNames<OrthophotoWorkflowStep> {
  static constexpr std::array<std::string_view, 4> kNames = {"none", "dsm", "orthorectification",
                                                             "finished"};
};
template <>
struct EnumNames<MeshifyWorkflowStep> {
  static constexpr std::array<std::string_view, 7> kNames = {
      "none",          "delaunayMeshing",        "meshOptimization", "meshDecimation",
      "meshTexturing", "meshDecimatedTexturing", "finished"};
};

// The log text of a workflow step or a device type: its JSON name with a
// capital first letter ("MeshDecimation", "RgbDrone").
template <typename E>
std::string log_text(E value) {
  std::string text(enum_name(value));
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  return text;
}

// ---------------------------------------------------------------------------
// Camera intrinsics (project_chunk_camera.cc).

// One camera of a solved model with its refined intrinsics. "params" holds
// the model's parameters in the model's order; its length is not checked.
struct CameraIntrinsics : JsonRecord<CameraIntrinsics> {
  std::uint32_t camera_id = 0;
  CameraModel model = CameraModel::kSimplePinhole;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<double> params;

  bool operator==(const CameraIntrinsics&) const = default;
};

// ---------------------------------------------------------------------------
// Reconstruction statistics and timings (project_chunk_reconstruction.cc).
// Every field is required; only the step durations are optional (none: not
// measured), and in the array form every position is required.

// The pose of one registered image of the sparse model: camera-from-world
// rotation as w, x, y, z and the projection centre.
struct VisualOdometryImagePose : JsonRecord<VisualOdometryImagePose> {
  std::uint32_t image_id = 0;
  std::string image_name;
  std::uint32_t camera_id = 0;
  std::array<double, 4> quaternion = {1.0, 0.0, 0.0, 0.0};
  std::array<double, 3> camera_center = {0.0, 0.0, 0.0};

  bool operator==(const VisualOdometryImagePose&) const = default;
};

// A summary of samples; an empty one has count 0, every number 0 and both
// lists empty, a filled one 51 bin edges and 50 counts.
struct DistributionStats : JsonRecord<DistributionStats> {
  std::uint64_t count = 0;
  double min = 0.0;
  double q1 = 0.0;
  double median = 0.0;
  double q3 = 0.0;
  double max = 0.0;
  double p95 = 0.0;
  double p99 = 0.0;
  double mean = 0.0;
  double std_dev = 0.0;
  std::vector<double> histogram_bin_edges;
  std::vector<std::uint64_t> histogram_counts;

  bool operator==(const DistributionStats&) const = default;
};

struct ReconstructionStatistics : JsonRecord<ReconstructionStatistics> {
  std::uint64_t num_points = 0;
  std::uint64_t num_registered_images = 0;
  std::uint64_t num_cameras = 0;
  std::uint64_t num_observations = 0;
  double mean_track_length = 0.0;
  DistributionStats track_length_distribution;
  DistributionStats reprojection_error_distribution;
  double mean_reprojection_error = 0.0;
  double median_reprojection_error = 0.0;

  bool operator==(const ReconstructionStatistics&) const = default;
};

// Durations in seconds of the sparse reconstruction steps and of the
// densification.
struct ReconstructionStepTimings : JsonRecord<ReconstructionStepTimings> {
  std::optional<double> feature_extraction_seconds;
  std::optional<double> feature_matching_seconds;
  std::optional<double> sparse_reconstruction_seconds;
  std::optional<double> densification_seconds;

  bool operator==(const ReconstructionStepTimings&) const = default;
};

// Durations in seconds of the meshing steps.
struct MeshifyStepTimings : JsonRecord<MeshifyStepTimings> {
  std::optional<double> delaunay_meshing_seconds;
  std::optional<double> mesh_optimization_seconds;
  std::optional<double> mesh_decimation_seconds;
  std::optional<double> mesh_texturing_seconds;
  std::optional<double> mesh_decimated_texturing_seconds;

  bool operator==(const MeshifyStepTimings&) const = default;
};

// ---------------------------------------------------------------------------
// Reconstruction state (project_chunk_reconstruction.cc).

// The chunk's products in its own reconstruction frame. All 28 fields are
// required and none accepts null. A product that does not exist has its
// flag false, its paths empty and its lists empty. The densify settings are
// those of the latest densification run started.
struct ReconstructionInfo : JsonRecord<ReconstructionInfo> {
  bool is_reconstructed = false;
  bool is_dense_reconstructed = false;
  bool is_meshed = false;
  bool is_decimated = false;
  std::string db_path;
  std::string sparse_dir_path;
  std::string dense_dir_path;
  std::string mesh_dir_path;
  std::string sparse_reconstruction_ply_file_path;
  std::string dense_reconstruction_ply_file_path;
  std::string mesh_reconstruction_ply_file_path;
  std::string mesh_textured_glb_file_path;
  std::string mesh_textured_obj_file_path;
  std::string mesh_decimated_strong_glb_file_path;
  std::string mesh_decimated_strong_obj_file_path;
  std::string mesh_decimated_medium_glb_file_path;
  std::string mesh_decimated_medium_obj_file_path;
  std::string mesh_decimated_light_glb_file_path;
  std::string mesh_decimated_light_obj_file_path;
  std::string cube_image_projection_export_dir_path;
  std::vector<VisualOdometryImagePose> visual_odometry_image_pose_list;
  std::vector<CameraIntrinsics> reconstruction_optimized_camera_intrinsic_list;
  ImageUndistortionQuality densify_image_undistortion_quality = ImageUndistortionQuality::kLow;
  DensifyMode densify_mode = DensifyMode::kNormal;
  DensifyRefinement densify_refinement = DensifyRefinement::kPixel;
  ReconstructionStepTimings reconstruction_step_timings;
  MeshifyStepTimings meshify_step_timings;
  ReconstructionStatistics reconstruction_statistics;

  bool operator==(const ReconstructionInfo&) const = default;
};

// ---------------------------------------------------------------------------
// Splat state (project_chunk_splat.cc). Each half exists twice: for the
// reconstruction frame and (keys with "Enu") the georeferenced
// east-north-up frame.

// Stage durations in seconds of one training run; none: not measured. In
// the array form the first four positions are required (each may be null)
// and a missing "conversionSeconds" is none.
struct SplatStepTimings : JsonRecord<SplatStepTimings> {
  std::optional<double> dataset_preparation_seconds;
  std::optional<double> preview_seconds;
  std::optional<double> training_seconds;
  std::optional<double> cleaning_seconds;
  std::optional<double> conversion_seconds;

  bool operator==(const SplatStepTimings&) const = default;
};

// The frame a large chunk was partitioned in: the two horizontal axis
// directions u and v and the up direction.
struct SplatPartition : JsonRecord<SplatPartition> {
  std::array<std::array<double, 3>, 2> axes = {};
  std::array<double, 3> up = {0.0, 0.0, 0.0};

  bool operator==(const SplatPartition&) const = default;
};

// The core rectangle of a training block in the partition plane, as
// [minimum, maximum] per axis; none: that side is open.
struct CoreBounds : JsonRecord<CoreBounds> {
  std::array<std::optional<double>, 2> u;
  std::array<std::optional<double>, 2> v;

  bool operator==(const CoreBounds&) const = default;
};

// One training block of a splat trained in blocks. "scale" is a length
// scale of the block (0: none; missing gives 0).
struct SplatTile : JsonRecord<SplatTile> {
  std::uint32_t index = 0;
  std::string ply;
  CoreBounds core;
  std::uint64_t splat_count = 0;
  bool lod_stale = false;
  double scale = 0.0;

  bool operator==(const SplatTile&) const = default;
};

// One (block, level) piece of a streamed level-of-detail view.
struct StreamChunkRef : JsonRecord<StreamChunkRef> {
  std::uint32_t block = 0;
  std::uint32_t level = 0;

  bool operator==(const StreamChunkRef&) const = default;
};

// What the viewer loads for one splat. Defaulted as a whole: every missing
// key or array position takes the value below, so {} and [] are the view of
// a splat without one. A non-empty "tiles" marks a splat trained in blocks;
// the streamed view is complete only while "pendingStreamUpdate" is empty.
struct SplatViewInfo : JsonRecord<SplatViewInfo> {
  std::string view_path;
  bool view_stale = false;
  std::string blocks_dir;
  std::uint32_t block_count = 0;
  std::uint32_t lod_levels = 0;
  std::optional<SplatPartition> partition;
  std::vector<SplatTile> tiles;
  std::vector<StreamChunkRef> pending_stream_update;

  bool operator==(const SplatViewInfo&) const = default;
};

// The Gaussian-splat state of a chunk. "lodLevels", the level-of-detail
// lists, the training counters and the two views have defaults; every other
// field is required (an array form needs at least 16 elements).
struct SplatInfo : JsonRecord<SplatInfo> {
  bool is_splatted = false;
  bool is_geo_splatted = false;
  std::string generated_splats_dir_path;
  std::string generated_enu_splats_dir_path;
  std::vector<std::string> generated_ply_splats;
  std::vector<std::string> generated_enu_ply_splats;
  std::string final_filtered_ply_splat;
  std::string final_filtered_enu_ply_splat;
  std::uint32_t sh_degree = 0;
  std::uint32_t lod_levels = 0;
  std::vector<std::string> generated_lod_ply_splats;
  std::vector<std::string> generated_enu_lod_ply_splats;
  std::uint32_t current_training_iter = 0;
  std::uint32_t current_enu_training_iter = 0;
  SplatStepTimings splat_step_timings;
  SplatStepTimings splat_enu_step_timings;
  SplatViewInfo splat_view;
  SplatViewInfo splat_enu_view;

  bool operator==(const SplatInfo&) const = default;
};

// ---------------------------------------------------------------------------
// Raster products state (project_chunk_tiling.cc).

// Stage durations in seconds of one orthophoto run; none: not measured. In
// the array form all three positions are required (each may be null).
struct TilingStepTimings : JsonRecord<TilingStepTimings> {
  std::optional<double> cubic_projection_export_seconds;
  std::optional<double> dsm_seconds;
  std::optional<double> orthorectification_seconds;

  bool operator==(const TilingStepTimings&) const = default;
};

// The chunk's raster products. The hillshade and contour fields have
// defaults (false, empty, 0); every other field is required, so an array
// form needs all 18 elements.
struct TilingInfo : JsonRecord<TilingInfo> {
  bool has_orthophoto = false;
  bool has_digital_terrain_model = false;
  bool has_digital_surface_model = false;
  bool has_cesium_tiles = false;
  double orthophoto_gsd = 0.0;
  std::string orthophoto_dir_path;
  std::string orthophoto_tiff_file_path;
  std::string digital_terrain_model_file_path;
  std::string colored_digital_terrain_model_file_path;
  std::string digital_surface_model_file_path;
  std::string colored_digital_surface_model_file_path;
  bool has_hillshade = false;
  std::string hillshade_file_path;
  bool has_contours = false;
  std::string contours_file_path;
  double contour_interval = 0.0;
  std::string cesium_tiles_dir_path;
  TilingStepTimings tiling_step_timings;

  bool operator==(const TilingInfo&) const = default;
};


// ---------------------------------------------------------------------------
// Camera priors (project_chunk_camera.cc).

// The fisheye shape of the Scaramuzza model: polynomial terms a2, a3, a4
// and affine terms c, d, e. Every field is required.
struct ScaramuzzaShape : JsonRecord<ScaramuzzaShape> {
  double a2 = 0.0;
  double a3 = 0.0;
  double a4 = 0.0;
  double c = 0.0;
  double d = 0.0;
  double e = 0.0;

  bool operator==(const ScaramuzzaShape&) const = default;
};

// The values the user entered in the camera editor; none: not entered.
// Read only (the "priors" argument of a camera update).
struct CameraPriorInput : JsonRecord<CameraPriorInput> {
  std::optional<double> fx, cx, cy, k1, k2, k3, k4, p1, p2, a2, a3, a4, c, d, e;

  bool operator==(const CameraPriorInput&) const = default;
};

// Intrinsics the user knows before a chunk is added; none: no prior.
struct UserIntrinsicPriors : JsonRecord<UserIntrinsicPriors> {
  std::optional<double> fx, cx, cy, k1, k2, k3, k4, p1, p2;

  bool operator==(const UserIntrinsicPriors&) const = default;
};

// One camera of a chunk. The optional identity texts are none when the
// metadata had none; in the array form "cameraMake", "cameraModelName",
// "droneModel" and "droneSerialNumber" may be cut off the end, every other
// position is required.
struct ChunkCamera : JsonRecord<ChunkCamera> {
  std::uint32_t camera_id = 0;
  std::string camera_name;
  CameraFamily family = CameraFamily::kFrame;
  CameraPriorRung prior_rung = CameraPriorRung::kC0;
  CameraModel model = CameraModel::kSimplePinhole;
  std::string camera_make_model;
  std::optional<std::string> camera_make;
  std::optional<std::string> camera_model_name;
  std::optional<std::string> camera_serial_number;
  std::optional<std::string> lens_model;
  std::optional<std::string> lens_serial_number;
  std::optional<std::string> drone_model;
  std::optional<std::string> drone_serial_number;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<double> params;
  std::optional<std::string> source_video_path;
  std::optional<DateTime> video_creation_timestamp;
  std::optional<double> video_frame_rate;
  std::optional<DateTime> manual_timestamp_override;
  std::uint64_t image_count = 0;

  bool operator==(const ChunkCamera&) const = default;
};

// The metadata of one image of a chunk. Priors that are all zero mean no
// prior. In the array form "priorFisheyeShape" and the seven identity texts
// after "cameraMakeModel" may be cut off the end.
struct ImageExtractedInformation : JsonRecord<ImageExtractedInformation> {
  std::string path;
  std::string image_name;
  std::uint32_t camera_id = 0;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
  std::optional<DateTime> timestamp;
  std::uint64_t frame_number = 0;
  bool has_geo_prior = false;
  double prior_lat = 0.0;
  double prior_lon = 0.0;
  double prior_alt = 0.0;
  bool has_geo_prior_accuracy = false;
  double accuracy_horizontal_meters = 0.0;
  double accuracy_vertical_meters = 0.0;
  double iso = 0.0;
  double aperture = 0.0;
  double shutter_speed = 0.0;
  std::array<double, 2> prior_focal_length = {0.0, 0.0};
  std::array<double, 2> prior_optical_center = {0.0, 0.0};
  std::array<double, 4> prior_radial_distortion = {0.0, 0.0, 0.0, 0.0};
  std::array<double, 2> prior_tangential_distortion = {0.0, 0.0};
  std::optional<ScaramuzzaShape> prior_fisheye_shape;
  std::string camera_make_model;
  std::optional<std::string> camera_make;
  std::optional<std::string> camera_model_name;
  std::optional<std::string> camera_serial_number;
  std::optional<std::string> lens_model;
  std::optional<std::string> lens_serial_number;
  std::optional<std::string> drone_model;
  std::optional<std::string> drone_serial_number;

  bool operator==(const ImageExtractedInformation&) const = default;
};

// ---------------------------------------------------------------------------
// Georeference state (project_chunk_georeference.cc).

// The geotag of one image and its pose after georeferencing. Quaternions
// are w, x, y, z; geographic positions latitude, longitude (degrees) and
// height (metres); ENU values east, north, up in metres.
struct GeoreferenceImagePose : JsonRecord<GeoreferenceImagePose> {
  std::string filename;
  std::uint32_t camera_id = 0;
  std::optional<DateTime> original_timestamp;
  std::optional<DateTime> adjusted_timestamp;
  std::array<double, 4> tagged_quaternion = {1.0, 0.0, 0.0, 0.0};
  std::array<double, 3> tagged_geo_position = {0.0, 0.0, 0.0};
  std::array<double, 3> tagged_geo_accuracy_meters = {0.0, 0.0, 0.0};
  double tagging_confidence = 0.0;
  bool tagging_based_on_degnerate_trajectory = false;
  std::optional<std::string> tagging_failed_reason;
  double time_offset_applied = 0.0;
  bool gps_interpolated = false;
  std::optional<std::uint8_t> gps_quality;
  std::array<double, 3> final_geo_position = {0.0, 0.0, 0.0};
  std::array<double, 3> final_geo_position_enu = {0.0, 0.0, 0.0};
  std::array<double, 4> final_quaternion = {0.0, 0.0, 0.0, 0.0};
  std::array<double, 3> final_geo_position_enu_error = {0.0, 0.0, 0.0};

  bool operator==(const GeoreferenceImagePose&) const = default;
};

// The ground sampling distance estimated for one camera.
struct GsdEstimate : JsonRecord<GsdEstimate> {
  std::uint32_t camera_id = 0;
  double meters_per_pixel = 0.0;
  double p10_meters_per_pixel = 0.0;
  double p90_meters_per_pixel = 0.0;
  std::uint64_t observation_count = 0;
  std::uint32_t image_count = 0;

  bool operator==(const GsdEstimate&) const = default;
};

// A geoid model of the built-in set or of the user's library.
struct GeoidModel : JsonRecord<GeoidModel> {
  std::string id;
  std::string name;
  std::string file_name;
  std::optional<std::uint32_t> vertical_epsg;
  bool builtin = false;

  bool operator==(const GeoidModel&) const = default;
};

// What heights refer to: the WGS84 ellipsoid or the geoid of a model. JSON:
// {"kind": "ellipsoidal"} or {"kind": "geoid", "model": GeoidModel}, the
// tag anywhere among the keys; an array holds the tag first, then the
// model. "model" is required for "geoid" and ignored for "ellipsoidal".
struct HeightReference {
  enum class Kind : std::uint8_t { kEllipsoidal, kGeoid };
  Kind kind = Kind::kEllipsoidal;
  GeoidModel model;  // kGeoid only

  static JsonResult<HeightReference> from_json_value(const nlohmann::json& value);
  JsonResult<std::string> to_json() const;
  JsonResult<nlohmann::json> to_json_value() const;
  WriteResult write_json(nlohmann::ordered_json& out) const;
  WriteResult write_json(nlohmann::json& out) const;

  bool operator==(const HeightReference& other) const {
    return kind == other.kind && (kind == Kind::kEllipsoidal || model == other.model);
  }
};

// One image in which a ground control point was marked, in pixels.
struct GroundControlPointObservation : JsonRecord<GroundControlPointObservation> {
  std::string image_name;
  double pixel_x = 0.0;
  double pixel_y = 0.0;

  bool operator==(const GroundControlPointObservation&) const = default;
};

// A ground control point. "lat", "lon", "alt" are WGS84 with ellipsoidal
// height (none: a pick-only point); "source*" the imported file's own
// coordinates.
struct GroundControlPoint : JsonRecord<GroundControlPoint> {
  std::string id;
  std::string name;
  GroundControlPointKind kind = GroundControlPointKind::kControl;
  std::optional<GroundControlPointAxis> axis;
  std::optional<double> lat, lon, alt;
  std::optional<double> std_east, std_north, std_up;
  std::optional<double> source_x, source_y, source_z;
  std::vector<GroundControlPointObservation> observation_list;
  GroundControlPointStatus status = GroundControlPointStatus::kUnused;
  std::string color_hex;

  bool operator==(const GroundControlPoint&) const = default;
};

// The reference the ground control points were imported in.
struct GcpOriginalCrs : JsonRecord<GcpOriginalCrs> {
  std::string mode;
  std::optional<std::uint32_t> epsg_code;
  std::string label;
  std::optional<HeightReference> height_reference;

  bool operator==(const GcpOriginalCrs&) const = default;
};

// One row of the triangulation report ("status" "OK" or "FAILED").
struct GcpTriangulationReportRow : JsonRecord<GcpTriangulationReportRow> {
  std::string gcp_id;
  std::uint32_t num_obs = 0;
  double max_angle_deg = 0.0;
  double min_angle_deg = 0.0;
  double mean_angle_deg = 0.0;
  double x_recon = 0.0;
  double y_recon = 0.0;
  double z_recon = 0.0;
  double reproj_rmse_px = 0.0;
  double reproj_max_px = 0.0;
  std::uint32_t num_valid = 0;
  std::string status;

  bool operator==(const GcpTriangulationReportRow&) const = default;
};

// One row of the error report; "role" and "inSample" default to "" and
// false.
struct GcpErrorReportRow : JsonRecord<GcpErrorReportRow> {
  std::string gcp_id;
  std::string role;
  bool in_sample = false;
  std::uint32_t num_obs = 0;
  double east_error_meters = 0.0;
  double north_error_meters = 0.0;
  double up_error_meters = 0.0;
  double total_error_meters = 0.0;
  double triangulation_angle_max_deg = 0.0;
  double reproj_rmse_px = 0.0;
  double reproj_max_px = 0.0;
  std::string status;

  bool operator==(const GcpErrorReportRow&) const = default;
};

// One image in which a point should be visible.
struct GcpVisibilityEntry : JsonRecord<GcpVisibilityEntry> {
  std::string image_name;
  double predicted_pixel_x = 0.0;
  double predicted_pixel_y = 0.0;
  double depth_m = 0.0;
  double centrality = 0.0;
  double score = 0.0;

  bool operator==(const GcpVisibilityEntry&) const = default;
};

// The images a point should appear in, best first.
struct GcpVisibility : JsonRecord<GcpVisibility> {
  std::string gcp_id;
  std::array<double, 3> enu = {0.0, 0.0, 0.0};
  std::vector<GcpVisibilityEntry> ranked_images;

  bool operator==(const GcpVisibility&) const = default;
};

// The ground control state of a chunk. The first seven fields are
// required; the others default (an array form may end after position 6).
// Its default value is the empty state.
struct GroundControlInfo : JsonRecord<GroundControlInfo> {
  std::vector<GroundControlPoint> gcp_list;
  std::vector<GcpTriangulationReportRow> last_triangulation_report_list;
  std::vector<GcpErrorReportRow> last_error_report_list;
  std::string last_triangulation_report_file_path;
  std::string last_error_report_file_path;
  double last_solve_rmse_meters = 0.0;
  double last_solve_rmse_pixels = 0.0;
  std::vector<GcpVisibility> visibility_list;
  std::string last_visibility_report_file_path;
  bool triangulation_stale = false;
  bool visibility_stale = false;
  bool error_estimation_stale = false;
  std::optional<GcpOriginalCrs> original_crs;

  bool operator==(const GroundControlInfo&) const = default;
};

// The georeference state of a chunk and its products in the ENU frame.
// Only "groundControlInfo" (empty state) and
// "georeferencedCameraIntrinsicList" (empty) may be missing.
struct GeoreferenceInfo : JsonRecord<GeoreferenceInfo> {
  bool is_georeferenced = false;
  bool is_dense_reconstructed = false;
  bool is_meshed = false;
  bool is_decimated = false;
  GeoInformationOrigin geo_information_origin = GeoInformationOrigin::kNmea;
  std::array<double, 3> enu_geo_origin = {0.0, 0.0, 0.0};
  std::vector<GeoreferenceImagePose> georeferenced_image_pose_list;
  std::string sparse_reconstruction_enu_ply_file_path;
  std::string dense_reconstruction_enu_ply_file_path;
  std::string mesh_reconstruction_enu_ply_file_path;
  std::string mesh_textured_enu_glb_file_path;
  std::string mesh_textured_enu_obj_file_path;
  std::string mesh_decimated_strong_enu_glb_file_path;
  std::string mesh_decimated_strong_enu_obj_file_path;
  std::string mesh_decimated_medium_enu_glb_file_path;
  std::string mesh_decimated_medium_enu_obj_file_path;
  std::string mesh_decimated_light_enu_glb_file_path;
  std::string mesh_decimated_light_enu_obj_file_path;
  std::string georeference_anchor_images_dir_path;
  std::vector<std::string> georeference_anchor_images_file_names;
  std::string sparse_enu_dir_path;
  std::string dense_enu_dir_path;
  std::string mesh_enu_dir_path;
  GroundControlInfo ground_control_info;
  std::vector<GsdEstimate> estimated_gsd_list;
  std::vector<CameraIntrinsics> georeferenced_camera_intrinsic_list;

  bool operator==(const GeoreferenceInfo&) const = default;
};

// ---------------------------------------------------------------------------
// The chunk (project_chunk_record.cc). Every field is required except
// "imageOriginMake" ("genericFrameCamera" when missing).
struct ProjectChunk : JsonRecord<ProjectChunk> {
  std::uint64_t chunk_format_version = 0;
  std::string chunk_name;
  Uuid chunk_id;
  std::uint64_t chunk_creation_unix_timestamp = 0;
  std::uint64_t chunk_last_modification_unix_timestamp = 0;
  std::string chunk_path;
  std::string image_origin_path;
  DeviceType image_origin_device_type = DeviceType::kRgbDrone;
  DeviceMake image_origin_make = DeviceMake::kGenericFrameCamera;
  DeviceOrderType image_order_type = DeviceOrderType::kUnordered;
  std::vector<ChunkCamera> camera_list;
  std::vector<ImageExtractedInformation> image_extracted_information_list;
  ReconstructionInfo reconstruction_info;
  SplatInfo splat_info;
  GeoreferenceInfo georeference_info;
  TilingInfo tiling_info;
  ReconstructionWorkflowStep reconstruction_workflow_step = ReconstructionWorkflowStep::kNone;
  DensifyWorkflowStep densify_workflow_step = DensifyWorkflowStep::kNone;
  OrthophotoWorkflowStep orthophoto_workflow_step = OrthophotoWorkflowStep::kNone;
  MeshifyWorkflowStep meshify_workflow_step = MeshifyWorkflowStep::kNone;
  bool is_merged_chunk = false;
  std::vector<Uuid> merged_chunk_parent_id_list;

  bool operator==(const ProjectChunk&) const = default;
};

// The operations are instantiated once, beside each record's field table.
extern template struct JsonRecord<CameraIntrinsics>;
extern template struct JsonRecord<VisualOdometryImagePose>;
extern template struct JsonRecord<DistributionStats>;
extern template struct JsonRecord<ReconstructionStatistics>;
extern template struct JsonRecord<ReconstructionStepTimings>;
extern template struct JsonRecord<MeshifyStepTimings>;
extern template struct JsonRecord<ReconstructionInfo>;
extern template struct JsonRecord<SplatStepTimings>;
extern template struct JsonRecord<SplatPartition>;
extern template struct JsonRecord<CoreBounds>;
extern template struct JsonRecord<SplatTile>;
extern template struct JsonRecord<StreamChunkRef>;
extern template struct JsonRecord<SplatViewInfo>;
extern template struct JsonRecord<SplatInfo>;
extern template struct JsonRecord<TilingStepTimings>;
extern template struct JsonRecord<TilingInfo>;
extern template struct JsonRecord<ScaramuzzaShape>;
extern template struct JsonRecord<CameraPriorInput>;
extern template struct JsonRecord<UserIntrinsicPriors>;
extern template struct JsonRecord<ChunkCamera>;
extern template struct JsonRecord<ImageExtractedInformation>;
extern template struct JsonRecord<GeoreferenceImagePose>;
extern template struct JsonRecord<GsdEstimate>;
extern template struct JsonRecord<GeoidModel>;
extern template struct JsonRecord<GroundControlPointObservation>;
extern template struct JsonRecord<GroundControlPoint>;
extern template struct JsonRecord<GcpOriginalCrs>;
extern template struct JsonRecord<GcpTriangulationReportRow>;
extern template struct JsonRecord<GcpErrorReportRow>;
extern template struct JsonRecord<GcpVisibilityEntry>;
extern template struct JsonRecord<GcpVisibility>;
extern template struct JsonRecord<GroundControlInfo>;
extern template struct JsonRecord<GeoreferenceInfo>;
extern template struct JsonRecord<ProjectChunk>;

}  // namespace corvane::common
