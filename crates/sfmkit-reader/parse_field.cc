/*
 * Turns one text field into a number, and a failure into an error value with readable text. Each
 * ParseField specialization gives the field to the platform parser of its type, and Wrap passes
 * the value on or joins the quoted field and the parser's reason into one message.
 * FormatErrorValue puts the file path in front of such a message.
 */
#include "crates/sfmkit-reader/parse_field.h"

#include <fmt/format.h>

#include "crates/marrel-error/text.h"
#include "platform/cli/values.h"

namespace marrel::sfmkit_reader {
namespace {

template <typename T>
IoResult<T> Wrap(std::string_view field, const platform::cli::Parsed<T>& parsed) {
  if (parsed) return *parsed;
  return std::unexpected(
      InvalidDataError(fmt::format("could not parse {}: {}", QuoteField(field), parsed.error())));
}

}  // namespace

std::string QuoteField(std::string_view field) {
  std::string out = "\"";
  // The byte is taken as unsigned: as a negative char, UTF-8 bytes from 0x80 up would pass for
  // control characters below 0x20.
  for (unsigned char c : field) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

template <>
IoResult<double> ParseField<double>(std::string_view field) {
  return Wrap(field, platform::cli::ParseF64(field));
}
template <>
IoResult<float> ParseField<float>(std::string_view field) {
  return Wrap(field, platform::cli::ParseF32(field));
}
template <>
IoResult<uint8_t> ParseField<uint8_t>(std::string_view field) {
  return Wrap(field, platform::cli::ParseU8(field));
}
template <>
IoResult<int32_t> ParseField<int32_t>(std::string_view field) {
  return Wrap(field, platform::cli::ParseI32(field));
}
template <>
IoResult<int64_t> ParseField<int64_t>(std::string_view field) {
  return Wrap(field, platform::cli::ParseI64(field));
}
template <>
IoResult<uint64_t> ParseField<uint64_t>(std::string_view field) {
  return Wrap(field, platform::cli::ParseU64(field));
}

FormatError FormatErrorValue(const std::filesystem::path& dir, std::string_view file,
                             const IoError& cause) {
  const std::string joined = PathText(dir / file);
  return FormatError{FormatError::Kind::kInvalidFormat,
                     fmt::format("can't parse {}: {}", joined, cause.message())};
}

}  // namespace marrel::sfmkit_reader
