// A built front end served from a folder instead of the embedded table:
// every regular file below the folder (links are not followed), read once
// into memory, under the same relative paths and MIME types.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/webview/embedded_files.h"

namespace platform::webview {

class FolderFiles {
 public:
  // Fails when the folder cannot be read or holds no file.
  static std::expected<FolderFiles, std::string> Load(const std::filesystem::path& root);

  FileTable files() const { return table_; }

 private:
  std::vector<std::string> paths_;
  std::vector<std::string> contents_;
  std::vector<EmbeddedFile> table_;  // views into the two above
};

}  // namespace platform::webview
