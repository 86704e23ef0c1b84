/*
 * Replaces a file in one step by filling a temporary sibling, flushing it and renaming it over the
 * target. The first error met is the one returned, and later steps do not overwrite it.
 */
#include "crates/marrel-serde/write_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace marrel::serde {
namespace {

IoResult<void> WriteAll(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from `done`; an empty span goes
  // straight to the flush.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A signal arrived before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(IoError::FromErrno(errno));
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (::fsync(fd) != 0) return std::unexpected(IoError::FromErrno(errno));
  return {};
}

}  // namespace

IoResult<void> WriteFileWhole(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(IoError::FromErrno(errno));
  IoResult<void> written = WriteAll(fd, bytes);
  // close runs even after a failed write so the descriptor is not leaked, but its error counts
  // only if writing succeeded.
  if (::close(fd) != 0 && written) written = std::unexpected(IoError::FromErrno(errno));
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
    written = std::unexpected(IoError::FromErrno(errno));
  }
  if (!written) ::unlink(temporary.c_str());
  return written;
}

}  // namespace marrel::serde
