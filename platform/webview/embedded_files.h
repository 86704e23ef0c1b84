// Files embedded in a program at build time by suite_embed_files (see
// cmake/EmbedFiles.cmake): a table of relative path, MIME type and bytes.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace platform::webview {

struct EmbeddedFile {
  std::string_view path;  // relative, with '/' ("assets/app.js")
  std::string_view mime;  // "text/javascript"
  std::span<const unsigned char> bytes;
};

using FileTable = std::span<const EmbeddedFile>;

// The file at `path` in `files`, or null.
const EmbeddedFile* FindFile(FileTable files, std::string_view path);

// The file that a request path of the front end names: the path loses a
// trailing slash and is percent-decoded; an empty path is `entry`; then the
// path, the path + ".html", the path + "/index.html" and finally `entry`
// are tried. Null only for a malformed path or a table without `entry`.
const EmbeddedFile* FindPage(FileTable files, std::string_view encoded, std::string_view entry);

// The MIME type for a file name's extension ("application/octet-stream"
// for unknown ones).
std::string_view MimeTypeFor(std::string_view name);

}  // namespace platform::webview
