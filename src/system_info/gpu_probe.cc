/*
 * Runs the engine's "get_gpu_info" command and turns the JSON file it leaves into `ProbedGpu`
 * values. `probe_gpus` resolves the engine path, makes a temporary folder, runs the engine, checks
 * its exit, then reads, parses and de-duplicates; the first failing step ends the probe with its
 * text. The `RecordFields` rows describe how one entry is decoded. The folder object has to
 * outlive the reading of the file, since its destructor deletes both.
 */
#include "src/system_info/gpu_probe.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/process/process.h"
#include "src/common/engine_path.h"
#include "src/common/json_fields.h"
#include "src/common/json_text.h"
#include "src/common/log.h"
#include "src/process/process_registry.h"

namespace corvane::common {

// C++ wants a specialization declared before the first use that would instantiate the general
// template, so this stays above the explicit instantiation of `JsonRecord` below.
template <>
struct RecordFields<system_info::ProbedGpu> {
  static constexpr std::string_view kName = "ProbedGpu";
  static const auto& Rows() {
    using namespace fields;
    using R = system_info::ProbedGpu;
    // Row order matters: the array form is matched by position, so
    // ["A","V",1,2,"u","d","a",3,4,false] gives vendor_id 1 and total_vram 3. Moving a row changes
    // which value lands in which member.
    static const auto rows = std::tuple{
        Required<Text>("name", &R::name),
        Required<Text>("vendor", &R::vendor),
        Required<U32>("vendor_id", &R::vendor_id),
        Required<U32>("device_id", &R::device_id),
        Required<Text>("device_uuid", &R::device_uuid),
        Required<Text>("driver_version", &R::driver_version),
        Required<Text>("api_version", &R::api_version),
        Required<U64>("total_vram", &R::total_vram),
        Required<U64>("total_accessible_memory", &R::total_accessible_memory),
        Required<Bool>("is_apple_silicon", &R::is_apple_silicon),
    };
    return rows;
  }
};
template struct JsonRecord<system_info::ProbedGpu>;

}  // namespace corvane::common

namespace corvane::system_info {
namespace {

namespace fs = std::filesystem;

// A temporary folder removed with its contents when the object goes.
class TempFolder {
 public:
  static std::expected<TempFolder, std::string> Create() {
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error) return std::unexpected(error.message());
    // `mkdtemp` overwrites the six X characters in place, so the pattern must be a writable string
    // ending in them; afterwards it holds the real path.
    std::string pattern = (base / "corvane-gpu-probe-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::strerror(errno));
    return TempFolder(pattern);
  }
  // Emptying the source leaves one owner: a moved-from path may still hold its text, and the
  // source's destructor would then remove a folder still in use.
  TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFolder(const TempFolder&) = delete;
  ~TempFolder() {
    if (path_.empty()) return;
    // The error-code form reports instead of throwing, so a folder that can't be removed doesn't
    // change the probe's result.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit TempFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

std::string Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

std::string QuotedPath(const fs::path& path) {
  std::ostringstream out;
  out << path;  // the quoted form, with escapes
  return out.str();
}

}  // namespace

std::expected<std::vector<ProbedGpu>, std::string> parse_gpu_list(std::string_view text) {
  nlohmann::json value;
  try {
    // Malformed JSON is the throwing case; an element of the wrong shape comes back from `Read`
    // below as an error value, such as "missing field `device_uuid`".
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  return common::fields::List<common::fields::Record<ProbedGpu>>::Read(value);
}

std::vector<ProbedGpu> drop_repeat_enumerations(std::vector<ProbedGpu> entries) {
  const std::size_t parsed = entries.size();
  std::set<std::string> seen;
  std::vector<ProbedGpu> kept;
  for (ProbedGpu& entry : entries) {
    // `insert` reports false for a text already in the set, so UUIDs u, u, v keep the first and
    // third entries. Empty texts are equal too: two cards without a UUID become one.
    if (!seen.insert(entry.device_uuid).second) {
      log::Debug(kGpuProbeTarget, "[gpu_probe] dropping a repeat enumeration of {} ({})",
                 entry.name, entry.device_uuid);
      continue;
    }
    kept.push_back(std::move(entry));
  }
  if (kept.size() != parsed) {
    log::Info(kGpuProbeTarget, "[gpu_probe] {} enumerated entries are {} physical device(s)",
              parsed, kept.size());
  }
  return kept;
}

std::expected<std::vector<ProbedGpu>, std::string> probe_gpus(const common::AppHandle& app) {
  auto engine = common::resolve_engine_path(app);
  if (!engine) {
    return std::unexpected("could not resolve the quendar executable path: " +
                           engine.error().resolver_message);
  }
  log::Debug(kGpuProbeTarget, "[gpu_probe] quendar path: {}", QuotedPath(*engine));

  auto folder = TempFolder::Create();
  if (!folder) {
    return std::unexpected("could not create a temporary directory for the GPU probe: " +
                           folder.error());
  }

  ::platform::process::Command command;
  command.program = engine->string();
  // The folder is the third argument; the script in the tests reads it as $3, so a change of order
  // here must reach that script too.
  command.args = {"get_gpu_info", "--output_path", folder->path().string()};
  command.stdin_mode = ::platform::process::Stdio::kNull;
  command.stdout_mode = ::platform::process::Stdio::kPipe;
  command.stderr_mode = ::platform::process::Stdio::kPipe;
  auto run = process::output(command);
  if (!run) {
    return std::unexpected(fmt::format("could not run `{} get_gpu_info`: {}", engine->string(),
                                       run.error().message));
  }
  // Taken before the exit check because the failure text quotes it; trimming keeps a final newline
  // out of that text.
  const std::string stderr_text = Trim(common::ToValidUtf8Lossy(run->stderr_bytes));
  if (!stderr_text.empty()) log::Debug(kGpuProbeTarget, "[gpu_probe] stderr: {}", stderr_text);
  if (!run->status.success()) {
    return std::unexpected(fmt::format("`quendar get_gpu_info` exited with {}: {}",
                                       run->status.DebugText(), stderr_text));
  }

  const fs::path file = folder->path() / "gpu_info.json";
  std::ifstream in(file, std::ios::binary);
  std::string text;
  if (in) {
    std::ostringstream bytes;
    bytes << in.rdbuf();
    text = bytes.str();
  }
  if (!in || in.bad()) {
    return std::unexpected(
        fmt::format("could not read {}: {}", file.string(), std::strerror(errno)));
  }
  // Tested ahead of the log line and the parser, so both get valid text and bad bytes are reported
  // as a failed read.
  if (!common::IsValidUtf8(text)) {
    return std::unexpected(
        fmt::format("could not read {}: stream did not contain valid UTF-8", file.string()));
  }
  log::Debug(kGpuProbeTarget, "[gpu_probe] {} contents: {}", file.string(), Trim(text));

  auto entries = parse_gpu_list(text);
  if (!entries) {
    return std::unexpected(fmt::format("could not parse {}: {}", file.string(), entries.error()));
  }
  return drop_repeat_enumerations(std::move(*entries));
}

}  // namespace corvane::system_info
