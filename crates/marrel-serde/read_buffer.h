// The read buffer of the streaming splat-file reader and its fill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "crates/marrel-error/io_error.h"

namespace marrel::serde {

// A growable byte buffer: `size()` bytes held of `capacity()` reserved.
class ReadBuffer {
 public:
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  std::span<const uint8_t> bytes() const { return {data_.get(), size_}; }
  // Makes room for at least `free` bytes after the held ones.
  void ReserveFree(size_t free);
  // The reserved bytes after the held ones.
  std::span<uint8_t> free_space() { return {data_.get() + size_, capacity_ - size_}; }
  // Counts `n` bytes written into free_space() as held.
  void Commit(size_t n) { size_ += n; }
  // Drops the first `n` held bytes; the rest move to the front.
  void Consume(size_t n);

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The free space every fill starts with.
inline constexpr size_t kMinFreeBytes = 8 * 1024 * 1024;

// Reads from `stream` until the buffer's capacity is used up or the stream
// ends, first growing the buffer to at least kMinFreeBytes free. The end of
// the stream with an empty buffer is the error "Unexpected EOF" (kind
// unexpected end of file); a read error is passed on, the bytes read before
// it staying in the buffer. Calls marrel::async::YieldOnce() after each read
// that delivered bytes.
IoResult<void> FillBuffer(ByteReader& stream, ReadBuffer& buffer);

}  // namespace marrel::serde
