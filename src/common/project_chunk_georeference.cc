// Field tables of the georeference state: image poses, GSD estimates, the
// ground control records and their reports, geoid models and the
// internally tagged height reference.
#include <array>

#include "src/common/json_fields.h"
#include "src/common/json_text.h"
#include "src/common/project_chunk.h"

namespace corvane::common {

using namespace fields;

// Holds tagged and final poses side by side. Quaternions have exactly four numbers and positions
// and accuracies three, fixed by the Array sizes.
template <>
struct RecordFields<GeoreferenceImagePose> {
  static constexpr std::string_view kName = "GeoreferenceImagePose";
  static const auto& Rows() {
    using R = GeoreferenceImagePose;
    // Row order gives the position in the array form, so an absent originalTimestamp is written as
    // null to keep adjustedTimestamp at index 3. The key strings are the stored format: respelling
    // one makes existing objects lack a required field, even if the C++ member is renamed with it.
    static const auto rows = std::tuple{
        Required<Text>("filename", &R::filename),
        Required<U32>("cameraId", &R::camera_id),
        Opt<DateTimeText>("originalTimestamp", &R::original_timestamp),
        Opt<DateTimeText>("adjustedTimestamp", &R::adjusted_timestamp),
        Required<Array<F64, 4>>("taggedQuaternion", &R::tagged_quaternion),
        Required<Array<F64, 3>>("taggedGeoPosition", &R::tagged_geo_position),
        Required<Array<F64, 3>>("taggedGeoAccuracyMeters", &R::tagged_geo_accuracy_meters),
        Required<F64>("taggingConfidence", &R::tagging_confidence),
        Required<Bool>("taggingBasedOnDegnerateTrajectory",
                       &R::tagging_based_on_degnerate_trajectory),
        Opt<Text>("taggingFailedReason", &R::tagging_failed_reason),
        Required<F64>("timeOffsetApplied", &R::time_offset_applied),
        Required<Bool>("gpsInterpolated", &R::gps_interpolated),
        Opt<U8>("gpsQuality", &R::gps_quality),
        Required<Array<F64, 3>>("finalGeoPosition", &R::final_geo_position),
        Required<Array<F64, 3>>("finalGeoPositionEnu", &R::final_geo_position_enu),
        Required<Array<F64, 4>>("finalQuaternion", &R::final_quaternion),
        Required<Array<F64, 3>>("finalGeoPositionEnuError", &R::final_geo_position_enu_error),
    };
    return rows;
  }
};

// The two counts differ in width: observationCount is 64-bit, while imageCount is limited to
// 4294967295.
template <>
struct RecordFields<GsdEstimate> {
  static constexpr std::string_view kName = "GsdEstimate";
  static const auto& Rows() {
    using R = GsdEstimate;
    static const auto rows = std::tuple{
        Required<U32>("cameraId", &R::camera_id),
        Required<F64>("metersPerPixel", &R::meters_per_pixel),
        Required<F64>("p10MetersPerPixel", &R::p10_meters_per_pixel),
        Required<F64>("p90MetersPerPixel", &R::p90_meters_per_pixel),
        Required<U64>("observationCount", &R::observation_count),
        Required<U32>("imageCount", &R::image_count),
    };
    return rows;
  }
};

// Also the payload of the geoid variant of HeightReference, which reads and writes it through the
// JsonRecord methods. A change to these rows therefore changes the height reference format too.
template <>
struct RecordFields<GeoidModel> {
  static constexpr std::string_view kName = "GeoidModel";
  static const auto& Rows() {
    using R = GeoidModel;
    static const auto rows = std::tuple{
        Required<Text>("id", &R::id),
        Required<Text>("name", &R::name),
        Required<Text>("fileName", &R::file_name),
        Opt<U32>("verticalEpsg", &R::vertical_epsg),
        Required<Bool>("builtin", &R::builtin),
    };
    return rows;
  }
};

// Observations refer to their image by name and not by an id, so renaming an image breaks the link
// unless the name is changed here as well.
template <>
struct RecordFields<GroundControlPointObservation> {
  static constexpr std::string_view kName = "GroundControlPointObservation";
  static const auto& Rows() {
    using R = GroundControlPointObservation;
    static const auto rows = std::tuple{
        Required<Text>("imageName", &R::image_name),
        Required<F64>("pixelX", &R::pixel_x),
        Required<F64>("pixelY", &R::pixel_y),
    };
    return rows;
  }
};

// Geographic coordinates, standard deviations and source coordinates are optional one by one. The
// table accepts a point with lat but no lon, and it does not tie axis to kind, so users of the
// record must test each value they need.
template <>
struct RecordFields<GroundControlPoint> {
  static constexpr std::string_view kName = "GroundControlPoint";
  static const auto& Rows() {
    using R = GroundControlPoint;
    // kind and status are always present, while axis may be null. A point without observations
    // still needs observationList, as an empty list.
    static const auto rows = std::tuple{
        Required<Text>("id", &R::id),
        Required<Text>("name", &R::name),
        Required<Enum<GroundControlPointKind>>("kind", &R::kind),
        Opt<Enum<GroundControlPointAxis>>("axis", &R::axis),
        Opt<F64>("lat", &R::lat),
        Opt<F64>("lon", &R::lon),
        Opt<F64>("alt", &R::alt),
        Opt<F64>("stdEast", &R::std_east),
        Opt<F64>("stdNorth", &R::std_north),
        Opt<F64>("stdUp", &R::std_up),
        Opt<F64>("sourceX", &R::source_x),
        Opt<F64>("sourceY", &R::source_y),
        Opt<F64>("sourceZ", &R::source_z),
        Required<List<Record<GroundControlPointObservation>>>("observationList",
                                                              &R::observation_list),
        Required<Enum<GroundControlPointStatus>>("status", &R::status),
        Required<Text>("colorHex", &R::color_hex),
    };
    return rows;
  }
};

// epsgCode and heightReference may be null, but both keep their places in the array form, which
// has four elements. mode is plain text and not an enum, so this table does not restrict its
// values.
template <>
struct RecordFields<GcpOriginalCrs> {
  static constexpr std::string_view kName = "GcpOriginalCrs";
  static const auto& Rows() {
    using R = GcpOriginalCrs;
    // HeightReference has no field table. Its nested value goes through the hand-written methods
    // at the end of this file, so its errors come from there.
    static const auto rows = std::tuple{
        Required<Text>("mode", &R::mode),
        Opt<U32>("epsgCode", &R::epsg_code),
        Required<Text>("label", &R::label),
        Opt<Record<HeightReference>>("heightReference", &R::height_reference),
    };
    return rows;
  }
};

// Every row is required, including the angles and reprojection values, so a report row for a point
// that has no result must still carry numbers. status is free text here, unlike the enum in
// GroundControlPoint.
template <>
struct RecordFields<GcpTriangulationReportRow> {
  static constexpr std::string_view kName = "GcpTriangulationReportRow";
  static const auto& Rows() {
    using R = GcpTriangulationReportRow;
    static const auto rows = std::tuple{
        Required<Text>("gcpId", &R::gcp_id),
        Required<U32>("numObs", &R::num_obs),
        Required<F64>("maxAngleDeg", &R::max_angle_deg),
        Required<F64>("minAngleDeg", &R::min_angle_deg),
        Required<F64>("meanAngleDeg", &R::mean_angle_deg),
        Required<F64>("xRecon", &R::x_recon),
        Required<F64>("yRecon", &R::y_recon),
        Required<F64>("zRecon", &R::z_recon),
        Required<F64>("reprojRmsePx", &R::reproj_rmse_px),
        Required<F64>("reprojMaxPx", &R::reproj_max_px),
        Required<U32>("numValid", &R::num_valid),
        Required<Text>("status", &R::status),
    };
    return rows;
  }
};

// role and inSample may be missing from an object, in which case they fall back to defaults.
template <>
struct RecordFields<GcpErrorReportRow> {
  static constexpr std::string_view kName = "GcpErrorReportRow";
  static const auto& Rows() {
    using R = GcpErrorReportRow;
    // The two defaulted rows sit in second and third place with required rows after them, so an
    // array still needs all 12 elements. Moving them to the end would change the meaning of every
    // later position.
    static const auto rows = std::tuple{
        Required<Text>("gcpId", &R::gcp_id),
        Defaulted<Text>("role", &R::role),
        Defaulted<Bool>("inSample", &R::in_sample),
        Required<U32>("numObs", &R::num_obs),
        Required<F64>("eastErrorMeters", &R::east_error_meters),
        Required<F64>("northErrorMeters", &R::north_error_meters),
        Required<F64>("upErrorMeters", &R::up_error_meters),
        Required<F64>("totalErrorMeters", &R::total_error_meters),
        Required<F64>("triangulationAngleMaxDeg", &R::triangulation_angle_max_deg),
        Required<F64>("reprojRmsePx", &R::reproj_rmse_px),
        Required<F64>("reprojMaxPx", &R::reproj_max_px),
        Required<Text>("status", &R::status),
    };
    return rows;
  }
};

// One candidate image for a control point. The image is identified by name, as in
// GroundControlPointObservation.
template <>
struct RecordFields<GcpVisibilityEntry> {
  static constexpr std::string_view kName = "GcpVisibilityEntry";
  static const auto& Rows() {
    using R = GcpVisibilityEntry;
    static const auto rows = std::tuple{
        Required<Text>("imageName", &R::image_name),
        Required<F64>("predictedPixelX", &R::predicted_pixel_x),
        Required<F64>("predictedPixelY", &R::predicted_pixel_y),
        Required<F64>("depthM", &R::depth_m),
        Required<F64>("centrality", &R::centrality),
        Required<F64>("score", &R::score),
    };
    return rows;
  }
};

// The table keeps rankedImages in the order given and does not sort by score, so whoever fills the
// list must put it in rank order first.
template <>
struct RecordFields<GcpVisibility> {
  static constexpr std::string_view kName = "GcpVisibility";
  static const auto& Rows() {
    using R = GcpVisibility;
    static const auto rows = std::tuple{
        Required<Text>("gcpId", &R::gcp_id),
        Required<Array<F64, 3>>("enu", &R::enu),
        Required<List<Record<GcpVisibilityEntry>>>("rankedImages", &R::ranked_images),
    };
    return rows;
  }
};

// Gathers the control points with the results of the latest runs. Reports and visibility entries
// refer to a point through gcpId, and this table does not check that such a point exists in
// gcpList.
template <>
struct RecordFields<GroundControlInfo> {
  static constexpr std::string_view kName = "GroundControlInfo";
  static const auto& Rows() {
    using R = GroundControlInfo;
    // The first seven rows are required and the last six defaulted, so arrays of 7 to 13 elements
    // fit. Add new fields at the end as Defaulted rows; a required row there would reject every
    // shorter array. The report file paths use Text, not Path as in GeoreferenceInfo.
    static const auto rows = std::tuple{
        Required<List<Record<GroundControlPoint>>>("gcpList", &R::gcp_list),
        Required<List<Record<GcpTriangulationReportRow>>>("lastTriangulationReportList",
                                                          &R::last_triangulation_report_list),
        Required<List<Record<GcpErrorReportRow>>>("lastErrorReportList",
                                                  &R::last_error_report_list),
        Required<Text>("lastTriangulationReportFilePath", &R::last_triangulation_report_file_path),
        Required<Text>("lastErrorReportFilePath", &R::last_error_report_file_path),
        Required<F64>("lastSolveRmseMeters", &R::last_solve_rmse_meters),
        Required<F64>("lastSolveRmsePixels", &R::last_solve_rmse_pixels),
        Defaulted<List<Record<GcpVisibility>>>("visibilityList", &R::visibility_list),
        Defaulted<Text>("lastVisibilityReportFilePath", &R::last_visibility_report_file_path),
        Defaulted<Bool>("triangulationStale", &R::triangulation_stale),
        Defaulted<Bool>("visibilityStale", &R::visibility_stale),
        Defaulted<Bool>("errorEstimationStale", &R::error_estimation_stale),
        Defaulted<Optional<Record<GcpOriginalCrs>>>("originalCrs", &R::original_crs),
    };
    return rows;
  }
};

// All output paths are required, even for stages that have not run. The four flags at the top tell
// whether a stage is done, not the presence of a path.
template <>
struct RecordFields<GeoreferenceInfo> {
  static constexpr std::string_view kName = "GeoreferenceInfo";
  static const auto& Rows() {
    using R = GeoreferenceInfo;
    // groundControlInfo is defaulted, but the required estimatedGsdList follows it. An object may
    // omit it, while an array may leave off only the final georeferencedCameraIntrinsicList.
    static const auto rows = std::tuple{
        Required<Bool>("isGeoreferenced", &R::is_georeferenced),
        Required<Bool>("isDenseReconstructed", &R::is_dense_reconstructed),
        Required<Bool>("isMeshed", &R::is_meshed),
        Required<Bool>("isDecimated", &R::is_decimated),
        Required<Enum<GeoInformationOrigin>>("geoInformationOrigin", &R::geo_information_origin),
        Required<Array<F64, 3>>("enuGeoOrigin", &R::enu_geo_origin),
        Required<List<Record<GeoreferenceImagePose>>>("georeferencedImagePoseList",
                                                      &R::georeferenced_image_pose_list),
        Required<Path>("sparseReconstructionEnuPlyFilePath",
                       &R::sparse_reconstruction_enu_ply_file_path),
        Required<Path>("denseReconstructionEnuPlyFilePath",
                       &R::dense_reconstruction_enu_ply_file_path),
        Required<Path>("meshReconstructionEnuPlyFilePath",
                       &R::mesh_reconstruction_enu_ply_file_path),
        Required<Path>("meshTexturedEnuGlbFilePath", &R::mesh_textured_enu_glb_file_path),
        Required<Path>("meshTexturedEnuObjFilePath", &R::mesh_textured_enu_obj_file_path),
        Required<Path>("meshDecimatedStrongEnuGlbFilePath",
                       &R::mesh_decimated_strong_enu_glb_file_path),
        Required<Path>("meshDecimatedStrongEnuObjFilePath",
                       &R::mesh_decimated_strong_enu_obj_file_path),
        Required<Path>("meshDecimatedMediumEnuGlbFilePath",
                       &R::mesh_decimated_medium_enu_glb_file_path),
        Required<Path>("meshDecimatedMediumEnuObjFilePath",
                       &R::mesh_decimated_medium_enu_obj_file_path),
        Required<Path>("meshDecimatedLightEnuGlbFilePath",
                       &R::mesh_decimated_light_enu_glb_file_path),
        Required<Path>("meshDecimatedLightEnuObjFilePath",
                       &R::mesh_decimated_light_enu_obj_file_path),
        Required<Path>("georeferenceAnchorImagesDirPath",
                       &R::georeference_anchor_images_dir_path),
        Required<List<Text>>("georeferenceAnchorImagesFileNames",
                             &R::georeference_anchor_images_file_names),
        Required<Path>("sparseEnuDirPath", &R::sparse_enu_dir_path),
        Required<Path>("denseEnuDirPath", &R::dense_enu_dir_path),
        Required<Path>("meshEnuDirPath", &R::mesh_enu_dir_path),
        Defaulted<Record<GroundControlInfo>>("groundControlInfo", &R::ground_control_info),
        Required<List<Record<GsdEstimate>>>("estimatedGsdList", &R::estimated_gsd_list),
        Defaulted<List<Record<CameraIntrinsics>>>("georeferencedCameraIntrinsicList",
                                                  &R::georeferenced_camera_intrinsic_list),
    };
    return rows;
  }
};

// HeightReference is not listed because its methods are defined by hand below. CameraIntrinsics is
// instantiated in the camera source file, next to its table.
template struct JsonRecord<GeoreferenceImagePose>;
template struct JsonRecord<GsdEstimate>;
template struct JsonRecord<GeoidModel>;
template struct JsonRecord<GroundControlPointObservation>;
template struct JsonRecord<GroundControlPoint>;
template struct JsonRecord<GcpOriginalCrs>;
template struct JsonRecord<GcpTriangulationReportRow>;
template struct JsonRecord<GcpErrorReportRow>;
template struct JsonRecord<GcpVisibilityEntry>;
template struct JsonRecord<GcpVisibility>;
template struct JsonRecord<GroundControlInfo>;
template struct JsonRecord<GeoreferenceInfo>;

// ---------------------------------------------------------------------------
// HeightReference.

namespace {

// Indexed by the numeric value of HeightReference::Kind when writing, while reading treats entry 0
// as the default-constructed reference and entry 1 as kGeoid. The order must match the
// enumerators, or written files would read back as the other kind.
constexpr std::array<std::string_view, 2> kHeightKinds = {"ellipsoidal", "geoid"};
constexpr std::string_view kHeightExpected = "internally tagged enum HeightReference";

// One body serves both the ordered and the sorted JSON type. The result is the object form,
// {"kind": "ellipsoidal"} or {"kind": "geoid", "model": {...}}, even if the value was read from an
// array.
template <typename J>
WriteResult WriteHeightReference(const HeightReference& reference, J& out) {
  // Replaces whatever out held before, so no keys of an earlier value survive.
  out = J::object();
  out["kind"] = std::string(kHeightKinds[static_cast<std::size_t>(reference.kind)]);
  // Only a geoid reference has a payload. For the other kind, any content of reference.model is
  // left out of the output.
  if (reference.kind != HeightReference::Kind::kGeoid) return {};
  J model;
  // On failure out already holds kind but no model, so callers must check the result before they
  // use the tree.
  if (auto written = reference.model.write_json(model); !written) return written;
  out["model"] = std::move(model);
  return {};
}

}  // namespace

// Accepts an object with kind and model, or an array with the tag first: ["geoid", {...}] equals
// {"kind": "geoid", "model": {...}}. The tag is found first, then the variant is chosen, and the
// model is read last. Errors come back as the unexpected value, and no partly filled reference is
// returned.
JsonResult<HeightReference> HeightReference::from_json_value(const nlohmann::json& value) {
  // Both pointers refer to elements inside value, so nothing is copied while the shape of the
  // input is checked.
  const nlohmann::json* tag = nullptr;
  const nlohmann::json* model = nullptr;
  if (value.is_object()) {
    if (auto found = value.find("kind"); found != value.end()) tag = &*found;
    if (auto found = value.find("model"); found != value.end()) model = &*found;
    // model may still be null here, since it is needed only for geoid. After these branches tag is
    // never null, which the code below relies on.
    if (tag == nullptr) return std::unexpected(MissingField("kind"));
  } else if (value.is_array()) {
    if (value.empty()) return std::unexpected(InvalidLength(0, "tag"));
    tag = &value[0];
    if (value.size() > 1) model = &value[1];
  } else {
    return std::unexpected(InvalidType(value, kHeightExpected));
  }
  // get_ref throws on a type mismatch, so a tag such as 3 has to be turned into an error result
  // first.
  if (!tag->is_string()) return std::unexpected(InvalidType(*tag, "variant identifier"));
  const std::string& name = tag->get_ref<const std::string&>();
  HeightReference reference;
  // A default-constructed reference stands for ellipsoidal, so its default kind must stay that
  // way. The return comes before any look at the model: a model key or further array elements are
  // ignored for this kind.
  if (name == kHeightKinds[0]) return reference;
  if (name != kHeightKinds[1]) return std::unexpected(UnknownVariant(name, kHeightKinds));
  // The same omission is reported in the terms of the input form: ["geoid"] has zero elements
  // after the tag, while {"kind": "geoid"} lacks a named field.
  if (model == nullptr) {
    if (value.is_array()) {
      return std::unexpected(
          InvalidLength(0, "struct variant HeightReference::Geoid with 1 element"));
    }
    return std::unexpected(MissingField("model"));
  }
  // The tag is not counted as an element of the variant. ["geoid", {...}, 1] has size 3 and is
  // reported with length 2. The check runs before the model is read, so a wrong length is reported
  // even if the model is bad as well.
  if (value.is_array() && value.size() > 2) {
    return std::unexpected(InvalidLength(value.size() - 1, "fewer elements in array"));
  }
  auto read = GeoidModel::from_json_value(*model);
  if (!read) return std::unexpected(std::move(read.error()));
  // Set only after the model was read, so kGeoid always comes with a model that passed
  // GeoidModel's reader.
  reference.kind = Kind::kGeoid;
  reference.model = std::move(*read);
  return reference;
}

// Keys keep their insertion order in this tree, which puts kind before model.
WriteResult HeightReference::write_json(nlohmann::ordered_json& out) const {
  return WriteHeightReference(*this, out);
}

// This tree sorts its keys, but kind precedes model alphabetically too, so both overloads give the
// same order at this level.
WriteResult HeightReference::write_json(nlohmann::json& out) const {
  return WriteHeightReference(*this, out);
}

JsonResult<std::string> HeightReference::to_json() const {
  // The ordered type keeps the printed keys in the order in which they were written, including
  // those inside the model. If writing fails, the partial tree is dropped and only the error is
  // returned.
  nlohmann::ordered_json tree;
  if (auto written = write_json(tree); !written) return std::unexpected(written.error());
  return PrintJson(tree);
}

// Returns the sorted type, which from_json_value takes, so the result can be read back directly.
JsonResult<nlohmann::json> HeightReference::to_json_value() const {
  nlohmann::json tree;
  if (auto written = write_json(tree); !written) return std::unexpected(written.error());
  return tree;
}

}  // namespace corvane::common
