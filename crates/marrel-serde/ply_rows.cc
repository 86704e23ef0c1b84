/*
 * Turns PLY header text into a Header and body bytes into Scalar values. ParseHeader walks the
 * header line by line, and the element and property lists it builds tell the row templates which
 * types to ask a Cursor for. Cursor reads ASCII tokens and binary bytes through the same
 * ReadScalar call, so code that reads single values need not branch on the encoding. A shortage of
 * bytes comes back as EndOfData, sometimes after the position has already moved, so a caller that
 * means to retry must save the position first and restore it.
 */
#include "crates/marrel-serde/ply_rows.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

namespace marrel::serde::ply {
namespace {

struct TypeName {
  std::string_view name;
  ScalarType type;
};
constexpr TypeName kTypeNames[] = {
    {"char", ScalarType::kI8},    {"int8", ScalarType::kI8},     {"uchar", ScalarType::kU8},
    {"uint8", ScalarType::kU8},   {"short", ScalarType::kI16},   {"int16", ScalarType::kI16},
    {"ushort", ScalarType::kU16}, {"uint16", ScalarType::kU16},  {"int", ScalarType::kI32},
    {"int32", ScalarType::kI32},  {"uint", ScalarType::kU32},    {"uint32", ScalarType::kU32},
    {"float", ScalarType::kF32},  {"float32", ScalarType::kF32}, {"double", ScalarType::kF64},
    {"float64", ScalarType::kF64},
};

// Matching is exact and case-sensitive. A name outside the table makes ParseHeader reject the
// whole header.
std::optional<ScalarType> TypeFromName(std::string_view name) {
  for (const TypeName& t : kTypeNames) {
    if (t.name == name) return t.type;
  }
  return std::nullopt;
}

// The returned views point into `line` and live only as long as its bytes. A run of spaces and
// tabs counts as one separator, and a blank line gives an empty vector.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    // Trailing blanks leave `start` at the end of the line, and this test keeps them from adding
    // an empty word.
    if (at > start) words.push_back(line.substr(start, at - start));
  }
  return words;
}

bool IsWhitespace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

template <typename I>
bool ParseInteger(std::string_view token, I* out) {
  // from_chars accepts no leading plus, so one is stripped here. The sign check below then refuses
  // "+-5", which would otherwise parse as -5.
  const bool plus = !token.empty() && token[0] == '+';
  if (plus) token.remove_prefix(1);
  if (token.empty() || token[0] == '+' || (plus && token[0] == '-')) return false;
  const char* end = token.data() + token.size();
  auto [ptr, ec] = std::from_chars(token.data(), end, *out);
  // Both tests are needed: for uint8_t, "300" fails with a range error, while "1.0" parses as 1
  // but leaves ptr at the dot.
  return ec == std::errc() && ptr == end;
}

template <typename F>
bool ParseFloat(std::string_view token, F* out) {
  if (!token.empty() && token[0] == '+') {
    token.remove_prefix(1);
    if (!token.empty() && token[0] == '-') return false;
  }
  if (token.empty()) return false;
  const char* end = token.data() + token.size();
  auto [ptr, ec] = std::from_chars(token.data(), end, *out);
  // Tested before the range case, so that "1e999x" is refused for its trailing character instead
  // of being rounded to infinity.
  if (ptr != end) return false;
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for the type: round as a decimal parse would,
    // to infinity or towards zero.
    *out = static_cast<F>(std::strtod(std::string(token).c_str(), nullptr));
    return true;
  }
  return ec == std::errc();
}

// `token` as a number of type I, stored in the scalar field for `type`.
template <typename I>
std::optional<Scalar> ParseAs(std::string_view token, ScalarType type) {
  I x;
  if constexpr (std::is_floating_point_v<I>) {
    if (!ParseFloat(token, &x)) return std::nullopt;
  } else {
    if (!ParseInteger(token, &x)) return std::nullopt;
  }
  Scalar v;
  v.type = type;
  // Fills just the member that matches the kind of type; the other two stay zero, so readers must
  // choose the member by `type`, as ScalarToF32 does.
  if constexpr (std::is_floating_point_v<I>) {
    v.f = x;
  } else if constexpr (std::is_signed_v<I>) {
    v.i = x;
  } else {
    v.u = x;
  }
  return v;
}

