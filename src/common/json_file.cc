/*
 * Loads a file's bytes with POSIX calls and parses them as a single JSON value. ReadAll reports
 * failure as an errno, and read_json_file_value turns that, or a parser exception, into a message
 * with the path in it.
 */
#include "src/common/json_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace corvane::common {
namespace {

// The whole file, or the errno of the failed open or read.
std::expected<std::string, int> ReadAll(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the call before any byte arrived, so the read is simply tried again.
      if (errno == EINTR) continue;
      // close may overwrite errno, so the code is saved first.
      const int code = errno;
      ::close(fd);
      return std::unexpected(code);
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::expected<nlohmann::json, std::string> read_json_file_value(const std::filesystem::path& path) {
  auto bytes = ReadAll(path);
  if (!bytes) {
    return std::unexpected(fmt::format("Failed to read {}: {} (os error {})", path.string(),
                                       std::generic_category().message(bytes.error()),
                                       bytes.error()));
  }
  try {
    // Empty input throws here too, so an empty file is a parse failure.
    return nlohmann::json::parse(*bytes);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(fmt::format("Failed to parse {}: {}", path.string(), error.what()));
  }
}

}  // namespace corvane::common
