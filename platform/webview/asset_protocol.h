// The file protocol of the front end: "asset/<encoded absolute path>"
// names one local file. Only regular files are served (a folder, a device
// or a missing file is "not found"); one byte range may be asked for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::webview {

// Percent-decoding of a URL path part; none for a malformed escape or an
// encoded NUL.
std::optional<std::string> PercentDecode(std::string_view text);
// Percent-encoding of everything but unreserved characters.
std::string PercentEncode(std::string_view text);

// The regular file that an encoded absolute path names, or none.
std::optional<std::filesystem::path> AssetFile(std::string_view encoded);

// A "Range" header against a file of `size` bytes: the whole file (no
// header, a header of another unit, several ranges), one range
// [first, last], or an unsatisfiable one.
struct RangeRequest {
  enum class Kind { kWhole, kPartial, kUnsatisfiable };
  Kind kind = Kind::kWhole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};
RangeRequest ParseRange(std::string_view header, std::uint64_t size);

}  // namespace platform::webview
