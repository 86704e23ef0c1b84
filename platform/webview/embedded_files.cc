/*
 * Looks up embedded files for request paths and picks MIME types by file ending. FindPage turns a
 * request path into candidate names and tries them through FindFile, so that client-side routes
 * end at the entry page. Results point into the caller's table, and nothing is copied or owned
 * here.
 */
#include "platform/webview/embedded_files.h"

#include <array>
#include <string>
#include <utility>

#include "platform/webview/asset_protocol.h"

namespace platform::webview {

const EmbeddedFile* FindFile(FileTable files, std::string_view path) {
  for (const EmbeddedFile& file : files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

const EmbeddedFile* FindPage(FileTable files, std::string_view encoded, std::string_view entry) {
  // Only one slash goes, and before decoding, so an encoded "%2F" at the end stays part of the
  // name.
  if (encoded.ends_with('/')) encoded.remove_suffix(1);
  const std::optional<std::string> path = PercentDecode(encoded);
  if (!path) return nullptr;
  if (path->empty()) return FindFile(files, entry);
  // The order decides between similar names: "docs" tries "docs", "docs.html", then
  // "docs/index.html", and an exact name wins.
  for (const std::string& candidate : {*path, *path + ".html", *path + "/index.html"}) {
    if (const EmbeddedFile* file = FindFile(files, candidate)) return file;
  }
  return FindFile(files, entry);
}

std::string_view MimeTypeFor(std::string_view name) {
  // Endings must be lower case, since only the name's letters are folded below. The array size has
  // to grow with the list.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".mp4", "video/mp4"},
      {".ply", "application/octet-stream"},
      {".map", "application/json"},
  }};
  const auto dot = name.rfind('.');
  // A dot in a folder name is no extension: "v1.2/readme" has a slash after its last dot and gets
  // the default type.
  if (dot != std::string_view::npos && name.find('/', dot) == std::string_view::npos) {
    std::string_view extension = name.substr(dot);
    for (const auto& [ending, type] : kTypes) {
      if (extension.size() != ending.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < ending.size() && same; ++i) {
        const char c = extension[i];
        same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == ending[i];
      }
      if (same) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace platform::webview
