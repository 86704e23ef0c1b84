/*
 * Finds white space directly in UTF-8 bytes, without converting the text. Trimming and splitting
 * both rest on SpaceAt, which measures a blank from its first byte; SpaceBefore reuses it to look
 * backwards. The results are views into the caller's text and must not outlive it.
 */
#include "src/common/unicode_space.h"

#include <cstddef>

namespace corvane::common {
namespace {

// The length of the white-space character that starts at `at`, or 0 when
// none starts there. Every White_Space character is at most three bytes.
std::size_t SpaceAt(std::string_view text, std::size_t at) {
  // char may be signed; without the cast a lead byte such as 0xE2 would compare as negative.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return ((lead >= 0x09 && lead <= 0x0D) || lead == 0x20) ? 1 : 0;
  const std::size_t left = text.size() - at;
  // The two-byte blanks are U+0085 (C2 85) and U+00A0 (C2 A0). Checking `left` first keeps a
  // cut-off character from being read past the end.
  if (lead == 0xC2 && left >= 2) {
    return (byte(at + 1) == 0x85 || byte(at + 1) == 0xA0) ? 2 : 0;
  }
  if ((lead == 0xE1 || lead == 0xE2 || lead == 0xE3) && left >= 3) {
    const unsigned char b1 = byte(at + 1), b2 = byte(at + 2);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    // Joins 4, 6 and 6 payload bits: E3 80 80 gives 0x3000.
    const char32_t code = (char32_t(lead & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (b2 & 0x3F);
    return IsUnicodeWhiteSpace(code) ? 3 : 0;
  }
  return 0;
}

// The length of the white-space character that ends at `end`, or 0.
std::size_t SpaceBefore(std::string_view text, std::size_t begin, std::size_t end) {
  // The length must match exactly, so the blank ends at `end`. For C2 A0, length 1 sees only A0
  // and fails, then length 2 matches.
  for (std::size_t length = 1; length <= 3 && length <= end - begin; ++length) {
    if (SpaceAt(text, end - length) == length) return length;
  }
  return 0;
}

}  // namespace

bool IsUnicodeWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view TrimUnicodeSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t length = SpaceAt(text, begin);
    if (length == 0) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t length = SpaceBefore(text, begin, end);
    if (length == 0) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> SplitUnicodeSpace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  std::size_t start = std::string_view::npos;
  while (at < text.size()) {
    const std::size_t length = SpaceAt(text, at);
    if (length > 0) {
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
      at += length;
    } else {
      if (start == std::string_view::npos) start = at;
      // Stepping one byte is enough: continuation bytes (0x80 to 0xBF) are never taken for the
      // start of a blank.
      ++at;
    }
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace corvane::common
