// Render cameras: the three camera models of the render, one view's camera
// record, the per-view uniform record every projection kernel receives, and
// the host-side camera maths that fills it.
//
// Host maths runs in double precision and stores single-precision results.
// `RenderCameraModel` compares as floats (a NaN parameter is never equal);
// the kernels are compiled per model value, identified by the option words
// bit for bit (see `CameraOptionWords`).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace marrel::render {

struct PinholeParams {
  float fx = 0, fy = 0, cx = 0, cy = 0;
  bool operator==(const PinholeParams&) const = default;
};

// Brown distortion with a rational radial part: numerator k1..k4 of r², r⁴,
// r⁶, r⁸, denominator q1..q3 of r², r⁴, r⁶, tangential p1, p2.
struct BrownParams {
  float k1 = 0, k2 = 0, k3 = 0, k4 = 0;
  float q1 = 0, q2 = 0, q3 = 0;
  float p1 = 0, p2 = 0;
  bool operator==(const BrownParams&) const = default;
};

// Omnidirectional model: f(ρ) = 1 + a2·ρ² + a3·ρ³ + a4·ρ⁴, the affine sensor
// matrix [[c, d], [e, 1]] and the largest usable normalised radius s_max.
struct ScaramuzzaParams {
  float a2 = 0, a3 = 0, a4 = 0;
  float c = 1, d = 0, e = 0;
  float s_max = 16;
  bool operator==(const ScaramuzzaParams&) const = default;
};

struct PinholeModel {
  bool operator==(const PinholeModel&) const = default;
};

// The tag (the variant's index) is what the kernels test: Pinhole 0, Brown 1,
// Scaramuzza 2.
using RenderCameraModel = std::variant<PinholeModel, BrownParams, ScaramuzzaParams>;
enum CameraModelTag : uint32_t { kPinhole = 0, kBrown = 1, kScaramuzza = 2 };
inline uint32_t ModelTag(const RenderCameraModel& model) {
  return static_cast<uint32_t>(model.index());
}

struct RenderCamera {
  // Camera-to-world rotation, unit quaternion (x, y, z, w).
  std::array<float, 4> rotation{0, 0, 0, 1};
  RenderCameraModel model = PinholeModel{};
  // Fields of view in radians (for Scaramuzza: image size over focal length).
  double fov_x = 1.0, fov_y = 1.0;
  // Principal point as fractions of the image width and height.
  std::array<float, 2> center_uv{0.5f, 0.5f};
  // Camera centre in world space.
  std::array<float, 3> position{0, 0, 0};
};

// Limits in normalised camera coordinates to which the kernels clamp a
// splat centre before forming the projection Jacobian.
struct JacobianClampLimits {
  float lim_pos_x = 0, lim_pos_y = 0, lim_neg_x = 0, lim_neg_y = 0;
  float lim_r = 3.4028235e38f;
  bool operator==(const JacobianClampLimits&) const = default;
};

struct ProjectUniforms {
  // World-to-camera, column-major.
  std::array<float, 16> viewmat{};
  RenderCameraModel camera_model = PinholeModel{};
  float half_max_render_fov = 0;
  PinholeParams pinhole_params;
  std::array<uint32_t, 2> img_size{0, 0};
  std::array<uint32_t, 2> tile_bounds{0, 0};
  std::array<float, 3> camera_position{0, 0, 0};
  uint32_t sh_degree = 0;
  uint32_t total_splats = 0;
  uint32_t num_visible = 0;
  float log_scale_offset = 0;
  JacobianClampLimits jacobian_clamp_limits;
};

// The kernel-side record: 33 scalars (26 f32, 7 u32) as 32-bit words in the
// kernels' order, vm0..vm3 (rows x, y, z of the view matrix's columns),
// half_max_render_fov, fx, fy, cx, cy, the five limits, the camera position,
// img_w, img_h, tile_bw, tile_bh, sh_degree, total_splats, num_visible,
// log_scale_offset.
constexpr uint32_t kProjectUniformWords = 33;
std::array<uint32_t, kProjectUniformWords> KernelRecordWords(const ProjectUniforms& u);

// The specialisation-constant words of a camera model: the tag, the nine
// Brown and seven Scaramuzza coefficients (zero when the model has none) and
// the multiples 2p1, 2p2, 6p1, 6p2, 2k2, 3k3, 4k4, 2q2, 3q3, 2a2, 3a3, 4a4
// and Fmax, formed in single precision.
constexpr uint32_t kCameraOptionWords = 30;
std::array<uint32_t, kCameraOptionWords> CameraOptionWords(const RenderCameraModel& model);

// The text form of a camera model: "Pinhole", or the variant name with its
// record in parentheses, "Brown(BrownParams { k1: 0.0, k2: ..., p2: 0.0 })",
// each value in the shortest form that reads back as the same f32 (".0"
// after an integral value).
std::string CameraModelText(const RenderCameraModel& model);
// An f32 in its shortest round-trip form, ".0" after an integral value.
std::string FloatText(float value);
std::string ParamsText(const BrownParams& params);
std::string ParamsText(const ScaramuzzaParams& params);

// (⌈w/16⌉, ⌈h/16⌉).
std::array<uint32_t, 2> TileBounds(uint32_t w, uint32_t h);

// The Brown radial factor D(t) and the inverse of g(t) = t·D(t).
double brown_radial_factor(double t, const BrownParams& brown);
std::optional<double> brown_undistort_search(double target, const BrownParams& brown);
double brown_undistort_radius(double target, const BrownParams& brown);

std::pair<float, float> focal_lengths_from_fov(const RenderCamera& camera, uint32_t w, uint32_t h);
double fov_from_focal(double focal, uint32_t size, const RenderCameraModel& model);
float compute_half_max_render_fov(const RenderCamera& camera);
JacobianClampLimits compute_jacobian_clamp_limits(uint32_t w, uint32_t h,
                                                  const PinholeParams& pinhole,
                                                  const RenderCameraModel& model);
// None for non-finite coefficients, a near-singular sensor matrix or a
// usable radius below 0.001.
std::optional<ScaramuzzaParams> make_scaramuzza_params(float a2, float a3, float a4, float c,
                                                       float d, float e);

// World-to-camera matrix of a camera-to-world pose, column-major.
std::array<float, 16> ViewMatrix(const std::array<float, 4>& rotation_xyzw,
                                 const std::array<float, 3>& position);

// The uniform record of one view of w × h pixels with `num_visible` 0.
ProjectUniforms MakeProjectUniforms(const RenderCamera& camera, uint32_t w, uint32_t h,
                                    uint32_t sh_degree, uint32_t total_splats,
                                    float log_scale_offset);

}  // namespace marrel::render
