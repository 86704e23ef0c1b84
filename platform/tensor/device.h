// The trainer's GPU device: one Vulkan compute device with one ordered queue.
//
// Work is queued in call order: every launch, fill and copy sees the writes of
// everything queued before it, and the host waits only when it reads results
// back. Kernels are SPIR-V compute shaders compiled at build time; a kernel's
// compile-time options are specialisation constants, so one compiled pipeline
// exists per (type name, workgroup size, option values) and device. Compiled
// pipelines persist across runs in a VkPipelineCache file under the user's
// cache folder.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "crates/marrel-error/error.h"
#include "platform/tensor/adapter.h"

namespace platform::tensor {

class Tensor;

struct DeviceOptions {
  // Index into the list of usable devices (best first); the best when unset.
  std::optional<uint32_t> device_index;
  // The adapter to open; when not the default it overrides `device_index`.
  DeviceSelector selector;
  // Folder of the persistent kernel cache; empty: "velmora" under
  // XDG_CACHE_HOME, or ~/.cache when that is unset.
  std::filesystem::path kernel_cache_dir;
  // When non-zero, caps the device's maximum workgroup count per dimension
  // (lets tests spread small dispatches over the grid).
  std::array<uint32_t, 3> workgroup_count_cap{0, 0, 0};
};

// What kernels and their drivers may ask of the device.
struct DeviceProperties {
  std::string name;
  // The graphics layer's record of the opened adapter.
  AdapterInfo adapter;
  bool is_cpu = false;
  std::array<uint32_t, 3> max_workgroup_count{};
  uint32_t max_workgroup_invocations = 0;
  uint32_t subgroup_size = 0;
  bool subgroup_arithmetic = false;
  // Native atomic add of f32 on storage buffers.
  bool float_atomic_add = false;
  bool int64 = false;
  uint32_t shared_memory_bytes = 0;
};

// A dispatch grid of workgroups.
struct Grid {
  uint32_t x = 0, y = 0, z = 0;
  uint64_t count() const { return uint64_t{x} * y * z; }
  bool operator==(const Grid&) const = default;
};

// Lays `count` workgroups over up to three grid dimensions within `limit`:
// while x exceeds its limit it is halved (rounding up) and y doubled, then y
// spills into z the same way. The grid may hold more workgroups than `count`;
// kernels return at once in the surplus ones. A count of 0 gives (0, 0, 0).
Grid SpreadWorkgroups(uint64_t count, const std::array<uint32_t, 3>& limit);

// How a kernel argument is declared in the shader.
enum class ArgKind {
  kTensorF32,   // storage buffer of f32
  kTensorU32,   // storage buffer of u32 (also takes i32 and bool tensors)
  kAtomicU32,   // storage buffer of u32 updated with atomics
  kAtomicF32,   // storage buffer of f32 updated with atomics
  kTensorWords, // storage buffer of raw 32-bit words, any element type
  kScalarU32,
  kScalarF32,
};

// A compiled kernel's description. Tensor arguments are numbered 0, 1, ...
// in their order; kernels reach them by device address through the launch's
// tensor table (see kernel.glsl), so a tensor may exceed the device's largest
// storage binding (up to 2^31 - 1 elements). The push-constant block holds, in order, the length in
// elements of every tensor argument (one u32 each), the scalars in their
// order, and the uniform record when the whole block then fits 128 bytes;
// otherwise the record is a uniform buffer (std140) at the binding after the
// tensors. In push constants the record's bytes follow the scalars directly,
// 4-byte aligned: a record with vector members declares explicit offsets.
// Specialisation constants 0, 1 and 2 are the workgroup size; the kernel's
// options are the constants 10, 11, ...
struct KernelSpec {
  std::string type_name;    // identity of the kernel type
  std::string device_name;  // name of the compiled code
  std::span<const uint32_t> spirv;
  std::vector<ArgKind> args;
  uint32_t record_bytes = 0;

  uint32_t tensor_count() const;
  uint32_t scalar_count() const;
  // Whether the uniform record travels in a uniform buffer.
  bool record_in_buffer() const;
};

using Scalar = std::variant<uint32_t, float>;

// A compile-time option as its specialisation-constant word: bool as 0 or 1,
// u32 as it is, f32 by its bit pattern. Variants compare these words bit for
// bit, so a NaN option reuses its variant.
inline uint32_t OptionWord(bool value) { return value ? 1u : 0u; }
inline uint32_t OptionWord(uint32_t value) { return value; }
inline uint32_t OptionWord(float value) { return std::bit_cast<uint32_t>(value); }

// One queued kernel run.
struct Launch {
  const KernelSpec* kernel = nullptr;
  Grid grid;
  std::array<uint32_t, 3> workgroup_size{256, 1, 1};
  std::vector<uint32_t> options;
  std::vector<Tensor> tensors;
  std::vector<Scalar> scalars;
  std::vector<std::byte> record;
};

// What an observer sees of every launch (for diagnostics and tests).
struct LaunchRecord {
  std::string device_name;
  Grid grid;
};

// A shared handle: copies name one device, and every tensor made on it holds
// it too. When the last handle goes the device closes: it waits for the work
// already handed to the GPU, drops the work still queued unsubmitted (no tensor
// is left to read its results) and writes the kernel cache. Closing never
// hands new work to the driver, and when the program ends the work handed
// over by then is waited for before the exit-time destructors of the driver's
// own static objects, so a device kept in a static and released by the
// exit-time destructors is safe whatever was queued when the program ended.
class Device {
 public:
  // Opens the best compute device, or the one `options.selector` names. A CPU device counts only when the
  // environment variable CORVANE_ALLOW_CPU_GPU is 1. Devices whose 256-thread
  // workgroups would hold more than 32 subgroups, or that lack subgroup
  // arithmetic or buffer device addresses, are refused.
  static marrel::Result<Device> Open(const DeviceOptions& options = {});

  const DeviceProperties& properties() const;
  // The grid for `count` workgroups on this device.
  Grid GridFor(uint64_t count) const;

  // Queues a kernel; returns without waiting. Broken arguments (wrong count or
  // type, a tensor of another device, a tensor too long to index) are internal
  // faults.
  void Queue(const Launch& launch) const;

  // Hands the queued work to the GPU without waiting for it.
  void Flush() const;
  // Waits until all queued work has run.
  void Sync() const;

  // Writes the kernel cache file now (it is also written when the device
  // closes). Returns the file's path.
  marrel::Result<std::filesystem::path> SaveKernelCache() const;
  std::filesystem::path kernel_cache_path() const;
  // Number of distinct kernels compiled by this process on this device.
  size_t compiled_kernel_count() const;

  // The device's random generator, the source of the seeds of kernels that
  // draw random numbers. Until `Seed` is called it starts from the system's
  // entropy; after `Seed(s)` the draws repeat for every device seeded with s.
  void Seed(uint64_t seed) const;
  uint64_t NextRandom() const;

  // Called on the recording thread for every queued launch.
  void SetLaunchObserver(std::function<void(const LaunchRecord&)> observer) const;

  bool operator==(const Device& other) const { return impl_ == other.impl_; }

  class Impl;
  explicit Device(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Whether CORVANE_ALLOW_CPU_GPU admits CPU devices.
bool CpuDeviceAllowed();

}  // namespace platform::tensor
