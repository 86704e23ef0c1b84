// A double-precision CPU reference of the two projection passes, for tests
// and benchmarks: per splat, what the forward projection decides and what
// the visible projection writes, from host copies of the splat tensors.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "crates/marrel-render/camera.h"

namespace marrel::render::reference {

using Vec2 = std::array<double, 2>;
using Vec3 = std::array<double, 3>;

// Host copies of a splat set's tensors: 10 transform values, 3·(d + 1)²
// coefficients, one raw opacity and one minimum scale per splat.
struct HostSplats {
  std::vector<float> transforms, coeffs, raw_opacities, min_scale;
  uint32_t degree = 0;
  size_t size() const { return raw_opacities.size(); }
};

struct Projection {
  bool visible = false;
  double opacity = 0;     // after the minimum-scale filter; 0 when culled early
  double max_radius = 0;  // 0 when not visible
  uint32_t tile_hits = 0;
  double depth = 0;
  // mean2d, conic, screen opacity, colour (offset, made finite, clamped).
  std::array<double, 9> record{};
};

struct Options {
  bool mip_splatting = false;
  bool has_min_scale = false;
};

std::vector<Projection> Project(std::span<const float> transforms, std::span<const float> coeffs,
                                std::span<const float> raw_opacities,
                                std::span<const float> min_scale, const ProjectUniforms& u,
                                const Options& options);

// The pieces the kernels share, in double precision.
Vec2 ProjectPoint(const Vec3& p, const RenderCameraModel& model, const PinholeParams& pin);
// Columns (d/dx, d/dy, d/dz) of the Brown Jacobian at the clamped point.
std::array<Vec2, 3> JacobianBrown(const Vec3& p, const BrownParams& b, const PinholeParams& pin,
                                  const JacobianClampLimits& lim);
// The 25 basis values of degree 4 at a unit direction.
std::array<double, 25> ShBasis(const Vec3& dir);
bool SplatOverlapsTile(const std::array<double, 4>& rect, const Vec2& centre, const Vec3& conic,
                       double power);

}  // namespace marrel::render::reference
