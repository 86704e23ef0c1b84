#include "src/export/html_writer.h"

#include <cmath>

#include <fmt/format.h>

namespace corvane::exports {
namespace fs = std::filesystem;

HtmlWriterError HtmlWriterError::write_failed(const fs::path& path, const std::error_code& error) {
  return {Kind::kWriteFailed, path.string(), error.message(), 0};
}
HtmlWriterError HtmlWriterError::viewer_missing(std::string detail) {
  return {Kind::kViewerMissing, "", std::move(detail), 0};
}
HtmlWriterError HtmlWriterError::viewer_mismatch(std::string anchor) {
  return {Kind::kViewerMismatch, "", std::move(anchor), 0};
}
HtmlWriterError HtmlWriterError::stream_too_large(std::uint64_t bytes) {
  return {Kind::kStreamTooLarge, "", "", bytes};
}

std::string_view HtmlWriterError::code() const {
  switch (kind) {
    case Kind::kWriteFailed: return "146HW";
    case Kind::kViewerMissing: return "148HW";
    case Kind::kViewerMismatch: return "150HW";
    case Kind::kStreamTooLarge: return "152HW";
  }
  return "";
}

std::string HtmlWriterError::message() const {
  switch (kind) {
    case Kind::kWriteFailed:
      return fmt::format("Could not write the HTML viewer to {}: {}", path, detail);
    case Kind::kViewerMissing:
      return fmt::format(
          "The bundled splat viewer could not be found ({}). The application may be "
          "incorrectly installed.",
          detail);
    case Kind::kViewerMismatch:
      return fmt::format(
          "The bundled splat viewer does not match what this version expects (`{}` is "
          "missing), so the scene could not be embedded in it.",
          detail);
    case Kind::kStreamTooLarge:
      return fmt::format(
          "The splat is too large for an HTML viewer: its stream is {:.1f} GB, and a page can "
          "carry at most {:.1f} GB. Export it as SOG instead.",
          static_cast<double>(stream_bytes) / 1e9, static_cast<double>(kHtmlStreamLimit) / 1e9);
  }
  return "";
}

std::vector<std::pair<std::string, common::ParamValue>> HtmlWriterError::params() const {
  switch (kind) {
    case Kind::kWriteFailed: return {{"path", path}, {"detail", detail}};
    case Kind::kViewerMissing: return {{"detail", detail}};
    case Kind::kViewerMismatch: return {{"anchor", detail}};
    case Kind::kStreamTooLarge:
      return {{"streamGb", std::round(static_cast<double>(stream_bytes) / 1e8) / 10.0},
              {"limitGb", 1.0}};
  }
  return {};
}

}  // namespace corvane::exports
