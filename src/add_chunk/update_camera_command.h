// Updating a camera of a chunk: the values of a camera model's parameters.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane::add_chunk::update_camera_command {

// The camera's own distortion coefficients, each present or not.
struct DistortionCoefficients {
  std::optional<double> k1, k2, k3, k4, p1, p2;
};

// The further values of the fisheye models the caller passes.
struct FurtherValues {
  double a2 = 0.0, a3 = 0.0, a4 = 0.0, c = 0.0, d = 0.0, e = 0.0;
};

// One value per name, in the order of the names: "param.fx", "param.fy" and
// "param.f" the focal length; "param.cx", "param.cy" the principal point;
// "param.k1" to "param.k4", "param.p1", "param.p2" the camera's coefficient
// or 0; "param.a2" to "param.a4", "param.c", "param.d", "param.e" the
// further values; any other name (names compare exactly) 0.
std::vector<double> parameter_values(const std::vector<std::string>& names, double focal_length,
                                     double principal_x, double principal_y,
                                     const DistortionCoefficients& distortion,
                                     const FurtherValues& further);

}  // namespace corvane::add_chunk::update_camera_command
