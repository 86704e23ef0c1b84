#include "src/pointcloud/index_build.h"

#include "src/pointcloud/sibling_path.h"

namespace corvane::pointcloud::index_build {

std::optional<std::filesystem::path> index_dir_path(const std::filesystem::path& ply_path) {
  if (!ply_path.has_filename()) return std::nullopt;
  return append_to_file_name(ply_path, ".pcidx");
}

}  // namespace corvane::pointcloud::index_build
