/*
 * Reads, lists, writes, copies and removes files, and hands back the path with a reason in words
 * when that fails. WriteWhole and CopyWhole each give ReplaceWith a callback that fills an open
 * descriptor through WriteAll, while ReplaceWith itself looks after the temporary file, the flush
 * and the rename. WritePart spreads the same plan over several calls and keeps no state in memory:
 * the fixed name and present size of its temporary file record how far the write has come.
 * AbsolutePath is where a path is tested for being absolute; the other functions take it as given.
 */
#include "platform/webview/file_system.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace platform::webview {
namespace {

namespace fs = std::filesystem;

std::string Failure(const fs::path& path, std::string_view reason) {
  return path.string() + ": " + std::string(reason);
}

std::string Failure(const fs::path& path, const std::error_code& error) {
  return Failure(path, error.message());
}

// A name beside `target` that no other writer picks: "." + name + "." +
// random hex + ".tmp".
fs::path TemporaryBeside(const fs::path& target) {
  unsigned char random[8] = {};
  // A short or failed read falls back to the process id mixed with a stack address. A clash of
  // names is then caught by O_EXCL in ReplaceWith, which fails the write.
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    const auto fallback = static_cast<std::uint64_t>(::getpid()) ^
                          static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&target));
    std::memcpy(random, &fallback, sizeof random);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix;
  for (unsigned char b : random) {
    suffix.push_back(kHex[b >> 4]);
    suffix.push_back(kHex[b & 15]);
  }
  // Staying in the target's folder matters because rename cannot cross file systems.
  return target.parent_path() / ("." + target.filename().string() + "." + suffix + ".tmp");
}

// Writes `write` into a new temporary file beside `target`, flushes it to
// disk and renames it over `target`; the temporary file is removed on every
// failure.
template <typename Writer>
std::expected<void, std::string> ReplaceWith(const fs::path& target, Writer write) {
  // A path such as "/d/a/" has an empty last component, so there is no name to rename to.
  if (target.filename().empty()) return std::unexpected(Failure(target, "not a file name"));
  std::error_code error;
  if (fs::is_directory(target, error)) return std::unexpected(Failure(target, "is a folder"));
  const fs::path parent = target.parent_path();
  if (!fs::is_directory(parent, error)) {
    return std::unexpected(Failure(parent, "No such folder"));
  }
  const fs::path temporary = TemporaryBeside(target);
  // The target is replaced by a new file, so it ends up with mode 0644 less the umask, not the
  // mode of the old file.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(Failure(target, std::strerror(errno)));
  std::expected<void, std::string> written = write(fd);
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (written && ::fsync(fd) != 0) written = std::unexpected(Failure(target, std::strerror(errno)));
  // The descriptor is closed whatever happened before; a close error is reported just when no
  // earlier step failed, so the first reason survives.
  if (::close(fd) != 0 && written) written = std::unexpected(Failure(target, std::strerror(errno)));
  if (written && ::rename(temporary.c_str(), target.c_str()) != 0) {
    written = std::unexpected(Failure(target, std::strerror(errno)));
  }
  if (!written) ::unlink(temporary.c_str());
  return written;
}

std::expected<void, std::string> WriteAll(int fd, const char* data, std::size_t size,
                                          const fs::path& target) {
  // One write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
  // remaining 6. Empty input succeeds without a call.
  while (size > 0) {
    const ssize_t done = ::write(fd, data, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Failure(target, std::strerror(errno)));
    }
    data += done;
    size -= static_cast<std::size_t>(done);
  }
  return {};
}

}  // namespace

std::expected<fs::path, std::string> AbsolutePath(std::string_view path) {
  if (path.empty()) return std::unexpected(std::string("the path is empty"));
  // The system reads a path up to its first NUL, so "/a", NUL, "b" would otherwise act on "/a".
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("the path holds a NUL character"));
  }
  fs::path result(path);
  if (!result.is_absolute()) return std::unexpected(Failure(result, "not an absolute path"));
  return result;
}

std::expected<bool, std::string> PathExists(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // A missing path can come back as an error with the type not_found. That is the answer false,
  // whereas an error such as a denied search is a failure.
  if (error && status.type() != fs::file_type::not_found) {
    return std::unexpected(Failure(path, error));
  }
  return fs::exists(status);
}

std::expected<FileStat, std::string> StatPath(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // Unlike in PathExists, a missing path is a failure here.
  if (error) return std::unexpected(Failure(path, error));
  FileStat stat;
  stat.is_file = fs::is_regular_file(status);
  stat.is_directory = fs::is_directory(status);
  if (stat.is_file) {
    stat.size = fs::file_size(path, error);
    if (error) return std::unexpected(Failure(path, error));
  }
  return stat;
}

