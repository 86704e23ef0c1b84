// UUIDs as 16 bytes, read from and written as text.
//
// Reading accepts 32 hexadecimal digits of either case, plain ("simple"),
// in five hyphen-separated groups of 8, 4, 4, 4 and 12 digits, in braces
// around the grouped form, or after the prefix "urn:uuid:". A text that is
// no UUID fails with one of the texts
//   "invalid character: expected an optional prefix of `urn:uuid:` followed
//    by [0-9a-fA-F-], found `<c>` at <position>" (position counted from 1),
//   "invalid length: expected length 32 for simple format, found <n>",
//   "invalid group count: expected 5, found <n>",
//   "invalid group length in group <g>: expected <e>, found <n>".
// Writing gives 36 lower-case characters in the 8-4-4-4-12 grouping.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvane::common {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static std::expected<Uuid, std::string> Parse(std::string_view text);
  // A random version-4 UUID from the system's random source.
  static Uuid NewV4();
  std::string ToString() const;

  bool operator==(const Uuid&) const = default;
  auto operator<=>(const Uuid&) const = default;
};

}  // namespace corvane::common
