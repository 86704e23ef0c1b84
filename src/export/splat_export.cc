#include "src/export/splat_export.h"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "src/common/json_text.h"

namespace corvane::exports {
namespace fs = std::filesystem;

std::expected<std::uint64_t, std::error_code> directory_size(const fs::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  if (!S_ISDIR(info.st_mode)) return static_cast<std::uint64_t>(info.st_size);
  std::error_code error;
  fs::directory_iterator entries(path, error);
  if (error) return std::unexpected(error);
  std::uint64_t total = 0;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    auto size = directory_size(entries->path());
    if (!size) return size;
    total += *size;
  }
  if (error) return std::unexpected(error);
  return total;
}

std::uint64_t total_size_of_paths(const std::vector<std::string>& paths) {
  std::uint64_t total = 0;
  for (const std::string& path : paths) total += directory_size(path).value_or(0);
  return total;
}

std::string SplatExportSizes::to_json() const {
  nlohmann::ordered_json value;
  value["streamBytes"] = stream_bytes;
  value["tilePlyBytes"] = tile_ply_bytes;
  return common::PrintJson(value);
}

SplatExportSizes splat_export_sizes(const std::string& stream_dir,
                                    const std::vector<std::string>& tile_plys) {
  SplatExportSizes sizes;
  if (!stream_dir.empty()) sizes.stream_bytes = directory_size(stream_dir).value_or(0);
  sizes.tile_ply_bytes = total_size_of_paths(tile_plys);
  return sizes;
}

void splat_export_sizes_command(const common::AppHandleRef&, ::platform::webview::Call& call,
                                command::DecodedArgs& args) {
  call.reply->Resolve(splat_export_sizes(args.get<std::string>("streamDir"),
                                         args.get<std::vector<std::string>>("tilePlys"))
                          .to_json());
}

}  // namespace corvane::exports
