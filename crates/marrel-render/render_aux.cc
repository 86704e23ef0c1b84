#include "crates/marrel-render/render_aux.h"

#include <fmt/format.h>

#include "crates/marrel-error/error.h"

namespace marrel::render {

void RenderAux::validate() const {
  const uint32_t total = project_uniforms.total_splats;
  if (num_visible > total) {
    marrel::Fault(fmt::format("num_visible ({}) > total_splats ({})", num_visible, total));
  }
  const uint64_t max_possible = uint64_t{num_visible} * project_uniforms.tile_bounds[0] *
                                project_uniforms.tile_bounds[1];
  if (num_intersections > max_possible) {
    marrel::Fault(
        fmt::format("num_intersections ({}) > max possible {}", num_intersections, max_possible));
  }
}

}  // namespace marrel::render
