// The stand-alone HTML viewer page of a splat: the bundled viewer's page,
// style and script patched into one file, with the scene's files embedded
// as base64 script blocks that a loader script serves to the viewer.
//
// Failures are one `HtmlWriterError`; its code, message and params are fixed
// per kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <filesystem>
#include <utility>
#include <vector>

#include "src/common/frontend_error_message.h"

namespace corvane::exports {

// The largest stream folder a page embeds, in bytes.
inline constexpr std::uint64_t kHtmlStreamLimit = 1'000'000'000;

struct HtmlWriterError {
  enum class Kind : std::uint8_t {
    kWriteFailed,      // path, detail: "146HW"
    kViewerMissing,    // detail: "148HW"
    kViewerMismatch,   // anchor (in detail): "150HW"
    kStreamTooLarge,   // stream_bytes: "152HW"
  };
  Kind kind = Kind::kWriteFailed;
  std::string path;
  std::string detail;
  std::uint64_t stream_bytes = 0;

  static HtmlWriterError write_failed(const std::filesystem::path& path,
                                      const std::error_code& error);
  static HtmlWriterError viewer_missing(std::string detail);
  static HtmlWriterError viewer_mismatch(std::string anchor);
  static HtmlWriterError stream_too_large(std::uint64_t bytes);

  std::string_view code() const;
  std::string message() const;
  std::vector<std::pair<std::string, common::ParamValue>> params() const;

  bool operator==(const HtmlWriterError&) const = default;
};

}  // namespace corvane::exports
