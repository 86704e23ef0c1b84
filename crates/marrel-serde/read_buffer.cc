/*
 * Keeps unread bytes packed at the front of one allocation and tops it up from a stream until it
 * is full or the stream ends.
 */
#include "crates/marrel-serde/read_buffer.h"

#include <algorithm>
#include <cstring>

#include "crates/marrel-async/actor.h"

namespace marrel::serde {

void ReadBuffer::ReserveFree(size_t free) {
  if (capacity_ - size_ >= free) return;
  // At least doubling keeps repeated growth from copying the held bytes each time.
  const size_t capacity = std::max(size_ + free, capacity_ * 2);
  auto data = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
  data_ = std::move(data);
  capacity_ = capacity;
}

void ReadBuffer::Consume(size_t n) {
  if (n == 0) return;
  if (n >= size_) {
    size_ = 0;
    return;
  }
  // Source and destination can overlap, which memcpy does not allow.
  std::memmove(data_.get(), data_.get() + n, size_ - n);
  size_ -= n;
}

IoResult<void> FillBuffer(ByteReader& stream, ReadBuffer& buffer) {
  buffer.ReserveFree(kMinFreeBytes);
  while (buffer.size() < buffer.capacity()) {
    auto read = stream.Read(buffer.free_space());
    if (!read) return std::unexpected(read.error());
    if (*read == 0) {
      // Leftover bytes at the end of the stream still count as success.
      if (buffer.size() == 0) {
        return std::unexpected(IoError(IoError::Kind::kUnexpectedEof, "Unexpected EOF"));
      }
      return {};
    }
    buffer.Commit(*read);
    async::YieldOnce();
  }
  return {};
}

}  // namespace marrel::serde
