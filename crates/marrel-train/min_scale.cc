/*
 * Computes one minimum scale per splat on the GPU from the splat means and the training cameras.
 * The host-side entry packs the cameras into rows of four floats, uploads them to the device of
 * the means and passes both to the operation, which checks the shapes and queues one kernel
 * invocation per splat. The square root of the factor is taken once on the host.
 */
#include "crates/marrel-train/min_scale.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/tensor/ops.h"

namespace marrel::train {
namespace {

using platform::tensor::ArgKind;

// queue_kernel puts a pointer to the spec into the launch, so the spec is a function-local static,
// built on first use, and not a temporary.
const platform::tensor::KernelSpec& MinScaleFloorKernel() {
  static const platform::tensor::KernelSpec spec = make_kernel_spec(
      "marrel_train::min_scale::kernel::min_scale_floor_kernel::MinScaleFloorKernel",
      "min_scale_floor_kernel",
      {ArgKind::kTensorF32, ArgKind::kTensorF32, ArgKind::kTensorF32, ArgKind::kScalarU32,
       ArgKind::kScalarU32, ArgKind::kScalarF32});
  return spec;
}

}  // namespace

Tensor min_scale_floor_op(const Var& means, const Var& cams, float sqrt_factor) {
  // Tracked inputs pass as their values: nothing is differentiated through
  // the floor, so the frame's refusal of tracked inputs does not apply.
  const OpInput m{means.tensor()}, c{cams.tensor()};
  check_op_inputs("min_scale_floor",
                  {{"means", &m, InputKind::kFloat}, {"cams", &c, InputKind::kFloat}});
  const Tensor& mt = m.tensor();
  const Tensor& ct = c.tensor();
  if (mt.rank() != 2 || mt.dim(1) != 3) Fault("the floor takes means of shape [N, 3]");
  if (ct.rank() != 2 || ct.dim(1) != 4 || ct.dim(0) == 0) {
    Fault("the floor takes at least one camera row of four values");
  }
  const uint64_t n = mt.dim(0);
  Tensor out = Tensor::Empty(mt.device(), {n}, platform::tensor::DType::kF32);
  // For n = 0 nothing is queued and the empty tensor is the result. Contiguous() packs the rows
  // when the means are a strided slice.
  queue_kernel(MinScaleFloorKernel(), n, {}, {mt.Contiguous(), ct.Contiguous(), out},
               {static_cast<uint32_t>(n), static_cast<uint32_t>(ct.dim(0)), sqrt_factor});
  return out;
}

marrel::Result<Tensor> min_scale_floor(const Var& means, std::span<const FloorCamera> cameras,
                                       float min_scale_factor) {
  if (cameras.empty()) return std::unexpected(Error("the floor needs at least one camera"));
  std::vector<float> rows;
  rows.reserve(cameras.size() * 4);
  for (const FloorCamera& cam : cameras) {
    // std::max keeps 1e-6 for a NaN focal length too.
    const float f = std::max(1e-6f, cam.fx);
    const float inv = 1.0f / f;
    // A focal length of 1000 gives 1e-6; the lower limit of 1e-6 gives 1e12, which is still finite
    // in f32.
    rows.insert(rows.end(), {cam.x, cam.y, cam.z, inv * inv});
  }
  const Tensor cams = Tensor::FromHost(means.device(), rows, {cameras.size(), 4});
  return min_scale_floor_op(means, cams, std::sqrt(min_scale_factor));
}

}  // namespace marrel::train
