/*
 * Checks one tensor per call and hands back the updated state, which the caller must pass into the
 * next check, since the argument is taken by value and earlier tensors bind later ones through it.
 */
#include "crates/marrel-render/dim_check.h"

#include <fmt/format.h>

#include "crates/marrel-error/error.h"
#include "platform/tensor/kernel_args.h"

namespace marrel::render {

DimCheck check_render_inputs(DimCheck state, const std::string& name,
                             const platform::tensor::Tensor& tensor,
                             const std::vector<DimSpec>& spec) {
  if (state.device) {
    if (!(*state.device == tensor.device())) {
      marrel::Fault(fmt::format("Tensors {} should be on same device to start with.", name));
    }
  } else {
    state.device = tensor.device();
  }
  if (!tensor.is_contiguous()) {
    marrel::Fault(fmt::format("Tensor {} must be contiguous {}", name,
                              platform::tensor::ShapeText(tensor.shape())));
  }
  // A tensor of lower rank would leave dimensions unread that the render
  // relies on.
  if (tensor.rank() < spec.size()) {
    marrel::Fault(
        fmt::format("Dimension mismatch in {} :: rank {} != {}", name, tensor.rank(), spec.size()));
  }
  // Dimensions beyond the length of `spec` are not compared, so a rank 3 tensor passes a two-entry
  // spec whatever its last size.
  for (size_t i = 0; i < spec.size(); ++i) {
    const uint64_t size = tensor.dim(i);
    uint64_t expected = size;
    if (const auto* fixed = std::get_if<uint64_t>(&spec[i])) {
      expected = *fixed;
    } else if (const auto* named = std::get_if<std::string>(&spec[i])) {
      // Inserts only when the name is new: if "N" was stored as 100, a later 80 leaves 100 in
      // place and fails below.
      expected = state.sizes.try_emplace(*named, size).first->second;
    }
    if (size != expected) {
      marrel::Fault(fmt::format("Dimension mismatch in {} :: {} != {}", name, size, expected));
    }
  }
  return state;
}

}  // namespace marrel::render
