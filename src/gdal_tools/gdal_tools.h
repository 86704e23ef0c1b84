// Where the GDAL command-line tools come from and how their children are
// prepared.
//
// An installation ships the tools together with the GDAL and PROJ data
// files in one folder below the resources, "binaries/gdal-linux-x86_64"
// (the executables without a suffix, the data files side by side with
// them). When that folder is there, every tool runs from it and each child
// gets "PROJ_DATA" set to the folder, and "GDAL_DATA" too when the folder
// holds the data tables ("gdalvrt.xsd"); otherwise only a warning is
// logged. Without the folder the tools are the system's ones found on
// PATH, and the children inherit the application's environment unchanged.
//
// Nothing here keeps state; every call is safe from any thread. Log target
// "corvane_lib::common::gdal_resources".
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/process.h"
#include "src/common/app_handle.h"

namespace corvane::gdal_tools {

inline constexpr std::string_view kGdalResourcesTarget = "corvane_lib::common::gdal_resources";
// The bundled folder, relative to the resource folder.
inline constexpr std::string_view kGdalRelativeFolder = "binaries/gdal-linux-x86_64";
// The file whose presence marks the GDAL data tables.
inline constexpr std::string_view kGdalDataMarker = "gdalvrt.xsd";

// The bundled folder below the resource folder (only built, not checked),
// or "Failed to resolve GDAL directory: <reason>".
std::expected<std::filesystem::path, std::string> resolve_gdal_directory(
    const common::AppHandle& app);

// Adds the data-folder variables to `command` (see the file comment); the
// folder is used exactly as given. Never fails.
void apply_gdal_environment(::platform::process::Command& command,
                            const std::filesystem::path& data_folder);

// A command for the tool at `program` with `args`: standard input closed,
// both outputs piped, and `folder`'s data environment when one is given.
::platform::process::Command tool_command(const std::filesystem::path& program,
                                          const std::optional<std::filesystem::path>& folder,
                                          std::vector<std::string> args);

// The GDAL tools of one run.
struct GdalTools {
  std::optional<std::filesystem::path> folder;  // the bundled folder; none: PATH

  // What to start for `tool` ("gdalsrsinfo"): its path in the bundled
  // folder, or its bare name, looked up in PATH when started.
  std::string program(std::string_view tool) const;
  // Where `tool` was found: an existing file in the bundled folder, or the
  // first executable of that name on PATH; none when there is none.
  std::optional<std::filesystem::path> find(std::string_view tool) const;
  // `find`, or "GDAL binary not found: <quoted bundled path or name>".
  std::expected<std::filesystem::path, std::string> require(std::string_view tool) const;
  // For log lines: the bundled path of `tool`, or "<tool> on PATH".
  std::string location(std::string_view tool) const;
  // A command for `tool` with `args`, standard input closed, both outputs
  // piped, and the bundled folder's data environment when there is one.
  ::platform::process::Command command(std::string_view tool, std::vector<std::string> args) const;
};

// A tool's output as text: invalid UTF-8 replaced by U+FFFD, white space
// trimmed at both ends.
std::string tool_output_text(std::string_view bytes);

// The bundled folder when it exists as a folder, else the tools on PATH;
// fails only as `resolve_gdal_directory` does.
std::expected<GdalTools, std::string> locate_gdal_tools(const common::AppHandle& app);

}  // namespace corvane::gdal_tools
