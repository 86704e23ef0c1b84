// The names of the files that live beside a point cloud: its
// classification ("<name>.class", and "<name>.class.tmp" while one is
// written) and its octree index folder ("<name>.pcidx"). Pure path work;
// nothing is looked up on disk.
#pragma once

#include <filesystem>
#include <string_view>

namespace corvane::pointcloud {

// The sibling of `path` whose file name is the path's file name (as text,
// invalid characters replaced by U+FFFD; empty when it has none) followed
// by `suffix`.
std::filesystem::path append_to_file_name(const std::filesystem::path& path,
                                          std::string_view suffix);

}  // namespace corvane::pointcloud
