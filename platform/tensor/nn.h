// Network layers of the perceptual metric, on NCHW f32 tensors, with their
// gradients: 2-D convolution with a k x k kernel, stride 1 and zero padding
// (optionally with a bias), 2 x 2 max pooling with stride 2, ReLU, and the
// loading of named host arrays into a network's parameters.
//
// Only the configurations the metric uses exist: a convolution's stride,
// dilation and groups are 1 and a pooling's window and stride are 2 with
// no padding; any other value is an internal fault.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crates/marrel-error/error.h"
#include "platform/tensor/autodiff.h"

namespace platform::tensor {

// x [N, C, H, W] with weight [O, C, K, K] and optional bias [O] gives
// [N, O, H + 2 * padding - K + 1, W + 2 * padding - K + 1].
Var Conv2d(const Var& x, const Var& weight, const std::optional<Var>& bias, uint32_t padding);
// max(x, 0); the gradient passes where x > 0.
Var Relu(const Var& x);
// [N, C, H, W] to [N, C, H / 2, W / 2] (rounded down: an odd last row or
// column is left out). The gradient goes to the first largest entry of each
// window.
Var MaxPool2x2(const Var& x);

struct Conv2dConfig {
  uint32_t in_channels = 0;
  uint32_t out_channels = 0;
  uint32_t kernel_size = 1;
  uint32_t stride = 1;
  uint32_t dilation = 1;
  uint32_t groups = 1;
  uint32_t padding = 0;
  bool bias = true;
};

struct MaxPool2dConfig {
  uint32_t kernel_size = 2;
  uint32_t stride = 2;
  uint32_t padding = 0;
  uint32_t dilation = 1;
};

// A parameter of a network under its path name ("blocks.0.convs.1.weight").
struct NamedParam {
  std::string name;
  Param* param = nullptr;
};

// A convolution layer; its parameters start at zero and are meant to be
// loaded.
class Conv2dLayer {
 public:
  Conv2dLayer(const Device& device, const Conv2dConfig& config, bool requires_grad = false);

  Var Forward(const Var& x) const;
  const Conv2dConfig& config() const { return config_; }
  const Param& weight() const { return weight_; }
  const std::optional<Param>& bias() const { return bias_; }
  // "<prefix>.weight" and, with a bias, "<prefix>.bias".
  std::vector<NamedParam> NamedParams(const std::string& prefix);

 private:
  Conv2dConfig config_;
  Param weight_;
  std::optional<Param> bias_;
};

class MaxPool2dLayer {
 public:
  explicit MaxPool2dLayer(const MaxPool2dConfig& config);
  Var Forward(const Var& x) const { return MaxPool2x2(x); }
};

// A host array to load: values in row-major order.
struct HostArray {
  Shape shape;
  std::vector<float> values;
};

// Replaces the value of every named parameter by the array of its name
// (identities and flags stay). Errors: a parameter without an array, an
// array of another shape, or an array that fits no parameter; nothing is
// replaced then.
marrel::Result<void> LoadNamedParams(std::span<const NamedParam> params,
                                     const std::map<std::string, HostArray>& arrays);

}  // namespace platform::tensor
