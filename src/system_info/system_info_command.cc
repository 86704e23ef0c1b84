/*
 * Collects the hardware record behind "system_info_command". `read_host` fills a `HostSnapshot`
 * from Linux files and system calls, `host_hardware` copies the part the record needs, and
 * `probe_hardware` adds one card per GPU the engine reports or sets the failure flag. The small
 * readers answer an empty text or 0 when a source is absent, and fallbacks are put in later. The
 * host is read first because a unified-memory card takes its share from the host's total RAM.
 */
#include "src/system_info/system_info_command.h"

#include <cpuid.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "src/common/log.h"

namespace corvane::system_info {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened gives an empty text, not an error; the callers treat that as an
// absent value.
std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Takes off one matching outer pair: "12" becomes 12, while a lone quote stays because two
// characters are needed. Escapes inside aren't processed.
std::string Unquote(std::string value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

// A value of /etc/os-release ("" when absent).
std::string OsReleaseValue(const std::string& text, std::string_view key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The key must start the line and the equals sign must follow at once, so NAME doesn't match
    // PRETTY_NAME= and VERSION wouldn't match VERSION_ID=. The size test comes first to keep the
    // index in range.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == '=') {
      return Unquote(line.substr(key.size() + 1));
    }
  }
  return "";
}

std::string OrUnknown(std::string text) {
  return text.empty() ? std::string(common::kUnknownText) : text;
}

std::string CpuVendor() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  // CPUID leaf 0 returns the vendor text in the order EBX, EDX, ECX, for example "Genu", "ineI",
  // "ntel". The thirteenth byte of the buffer stays zero and ends the string.
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) return "";
  char vendor[13] = {};
  std::memcpy(vendor, &ebx, 4);
  std::memcpy(vendor + 4, &edx, 4);
  std::memcpy(vendor + 8, &ecx, 4);
  return vendor;
}

// The value after "key" and a colon on the first matching line of
// /proc/cpuinfo or /proc/meminfo.
std::string ProcValue(const std::string& text, std::string_view key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    // The whole name must match, padding aside: "model name" followed by a tab counts as 10
    // characters, the length of that key, while the key "model" would be turned down on the same
    // line.
    if (name.find_last_not_of(" \t") + 1 != key.size()) continue;
    const auto begin = line.find_first_not_of(" \t", colon + 1);
    return begin == std::string::npos ? "" : line.substr(begin);
  }
  return "";
}

// `stoull` stops at the first character after the digits, so "32768 kB" gives 32768; a text
// without a number, or one out of range, gives 0.
std::uint64_t ToNumber(const std::string& text) {
  try {
    return text.empty() ? 0 : static_cast<std::uint64_t>(std::stoull(text));
  } catch (const std::exception&) {
    return 0;
  }
}

std::uint64_t MemInfoBytes(const std::string& text, std::string_view key) {
  return ToNumber(ProcValue(text, key)) * 1024;  // "<n> kB"
}

// Physical cores: distinct (package, core) pairs of the online processors.
std::uint64_t PhysicalCores() {
  std::set<std::pair<std::string, std::string>> cores;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/sys/devices/system/cpu", error)) {
    const std::string name = entry.path().filename().string();
    // Keeps cpu0, cpu12 and the like; cpufreq and cpuidle fail the digits test.
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
        name.find_first_not_of("0123456789", 3) != std::string::npos) {
      continue;
    }
    const fs::path topology = entry.path() / "topology";
    const std::string core = ReadWhole(topology / "core_id");
    if (core.empty()) continue;
    // Threads of one core give the same pair, which the set holds once. The package belongs to the
    // pair because core ids can repeat across sockets.
    cores.emplace(ReadWhole(topology / "physical_package_id"), core);
  }
  return cores.size();
}

}  // namespace

std::string HostSnapshot::debug_text() const {
  // Doubled braces print as single ones. The arguments must keep the order of the placeholders,
  // since two swapped numbers would still compile.
  return fmt::format(
      "SystemInfo {{ cpu_info: CpuInfo {{ name: \"{}\", cores: {}, threads: {}, frequency: {}, "
      "architecture: \"{}\", vendor_id: \"{}\" }}, memory_info: MemoryInfo {{ total_memory: {}, "
      "available_memory: {}, used_memory: {}, total_swap: {}, used_swap: {} }}, storage_info: "
      "[], system_info: BasicSystemInfo {{ os_name: \"{}\", os_version: \"{}\", "
      "kernel_version: \"{}\", hostname: \"{}\", uptime: {}, boot_time: {} }} }}",
      cpu_info.name, cpu_info.cores, cpu_info.threads, cpu_info.frequency, cpu_info.architecture,
      cpu_info.vendor_id, memory_info.total_memory, memory_info.available_memory,
      memory_info.used_memory, memory_info.total_swap, memory_info.used_swap,
      system_info.os_name, system_info.os_version, system_info.kernel_version,
      system_info.hostname, system_info.uptime, system_info.boot_time);
}

