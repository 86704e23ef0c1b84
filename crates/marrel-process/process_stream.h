// The training process entry and the choice of its GPU.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crates/marrel-error/error.h"
#include "crates/marrel-process/messages.h"
#include "crates/marrel-process/train_stream_config.h"
#include "crates/marrel-vfs/vfs.h"
#include "platform/tensor/adapter.h"

namespace marrel::process {

// A validated model folder: the path as typed, its own file system, and
// its one .ply file (a path inside it), if any.
struct ModelFolder {
  std::filesystem::path path;
  std::shared_ptr<const vfs::MarrelVfs> vfs;
  std::optional<std::filesystem::path> starting_splat;
};

// Settles the run configuration from the base one (the dataset's args.txt,
// or the defaults); none stops the run before training.
using ConfigFn = std::move_only_function<std::optional<TrainStreamConfig>(TrainStreamConfig base)>;

// The run for `source` (a folder, a zip archive or a single PLY file) with
// the optional model folder. In order: log "Starting process with source
// {quoted}" (info, target "marrel_process"), report opening the dataset (0
// of 1), mount the source (its error ends the run), refuse an empty source
// ("No files found.") and one of PLY files only, validate the model folder
// ("--model needs the dataset to be a folder, not a file: {}", else "Model
// folder {}: {reason}"), read args.txt, ask `config_fn`, check the export
// folder (CheckExportFolder), open the device and run the training stream
// (train_stream.h). A source that cannot be read at all names its path:
// "Can't open the dataset {}", with the file system's error as its causes.
ProcessStream MakeProcessStream(std::filesystem::path source,
                                std::optional<std::filesystem::path> model,
                                platform::tensor::DeviceSelector device, ConfigFn config_fn);

// Whether the run can write its exports to `folder` before it trains: an
// existing folder must be a writable folder; a missing one must be
// creatable, its nearest existing ancestor a writable folder. Nothing is
// created. Errors read "Export folder {}: {reason}".
Result<void> CheckExportFolder(const std::filesystem::path& folder);

// The model folder checks of a run over a folder dataset.
Result<ModelFolder> ValidateModelFolder(const std::filesystem::path& model);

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
