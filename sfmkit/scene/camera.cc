/*
 * Builds cameras and reads, writes and rescales their intrinsics without assuming where a model
 * keeps its parameters. Each accessor asks the model for the indices of its focal lengths or
 * principal point and uses them to address params. Size checks on those index lists reject models
 * that do not fit the call, and params.at throws if the vector is too short for the model. Both
 * Rescale overloads derive one factor per axis and pass them to RescaleParams, which keeps the
 * parameters in step with the image size.
 */
#include "sfmkit/scene/camera.h"

#include <cmath>
#include <numbers>

#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

constexpr const char* kFocalCountError =
    "Camera model must either have 1 or 2 focal length parameters.";

}  // namespace

Camera Camera::CreateFromModelId(camera_t camera_id, CameraModelId model_id,
                                 double focal_length, uint64_t width, uint64_t height) {
  // Rejects an unknown model before its parameters are initialised. Fields not set below, such as
  // the prior ones, keep their defaults.
  THROW_CHECK(ExistsCameraModelWithId(model_id));
  Camera camera;
  camera.camera_id = camera_id;
  camera.model_id = model_id;
  camera.width = width;
  camera.height = height;
  camera.params = CameraModelInitializeParams(model_id, focal_length, width, height);
  return camera;
}

Camera Camera::CreateFromModelName(camera_t camera_id, const std::string& model_name,
                                   double focal_length, uint64_t width, uint64_t height) {
  return CreateFromModelId(camera_id, CameraModelNameToId(model_name), focal_length, width,
                           height);
}

// Half the image height subtends half the angle, so f = height / (2 * tan(fov / 2)). A height of
// 1000 at 90 degrees gives 1000 / (2 * 1) = 500. The angle must lie strictly between 0 and 180
// degrees for a positive, finite focal length.
Camera Camera::CreateFromFieldOfView(uint64_t width, uint64_t height, double fov_degrees) {
  const double half_fov = 0.5 * fov_degrees * std::numbers::pi / 180.0;
  const double focal_length = static_cast<double>(height) / (2.0 * std::tan(half_fov));
  return CreateFromModelId(0, CameraModelId::kSimplePinhole, focal_length, width, height);
}

double Camera::FocalLength() const {
  const std::span<const size_t> idxs = FocalLengthIdxs();
  THROW_CHECK_EQ(idxs.size(), 1);
  return params.at(idxs[0]);
}

// front() here and back() in FocalLengthY pick the same entry when the model has one focal length,
// so reading works for both kinds of model.
double Camera::FocalLengthX() const { return params.at(FocalLengthIdxs().front()); }

double Camera::FocalLengthY() const { return params.at(FocalLengthIdxs().back()); }

void Camera::SetFocalLength(double f) {
  const std::span<const size_t> idxs = FocalLengthIdxs();
  THROW_CHECK_EQ(idxs.size(), 1);
  params.at(idxs[0]) = f;
}

// Stricter than the getter: with a single shared focal length, setting x would also change y, so
// such models are refused.
void Camera::SetFocalLengthX(double fx) {
  const std::span<const size_t> idxs = FocalLengthIdxs();
  THROW_CHECK_EQ(idxs.size(), 2);
  params.at(idxs[0]) = fx;
}

void Camera::SetFocalLengthY(double fy) {
  const std::span<const size_t> idxs = FocalLengthIdxs();
  THROW_CHECK_EQ(idxs.size(), 2);
  params.at(idxs[1]) = fy;
}

double Camera::MeanFocalLength() const {
  const std::span<const size_t> idxs = FocalLengthIdxs();
  double sum = 0;
  for (const size_t idx : idxs) sum += params.at(idx);
  return sum / static_cast<double>(idxs.size());
}

double Camera::PrincipalPointX() const {
  const std::span<const size_t> idxs = PrincipalPointIdxs();
  THROW_CHECK_EQ(idxs.size(), 2);
  return params.at(idxs[0]);
}

double Camera::PrincipalPointY() const {
  const std::span<const size_t> idxs = PrincipalPointIdxs();
  THROW_CHECK_EQ(idxs.size(), 2);
  return params.at(idxs[1]);
}

void Camera::SetPrincipalPointX(double cx) {
  const std::span<const size_t> idxs = PrincipalPointIdxs();
  THROW_CHECK_EQ(idxs.size(), 2);
  params.at(idxs[0]) = cx;
}

void Camera::SetPrincipalPointY(double cy) {
  const std::span<const size_t> idxs = PrincipalPointIdxs();
  THROW_CHECK_EQ(idxs.size(), 2);
  params.at(idxs[1]) = cy;
}

Eigen::Matrix3d Camera::CalibrationMatrix() const {
  // Starting from the identity leaves the skew at zero and the bottom-right entry at 1.
  Eigen::Matrix3d K = Eigen::Matrix3d::Identity();
  const std::span<const size_t> idxs = FocalLengthIdxs();
  if (idxs.size() == 1) {
    K(0, 0) = params.at(idxs[0]);
    K(1, 1) = params.at(idxs[0]);
  } else if (idxs.size() == 2) {
    K(0, 0) = params.at(idxs[0]);
    K(1, 1) = params.at(idxs[1]);
  } else {
    THROW_ERROR() << kFocalCountError;
  }
  K(0, 2) = PrincipalPointX();
  K(1, 2) = PrincipalPointY();
  return K;
}

namespace {

void RescaleParams(Camera& camera, double scale_x, double scale_y) {
  camera.SetPrincipalPointX(scale_x * camera.PrincipalPointX());
  camera.SetPrincipalPointY(scale_y * camera.PrincipalPointY());
  const std::span<const size_t> idxs = camera.FocalLengthIdxs();
  if (idxs.size() == 1) {
    // A single focal length cannot follow two different factors, so it takes their mean: 0.5 and
    // 0.6 scale it by 0.55.
    camera.params.at(idxs[0]) *= (scale_x + scale_y) / 2.0;
  } else if (idxs.size() == 2) {
    camera.params.at(idxs[0]) *= scale_x;
    camera.params.at(idxs[1]) *= scale_y;
  } else {
    THROW_ERROR() << kFocalCountError;
  }
}

}  // namespace

void Camera::Rescale(double scale) {
  THROW_CHECK_GT(scale, 0.0);
  const double old_width = static_cast<double>(width);
  const double old_height = static_cast<double>(height);
  const uint64_t new_width = static_cast<uint64_t>(std::round(scale * old_width));
  const uint64_t new_height = static_cast<uint64_t>(std::round(scale * old_height));
  // The factors come from the rounded size, not from scale, so the parameters match the real pixel
  // grid. Scaling width 101 by 0.5 gives 51, so scale_x is 51 / 101, and a principal point at 50.5
  // moves to 25.5, still the centre. The old size must be nonzero.
  const double scale_x = static_cast<double>(new_width) / old_width;
  const double scale_y = static_cast<double>(new_height) / old_height;
  width = new_width;
  height = new_height;
  RescaleParams(*this, scale_x, scale_y);
}

void Camera::Rescale(uint64_t new_width, uint64_t new_height) {
  // The ratios must be taken before width and height are overwritten, or both would be 1.
  // Converting to double first avoids integer division.
  const double scale_x = static_cast<double>(new_width) / static_cast<double>(width);
  const double scale_y = static_cast<double>(new_height) / static_cast<double>(height);
  width = new_width;
  height = new_height;
  RescaleParams(*this, scale_x, scale_y);
}

}  // namespace sfmkit