HostSnapshot read_host() {
  HostSnapshot host;
  const std::string cpuinfo = ReadWhole("/proc/cpuinfo");
  host.cpu_info.name = ProcValue(cpuinfo, "model name");
  host.cpu_info.vendor_id = CpuVendor();
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  host.cpu_info.threads = online > 0 ? static_cast<std::uint64_t>(online)
                                     : std::max(1u, std::thread::hardware_concurrency());
  host.cpu_info.cores = PhysicalCores();
  // Without topology data each thread counts as a core, so the record doesn't show 0 cores.
  if (host.cpu_info.cores == 0) host.cpu_info.cores = host.cpu_info.threads;
  const std::string mhz = ProcValue(cpuinfo, "cpu MHz");
  try {
    // The cast drops the fraction: "2400.5" becomes 2400.
    host.cpu_info.frequency = mhz.empty() ? 0 : static_cast<std::uint64_t>(std::stod(mhz));
  } catch (const std::exception&) {
    host.cpu_info.frequency = 0;
  }

  const std::string meminfo = ReadWhole("/proc/meminfo");
  auto& memory = host.memory_info;
  memory.total_memory = MemInfoBytes(meminfo, "MemTotal");
  memory.available_memory = MemInfoBytes(meminfo, "MemAvailable");
  // `min` keeps the unsigned subtraction from wrapping when the available figure exceeds the
  // total, as it would with "MemTotal" missing; the result is then 0.
  memory.used_memory = memory.total_memory - std::min(memory.total_memory,
                                                      memory.available_memory);
  memory.total_swap = MemInfoBytes(meminfo, "SwapTotal");
  memory.used_swap =
      memory.total_swap - std::min(memory.total_swap, MemInfoBytes(meminfo, "SwapFree"));

  const std::string os_release = ReadWhole("/etc/os-release");
  auto& system = host.system_info;
  system.os_name = OrUnknown(OsReleaseValue(os_release, "NAME"));
  system.os_version = OrUnknown(OsReleaseValue(os_release, "VERSION_ID"));
  struct utsname names {};
  system.kernel_version = OrUnknown(::uname(&names) == 0 ? names.release : "");
  char hostname[256] = {};
  // The call gets one byte less than the buffer, so the last zero ends the text even if the name
  // is cut.
  system.hostname = OrUnknown(::gethostname(hostname, sizeof hostname - 1) == 0 ? hostname : "");
  const std::string uptime = ReadWhole("/proc/uptime");
  try {
    // `stod` reads just the first number of the line, the seconds since boot.
    system.uptime = uptime.empty() ? 0 : static_cast<std::uint64_t>(std::stod(uptime));
  } catch (const std::exception&) {
    system.uptime = 0;
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  system.boot_time = static_cast<std::uint64_t>(now) - system.uptime;
  return host;
}

common::ConnectedGpu to_connected_gpu(const ProbedGpu& entry, std::uint64_t total_ram) {
  common::ConnectedGpu card;
  card.name = entry.name;
  card.vendor = entry.vendor;
  card.supports_cuda = entry.vendor == "NVIDIA";
  card.vendor_id = entry.vendor_id;
  card.device_id = entry.device_id;
  card.driver_version = entry.driver_version;
  card.api_version = entry.api_version;
  card.total_vram = entry.total_vram;
  card.total_accessible_vram = entry.total_accessible_memory;
  if (entry.is_apple_silicon) {
    const double share = static_cast<double>(total_ram) * 0.75;
    std::uint64_t bytes = 0;
    // Converting a `double` of 2^64 or more to `uint64_t` is undefined, so the bound is tested
    // before the cast. An ordinary 32 GiB host takes the second branch and gets 24 GiB.
    if (share >= 18446744073709551616.0) {
      bytes = std::numeric_limits<std::uint64_t>::max();
    } else if (share > 0) {
      bytes = static_cast<std::uint64_t>(share);
    }
    card.total_vram = bytes;
    card.total_accessible_vram = bytes;
  }
  return card;
}

common::HardwareInfo host_hardware(const HostSnapshot& host) {
  common::HardwareInfo info;
  info.os_name = host.system_info.os_name;
  info.os_version = host.system_info.os_version;
  info.kernel_version = host.system_info.kernel_version;
  // The record's CPU name is the CPUID vendor text, such as "GenuineIntel"; the model name reaches
  // only the debug log.
  info.cpu_name = OrUnknown(host.cpu_info.vendor_id);
  info.cpu_cores = host.cpu_info.cores;
  info.cpu_threads = host.cpu_info.threads;
  info.cpu_frequency = host.cpu_info.frequency;
  info.cpu_architecture = host.cpu_info.architecture;
  info.total_ram = host.memory_info.total_memory;
  info.available_ram = host.memory_info.available_memory;
  return info;
}

common::HardwareInfo probe_hardware(const common::AppHandle& app) {
  const HostSnapshot host = read_host();
  log::Debug(kSystemInfoTarget, "{}", host.debug_text());

  common::HardwareInfo info = host_hardware(host);
  auto cards = probe_gpus(app);
  if (!cards) {
    log::Error(kSystemInfoTarget, "GPU probe failed, hardware capability is unknown: {}",
               cards.error());
    // The host part is still returned; the flag tells an empty list after a failure from one on a
    // host without cards.
    info.gpu_probe_failed = true;
    return info;
  }
  log::Info(kSystemInfoTarget, "GPU probe reported {} dedicated GPU(s)", cards->size());
  for (const ProbedGpu& entry : *cards) {
    info.dedicated_connected_gpu.push_back(to_connected_gpu(entry, info.total_ram));
  }
  return info;
}

std::expected<std::string, std::string> system_info_command(const common::AppHandle& app) {
  // A failed GPU probe is already a flag in the record, so it doesn't make this command answer
  // with an error.
  return probe_hardware(app).to_json();
}

}  // namespace corvane::system_info
