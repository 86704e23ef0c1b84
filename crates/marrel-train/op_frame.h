// The frame every custom GPU operation of the optimiser shares: how it takes
// its tensors, refuses tracked or foreign ones, checks sizes, launches its
// kernels and updates buffers in place.
//
// An operation's first input decides the device and must be a plain
// (untracked) tensor; a later tracked input, a later input on another device
// and an input of the wrong element kind are refused. All refusals are
// internal faults. The operations queue their kernels at once, in call
// order, on the first input's device.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "platform/tensor/autodiff.h"
#include "platform/tensor/device.h"
#include "platform/tensor/tensor.h"

namespace marrel::train {

using platform::tensor::Device;
using platform::tensor::Tensor;
using platform::tensor::Var;

// One tensor input: a plain tensor, or the value of a `Var` (tracked when the
// `Var` requires gradients). Moving a plain tensor in keeps it exclusive.
class OpInput {
 public:
  OpInput(Tensor tensor) : tensor_(std::move(tensor)) {}
  OpInput(const Var& var) : tensor_(var.tensor()), tracked_(var.requires_grad()) {}

  bool tracked() const { return tracked_; }
  const Tensor& tensor() const { return tensor_; }
  Tensor take() && { return std::move(tensor_); }

 private:
  Tensor tensor_;
  bool tracked_ = false;
};

enum class InputKind { kFloat, kInteger };

struct NamedInput {
  const char* name;
  const OpInput* input;
  InputKind kind;
};

// The checks of the frame, in order: the first input plain and defined
// ("not implemented: Backend not supported for custom op `op`"), no later
// input tracked ("not implemented: Autodiff not supported for custom op
// `op`"), every later input on the first one's device ("input tensor `name`
// is on the wrong backend") and of its declared kind. Returns the device.
Device check_op_inputs(std::string_view op, std::initializer_list<NamedInput> inputs);

// The equality assertion of a launcher: faults with `message` and both
// counts when they differ.
void assert_count(uint64_t actual, uint64_t expected, std::string_view message);

// A tensor a kernel may update in place: `t` itself when contiguous and held
// by no other tensor, else a contiguous copy. The first copy in the process
// logs one warning (target "marrel_train::step_ops") naming `description`.
Tensor exclusive_for_update(Tensor t, std::string_view description);
// Whether that warning has been logged in this process.
bool shared_copy_warned();

// Queues `spec` over `threads` invocations in workgroups of 256, spread over
// the grid within the device's limits; nothing for zero threads.
void queue_kernel(const platform::tensor::KernelSpec& spec, uint64_t threads,
                  std::vector<uint32_t> options, std::vector<Tensor> tensors,
                  std::vector<platform::tensor::Scalar> scalars,
                  std::vector<std::byte> record = {});

// The spec of one of this crate's kernels, found by its device name.
platform::tensor::KernelSpec make_kernel_spec(std::string type_name, std::string device_name,
                                              std::vector<platform::tensor::ArgKind> args,
                                              uint32_t record_bytes = 0);

}  // namespace marrel::train