std::expected<std::vector<DirEntry>, std::string> ReadDir(const fs::path& path) {
  std::error_code error;
  fs::directory_iterator it(path, error);
  if (error) return std::unexpected(Failure(path, error));
  std::vector<DirEntry> entries;
  // A failed increment turns the iterator into the end iterator and sets the error, so the check
  // after the loop tells a broken listing from a complete one.
  for (; it != fs::directory_iterator(); it.increment(error)) {
    DirEntry entry;
    entry.name = it->path().filename().string();
    // A separate code keeps a failed type query, as for a dangling link, from looking like a
    // failed listing. The entry stays in the result with both flags false.
    std::error_code ignored;
    entry.is_file = it->is_regular_file(ignored);
    entry.is_directory = it->is_directory(ignored);
    entries.push_back(std::move(entry));
  }
  if (error) return std::unexpected(Failure(path, error));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

std::expected<void, std::string> MakeDir(const fs::path& path, bool recursive) {
  std::error_code error;
  if (recursive) {
    fs::create_directories(path, error);
    if (error) return std::unexpected(Failure(path, error));
    if (!fs::is_directory(path, error)) return std::unexpected(Failure(path, "not a folder"));
    return {};
  }
  if (!fs::create_directory(path, error)) {
    // For a folder that already exists, create_directory returns false without an error, so a
    // reason is supplied here.
    if (!error) error = std::make_error_code(std::errc::file_exists);
    return std::unexpected(Failure(path, error));
  }
  return {};
}

std::expected<void, std::string> WriteWhole(const fs::path& path, std::string_view bytes) {
  return ReplaceWith(path,
                     [&](int fd) { return WriteAll(fd, bytes.data(), bytes.size(), path); });
}

// The name has no random part because later calls must find the file again: "/d/a.ply" gives
// "/d/.a.ply.parts.tmp".
fs::path PartsTemporary(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".parts.tmp");
}

std::expected<void, std::string> WritePart(const fs::path& path, std::string_view bytes,
                                           std::uint64_t offset, bool last) {
  if (path.filename().empty()) return std::unexpected(Failure(path, "not a file name"));
  std::error_code error;
  if (fs::is_directory(path, error)) return std::unexpected(Failure(path, "is a folder"));
  if (!fs::is_directory(path.parent_path(), error)) {
    return std::unexpected(Failure(path.parent_path(), "No such folder"));
  }
  const fs::path temporary = PartsTemporary(path);
  // Only offset 0 may create or empty the file, so a later part without a first one fails to open.
  // As the name is predictable, O_NOFOLLOW refuses a link in its place instead of writing through
  // it.
  const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (offset == 0 ? O_CREAT | O_TRUNC : 0);
  const int fd = ::open(temporary.c_str(), flags, 0644);
  std::expected<void, std::string> written;
  if (fd < 0) {
    written = std::unexpected(Failure(path, offset == 0 ? std::strerror(errno)
                                                        : "the earlier parts of this write are missing"));
  } else {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
      written = std::unexpected(Failure(path, std::strerror(errno)));
    } else if (static_cast<std::uint64_t>(status.st_size) != offset) {
      // The size must equal the offset, which rules out gaps and repeats: after 4 bytes, a part at
      // 6 or again at 0 < offset < 4 is refused. The refusal also drops the temporary file, so the
      // writer has to start over at offset 0.
      written = std::unexpected(Failure(
          path, "a part at offset " + std::to_string(offset) + " does not follow the " +
                    std::to_string(status.st_size) + " bytes written so far"));
    } else if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      written = std::unexpected(Failure(path, std::strerror(errno)));
    } else {
      // Each call opens the file afresh at position 0, so the seek above is what puts this part
      // behind the earlier ones.
      written = WriteAll(fd, bytes.data(), bytes.size(), path);
    }
    // Flushing once is enough, since fsync covers the whole file, including parts written through
    // earlier descriptors.
    if (written && last && ::fsync(fd) != 0) {
      written = std::unexpected(Failure(path, std::strerror(errno)));
    }
    if (::close(fd) != 0 && written) written = std::unexpected(Failure(path, std::strerror(errno)));
  }
  if (written && last && ::rename(temporary.c_str(), path.c_str()) != 0) {
    written = std::unexpected(Failure(path, std::strerror(errno)));
  }
  if (!written) ::unlink(temporary.c_str());
  return written;
}

std::expected<void, std::string> CopyWhole(const fs::path& from, const fs::path& to) {
  std::error_code error;
  if (!fs::is_regular_file(from, error)) {
    return std::unexpected(Failure(from, "not a regular file"));
  }
  // Opening the source first means an unreadable one fails before a temporary file exists.
  std::ifstream in(from, std::ios::binary);
  if (!in) return std::unexpected(Failure(from, "cannot be read"));
  return ReplaceWith(to, [&](int fd) -> std::expected<void, std::string> {
    char buffer[1 << 16];
    // The final short read sets the end-of-file state but still reports its bytes: 100000 bytes
    // arrive as 65536 and then 34464. After an exact multiple of the buffer, one more read gets 0
    // and ends the loop.
    while (in) {
      in.read(buffer, sizeof buffer);
      const auto got = static_cast<std::size_t>(in.gcount());
      if (got == 0) break;
      if (auto written = WriteAll(fd, buffer, got, to); !written) return written;
    }
    if (in.bad()) return std::unexpected(Failure(from, "cannot be read"));
    return {};
  });
}

std::expected<void, std::string> RemoveRegularFile(const fs::path& path) {
  std::error_code error;
  // The link itself is examined here, not what it points to, so a link to a regular file is
  // refused too.
  const fs::file_status status = fs::symlink_status(path, error);
  if (error) return std::unexpected(Failure(path, error));
  if (!fs::is_regular_file(status)) return std::unexpected(Failure(path, "not a regular file"));
  // The file can vanish after the check; remove then returns false without an error, hence the
  // substitute text.
  if (!fs::remove(path, error)) {
    return std::unexpected(Failure(path, error ? error.message() : "not removed"));
  }
  return {};
}

}  // namespace platform::webview
