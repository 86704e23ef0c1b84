// Field tables of the camera records: solved intrinsics, chunk cameras,
// image metadata and the camera priors.
#include "src/common/json_fields.h"
#include "src/common/project_chunk.h"

namespace corvane::common {

using namespace fields;

// Nothing in this table compares the length of params with the model or checks width and height
// for zero. Each row is handled by itself, so code that indexes params must make sure the list is
// long enough for the model.
template <>
struct RecordFields<CameraIntrinsics> {
  static constexpr std::string_view kName = "CameraIntrinsics";
  // The return type is deduced, so the body must be visible wherever Rows() is called. That ties
  // the code that walks the table to this source file.
  static const auto& Rows() {
    using R = CameraIntrinsics;
    // The table is a function-local static: it is built once, on the first call, and the returned
    // reference stays valid afterwards. Without static the reference would dangle.
    static const auto rows = std::tuple{
        Required<U32>("cameraId", &R::camera_id),
        Required<Enum<CameraModel>>("model", &R::model),
        Required<U32>("width", &R::width),
        Required<U32>("height", &R::height),
        Required<List<F64>>("params", &R::params),
    };
    return rows;
  }
};

// Emits the JsonRecord members here, where the table is visible. The georeference and
// reconstruction tables nest Record<CameraIntrinsics> without seeing these rows, so they depend on
// this instantiation. It must come after the specialization above.
template struct JsonRecord<CameraIntrinsics>;

// All six values are required, so a shape is either complete or rejected. A record that may lack a
// shape makes the whole object optional, as priorFisheyeShape does below.
template <>
struct RecordFields<ScaramuzzaShape> {
  static constexpr std::string_view kName = "ScaramuzzaShape";
  static const auto& Rows() {
    using R = ScaramuzzaShape;
    static const auto rows = std::tuple{
        Required<F64>("a2", &R::a2), Required<F64>("a3", &R::a3), Required<F64>("a4", &R::a4),
        Required<F64>("c", &R::c),   Required<F64>("d", &R::d),   Required<F64>("e", &R::e),
    };
    return rows;
  }
};

// Every value is optional on its own, so a prior may give fx and nothing else. The array form
// still needs all 15 positions, with null standing for a value that is not given.
template <>
struct RecordFields<CameraPriorInput> {
  static constexpr std::string_view kName = "CameraPriorInput";
  static const auto& Rows() {
    using R = CameraPriorInput;
    static const auto rows = std::tuple{
        Opt<F64>("fx", &R::fx), Opt<F64>("cx", &R::cx), Opt<F64>("cy", &R::cy),
        Opt<F64>("k1", &R::k1), Opt<F64>("k2", &R::k2), Opt<F64>("k3", &R::k3),
        Opt<F64>("k4", &R::k4), Opt<F64>("p1", &R::p1), Opt<F64>("p2", &R::p2),
        Opt<F64>("a2", &R::a2), Opt<F64>("a3", &R::a3), Opt<F64>("a4", &R::a4),
        Opt<F64>("c", &R::c),   Opt<F64>("d", &R::d),   Opt<F64>("e", &R::e),
    };
    return rows;
  }
};

// Has the first nine rows of CameraPriorInput in the same order, without the six shape values that
// follow there. Keep the shared keys spelled alike in both tables.
template <>
struct RecordFields<UserIntrinsicPriors> {
  static constexpr std::string_view kName = "UserIntrinsicPriors";
  static const auto& Rows() {
    using R = UserIntrinsicPriors;
    static const auto rows = std::tuple{
        Opt<F64>("fx", &R::fx), Opt<F64>("cx", &R::cx), Opt<F64>("cy", &R::cy),
        Opt<F64>("k1", &R::k1), Opt<F64>("k2", &R::k2), Opt<F64>("k3", &R::k3),
        Opt<F64>("k4", &R::k4), Opt<F64>("p1", &R::p1), Opt<F64>("p2", &R::p2),
    };
    return rows;
  }
};

// An optional text that the array form may also leave off its end.
using TrailingText = Optional<Text>;

// Camera, lens and drone texts are optional, while cameraMakeModel must be present even when
// cameraMake and cameraModelName are also given.
template <>
struct RecordFields<ChunkCamera> {
  static constexpr std::string_view kName = "ChunkCamera";
  static const auto& Rows() {
    using R = ChunkCamera;
    // The last row, imageCount, is required, so the array form needs all 21 elements. The
    // Defaulted rows in the middle therefore cannot be dropped from an array: one that stopped
    // before cameraMake would also lack width, height and params. Their leniency matters for
    // objects that lack the key.
    static const auto rows = std::tuple{
        Required<U32>("cameraId", &R::camera_id),
        Required<Text>("cameraName", &R::camera_name),
        Required<Enum<CameraFamily>>("family", &R::family),
        Required<Enum<CameraPriorRung>>("priorRung", &R::prior_rung),
        Required<Enum<CameraModel>>("model", &R::model),
        Required<Text>("cameraMakeModel", &R::camera_make_model),
        Defaulted<TrailingText>("cameraMake", &R::camera_make),
        Defaulted<TrailingText>("cameraModelName", &R::camera_model_name),
        Opt<Text>("cameraSerialNumber", &R::camera_serial_number),
        Opt<Text>("lensModel", &R::lens_model),
        Opt<Text>("lensSerialNumber", &R::lens_serial_number),
        Defaulted<TrailingText>("droneModel", &R::drone_model),
        Defaulted<TrailingText>("droneSerialNumber", &R::drone_serial_number),
        Required<U32>("width", &R::width),
        Required<U32>("height", &R::height),
        Required<List<F64>>("params", &R::params),
        Opt<Path>("sourceVideoPath", &R::source_video_path),
        Opt<DateTimeText>("videoCreationTimestamp", &R::video_creation_timestamp),
        Opt<F64>("videoFrameRate", &R::video_frame_rate),
        Opt<DateTimeText>("manualTimestampOverride", &R::manual_timestamp_override),
        Required<U64>("imageCount", &R::image_count),
    };
    return rows;
  }
};

// The geo prior numbers are required even when hasGeoPrior or hasGeoPriorAccuracy is false. A
// reader must test the flag before using them, because their presence alone says nothing.
template <>
struct RecordFields<ImageExtractedInformation> {
  static constexpr std::string_view kName = "ImageExtractedInformation";
  static const auto& Rows() {
    using R = ImageExtractedInformation;
    // Required rows end with cameraMakeModel, the 23rd of 30, so an array may stop there and leave
    // off the seven texts after it. New fields belong at the end as Defaulted rows, which keeps
    // shorter arrays readable. cameraSerialNumber and the lens texts are Defaulted here but Opt in
    // ChunkCamera, so the rows are not interchangeable.
    static const auto rows = std::tuple{
        Required<Path>("path", &R::path),
        Required<Text>("imageName", &R::image_name),
        Required<U32>("cameraId", &R::camera_id),
        Required<U32>("imageWidth", &R::image_width),
        Required<U32>("imageHeight", &R::image_height),
        Opt<DateTimeText>("timestamp", &R::timestamp),
        Required<U64>("frameNumber", &R::frame_number),
        Required<Bool>("hasGeoPrior", &R::has_geo_prior),
        Required<F64>("priorLat", &R::prior_lat),
        Required<F64>("priorLon", &R::prior_lon),
        Required<F64>("priorAlt", &R::prior_alt),
        Required<Bool>("hasGeoPriorAccuracy", &R::has_geo_prior_accuracy),
        Required<F64>("accuracyHorizontalMeters", &R::accuracy_horizontal_meters),
        Required<F64>("accuracyVerticalMeters", &R::accuracy_vertical_meters),
        Required<F64>("iso", &R::iso),
        Required<F64>("aperture", &R::aperture),
        Required<F64>("shutterSpeed", &R::shutter_speed),
        Required<Tuple<F64, 2>>("priorFocalLength", &R::prior_focal_length),
        Required<Tuple<F64, 2>>("priorOpticalCenter", &R::prior_optical_center),
        Required<Tuple<F64, 4>>("priorRadialDistortion", &R::prior_radial_distortion),
        Required<Tuple<F64, 2>>("priorTangentialDistortion", &R::prior_tangential_distortion),
        Defaulted<Optional<Record<ScaramuzzaShape>>>("priorFisheyeShape",
                                                      &R::prior_fisheye_shape),
        Required<Text>("cameraMakeModel", &R::camera_make_model),
        Defaulted<TrailingText>("cameraMake", &R::camera_make),
        Defaulted<TrailingText>("cameraModelName", &R::camera_model_name),
        Defaulted<TrailingText>("cameraSerialNumber", &R::camera_serial_number),
        Defaulted<TrailingText>("lensModel", &R::lens_model),
        Defaulted<TrailingText>("lensSerialNumber", &R::lens_serial_number),
        Defaulted<TrailingText>("droneModel", &R::drone_model),
        Defaulted<TrailingText>("droneSerialNumber", &R::drone_serial_number),
    };
    return rows;
  }
};

// These follow all the tables because a specialization must be declared before anything
// instantiates the template for that type. A new record needs both its table and a line here.
template struct JsonRecord<ScaramuzzaShape>;
template struct JsonRecord<CameraPriorInput>;
template struct JsonRecord<UserIntrinsicPriors>;
template struct JsonRecord<ChunkCamera>;
template struct JsonRecord<ImageExtractedInformation>;

}  // namespace corvane::common
