// The GPU probe: asks the reconstruction engine which graphics cards it can
// use. The engine's "get_gpu_info" command runs in a fresh temporary folder
// (removed again on every path) and writes "gpu_info.json" there: a JSON
// array of `ProbedGpu` objects (all ten members required, others ignored;
// an array of the ten values in order is accepted too). Repeated
// enumerations of one physical device (equal "device_uuid" texts) are
// dropped, the first one kept.
//
// Every failure is one text naming the step that failed; the engine's
// standard error is only logged (debug) and quoted in the exit failure.
// Log target "corvane_lib::system_info::gpu_probe".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/app_handle.h"
#include "src/common/json_record.h"

namespace corvane::system_info {

inline constexpr std::string_view kGpuProbeTarget = "corvane_lib::system_info::gpu_probe";

struct ProbedGpu : common::JsonRecord<ProbedGpu> {
  std::string name;
  std::string vendor;
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  std::string device_uuid;
  std::string driver_version;
  std::string api_version;
  std::uint64_t total_vram = 0;
  std::uint64_t total_accessible_memory = 0;
  bool is_apple_silicon = false;

  bool operator==(const ProbedGpu&) const = default;
};

// The entries of a "gpu_info.json" text, or the parser's failure text.
std::expected<std::vector<ProbedGpu>, std::string> parse_gpu_list(std::string_view text);

// Keeps the first entry of every device UUID, in order (see the file comment
// for the log lines).
std::vector<ProbedGpu> drop_repeat_enumerations(std::vector<ProbedGpu> entries);

// Runs the engine and answers its de-duplicated device list. Blocks while
// the engine runs; the engine joins the calling thread's current job.
std::expected<std::vector<ProbedGpu>, std::string> probe_gpus(const common::AppHandle& app);

}  // namespace corvane::system_info
