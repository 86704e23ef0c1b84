// I/O errors with a kind, and the byte-reader interface of the trainer's
// streaming file readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "crates/marrel-error/error.h"

namespace marrel {

class IoError {
 public:
  enum class Kind {
    kNotFound,
    kPermissionDenied,
    kInvalidInput,
    kInvalidData,
    kUnexpectedEof,
    kOther,
  };

  IoError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  // The kind that the operating system's error number stands for, with its
  // text as the message.
  static IoError FromErrno(int error_number);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The trainer's error value carrying this message.
  Error ToError() const { return Error(message_); }

 private:
  Kind kind_;
  std::string message_;
};

// An error of the kind invalid data with `message`.
inline IoError InvalidDataError(std::string message) {
  return IoError(IoError::Kind::kInvalidData, std::move(message));
}

template <typename T>
using IoResult = std::expected<T, IoError>;

// A source of bytes read in order.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to `into.size()` bytes (at least one unless the source is at its
  // end) and returns the count; 0 means the end.
  virtual IoResult<size_t> Read(std::span<uint8_t> into) = 0;
};

}  // namespace marrel
