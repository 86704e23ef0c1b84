// Files written whole or not at all, and unique scratch files.
//
// `WholeFile` writes to a temporary sibling of the destination (a hidden,
// unique name made by mkstemp in the same folder) and renames it onto the
// destination when `Commit` succeeds; until then, and when it is dropped
// uncommitted, the destination is untouched and the temporary is removed.
// `UniqueFile` makes a new empty file of a unique name (mkstemp) for
// scratch data, so two runs in one folder never share one.
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace corvane::common {

class WholeFile {
 public:
  // Creates the temporary beside `destination`, opened for writing with a
  // buffer of `buffer_bytes`.
  static std::expected<WholeFile, std::error_code> Create(const std::filesystem::path& destination,
                                                          std::size_t buffer_bytes);
  WholeFile(WholeFile&& other) noexcept;
  WholeFile& operator=(WholeFile&&) = delete;
  WholeFile(const WholeFile&) = delete;
  ~WholeFile();

  std::FILE* get() const { return file_; }
  // Writes all of `bytes`; the error of a failed write.
  std::expected<void, std::error_code> Write(std::string_view bytes);
  // Flushes and closes the temporary (its errors first) and renames it onto
  // the destination.
  std::expected<void, std::error_code> Commit();

 private:
  WholeFile(std::FILE* file, std::filesystem::path temporary, std::filesystem::path destination,
            std::size_t buffer_bytes);
  std::FILE* file_ = nullptr;
  std::filesystem::path temporary_;
  std::filesystem::path destination_;
  char* buffer_ = nullptr;
};

// A new empty file "<folder>/<prefix>XXXXXX<suffix>" (the X a unique part).
std::expected<std::filesystem::path, std::error_code> UniqueFile(
    const std::filesystem::path& folder, std::string_view prefix, std::string_view suffix);

}  // namespace corvane::common
