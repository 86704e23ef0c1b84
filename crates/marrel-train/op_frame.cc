/*
 * Holds the steps shared by the custom GPU operations. An operation wraps its tensors as named
 * inputs, has them checked, and then queues a kernel whose spec was built once from the compiled
 * shaders. For an in-place update it first passes the buffer through the exclusivity step and
 * works on the tensor that comes back. The only state kept here is the process-wide record of the
 * copy warning.
 */
#include "crates/marrel-train/op_frame.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "crates/marrel-error/error.h"
#include "marrel_train_shaders.h"
#include "platform/log/log.h"
#include "platform/tensor/ops.h"

namespace marrel::train {
namespace {

constexpr uint32_t kWorkgroupSize = 256;

// A once_flag cannot be asked whether it has fired, so a separate atomic holds the answer for
// shared_copy_warned.
std::once_flag copy_warning_once;
std::atomic<bool> copy_warning_logged{false};

bool KindMatches(const Tensor& t, InputKind kind) {
  using platform::tensor::DType;
  if (kind == InputKind::kFloat) return t.dtype() == DType::kF32;
  return t.dtype() == DType::kU32 || t.dtype() == DType::kI32;
}

}  // namespace

Device check_op_inputs(std::string_view op, std::initializer_list<NamedInput> inputs) {
  const NamedInput& first = *inputs.begin();
  // The first input is tested alone and first, since its device is read below and needs a defined
  // tensor. A tracked first input therefore reports the backend message, not the autodiff one.
  if (first.input->tracked() || !first.input->tensor().defined()) {
    Fault(fmt::format("not implemented: Backend not supported for custom op `{}`", op));
  }
  for (const NamedInput& in : inputs) {
    if (in.input->tracked()) {
      Fault(fmt::format("not implemented: Autodiff not supported for custom op `{}`", op));
    }
  }
  const Device device = first.input->tensor().device();
  for (const NamedInput& in : inputs) {
    const Tensor& t = in.input->tensor();
    if (&in != &first && (!t.defined() || !(t.device() == device))) {
      Fault(fmt::format("input tensor `{}` is on the wrong backend", in.name));
    }
    // The kind check covers the first input too; an integer input may be u32 or i32.
    if (!KindMatches(t, in.kind)) {
      Fault(fmt::format("input tensor `{}` of `{}` must be {} but is {}", in.name, op,
                        in.kind == InputKind::kFloat ? "float" : "integer",
                        platform::tensor::DTypeName(t.dtype())));
    }
  }
  return device;
}

void assert_count(uint64_t actual, uint64_t expected, std::string_view message) {
  if (actual != expected) {
    Fault(fmt::format("{} ({} elements, expected {})", message, actual, expected));
  }
}

Tensor exclusive_for_update(Tensor t, std::string_view description) {
  // A handle that the caller still holds counts as another owner, so the tensor has to be moved in
  // to avoid the copy. After a copy the other holders keep the old values, and only the returned
  // tensor sees the update.
  if (t.is_contiguous() && t.is_exclusive()) return t;
  std::call_once(copy_warning_once, [&] {
    platform::log::Warn("marrel_train::step_ops",
                        "visible-only Adam: {} is shared with another tensor and gets copied "
                        "before each in-place update, which costs time and memory in proportion "
                        "to the splat count",
                        description);
    copy_warning_logged = true;
  });
  return platform::tensor::Clone(t);
}

bool shared_copy_warned() { return copy_warning_logged; }

void queue_kernel(const platform::tensor::KernelSpec& spec, uint64_t threads,
                  std::vector<uint32_t> options, std::vector<Tensor> tensors,
                  std::vector<platform::tensor::Scalar> scalars, std::vector<std::byte> record) {
  if (threads == 0) return;
  const Device device = tensors.front().device();
  platform::tensor::Launch launch;
  launch.kernel = &spec;
  // Rounds up to whole workgroups: 257 threads need 2, which start 512 invocations, so a kernel
  // has to bound its index by a count passed to it.
  launch.grid = device.GridFor((threads + kWorkgroupSize - 1) / kWorkgroupSize);
  launch.workgroup_size = {kWorkgroupSize, 1, 1};
  launch.options = std::move(options);
  launch.tensors = std::move(tensors);
  launch.scalars = std::move(scalars);
  launch.record = std::move(record);
  device.Queue(launch);
}

platform::tensor::KernelSpec make_kernel_spec(std::string type_name, std::string device_name,
                                              std::vector<platform::tensor::ArgKind> args,
                                              uint32_t record_bytes) {
  platform::tensor::KernelSpec spec;
  spec.type_name = std::move(type_name);
  // The lookup and its error message use device_name, so both come before the name is moved into
  // the spec.
  const auto code = shaders::FindShader(device_name);
  if (!code) Fault(fmt::format("no compiled kernel {}", device_name));
  spec.device_name = std::move(device_name);
  spec.spirv = *code;
  spec.args = std::move(args);
  spec.record_bytes = record_bytes;
  return spec;
}

}  // namespace marrel::train