// The template argument sets the accepted range, so "200" is refused for kI8 but accepted for kU8.
std::optional<Scalar> ParseToken(std::string_view token, ScalarType type) {
  switch (type) {
    case ScalarType::kI8: return ParseAs<int8_t>(token, type);
    case ScalarType::kU8: return ParseAs<uint8_t>(token, type);
    case ScalarType::kI16: return ParseAs<int16_t>(token, type);
    case ScalarType::kU16: return ParseAs<uint16_t>(token, type);
    case ScalarType::kI32: return ParseAs<int32_t>(token, type);
    case ScalarType::kU32: return ParseAs<uint32_t>(token, type);
    case ScalarType::kF32: return ParseAs<float>(token, type);
    case ScalarType::kF64: return ParseAs<double>(token, type);
  }
  return std::nullopt;
}

template <typename U>
U Load(const uint8_t* bytes, bool big_endian) {
  U value;
  // Fields can start at any byte offset in a row, so the value is copied out instead of being read
  // through a cast pointer.
  std::memcpy(&value, bytes, sizeof(U));
  // Swaps only when body and host order differ. The big-endian bytes 01 02 load as 0x0201 on a
  // little-endian host and become 0x0102, which is 258.
  if (big_endian != (std::endian::native == std::endian::big)) value = std::byteswap(value);
  return value;
}

}  // namespace

size_t ScalarWidth(ScalarType type) {
  switch (type) {
    case ScalarType::kI8:
    case ScalarType::kU8: return 1;
    case ScalarType::kI16:
    case ScalarType::kU16: return 2;
    case ScalarType::kI32:
    case ScalarType::kU32:
    case ScalarType::kF32: return 4;
    case ScalarType::kF64: return 8;
  }
  return 0;
}

std::string_view ScalarShortName(ScalarType type) {
  switch (type) {
    case ScalarType::kI8: return "i8";
    case ScalarType::kU8: return "u8";
    case ScalarType::kI16: return "i16";
    case ScalarType::kU16: return "u16";
    case ScalarType::kI32: return "i32";
    case ScalarType::kU32: return "u32";
    case ScalarType::kF32: return "f32";
    case ScalarType::kF64: return "f64";
  }
  return "";
}

// Malformed and incomplete headers both give nullopt, and `length` is written only on success.
// Names and comments are copied into strings, so the Header does not depend on `bytes` afterwards.
std::optional<Header> ParseHeader(std::span<const uint8_t> bytes, size_t* length) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  Header header;
  bool have_format = false;
  size_t at = 0;
  for (size_t line_number = 0;; ++line_number) {
    const size_t end = text.find('\n', at);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // Accepts CRLF line ends; otherwise "ply" would fail its exact comparison and the last word of
    // other lines would keep the carriage return.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line_number == 0) {
      if (line != "ply") return std::nullopt;
      continue;
    }
    const std::vector<std::string_view> words = Words(line);
    if (words.empty()) return std::nullopt;
    const std::string_view keyword = words[0];
    if (keyword == "comment" || keyword == "obj_info") {
      if (keyword == "comment") {
        // The text is cut from the raw line, not rebuilt from `words`, so its inner spacing
        // survives. The search is needed because blanks may precede the keyword. Just one
        // separator is dropped after it, so further blanks belong to the comment.
        const size_t start = line.find("comment") + 7;
        std::string_view rest = line.substr(start);
        if (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
        header.comments.emplace_back(rest);
      }
    } else if (keyword == "format") {
      // The format line may stand anywhere between the first line and end_header, but only once;
      // end_header checks that it was seen.
      if (have_format || words.size() != 3 || words[2] != "1.0") return std::nullopt;
      if (words[1] == "ascii") {
        header.encoding = Encoding::kAscii;
      } else if (words[1] == "binary_little_endian") {
        header.encoding = Encoding::kBinaryLittleEndian;
      } else if (words[1] == "binary_big_endian") {
        header.encoding = Encoding::kBinaryBigEndian;
      } else {
        return std::nullopt;
      }
      have_format = true;
    } else if (keyword == "element") {
      if (words.size() != 3) return std::nullopt;
      Element element;
      element.name = words[1];
      const char* count_end = words[2].data() + words[2].size();
      auto [ptr, ec] = std::from_chars(words[2].data(), count_end, element.count);
      // Refuses signs, fractions and counts that do not fit in 64 bits.
      if (ec != std::errc() || ptr != count_end) return std::nullopt;
      header.elements.push_back(std::move(element));
    } else if (keyword == "property") {
      // A property belongs to the element declared last, so one that precedes every element has no
      // owner.
      if (header.elements.empty()) return std::nullopt;
      Property property;
      if (words.size() == 3) {
        auto type = TypeFromName(words[1]);
        if (!type) return std::nullopt;
        property.type = *type;
        property.name = words[2];
      } else if (words.size() == 5 && words[1] == "list") {
        // In "property list uchar int vertex_indices", words[2] is the count's type, uchar, and
        // words[3] the type of the list's values, int.
        auto count = TypeFromName(words[2]);
        auto type = TypeFromName(words[3]);
        if (!count || !type) return std::nullopt;
        property.list_count = *count;
        property.type = *type;
        property.name = words[4];
      } else {
        return std::nullopt;
      }
      header.elements.back().properties.push_back(std::move(property));
    } else if (keyword == "end_header" && words.size() == 1) {
      if (!have_format) return std::nullopt;
      *length = at;
      return header;
    } else {
      return std::nullopt;
    }
  }
}

