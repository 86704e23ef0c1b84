/*
 * Applies an edit to one camera of a chunk. The command body unpacks the arguments, moves the
 * chunk into update_chunk_camera and sends back either the edited chunk or an error record as an
 * event. Inside, the priors are turned into a rung, a model and a parameter vector, which are then
 * read back by name into the images that carry the camera's id. The start time comes second: it is
 * stored on the camera, the images are re-timed from it, and the whole list is sorted. A failure
 * at either step drops the working copy, so a half-applied edit does not get out.
 */
#include "src/add_chunk/update_camera_command.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "src/add_chunk/camera_grouping.h"
#include "src/common/chunk_helpers.h"
#include "src/common/log.h"

namespace corvane::add_chunk::update_camera_command {
namespace {

using common::CameraFamily;
using common::CameraModel;
using common::CameraPriorRung;
using common::FrontendErrorMessage;
constexpr std::string_view kTarget = kUpdateCameraTarget;
// Shape values no further apart than this count as equal, so small rounding differences in a value
// such as -1/3 do not turn the default shape into an edited one.
constexpr double kShapeTolerance = 1e-12;

// Filled once during static initialization. It supplies the missing shape values and is also what
// an edited shape is measured against.
const common::ScaramuzzaShape kDefaultShape = camera_grouping::default_fisheye_shape();

// The shape's six values in parameter order.
double* ShapeValue(common::ScaramuzzaShape& shape, std::size_t i) {
  // The index must be below 6. The order has to match the last six kScaramuzza parameters, because
  // update_chunk_camera reads them back through this function.
  double* values[] = {&shape.a2, &shape.a3, &shape.a4, &shape.c, &shape.d, &shape.e};
  return values[i];
}

// a2, a3, a4 and c are compared within the tolerance but d and e exactly, so a d of 1e-15 already
// makes the shape differ from the default.
bool IsDefaultShape(const common::ScaramuzzaShape& s) {
  return std::abs(s.a2 - kDefaultShape.a2) <= kShapeTolerance && std::abs(s.a3) <= kShapeTolerance &&
         std::abs(s.a4 - kDefaultShape.a4) <= kShapeTolerance &&
         std::abs(s.c - 1.0) <= kShapeTolerance && s.d == 0.0 && s.e == 0.0;
}

// The two flags mark the record as fatal and not a warning. Callers add the values for the message
// with with_param.
FrontendErrorMessage Failure(std::string_view code, std::string message) {
  return FrontendErrorMessage::New(common::ErrorContext::kEditCamera, true, false, code,
                                   std::move(message));
}

std::string TimeText(const std::optional<common::DateTime>& time) {
  return time ? time->ToRfc3339() : std::string("none");
}

double ValueOf(std::string_view name, double focal_length, double principal_x, double principal_y,
               const DistortionCoefficients& distortion, const FurtherValues& further) {
  if (name == "param.fx" || name == "param.fy" || name == "param.f") return focal_length;
  if (name == "param.cx") return principal_x;
  if (name == "param.cy") return principal_y;
  const struct {
    std::string_view name;
    // A reference into the caller's coefficients, used only during this call, so the table copies
    // no optionals.
    const std::optional<double>& value;
  } coefficients[] = {{"param.k1", distortion.k1}, {"param.k2", distortion.k2},
                      {"param.k3", distortion.k3}, {"param.k4", distortion.k4},
                      {"param.p1", distortion.p1}, {"param.p2", distortion.p2}};
  for (const auto& coefficient : coefficients) {
    if (name == coefficient.name) return coefficient.value.value_or(0.0);
  }
  const struct {
    std::string_view name;
    double value;
  } values[] = {{"param.a2", further.a2}, {"param.a3", further.a3}, {"param.a4", further.a4},
                {"param.c", further.c},   {"param.d", further.d},   {"param.e", further.e}};
  for (const auto& value : values) {
    if (name == value.name) return value.value;
  }
  return 0.0;  // "param.k5", "param.k6" and every unknown name
}

}  // namespace

std::vector<double> parameter_values(const std::vector<std::string>& names, double focal_length,
                                     double principal_x, double principal_y,
                                     const DistortionCoefficients& distortion,
                                     const FurtherValues& further) {
  std::vector<double> result;
  result.reserve(names.size());
  for (const std::string& name : names) {
    result.push_back(ValueOf(name, focal_length, principal_x, principal_y, distortion, further));
  }
  return result;
}

// Settles the rung first, because the model of a frame camera and the choice of shape values both
// depend on it. The model's key list then decides which values go into params and in what order.
PriorCamera priors_to_camera(CameraFamily family, std::uint32_t width, std::uint32_t height,
                             const common::CameraPriorInput& p) {
  const double w = width, h = height;
  // A missing, zero or negative fx, and also NaN, fails this test and leads to rung kC0.
  const bool focal = p.fx && *p.fx > 0.0;
  // Presence counts here, not the value: a given d of 0 still makes this true.
  const bool shape_given = p.a2 || p.a3 || p.a4 || p.c || p.d || p.e;
  common::ScaramuzzaShape shape = kDefaultShape;
  const std::optional<double>* given[] = {&p.a2, &p.a3, &p.a4, &p.c, &p.d, &p.e};
  // Each given value replaces the default one, so a prior with just a2 = -0.3 keeps the default
  // a3, a4, c, d and e.
  for (std::size_t i = 0; i < 6; ++i) *ShapeValue(shape, i) = given[i]->value_or(*ShapeValue(shape, i));
  PriorCamera camera;
  if (!focal) {
    camera.rung = CameraPriorRung::kC0;
  } else if (family == CameraFamily::kFrame) {
    // All five coefficients must be present, though they may be 0. k4 matters only on top of them:
    // fx, k1 and k4 alone stay at kC1, where k4 does not reach the parameters.
    const bool brown = p.k1 && p.k2 && p.k3 && p.p1 && p.p2;
    camera.rung = brown ? (p.k4 ? CameraPriorRung::kC3 : CameraPriorRung::kC2) : CameraPriorRung::kC1;
  } else if (family == CameraFamily::kFisheye) {
    // d and e do not raise the rung.
    const bool shaped = shape_given && (std::abs(shape.a2 - kDefaultShape.a2) > kShapeTolerance ||
                                        std::abs(shape.a3 - kDefaultShape.a3) > kShapeTolerance ||
                                        std::abs(shape.a4 - kDefaultShape.a4) > kShapeTolerance ||
                                        std::abs(shape.c - kDefaultShape.c) > kShapeTolerance);
    camera.rung = shaped ? CameraPriorRung::kC2 : CameraPriorRung::kC1;
  } else {
    camera.rung = CameraPriorRung::kC0;
  }
  // A sphere's parameters come from the image size alone, whatever the priors say: 4000 x 3000
  // gives {1, 2000, 1500}.
  if (family == CameraFamily::kSphere) {
    camera.model = CameraModel::kSphereCamera;
    camera.params = {1.0, w / 2.0, h / 2.0};
    return camera;
  }
  if (family == CameraFamily::kFisheye) {
    camera.model = CameraModel::kScaramuzza;
  } else {
    switch (camera.rung) {
      case CameraPriorRung::kC0: camera.model = CameraModel::kSimplePinhole; break;
      case CameraPriorRung::kC1:
        // At kC1 the first missing radial coefficient ends the chain. With k1 and k3 but no k2 the
        // model is kSimpleRadial and k3 is dropped; a k1 of 0 is present and still selects
        // kSimpleRadial.
        camera.model = !p.k1   ? CameraModel::kSimplePinhole
                       : !p.k2 ? CameraModel::kSimpleRadial
                       : !p.k3 ? CameraModel::kRadial
                               : CameraModel::kRadialExtended;
        break;
      case CameraPriorRung::kC2: camera.model = CameraModel::kFrameBrown; break;
      case CameraPriorRung::kC3: camera.model = CameraModel::kFrameBrownFull; break;
    }
  }
  // Without a usable focal length the given shape is ignored. At kC1 it is still used, which is
  // how a lone d of 0.1 reaches the parameters although it does not raise the rung.
  const common::ScaramuzzaShape& values =
      shape_given && camera.rung != CameraPriorRung::kC0 ? shape : kDefaultShape;
  // Missing values fall back to the image size: for 4000 x 3000 the focal length becomes 2000 and
  // the principal point (2000, 1500).
  const auto keys = common::camera_parameter_keys(camera.model);
  camera.params = parameter_values(std::vector<std::string>(keys.begin(), keys.end()),
                                   focal ? *p.fx : w / 2.0, p.cx.value_or(w / 2.0),
                                   p.cy.value_or(h / 2.0), {p.k1, p.k2, p.k3, p.k4, p.p1, p.p2},
                                   {values.a2, values.a3, values.a4, values.c, values.d, values.e});
  return camera;
}

// The chunk is taken by value, so the early returns below can leave it partly edited without harm
// to the caller's data.
std::expected<common::ProjectChunk, FrontendErrorMessage> update_chunk_camera(
    common::ProjectChunk chunk, std::uint32_t camera_id,
    const std::optional<common::CameraPriorInput>& priors, bool update_manual_timestamp,
    const std::optional<std::string>& manual_timestamp) {
  // Checked before the camera is looked up, so a reconstructed chunk gives 710EC even for an
  // unknown camera id.
  if (chunk.reconstruction_info.is_reconstructed) {
    return std::unexpected(Failure(
        "710EC", "This segment has already been reconstructed, so its cameras can no longer be "
                 "edited. Reset the reconstruction first."));
  }
  auto found = std::find_if(chunk.camera_list.begin(), chunk.camera_list.end(),
                            [camera_id](const common::ChunkCamera& c) { return c.camera_id == camera_id; });
  if (found == chunk.camera_list.end()) {
    return std::unexpected(
        Failure("715EC", fmt::format("Camera {} is not part of this segment.", camera_id))
            .with_param("camera", std::to_string(camera_id)));
  }
  common::ChunkCamera& camera = *found;
  if (priors) {
    // This refuses only the priors; a sphere camera with a video frame rate can still have its
    // start time changed.
    if (camera.family == CameraFamily::kSphere) {
      return std::unexpected(Failure("720EC",
                                     "A 360° camera's intrinsics are fixed by its projection model "
                                     "and cannot be edited."));
    }
    PriorCamera edited = priors_to_camera(camera.family, camera.width, camera.height, *priors);
    // Logged before params is moved into the camera below.
    log::Info(kTarget, "Camera {} priors edited: model {} rung {} params [{}]", camera.camera_id,
              common::camera_model_entry(edited.model).engine_name, common::enum_name(edited.rung),
              fmt::join(edited.params, ", "));
    camera.model = edited.model;
    camera.prior_rung = edited.rung;
    camera.params = std::move(edited.params);
    common::CameraIntrinsics intrinsics;
    intrinsics.model = camera.model;
    intrinsics.params = camera.params;
    // Reads the new parameters by name, giving 0 for those the model lacks; kFrameBrown has no k4,
    // for example, so its images get 0 there.
    auto value = [&intrinsics](std::string_view key) {
      return common::camera_model_has_parameter(intrinsics, key).value_or(0.0);
    };
    std::optional<common::ScaramuzzaShape> shape;
    // Nine parameters are the focal length, the two principal point values and six shape values,
    // so the shape starts at index 3.
    if (camera.model == CameraModel::kScaramuzza && camera.params.size() == 9) {
      const auto& v = camera.params;
      common::ScaramuzzaShape read;
      for (std::size_t i = 0; i < 6; ++i) *ShapeValue(read, i) = v[3 + i];
      // The shape stays empty when it equals the default, and assigning the empty value below also
      // clears one left by an earlier edit.
      if (!IsDefaultShape(read)) shape = read;
    }
    for (common::ImageExtractedInformation& image : chunk.image_extracted_information_list) {
      if (image.camera_id != camera.camera_id) continue;
      image.prior_focal_length = {value("param.fx"), value("param.fy")};
      image.prior_optical_center = {value("param.cx"), value("param.cy")};
      image.prior_radial_distortion = {value("param.k1"), value("param.k2"), value("param.k3"),
                                       value("param.k4")};
      image.prior_tangential_distortion = {value("param.p1"), value("param.p2")};
      image.prior_fisheye_shape = shape;
    }
  }
  // The flag tells "leave the start time alone" from "clear it": with the flag set, a missing
  // timestamp removes the override.
  if (update_manual_timestamp) {
    if (!camera.video_frame_rate) {
      return std::unexpected(
          Failure("725EC", "Only cameras imported from a video have a start time to correct."));
    }
    if (!manual_timestamp) {
      camera.manual_timestamp_override.reset();
    } else {
      auto parsed = common::DateTime::ParseRfc3339(*manual_timestamp);
      if (!parsed) {
        return std::unexpected(
            Failure("730EC", "Invalid timestamp format. Expected ISO 8601 (e.g. "
                             "2024-01-15T10:30:00Z). Error: " +
                                 parsed.error())
                .with_param("detail", parsed.error()));
      }
      camera.manual_timestamp_override = *parsed;
    }
    // The override wins over the container's time. It has to be stored on the camera before this
    // point, because the loop below computes the times from the camera.
    const std::optional<common::DateTime>& start = camera.manual_timestamp_override
                                                       ? camera.manual_timestamp_override
                                                       : camera.video_creation_timestamp;
    log::Info(kTarget, "Camera {} start time set to {} (container claimed {}); re-timing {} frame(s)",
              camera.camera_id, TimeText(start), TimeText(camera.video_creation_timestamp),
              camera.image_count);
    std::size_t retimed = 0, untimed = 0, failed = 0;
    for (common::ImageExtractedInformation& image : chunk.image_extracted_information_list) {
      if (image.camera_id != camera.camera_id) continue;
      if (auto time = common::add_milliseconds(camera, image.frame_number)) {
        image.timestamp = time;
        ++retimed;
      } else if (!start) {
        image.timestamp.reset();
        ++untimed;
      } else {
        // A start time exists but no time could be computed from it, so the image keeps the
        // timestamp it had.
        ++failed;
      }
    }
    if (failed > 0) {
      log::Warn(kTarget, "{} frame(s) of camera {} could not be re-timed and keep their previous timestamp",
                failed, camera.camera_id);
    }
    if (untimed > 0) {
      log::Info(kTarget, "{} frame(s) of camera {} are untimed again: it has no start time", untimed,
                camera.camera_id);
    }
    log::Info(kTarget, "Re-timed {} frame(s) of camera {}", retimed, camera.camera_id);
    // The whole list is sorted, since a new start time can move this camera's frames past those of
    // other cameras.
    camera_grouping::sort_images(chunk.image_extracted_information_list);
  }
  return chunk;
}

void update_chunk_camera_command(const common::AppHandleRef& app,
                                 ::platform::webview::Call& call, command::DecodedArgs& args) {
  auto updated = update_chunk_camera(std::move(args.get<common::ProjectChunk>("projectChunk")),
                                     args.get<std::uint32_t>("cameraId"),
                                     args.get_optional<common::CameraPriorInput>("priors"),
                                     args.get<bool>("updateManualTimestamp"),
                                     args.get_optional<std::string>("manualTimestamp"));
  if (!updated) {
    common::emit_frontend_error(*app, kErrorEvent, std::move(updated.error()));
  } else {
    auto json = updated->to_json();
    // A chunk that cannot be turned into JSON takes the same path as a failed send: it is logged
    // and no error event goes out.
    auto sent = json ? app->Emit(kResultEvent, *json) : std::unexpected(json.error());
    if (!sent) log::Error(kTarget, "Failed to emit the updated segment: {}", sent.error());
  }
  // The call is answered with null after success and failure alike; the outcome travels in the
  // events.
  command::answer_null(call, {});
}

}  // namespace corvane::add_chunk::update_camera_command
