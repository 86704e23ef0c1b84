#include "crates/marrel-process/process_stream.h"

#include <fmt/format.h>

#include "platform/log/log.h"

namespace marrel::process {

using platform::tensor::DeviceSelector;

ProcessStream MakeProcessStream(std::filesystem::path source,
                                std::optional<std::filesystem::path> model,
                                TrainStreamConfig config, DeviceSelector device) {
  return [source = std::move(source), model = std::move(model), config = std::move(config),
          device](Emitter& emit) -> Result<void> {
    emit.Emit(ProgressUpdate{ProgressStage::kOpeningDataset, 0, 1});
    return std::unexpected(Error("Training is not available in this build"));
  };
}

std::vector<GpuCandidate> DiscreteGpus(const std::vector<platform::tensor::AdapterInfo>& adapters,
                                       bool allow_cpu) {
  const std::vector<DeviceSelector> selectors = platform::tensor::SelectorsOf(adapters);
  std::vector<GpuCandidate> kept;
  for (size_t i = 0; i < adapters.size(); ++i) {
    const auto kind = selectors[i].kind;
    if (kind != DeviceSelector::Kind::kDiscreteGpu &&
        !(allow_cpu && kind == DeviceSelector::Kind::kCpu))
      continue;
    GpuCandidate candidate{adapters[i].name, selectors[i], adapters[i].uuid};
    const GpuCandidate* twin = nullptr;
    for (const auto& earlier : kept)
      if (candidate.uuid && earlier.uuid == candidate.uuid) twin = &earlier;
    if (twin) {
      platform::log::Warn("marrel_process",
                          "{} is listed twice, as {} and {} (deviceUUID {}); counting it once. A "
                          "Vulkan driver is probably registered more than once.",
                          candidate.name, twin->selector.ToString(), candidate.selector.ToString(),
                          FormatUuid(*candidate.uuid));
      continue;
    }
    kept.push_back(std::move(candidate));
  }
  return kept;
}

Result<DeviceSelector> GpuSelection(
    std::optional<uint64_t> index,
    const std::function<Result<std::vector<platform::tensor::AdapterInfo>>()>& list,
    bool allow_cpu) {
  if (!index) return DeviceSelector::Default();
  auto adapters = list();
  if (!adapters) return std::unexpected(adapters.error());
  const std::vector<GpuCandidate> gpus = DiscreteGpus(*adapters, allow_cpu);
  if (gpus.empty()) {
    return std::unexpected(
        Error(fmt::format("--gpu {}: no {} found on this machine", *index, "discrete GPU")));
  }
  if (*index >= gpus.size()) {
    return std::unexpected(
        Error(fmt::format("--gpu {} is out of range: found {} {}(s), valid indices are 0 to {}",
                          *index, gpus.size(), "discrete GPU", gpus.size() - 1)));
  }
  const GpuCandidate& chosen = gpus[*index];
  platform::log::Debug("marrel_process", "--gpu {} is {} ({})", *index, chosen.name,
                       chosen.selector.ToString());
  return chosen.selector;
}

std::string FormatUuid(const platform::tensor::DeviceUuid& uuid) {
  std::string out;
  for (size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", uuid[i]);
  }
  return out;
}

}  // namespace marrel::process
