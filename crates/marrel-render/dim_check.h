// Shape checks of a render's input tensors: one state threads through the
// checks of one render, recording the device of the first tensor and the
// size of every named dimension. Every mismatch is an internal fault.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/tensor/tensor.h"

namespace marrel::render {

struct AnyDim {};
using DimSpec = std::variant<uint64_t, AnyDim, std::string>;

struct DimCheck {
  std::optional<platform::tensor::Device> device;
  std::map<std::string, uint64_t> sizes;
};

// Checks `tensor` (called `name` in messages) against `spec`: same device as
// the first tensor checked, contiguous, rank at least the length of
// `spec`, and every fixed or named dimension as `spec` gives it.
DimCheck check_render_inputs(DimCheck state, const std::string& name,
                             const platform::tensor::Tensor& tensor,
                             const std::vector<DimSpec>& spec);

}  // namespace marrel::render
