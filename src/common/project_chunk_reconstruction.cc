// Field tables of the reconstruction state and of its statistics and
// timings. Every field is required; the step durations are optional values
// whose positions the array form still requires.
#include "src/common/json_fields.h"
#include "src/common/project_chunk.h"

namespace corvane::common {

using namespace fields;

// Each pose carries both imageId and imageName, and both are required. The table does not check
// that they belong to the same image.
template <>
struct RecordFields<VisualOdometryImagePose> {
  static constexpr std::string_view kName = "VisualOdometryImagePose";
  static const auto& Rows() {
    using R = VisualOdometryImagePose;
    // The Array sizes fix the quaternion at four numbers and the camera center at three; their
    // order inside the arrays is passed through as it stands.
    static const auto rows = std::tuple{
        Required<U32>("imageId", &R::image_id),
        Required<Text>("imageName", &R::image_name),
        Required<U32>("cameraId", &R::camera_id),
        Required<Array<F64, 4>>("quaternion", &R::quaternion),
        Required<Array<F64, 3>>("cameraCenter", &R::camera_center),
    };
    return rows;
  }
};

// The summary values are stored, not derived from the histogram on reading, so code that changes
// the histogram must update them as well.
template <>
struct RecordFields<DistributionStats> {
  static constexpr std::string_view kName = "DistributionStats";
  static const auto& Rows() {
    using R = DistributionStats;
    // Edges and counts are two separate lists whose lengths are not compared here. Code that walks
    // them together must check the sizes itself. Even a distribution with a count of zero needs a
    // number in each summary row.
    static const auto rows = std::tuple{
        Required<U64>("count", &R::count),
        Required<F64>("min", &R::min),
        Required<F64>("q1", &R::q1),
        Required<F64>("median", &R::median),
        Required<F64>("q3", &R::q3),
        Required<F64>("max", &R::max),
        Required<F64>("p95", &R::p95),
        Required<F64>("p99", &R::p99),
        Required<F64>("mean", &R::mean),
        Required<F64>("stdDev", &R::std_dev),
        Required<List<F64>>("histogramBinEdges", &R::histogram_bin_edges),
        Required<List<U64>>("histogramCounts", &R::histogram_counts),
    };
    return rows;
  }
};

// Uses the DistributionStats table twice, so a field added there changes the format of both
// distributions at once.
template <>
struct RecordFields<ReconstructionStatistics> {
  static constexpr std::string_view kName = "ReconstructionStatistics";
  static const auto& Rows() {
    using R = ReconstructionStatistics;
    // meanReprojectionError and medianReprojectionError are stored beside a distribution that has
    // its own mean and median. Nothing here keeps the two in step; the writer has to.
    static const auto rows = std::tuple{
        Required<U64>("numPoints", &R::num_points),
        Required<U64>("numRegisteredImages", &R::num_registered_images),
        Required<U64>("numCameras", &R::num_cameras),
        Required<U64>("numObservations", &R::num_observations),
        Required<F64>("meanTrackLength", &R::mean_track_length),
        Required<Record<DistributionStats>>("trackLengthDistribution",
                                            &R::track_length_distribution),
        Required<Record<DistributionStats>>("reprojectionErrorDistribution",
                                            &R::reprojection_error_distribution),
        Required<F64>("meanReprojectionError", &R::mean_reprojection_error),
        Required<F64>("medianReprojectionError", &R::median_reprojection_error),
    };
    return rows;
  }
};

// An absent duration differs from 0.0: the first means that no time is recorded, the second is a
// recorded time of zero. Test for a value before adding up the steps.
template <>
struct RecordFields<ReconstructionStepTimings> {
  static constexpr std::string_view kName = "ReconstructionStepTimings";
  static const auto& Rows() {
    using R = ReconstructionStepTimings;
    // With no times recorded the array form is [null, null, null, null]. A shorter array does not
    // fit, because each step is identified by its position.
    static const auto rows = std::tuple{
        Opt<F64>("featureExtractionSeconds", &R::feature_extraction_seconds),
        Opt<F64>("featureMatchingSeconds", &R::feature_matching_seconds),
        Opt<F64>("sparseReconstructionSeconds", &R::sparse_reconstruction_seconds),
        Opt<F64>("densificationSeconds", &R::densification_seconds),
    };
    return rows;
  }
};

template <>
struct RecordFields<MeshifyStepTimings> {
  static constexpr std::string_view kName = "MeshifyStepTimings";
  static const auto& Rows() {
    using R = MeshifyStepTimings;
    // The order follows the steps of MeshifyWorkflowStep from delaunayMeshing to
    // meshDecimatedTexturing. The two are not linked in code, so a new step needs a change in both
    // places.
    static const auto rows = std::tuple{
        Opt<F64>("delaunayMeshingSeconds", &R::delaunay_meshing_seconds),
        Opt<F64>("meshOptimizationSeconds", &R::mesh_optimization_seconds),
        Opt<F64>("meshDecimationSeconds", &R::mesh_decimation_seconds),
        Opt<F64>("meshTexturingSeconds", &R::mesh_texturing_seconds),
        Opt<F64>("meshDecimatedTexturingSeconds", &R::mesh_decimated_texturing_seconds),
    };
    return rows;
  }
};

// Holds stage flags, paths, poses, intrinsics, densify settings, timings and statistics in one
// record. isDenseReconstructed, isMeshed and isDecimated also appear in GeoreferenceInfo as
// separate values, so setting one record leaves the other unchanged.
template <>
struct RecordFields<ReconstructionInfo> {
  static constexpr std::string_view kName = "ReconstructionInfo";
  static const auto& Rows() {
    using R = ReconstructionInfo;
    // No row is defaulted, so a new required field makes all data written before it unreadable;
    // adding it as Defaulted at the end avoids that. The timing and statistics records must be
    // present even when no step has run, though the durations inside may be null. The densify
    // settings are stored by variant name, so renaming a variant breaks stored data too.
    static const auto rows = std::tuple{
        Required<Bool>("isReconstructed", &R::is_reconstructed),
        Required<Bool>("isDenseReconstructed", &R::is_dense_reconstructed),
        Required<Bool>("isMeshed", &R::is_meshed),
        Required<Bool>("isDecimated", &R::is_decimated),
        Required<Path>("dbPath", &R::db_path),
        Required<Path>("sparseDirPath", &R::sparse_dir_path),
        Required<Path>("denseDirPath", &R::dense_dir_path),
        Required<Path>("meshDirPath", &R::mesh_dir_path),
        Required<Path>("sparseReconstructionPlyFilePath", &R::sparse_reconstruction_ply_file_path),
        Required<Path>("denseReconstructionPlyFilePath", &R::dense_reconstruction_ply_file_path),
        Required<Path>("meshReconstructionPlyFilePath", &R::mesh_reconstruction_ply_file_path),
        Required<Path>("meshTexturedGlbFilePath", &R::mesh_textured_glb_file_path),
        Required<Path>("meshTexturedObjFilePath", &R::mesh_textured_obj_file_path),
        Required<Path>("meshDecimatedStrongGlbFilePath", &R::mesh_decimated_strong_glb_file_path),
        Required<Path>("meshDecimatedStrongObjFilePath", &R::mesh_decimated_strong_obj_file_path),
        Required<Path>("meshDecimatedMediumGlbFilePath", &R::mesh_decimated_medium_glb_file_path),
        Required<Path>("meshDecimatedMediumObjFilePath", &R::mesh_decimated_medium_obj_file_path),
        Required<Path>("meshDecimatedLightGlbFilePath", &R::mesh_decimated_light_glb_file_path),
        Required<Path>("meshDecimatedLightObjFilePath", &R::mesh_decimated_light_obj_file_path),
        Required<Path>("cubeImageProjectionExportDirPath",
                       &R::cube_image_projection_export_dir_path),
        Required<List<Record<VisualOdometryImagePose>>>("visualOdometryImagePoseList",
                                                        &R::visual_odometry_image_pose_list),
        Required<List<Record<CameraIntrinsics>>>(
            "reconstructionOptimizedCameraIntrinsicList",
            &R::reconstruction_optimized_camera_intrinsic_list),
        Required<Enum<ImageUndistortionQuality>>("densifyImageUndistortionQuality",
                                                 &R::densify_image_undistortion_quality),
        Required<Enum<DensifyMode>>("densifyMode", &R::densify_mode),
        Required<Enum<DensifyRefinement>>("densifyRefinement", &R::densify_refinement),
        Required<Record<ReconstructionStepTimings>>("reconstructionStepTimings",
                                                    &R::reconstruction_step_timings),
        Required<Record<MeshifyStepTimings>>("meshifyStepTimings", &R::meshify_step_timings),
        Required<Record<ReconstructionStatistics>>("reconstructionStatistics",
                                                   &R::reconstruction_statistics),
    };
    return rows;
  }
};

// The instantiations come after all tables, since ReconstructionInfo and ReconstructionStatistics
// nest other records from this file. CameraIntrinsics is left out because the camera source file
// already instantiates it, and a program may hold only one explicit instantiation definition for a
// type.
template struct JsonRecord<VisualOdometryImagePose>;
template struct JsonRecord<DistributionStats>;
template struct JsonRecord<ReconstructionStatistics>;
template struct JsonRecord<ReconstructionStepTimings>;
template struct JsonRecord<MeshifyStepTimings>;
template struct JsonRecord<ReconstructionInfo>;

}  // namespace corvane::common
