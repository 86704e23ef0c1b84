#include "src/add_chunk/update_camera_command.h"

#include <string_view>

namespace corvane::add_chunk::update_camera_command {
namespace {

double ValueOf(std::string_view name, double focal_length, double principal_x, double principal_y,
               const DistortionCoefficients& distortion, const FurtherValues& further) {
  if (name == "param.fx" || name == "param.fy" || name == "param.f") return focal_length;
  if (name == "param.cx") return principal_x;
  if (name == "param.cy") return principal_y;
  const struct {
    std::string_view name;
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

}  // namespace corvane::add_chunk::update_camera_command
