/*
 * Runs convolution, max pooling and ReLU forward and records for each a backward step that
 * computes the parents' gradients. Convolution and pooling pack their tensors, check rank and
 * type, then queue one kernel launch per result; the same kernel serves both directions, switched
 * by a launch option. ReLU is composed from elementwise tensor operations instead. The layer
 * classes reject unsupported settings when constructed and then call these functions. Parameters
 * start at zero and are replaced through the pointers that a layer hands out by name.
 */
#include "platform/tensor/nn.h"

#include <fmt/format.h>

#include "platform/tensor/kernel_args.h"

namespace platform::tensor {
namespace {

constexpr uint32_t kWorkgroup = 256;

// Modes of kernels/conv2d.comp.
enum class ConvMode : uint32_t { kForward = 0, kInputGrad = 1, kWeightGrad = 2 };

// Built on first use and kept for the whole program, because a launch refers to its spec by
// pointer. The 5 tensors and 10 scalars must match what QueueConv binds.
const KernelSpec& ConvKernel() {
  static const KernelSpec spec = MakeKernelSpec("conv2d", 5, 10);
  return spec;
}

const KernelSpec& MaxPoolKernel() {
  static const KernelSpec spec = MakeKernelSpec("max_pool", 3, 5);
  return spec;
}

// Contiguous from element 0 of its buffer, as the layer kernels index.
Tensor Dense(const Tensor& t) { return t.is_contiguous() && t.offset() == 0 ? t : Clone(t); }

void CheckF32(const Tensor& t, size_t rank, const char* name, const char* what) {
  if (t.dtype() != DType::kF32 || t.rank() != rank) {
    marrel::Fault(fmt::format("{}: the {} must be an f32 tensor of rank {}, got {} {}", name, what,
                              rank, DTypeName(t.dtype()), ShapeText(t.shape())));
  }
}

struct ConvDims {
  uint64_t n, c, h, w, o, k, pad, oh, ow;
};

// Queues one convolution kernel that writes `out` (count elements).
void QueueConv(ConvMode mode, const ConvDims& d, const Tensor& input, const Tensor& weight,
               const Tensor* bias, const Tensor& grad_out, const Tensor& out) {
  const uint64_t count = out.num_elements();
  // An empty result has nothing to compute, so no launch with an empty grid is made.
  if (count == 0) return;
  const Device& device = out.device();
  Launch launch;
  launch.kernel = &ConvKernel();
  // Rounds up so that a partial workgroup is still launched: 257 elements need 2 workgroups, 256
  // need 1. The exact count goes along as the last scalar.
  launch.grid = device.GridFor((count + kWorkgroup - 1) / kWorkgroup);
  launch.options = {static_cast<uint32_t>(mode), OptionWord(bias != nullptr)};
  // The spec declares five tensors, so no slot may stay empty. Without a bias the weight fills its
  // place, and the second option tells the kernel that there is none.
  launch.tensors = {input, weight, bias != nullptr ? *bias : weight, grad_out, out};
  for (uint64_t v : {d.n, d.c, d.h, d.w, d.o, d.k, d.pad, d.oh, d.ow, count}) {
    launch.scalars.push_back(U32(v, "convolution size"));
  }
  device.Queue(launch);
}

}  // namespace

Var Conv2d(const Var& x, const Var& weight, const std::optional<Var>& bias, uint32_t padding) {
  const Tensor input = Dense(x.tensor());
  const Tensor w = Dense(weight.tensor());
  CheckF32(input, 4, "conv2d", "input");
  CheckF32(w, 4, "conv2d", "weight");
  ConvDims d{input.dim(0), input.dim(1), input.dim(2), input.dim(3), w.dim(0), w.dim(2),
             padding, 0, 0};
  // The sizes are unsigned, so a kernel larger than the padded input must be refused before the
  // subtractions below, which would otherwise wrap to huge values. With height 5, padding 1 and
  // kernel 3 the output height is 5 + 2 - 3 + 1 = 5.
  if (w.dim(1) != d.c || w.dim(3) != d.k || d.h + 2 * d.pad < d.k || d.w + 2 * d.pad < d.k) {
    marrel::Fault(fmt::format("conv2d: weight {} with padding {} does not fit input {}",
                              ShapeText(w.shape()), padding, ShapeText(input.shape())));
  }
  d.oh = d.h + 2 * d.pad - d.k + 1;
  d.ow = d.w + 2 * d.pad - d.k + 1;
  std::optional<Tensor> b;
  if (bias) {
    b = Dense(bias->tensor());
    CheckF32(*b, 1, "conv2d", "bias");
    if (b->dim(0) != d.o) {
      marrel::Fault(fmt::format("conv2d: bias {} for weight {}", ShapeText(b->shape()),
                                ShapeText(w.shape())));
    }
  }
  const Device& device = input.device();
  Tensor out = Tensor::Empty(device, {d.n, d.o, d.oh, d.ow}, DType::kF32);
  // The forward pass has no output gradient; the input stands in for that slot.
  QueueConv(ConvMode::kForward, d, input, w, b ? &*b : nullptr, input, out);

  std::vector<Var> parents = {x, weight};
  if (bias) parents.push_back(*bias);
  // The step keeps the packed input and weight, since each one's gradient depends on the other.
  // The bias is not kept, as its gradient needs only the output gradient.
  return RecordOp("conv2d", parents, out, [d, input, w](BackwardStep& s) {
    const Tensor grad = Dense(s.output_grad());
    const Device& device = grad.device();
    if (s.NeedsGrad(0)) {
      Tensor dx = Tensor::Empty(device, input.shape(), DType::kF32);
      QueueConv(ConvMode::kInputGrad, d, input, w, nullptr, grad, dx);
      s.Register(0, dx);
    }
    if (s.NeedsGrad(1)) {
      Tensor dw = Tensor::Empty(device, w.shape(), DType::kF32);
      QueueConv(ConvMode::kWeightGrad, d, input, w, nullptr, grad, dw);
      s.Register(1, dw);
    }
    // A third parent exists only when a bias was given, so the count is tested before asking about
    // index 2.
    if (s.parent_count() > 2 && s.NeedsGrad(2)) {
      // The bias is added to every position of its channel, so its gradient is the sum over height
      // and width, folded into one axis, and then over the batch.
      s.Register(2, Sum(Sum(Reshape(grad, {d.n, d.o, d.oh * d.ow}), 2), 0));
    }
  });
}

Var Relu(const Var& x) {
  // For x = [-1, 0, 2] the mask is [0, 0, 1], so an output gradient of [5, 5, 5] becomes [0, 0,
  // 5].
  return RecordOp("relu", {x}, ClampMin(x.tensor(), 0.0), [t = x.tensor()](BackwardStep& s) {
    s.Register(0, Mul(s.output_grad(), Cast(Gt(t, 0.0), DType::kF32)));
  });
}

Var MaxPool2x2(const Var& x) {
  const Tensor input = Dense(x.tensor());
  CheckF32(input, 4, "max_pool2d", "input");
  const uint64_t h = input.dim(2), w = input.dim(3);
  const Shape out_shape = {input.dim(0), input.dim(1), h / 2, w / 2};
  const Device& device = input.device();
  Tensor out = Tensor::Empty(device, out_shape, DType::kF32);
  Tensor where = Tensor::Empty(device, out_shape, DType::kU32);
  auto queue = [](bool backward, const Tensor& source, const Tensor& where, const Tensor& result,
                  uint64_t h, uint64_t w) {
    // Both directions run one item per window, so the count comes from `where` and not from the
    // result, which in the backward pass has the larger input shape.
    const uint64_t count = where.num_elements();
    if (count == 0) return;
    Launch launch;
    launch.kernel = &MaxPoolKernel();
    launch.grid = result.device().GridFor((count + kWorkgroup - 1) / kWorkgroup);
    launch.options = {OptionWord(backward)};
    launch.tensors = {source, where, result};
    launch.scalars = {U32(h, "height"), U32(w, "width"), U32(h / 2, "height"),
                      U32(w / 2, "width"), U32(count, "element count")};
    result.device().Queue(launch);
  };
  // Fills `where` along with the output; the backward step reads it to route each gradient, so it
  // is captured there.
  queue(false, input, where, out, h, w);
  return RecordOp("max_pool2d", {x}, out,
                  [queue, where, in_shape = input.shape(), h, w](BackwardStep& s) {
                    // Must start at zero, because entries that no window selected get no gradient.
                    // With height 5 there are 2 rows of windows, and the fifth row keeps its
                    // zeros.
                    Tensor dx = Tensor::Zeros(where.device(), in_shape, DType::kF32);
                    queue(true, Dense(s.output_grad()), where, dx, h, w);
                    s.Register(0, dx);
                  });
}

Conv2dLayer::Conv2dLayer(const Device& device, const Conv2dConfig& config, bool requires_grad)
    : config_(config) {
  // Padding is not restricted here; it is passed on to Conv2d, which checks it against the actual
  // input.
  if (config.stride != 1 || config.dilation != 1 || config.groups != 1 ||
      config.kernel_size == 0 || config.in_channels == 0 || config.out_channels == 0) {
    marrel::Fault(fmt::format(
        "conv2d layer: {} to {} channels, kernel {}, stride {}, dilation {}, groups {} is not "
        "supported",
        config.in_channels, config.out_channels, config.kernel_size, config.stride,
        config.dilation, config.groups));
  }
  const uint64_t k = config.kernel_size;
  weight_ = Param(Tensor::Zeros(device, {config.out_channels, config.in_channels, k, k},
                                DType::kF32),
                  requires_grad);
  if (config.bias) {
    bias_ = Param(Tensor::Zeros(device, {config.out_channels}, DType::kF32), requires_grad);
  }
}

Var Conv2dLayer::Forward(const Var& x) const {
  std::optional<Var> bias;
  // Values are fetched on each call, so parameters loaded after construction take effect in the
  // next one.
  if (bias_) bias = bias_->value();
  return Conv2d(x, weight_.value(), bias, config_.padding);
}

std::vector<NamedParam> Conv2dLayer::NamedParams(const std::string& prefix) {
  // The entries point into this layer, so they are valid only while it lives and stays at the same
  // address.
  std::vector<NamedParam> out = {{prefix + ".weight", &weight_}};
  if (bias_) out.push_back({prefix + ".bias", &*bias_});
  return out;
}

MaxPool2dLayer::MaxPool2dLayer(const MaxPool2dConfig& config) {
  if (config.kernel_size != 2 || config.stride != 2 || config.padding != 0 ||
      config.dilation != 1) {
    marrel::Fault(fmt::format(
        "max_pool2d layer: kernel {}, stride {}, padding {}, dilation {} is not supported",
        config.kernel_size, config.stride, config.padding, config.dilation));
  }
}

marrel::Result<void> LoadNamedParams(std::span<const NamedParam> params,
                                     const std::map<std::string, HostArray>& arrays) {
  // Checks everything before the first replacement, so an error leaves the parameters as they
  // were. Shape and value count are separate fields and are both compared: shape [2, 3] needs
  // exactly 6 values.
  for (const NamedParam& p : params) {
    auto it = arrays.find(p.name);
    if (it == arrays.end()) return std::unexpected(marrel::Error("no tensor named " + p.name));
    const Shape& want = p.param->value().shape();
    if (it->second.shape != want || it->second.values.size() != ElementCount(want)) {
      return std::unexpected(marrel::Error(
          fmt::format("tensor {} has shape {} and {} values, the parameter needs {}", p.name,
                      ShapeText(it->second.shape), it->second.values.size(), ShapeText(want))));
    }
  }
  // Each parameter has found its array by now. With distinct parameter names, a differing count
  // means surplus arrays, and the search serves to name one.
  if (arrays.size() != params.size()) {
    for (const auto& [name, array] : arrays) {
      bool used = false;
      for (const NamedParam& p : params) used = used || p.name == name;
      if (!used) return std::unexpected(marrel::Error("tensor " + name + " fits no parameter"));
    }
  }
  for (const NamedParam& p : params) {
    const HostArray& array = arrays.at(p.name);
    *p.param = p.param->WithValue(Tensor::FromHost(p.param->value().device(),
                                                   std::span<const float>(array.values),
                                                   array.shape));
  }
  return {};
}

}  // namespace platform::tensor
