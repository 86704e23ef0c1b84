/*
 * Converts UUIDs between 16 bytes and text, and makes random ones. Parse picks the accepted form
 * by length and reduces it to 32 digits for FromDigits. Only when that fails does Diagnose scan
 * the text again to word the error, so the successful path builds no message.
 */
#include "src/common/uuid.h"

#include <optional>
#include <random>

namespace corvane::common {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 16 bytes of 32 hexadecimal digits, none when a character is no digit.
std::optional<Uuid> FromDigits(std::string_view digits) {
  // Needs at least 32 characters, which both callers ensure. Each pair makes one byte: '6' and '7'
  // give 6 * 16 + 7 = 0x67.
  Uuid uuid;
  for (size_t i = 0; i < 16; ++i) {
    const int high = HexValue(digits[2 * i]);
    const int low = HexValue(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    uuid.bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return uuid;
}

// The grouped form: 36 characters with hyphens at 8, 13, 18 and 23.
std::optional<Uuid> FromGrouped(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    // Rejects both a missing hyphen and a misplaced one, so exactly 32 characters reach
    // FromDigits.
    if (hyphen_place != (text[i] == '-')) return std::nullopt;
    if (!hyphen_place) digits.push_back(text[i]);
  }
  return FromDigits(digits);
}

// The length in bytes of the UTF-8 character that begins with `lead`.
size_t Utf8Length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Why `text`, which did not parse, is no UUID.
std::string Diagnose(std::string_view text) {
  std::string_view body = text;
  // Length of the removed prefix or brace, added back so that reported positions refer to the
  // whole text.
  size_t offset = 0;
  bool simple = true;
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, text.size() - 2);
    offset = 1;
    simple = false;
  } else if (text.substr(0, kUrn.size()) == kUrn) {
    body = text.substr(kUrn.size());
    offset = kUrn.size();
    simple = false;
  }

  size_t hyphens = 0;
  size_t group_ends[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < body.size();) {
    const auto byte = static_cast<unsigned char>(body[i]);
    const size_t length = byte < 0x80 ? 1 : Utf8Length(byte);
    // A stray continuation byte has length 1 but is still rejected, as it is no hexadecimal digit.
    // substr shortens the quote when the character is cut off at the end.
    if (length > 1 || (body[i] != '-' && HexValue(body[i]) < 0)) {
      return "invalid character: expected an optional prefix of `urn:uuid:` followed by "
             "[0-9a-fA-F-], found `" +
             std::string(body.substr(i, length)) + "` at " + std::to_string(i + offset + 1);
    }
    if (body[i] == '-') {
      // Further hyphens are counted for the message but not stored, as the array holds four.
      if (hyphens < 4) group_ends[hyphens] = i;
      ++hyphens;
    }
    i += length;
  }

  if (hyphens == 0 && simple) {
    return "invalid length: expected length 32 for simple format, found " +
           std::to_string(text.size());
  }
  if (hyphens != 4) {
    return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
  }
  // Offsets within the body: group 1 starts at 9, so the hyphen closing group 0 belongs at 8.
  constexpr size_t kGroupStarts[5] = {0, 9, 14, 19, 24};
  constexpr size_t kGroupLengths[5] = {8, 4, 4, 4, 12};
  size_t start = 0;
  for (size_t g = 0; g < 4; ++g) {
    // The first misplaced hyphen is reported. With one at 7, group 0 has 7 - 0 = 7 digits instead
    // of 8.
    if (group_ends[g] != kGroupStarts[g + 1] - 1) {
      return "invalid group length in group " + std::to_string(g) + ": expected " +
             std::to_string(kGroupLengths[g]) + ", found " + std::to_string(group_ends[g] - start);
    }
    start = group_ends[g] + 1;
  }
  // The four hyphens are in place and the characters valid, so for a text that did not parse only
  // the last group's length can be wrong.
  return "invalid group length in group 4: expected 12, found " +
         std::to_string(body.size() - kGroupStarts[4]);
}

}  // namespace

std::expected<Uuid, std::string> Uuid::Parse(std::string_view text) {
  std::optional<Uuid> uuid;
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 32) {
    uuid = FromDigits(text);
  } else if (text.size() == 36) {
    uuid = FromGrouped(text);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    uuid = FromGrouped(text.substr(1, 36));
  } else if (text.size() == 45 && text.substr(0, kUrn.size()) == kUrn) {
    uuid = FromGrouped(text.substr(kUrn.size()));
  }
  // Still empty when no form had the right length or a digit or hyphen check failed.
  if (uuid) return *uuid;
  return std::unexpected(Diagnose(text));
}

Uuid Uuid::NewV4() {
  std::random_device source;
  Uuid id;
  for (std::size_t i = 0; i < id.bytes.size(); i += 4) {
    const std::uint32_t word = source();
    for (std::size_t k = 0; k < 4; ++k) {
      id.bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
  }
  // Overwrites the random bits that the standard fixes: the high half of byte 6 becomes version 4,
  // and the top two bits of byte 8 become binary 10, the variant.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

std::string Uuid::ToString() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens go before these bytes, at characters 8, 13, 18 and 23 of the text.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0xF]);
  }
  return text;
}

}  // namespace corvane::common
