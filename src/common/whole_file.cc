/*
 * Creates uniquely named files and replaces a destination only by renaming a finished temporary
 * onto it. Create opens the temporary, Write fills it through stdio, and Commit closes and renames
 * it. A non-empty `temporary_` marks a file that the destructor still has to remove.
 */
#include "src/common/whole_file.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace corvane::common {
namespace fs = std::filesystem;

namespace {
std::error_code LastError() { return std::error_code(errno, std::system_category()); }
}  // namespace

std::expected<fs::path, std::error_code> UniqueFile(const fs::path& folder,
                                                     std::string_view prefix,
                                                     std::string_view suffix) {
  std::string name = (folder / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
  // mkstemps fills in the X characters within `name` itself and needs the suffix length to find
  // them.
  const int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return std::unexpected(LastError());
  ::close(fd);
  return fs::path(name);
}

WholeFile::WholeFile(std::FILE* file, fs::path temporary, fs::path destination,
                     std::size_t buffer_bytes)
    : file_(file), temporary_(std::move(temporary)), destination_(std::move(destination)) {
  if (buffer_bytes > 0) {
    buffer_ = new char[buffer_bytes];
    std::setvbuf(file_, buffer_, _IOFBF, buffer_bytes);
  }
}

WholeFile::WholeFile(WholeFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      temporary_(std::move(other.temporary_)),
      destination_(std::move(other.destination_)),
      buffer_(std::exchange(other.buffer_, nullptr)) {
  // A moved-from path has an unspecified value; clearing it keeps the old object from removing the
  // new owner's file.
  other.temporary_.clear();
}

WholeFile::~WholeFile() {
  if (file_ != nullptr) std::fclose(file_);
  if (!temporary_.empty()) {
    std::error_code ignored;
    fs::remove(temporary_, ignored);
  }
  // Freed after fclose, which may still flush from this buffer.
  delete[] buffer_;
}

std::expected<WholeFile, std::error_code> WholeFile::Create(const fs::path& destination,
                                                            std::size_t buffer_bytes) {
  fs::path folder = destination.parent_path();
  // A bare name such as "a.txt" has no parent, so its temporary becomes "./.a.txt.XXXXXX".
  if (folder.empty()) folder = ".";
  std::string name =
      (folder / ("." + destination.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return std::unexpected(LastError());
  // mkstemp makes the file private (0600); the finished file is an
  // ordinary one.
  ::fchmod(fd, 0644);
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    // Saved first, as the clean-up calls may overwrite errno.
    const std::error_code error = LastError();
    ::close(fd);
    ::unlink(name.c_str());
    return std::unexpected(error);
  }
  return WholeFile(file, name, destination, buffer_bytes);
}

// Success may only mean that the bytes are buffered; a disk error can surface as late as Commit.
std::expected<void, std::error_code> WholeFile::Write(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    return std::unexpected(LastError());
  }
  return {};
}

std::expected<void, std::error_code> WholeFile::Commit() {
  // Call once, with no Write afterwards. Clearing `file_` first keeps the destructor from closing
  // it again, even after a failure.
  std::FILE* file = std::exchange(file_, nullptr);
  const bool flushed = std::fflush(file) == 0;
  std::error_code error = flushed ? std::error_code() : LastError();
  if (std::fclose(file) != 0 && !error) error = LastError();
  if (error) return std::unexpected(error);
  fs::rename(temporary_, destination_, error);
  if (error) return std::unexpected(error);
  // Reached only after the rename; the earlier error returns leave the path set, so the destructor
  // removes the temporary.
  temporary_.clear();
  return {};
}

}  // namespace corvane::common
