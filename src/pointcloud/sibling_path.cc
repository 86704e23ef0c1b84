/*
 * Swaps the last path component for its UTF-8 text plus the suffix, and leaves the parent
 * directory as it was.
 */
#include "src/pointcloud/sibling_path.h"

#include <string>

#include "src/common/json_text.h"

namespace corvane::pointcloud {

std::filesystem::path append_to_file_name(const std::filesystem::path& path,
                                          std::string_view suffix) {
  std::string name = common::ToValidUtf8Lossy(path.filename().native());
  name += suffix;
  return path.parent_path() / name;
}

}  // namespace corvane::pointcloud