float ScalarToF32(const Scalar& v) {
  if (IsFloat(v.type)) return static_cast<float>(v.f);
  if (IsSigned(v.type)) return static_cast<float>(v.i);
  return static_cast<float>(v.u);
}

std::string UnexpectedInteger(const Scalar& v) {
  return IsSigned(v.type) ? fmt::format("integer `{}`", v.i) : fmt::format("integer `{}`", v.u);
}

std::string UnexpectedFloat(double v) {
  std::string text = fmt::format("{}", v);
  // A whole number may format as digits alone, so 3 becomes "3.0" to read as a float. Texts such
  // as "1e+20", "inf" and "nan" contain other characters and stay as they are.
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return fmt::format("floating point `{}`", text);
}

IoError InvalidType(std::string_view unexpected, std::string_view expected) {
  return InvalidDataError(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}
IoError InvalidValue(std::string_view unexpected, std::string_view expected) {
  return InvalidDataError(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}
IoError MissingField(std::string_view field) {
  return InvalidDataError(fmt::format("missing field `{}`", field));
}
IoError DuplicateField(std::string_view field) {
  return InvalidDataError(fmt::format("duplicate field `{}`", field));
}
// `position` is the index of the first required field the plan lacks, since ReadPlannedRow visits
// fields in index order.
IoError InvalidLength(size_t position, std::string_view length_text) {
  return InvalidDataError(fmt::format("invalid length {}, expected {}", position, length_text));
}
// ReadRows recognises a cut-off row by this error kind alone. With another kind, a row split
// between two fills would end the read as a failure.
IoError EndOfData() { return IoError(IoError::Kind::kUnexpectedEof, "end of buffered data"); }

// Does no bounds check: the caller must supply at least ScalarWidth(type) bytes.
Scalar DecodeBinary(const uint8_t* bytes, ScalarType type, bool big_endian) {
  Scalar v;
  v.type = type;
  switch (type) {
    case ScalarType::kI8: v.i = static_cast<int8_t>(bytes[0]); break;
    case ScalarType::kU8: v.u = bytes[0]; break;
    // Load swaps unsigned integers, and the cast then reads the bits as two's complement: 0xFFFE
    // becomes -2.
    case ScalarType::kI16: v.i = static_cast<int16_t>(Load<uint16_t>(bytes, big_endian)); break;
    case ScalarType::kU16: v.u = Load<uint16_t>(bytes, big_endian); break;
    case ScalarType::kI32: v.i = static_cast<int32_t>(Load<uint32_t>(bytes, big_endian)); break;
    case ScalarType::kU32: v.u = Load<uint32_t>(bytes, big_endian); break;
    // Bytes are put in order while still an integer, and only the finished bit pattern becomes a
    // float.
    case ScalarType::kF32: v.f = std::bit_cast<float>(Load<uint32_t>(bytes, big_endian)); break;
    case ScalarType::kF64: v.f = std::bit_cast<double>(Load<uint64_t>(bytes, big_endian)); break;
  }
  return v;
}

IoResult<std::string_view> Cursor::Token() {
  while (position_ < bytes_.size() && IsWhitespace(bytes_[position_])) ++position_;
  const size_t start = position_;
  while (position_ < bytes_.size() && !IsWhitespace(bytes_[position_])) ++position_;
  // A token is complete only once its terminating whitespace has arrived.
  if (position_ >= bytes_.size()) return std::unexpected(EndOfData());
  const std::string_view token(reinterpret_cast<const char*>(bytes_.data()) + start,
                               position_ - start);
  // Steps over one terminating byte. After a CRLF the line feed is left, and the next call skips
  // it as leading whitespace.
  ++position_;
  return token;
}

IoResult<Scalar> Cursor::ReadScalar(ScalarType type) {
  if (encoding_ == Encoding::kAscii) {
    auto token = Token();
    if (!token) return std::unexpected(token.error());
    auto value = ParseToken(*token, type);
    if (!value) {
      return std::unexpected(
          InvalidDataError(fmt::format("Failed to parse {} from ASCII", ScalarShortName(type))));
    }
    return *value;
  }
  const size_t width = ScalarWidth(type);
  // The subtraction would wrap if position_ were past the end, so callers of set_position must
  // stay within the buffer.
  if (bytes_.size() - position_ < width) return std::unexpected(EndOfData());
  const Scalar v = DecodeBinary(bytes_.data() + position_, type,
                                encoding_ == Encoding::kBinaryBigEndian);
  position_ += width;
  return v;
}

IoResult<uint64_t> Cursor::ReadListCount(ScalarType type) {
  // Checked before reading, so a float count type is reported at once even when no bytes are left,
  // instead of looking like a row to retry.
  if (IsFloat(type)) return std::unexpected(InvalidDataError("List count cannot be a float"));
  auto count = ReadScalar(type);
  if (!count) return std::unexpected(count.error());
  if (IsSigned(type)) {
    if (count->i < 0) return std::unexpected(InvalidDataError("Negative list count"));
    return static_cast<uint64_t>(count->i);
  }
  return count->u;
}

IoResult<void> Cursor::Skip(const Property& property) {
  // A scalar property is handled as a list of one value without a stored count.
  uint64_t values = 1;
  if (property.list_count) {
    auto count = ReadListCount(*property.list_count);
    if (!count) return std::unexpected(count.error());
    values = *count;
  }
  if (encoding_ == Encoding::kAscii) {
    for (uint64_t k = 0; k < values; ++k) {
      auto value = ReadScalar(property.type);
      if (!value) return std::unexpected(value.error());
    }
    return {};
  }
  const uint64_t available = bytes_.size() - position_;
  const uint64_t width = ScalarWidth(property.type);
  // Compares whole values, not bytes: with 10 bytes left and a width of 4, 10 / 4 is 2, so two
  // values pass and three need more data.
  if (values > available / width) return std::unexpected(EndOfData());
  position_ += values * width;
  return {};
}

// This one bounds check covers a whole planned row, so ReadPlannedRow can decode at fixed offsets
// without further checks. The span points into the buffer and must be used before
// ReadBuffer::Consume moves the bytes.
IoResult<std::span<const uint8_t>> Cursor::Take(size_t n) {
  if (bytes_.size() - position_ < n) return std::unexpected(EndOfData());
  const std::span<const uint8_t> row = bytes_.subspan(position_, n);
  position_ += n;
  return row;
}

std::optional<float> ParseF32(std::string_view token) {
  float value;
  if (!ParseFloat(token, &value)) return std::nullopt;
  return value;
}

int FRestIndex(std::string_view name) {
  constexpr std::string_view kPrefix = "f_rest_";
  if (!name.starts_with(kPrefix)) return -1;
  const std::string_view digits = name.substr(kPrefix.size());
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (digits.size() == 1 && digit(digits[0])) return digits[0] - '0';
  // Two digits may not start with zero, so each index has one spelling: "f_rest_7" gives 7 but
  // "f_rest_07" gives -1.
  if (digits.size() == 2 && digit(digits[0]) && digit(digits[1]) && digits[0] != '0') {
    const int index = (digits[0] - '0') * 10 + (digits[1] - '0');
    // "71" gives 7 * 10 + 1 = 71 and passes; "72" is out of range.
    return index <= 71 ? index : -1;
  }
  return -1;
}

}  // namespace marrel::serde::ply
