/*
 * Reads a file through one fixed buffer, in which begin_ and end_ mark the unread bytes. Number
 * reads go through read_le, which calls ensure when too few bytes are buffered; ensure, skip,
 * read_until_zero and at_end all fetch more through refill, the one place that calls read. The end
 * of the file shows up as a refill of 0 bytes, and each caller decides what that means: an error
 * for numbers and skips, a normal result for text and at_end.
 */
#include "src/common/binary_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

namespace corvane::common {

FileIoError FileIoError::UnexpectedEof() {
  return FileIoError{Kind::kUnexpectedEof, "unexpected end of file"};
}

FileIoError FileIoError::InvalidData(std::string message) {
  return FileIoError{Kind::kInvalidData, std::move(message)};
}

FileIoError FileIoError::FromSystem(std::error_code code) {
  return FileIoError{Kind::kSystem,
                     code.message() + " (os error " + std::to_string(code.value()) + ")"};
}

namespace {

FileIoError LastSystemError() {
  return FileIoError::FromSystem(std::error_code(errno, std::generic_category()));
}

}  // namespace

std::expected<BinaryReader, FileIoError> BinaryReader::Open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(LastSystemError());
  struct stat info {};
  // Stays 0 for whatever is not a regular file, and also when fstat fails; opening succeeds all
  // the same.
  std::uint64_t size = 0;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    size = static_cast<std::uint64_t>(info.st_size);
  }
  return BinaryReader(fd, size);
}

BinaryReader::BinaryReader(int fd, std::uint64_t file_size) : fd_(fd), file_size_(file_size) {}

// The source is left with -1, so just one destructor closes the descriptor. The buffered bytes
// must come along, because the descriptor's file offset already lies past them.
BinaryReader::BinaryReader(BinaryReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      file_size_(other.file_size_),
      begin_(other.begin_),
      end_(other.end_),
      buffer_(other.buffer_) {}

BinaryReader& BinaryReader::operator=(BinaryReader&& other) noexcept {
  // Without this test a self-assignment would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    file_size_ = other.file_size_;
    begin_ = other.begin_;
    end_ = other.end_;
    buffer_ = other.buffer_;
  }
  return *this;
}

BinaryReader::~BinaryReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, FileIoError> BinaryReader::refill() {
  // Moves the unread rest to the front to make room behind it: with begin_ 8188 and end_ 8192, 4
  // bytes move and 8188 become free. The two ranges may overlap, hence memmove.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  for (;;) {
    // The buffer must not be full here, since a read of 0 bytes would look like the end of the
    // file. Callers see to that: ensure asks while fewer than `count` bytes are buffered, the
    // others once the buffer is used up.
    const ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (got >= 0) {
      end_ += static_cast<std::size_t>(got);
      return static_cast<std::size_t>(got);
    }
    // A read interrupted by a signal before it delivered anything is tried again.
    if (errno != EINTR) return std::unexpected(LastSystemError());
  }
}

std::expected<void, FileIoError> BinaryReader::ensure(std::size_t count) {
  // One refill may bring fewer bytes than asked for, as a pipe does, so this repeats until the
  // value is complete.
  while (end_ - begin_ < count) {
    auto got = refill();
    if (!got) return std::unexpected(got.error());
    if (*got == 0) {
      begin_ = end_ = 0;
      return std::unexpected(FileIoError::UnexpectedEof());
    }
  }
  return {};
}

template <typename T>
std::expected<T, FileIoError> BinaryReader::read_le() {
  if (end_ - begin_ < sizeof(T)) {
    if (auto filled = ensure(sizeof(T)); !filled) return std::unexpected(filled.error());
  }
  T value;
  // Copied rather than cast, because begin_ can stand at an address that is not aligned for T.
  std::memcpy(&value, buffer_.data() + begin_, sizeof(T));
  begin_ += sizeof(T);
  // The swap goes through an unsigned integer of the same width, as byteswap does not accept a
  // double. A new 2-byte type would need its own case for U.
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    value = std::bit_cast<T>(std::byteswap(std::bit_cast<U>(value)));
  }
  return value;
}

std::expected<std::uint8_t, FileIoError> BinaryReader::read_u8() { return read_le<std::uint8_t>(); }
std::expected<std::uint32_t, FileIoError> BinaryReader::read_u32_le() {
  return read_le<std::uint32_t>();
}
std::expected<std::int32_t, FileIoError> BinaryReader::read_i32_le() {
  return read_le<std::int32_t>();
}
std::expected<std::uint64_t, FileIoError> BinaryReader::read_u64_le() {
  return read_le<std::uint64_t>();
}
std::expected<std::int64_t, FileIoError> BinaryReader::read_i64_le() {
  return read_le<std::int64_t>();
}
std::expected<double, FileIoError> BinaryReader::read_f64_le() { return read_le<double>(); }

std::expected<void, FileIoError> BinaryReader::skip(std::uint64_t count) {
  for (;;) {
    const std::uint64_t take = std::min<std::uint64_t>(count, end_ - begin_);
    begin_ += static_cast<std::size_t>(take);
    count -= take;
    if (count == 0) return {};
    // Reached just when the buffer is used up and bytes remain to be skipped, so nothing unread is
    // lost.
    begin_ = end_ = 0;
    auto got = refill();
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(FileIoError::UnexpectedEof());
  }
}

std::expected<std::string, FileIoError> BinaryReader::read_until_zero() {
  std::string bytes;
  for (;;) {
    const unsigned char* first = buffer_.data() + begin_;
    const unsigned char* last = buffer_.data() + end_;
    const unsigned char* zero = std::find(first, last, 0);
    // Text longer than the buffer is gathered piece by piece, one append per refill, without an
    // upper limit on its length.
    bytes.append(first, zero);
    if (zero != last) {
      begin_ = static_cast<std::size_t>(zero - buffer_.data()) + 1;
      return bytes;
    }
    begin_ = end_ = 0;
    auto got = refill();
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return bytes;
  }
}

std::expected<bool, FileIoError> BinaryReader::at_end() {
  if (end_ > begin_) return false;
  auto got = refill();
  if (!got) return std::unexpected(got.error());
  return *got == 0;
}

}  // namespace corvane::common
