/*
 * Decides where the GDAL tools are started from and prepares their child processes.
 * locate_gdal_tools makes the choice once: the result holds either the bundled folder or nothing,
 * and program, find, location and command all branch on that one field. Commands pass through
 * tool_command, which sets up the streams and adds the data variables only when a folder is
 * present. Building a command does not check that the tool exists; find and require do that, and
 * tool_output_text cleans what a finished tool printed.
 */
#include "src/gdal_tools/gdal_tools.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "src/common/debug_text.h"
#include "src/common/json_text.h"
#include "src/common/log.h"

namespace corvane::gdal_tools {
namespace fs = std::filesystem;
namespace pp = ::platform::process;

namespace {

// A path in double quotes, as log lines show paths.
std::string Quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

// The error-code overload keeps this from throwing: a path that cannot be examined, for example
// for lack of permission, counts as absent.
bool EntryExists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error) && !error;
}

}  // namespace

std::expected<fs::path, std::string> resolve_gdal_directory(const common::AppHandle& app) {
  auto folder =
      app.Resolve(fs::path(std::string(kGdalRelativeFolder)), common::BaseFolder::kResource);
  if (!folder) return std::unexpected("Failed to resolve GDAL directory: " + folder.error());
  return *folder;
}

void apply_gdal_environment(pp::Command& command, const fs::path& data_folder) {
  // Set before any check, so PROJ_DATA is passed on even when the folder lacks the GDAL tables or
  // does not exist. Entries are appended, which leaves those already in the command in place.
  command.env.emplace_back("PROJ_DATA", data_folder.string());
  if (EntryExists(data_folder / std::string(kGdalDataMarker))) {
    command.env.emplace_back("GDAL_DATA", data_folder.string());
    return;
  }
  log::Warn(kGdalResourcesTarget,
            "GDAL data tables not found in {} (no {}); leaving GDAL_DATA unset",
            Quoted(data_folder), kGdalDataMarker);
}

std::string GdalTools::program(std::string_view tool) const {
  if (folder) return (*folder / std::string(tool)).string();
  return std::string(tool);
}

std::optional<fs::path> GdalTools::find(std::string_view tool) const {
  if (folder) {
    fs::path path = *folder / std::string(tool);
    // Presence is enough here; the executable bit is tested only in the PATH search below.
    if (EntryExists(path)) return path;
    return std::nullopt;
  }
  const char* search = std::getenv("PATH");
  std::string_view rest = search == nullptr ? "" : search;
  // Takes one entry per round: "/usr/bin::/opt/bin" yields "/usr/bin", then an empty entry that is
  // skipped, then "/opt/bin". An unset PATH starts as empty text, so the loop does not run.
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    if (entry.empty()) continue;
    fs::path path = fs::path(std::string(entry)) / std::string(tool);
    std::error_code error;
    // Both tests are needed, because access with X_OK also succeeds for a directory that may be
    // searched.
    if (fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

std::expected<fs::path, std::string> GdalTools::require(std::string_view tool) const {
  if (auto found = find(tool)) return *found;
  return std::unexpected("GDAL binary not found: " + common::DebugPath(program(tool)));
}

std::string GdalTools::location(std::string_view tool) const {
  if (folder) return (*folder / std::string(tool)).string();
  return std::string(tool) + " on PATH";
}

pp::Command tool_command(const fs::path& program, const std::optional<fs::path>& folder,
                         std::vector<std::string> args) {
  pp::Command command;
  command.program = program.string();
  command.args = std::move(args);
  command.stdin_mode = pp::Stdio::kNull;
  command.stdout_mode = pp::Stdio::kPipe;
  command.stderr_mode = pp::Stdio::kPipe;
  if (folder) apply_gdal_environment(command, *folder);
  return command;
}

pp::Command GdalTools::command(std::string_view tool, std::vector<std::string> args) const {
  return tool_command(program(tool), folder, std::move(args));
}

std::string tool_output_text(std::string_view bytes) {
  std::string text = common::ToValidUtf8Lossy(bytes);
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const std::size_t begin = text.find_first_not_of(kBlank);
  // Text of blanks alone has to leave here, since substr throws when its start is npos.
  if (begin == std::string::npos) return "";
  const std::size_t end = text.find_last_not_of(kBlank);
  return text.substr(begin, end - begin + 1);
}

std::expected<GdalTools, std::string> locate_gdal_tools(const common::AppHandle& app) {
  auto folder = resolve_gdal_directory(app);
  if (!folder) return std::unexpected(folder.error());
  std::error_code error;
  // A file of that name, or a folder that cannot be examined, also leads to the tools on PATH.
  if (fs::is_directory(*folder, error)) return GdalTools{*folder};
  return GdalTools{std::nullopt};
}

}  // namespace corvane::gdal_tools
