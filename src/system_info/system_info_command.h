// The hardware probe: the host's operating system, processor and memory as
// Linux reports them (/etc/os-release, uname, CPUID, /sys CPU topology,
// /proc/cpuinfo, /proc/meminfo), and the graphics cards from the GPU probe.
// It always yields a record: a failed GPU probe shows only as
// `gpu_probe_failed` with an empty card list, and its reason is logged.
// Log target "corvane_lib::system_info::system_info_command".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/app_handle.h"
#include "src/common/hardware_info.h"
#include "src/system_info/gpu_probe.h"

namespace corvane::system_info {

inline constexpr std::string_view kSystemInfoTarget =
    "corvane_lib::system_info::system_info_command";

// The host as read before the record is built (written whole to the debug
// log; only some of it reaches `HardwareInfo`).
struct HostSnapshot {
  struct Cpu {
    std::string name;  // the model name of the first processor
    std::uint64_t cores = 0, threads = 0, frequency = 0;
    std::string architecture = "x86_64";
    std::string vendor_id;
  } cpu_info;
  struct Memory {
    std::uint64_t total_memory = 0, available_memory = 0, used_memory = 0, total_swap = 0,
                  used_swap = 0;
  } memory_info;
  struct System {
    std::string os_name, os_version, kernel_version, hostname;
    std::uint64_t uptime = 0, boot_time = 0;
  } system_info;

  std::string debug_text() const;
};

// Reads the host (missing texts are "Unknown", a missing clock 0).
HostSnapshot read_host();

// One card of the record from one engine entry; a unified-memory device
// gets three quarters of `total_ram` in both memory fields.
common::ConnectedGpu to_connected_gpu(const ProbedGpu& entry, std::uint64_t total_ram);

// The record's host part (system, processor, memory); no graphics cards.
common::HardwareInfo host_hardware(const HostSnapshot& host);

// The whole probe (see the file comment).
common::HardwareInfo probe_hardware(const common::AppHandle& app);

// The body of "system_info_command": a fresh probe in its JSON form.
std::expected<std::string, std::string> system_info_command(const common::AppHandle& app);

}  // namespace corvane::system_info
