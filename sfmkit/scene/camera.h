// The intrinsics of one physical camera: model, image size and parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/scene/types.h"
#include "sfmkit/sensor/models.h"

namespace sfmkit {

struct Camera {
  camera_t camera_id = kInvalidCameraId;
  CameraModelId model_id = CameraModelId::kInvalid;
  uint64_t width = 0;
  uint64_t height = 0;
  // The model's parameters in the model's order.
  std::vector<double> params;
  // Whether the focal length in `params` is a prior to be trusted.
  bool has_prior_focal_length = false;
  // Prior parameter values (database only; not in the model files).
  std::vector<double> prior_params;

  // A camera with the model's default parameters for the focal length and
  // size (principal point at the image centre, extra parameters zero).
  static Camera CreateFromModelId(camera_t camera_id, CameraModelId model_id,
                                  double focal_length, uint64_t width, uint64_t height);
  static Camera CreateFromModelName(camera_t camera_id, const std::string& model_name,
                                    double focal_length, uint64_t width, uint64_t height);
  // A SIMPLE_PINHOLE camera (id 0) whose image height spans the given field
  // of view in degrees, principal point at the image centre.
  static Camera CreateFromFieldOfView(uint64_t width, uint64_t height, double fov_degrees);

  const std::string& ModelName() const { return CameraModelIdToName(model_id); }

  std::span<const size_t> FocalLengthIdxs() const { return CameraModelFocalLengthIdxs(model_id); }
  std::span<const size_t> PrincipalPointIdxs() const {
    return CameraModelPrincipalPointIdxs(model_id);
  }
  std::span<const size_t> ExtraParamsIdxs() const { return CameraModelExtraParamsIdxs(model_id); }

  // The single focal length; the model must have exactly one.
  double FocalLength() const;
  // First and second focal length (the first again for one-focal models).
  double FocalLengthX() const;
  double FocalLengthY() const;
  void SetFocalLength(double f);
  // The two-focal setters and the principal-point setters require a model
  // with exactly two such parameters ("idxs.size() == 2").
  void SetFocalLengthX(double fx);
  void SetFocalLengthY(double fy);
  // Mean of all focal-length parameters.
  double MeanFocalLength() const;

  double PrincipalPointX() const;
  double PrincipalPointY() const;
  void SetPrincipalPointX(double cx);
  void SetPrincipalPointY(double cy);

  // K with the focal length(s) on the diagonal and the principal point in the
  // last column.
  Eigen::Matrix3d CalibrationMatrix() const;

  // True when the parameter count is the model's.
  bool VerifyParams() const { return CameraModelVerifyParams(model_id, params); }

  // Scales the image size (rounded, halves away from zero), the principal
  // point and the focal length(s); extra parameters stay.
  void Rescale(double scale);
  void Rescale(uint64_t new_width, uint64_t new_height);

  // Camera-space point to pixel (no value when it has no image).
  std::optional<Eigen::Vector2d> ImgFromCam(const Eigen::Vector3d& cam_point) const {
    return CameraModelImgFromCam(model_id, params, cam_point);
  }
  // Pixel to normalised camera-plane point (spherical coordinates for
  // SPHERE_CAMERA).
  std::optional<Eigen::Vector2d> CamFromImg(const Eigen::Vector2d& image_point) const {
    return CameraModelCamFromImg(model_id, params, image_point);
  }

  friend bool operator==(const Camera&, const Camera&) = default;
};

}  // namespace sfmkit
