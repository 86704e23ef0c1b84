// The one table of the embedded shaders of the module's GPU steps.
#pragma once

#include <optional>
#include <string>

#include "sfmkit/gpu/shader_module.h"

namespace sfmkit::mvs {

// The shader of this lookup name ("shaders/<source file>.spv", e.g.
// "shaders/mvs_init_prng.comp.spv"), or none for any other name.
std::optional<gpu::Shader> FindGpuShader(const std::string& name);

}  // namespace sfmkit::mvs
