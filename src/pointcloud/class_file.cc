/*
 * Opens a classification file, reads its fixed-size header and checks it against the file's real
 * size before handing out the point count and class version. The checks run in order: open,
 * length, magic, format version, then size, and the first one that fails supplies the error text.
 * The descriptor's owner closes it on each return, and nothing is kept between calls.
 */
#include "src/pointcloud/class_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <span>
#include <system_error>

namespace corvane::pointcloud {
namespace {

constexpr std::uint32_t kClassFormatVersion = 1;

// Closes the descriptor when the check returns.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    // A failed open leaves a negative value here, which must not reach close.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string SystemError(int code) { return std::system_category().message(code); }

template <typename T>
T LittleEndian(const unsigned char* bytes) {
  T value = 0;
  // Widening each byte to T before the shift keeps the high bytes, since shifts reach 56 bits for
  // a u64. Bytes 0A 00 00 00 give 10 whatever the host's byte order.
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(bytes[i]) << (8 * i);
  return value;
}

// Reads `bytes.size()` bytes; false when the file ends first or a read fails.
bool ReadExactly(int fd, std::span<unsigned char> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    // A signal can interrupt the read before it delivers data; retrying keeps that from being
    // reported as a short file.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

std::expected<ClassFileHeader, std::string> read_class_file(const std::filesystem::path& path) {
  const std::string name = path.string();
  FileDescriptor file(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return std::unexpected(fmt::format("Failed to open {}: {}", name, SystemError(errno)));
  }
  std::array<unsigned char, kClassFileHeaderBytes> header{};
  if (!ReadExactly(file.get(), header)) {
    return std::unexpected(fmt::format("{} is too short to be a classification file", name));
  }
  if (std::memcmp(header.data(), "PCLS", 4) != 0) {
    return std::unexpected(fmt::format("{} is not a classification file", name));
  }
  const auto version = LittleEndian<std::uint32_t>(header.data() + 4);
  if (version != kClassFormatVersion) {
    return std::unexpected(fmt::format("{} is classification format version {}, expected {}", name,
                                       version, kClassFormatVersion));
  }
  ClassFileHeader result;
  result.point_count = LittleEndian<std::uint64_t>(header.data() + 8);
  result.class_version = LittleEndian<std::uint32_t>(header.data() + 16);

  struct stat info {};
  // Asking the open descriptor measures the same file whose header was read, even if the path now
  // leads to another one.
  if (::fstat(file.get(), &info) != 0) {
    return std::unexpected(fmt::format("Failed to stat {}: {}", name, SystemError(errno)));
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // A count near 2^64 matches no size; its byte count saturates instead of
  // wrapping around to a small number.
  const std::uint64_t expected =
      result.point_count > std::numeric_limits<std::uint64_t>::max() - kClassFileHeaderBytes
          ? std::numeric_limits<std::uint64_t>::max()
          : result.point_count + kClassFileHeaderBytes;
  // Longer files fail as well as shorter ones: 10 points need exactly 34 bytes.
  if (size != expected) {
    return std::unexpected(
        fmt::format("{} is {} bytes; its header promises {} points, i.e. {} bytes", name, size,
                    result.point_count, expected));
  }
  return result;
}

}  // namespace corvane::pointcloud
