/*
 * Checks the counts of a finished render and turns the saved backward state into one line of text.
 * The text is built from small helpers for tensors, arrays, uniforms and the pass, which the
 * public printer puts together. Tensors are described by element type and shape alone, so printing
 * reads no tensor contents.
 */
#include "crates/marrel-render/render_aux.h"

#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "crates/marrel-error/error.h"

namespace marrel::render {

// Both limits are inclusive: all splats may be visible, and each may touch every tile. With no
// visible splat the second limit is 0, so a single intersection faults.
void RenderAux::validate() const {
  const uint32_t total = project_uniforms.total_splats;
  if (num_visible > total) {
    marrel::Fault(fmt::format("num_visible ({}) > total_splats ({})", num_visible, total));
  }
  // The cast on the first factor makes the whole product 64-bit. For 100000 visible splats on 256
  // × 256 tiles it is 6553600000, which would wrap in 32 bits.
  const uint64_t max_possible = uint64_t{num_visible} * project_uniforms.tile_bounds[0] *
                                project_uniforms.tile_bounds[1];
  if (num_intersections > max_possible) {
    marrel::Fault(
        fmt::format("num_intersections ({}) > max possible {}", num_intersections, max_possible));
  }
}

namespace {

// A tensor without dimensions prints empty brackets, as in "f32[]".
std::string TensorText(const Tensor& t) {
  std::string dims;
  for (uint64_t d : t.shape()) dims += (dims.empty() ? "" : ", ") + std::to_string(d);
  return fmt::format("{}[{}]", platform::tensor::DTypeName(t.dtype()), dims);
}

template <typename T, size_t N>
std::string ListText(const std::array<T, N>& values) {
  std::string s;
  for (const T& v : values) {
    if (!s.empty()) s += ", ";
    // Floats go through FloatText because std::to_string would print six fixed decimals, 0.5 as
    // "0.500000". The choice is made at compile time from the element type.
    if constexpr (std::is_same_v<T, float>) {
      s += FloatText(v);
    } else {
      s += std::to_string(v);
    }
  }
  return "[" + s + "]";
}

// Doubled braces print as single ones. Values are matched to labels by position only, so swapping
// two arguments of the same type still compiles and prints them under the wrong names.
std::string UniformsText(const ProjectUniforms& u) {
  const PinholeParams& p = u.pinhole_params;
  const JacobianClampLimits& l = u.jacobian_clamp_limits;
  return fmt::format(
      "ProjectUniforms {{ viewmat: {}, camera_model: {}, half_max_render_fov: {}, "
      "pinhole_params: PinholeParams {{ fx: {}, fy: {}, cx: {}, cy: {} }}, img_size: {}, "
      "tile_bounds: {}, camera_position: {}, sh_degree: {}, total_splats: {}, num_visible: {}, "
      "log_scale_offset: {}, jacobian_clamp_limits: JacobianClampLimits {{ lim_pos_x: {}, "
      "lim_pos_y: {}, lim_neg_x: {}, lim_neg_y: {}, lim_r: {} }} }}",
      ListText(u.viewmat), CameraModelText(u.camera_model), FloatText(u.half_max_render_fov),
      FloatText(p.fx), FloatText(p.fy), FloatText(p.cx), FloatText(p.cy), ListText(u.img_size),
      ListText(u.tile_bounds), ListText(u.camera_position), u.sh_degree, u.total_splats,
      u.num_visible, FloatText(u.log_scale_offset), FloatText(l.lim_pos_x),
      FloatText(l.lim_pos_y), FloatText(l.lim_neg_x), FloatText(l.lim_neg_y), FloatText(l.lim_r));
}

// The switch has no default, so a compiler can warn when a new pass is left out. The final return
// covers a value outside the enumerators.
const char* PassName(RenderPass pass) {
  switch (pass) {
    case RenderPass::Forward: return "Forward";
    case RenderPass::Backward: return "Backward";
    case RenderPass::BackwardCompact: return "BackwardCompact";
    case RenderPass::BackwardSmoothCutoff: return "BackwardSmoothCutoff";
  }
  return "?";
}

}  // namespace

std::string GaussianBackwardText(const GaussianBackwardState& s) {
  return fmt::format(
      "GaussianBackwardState {{ transforms: {}, sh_coeffs: {}, raw_opacity: {}, min_scale: {}, "
      "has_min_scale: {}, projected_splats: {}, project_uniforms: {}, "
      "global_from_compact_gid: {}, compact_from_global: {}, out_img: {}, "
      "compact_gid_from_isect: {}, tile_offsets: {}, pixel_last_isect: {}, render_mode: {}, "
      "pass: {}, background: {}, img_size: {} }}",
      TensorText(s.transforms), TensorText(s.sh_coeffs), TensorText(s.raw_opacity),
      TensorText(s.min_scale), s.has_min_scale, TensorText(s.projected_splats),
      UniformsText(s.project_uniforms), TensorText(s.global_from_compact_gid),
      TensorText(s.compact_from_global), TensorText(s.out_img),
      TensorText(s.compact_gid_from_isect), TensorText(s.tile_offsets),
      TensorText(s.pixel_last_isect), s.render_mode == SplatRenderMode::Mip ? "Mip" : "Default",
      PassName(s.pass), ListText(s.background), ListText(s.img_size));
}

}  // namespace marrel::render
