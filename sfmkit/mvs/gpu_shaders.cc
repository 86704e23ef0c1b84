/*
 * Translates the file-like name a shader is requested by into the name its SPIR-V code is embedded
 * under, and returns that code. A name absent from the table yields no shader.
 */
#include "sfmkit/mvs/gpu_shaders.h"

#include "sfmkit_mvs_shaders_shaders.h"

namespace sfmkit::mvs {
namespace {

// Lookup names and the names the shaders are embedded under.
struct ShaderName {
  const char* lookup;
  const char* embedded;
};
// A shader must be listed here to be found, even if it is embedded. The embedded names drop
// ".comp", but the vertex and fragment stages keep theirs as a suffix, since both are called
// refine_rasterize.
constexpr ShaderName kShaderNames[] = {
    {"shaders/mvs_init_prng.comp.spv", "mvs_init_prng"},
    {"shaders/mvs_bilateral_filter.comp.spv", "mvs_bilateral_filter"},
    {"shaders/mvs_init_normals.comp.spv", "mvs_init_normals"},
    {"shaders/mvs_compute_cost.comp.spv", "mvs_compute_cost"},
    {"shaders/mvs_sweep_parallel.comp.spv", "mvs_sweep_parallel"},
    {"shaders/mvs_filter.comp.spv", "mvs_filter"},
    {"shaders/mvs_subpixel.comp.spv", "mvs_subpixel"},
    {"shaders/mvs_upsample_reseed.comp.spv", "mvs_upsample_reseed"},
    {"shaders/mvs_sweep_detail.comp.spv", "mvs_sweep_detail"},
    {"shaders/refine_prep_image.comp.spv", "refine_prep_image"},
    {"shaders/refine_rasterize.vert.spv", "refine_rasterize_vert"},
    {"shaders/refine_rasterize.frag.spv", "refine_rasterize_frag"},
    {"shaders/refine_reproject.comp.spv", "refine_reproject"},
    {"shaders/refine_zncc.comp.spv", "refine_zncc"},
    {"shaders/refine_tdpg.comp.spv", "refine_tdpg"},
    {"shaders/refine_scatter.comp.spv", "refine_scatter"},
    {"shaders/sog_assign.comp.spv", "sog_assign"},
};

}  // namespace

std::optional<gpu::Shader> FindGpuShader(const std::string& name) {
  for (const ShaderName& candidate : kShaderNames) {
    if (name != candidate.lookup) continue;
    // The result carries the requested name, not the embedded one. A listed shader without
    // embedded code ends in nullopt too.
    if (const auto code = shaders::FindShader(candidate.embedded)) return gpu::Shader{name, *code};
  }
  return std::nullopt;
}

}  // namespace sfmkit::mvs
