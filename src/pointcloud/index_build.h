// Where a point cloud's octree index lives: the folder beside the cloud
// named by the cloud's file name followed by ".pcidx".
#pragma once

#include <filesystem>
#include <optional>

namespace corvane::pointcloud::index_build {

// The index folder of the cloud at `ply_path`; none when the path has no
// file name.
std::optional<std::filesystem::path> index_dir_path(const std::filesystem::path& ply_path);

}  // namespace corvane::pointcloud::index_build
