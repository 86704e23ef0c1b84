/*
 * Turns the text parts of an asset request into checked values: an encoded path into a local file,
 * and a Range header into byte positions. AssetFile decodes first and looks at the file system
 * afterwards, so its checks see the real path. ParseRange works on text and a size alone and opens
 * nothing. The functions share no state, and bad input comes back as an empty optional or as a
 * request for the whole file, not as an exception of their own.
 */
#include "platform/webview/asset_protocol.h"

#include <charconv>

namespace platform::webview {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The whole text has to be digits: a sign, a space inside or a trailing letter gives none, and so
// does a value beyond 64 bits.
std::optional<std::uint64_t> Number(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Two digits must follow the sign: "%4" has size 2 and fails at i = 0, while "%41" has size 3
    // and passes.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "%2F" this is 2 * 16 + 15 = 47, the slash.
    const char c = static_cast<char>(high * 16 + low);
    // A NUL would end the path early once it is handed on as a C string.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
    i += 2;
  }
  return out;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes above 127 positive, so both indexes into kHex stay within 0 to
  // 15.
  for (unsigned char c : text) {
    // The slash is not in this set, so a whole path becomes one segment: "/a b" gives "%2Fa%20b".
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                            c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::filesystem::path> AssetFile(std::string_view encoded) {
  const std::optional<std::string> decoded = PercentDecode(encoded);
  if (!decoded || decoded->empty() || decoded->front() != '/') return std::nullopt;
  std::filesystem::path path(*decoded);
  std::error_code error;
  // Symbolic links are followed, so a link to a regular file passes. The error code form keeps an
  // unreadable folder from throwing.
  if (!std::filesystem::is_regular_file(path, error) || error) return std::nullopt;
  return path;
}

RangeRequest ParseRange(std::string_view header, std::uint64_t size) {
  RangeRequest whole;
  header = Trim(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return whole;
  std::string_view ranges = Trim(header.substr(kUnit.size()));
  if (ranges.find(',') != std::string_view::npos) return whole;
  const auto dash = ranges.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view first_text = Trim(ranges.substr(0, dash));
  const std::string_view last_text = Trim(ranges.substr(dash + 1));
  RangeRequest range;
  range.kind = RangeRequest::Kind::kPartial;
  if (first_text.empty()) {  // the last N bytes
    const auto suffix = Number(last_text);
    if (!suffix) return whole;
    if (*suffix == 0 || size == 0) return {RangeRequest::Kind::kUnsatisfiable, 0, 0};
    // For size 1000, "bytes=-300" gives 700 to 999; a suffix of 1000 or more gives the file from
    // 0.
    range.first = *suffix >= size ? 0 : size - *suffix;
    range.last = size - 1;
    return range;
  }
  const auto first = Number(first_text);
  if (!first) return whole;
  std::optional<std::uint64_t> last;
  if (!last_text.empty()) {
    last = Number(last_text);
    // A reversed range counts as malformed, so it is tested before the size and yields the whole
    // file, not an unsatisfiable range.
    if (!last || *last < *first) return whole;
  }
  // This also catches every range on an empty file, so size - 1 below cannot wrap around.
  if (*first >= size) return {RangeRequest::Kind::kUnsatisfiable, 0, 0};
  range.first = *first;
  // For size 1000, "bytes=900-2000" is cut to 900 to 999.
  range.last = last ? std::min(*last, size - 1) : size - 1;
  return range;
}

}  // namespace platform::webview
