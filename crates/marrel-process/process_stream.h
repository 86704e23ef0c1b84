// The training process entry and the choice of its GPU.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "crates/marrel-error/error.h"
#include "crates/marrel-process/messages.h"
#include "crates/marrel-process/train_stream_config.h"
#include "platform/tensor/adapter.h"

namespace marrel::process {

// The run for `source` (a folder or .zip) with the optional model folder.
// This build has no training stage yet: the stream reports opening the
// dataset (0 of 1) and ends with "Training is not available in this build".
ProcessStream MakeProcessStream(std::filesystem::path source,
                                std::optional<std::filesystem::path> model,
                                TrainStreamConfig config, platform::tensor::DeviceSelector device);

// One adapter as the GPU choice sees it.
struct GpuCandidate {
  std::string name;
  platform::tensor::DeviceSelector selector;
  std::optional<platform::tensor::DeviceUuid> uuid;
};

// The discrete adapters of `adapters` in list order (with `allow_cpu`, CPU
// adapters too, as selector Cpu), an adapter whose deviceUUID equals an
// earlier kept one's dropped with the warning "{} is listed twice, as {} and
// {} (deviceUUID {}); counting it once. A Vulkan driver is probably
// registered more than once." (target "marrel_process").
std::vector<GpuCandidate> DiscreteGpus(const std::vector<platform::tensor::AdapterInfo>& adapters,
                                       bool allow_cpu);

// The selector for `--gpu`: DefaultDevice without an index; else the
// index-th of DiscreteGpus(), or "--gpu {}: no discrete GPU found on this
// machine" / "--gpu {} is out of range: found {} discrete GPU(s), valid
// indices are 0 to {}". `list` is asked for the adapters only when an index
// is given.
Result<platform::tensor::DeviceSelector> GpuSelection(
    std::optional<uint64_t> index,
    const std::function<Result<std::vector<platform::tensor::AdapterInfo>>()>& list,
    bool allow_cpu);

// 32 lowercase hex digits with hyphens after bytes 4, 6, 8 and 10.
std::string FormatUuid(const platform::tensor::DeviceUuid& uuid);

}  // namespace marrel::process
