/*
 * Reads the regular files below a folder into memory and builds a table of views over them. Load
 * first fills the parallel lists of paths and contents, then makes one table entry per index, so
 * the table is usable as long as the object holding the strings lives.
 */
#include "platform/webview/folder_files.h"

#include <fstream>
#include <iterator>

namespace platform::webview {

namespace fs = std::filesystem;

std::expected<FolderFiles, std::string> FolderFiles::Load(const fs::path& root) {
  std::error_code error;
  if (!fs::is_directory(root, error)) return std::unexpected(root.string() + ": not a folder");
  FolderFiles folder;
  fs::recursive_directory_iterator it(root, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // The regular-file test follows links, so links need the second test. An error set here is
    // overwritten by the next increment, so an entry that cannot be examined is skipped without
    // ending the walk.
    if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(it->path().string() + ": cannot be read");
    folder.paths_.push_back(it->path().lexically_relative(root).generic_string());
    folder.contents_.push_back(std::move(bytes));
  }
  if (error) return std::unexpected(root.string() + ": " + error.message());
  if (folder.paths_.empty()) return std::unexpected(root.string() + ": holds no file");
  // The strings stay where they are from here on (moving the vectors keeps
  // their elements in place).
  for (std::size_t i = 0; i < folder.paths_.size(); ++i) {
    // Views made during the walk could dangle: a growing vector moves its strings, and short
    // strings keep their characters inside the string object.
    const std::string& bytes = folder.contents_[i];
    folder.table_.push_back(EmbeddedFile{
        folder.paths_[i], MimeTypeFor(folder.paths_[i]),
        std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())});
  }
  return folder;
}

}  // namespace platform::webview
