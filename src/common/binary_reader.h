// Reading binary files front to back through a buffer of 8,192 bytes, with
// little-endian numbers, and the small I/O error that such readers and
// their writers report.
//
// A read takes its bytes straight from the buffer when enough are buffered
// and otherwise refills it; a read that the file's end cuts short fails with
// an unexpected-end-of-file error and consumes what was left. Skipping reads
// and discards through the same buffer. The reader owns its file and is
// used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace corvane::common {

// What went wrong, and the text that says so.
struct FileIoError {
  enum class Kind : std::uint8_t {
    kUnexpectedEof,  // the file ended inside a value
    kInvalidData,    // the bytes do not form what the reader expects
    kSystem,         // the operating system refused (open, read, write)
  };
  Kind kind = Kind::kSystem;
  std::string message;

  static FileIoError UnexpectedEof();
  static FileIoError InvalidData(std::string message);
  // "No such file or directory (os error 2)".
  static FileIoError FromSystem(std::error_code code);
};

class BinaryReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // Opens `path` for reading.
  static std::expected<BinaryReader, FileIoError> Open(const std::filesystem::path& path);

  BinaryReader(BinaryReader&& other) noexcept;
  BinaryReader& operator=(BinaryReader&& other) noexcept;
  BinaryReader(const BinaryReader&) = delete;
  BinaryReader& operator=(const BinaryReader&) = delete;
  ~BinaryReader();

  // The size of the file when it was opened (0 when it has none, such as a
  // pipe); bounds what a header count may reserve.
  std::uint64_t file_size() const { return file_size_; }

  std::expected<std::uint8_t, FileIoError> read_u8();
  std::expected<std::uint32_t, FileIoError> read_u32_le();
  std::expected<std::int32_t, FileIoError> read_i32_le();
  std::expected<std::uint64_t, FileIoError> read_u64_le();
  std::expected<std::int64_t, FileIoError> read_i64_le();
  std::expected<double, FileIoError> read_f64_le();

  // Reads and discards `count` bytes.
  std::expected<void, FileIoError> skip(std::uint64_t count);

  // The bytes up to the next zero byte, which is consumed and dropped; at
  // the end of the file the bytes read so far, without an error.
  std::expected<std::string, FileIoError> read_until_zero();

  // Whether the file has no byte left (a byte that is there stays unread).
  std::expected<bool, FileIoError> at_end();

 private:
  explicit BinaryReader(int fd, std::uint64_t file_size);

  // Makes at least `count` (at most kBufferSize) bytes available; fails at
  // the file's end, leaving nothing buffered.
  std::expected<void, FileIoError> ensure(std::size_t count);
  // Reads more bytes after the ones still buffered; 0 at the file's end.
  std::expected<std::size_t, FileIoError> refill();

  template <typename T>
  std::expected<T, FileIoError> read_le();

  int fd_ = -1;
  std::uint64_t file_size_ = 0;
  std::size_t begin_ = 0;  // first unread byte in the buffer
  std::size_t end_ = 0;    // one past the last buffered byte
  std::array<unsigned char, kBufferSize> buffer_{};
};

}  // namespace corvane::common
